// Compiler golden tests: small chunks and the instructions they must
// produce, plus the syntax errors the parser reports.
//
// Listings come from a compact formatter over Prototype::code so that they
// fit on one line per case: instructions are separated by "; ", operands
// follow in the order A, B, C (A, Bx / A, sBx) leaving out unused ones,
// constants appear as k<index>:<value> (strings in single quotes, wide
// strings as L'...'), jumps as ->target.  The word after a SETLIST with
// C = 0 is shown as [block].
//
// Every state counts its bytes; the fixture checks that lua_close returns
// all of them, so a compile error that leaks a partial prototype fails.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "lua.h"
#include "compiler/opcodes.h"
#include "core/object.h"
#include "core/state.h"

namespace {

struct Counter {
  size_t bytes = 0;
};

void* counting_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                     const char*, unsigned) {
  Counter* c = static_cast<Counter*>(ud);
  if (nsize == 0) {
    free(ptr);
    c->bytes -= osize;
    return nullptr;
  }
  void* p = realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  c->bytes += nsize;
  c->bytes -= osize;
  return p;
}

struct TextReader {
  const std::string* text;
  bool done;
};

const char* read_text(lua_State*, void* ud, size_t* size) {
  TextReader* r = static_cast<TextReader*>(ud);
  if (r->done) return nullptr;
  r->done = true;
  *size = r->text->size();
  return r->text->data();
}

std::string constant_text(const Prototype* p, int i) {
  const TValue* k = &p->constants[i];
  char buf[64];
  switch (val_tag(k)) {
    case LUA_TNIL:
      return "nil";
    case LUA_TBOOLEAN:
      return val_bool(k) ? "true" : "false";
    case LUA_TNUMBER:
      snprintf(buf, sizeof buf, "%.14g", val_num(k));
      return buf;
    case LUA_TSTRING:
      return "'" + std::string(str_data(val_str(k)), val_str(k)->len) + "'";
    case LUA_TWIDESTRING: {
      std::string s = "L'";
      const WStringObject* w = val_wstr(k);
      for (size_t j = 0; j < w->len; j++) {
        wchar16 u = wstr_data(w)[j];
        if (u >= 32 && u < 127) {
          s += (char)u;
        } else {
          snprintf(buf, sizeof buf, "\\x%04x", u);
          s += buf;
        }
      }
      return s + "'";
    }
    default:
      return "?";
  }
}

std::string k_text(const Prototype* p, int index) {
  return "k" + std::to_string(index) + ":" + constant_text(p, index);
}

std::string operand(const Prototype* p, OperandMode mode, int x) {
  if (mode == OPARG_K && rk_is_const(x)) return k_text(p, rk_index(x));
  return std::to_string(x);
}

std::string format_instruction(const Prototype* p, int pc, bool* skip_next) {
  Instruction i = p->code[pc];
  OpCode op = instr_op(i);
  std::string s = op_names[op];
  *skip_next = false;
  switch (op_layout(op)) {
    case LAYOUT_ABC:
      s += " " + std::to_string(instr_a(i));
      if (op_b_mode(op) != OPARG_N && op != OP_TEST)  // TEST's B is unused
        s += " " + operand(p, op_b_mode(op), instr_b(i));
      if (op_c_mode(op) != OPARG_N)
        s += " " + operand(p, op_c_mode(op), instr_c(i));
      if (op == OP_SETLIST && instr_c(i) == 0 && pc + 1 < p->code_count) {
        s += " [" + std::to_string(p->code[pc + 1]) + "]";
        *skip_next = true;
      }
      break;
    case LAYOUT_ABX:
      s += " " + std::to_string(instr_a(i)) + " ";
      s += op_b_mode(op) == OPARG_K ? k_text(p, instr_bx(i))
                                    : std::to_string(instr_bx(i));
      break;
    case LAYOUT_ASBX:
      if (op != OP_JMP) s += " " + std::to_string(instr_a(i));
      s += " ->" + std::to_string(pc + 1 + instr_sbx(i));
      break;
  }
  return s;
}

// The whole function, or only the instructions with opcode `only`.
std::string listing(const Prototype* p, int only = -1) {
  std::string out;
  for (int pc = 0; pc < p->code_count; pc++) {
    bool skip;
    std::string s = format_instruction(p, pc, &skip);
    if (only < 0 || instr_op(p->code[pc]) == only) {
      if (!out.empty()) out += "; ";
      out += s;
    }
    if (skip) pc++;
  }
  return out;
}

class Compiler : public ::testing::Test {
 public:
  Counter mem;
  lua_State* L = nullptr;

  void SetUp() override {
    L = lua_newstate(counting_alloc, &mem);
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override {
    lua_close(L);
    EXPECT_EQ(mem.bytes, 0u);
  }

  int load(const std::string& text) {
    lua_settop(L, 0);
    TextReader r{&text, false};
    return lua_load(L, read_text, &r, "=t");
  }

  // Main prototype of a chunk that must compile.
  const Prototype* compile(const std::string& text) {
    int status = load(text);
    EXPECT_EQ(status, 0) << text << "\n" << error_text();
    if (status != 0) return nullptr;
    return val_closure(L->top - 1)->l.proto;
  }

  std::string code(const std::string& text, int only = -1) {
    const Prototype* p = compile(text);
    return p ? listing(p, only) : "<error>";
  }

  std::string error_text() {
    const char* s = lua_tostring(L, -1);
    return s ? s : "<no message>";
  }

  // Message of a chunk that must fail with `status`.
  std::string error(const std::string& text, int status = LUA_ERRSYNTAX) {
    int got = load(text);
    EXPECT_EQ(got, status) << text;
    return got == 0 ? "<compiled>" : error_text();
  }
};

struct Golden {
  const char* source;
  const char* expected;
};

void expect_golden(Compiler* t, const std::vector<Golden>& cases) {
  for (const Golden& c : cases)
    EXPECT_EQ(t->code(c.source), c.expected) << "source: " << c.source;
}

// Repeats `piece` n times, replacing every '#' by the repetition index.
std::string repeat(const std::string& piece, int n, int from = 1) {
  std::string out;
  for (int i = from; i < from + n; i++) {
    for (char c : piece) {
      if (c == '#')
        out += std::to_string(i);
      else
        out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Registers, nil and locals

TEST_F(Compiler, NilMergeAndFreshRegisters) {
  expect_golden(
      this, {
                // fresh registers at the start of a function are already nil
                {"local a, b, c", "RETURN 0 1"},
                // a local assigned nil at pc 0 is no longer fresh
                {"local a; a = nil", "LOADNIL 0 0; RETURN 0 1"},
                // consecutive nils later in the function share one LOADNIL
                {"local a = 1; local b; local c",
                 "LOADK 0 k0:1; LOADNIL 1 2; RETURN 0 1"},
                {"local a, b, c = 1", "LOADK 0 k0:1; LOADNIL 1 2; RETURN 0 1"},
                // ... unless a jump lands between them (the repeat label)
                {"local a = 1; local b; repeat local c until c",
                 "LOADK 0 k0:1; LOADNIL 1 1; LOADNIL 2 2; TEST 2 0; JMP ->2; "
                 "RETURN 0 1"},
            });
}

TEST_F(Compiler, ExpressionsAndAssignments) {
  expect_golden(
      this,
      {
          {"x = a .. b .. c",
           "GETGLOBAL 0 k1:'a'; GETGLOBAL 1 k2:'b'; GETGLOBAL 2 k3:'c'; "
           "CONCAT 0 0 2; SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          {"o:m(1)",
           "GETGLOBAL 0 k0:'o'; SELF 0 0 k1:'m'; LOADK 2 k2:1; CALL 0 3 1; "
           "RETURN 0 1"},
          {"a, b = f()",
           "GETGLOBAL 0 k2:'f'; CALL 0 1 3; SETGLOBAL 1 k1:'b'; "
           "SETGLOBAL 0 k0:'a'; RETURN 0 1"},
          // the earlier target t[i] must use the old i
          {"local t, i; t[i], i = 1, 2",
           "MOVE 2 1; LOADK 3 k0:1; LOADK 1 k1:2; SETTABLE 0 2 3; RETURN 0 1"},
          {"local t = {}; t.x, t.y = 1, 2, 3",
           "NEWTABLE 0 0 0; LOADK 1 k2:1; LOADK 2 k3:2; LOADK 3 k4:3; "
           "SETTABLE 0 k1:'y' 2; SETTABLE 0 k0:'x' 1; RETURN 0 1"},
          {"x = #t",
           "GETGLOBAL 0 k1:'t'; LEN 0 0; SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          {"x = -y",
           "GETGLOBAL 0 k1:'y'; UNM 0 0; SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          {"x = not nil", "LOADBOOL 0 1 0; SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          {"local a; a = not a", "NOT 0 0; RETURN 0 1"},
      });
}

TEST_F(Compiler, CallsAndReturns) {
  expect_golden(
      this,
      {
          {"return", "RETURN 0 1; RETURN 0 1"},
          {"return f()",
           "GETGLOBAL 0 k0:'f'; TAILCALL 0 1 0; RETURN 0 0; RETURN 0 1"},
          {"return (f())",
           "GETGLOBAL 0 k0:'f'; CALL 0 1 2; RETURN 0 2; RETURN 0 1"},
          {"return ...", "VARARG 0 0; RETURN 0 0; RETURN 0 1"},
          {"return 1, f()",
           "LOADK 0 k0:1; GETGLOBAL 1 k1:'f'; CALL 1 1 0; RETURN 0 0; RETURN 0 "
           "1"},
          {"local a; return a", "RETURN 0 2; RETURN 0 1"},
          {"f(...)", "GETGLOBAL 0 k0:'f'; VARARG 1 0; CALL 0 0 1; RETURN 0 1"},
          {"local a, b = ...", "VARARG 0 3; RETURN 0 1"},
          {"f 'abc'",
           "GETGLOBAL 0 k0:'f'; LOADK 1 k1:'abc'; CALL 0 2 1; RETURN 0 1"},
          {"f {}",
           "GETGLOBAL 0 k0:'f'; NEWTABLE 1 0 0; CALL 0 2 1; RETURN 0 1"},
      });
}

TEST_F(Compiler, WideStringLiteralsAreWideConstants) {
  expect_golden(
      this,
      {
          {"f L\"abc\"",
           "GETGLOBAL 0 k0:'f'; LOADK 1 k1:L'abc'; CALL 0 2 1; RETURN 0 1"},
          {"f(L'x')",
           "GETGLOBAL 0 k0:'f'; LOADK 1 k1:L'x'; CALL 0 2 1; RETURN 0 1"},
          // a wide and an 8-bit string with the same text are distinct
          {"x = L\"a\"; y = \"a\"; z = L\"a\"",
           "LOADK 0 k1:L'a'; SETGLOBAL 0 k0:'x'; LOADK 0 k3:'a'; "
           "SETGLOBAL 0 k2:'y'; LOADK 0 k1:L'a'; SETGLOBAL 0 k4:'z'; RETURN 0 "
           "1"},
          {"x = L'\\x263A'",
           "LOADK 0 k1:L'\\x263a'; SETGLOBAL 0 k0:'x'; RETURN 0 1"},
      });
  const Prototype* p = compile("return L'w', 'w'");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->constant_count, 2);
  EXPECT_EQ(val_tag(&p->constants[0]), LUA_TWIDESTRING);
  EXPECT_EQ(val_tag(&p->constants[1]), LUA_TSTRING);
}

// ---------------------------------------------------------------------------
// Constants and folding

TEST_F(Compiler, ConstantFolding) {
  struct {
    const char* expr;
    const char* code;  // what `x = expr` computes before SETGLOBAL
  } cases[] = {
      {"1 << 33", "LOADK 0 k1:2"},
      {"-1 >> 28", "LOADK 0 k1:15"},
      {"2.9 & 3", "LOADK 0 k1:2"},
      {"0xF0 | 0x0F", "LOADK 0 k1:255"},
      {"5 ^^ 3", "LOADK 0 k1:6"},
      {"0xffffffff & 1", "LOADK 0 k1:1"},     // the numeral is -1
      {"-2.5 | 0", "LOADK 0 k1:4294967294"},  // results read as unsigned
      {"1 << -1", "LOADK 0 k1:2147483648"},   // shift count mod 32
      {"2^63 | 1", "LOADK 0 k1:1"},           // out of 64-bit range: 0
      {"1 & 3 | 4", "LOADK 0 k1:5"},
      {"2 + 3 << 1", "LOADK 0 k1:8"},
      {"2^53 + 1", "LOADK 0 k1:9.007199254741e+15"},
      {"5 % -3", "LOADK 0 k1:-1"},
      {"-2^2", "LOADK 0 k1:-4"},
      {"2^-1", "LOADK 0 k1:0.5"},
      // division by zero is left to run time (the right operand becomes a
      // constant first)
      {"1/0", "DIV 0 k2:1 k1:0"},
      {"0/0", "DIV 0 k1:0 k1:0"},
      {"1 % 0", "MOD 0 k2:1 k1:0"},
      // only numerals fold
      {"'1' + 2", "ADD 0 k1:'1' k2:2"},
      {"-'2'", "LOADK 0 k1:'2'; UNM 0 0"},
      {"#'abc'", "LOADK 0 k1:'abc'; LEN 0 0"},
  };
  for (const auto& c : cases) {
    std::string expected =
        std::string(c.code) + "; SETGLOBAL 0 k0:'x'; RETURN 0 1";
    EXPECT_EQ(code(std::string("x = ") + c.expr), expected) << c.expr;
  }
}

TEST_F(Compiler, EqualConstantsShareOneSlot) {
  expect_golden(
      this,
      {
          {"local a, b = 0, -0", "LOADK 0 k0:0; LOADK 1 k0:0; RETURN 0 1"},
          {"local a, b, c = 'x', 1, 'x'",
           "LOADK 0 k0:'x'; LOADK 1 k1:1; LOADK 2 k0:'x'; RETURN 0 1"},
          {"local a = {[true] = nil, [false] = true}",
           "NEWTABLE 0 0 2; SETTABLE 0 k0:true k1:nil; "
           "SETTABLE 0 k2:false k0:true; RETURN 0 1"},
      });
  const Prototype* p = compile("x = 0; y = -0");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->constant_count, 3);  // 'x', 0, 'y'
}

TEST_F(Compiler, ConstantsBeyondOperandRangeGoThroughRegisters) {
  // local a = 0; a = a + 1 ... a = a + 300: constant i holds the number i
  std::string src = "local a = 0 " + repeat("a = a + # ", 300) + "a = a + 1";
  std::string got = code(src);
  // index 255 is the last one an operand can name
  EXPECT_NE(got.find("ADD 0 0 k254:254; ADD 0 0 k255:255; LOADK 1 k256:256; "
                     "ADD 0 0 1; LOADK 1 k257:257; ADD 0 0 1"),
            std::string::npos)
      << got;
  // once 256 constants exist, even a known low constant goes through a
  // register: numerals become operands only while the table is small
  EXPECT_NE(got.find("LOADK 1 k300:300; ADD 0 0 1; LOADK 1 k1:1; ADD 0 0 1; "
                     "RETURN 0 1"),
            std::string::npos)
      << got;
  // comparisons and table keys fall back the same way
  src = "local t = {} " + repeat("t[#] = true ", 260) + "t.z = t[260] == 300";
  got = code(src);
  EXPECT_NE(got.find("SETTABLE 0 k254:254 k1:true; LOADBOOL 1 1 0; "
                     "SETTABLE 0 k255:255 1; LOADK 1 k256:256; LOADBOOL 2 1 0; "
                     "SETTABLE 0 1 2"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("LOADK 1 k261:'z'; LOADK 2 k260:260; GETTABLE 2 0 2; "
                     "LOADK 3 k262:300; EQ 1 2 3"),
            std::string::npos)
      << got;
}

// ---------------------------------------------------------------------------
// Conditions

TEST_F(Compiler, TestAndTestSet) {
  expect_golden(
      this,
      {
          // the value ends up in the register it was computed in: TEST only
          {"local a = b and c or d",
           "GETGLOBAL 0 k0:'b'; TEST 0 0; JMP ->6; GETGLOBAL 0 k1:'c'; "
           "TEST 0 1; JMP ->7; GETGLOBAL 0 k2:'d'; RETURN 0 1"},
          // the value of y is needed in another register: TESTSET
          {"local y = 1; local x = y or z",
           "LOADK 0 k0:1; TESTSET 1 0 1; JMP ->4; GETGLOBAL 1 k1:'z'; "
           "RETURN 0 1"},
          {"local y; t.f = y and z",
           "GETGLOBAL 1 k0:'t'; TESTSET 2 0 0; JMP ->4; GETGLOBAL 2 k2:'z'; "
           "SETTABLE 1 k1:'f' 2; RETURN 0 1"},
          // only control flow: no value anywhere
          {"local y; if y or z then x = 1 end",
           "TEST 0 1; JMP ->5; GETGLOBAL 1 k0:'z'; TEST 1 0; JMP ->7; "
           "LOADK 1 k2:1; SETGLOBAL 1 k1:'x'; RETURN 0 1"},
          {"if not a then f() end",
           "GETGLOBAL 0 k0:'a'; TEST 0 1; JMP ->5; GETGLOBAL 0 k1:'f'; "
           "CALL 0 1 1; RETURN 0 1"},
          // constants decide at compile time
          {"if true then f() end",
           "GETGLOBAL 0 k0:'f'; CALL 0 1 1; RETURN 0 1"},
          {"if nil then f() end",
           "JMP ->3; GETGLOBAL 0 k0:'f'; CALL 0 1 1; RETURN 0 1"},
          {"local x = nil or 1", "LOADK 0 k0:1; RETURN 0 1"},
      });
}

TEST_F(Compiler, ComparisonsMaterialiseBooleans) {
  expect_golden(
      this,
      {
          {"local x = a == b",
           "GETGLOBAL 0 k0:'a'; GETGLOBAL 1 k1:'b'; EQ 1 0 1; JMP ->5; "
           "LOADBOOL 0 0 1; LOADBOOL 0 1 0; RETURN 0 1"},
          {"local a; local x = a ~= 1",
           "EQ 0 0 k0:1; JMP ->3; LOADBOOL 1 0 1; LOADBOOL 1 1 0; RETURN 0 1"},
          {"local a; local x = 1 < a",
           "LT 1 k0:1 0; JMP ->3; LOADBOOL 1 0 1; LOADBOOL 1 1 0; RETURN 0 1"},
          // > and >= swap their operands
          {"local a; local x = a > 1",
           "LT 1 k0:1 0; JMP ->3; LOADBOOL 1 0 1; LOADBOOL 1 1 0; RETURN 0 1"},
          {"local a; local x = a >= 1",
           "LE 1 k0:1 0; JMP ->3; LOADBOOL 1 0 1; LOADBOOL 1 1 0; RETURN 0 1"},
          {"local a; if a <= 2 then f() end",
           "LE 0 0 k0:2; JMP ->4; GETGLOBAL 1 k1:'f'; CALL 1 1 1; RETURN 0 1"},
      });
}

TEST_F(Compiler, ShortCircuitValuesAreRight) {
  // Run-time checks of boolean expressions whose jump lists mix values and
  // plain control flow.
  struct {
    const char* expr;
    const char* result;
  } cases[] = {
      {"((1 or false) and true) or false", "true"},
      {"(a or b) and (false and c)", "false"},
      {"(a or b) and (nil and c)", "nil"},
      {"(nil or false) or (true and 3)", "3"},
      {"not (a and nil)", "true"},
      {"(a and b) or 7", "7"},
      {"1 and 2 or 3", "2"},
      {"a == 1 and 'one' or 'other'", "one"},
  };
  for (const auto& c : cases) {
    std::string src =
        std::string("a, b, c = 1, nil, 2 return tostring(") + c.expr + ")";
    ASSERT_EQ(load(src), 0) << error_text();
    lua_pushcfunction(L, [](lua_State* L) -> int {
      lua_pushstring(L, lua_type(L, 1) == LUA_TBOOLEAN
                            ? (lua_toboolean(L, 1) ? "true" : "false")
                        : lua_isnil(L, 1) ? "nil"
                                          : lua_tostring(L, 1));
      return 1;
    });
    lua_setglobal(L, "tostring");
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << error_text();
    EXPECT_STREQ(lua_tostring(L, -1), c.result) << c.expr;
  }
}

// ---------------------------------------------------------------------------
// Operator priorities

TEST_F(Compiler, BitwiseOperatorPriorities) {
  expect_golden(
      this,
      {
          // one level, left-associative
          {"x = a & b | c",
           "GETGLOBAL 0 k1:'a'; GETGLOBAL 1 k2:'b'; BAND 0 0 1; "
           "GETGLOBAL 1 k3:'c'; BOR 0 0 1; SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          // tighter than +
          {"x = a + b << c",
           "GETGLOBAL 0 k1:'a'; GETGLOBAL 1 k2:'b'; GETGLOBAL 2 k3:'c'; "
           "BSHL 1 1 2; ADD 0 0 1; SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          // tighter than *
          {"x = a * b ^^ c",
           "GETGLOBAL 0 k1:'a'; GETGLOBAL 1 k2:'b'; GETGLOBAL 2 k3:'c'; "
           "BXOR 1 1 2; MUL 0 0 1; SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          // looser than ^
          {"x = a ^ b & c",
           "GETGLOBAL 0 k1:'a'; GETGLOBAL 1 k2:'b'; POW 0 0 1; "
           "GETGLOBAL 1 k3:'c'; BAND 0 0 1; SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          // unary operators apply first on either side
          {"x = -a & b",
           "GETGLOBAL 0 k1:'a'; UNM 0 0; GETGLOBAL 1 k2:'b'; BAND 0 0 1; "
           "SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          {"x = a >> -b",
           "GETGLOBAL 0 k1:'a'; GETGLOBAL 1 k2:'b'; UNM 1 1; BSHR 0 0 1; "
           "SETGLOBAL 0 k0:'x'; RETURN 0 1"},
          // comparisons are looser still
          {"local a; x = a & 1 == 1",
           "BAND 1 0 k1:1; EQ 1 1 k1:1; JMP ->4; LOADBOOL 1 0 1; "
           "LOADBOOL 1 1 0; SETGLOBAL 1 k0:'x'; RETURN 0 1"},
      });
}

// ---------------------------------------------------------------------------
// Table constructors

TEST_F(Compiler, TableConstructors) {
  expect_golden(
      this,
      {
          {"local t = {1, 2, f()}",
           "NEWTABLE 0 2 0; LOADK 1 k0:1; LOADK 2 k1:2; GETGLOBAL 3 k2:'f'; "
           "CALL 3 1 0; SETLIST 0 0 1; RETURN 0 1"},
          {"local t = {x = 1, [2] = 3; 4}",
           "NEWTABLE 0 1 2; SETTABLE 0 k0:'x' k1:1; SETTABLE 0 k2:2 k3:3; "
           "LOADK 1 k4:4; SETLIST 0 1 1; RETURN 0 1"},
          {"local t = {...}",
           "NEWTABLE 0 0 0; VARARG 1 0; SETLIST 0 0 1; RETURN 0 1"},
          {"local t = {f(), nil}",
           "NEWTABLE 0 2 0; GETGLOBAL 1 k0:'f'; CALL 1 1 2; LOADNIL 2 2; "
           "SETLIST 0 2 1; RETURN 0 1"},
      });
}

TEST_F(Compiler, LongConstructorsFlushEveryFiftyItems) {
  std::string src = "local t = {" + repeat("1,", 600) + "}";
  const Prototype* p = compile(src);
  ASSERT_NE(p, nullptr);
  std::string flushes;
  for (int block = 1; block <= 12; block++) {
    if (block > 1) flushes += "; ";
    flushes += "SETLIST 0 50 " + std::to_string(block);
  }
  EXPECT_EQ(listing(p, OP_SETLIST), flushes);
  // 600 encodes as the floating byte 58 (640)
  EXPECT_EQ(instr_b(p->code[0]), 58);
  EXPECT_LE(p->frame_size, 52);

  // block 512 does not fit in C: SETLIST 0 ... 0 followed by the raw number
  src = "local t = {" + repeat("1,", 511 * 50 + 1) + "}";
  p = compile(src);
  ASSERT_NE(p, nullptr);
  std::string all = listing(p, OP_SETLIST);
  EXPECT_NE(all.find("SETLIST 0 50 511; SETLIST 0 1 0 [512]"),
            std::string::npos);
  std::string tail = "LOADK 1 k0:1; SETLIST 0 1 0 [512]; RETURN 0 1";
  all = listing(p);
  EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
}

// ---------------------------------------------------------------------------
// Loops, break and continue

TEST_F(Compiler, ContinueTargets) {
  expect_golden(
      this,
      {
          // while: the end of the body, then the jump back to the test
          {"while a do if b then continue end c() end",
           "GETGLOBAL 0 k0:'a'; TEST 0 0; JMP ->10; GETGLOBAL 0 k1:'b'; "
           "TEST 0 0; JMP ->7; JMP ->0; GETGLOBAL 0 k2:'c'; CALL 0 1 1; "
           "JMP ->0; RETURN 0 1"},
          // numeric for: FORLOOP
          {"for i = 1, 3 do if i == 2 then continue end f(i) end",
           "LOADK 0 k0:1; LOADK 1 k1:3; LOADK 2 k0:1; FORPREP 0 ->10; "
           "EQ 0 3 k2:2; JMP ->7; JMP ->10; GETGLOBAL 4 k3:'f'; MOVE 5 3; "
           "CALL 4 2 1; FORLOOP 0 ->4; RETURN 0 1"},
          // generic for: TFORLOOP
          {"for k, v in pairs(t) do if v then continue end g() end",
           "GETGLOBAL 0 k0:'pairs'; GETGLOBAL 1 k1:'t'; CALL 0 2 4; JMP ->9; "
           "TEST 4 0; JMP ->7; JMP ->9; GETGLOBAL 5 k2:'g'; CALL 5 1 1; "
           "TFORLOOP 0 2; JMP ->4; RETURN 0 1"},
          // repeat: the start of the condition
          {"repeat local a = f() if a then continue end g() until a",
           "GETGLOBAL 0 k0:'f'; CALL 0 1 2; TEST 0 0; JMP ->5; JMP ->7; "
           "GETGLOBAL 1 k1:'g'; CALL 1 1 1; TEST 0 0; JMP ->0; RETURN 0 1"},
          // captured locals of the body are closed at the continue target
          {"while true do local x = 1 f = function() return x end "
           "if g then continue end end",
           "LOADK 0 k0:1; CLOSURE 1 0; MOVE 0 0; SETGLOBAL 1 k1:'f'; "
           "GETGLOBAL 1 k2:'g'; TEST 1 0; JMP ->8; JMP ->8; CLOSE 0; JMP ->0; "
           "RETURN 0 1"},
          // an inner block with captured locals is closed before the jump
          {"while c do do local x f = function() return x end continue end end",
           "GETGLOBAL 0 k0:'c'; TEST 0 0; JMP ->11; LOADNIL 0 0; CLOSURE 1 0; "
           "MOVE 0 0; SETGLOBAL 1 k1:'f'; CLOSE 0; JMP ->0; CLOSE 0; JMP ->0; "
           "RETURN 0 1"},
          // break leaves after the CLOSE of the loop
          {"while true do local x f = function() return x end break end",
           "LOADNIL 0 0; CLOSURE 1 0; MOVE 0 0; SETGLOBAL 1 k0:'f'; CLOSE 0; "
           "JMP ->8; CLOSE 0; JMP ->0; RETURN 0 1"},
          // repeat with a captured local closes it on both exits
          {"repeat local x f = function() return x end until x",
           "LOADNIL 0 0; CLOSURE 1 0; MOVE 0 0; SETGLOBAL 1 k0:'f'; TEST 0 0; "
           "JMP ->8; CLOSE 0; JMP ->10; CLOSE 0; JMP ->0; RETURN 0 1"},
      });
}

TEST_F(Compiler, ForLoopsCarryTheLineOfTheirHeader) {
  const Prototype* p = compile(
      "for i = 1, 2 do\nf()\nend\nfor k in\nnext, t do\n"
      "end\nf(\n1)");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  for (int pc = 0; pc < p->code_count; pc++) {
    OpCode op = instr_op(p->code[pc]);
    if (op == OP_FORLOOP || op == OP_TFORLOOP || op == OP_CALL)
      lines.push_back(std::string(op_names[op]) + "@" +
                      std::to_string(p->line_info[pc]));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"CALL@2", "FORLOOP@1",
                                             "TFORLOOP@5", "CALL@7"}));
}

// ---------------------------------------------------------------------------
// Functions

TEST_F(Compiler, FunctionPrototypes) {
  const Prototype* p = compile(
      "local a, b\n"
      "function f(x, ...) return ... end\n"
      "function g(...) return b, a end\n"
      "function t:m(y) return function() return a, y end end");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->vararg_flags, VARARG_ISVARARG);  // main
  EXPECT_EQ(p->param_count, 0);
  EXPECT_EQ(listing(p),
            "CLOSURE 2 0; SETGLOBAL 2 k0:'f'; CLOSURE 2 1; MOVE 0 1; MOVE 0 0; "
            "SETGLOBAL 2 k1:'g'; GETGLOBAL 2 k2:'t'; CLOSURE 3 2; MOVE 0 0; "
            "SETTABLE 2 k3:'m' 3; RETURN 0 1");
  ASSERT_EQ(p->child_count, 3);

  const Prototype* f = p->children[0];
  EXPECT_EQ(f->param_count, 1);  // x; arg is not a parameter
  EXPECT_EQ(f->vararg_flags, VARARG_HASARG | VARARG_ISVARARG);  // uses ...
  EXPECT_EQ(f->linedefined, 2);
  EXPECT_EQ(f->lastlinedefined, 2);
  EXPECT_EQ(listing(f), "VARARG 2 0; RETURN 2 0; RETURN 0 1");

  const Prototype* g = p->children[1];
  EXPECT_EQ(g->vararg_flags,
            VARARG_HASARG | VARARG_ISVARARG | VARARG_NEEDSARG);  // needs arg
  EXPECT_EQ(g->nups, 2);
  EXPECT_EQ(listing(g), "GETUPVAL 1 0; GETUPVAL 2 1; RETURN 1 3; RETURN 0 1");

  const Prototype* m = p->children[2];
  EXPECT_EQ(m->param_count, 2);  // self, y
  EXPECT_EQ(m->nups, 1);
  EXPECT_EQ(listing(m),
            "CLOSURE 2 0; GETUPVAL 0 0; MOVE 0 1; RETURN 2 2; "
            "RETURN 0 1");
  ASSERT_EQ(m->upvalue_name_count, 1);
  EXPECT_STREQ(str_data(m->upvalue_names[0]), "a");
  ASSERT_GE(m->local_var_count, 2);
  EXPECT_STREQ(str_data(m->local_vars[0].var_name), "self");
}

TEST_F(Compiler, LocalFunctionSeesItselfAndDebugRanges) {
  const Prototype* p = compile("local function f() return f end\nlocal x = 1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(listing(p), "CLOSURE 0 0; MOVE 0 0; LOADK 1 k0:1; RETURN 0 1");
  ASSERT_EQ(p->local_var_count, 2);
  // f is visible once it holds the closure, x after its LOADK
  EXPECT_EQ(p->local_vars[0].start_pc, 2);
  EXPECT_EQ(p->local_vars[1].start_pc, 3);
  EXPECT_EQ(p->local_vars[0].end_pc, 3);
  EXPECT_EQ(p->local_vars[1].end_pc, 3);
  EXPECT_EQ(listing(p->children[0]), "GETUPVAL 0 0; RETURN 0 2; RETURN 0 1");
}

// ---------------------------------------------------------------------------
// Syntax errors

TEST_F(Compiler, SyntaxErrorMessages) {
  struct {
    const char* source;
    const char* message;
  } cases[] = {
      {"x = = 1", "t:1: unexpected symbol near '='"},
      {"x", "t:1: '=' expected near '<eof>'"},
      {"f() = 1", "t:1: unexpected symbol near '='"},  // a call statement
      {"(a) = 1", "t:1: syntax error near '='"},
      {"a, f() = 1, 2", "t:1: syntax error near '='"},
      {"x = 1 end", "t:1: '<eof>' expected near 'end'"},
      {"for i do end", "t:1: '=' or 'in' expected near 'do'"},
      {"for 1 = 1, 2 do end", "t:1: '<name>' expected near '1'"},
      {"break", "t:1: no loop to break near '<eof>'"},
      {"if x then break end", "t:1: no loop to break near 'end'"},
      {"continue", "t:1: no loop to continue near '<eof>'"},
      {"do continue end", "t:1: no loop to continue near 'end'"},
      {"while x do local f = function() continue end end",
       "t:1: no loop to continue near 'end'"},
      {"while x do continue; x = 1 end", "t:1: 'end' expected near 'x'"},
      {"while x do\ncontinue\nx = 1 end",
       "t:3: 'end' expected (to close 'while' at line 1) near 'x'"},
      {"repeat continue x = 1 until x", "t:1: 'until' expected near 'x'"},
      {"function f(a,) end", "t:1: <name> or '...' expected near ')'"},
      {"function f() return ... end",
       "t:1: cannot use '...' outside a vararg function near '...'"},
      {"f\n(1)",
       "t:2: ambiguous syntax (function call x new statement) near '('"},
      {"f:g", "t:1: function arguments expected near '<eof>'"},
      {"a.b:c = 1", "t:1: function arguments expected near '='"},
      {"x = 1 ~ 2", "t:1: unexpected symbol near '~'"},
      {"x = ~1", "t:1: unexpected symbol near '~'"},
      {"x = }", "t:1: unexpected symbol near '}'"},
      {"f(\n1\nx", "t:3: ')' expected (to close '(' at line 1) near 'x'"},
      {"t = {1, 2", "t:1: '}' expected near '<eof>'"},
      {"local function", "t:1: '<name>' expected near '<eof>'"},
      {"if x then\nelse\n",
       "t:3: 'end' expected (to close 'if' at line 1) near '<eof>'"},
      {"x = a[1", "t:1: ']' expected near '<eof>'"},
      {"return 1 x = 2", "t:1: '<eof>' expected near 'x'"},
      {"return return", "t:1: unexpected symbol near 'return'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.source), c.message) << c.source;
}

TEST_F(Compiler, ContinueInsideRepeatGuardsTheCondition) {
  struct {
    const char* source;
    const char* message;  // nullptr: compiles
  } cases[] = {
      {"repeat local a = 1 if a then continue end local b = 2 until b",
       "t:1: use of variable 'b' is not permitted in this context as its "
       "initialisation could have been skipped by the 'continue' statement "
       "on line 1"},
      {"repeat local a = 1 if a then continue end local b = 2 until a",
       nullptr},
      {"repeat\nlocal a = 1\nif a then\ncontinue end\nlocal b = 2\nuntil\nb",
       "t:7: use of variable 'b' is not permitted in this context as its "
       "initialisation could have been skipped by the 'continue' statement "
       "on line 4"},
      // a nested function in the condition is checked too
      {"repeat local a if a then continue end local b\n"
       "until function() return b end",
       "t:2: use of variable 'b' is not permitted in this context as its "
       "initialisation could have been skipped by the 'continue' statement "
       "on line 1"},
      // the limit is lifted after the condition
      {"local x repeat if x then continue end local b until x\n"
       "repeat local b = 1 until b",
       nullptr},
      // a continue of an inner loop does not restrict the outer condition
      {"repeat local a while a do continue end local b until b", nullptr},
  };
  for (const auto& c : cases) {
    if (c.message == nullptr) {
      EXPECT_EQ(load(c.source), 0) << c.source << "\n" << error_text();
    } else {
      EXPECT_EQ(error(c.source), c.message) << c.source;
    }
  }
}

TEST_F(Compiler, LimitErrors) {
  std::string locals200 = "local " + repeat("a#,", 199) + "a200";
  EXPECT_EQ(load(locals200), 0) << error_text();
  EXPECT_EQ(error(locals200 + ", a201"),
            "t:1: main function has more than 200 local variables");
  EXPECT_EQ(error("x = 1\nfunction f()\n" + locals200 + "\nlocal z end"),
            "t:4: function at line 2 has more than 200 local variables");

  std::string ups = "local " + repeat("u#,", 60) + "u61\n";
  EXPECT_EQ(load(ups + "function f() return " + repeat("u#,", 59) + "u60 end"),
            0)
      << error_text();
  EXPECT_EQ(error(ups + "function f() return " + repeat("u#,", 60) + "u61 end"),
            "t:2: function at line 2 has more than 60 upvalues");

  // 200 levels of C calls, one taken by the statement list
  std::string targets = repeat("a#,", 199) + "a200 = 1";
  EXPECT_EQ(load(targets), 0) << error_text();
  EXPECT_EQ(error(repeat("a#,", 200) + "a201 = 1"),
            "t:1: main function has more than 199 variables in assignment");

  EXPECT_EQ(error("x = " + std::string(300, '(') + "1" + std::string(300, ')')),
            "t:1: chunk has too many syntax levels");
  EXPECT_EQ(error(repeat("do ", 300) + repeat("end ", 300)),
            "t:1: chunk has too many syntax levels");

  EXPECT_EQ(error("f(" + repeat("1,", 300) + "1)"),
            "t:1: function or expression too complex near '1'");

  EXPECT_EQ(error("local a if x then " + repeat("a=1 ", 131072) + "end"),
            "t:1: control structure too long near '<eof>'");
}

TEST_F(Compiler, ArrayLimitsAreRuntimeErrors) {
  // 262143 constants fit; the name 'x' takes one of them
  std::string src = repeat("x=#\n", 262142);
  EXPECT_EQ(load(src), 0) << error_text();
  EXPECT_EQ(error(src + "x=0.5", LUA_ERRRUN), "constant table overflow");

  // every declaration is a debug record, even once out of scope
  src = repeat("do local a end ", 32767);
  EXPECT_EQ(load(src), 0) << error_text();
  EXPECT_EQ(error(src + "local b", LUA_ERRRUN), "too many local variables");
}

// Hands out one byte per call and runs a full collection each time, so
// everything the compiler holds while it waits for input must be anchored.
struct CollectingReader {
  const std::string* text;
  size_t pos;
  char byte;
};

const char* read_collecting(lua_State* L, void* ud, size_t* size) {
  CollectingReader* r = static_cast<CollectingReader*>(ud);
  lua_gc(L, LUA_GCCOLLECT, 0);
  if (r->pos == r->text->size()) return nullptr;
  r->byte = (*r->text)[r->pos++];
  *size = 1;
  return &r->byte;
}

TEST_F(Compiler, CollectionsDuringCompilationKeepEverything) {
  const std::string text =
      "local names = {'alpha', 'beta', L'gamma'}\n"
      "local function join(sep, ...)\n"
      "  local out = ''\n"
      "  for i, v in ipairs({...}) do\n"
      "    if i > 1 then out = out .. sep end\n"
      "    out = out .. v\n"
      "  end\n"
      "  return out\n"
      "end\n"
      "local inner = function() return function() return names[2] end end\n"
      "return join('-', names[1], inner()(), 'delta' .. 'epsilon')";
  CollectingReader r{&text, 0, 0};
  lua_settop(L, 0);
  ASSERT_EQ(lua_load(L, read_collecting, &r, "=t"), 0) << error_text();
  lua_pushcfunction(L, [](lua_State* L) -> int {
    // a minimal ipairs: (iterator, table, 0)
    lua_pushcfunction(L, [](lua_State* L) -> int {
      int i = (int)lua_tointeger(L, 2) + 1;
      lua_pushinteger(L, i);
      lua_rawgeti(L, 1, i);
      return lua_isnil(L, -1) ? 0 : 2;
    });
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 3;
  });
  lua_setglobal(L, "ipairs");
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << error_text();
  EXPECT_STREQ(lua_tostring(L, -1), "alpha-beta-deltaepsilon");
}

TEST_F(Compiler, StatesSurviveErrorsInNestedFunctions) {
  // An error deep inside nested functions unwinds the parser's stack slots;
  // the state stays usable and the fixture checks that nothing leaks.
  int top = lua_gettop(L);
  EXPECT_EQ(error("function a() function b() function c() x = = end end end"),
            "t:1: unexpected symbol near '='");
  lua_pop(L, 1);
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(load("return function() return function() return 1 end end"), 0);
}

}  // namespace
