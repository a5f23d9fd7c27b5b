// The instruction tables, the listing, and the bytecode verifier over
// hand-built prototypes: valid shapes pass, each unsafe shape is refused,
// and the register tracing used to name variables finds the right setter.
// Code produced by our own compiler must always pass.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler/opcodes.h"
#include "core/strings.h"
#include "core/verify.h"
#include "lauxlib.h"
#include "lua.h"

namespace {

Instruction ABC(OpCode o, int a, int b, int c) { return instr_abc(o, a, b, c); }
Instruction ABx(OpCode o, int a, int bx) { return instr_abx(o, a, bx); }
// Jump offsets are stored with MAXARG_SBX added so that the field stays unsigned: with a bias of
// 131071, an offset of -2 is stored as 131069.
Instruction AsBx(OpCode o, int a, int sbx) {
  return instr_abx(o, a, sbx + MAXARG_SBX);
}
// Turns constant index i into an operand for a B or C field. Values from 256 up name constants and
// lower ones name registers, so K(1) is 257.
int K(int i) { return rk_as_const(i); }

// ---------------------------------------------------------------------------
// Instruction set

TEST(InstructionSet, TablesAndFields) {
  EXPECT_EQ(NUM_OPCODES, 43);
  EXPECT_EQ(OP_VARARG, 37);
  EXPECT_EQ(OP_BSHR, 42);
  EXPECT_STREQ(op_names[OP_MOVE], "MOVE");
  EXPECT_STREQ(op_names[OP_TFORLOOP], "TFORLOOP");
  EXPECT_STREQ(op_names[OP_BSHR], "BSHR");
  EXPECT_EQ(op_names[NUM_OPCODES], nullptr);
  // The verifier and the debug interface rely on these bits.
  EXPECT_TRUE(op_sets_a(OP_TEST));
  EXPECT_TRUE(op_sets_a(OP_TESTSET));
  EXPECT_FALSE(op_sets_a(OP_TFORLOOP));
  EXPECT_TRUE(op_is_test(OP_TFORLOOP));
  EXPECT_FALSE(op_is_test(OP_JMP));
  EXPECT_EQ(op_layout(OP_JMP), LAYOUT_ASBX);
  EXPECT_EQ(op_layout(OP_CLOSURE), LAYOUT_ABX);
  EXPECT_EQ(op_b_mode(OP_GETTABLE), OPARG_R);
  EXPECT_EQ(op_c_mode(OP_GETTABLE), OPARG_K);
  EXPECT_EQ(op_modes[OP_BAND], 0x7c);

  EXPECT_EQ(instr_sbx(ABx(OP_JMP, 0, 131071)), 0);
  EXPECT_EQ(instr_sbx(AsBx(OP_JMP, 0, -131071)), -131071);
  Instruction i = ABC(OP_SETTABLE, 255, 511, 256);
  EXPECT_EQ(instr_op(i), OP_SETTABLE);
  EXPECT_EQ(instr_a(i), 255);
  EXPECT_EQ(instr_b(i), 511);
  EXPECT_EQ(instr_c(i), 256);
  EXPECT_FALSE(rk_is_const(255));
  EXPECT_TRUE(rk_is_const(256));
  EXPECT_EQ(rk_index(256), 0);
  EXPECT_EQ(rk_index(511), 255);
  instr_set_b(&i, 7);
  instr_set_sbx(&i, -1);  // overwrites B and C
  EXPECT_EQ(instr_a(i), 255);
  EXPECT_EQ(instr_sbx(i), -1);
}

// ---------------------------------------------------------------------------
// Hand-built prototypes

// A prototype whose arrays live in vectors; the header fields have safe
// defaults that the cases change.
struct Proto {
  // get() lends the addresses of these vectors to p, so the Proto must outlive the use of the
  // prototype, and a vector that changes afterwards needs a new get().
  std::vector<Instruction> code;
  std::vector<TValue> k;
  std::vector<Prototype*> children;
  std::vector<int> lines;
  std::vector<LocalVarInfo> locals;
  std::vector<StringObject*> upnames;
  // Registers 0 to 7 are valid with this default, so 8 is the first one beyond the frame.
  uint8_t frame = 8;
  uint8_t params = 0;
  uint8_t flags = 0;
  uint8_t nups = 0;
  StringObject* source = nullptr;
  int linedefined = 0;
  Prototype p{};

  Prototype* get() {
    // Starting from a cleared p lets get() be called repeatedly on one object, as base() does with
    // the children for each case.
    p = Prototype{};
    p.code = code.empty() ? nullptr : code.data();
    p.code_count = (int)code.size();
    p.constants = k.empty() ? nullptr : k.data();
    p.constant_count = (int)k.size();
    p.children = children.empty() ? nullptr : children.data();
    p.child_count = (int)children.size();
    p.line_info = lines.empty() ? nullptr : lines.data();
    p.line_info_count = (int)lines.size();
    p.local_vars = locals.empty() ? nullptr : locals.data();
    p.local_var_count = (int)locals.size();
    p.upvalue_names = upnames.empty() ? nullptr : upnames.data();
    p.upvalue_name_count = (int)upnames.size();
    p.frame_size = frame;
    p.param_count = params;
    p.vararg_flags = flags;
    p.nups = nups;
    p.source = source;
    p.linedefined = linedefined;
    p.lastlinedefined = linedefined ? linedefined + 2 : 0;
    return &p;
  }
};

class VerifyTest : public ::testing::Test {
 protected:
  lua_State* L = nullptr;
  // The index equals the upvalue count, and so also the number of capture words that must follow a
  // CLOSURE of that child.
  Proto child[3];  // nested functions with 0, 1 and 2 upvalues

  void SetUp() override {
    L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    for (int n = 0; n < 3; n++) {
      child[n].nups = (uint8_t)n;
      // B = 1 means B - 1 = 0 returned values, so this single word is a complete body.
      child[n].code = {ABC(OP_RETURN, 0, 1, 0)};
    }
  }
  void TearDown() override { lua_close(L); }

  // Strings stay on the stack for the test's lifetime.
  StringObject* str(const char* s) {
    lua_pushstring(L, s);
    return val_str(L->top - 1);
  }
  WStringObject* wstr(const char16_t* s, size_t n) {
    lua_pushlwstring(L, reinterpret_cast<const unsigned short*>(s), n);
    return val_wstr(L->top - 1);
  }

  // K0 "x", K1 1, K2 L"w", K3 nil; children with 0, 1, 2 upvalues.
  void base(Proto& f) {
    f.k.resize(4);
    set_str(&f.k[0], str("x"));
    set_num(&f.k[1], 1);
    set_wstr(&f.k[2], wstr(u"w", 1));
    set_nil(&f.k[3]);
    // The children belong to the fixture and outlive f. A case that overwrites an entry, such as
    // the null nested function, changes its own vector and leaves the shared children intact.
    f.children = {child[0].get(), child[1].get(), child[2].get()};
  }
};

struct VerifyCase {
  const char* what;
  // Receives a Proto that base() has already filled, so a case states just its code and whatever
  // departs from the defaults.
  std::function<void(Proto&)> build;
};

const Instruction RET = ABC(OP_RETURN, 0, 1, 0);

// A numeric for loop in registers 0..3 whose FORPREP is at 3 and FORLOOP at
// 5, with one body instruction at 4.
void for_loop(Proto& f) {
  // A jump goes to its own index + 1 + offset. FORPREP at 3 reaches 3 + 1 + 1 = 5, and FORLOOP at
  // 5 goes back to 5 + 1 - 2 = 4. The loop state takes registers 0 to 2 and the visible variable
  // register 3, which the MOVE in the body reads.
  f.code = {ABx(OP_LOADK, 0, 1),
            ABx(OP_LOADK, 1, 1),
            ABx(OP_LOADK, 2, 1),
            AsBx(OP_FORPREP, 0, 1),
            ABC(OP_MOVE, 5, 3, 0),
            AsBx(OP_FORLOOP, 0, -2),
            RET};
}

TEST_F(VerifyTest, ValidCodePasses) {
  const VerifyCase cases[] = {
      {"return only", [](Proto& f) { f.code = {RET}; }},
      {"loads and arithmetic",
       [](Proto& f) {
         f.code = {ABx(OP_LOADK, 0, 0),     ABx(OP_LOADK, 1, 1),
                   ABC(OP_ADD, 2, 1, K(1)), ABC(OP_BSHL, 3, 2, K(1)),
                   ABC(OP_CONCAT, 4, 0, 1), ABC(OP_RETURN, 0, 2, 0)};
       }},
      {"jump to the first instruction",
       [](Proto& f) {
         // The jump at 1 goes to 1 + 1 - 2 = 0, the lowest legal target.
         f.code = {ABC(OP_LOADNIL, 0, 0, 0), AsBx(OP_JMP, 0, -2), RET};
       }},
      {"jump to itself",
       [](Proto& f) {
         f.code = {AsBx(OP_JMP, 0, -1), RET};
       }},
      {"test followed by its jump",
       [](Proto& f) {
         f.code = {ABC(OP_EQ, 1, 0, K(1)), AsBx(OP_JMP, 0, 1),
                   ABx(OP_LOADK, 0, 1), RET};
       }},
      {"LOADBOOL skipping the next instruction",
       [](Proto& f) {
         // C = 1 skips one instruction, from 0 to 2, so that either boolean can end up in the same
         // register.
         f.code = {ABC(OP_LOADBOOL, 0, 0, 1), ABC(OP_LOADBOOL, 0, 1, 0),
                   ABC(OP_RETURN, 0, 2, 0)};
       }},
      {"two-word SETLIST jumped over",
       [](Proto& f) {
         // With C = 0, SETLIST takes its block number from the following word, here 600. The jump
         // at 2 lands on 2 + 1 + 2 = 5, past that data word.
         f.code = {ABC(OP_NEWTABLE, 0, 0, 0),
                   ABx(OP_LOADK, 1, 1),
                   AsBx(OP_JMP, 0, 2),
                   ABC(OP_SETLIST, 0, 1, 0),
                   600,
                   RET};
       }},
      {"jump after a block word that looks like a two-word SETLIST",
       [](Proto& f) {
         // 98 decodes as SETLIST A=1 B=0 C=0.
         f.code = {AsBx(OP_JMP, 0, 3), ABC(OP_NEWTABLE, 0, 0, 0),
                   ABC(OP_SETLIST, 0, 1, 0), 98, RET};
       }},
      {"closure with its capture words",
       [](Proto& f) {
         // Child 2 has two upvalues, so two capture words follow: MOVE captures register 1 and
         // GETUPVAL captures upvalue 0 of the enclosing function. The latter is valid because nups
         // is 1.
         f.nups = 1;
         f.code = {ABx(OP_CLOSURE, 0, 2), ABC(OP_MOVE, 0, 1, 0),
                   ABC(OP_GETUPVAL, 0, 0, 0), RET};
       }},
      {"numeric for loop", for_loop},
      {"nested for loops with break and continue jumps",
       [](Proto& f) {
         // Both loops take four registers, 0 to 3 and 4 to 7, which fills the frame of 8 exactly.
         f.code = {
             ABx(OP_LOADK, 0, 1),      // 0
             ABx(OP_LOADK, 1, 1),      // 1
             ABx(OP_LOADK, 2, 1),      // 2
             AsBx(OP_FORPREP, 0, 6),   // 3 -> 10
             ABx(OP_LOADK, 4, 1),      // 4
             ABx(OP_LOADK, 5, 1),      // 5
             ABx(OP_LOADK, 6, 1),      // 6
             AsBx(OP_FORPREP, 4, 1),   // 7 -> 9
             AsBx(OP_JMP, 0, 0),       // 8 -> 9: continue the inner loop
             AsBx(OP_FORLOOP, 4, -2),  // 9 -> 8
             AsBx(OP_FORLOOP, 0, -7),  // 10 -> 4
             RET,                      // 11
         };
         // The target is 8 + 1 + 2 = 11. Leaving loops by a jump is allowed, while entering a body
         // from outside is refused in the table below.
         f.code[8] = AsBx(OP_JMP, 0, 2);  // 8 -> 11: break out of both
       }},
      {"generic for loop",
       [](Proto& f) {
         // The first jump goes to TFORLOOP at 2, which stores its one variable in register 0 + 3.
         // The jump after it returns to the body at 3 + 1 - 3 = 1.
         f.code = {AsBx(OP_JMP, 0, 1), ABC(OP_MOVE, 5, 3, 0),
                   ABC(OP_TFORLOOP, 0, 0, 1), AsBx(OP_JMP, 0, -3), RET};
       }},
      {"open call consumed by a call",
       [](Proto& f) {
         // C = 0 leaves the number of results open, up to the stack top, and B = 0 in the next
         // call takes its arguments up to that top. Such a producer and its consumer have to be
         // adjacent.
         f.code = {ABx(OP_GETGLOBAL, 0, 0), ABx(OP_GETGLOBAL, 1, 0),
                   ABC(OP_CALL, 1, 1, 0), ABC(OP_CALL, 0, 0, 1), RET};
       }},
      {"tail call",
       [](Proto& f) {
         f.code = {ABx(OP_GETGLOBAL, 0, 0), ABC(OP_TAILCALL, 0, 1, 0),
                   ABC(OP_RETURN, 0, 0, 0)};
       }},
      {"vararg returned",
       [](Proto& f) {
         f.flags = VARARG_ISVARARG;
         f.code = {ABC(OP_VARARG, 0, 0, 0), ABC(OP_RETURN, 0, 0, 0)};
       }},
      {"open call stored by a two-word SETLIST",
       [](Proto& f) {
         f.code = {ABC(OP_NEWTABLE, 0, 0, 0),
                   ABx(OP_GETGLOBAL, 1, 0),
                   ABC(OP_CALL, 1, 1, 0),
                   ABC(OP_SETLIST, 0, 0, 0),
                   512,
                   RET};
       }},
      {"complete debug information",
       [](Proto& f) {
         StringObject* n = val_str(&f.k[0]);
         f.nups = 1;
         f.code = {ABC(OP_GETUPVAL, 0, 0, 0), ABC(OP_MOVE, 1, 0, 0), RET};
         f.lines = {1, 1, 2};
         f.upnames = {n};
         // The end of a local's range may equal the code length, here 3.
         f.locals = {{n, 1, 3}, {n, 2, 3}};
       }},
      {"locals active up to the frame size",
       [](Proto& f) {
         f.frame = 2;
         f.code = {ABC(OP_LOADNIL, 0, 1, 0), RET};
         StringObject* n = val_str(&f.k[0]);
         // At instruction 1 two locals are active in a frame of two registers. The third has the
         // empty range 2 to 2, so it adds nothing.
         f.locals = {{n, 0, 2}, {n, 1, 2}, {n, 2, 2}};
       }},
      {"upvalue names left out",
       [](Proto& f) {
         f.nups = 2;
         f.code = {RET};
       }},
  };
  for (const VerifyCase& c : cases) {
    Proto f;
    base(f);
    c.build(f);
    EXPECT_EQ(vrf_check_code(f.get()), 1) << c.what;
  }
}

TEST_F(VerifyTest, UnsafeCodeIsRefused) {
  const VerifyCase cases[] = {
      // Header.
      {"empty code", [](Proto& f) { f.code.clear(); }},
      {"last instruction not RETURN",
       [](Proto& f) { f.code = {ABC(OP_LOADNIL, 0, 0, 0)}; }},
      {"frame above 250", [](Proto& f) { f.frame = 251; }},
      {"parameters beyond the frame", [](Proto& f) { f.params = 9; }},
      {"arg parameter beyond the frame",
       [](Proto& f) {
         // Eight parameters fill registers 0 to 7, and the additional arg table would need a
         // ninth.
         f.params = 8;
         f.flags = VARARG_HASARG | VARARG_ISVARARG;
       }},
      {"needs-arg without has-arg",
       [](Proto& f) { f.flags = VARARG_NEEDSARG | VARARG_ISVARARG; }},
      {"line information of another length",
       [](Proto& f) {
         f.code = {ABC(OP_LOADNIL, 0, 0, 0), RET};
         f.lines = {1};
       }},
      // Operands.
      {"unknown opcode",
       [](Proto& f) {
         f.code = {ABC((OpCode)43, 0, 0, 0), RET};
       }},
      {"register A beyond the frame",
       [](Proto& f) {
         f.code = {ABC(OP_MOVE, 8, 0, 0), RET};
       }},
      {"register B beyond the frame",
       [](Proto& f) {
         f.code = {ABC(OP_MOVE, 0, 8, 0), RET};
       }},
      {"unused operand not zero",
       [](Proto& f) {
         f.code = {ABC(OP_MOVE, 0, 1, 1), RET};
       }},
      {"constant operand beyond the constants",
       [](Proto& f) {
         f.code = {ABC(OP_ADD, 0, K(4), 0), RET};
       }},
      {"LOADK beyond the constants",
       [](Proto& f) {
         f.code = {ABx(OP_LOADK, 0, 4), RET};
       }},
      {"GETGLOBAL with a number as name",
       [](Proto& f) {
         f.code = {ABx(OP_GETGLOBAL, 0, 1), RET};
       }},
      {"SETGLOBAL with a wide string as name",
       [](Proto& f) {
         f.code = {ABx(OP_SETGLOBAL, 0, 2), RET};
       }},
      {"SELF with a number as method name",
       [](Proto& f) {
         f.code = {ABC(OP_SELF, 0, 2, K(1)), RET};
       }},
      {"SELF beyond the frame",
       [](Proto& f) {
         // SELF writes A and A + 1, and 7 + 1 = 8 is outside the frame.
         f.code = {ABC(OP_SELF, 7, 2, K(0)), RET};
       }},
      {"upvalue beyond the upvalues",
       [](Proto& f) {
         f.code = {ABC(OP_GETUPVAL, 0, 0, 0), RET};
       }},
      {"CONCAT of an empty range",
       [](Proto& f) {
         // B must be below C, so a concatenation joins at least two registers.
         f.code = {ABC(OP_CONCAT, 0, 2, 2), RET};
       }},
      {"NEWTABLE size beyond a byte",
       [](Proto& f) {
         // The size operands hold the small byte encoding of a size, so 255 is the largest.
         f.code = {ABC(OP_NEWTABLE, 0, 256, 0), RET};
       }},
      {"RETURN of values beyond the frame",
       [](Proto& f) { f.code = {ABC(OP_RETURN, 6, 4, 0)}; }},
      {"CALL results beyond the frame",
       [](Proto& f) {
         f.code = {ABC(OP_CALL, 6, 1, 4), RET};
       }},
      // Jumps, skips and steps.
      {"jump one past the end",
       [](Proto& f) {
         f.code = {AsBx(OP_JMP, 0, 1), RET};
       }},
      {"jump before the start",
       [](Proto& f) {
         f.code = {AsBx(OP_JMP, 0, -2), RET};
       }},
      {"jump onto a block word",
       [](Proto& f) {
         // The jump at 2 reaches 2 + 1 + 1 = 4, which is the block number 600 and not an
         // instruction.
         f.code = {ABC(OP_NEWTABLE, 0, 0, 0),
                   ABx(OP_LOADK, 1, 1),
                   AsBx(OP_JMP, 0, 1),
                   ABC(OP_SETLIST, 0, 1, 0),
                   600,
                   RET};
       }},
      {"jump onto a block word that looks like a two-word SETLIST",
       [](Proto& f) {
         // The target is word 3. Read as an instruction, 98 looks like a SETLIST, but it is data
         // because the SETLIST before it has C = 0.
         f.code = {AsBx(OP_JMP, 0, 2), ABC(OP_NEWTABLE, 0, 0, 0),
                   ABC(OP_SETLIST, 0, 1, 0), 98, RET};
       }},
      {"jump onto a capture word",
       [](Proto& f) {
         f.code = {AsBx(OP_JMP, 0, 1), ABx(OP_CLOSURE, 0, 1),
                   ABC(OP_MOVE, 0, 1, 0), RET};
       }},
      {"LOADBOOL skipping onto a capture word",
       [](Proto& f) {
         // Skipping from 0 lands on 2, the MOVE that describes a capture and is not run on its
         // own.
         f.code = {ABC(OP_LOADBOOL, 0, 0, 1), ABx(OP_CLOSURE, 0, 1),
                   ABC(OP_MOVE, 0, 1, 0), RET};
       }},
      {"LOADBOOL skipping past the end",
       [](Proto& f) {
         f.code = {ABC(OP_LOADBOOL, 0, 0, 1), RET};
       }},
      {"LOADBOOL with C = 2 skipping past the end",
       [](Proto& f) {
         // C = 2 skips just as C = 1 does, by one instruction: from 0 to 2, beyond the last word
         // at 1.
         f.code = {ABC(OP_LOADBOOL, 0, 0, 2), RET};
       }},
      {"LOADBOOL with C = 2 skipping onto a block word",
       [](Proto& f) {
         f.code = {ABC(OP_LOADBOOL, 1, 0, 2), ABC(OP_SETLIST, 0, 1, 0), 600,
                   RET};
       }},
      {"test without its jump",
       [](Proto& f) {
         f.code = {ABC(OP_EQ, 1, 0, 0), ABx(OP_LOADK, 0, 1), RET};
       }},
      {"test too close to the end",
       [](Proto& f) {
         f.code = {ABC(OP_TEST, 0, 0, 1), RET};
       }},
      // Loops.
      {"TFORLOOP without variables",
       [](Proto& f) {
         f.code = {ABC(OP_TFORLOOP, 0, 0, 0), AsBx(OP_JMP, 0, -2), RET};
       }},
      {"TFORLOOP variables beyond the frame",
       [](Proto& f) {
         f.code = {ABC(OP_TFORLOOP, 3, 0, 3), AsBx(OP_JMP, 0, -2), RET};
       }},
      {"for loop registers beyond the frame",
       [](Proto& f) {
         for_loop(f);
         // The loop now needs registers 5 to 8. Both instructions change so that the pair still
         // matches.
         f.code[3] = AsBx(OP_FORPREP, 5, 1);
         f.code[5] = AsBx(OP_FORLOOP, 5, -2);
       }},
      {"jump to a FORLOOP around its FORPREP",
       [](Proto& f) {
         for_loop(f);
         // The insertion moves FORPREP to 4, the body to 5 and FORLOOP to 6; their relative
         // offsets still hold. The jump reaches 3 + 1 + 2 = 6 without FORPREP having prepared the
         // loop registers.
         f.code.insert(f.code.begin() + 3, AsBx(OP_JMP, 0, 2));  // -> 6
       }},
      {"jump into a for body from before the loop",
       [](Proto& f) {
         for_loop(f);
         f.code.insert(f.code.begin() + 3, AsBx(OP_JMP, 0, 1));  // -> 5
       }},
      {"jump into a for body from after the loop",
       [](Proto& f) {
         for_loop(f);
         // Inserted before RET, the jump sits at 6 and goes back to 6 + 1 - 3 = 4, the body
         // instruction.
         f.code.insert(f.code.end() - 1, AsBx(OP_JMP, 0, -3));  // 6 -> 4
       }},
      {"LOADBOOL skipping a FORPREP",
       [](Proto& f) {
         for_loop(f);
         // The skip from 3 passes FORPREP, now at 4, and lands on the body at 5.
         f.code.insert(f.code.begin() + 3, ABC(OP_LOADBOOL, 7, 0, 1));
       }},
      {"FORLOOP without a FORPREP",
       [](Proto& f) {
         f.code = {ABx(OP_LOADK, 0, 1), ABx(OP_LOADK, 1, 1),
                   ABx(OP_LOADK, 2, 1), AsBx(OP_FORLOOP, 0, -1), RET};
       }},
      {"FORLOOP on other registers than its FORPREP",
       [](Proto& f) {
         for_loop(f);
         f.code[5] = AsBx(OP_FORLOOP, 1, -2);
       }},
      {"overlapping for loops",
       [](Proto& f) {
         // The wider frame makes register 8 valid, which leaves the crossing as the reason for
         // refusal: the first loop spans 3 to 7 and the second 5 to 9, so neither contains the
         // other.
         f.frame = 10;
         f.code = {
             ABx(OP_LOADK, 0, 1),      // 0
             ABx(OP_LOADK, 1, 1),      // 1
             ABx(OP_LOADK, 2, 1),      // 2
             AsBx(OP_FORPREP, 0, 3),   // 3 -> 7
             ABx(OP_LOADK, 4, 1),      // 4
             AsBx(OP_FORPREP, 4, 3),   // 5 -> 9
             ABC(OP_MOVE, 8, 0, 0),    // 6
             AsBx(OP_FORLOOP, 0, -4),  // 7 -> 4
             ABC(OP_MOVE, 8, 0, 0),    // 8
             AsBx(OP_FORLOOP, 4, -4),  // 9 -> 6
             RET,                      // 10
         };
       }},
      // Open stack tops.
      {"open call not consumed",
       [](Proto& f) {
         // RETURN with B = 1 takes no open values, so the results left by the call have no
         // consumer.
         f.code = {ABx(OP_GETGLOBAL, 0, 0), ABC(OP_CALL, 0, 1, 0), RET};
       }},
      {"open vararg not consumed",
       [](Proto& f) {
         f.flags = VARARG_ISVARARG;
         f.code = {ABC(OP_VARARG, 0, 0, 0), RET};
       }},
      {"open RETURN without a producer",
       [](Proto& f) {
         f.code = {ABx(OP_LOADK, 0, 1), ABC(OP_RETURN, 0, 0, 0)};
       }},
      {"open RETURN as the first instruction",
       [](Proto& f) { f.code = {ABC(OP_RETURN, 0, 0, 0)}; }},
      {"open CALL without a producer",
       [](Proto& f) {
         f.code = {ABx(OP_GETGLOBAL, 0, 0), ABC(OP_CALL, 0, 0, 1), RET};
       }},
      {"open SETLIST without a producer",
       [](Proto& f) {
         f.code = {ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_SETLIST, 0, 0, 1), RET};
       }},
      {"open consumer reached by a jump",
       [](Proto& f) {
         // Falling through from the call would be fine, but the jump arrives at 0 + 1 + 2 = 3 with
         // no open stack top set.
         f.code = {AsBx(OP_JMP, 0, 2), ABx(OP_GETGLOBAL, 0, 0),
                   ABC(OP_CALL, 0, 1, 0), ABC(OP_RETURN, 0, 0, 0)};
       }},
      {"open consumer after a block word that looks like a producer",
       [](Proto& f) {
         // The block word decodes as CALL A=0 B=0 C=0.
         f.code = {ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_SETLIST, 0, 1, 0),
                   (Instruction)OP_CALL + 64 * 20, ABC(OP_RETURN, 0, 0, 0)};
       }},
      // SETLIST and CLOSURE words.
      {"block word as the last word",
       [](Proto& f) {
         // C = 0 turns the following RET into the block number, so no final RETURN is left.
         f.code = {ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_SETLIST, 0, 1, 0), RET};
       }},
      {"block number 0",
       [](Proto& f) {
         f.code = {ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_SETLIST, 0, 1, 0), 0, RET};
       }},
      {"block number beyond the int range of indices",
       [](Proto& f) {
         // The block number is multiplied by a block size to find the table indices, and those
         // have to fit an int.
         f.code = {ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_SETLIST, 0, 1, 0),
                   0x7fffffff, RET};
       }},
      {"SETLIST values beyond the frame",
       [](Proto& f) {
         f.code = {ABC(OP_SETLIST, 0, 8, 1), RET};
       }},
      {"CLOSURE of a missing function",
       [](Proto& f) {
         f.code = {ABx(OP_CLOSURE, 0, 3), RET};
       }},
      {"CLOSURE followed by a MOVE and a LOADK",
       [](Proto& f) {
         // Child 2 needs two capture words, and a capture is described by MOVE or GETUPVAL, not by
         // LOADK.
         f.code = {ABx(OP_CLOSURE, 0, 2), ABC(OP_MOVE, 0, 1, 0),
                   ABx(OP_LOADK, 0, 1), RET};
       }},
      {"capture words running past the end",
       [](Proto& f) {
         f.code = {ABx(OP_CLOSURE, 0, 2), RET};
       }},
      {"capture of a register beyond the frame",
       [](Proto& f) {
         f.code = {ABx(OP_CLOSURE, 0, 1), ABC(OP_MOVE, 0, 9, 0), RET};
       }},
      {"null nested function",
       [](Proto& f) {
         // The entry is refused even though no CLOSURE refers to it.
         f.children[1] = nullptr;
         f.code = {RET};
       }},
      // Varargs.
      {"VARARG outside a vararg function",
       [](Proto& f) {
         f.code = {ABC(OP_VARARG, 0, 2, 0), RET};
       }},
      {"VARARG in a function that builds arg",
       [](Proto& f) {
         f.flags = VARARG_HASARG | VARARG_ISVARARG | VARARG_NEEDSARG;
         f.code = {ABC(OP_VARARG, 1, 2, 0), RET};
       }},
      {"VARARG values beyond the frame",
       [](Proto& f) {
         f.flags = VARARG_ISVARARG;
         f.code = {ABC(OP_VARARG, 6, 4, 0), RET};
       }},
      // Constants and debug information.
      {"string constant without a string",
       [](Proto& f) {
         // The tag still says string, so code that goes by the tag would follow a null pointer.
         f.k[0].value.gc = nullptr;
         f.code = {RET};
       }},
      {"constant of a type constants cannot have",
       [](Proto& f) {
         f.k[3].tt = LUA_TTABLE;
         f.code = {RET};
       }},
      {"more upvalue names than upvalues",
       [](Proto& f) {
         f.nups = 1;
         f.upnames = {val_str(&f.k[0]), val_str(&f.k[0])};
         f.code = {RET};
       }},
      {"some upvalue names missing",
       [](Proto& f) {
         // The list has to be empty or as long as nups; one name for two upvalues is neither.
         f.nups = 2;
         f.upnames = {val_str(&f.k[0])};
         f.code = {RET};
       }},
      {"null upvalue name",
       [](Proto& f) {
         f.nups = 1;
         f.upnames = {nullptr};
         f.code = {RET};
       }},
      {"local starting past the code",
       [](Proto& f) {
         f.code = {RET};
         f.locals = {{val_str(&f.k[0]), 2, 2}};
       }},
      {"local ending before the code",
       [](Proto& f) {
         f.code = {RET};
         f.locals = {{val_str(&f.k[0]), 0, -1}};
       }},
      {"local without a name",
       [](Proto& f) {
         f.code = {RET};
         f.locals = {{nullptr, 0, 1}};
       }},
      {"more active locals than registers",
       [](Proto& f) {
         f.frame = 2;
         f.code = {ABC(OP_LOADNIL, 0, 1, 0), RET};
         StringObject* n = val_str(&f.k[0]);
         // At instruction 1 all three are active, one more than the two registers can hold.
         f.locals = {{n, 0, 2}, {n, 0, 2}, {n, 1, 2}};
       }},
  };
  for (const VerifyCase& c : cases) {
    Proto f;
    base(f);
    // base() sets no code, so rows that touch just header fields get a valid body here and are
    // refused for the header alone. This has to come before build(), since the empty code row
    // clears the body again.
    if (f.code.empty()) f.code = {RET};
    c.build(f);
    EXPECT_EQ(vrf_check_code(f.get()), 0) << c.what;
  }
}

// Large functions take the other scratch path of the structural checks.
TEST_F(VerifyTest, LongCodeIsCheckedToo) {
  // The intact round must pass, which shows that the length itself is not the cause of the refusal
  // in the second round.
  for (int bad = 0; bad < 2; bad++) {
    Proto f;
    base(f);
    Proto loop;
    for_loop(loop);  // FORPREP at 5003, body at 5004, FORLOOP at 5005
    // The filler writes register 4, outside the loop's 0 to 3, and moves the loop by 5000 words
    // without disturbing its relative offsets.
    f.code.assign(5000, ABx(OP_LOADK, 4, 1));
    f.code.insert(f.code.end(), loop.code.begin(), loop.code.end());
    // From 10 the target is 10 + 1 + 4993 = 5004.
    if (bad) f.code[10] = AsBx(OP_JMP, 0, 5004 - 11);  // into the body
    EXPECT_EQ(vrf_check_code(f.get()), bad ? 0 : 1);
  }
}

// The trace walks the code from the start, stops before lastpc and remembers the latest
// instruction that set the register. Forward jumps are followed when they stay within lastpc.
// Without a setter the answer is the final RETURN.
TEST_F(VerifyTest, TracingFindsTheLastSetter) {
  struct TraceCase {
    const char* what;
    std::vector<Instruction> code;
    int lastpc;
    int reg;
    int expected;  // index of the instruction expected, -1: failure (0)
  } cases[] = {
      {"a call sets every register from its base",
       {ABx(OP_GETGLOBAL, 1, 0), ABC(OP_CALL, 1, 1, 4), ABC(OP_MOVE, 0, 3, 0),
        RET},
       2,
       3,
       1},
      {"nothing examined at pc 0 gives the final instruction",
       {ABx(OP_LOADK, 0, 1), RET},
       0,
       0,
       1},
      {"GETGLOBAL", {ABx(OP_GETGLOBAL, 1, 0), RET}, 1, 1, 0},
      {"register not set gives the final instruction",
       {ABx(OP_GETGLOBAL, 1, 0), RET},
       1,
       2,
       1},
      {"LOADNIL covers its range",
       {ABx(OP_LOADK, 2, 1), ABC(OP_LOADNIL, 0, 3, 0), RET},
       2,
       2,
       1},
      {"SELF sets A + 1",
       {ABx(OP_LOADK, 1, 1), ABC(OP_SELF, 0, 2, K(0)), RET},
       2,
       1,
       1},
      {"TFORLOOP sets its variables",
       {ABx(OP_LOADK, 4, 1), ABC(OP_TFORLOOP, 0, 0, 2), AsBx(OP_JMP, 0, -3),
        RET},
       2,
       4,
       1},
      {"TEST counts as setting A",
       {ABx(OP_LOADK, 0, 1), ABC(OP_TEST, 0, 0, 1), AsBx(OP_JMP, 0, 0), RET},
       2,
       0,
       1},
      {"a forward jump skips what did not run",
       {ABx(OP_LOADK, 0, 1), AsBx(OP_JMP, 0, 1), ABx(OP_LOADK, 0, 0),
        ABC(OP_MOVE, 1, 0, 0), RET},
       3,
       0,
       0},
      {"a jump beyond lastpc is not taken",
       {ABx(OP_LOADK, 0, 1), AsBx(OP_JMP, 0, 2), ABx(OP_LOADK, 0, 0),
        ABC(OP_MOVE, 1, 0, 0), RET},
       3,
       0,
       2},
      {"capture words do not set registers",
       {ABx(OP_LOADK, 0, 1), ABx(OP_CLOSURE, 1, 1), ABC(OP_MOVE, 0, 0, 0),
        ABC(OP_MOVE, 2, 0, 0), RET},
       3,
       0,
       0},
      {"a failed check gives 0", {ABx(OP_LOADK, 0, 9), RET}, 1, 0, -1},
  };
  for (const TraceCase& c : cases) {
    Proto f;
    base(f);
    f.code = c.code;
    Instruction got = vrf_trace_register(f.get(), c.lastpc, c.reg);
    // Instruction words are compared, not indices, so setters within a row must differ to be told
    // apart: the forward jump rows load constant 1 at index 0 and constant 0 at index 2.
    Instruction want = c.expected < 0 ? 0 : c.code[c.expected];
    EXPECT_EQ(got, want) << c.what;
  }
  Proto bad;
  base(bad);
  bad.code = {ABx(OP_LOADK, 0, 1)};  // no final RETURN
  EXPECT_EQ(vrf_trace_register(bad.get(), 0, 0), 0u);
}

// Whatever our compiler produces passes, in every nested function.
int check_tree(const Prototype* p) {
  // The check refuses null children, so the loop may follow the pointers once the parent has
  // passed.
  if (!vrf_check_code(p)) return 0;
  for (int i = 0; i < p->child_count; i++)
    if (!check_tree(p->children[i])) return 0;
  return 1;
}

TEST_F(VerifyTest, CompiledCodePasses) {
  // The programs are compiled but never called, so undefined names such as f, g and w do no harm.
  const char* programs[] = {
      "local a, b, c = 1, 2, 3; local d; a = b and c or d; return a",
      "for i = 1, 10 do for j = i, 1, -1 do if j == 3 then break end "
      "if j == 2 then continue end print(i, j) end end",
      "for k, v in pairs({1, 2, x = 3}) do if v then continue end end",
      "local t = {} while #t < 5 do t[#t + 1] = #t; if #t == 2 then "
      "continue end end repeat local x = 1 until x",
      "local function f(...) local a, b = ... return select('#', ...), "
      "{...}, f(a, ...) end return f(1, 2)",
      "local x = 0 local function g() x = x + 1 return function() return x "
      "end end return g()()",
      "local o = {} function o:m(a) return self, a end return o:m(1), "
      "o.m(o, 2)",
      "local s = 'a' .. 'b' .. 1 .. L\"w\" return #s, -s, not s, s ~= nil, "
      "s <= 'z', 1 & 2 | 3 ^^ 4 << 1 >> 2",
      "return {f(), g()}, {...}, {1, 2, 3, n = 4, [5] = 6}",
      "local t = {} for i = 1, 100 do local v = i t[i] = function() return v "
      "end end return t[50]()",
      "do local a = 1 local function h() return a end end local z = x and "
      "y or not w",
      "function f(a, b, ...) return arg end",
  };
  for (const char* text : programs) {
    ASSERT_EQ(luaL_loadstring(L, text), 0)
        << text << ": " << lua_tostring(L, -1);
    const Prototype* p = val_closure(L->top - 1)->l.proto;
    EXPECT_EQ(check_tree(p), 1) << text;
    // The closure keeps its prototype alive, so it is popped after the check and not before.
    lua_pop(L, 1);
  }
  // A constructor long enough for the two-word SETLIST form.
  std::string big = "return {";
  // The C field of SETLIST holds at most 511, so a long enough list needs the extra word for its
  // block number. The trailing f() adds an open call as the last element.
  for (int i = 0; i < 26000; i++) big += "1,";
  big += "f()}";
  ASSERT_EQ(luaL_loadstring(L, big.c_str()), 0);
  EXPECT_EQ(check_tree(val_closure(L->top - 1)->l.proto), 1);
  lua_pop(L, 1);
}

// ---------------------------------------------------------------------------
// Listing

TEST_F(VerifyTest, ListingFormat) {
  Proto inner;
  inner.nups = 1;
  inner.params = 1;
  inner.frame = 2;
  inner.linedefined = 3;
  inner.source = str("=prog");
  inner.upnames = {str("up")};
  // inner has no line information, which the listing shows as [-].
  inner.code = {ABC(OP_GETUPVAL, 0, 0, 0), ABC(OP_RETURN, 0, 2, 0)};

  Proto f;
  f.source = str("=prog");
  f.frame = 4;
  f.flags = VARARG_ISVARARG;
  f.k.resize(5);
  // The line break and the quote exercise the escapes; the wide constant below does the same for a
  // unit above 255, printed as \x263A.
  set_str(&f.k[0], str("a\n\"b"));
  set_num(&f.k[1], 1.5);
  set_wstr(&f.k[2], wstr(u"\u263Ax", 2));
  set_nil(&f.k[3]);
  set_bool(&f.k[4], 1);
  // f keeps a pointer into inner, which therefore has to be complete at this point and stay
  // unchanged until the listing is done.
  f.children = {inner.get()};
  // The jump at 3 goes to 3 + 1 + 2 = 6, past the block word, and the listing prints that resolved
  // target. The MOVE at 7 is the capture word of the closure and is listed like an ordinary
  // instruction.
  f.code = {ABx(OP_GETGLOBAL, 0, 0),   ABC(OP_ADD, 1, 0, K(1)),
            ABC(OP_EQ, 1, K(2), K(3)), AsBx(OP_JMP, 0, 2),
            ABC(OP_SETLIST, 0, 1, 0),  600,
            ABx(OP_CLOSURE, 2, 0),     ABC(OP_MOVE, 0, 0, 0),
            ABx(OP_LOADK, 3, 4),       ABC(OP_RETURN, 0, 1, 0)};
  f.lines = {1, 1, 2, 2, 3, 3, 4, 4, 4, 5};

  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  op_disassemble(out, f.get(), 1);
  // Closing the stream flushes it and settles text and size, so both are read afterwards. The
  // buffer belongs to the caller and is released with free once it has been copied.
  fclose(out);
  std::string listing(text, size);
  free(text);
  EXPECT_EQ(listing,
            "main <prog:0,0> (10 instructions)\n"
            "0+ params, 4 slots, 0 upvalues, 0 locals, 5 constants, "
            "1 function\n"
            "0\t[1]\tGETGLOBAL\t0 K0\t; \"a\\n\\\"b\"\n"
            "1\t[1]\tADD\t1 0 K1\t; 1.5\n"
            "2\t[2]\tEQ\t1 K2 K3\t; L\"\\x263Ax\" nil\n"
            "3\t[2]\tJMP\t0 2\t; to 6\n"
            "4\t[3]\tSETLIST\t0 1 0\t; block in next word\n"
            "5\t[3]\t(block)\t600\n"
            "6\t[4]\tCLOSURE\t2 0\t; function[0]\n"
            "7\t[4]\tMOVE\t0 0\n"
            "8\t[4]\tLOADK\t3 K4\t; true\n"
            "9\t[5]\tRETURN\t0 1\n"
            "\n"
            "function <prog:3,5> (2 instructions)\n"
            "1 param, 2 slots, 1 upvalue, 0 locals, 0 constants, "
            "0 functions\n"
            "0\t[-]\tGETUPVAL\t0 0\t; upvalue 0 up\n"
            "1\t[-]\tRETURN\t0 2\n");
}

}  // namespace
