// Host-side tests of precompiled chunks: dumping in both byte orders,
// loading them back, and the reader's answers to damaged or hand-made
// chunks.  Every test runs in a universe over a counting allocator, so each
// one also checks that lua_close hands back every byte, including after a
// load that failed half-way.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "compiler/opcodes.h"
#include "core/object.h"
#include "core/state.h"

namespace {

struct AllocCounter {
  size_t live = 0;
  size_t peak = 0;          // highest live count seen
  size_t limit = SIZE_MAX;  // larger requests fail
};

void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize,
                    const char*, unsigned) {
  AllocCounter* c = static_cast<AllocCounter*>(ud);
  if (nsize == 0) {
    free(ptr);
    c->live -= osize;
    return nullptr;
  }
  if (nsize > c->limit) return nullptr;
  void* p = realloc(ptr, nsize);
  if (p != nullptr) {
    c->live += nsize - osize;
    c->peak = std::max(c->peak, c->live);
  }
  return p;
}

struct Block {
  const char* data;
  size_t size;
};

const char* ReadBlock(lua_State*, void* ud, size_t* size) {
  Block* b = static_cast<Block*>(ud);
  *size = b->size;
  b->size = 0;
  return *size ? b->data : nullptr;
}

// Hands out the chunk one byte per call, so every field crosses a block
// boundary of the input stream.
struct Drip {
  const std::string* bytes;
  size_t pos;
};

const char* ReadDrip(lua_State*, void* ud, size_t* size) {
  Drip* d = static_cast<Drip*>(ud);
  if (d->pos >= d->bytes->size()) {
    *size = 0;
    return nullptr;
  }
  *size = 1;
  return d->bytes->data() + d->pos++;
}

int CollectBytes(lua_State*, const void* p, size_t size, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
  return 0;
}

// Writes the fields of a chunk in either byte order.
class ChunkBytes {
 public:
  explicit ChunkBytes(bool big) : big_(big) {}

  ChunkBytes& Header() {
    const char h[12] = {27, 'L', 'u', 'a', 0x51, 0, (char)(big_ ? 0 : 1),
                        4,  4,   4,   8,   0};
    out_.append(h, sizeof(h));
    return *this;
  }
  ChunkBytes& Byte(int b) {
    out_.push_back((char)b);
    return *this;
  }
  ChunkBytes& Int(int32_t x) { return Field(&x, 4); }
  ChunkBytes& Size(uint32_t x) { return Field(&x, 4); }
  ChunkBytes& Number(double x) { return Field(&x, 8); }
  ChunkBytes& Instr(Instruction i) { return Field(&i, 4); }
  ChunkBytes& Unit(uint16_t u) { return Field(&u, 2); }
  // nullptr is the absent string (size 0).
  ChunkBytes& String(const char* s) {
    if (s == nullptr) return Size(0);
    return String(s, strlen(s));
  }
  ChunkBytes& String(const char* s, size_t len) {
    Size((uint32_t)(len + 1));
    out_.append(s, len);
    out_.push_back('\0');
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  ChunkBytes& Field(const void* p, size_t n) {
    const char* b = static_cast<const char*>(p);
    for (size_t i = 0; i < n; i++) out_.push_back(b[big_ ? n - 1 - i : i]);
    return *this;
  }
  bool big_;
  std::string out_;
};

// One constant entry: writes its type byte and payload.
using Constant = std::function<void(ChunkBytes&)>;

Constant KNil() {
  return [](ChunkBytes& w) { w.Byte(LUA_TNIL); };
}
Constant KBool(int b) {
  return [b](ChunkBytes& w) { w.Byte(LUA_TBOOLEAN).Byte(b); };
}
Constant KNum(double x) {
  return [x](ChunkBytes& w) { w.Byte(LUA_TNUMBER).Number(x); };
}
Constant KStr(const char* s) {
  return [s](ChunkBytes& w) { w.Byte(LUA_TSTRING).String(s); };
}
Constant KWide(std::u16string s) {
  return [s](ChunkBytes& w) {
    w.Byte(LUA_TWIDESTRING).Int((int32_t)s.size() + 1);
    for (char16_t u : s) w.Unit(u);
    w.Unit(0);
  };
}
Constant KEmptyWide() {
  return [](ChunkBytes& w) { w.Byte(LUA_TWIDESTRING).Int(0); };
}
Constant KType(int type) {
  return [type](ChunkBytes& w) { w.Byte(type); };
}

struct LocalVar {
  const char* name;
  int32_t start, end;
};

// A function record; the defaults make a valid function that returns
// nothing.  The optional counts replace the real ones (the items are then
// not written), to store counts that do not match any array.
struct Record {
  const char* source = "=crafted";
  int32_t linedefined = 0, lastlinedefined = 0;
  int nups = 0, params = 0, vararg = 2, frame = 2;
  std::vector<Instruction> code = {instr_abc(OP_RETURN, 0, 1, 0)};
  std::vector<Constant> constants;
  std::vector<Record> children;
  std::vector<int32_t> lines;
  std::vector<LocalVar> locals;
  std::vector<const char*> upvalue_names;
  std::optional<int32_t> code_count, constant_count, child_count, line_count,
      local_count, upvalue_name_count;
};

void Emit(ChunkBytes& w, const Record& r) {
  w.String(r.source).Int(r.linedefined).Int(r.lastlinedefined);
  w.Byte(r.nups).Byte(r.params).Byte(r.vararg).Byte(r.frame);
  if (r.code_count) {
    w.Int(*r.code_count);
  } else {
    w.Int((int32_t)r.code.size());
    for (Instruction i : r.code) w.Instr(i);
  }
  if (r.constant_count) {
    w.Int(*r.constant_count);
  } else {
    w.Int((int32_t)r.constants.size());
    for (const Constant& k : r.constants) k(w);
  }
  if (r.child_count) {
    w.Int(*r.child_count);
  } else {
    w.Int((int32_t)r.children.size());
    for (const Record& c : r.children) Emit(w, c);
  }
  if (r.line_count) {
    w.Int(*r.line_count);
  } else {
    w.Int((int32_t)r.lines.size());
    for (int32_t l : r.lines) w.Int(l);
  }
  if (r.local_count) {
    w.Int(*r.local_count);
  } else {
    w.Int((int32_t)r.locals.size());
    for (const LocalVar& v : r.locals) w.String(v.name).Int(v.start).Int(v.end);
  }
  if (r.upvalue_name_count) {
    w.Int(*r.upvalue_name_count);
  } else {
    w.Int((int32_t)r.upvalue_names.size());
    for (const char* n : r.upvalue_names) w.String(n);
  }
}

std::string Craft(const Record& r, bool big = false) {
  ChunkBytes w(big);
  w.Header();
  Emit(w, r);
  return w.bytes();
}

// The chunk the format prescribes for p, written field by field from the
// prototype, to compare the writer's output with byte for byte.
void ExpectedRecord(ChunkBytes& w, const Prototype* p, const StringObject* up,
                    bool strip) {
  if (strip || p->source == up)
    w.String(nullptr);
  else
    w.String(str_data(p->source), p->source->len);
  w.Int(p->linedefined).Int(p->lastlinedefined);
  w.Byte(p->nups).Byte(p->param_count).Byte(p->vararg_flags);
  w.Byte(p->frame_size);
  w.Int(p->code_count);
  for (int i = 0; i < p->code_count; i++) w.Instr(p->code[i]);
  w.Int(p->constant_count);
  for (int i = 0; i < p->constant_count; i++) {
    const TValue* k = &p->constants[i];
    w.Byte(val_tag(k));
    switch (val_tag(k)) {
      case LUA_TBOOLEAN:
        w.Byte(val_bool(k));
        break;
      case LUA_TNUMBER:
        w.Number(val_num(k));
        break;
      case LUA_TSTRING:
        w.String(str_data(val_str(k)), val_str(k)->len);
        break;
      case LUA_TWIDESTRING: {
        const WStringObject* ws = val_wstr(k);
        w.Int((int32_t)ws->len + 1);
        for (size_t u = 0; u <= ws->len; u++) w.Unit(wstr_data(ws)[u]);
        break;
      }
      default:
        break;
    }
  }
  w.Int(p->child_count);
  for (int i = 0; i < p->child_count; i++)
    ExpectedRecord(w, p->children[i], p->source, strip);
  if (strip) {
    w.Int(0).Int(0).Int(0);
    return;
  }
  w.Int(p->line_info_count);
  for (int i = 0; i < p->line_info_count; i++) w.Int(p->line_info[i]);
  w.Int(p->local_var_count);
  for (int i = 0; i < p->local_var_count; i++) {
    const LocalVarInfo& v = p->local_vars[i];
    w.String(str_data(v.var_name), v.var_name->len);
    w.Int(v.start_pc).Int(v.end_pc);
  }
  w.Int(p->upvalue_name_count);
  for (int i = 0; i < p->upvalue_name_count; i++)
    w.String(str_data(p->upvalue_names[i]), p->upvalue_names[i]->len);
}

// Exercises every kind of constant, nested functions with upvalues,
// varargs, loops, the bitwise operators and `continue`, and sums it all up
// in one string, so that two functions behave the same exactly when they
// return the same text.
const char* const kProgram =
    "local base = 10\n"
    "local function counter()\n"
    "  local n = base\n"
    "  return function(step) n = n + (step or 1) return n end\n"
    "end\n"
    "local c = counter()\n"
    "c() c(5)\n"
    "local function count(...) return select('#', ...) end\n"
    "local parts = {}\n"
    "for i = 1, 10 do\n"
    "  if i % 3 == 0 then continue end\n"
    "  parts[#parts + 1] = i * 1.5\n"
    "end\n"
    "local w = L\"wide\\x41\"\n"
    "local flags = (0xF0 | 0x0F) & 0x3C ^^ 1\n"
    "local t = {a = true, b = false, [2.25] = 'x', n = nil}\n"
    "return table.concat(parts, ',') .. '|' .. c(0) .. '|' ..\n"
    "  count(nil, nil, 3) .. '|' .. type(w) .. #w .. '|' .. flags ..\n"
    "  '|' .. tostring(t.a) .. tostring(t.b) .. t[2.25] .. '|' ..\n"
    "  (1 << 4) .. (256 >> 4) .. '|' .. -0.5e-3\n";

class ChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(CountingAlloc, &counter);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
  }
  void TearDown() override {
    lua_close(L);
    EXPECT_EQ(counter.live, 0u) << "bytes not returned at lua_close";
  }

  std::string TopString() {
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    return s ? std::string(s, len) : std::string("(not a string)");
  }

  // Compiles text and leaves the function on top.
  void Compile(const char* text, const char* name = "=prog") {
    ASSERT_EQ(luaL_loadbuffer(L, text, strlen(text), name), 0) << TopString();
  }

  // Dumps the function on top, leaving it there.
  std::string Dump(int strip, char endian) {
    std::string out;
    EXPECT_EQ(lua_dumpendian(L, CollectBytes, &out, strip, endian), 0);
    return out;
  }

  // Loads a chunk; the function or the message is left on top.
  int Load(const std::string& chunk, const char* name = "=chunk") {
    Block b{chunk.data(), chunk.size()};
    return lua_load(L, ReadBlock, &b, name);
  }

  // Loads a chunk that must be rejected and returns the message.
  std::string LoadError(const std::string& chunk, const char* name = "=chunk") {
    int status = Load(chunk, name);
    EXPECT_EQ(status, LUA_ERRSYNTAX) << TopString();
    std::string msg = TopString();
    lua_pop(L, 1);
    return msg;
  }

  // Calls the function on top with no arguments and returns its single
  // string result (or the error message).
  std::string Call() {
    if (lua_pcall(L, 0, 1, 0) != 0) {
      std::string msg = "error: " + TopString();
      lua_pop(L, 1);
      return msg;
    }
    std::string r = TopString();
    lua_pop(L, 1);
    return r;
  }

  AllocCounter counter;
  lua_State* L = nullptr;
};

// ---------------------------------------------------------------------------
// Writing and reading back

struct DumpCase {
  int strip;
  char endian;
};

const DumpCase kDumpCases[] = {{0, '<'}, {0, '='}, {0, '>'},
                               {1, '<'}, {1, '='}, {1, '>'}};

TEST_F(ChunkTest, RoundTripsBehaveLikeTheSource) {
  Compile(kProgram);
  lua_pushvalue(L, -1);
  const std::string expected = Call();
  ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << expected;
  for (const DumpCase& c : kDumpCases) {
    SCOPED_TRACE(testing::Message()
                 << "strip " << c.strip << " order " << c.endian);
    std::string chunk = Dump(c.strip, c.endian);
    ASSERT_EQ(Load(chunk), 0) << TopString();
    EXPECT_EQ(Call(), expected);
    // The same bytes arriving one at a time.
    Drip d{&chunk, 0};
    ASSERT_EQ(lua_load(L, ReadDrip, &d, "=drip"), 0) << TopString();
    EXPECT_EQ(Call(), expected);
    // A loaded function dumps to the same bytes again.
    ASSERT_EQ(Load(chunk), 0) << TopString();
    EXPECT_EQ(Dump(c.strip, c.endian), chunk);
    lua_pop(L, 1);
  }
}

TEST_F(ChunkTest, OutputIsTheFormatInEitherOrder) {
  Compile(kProgram);
  const Prototype* p = val_closure(L->top - 1)->l.proto;
  for (const DumpCase& c : kDumpCases) {
    SCOPED_TRACE(testing::Message()
                 << "strip " << c.strip << " order " << c.endian);
    ChunkBytes expected(c.endian == '>');
    expected.Header();
    ExpectedRecord(expected, p, nullptr, c.strip != 0);
    EXPECT_EQ(Dump(c.strip, c.endian), expected.bytes());
  }
}

TEST_F(ChunkTest, NativeOrderIsLittleEndian) {
  Compile(kProgram);
  EXPECT_EQ(Dump(0, '='), Dump(0, '<'));
  EXPECT_EQ(Dump(1, '='), Dump(1, '<'));
  std::string plain;
  ASSERT_EQ(lua_dump(L, CollectBytes, &plain), 0);
  EXPECT_EQ(plain, Dump(0, '<'));

  // Big-endian output differs in the order byte and in the multi-byte
  // fields, but not in length.
  std::string little = Dump(0, '<'), big = Dump(0, '>');
  ASSERT_EQ(little.size(), big.size());
  EXPECT_EQ(little[6], 1);
  EXPECT_EQ(big[6], 0);
  EXPECT_EQ(little.compare(0, 6, big, 0, 6), 0);
  EXPECT_NE(little.substr(12), big.substr(12));
}

TEST_F(ChunkTest, OtherOrderCharactersWriteLittleEndian) {
  // Only '>' asks for big-endian fields; any other character gets the
  // little-endian form, with a header that says so.
  Compile("return 1.5, 'x'");
  const std::string little = Dump(1, '<');
  for (char order : {'\0', 'x', 'B', '!'}) EXPECT_EQ(Dump(1, order), little);
}

TEST_F(ChunkTest, WideConstantEncoding) {
  Compile("return L\"ab\"");
  const std::string le = Dump(1, '<');
  const std::string be = Dump(1, '>');
  const char want_le[] = {9, 3, 0, 0, 0, 0x61, 0, 0x62, 0, 0, 0};
  const char want_be[] = {9, 0, 0, 0, 3, 0, 0x61, 0, 0x62, 0, 0};
  EXPECT_NE(le.find(std::string(want_le, sizeof(want_le))), std::string::npos);
  EXPECT_NE(be.find(std::string(want_be, sizeof(want_be))), std::string::npos);

  for (const std::string* chunk : {&le, &be}) {
    ASSERT_EQ(Load(*chunk), 0) << TopString();
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << TopString();
    ASSERT_EQ(lua_type(L, -1), LUA_TWIDESTRING);
    size_t len = 0;
    const unsigned short* w = lua_tolwstring(L, -1, &len);
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(w[0], 'a');
    EXPECT_EQ(w[1], 'b');
    lua_pop(L, 1);
  }
}

TEST_F(ChunkTest, StrippedChunksHaveNoDebugInformation) {
  Compile(
      "local up = 1\n"
      "function f(a) local b = a return up + b end\n"
      "return function() return up end",
      "@file.lua");
  const std::string full = Dump(0, '<');
  const std::string stripped = Dump(1, '<');
  EXPECT_LT(stripped.size(), full.size());
  EXPECT_EQ(stripped.find("file.lua"), std::string::npos);

  struct Expect {
    const std::string* chunk;
    const char* source;
    const char* upvalue;
  };
  for (const Expect& e :
       {Expect{&full, "@file.lua", "up"}, Expect{&stripped, "=?", nullptr}}) {
    SCOPED_TRACE(e.source);
    ASSERT_EQ(Load(*e.chunk, "=other"), 0) << TopString();
    lua_Debug ar;
    lua_pushvalue(L, -1);
    ASSERT_NE(lua_getinfo(L, ">S", &ar), 0);
    EXPECT_STREQ(ar.source, e.source);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << TopString();
    // The nested function inherits the main function's source.
    lua_pushvalue(L, -1);
    ASSERT_NE(lua_getinfo(L, ">S", &ar), 0);
    EXPECT_STREQ(ar.source, e.source);
    const char* name = lua_getupvalue(L, -1, 1);
    if (e.upvalue) {
      EXPECT_STREQ(name, e.upvalue);
      lua_pop(L, 1);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    lua_pop(L, 1);
  }
}

TEST_F(ChunkTest, ErrorPositionsSurviveAFullDump) {
  Compile("local x = 1\n\nerror('boom')\n", "=prog");
  const std::string chunk = Dump(0, '>');
  ASSERT_EQ(Load(chunk, "=elsewhere"), 0) << TopString();
  EXPECT_EQ(Call(), "error: prog:3: boom");
}

int RecordPieces(lua_State*, const void*, size_t size, void* ud) {
  static_cast<std::vector<size_t>*>(ud)->push_back(size);
  return 0;
}

TEST_F(ChunkTest, BothOrdersWriteTheSamePieces) {
  // Each field goes out in one call, and each array (code, line info,
  // wide units) in one call for the whole array, whatever the order, long
  // arrays included.
  std::string text = "local x, w = 0, L\"";
  text += std::string(600, 'w') + "\"\n";
  for (int i = 0; i < 300; i++) text += "x = x + " + std::to_string(i) + "\n";
  Compile(text.c_str());
  std::vector<size_t> little, big;
  ASSERT_EQ(lua_dumpendian(L, RecordPieces, &little, 0, '<'), 0);
  ASSERT_EQ(lua_dumpendian(L, RecordPieces, &big, 0, '>'), 0);
  EXPECT_EQ(little, big);
  ASSERT_FALSE(little.empty());
  EXPECT_EQ(little[0], 12u);  // the header
  const Prototype* p = val_closure(L->top - 1)->l.proto;
  EXPECT_NE(std::find(big.begin(), big.end(), 4u * p->code_count), big.end());
}

int FailingWriter(lua_State*, const void*, size_t, void* ud) {
  int* calls = static_cast<int*>(ud);
  return ++*calls == 3 ? 7 : 0;
}

TEST_F(ChunkTest, WriterStatusStopsTheDump) {
  Compile(kProgram);
  for (char order : {'<', '>'}) {
    int calls = 0;
    EXPECT_EQ(lua_dumpendian(L, FailingWriter, &calls, 0, order), 7);
    EXPECT_EQ(calls, 3) << "writer called after it failed";
  }
  // A native function is not dumped at all.
  lua_pushcfunction(L, [](lua_State*) { return 0; });
  int calls = 0;
  EXPECT_EQ(lua_dumpendian(L, FailingWriter, &calls, 0, '<'), 1);
  EXPECT_EQ(calls, 0);
}

int RaisingWriter(lua_State* L, const void*, size_t size, void*) {
  if (size > 512) luaL_error(L, "writer gave up");
  return 0;
}

int DumpWithRaisingWriter(lua_State* L) {
  lua_settop(L, 0);
  lua_getglobal(L, "big");
  lua_dumpendian(L, RaisingWriter, nullptr, 0, '>');
  return 0;
}

TEST_F(ChunkTest, WriterErrorsLeaveNothingBehind) {
  // The writer raises an error on the code array, which a big-endian dump
  // has reversed into a buffer of its own; the fixture's final check sees
  // whether that buffer was given back.
  std::string text;
  for (int i = 0; i < 300; i++) text += "x = " + std::to_string(i) + "\n";
  Compile(text.c_str());
  lua_setglobal(L, "big");
  EXPECT_EQ(lua_cpcall(L, DumpWithRaisingWriter, nullptr), LUA_ERRRUN);
  EXPECT_EQ(TopString(), "writer gave up");
  lua_pop(L, 1);
}

// ---------------------------------------------------------------------------
// Damaged chunks

TEST_F(ChunkTest, EveryTruncationIsAnUnexpectedEnd) {
  Compile(kProgram);
  for (char order : {'<', '>'}) {
    const std::string chunk = Dump(0, order);
    for (size_t len = 1; len < chunk.size(); len++) {
      EXPECT_EQ(LoadError(chunk.substr(0, len)),
                "chunk: unexpected end in precompiled chunk")
          << "order " << order << " length " << len;
    }
  }
}

TEST_F(ChunkTest, HeaderChecks) {
  Compile("return 42");
  const std::string good = Dump(0, '<');
  struct Case {
    size_t offset;
    char value;
  };
  const Case bad[] = {
      {1, 'l'}, {3, 'A'}, {4, 0x50}, {4, 0x52}, {5, 1},
      {7, 8},   {8, 8},   {9, 8},    {10, 4},   {11, 1},
  };
  for (const Case& c : bad) {
    std::string chunk = good;
    chunk[c.offset] = c.value;
    EXPECT_EQ(LoadError(chunk), "chunk: bad header in precompiled chunk")
        << "byte " << c.offset << " = " << (int)c.value;
  }
  // A header that ends early.
  EXPECT_EQ(LoadError(good.substr(0, 11)),
            "chunk: unexpected end in precompiled chunk");
}

TEST_F(ChunkTest, AnyOrderByteOtherThanOneMeansBigEndian) {
  Compile("return 42");
  std::string big = Dump(0, '>');
  for (char order : {'\0', '\2', '\x7f', '\xff'}) {
    big[6] = order;
    ASSERT_EQ(Load(big), 0) << TopString();
    EXPECT_EQ(Call(), "42");
  }
  // A little-endian chunk whose header claims the other order is read
  // byte-reversed and rejected, not run.
  counter.limit = 1 << 24;
  std::string little = Dump(0, '<');
  little[6] = 2;
  EXPECT_NE(Load(little), 0);
  lua_pop(L, 1);
}

TEST_F(ChunkTest, ChunkNamesInMessages) {
  const std::string header_only = Craft(Record{}).substr(0, 12);
  struct Case {
    const char* name;
    const char* label;
  };
  const Case cases[] = {
      {"=name", "name"},
      {"@dir/file.out", "dir/file.out"},
      {"\x1bLua rest", "binary string"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadError(header_only, c.name),
              std::string(c.label) + ": unexpected end in precompiled chunk");
  }
}

// ---------------------------------------------------------------------------
// Hand-made chunks

TEST_F(ChunkTest, CraftedFunctionLoadsInBothOrders) {
  Record r;
  r.code = {instr_abx(OP_LOADK, 0, 0), instr_abx(OP_LOADK, 1, 1),
            instr_abc(OP_CONCAT, 0, 0, 1), instr_abc(OP_RETURN, 0, 2, 0),
            instr_abc(OP_RETURN, 0, 1, 0)};
  r.constants = {KStr("made "), KNum(2.5)};
  r.lines = {1, 1, 1, 1, 1};
  r.locals = {{"x", 0, 4}};
  for (bool big : {false, true}) {
    ASSERT_EQ(Load(Craft(r, big)), 0) << TopString();
    EXPECT_EQ(Call(), "made 2.5");
  }
}

TEST_F(ChunkTest, AnyNonzeroBooleanByteIsTrue) {
  Record r;
  r.code = {instr_abx(OP_LOADK, 0, 0), instr_abx(OP_LOADK, 1, 1),
            instr_abc(OP_RETURN, 0, 3, 0), instr_abc(OP_RETURN, 0, 1, 0)};
  r.constants = {KBool(0x80), KBool(0)};
  ASSERT_EQ(Load(Craft(r)), 0) << TopString();
  ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0) << TopString();
  EXPECT_EQ(lua_type(L, -2), LUA_TBOOLEAN);
  EXPECT_EQ(lua_toboolean(L, -2), 1);
  EXPECT_EQ(lua_type(L, -1), LUA_TBOOLEAN);
  EXPECT_EQ(lua_toboolean(L, -1), 0);
  lua_pop(L, 2);
}

TEST_F(ChunkTest, RejectedRecords) {
  struct Case {
    const char* what;
    std::function<void(Record&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"string constant of size 0",
       [](Record& r) { r.constants = {KStr(nullptr)}; }, "bad constant"},
      {"wide constant of no units",
       [](Record& r) { r.constants = {KEmptyWide()}; }, "bad constant"},
      {"light userdata constant",
       [](Record& r) {
         r.constants = {KNil(), KType(LUA_TLIGHTUSERDATA)};
       },
       "bad constant"},
      {"table constant", [](Record& r) { r.constants = {KType(LUA_TTABLE)}; },
       "bad constant"},
      {"internal type constant", [](Record& r) { r.constants = {KType(10)}; },
       "bad constant"},
      {"local without a name",
       [](Record& r) {
         r.locals = {{nullptr, 0, 1}};
       },
       "bad constant"},
      {"negative code count", [](Record& r) { r.code_count = -1; },
       "bad integer"},
      {"negative constant count", [](Record& r) { r.constant_count = -5; },
       "bad integer"},
      {"negative child count", [](Record& r) { r.child_count = INT32_MIN; },
       "bad integer"},
      {"negative line count", [](Record& r) { r.line_count = -1; },
       "bad integer"},
      {"negative local count", [](Record& r) { r.local_count = -1; },
       "bad integer"},
      {"negative upvalue name count",
       [](Record& r) { r.upvalue_name_count = -1; }, "bad integer"},
      {"negative line defined", [](Record& r) { r.linedefined = -3; },
       "bad integer"},
      {"negative last line", [](Record& r) { r.lastlinedefined = -1; },
       "bad integer"},
      {"negative line of an instruction", [](Record& r) { r.lines = {-1}; },
       "bad integer"},
      {"negative local pc",
       [](Record& r) {
         r.locals = {{"x", 0, -1}};
       },
       "bad integer"},
      {"wide constant with a negative count",
       [](Record& r) {
         r.constants = {[](ChunkBytes& w) { w.Byte(LUA_TWIDESTRING).Int(-2); }};
       },
       "bad integer"},
      {"no code", [](Record& r) { r.code.clear(); }, "bad code"},
      {"code not ending in RETURN",
       [](Record& r) { r.code = {instr_abc(OP_MOVE, 0, 1, 0)}; }, "bad code"},
      {"register out of the frame",
       [](Record& r) {
         r.code.insert(r.code.begin(), instr_abc(OP_MOVE, 2, 0, 0));
       },
       "bad code"},
      {"constant index out of range",
       [](Record& r) {
         r.code.insert(r.code.begin(), instr_abx(OP_LOADK, 0, 1));
         r.constants = {KNum(1)};
       },
       "bad code"},
      {"global named by a wide string",
       [](Record& r) {
         r.code.insert(r.code.begin(), instr_abx(OP_GETGLOBAL, 0, 0));
         r.constants = {KWide(u"print")};
       },
       "bad code"},
      {"frame too large", [](Record& r) { r.frame = 251; }, "bad code"},
      {"more upvalue names than upvalues",
       [](Record& r) { r.upvalue_names = {"u"}; }, "bad code"},
      {"line count not matching the code",
       [](Record& r) {
         r.lines = {1, 2};
       },
       "bad code"},
      {"broken nested function",
       [](Record& r) {
         Record child;
         child.code = {instr_abc(OP_LOADNIL, 0, 0, 0)};
         r.children = {child};
       },
       "bad code"},
      {"closure of a missing function",
       [](Record& r) {
         r.code.insert(r.code.begin(), instr_abx(OP_CLOSURE, 0, 0));
       },
       "bad code"},
  };
  for (const Case& c : cases) {
    for (bool big : {false, true}) {
      Record r;
      c.change(r);
      EXPECT_EQ(LoadError(Craft(r, big)),
                std::string("chunk: ") + c.reason + " in precompiled chunk")
          << c.what << (big ? " (big-endian)" : "");
    }
  }
}

// Nests depth function records, each the only child of the one before.
Record Nested(int depth) {
  Record r;
  for (int i = 1; i < depth; i++) {
    Record outer;
    outer.source = nullptr;
    outer.children.push_back(std::move(r));
    r = std::move(outer);
  }
  r.source = "=deep";
  return r;
}

TEST_F(ChunkTest, NestingDepthIsLimited) {
  ASSERT_EQ(Load(Craft(Nested(200))), 0) << TopString();
  lua_pop(L, 1);
  EXPECT_EQ(LoadError(Craft(Nested(201))),
            "chunk: code too deep in precompiled chunk");
  EXPECT_EQ(LoadError(Craft(Nested(300))),
            "chunk: code too deep in precompiled chunk");
  // The depth is given back after a failed load.
  ASSERT_EQ(Load(Craft(Nested(200))), 0) << TopString();
  lua_pop(L, 1);
}

TEST_F(ChunkTest, NoPrototypeIsLeftAboveTheTop) {
  // The reader keeps each prototype on the stack while filling it; code
  // that reads a register before writing it must not find one there after
  // the load, whether it succeeded or failed.
  auto expect_clean = [this](const char* what) {
    for (int i = 0; i < 8 && L->top + i < L->stack + L->stack_size; i++)
      EXPECT_NE(val_tag(L->top + i), LUA_TPROTOTYPE) << what << " slot " << i;
  };
  ASSERT_EQ(Load(Craft(Nested(4))), 0) << TopString();
  lua_pop(L, 1);
  expect_clean("after a load");
  Record broken = Nested(4);
  broken.children[0].children[0].code.clear();
  EXPECT_EQ(LoadError(Craft(broken)), "chunk: bad code in precompiled chunk");
  expect_clean("after a failed load");
}

// A crafted main function that loads src with loadstring and then calls
// register reg, which the code never wrote: the load ran in the slots above
// the call's argument.
std::string ReadAfterLoad(const std::string& src, int reg) {
  Record r;
  r.frame = 8;
  r.code = {instr_abx(OP_GETGLOBAL, 0, 0), instr_abx(OP_LOADK, 1, 1),
            instr_abc(OP_CALL, 0, 2, 2), instr_abc(OP_CALL, reg, 1, 1),
            instr_abc(OP_RETURN, 0, 1, 0)};
  std::string copy = src;
  r.constants = {KStr("loadstring"), [copy](ChunkBytes& w) {
                   w.Byte(LUA_TSTRING).String(copy.data(), copy.size());
                 }};
  return Craft(r);
}

// Runs chunk in a universe of its own and exits with 0 when it ran or
// failed with an ordinary run-time error.
[[noreturn]] void RunAndExit(const std::string& chunk) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  Block b{chunk.data(), chunk.size()};
  int status = lua_load(L, ReadBlock, &b, "=stale");
  if (status == 0) status = lua_pcall(L, 0, 0, 0);
  lua_close(L);
  exit(status == 0 || status == LUA_ERRRUN ? 0 : 10 + status);
}

TEST_F(ChunkTest, StaleRegistersAfterALoadAreHarmless) {
  // The verifier does not track which registers were written, so such
  // code passes it; whatever a load left in those slots must then still be
  // an ordinary value (nil at worst), never an internal object.
  struct Case {
    const char* what;
    std::string source;
  };
  const Case cases[] = {
      {"text", "local function f() end return function() end"},
      {"chunk", Craft(Nested(4))},
  };
  for (const Case& c : cases) {
    for (int reg = 2; reg <= 5; reg++) {
      const std::string chunk = ReadAfterLoad(c.source, reg);
      EXPECT_EXIT(RunAndExit(chunk), ::testing::ExitedWithCode(0), "")
          << c.what << ", register " << reg;
    }
  }
}

// Forged counts must not make the reader allocate what the data does not
// hold: arrays and strings grow with the elements actually read, so a
// short chunk that claims a huge array or string fails at its end, well
// below the allocator's cap.
TEST_F(ChunkTest, HugeCountsAllocateOnlyWhatTheDataHolds) {
  counter.limit = 1 << 24;
  struct Case {
    const char* what;
    std::function<void(Record&)> change;
    int status;
    const char* message;
  };
  const char* const kEnd = "chunk: unexpected end in precompiled chunk";
  const Case cases[] = {
      {"code", [](Record& r) { r.code_count = 0x10000000; }, LUA_ERRSYNTAX,
       kEnd},
      {"constants", [](Record& r) { r.constant_count = 0x7fffffff; },
       LUA_ERRSYNTAX, kEnd},
      {"children", [](Record& r) { r.child_count = 0x7fffffff; }, LUA_ERRSYNTAX,
       kEnd},
      {"string",
       [](Record& r) {
         r.constants = {
             [](ChunkBytes& w) { w.Byte(LUA_TSTRING).Size(0xfffffff0u); }};
       },
       LUA_ERRSYNTAX, kEnd},
      {"wide string",
       [](Record& r) {
         r.constants = {
             [](ChunkBytes& w) { w.Byte(LUA_TWIDESTRING).Int(0x7ffffff0); }};
       },
       LUA_ERRSYNTAX, kEnd},
  };
  for (const Case& c : cases) {
    Record r;
    c.change(r);
    EXPECT_EQ(Load(Craft(r)), c.status) << c.what;
    EXPECT_EQ(TopString(), c.message) << c.what;
    lua_pop(L, 1);
  }
  // The state is still sound afterwards.
  counter.limit = SIZE_MAX;
  Compile("return 'fine'");
  EXPECT_EQ(Call(), "fine");
}

// Loading a forged chunk that claims about a gigabyte for one field takes
// memory in proportion to the bytes it really holds, whether the reader
// hands out the chunk at once or one byte per call.  Each chunk is a small
// valid one whose marked string (or array count) is given a huge stated
// size; what follows the size is read as the field's first bytes.
TEST_F(ChunkTest, ForgedSizesTakeMemoryInProportionToTheInput) {
  const uint32_t kGiga = 1u << 30;
  struct Case {
    const char* what;
    std::function<void(Record&)> change;
    const char* marker;  // the string whose stated size is forged
    bool wide;           // the marker is a wide string (size in units)
  };
  const Case cases[] = {
      {"source", [](Record& r) { r.source = "@source-mark"; }, "@source-mark",
       false},
      {"nested source",
       [](Record& r) {
         Record child;
         child.source = "@child-mark";
         r.children = {child};
       },
       "@child-mark", false},
      {"string constant",
       [](Record& r) { r.constants = {KStr("string-mark")}; }, "string-mark",
       false},
      {"wide string constant",
       [](Record& r) { r.constants = {KWide(u"wide-mark")}; }, "wide-mark",
       true},
      {"local name",
       [](Record& r) {
         r.locals = {{"local-mark", 0, 1}};
       },
       "local-mark", false},
      {"upvalue name", [](Record& r) { r.upvalue_names = {"upvalue-mark"}; },
       "upvalue-mark", false},
      {"code", [](Record& r) { r.code_count = 0x40000000; }, nullptr, false},
      {"constants", [](Record& r) { r.constant_count = 0x40000000; }, nullptr,
       false},
      {"children", [](Record& r) { r.child_count = 0x40000000; }, nullptr,
       false},
      {"line info", [](Record& r) { r.line_count = 0x40000000; }, nullptr,
       false},
      {"locals", [](Record& r) { r.local_count = 0x40000000; }, nullptr, false},
      {"upvalue names", [](Record& r) { r.upvalue_name_count = 0x40000000; },
       nullptr, false},
  };
  for (const Case& c : cases) {
    Record r;
    c.change(r);
    std::string chunk = Craft(r);
    if (c.marker != nullptr) {
      std::string marker;
      for (const char* m = c.marker; *m != '\0'; m++) {
        marker += *m;
        if (c.wide) marker += '\0';  // a little-endian unit
      }
      size_t at = chunk.find(marker);
      ASSERT_NE(at, std::string::npos) << c.what;
      ASSERT_GE(at, 4u) << c.what;
      uint32_t claim = c.wide ? kGiga / 2 : kGiga;
      memcpy(&chunk[at - 4], &claim, 4);
    }
    for (bool drip : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (drip ? ", one byte per call" : ""));
      lua_gc(L, LUA_GCCOLLECT, 0);
      const size_t before = counter.live;
      counter.peak = before;
      Block b{chunk.data(), chunk.size()};
      Drip d{&chunk, 0};
      int status = drip ? lua_load(L, ReadDrip, &d, "=chunk")
                        : lua_load(L, ReadBlock, &b, "=chunk");
      // Mostly "unexpected end"; a forged count of locals reads the next
      // field as the first name, which is absent.
      EXPECT_EQ(status, LUA_ERRSYNTAX);
      EXPECT_NE(TopString().find(" in precompiled chunk"), std::string::npos)
          << TopString();
      EXPECT_LT(counter.peak - before, 4096 + chunk.size());
      lua_pop(L, 1);
    }
  }
}

TEST_F(ChunkTest, ScriptsLoadChunksThroughTheBaseLibrary) {
  // loadstring names a chunk after its text, which starts with byte 27.
  Compile(
      "local f = function(a, b) return a .. b end\n"
      "local s = string.dump(f, 1, '>')\n"
      "local g = assert(loadstring(s))\n"
      "local ok, msg = loadstring(s:sub(1, 20))\n"
      "return g('x', 'y') .. '|' .. tostring(ok) .. '|' .. msg\n");
  EXPECT_EQ(Call(),
            "xy|nil|binary string: unexpected end in precompiled chunk");
}

}  // namespace
