// The text dumper: the output objects, the value, table and named writers
// with their flags, sorted keys, the file targets, the script functions and
// the "FormattedWrite" protocol, tostring of a plain table, and the guards
// against hostile input (foreign userdata as streams, cycles, deep
// nesting).  Every test runs in a universe over a counting allocator, so
// each one also checks that closing the universe hands back every byte.
#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brindle/brindle.hpp"

using namespace Brindle;

namespace {

struct AllocCounter {
  size_t live = 0;
  // Allocations left before requests start failing; negative: never fail.
  long budget = -1;
};

// Serves as the universe's allocator: nsize 0 frees, any other size allocates or resizes. When the
// budget is spent it returns null and leaves both the old block and the count alone, as Lua still
// owns that block.
void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize,
                    const char*, unsigned) {
  AllocCounter* c = static_cast<AllocCounter*>(ud);
  if (nsize == 0) {
    free(ptr);
    c->live -= osize;
    return nullptr;
  }
  // Only growth uses up the budget, since Lua relies on a shrinking request succeeding. With
  // budget 2, two growing requests pass and the third fails.
  if (nsize > osize && c->budget >= 0) {
    if (c->budget == 0) return nullptr;
    c->budget--;
  }
  void* p = realloc(ptr, nsize);
  // The unsigned difference wraps when a block shrinks, but the sum comes out right: going from
  // 100 to 40 lowers live by 60. A failed realloc keeps the old block, so nothing is counted.
  if (p != nullptr) c->live += nsize - osize;
  return p;
}

std::string TempPath(const char* tag) {
  char path[128];
  snprintf(path, sizeof path, "/tmp/brindle_dump_%s_%d.txt", tag,
           (int)getpid());
  return path;
}

// Binary mode and appending by count keep \r\n and zero bytes as they were written. A file that
// cannot be opened gives a text no test expects.
std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

std::string Pointer(const void* p) {
  char buf[64];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

class Dump : public ::testing::Test {
 protected:
  void SetUp() override { Open(true); }
  void TearDown() override {
    // Closing comes before the count is checked. Handles made in a test body have gone out of
    // scope by now.
    lua_close(L);
    EXPECT_EQ(counter.live, 0u) << "bytes still allocated after lua_close";
  }

  void Open(bool libs) {
    L = lua_newstate(CountingAlloc, &counter);
    ASSERT_NE(L, nullptr);
    if (libs) luaL_openlibs(L);
    state = LuaState::CastState(L);
  }
  // A fresh universe without the standard libraries.
  void Reopen(bool libs) {
    lua_close(L);
    ASSERT_EQ(counter.live, 0u);
    Open(libs);
  }

  // Runs a chunk; returns "" or the error message.
  std::string Run(const char* code) {
    // Loading and running both leave one error value on the stack, and a successful call leaves
    // none, so the stack is level on every path.
    std::string error;
    if (luaL_loadbuffer(L, code, strlen(code), "=test") != 0 ||
        lua_pcall(L, 0, 0, 0) != 0) {
      const char* msg = lua_tostring(L, -1);
      // lua_tostring gives null for an error value that is neither string nor number. The text is
      // copied before the pop, after which Lua may free it.
      error = msg != nullptr ? msg : "(no message)";
      lua_pop(L, 1);
    }
    return error;
  }
  // A handle on the value of an expression.
  LuaObject Eval(const char* expr) {
    // The added return turns the expression into a chunk with one result. A failed load or call
    // marks the test as failed but still hands back a handle, so callers carry on.
    std::string code = std::string("return ") + expr;
    if (luaL_loadbuffer(L, code.data(), code.size(), "=eval") != 0 ||
        lua_pcall(L, 0, 1, 0) != 0) {
      ADD_FAILURE() << expr << ": " << lua_tostring(L, -1);
      lua_pop(L, 1);
      return LuaObject(L);
    }
    LuaObject value(L, -1);
    lua_pop(L, 1);
    return value;
  }
  // The string value of an expression.
  std::string EvalString(const char* expr) {
    LuaObject value = Eval(expr);
    EXPECT_TRUE(value.IsString()) << expr;
    if (!value.IsString()) return "";
    return std::string(value.GetString(), (size_t)value.StrLen());
  }

  std::string DumpValue(LuaObject key, LuaObject value, unsigned int flags,
                        int level, unsigned int maxLevel, bool* written) {
    // Passing the key as a LuaObject selects the value writer; a C string selects the named
    // writer, which ends its text differently. A null buffer means nothing was written and becomes
    // an empty string.
    StringOutFile out;
    *written = state->DumpObject(out, key, value, flags, level, maxLevel);
    return out.GetBuffer() ? std::string(out.GetBuffer(), out.GetLength())
                           : std::string();
  }

  AllocCounter counter;
  lua_State* L = nullptr;
  LuaState* state = nullptr;
};

// ---------------------------------------------------------------------------
// Output objects

TEST_F(Dump, OutputObjectsWriteTextOfAnyLength) {
  const std::string big(100000, 'y');
  {
    StringOutFile out;
    EXPECT_EQ(out.GetBuffer(), nullptr);
    out.Print("%s", "");  // an empty result changes nothing
    EXPECT_EQ(out.GetBuffer(), nullptr);
    out.Print("%s|%d|", big.c_str(), 42);
    ASSERT_NE(out.GetBuffer(), nullptr);
    EXPECT_EQ(out.GetLength(), big.size() + 4);
    EXPECT_EQ(std::string(out.GetBuffer()), big + "|42|");
    out.Indent(1200);
    EXPECT_EQ(std::string(out.GetBuffer() + big.size() + 4),
              std::string(1200, '\t'));
  }
  {
    // Text collected through the universe's allocator is counted there.
    size_t before = counter.live;
    StringOutFile out(L);
    out.Print("%s", big.c_str());
    // At least the text's size, because the buffer may hold spare room; Clear must then return to
    // the exact starting count.
    EXPECT_GE(counter.live, before + big.size());
    out.Clear();
    EXPECT_EQ(counter.live, before);
  }
  std::string path = TempPath("out");
  {
    // The inner scope closes the file, which flushes it, before ReadFile opens it.
    LuaStateOutFile out(path.c_str());
    ASSERT_TRUE(out.IsOpen());
    out.Print("%s", big.c_str());
    out.Print("%c", 0);  // a zero byte is written too
  }
  EXPECT_EQ(ReadFile(path), big + std::string(1, '\0'));
  {
    LuaStateOutFile out;
    EXPECT_TRUE(out.Open(("+" + path).c_str()));  // appends
    out.Print("tail");
    out.Close();
    EXPECT_FALSE(out.IsOpen());
    out.Print("lost");  // no stream: nothing happens
    EXPECT_FALSE(out.Open("/nonexistent-dir/x/y"));
  }
  EXPECT_EQ(ReadFile(path), big + std::string(1, '\0') + "tail");
  {
    // An assigned stream stays open after the object is gone.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    {
      LuaStateOutFile out;
      EXPECT_TRUE(out.Assign(f));
      out.Print("lent %d", 7);
    }
    EXPECT_EQ(fputs("!", f) >= 0, true);
    rewind(f);
    char buf[32] = {0};
    EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 7u);
    EXPECT_STREQ(buf, "lent 7!");
    fclose(f);
  }
  remove(path.c_str());
}

std::string debug_text;
void DebugSink(const char* text) { debug_text += text; }

TEST_F(Dump, DebugOutFileUsesTheHostSink) {
  DebugOutFile::SetOutput(DebugSink);
  debug_text.clear();
  {
    DebugOutFile out;
    // This object needs no target: Open succeeds with a name that never shows up in the output,
    // and Print reaches the sink even after Close, unlike the file object above.
    EXPECT_TRUE(out.Open("ignored"));
    out.Print("hello %d", 5);
    out.Close();
    out.Print("!");
  }
  // "@" selects the debug channel as a file target.
  LuaObject value = Eval("5");
  EXPECT_TRUE(state->DumpObject("@", "n", value));
  DebugOutFile::SetOutput(nullptr);
  // The dump to a named target adds a bare \n after the writer's own \r\n, which gives the last
  // three characters.
  EXPECT_EQ(debug_text, "hello 5!n = 5\r\n\n");
}

// ---------------------------------------------------------------------------
// The value writer

TEST_F(Dump, WorkedExampleOfTheGlobals) {
  Reopen(false);
  // Stored in this order, the two globals iterate as x, then t.
  ASSERT_EQ(Run("t = {1, 2, n = true} x = 1.5"), "");
  const std::string x = "x = 1.5\r\n";
  // The array part comes first, and a space after its last comma marks that keyed entries follow;
  // a table at level 0 closes with three line ends.
  const std::string t =
      "t = \r\n{\r\n\t1,\r\n\t2, \r\n\tn = true,\r\n}\r\n\r\n\r\n";
  // One block per global in iteration order.
  std::string expected;
  LuaObject globals = state->GetGlobals();
  // Builds the expected text in the table's own order, so this comparison does not depend on
  // hashing. The last check then pins the order itself.
  for (LuaTableIterator it(globals); it; it.Next())
    expected += std::string(it.GetKey().GetString()) == "x" ? x : t;
  StringOutFile out;
  EXPECT_TRUE(state->DumpGlobals(out, 0, DUMP_NOLIMIT));
  ASSERT_NE(out.GetBuffer(), nullptr);
  EXPECT_EQ(std::string(out.GetBuffer()), expected);
  EXPECT_EQ(expected, x + t);
}

// One call of the value writer. Key and value are evaluated as Lua, so a backslash is doubled for
// the C++ literal: '\\27' in the table below reaches Lua as '\27' and becomes byte 27.
struct ValueCase {
  const char* name;
  const char* key;    // expression, "nil" for none
  const char* value;  // expression
  unsigned int flags;
  // Nesting depth the value is written at: 1 puts a tab before the entry and leaves out the final
  // line end, and -1 writes a table's entries as separate statements without braces.
  int level;
  // A table goes on one line when its level plus 1 reaches this. With 2, the outer table at level
  // 0 spreads over lines and the inner one at level 1 does not; with 1, {1, 2} becomes { 1, 2,}.
  unsigned int maxLevel;
  // The writer's result: false when the value produced no text, as for nil, a function without
  // DUMP_COMMENTS, or a table used as the key.
  bool written;
  const char* text;
};

// A number value is written with 14 significant digits but a number key with 16. An array element
// without text is written as nil, which keeps the 3 of {1, print, 3} at index 3. DUMP_SORTKEYS
// orders the keyed entries as numbers, strings, booleans, then wide strings, with false before
// true and upper case before lower: Alpha, beta, zeta.
const ValueCase kValueCases[] = {
    {"nil value", "nil", "nil", 0, 0, DUMP_NOLIMIT, false, ""},
    {"third as value", "nil", "1/3", 0, 0, DUMP_NOLIMIT, true,
     "0.33333333333333\r\n"},
    {"third as key", "1/3", "true", 0, 0, DUMP_NOLIMIT, true,
     "[0.3333333333333333] = true\r\n"},
    {"reserved word key", "'end'", "1", 0, 0, DUMP_NOLIMIT, true,
     "end = 1\r\n"},
    {"key starting with a digit", "'1abc'", "1", 0, 0, DUMP_NOLIMIT, true,
     "[\"1abc\"] = 1\r\n"},
    {"empty key", "''", "1", 0, 0, DUMP_NOLIMIT, true, " = 1\r\n"},
    {"boolean key", "false", "'x'", 0, 0, DUMP_NOLIMIT, true,
     "[false] = \"x\"\r\n"},
    {"wide key", "L'k'", "1", 0, 0, DUMP_NOLIMIT, true, "[L\"k\"] = 1\r\n"},
    {"escape byte", "nil", "'\\27'", 0, 0, DUMP_NOLIMIT, true, "\"\\x1b\"\r\n"},
    {"zero byte", "nil", "'a\\0b'", 0, 0, DUMP_NOLIMIT, true,
     "\"a\\x00b\"\r\n"},
    {"control escapes", "nil", "'\\a\\b\\t\\n\\v\\f\\r\"\\\\'", 0, 0,
     DUMP_NOLIMIT, true, "\"\\a\\b\\t\\n\\v\\f\\r\\\"\\\\\"\r\n"},
    {"wide string", "nil", "L'A\\x263A\\200\"'", 0, 0, DUMP_NOLIMIT, true,
     "L\"A\\x263a\\x00c8\\\"\"\r\n"},
    {"infinity", "nil", "-1/0", 0, 0, DUMP_NOLIMIT, true, "-1/0\r\n"},
    {"infinite key", "1/0", "0", 0, 0, DUMP_NOLIMIT, true, "[1/0] = 0\r\n"},
    {"array only", "nil", "{1, 2}", 0, 0, DUMP_NOLIMIT, true,
     "\r\n{\r\n\t1,\r\n\t2,\r\n}\r\n\r\n\r\n"},
    {"one line at maximum 1", "nil", "{1, 2}", 0, 0, 1, true, "{ 1, 2,}\r\n"},
    {"maximum 0", "nil", "{1, 2}", 0, 0, 0, true, " { 1, 2,}"},
    {"nested table", "nil", "{a = {b = 1}}", 0, 0, DUMP_NOLIMIT, true,
     "\r\n{\r\n\ta = \r\n\t{\r\n\t\tb = 1,\r\n\t},\r\n}\r\n\r\n\r\n"},
    {"nested table on one line", "'t'", "{a = {b = 1}}", 0, 0, 2, true,
     "t = \r\n{\r\n\ta = { b = 1,\t},\r\n}\r\n\r\n\r\n"},
    {"level -1 as statements", "nil", "{a = 1, b = 'x'}", DUMP_SORTKEYS, -1,
     DUMP_NOLIMIT, true, " a = 1\r\nb = \"x\"\r\n"},
    {"entry at level 1", "'a'", "1", 0, 1, DUMP_NOLIMIT, true, "\ta = 1"},
    {"value only", "'k'", "5", DUMP_VALUEONLY, 0, DUMP_NOLIMIT, true, "5\r\n"},
    {"function left out", "'f'", "print", 0, 0, DUMP_NOLIMIT, false, ""},
    {"element without text keeps its place", "nil", "{1, print, 3}", 0, 0,
     DUMP_NOLIMIT, true, "\r\n{\r\n\t1,\r\n\tnil,\r\n\t3,\r\n}\r\n\r\n\r\n"},
    {"table key left out", "nil", "{[{}] = 1, a = 2}", DUMP_SORTKEYS, 0,
     DUMP_NOLIMIT, true, "\r\n{\r\n\ta = 2,\r\n}\r\n\r\n\r\n"},
    {"table key as the key", "{}", "1", 0, 0, DUMP_NOLIMIT, false, ""},
    {"sorted keys", "nil",
     "{10, 20, b = 1, [5] = 5, a = 2, [true] = 1, [2.5] = 1, [false] = 0, "
     "[L'w'] = 1}",
     DUMP_SORTKEYS, 0, DUMP_NOLIMIT, true,
     "\r\n{\r\n\t10,\r\n\t20, \r\n\t[2.5] = 1,\r\n\t[5] = 5,\r\n\ta = 2,"
     "\r\n\tb = 1,\r\n\t[false] = 0,\r\n\t[true] = 1,\r\n\t[L\"w\"] = 1,"
     "\r\n}\r\n\r\n\r\n"},
    {"sorted strings", "nil", "{'x', zeta = 1, Alpha = 2, beta = 3}",
     DUMP_SORTKEYS, 0, 2, true,
     "\r\n{\r\n\t\"x\", \r\n\tAlpha = 2,\r\n\tbeta = 3,\r\n\tzeta = 1,"
     "\r\n}\r\n\r\n\r\n"},
};

TEST_F(Dump, ValueWriterCases) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    bool written = !c.written;
    std::string text = DumpValue(Eval(c.key), Eval(c.value), c.flags, c.level,
                                 c.maxLevel, &written);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(Dump, TableAddressAndComments) {
  bool written;
  LuaObject t = Eval("{}");
  std::string text =
      DumpValue(LuaObject(), t, DUMP_TABLEADDR, 0, DUMP_NOLIMIT, &written);
  // The address comment runs to the end of its line, so a line break has to follow before the
  // closing brace. The address is lower-case hex, padded to at least 8 characters.
  char brace[64];
  snprintf(brace, sizeof brace, "{ --%8" PRIxPTR "\r\n",
           (uintptr_t)t.GetLuaPointer());
  EXPECT_EQ(text, std::string("\r\n") + brace + "\r\n}\r\n\r\n\r\n");

  // Functions and userdata become comment lines, each ending its line.
  LuaObject print = Eval("print");
  text =
      DumpValue(Eval("'f'"), print, DUMP_COMMENTS, 0, DUMP_NOLIMIT, &written);
  EXPECT_TRUE(written);
  EXPECT_EQ(text, "-- f = 'cfunction: " +
                      Pointer(reinterpret_cast<void*>(print.GetCFunction())) +
                      "'\r\n");
  // A light userdata is a bare pointer, so the address of a local will do. With no key, the
  // comment starts directly with the value.
  int payload = 0;
  lua_pushlightuserdata(L, &payload);
  LuaObject light(L, -1);
  lua_pop(L, 1);
  text =
      DumpValue(LuaObject(), light, DUMP_COMMENTS, 0, DUMP_NOLIMIT, &written);
  EXPECT_EQ(text, "-- 'userdata: " + Pointer(&payload) + "'\r\n");

  // The outer chunk runs once and returns the inner function. Its comment shows the source name
  // with the leading @ and the line of its definition, 1; at level 1 it is indented and has no
  // line end.
  const char* chunk = "return function() end";
  ASSERT_EQ(luaL_loadbuffer(L, chunk, strlen(chunk), "@dumped.lua"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  LuaObject fn(L, -1);
  lua_pop(L, 1);
  text = DumpValue(Eval("'g'"), fn, DUMP_COMMENTS, 1, DUMP_NOLIMIT, &written);
  EXPECT_EQ(text, "\t-- g = 'function: @dumped.lua 1'");

  // A source that is script text shows only its first line: the rest of
  // the text must not become statements of the dump.
  ASSERT_EQ(Run("multi = loadstring('local x\\nlocal y\\nreturn "
                "function() end')()"),
            "");
  text = DumpValue(Eval("'m'"), Eval("multi"), DUMP_COMMENTS, 0, DUMP_NOLIMIT,
                   &written);
  EXPECT_EQ(text, "-- m = 'function: local x... 3'\r\n");

  // Inside a table, with the array kept apart from the other entries.
  text = DumpValue(LuaObject(), Eval("{1, f = print}"), DUMP_COMMENTS, 0,
                   DUMP_NOLIMIT, &written);
  EXPECT_EQ(text, "\r\n{\r\n\t1, \r\n\t-- f = 'cfunction: " +
                      Pointer(reinterpret_cast<void*>(print.GetCFunction())) +
                      "',\r\n}\r\n\r\n\r\n");
}

struct NamedCase {
  const char* name;
  const char* value;
  unsigned int flags;
  bool written;
  const char* text;
};

// The named writer adds one more \r\n to the value writer's text, as in n = 5. A function needs
// both DUMP_COMMENTS and a name to be written; it then shows a marker instead of an address, plus
// source and line for a Lua function, and ends in a single \r\n.
const NamedCase kNamedCases[] = {
    {"cfg", "{a = 1}", 0, true, "cfg = \r\n{\r\n\ta = 1,\r\n}\r\n\r\n\r\n\r\n"},
    {"n", "5", 0, true, "n = 5\r\n\r\n"},
    {nullptr, "'s'", 0, true, "\"s\"\r\n\r\n"},
    {"x", "nil", DUMP_COMMENTS, false, ""},
    {"f", "print", 0, false, ""},
    {nullptr, "print", DUMP_COMMENTS, false, ""},
    {"f", "print", DUMP_COMMENTS, true, "-- f = '!!!CFUNCTION!!!'\r\n"},
    {"u", "newproxy()", DUMP_COMMENTS, true, "-- u = '!!!USERDATA!!!'\r\n"},
    {"c", "coroutine.create(function() end)", DUMP_COMMENTS, true,
     "-- c = '!!!THREAD!!!'\r\n"},
    {"g", "loadstring('return function() end', '=gen')()", DUMP_COMMENTS, true,
     "-- g = '!!!FUNCTION!!! =gen 1'\r\n"},
};

TEST_F(Dump, NamedWriterCases) {
  for (const NamedCase& c : kNamedCases) {
    SCOPED_TRACE(c.value);
    LuaObject value = Eval(c.value);
    StringOutFile out;
    EXPECT_EQ(state->DumpObject(out, c.name, value, c.flags, 0, DUMP_NOLIMIT),
              c.written);
    EXPECT_EQ(out.GetBuffer() ? std::string(out.GetBuffer()) : "", c.text);
  }
}

TEST_F(Dump, FileTargets) {
  std::string path = TempPath("target");
  {
    // The handles live in this inner scope because Reopen below closes the universe they belong
    // to.
    LuaObject value = Eval("{1}");
    LuaObject five = Eval("5");
    LuaObject key = Eval("'k'");
    LuaObject numberKey = Eval("7");
    EXPECT_TRUE(state->DumpObject(path.c_str(), "v", value));
    EXPECT_EQ(ReadFile(path), "v = \r\n{\r\n\t1,\r\n}\r\n\r\n\r\n\n");
    // A string key is used as the name, with the "\n" line end.
    EXPECT_TRUE(state->DumpObject(path.c_str(), key, five));
    EXPECT_EQ(ReadFile(path), "k = 5\r\n\n");
    // Another key goes through the value writer; "+" appends.
    EXPECT_TRUE(state->DumpObject(("+" + path).c_str(), numberKey, five));
    EXPECT_EQ(ReadFile(path), "k = 5\r\n\n[7] = 5\r\n");
    EXPECT_FALSE(state->DumpObject("/nonexistent-dir/x", "v", value));
    EXPECT_FALSE(state->DumpObject("/nonexistent-dir/x", numberKey, value));
    EXPECT_FALSE(state->DumpGlobals("/nonexistent-dir/x"));
  }

  Reopen(false);
  ASSERT_EQ(Run("answer = 42"), "");
  EXPECT_TRUE(state->DumpGlobals(path.c_str()));
  EXPECT_EQ(ReadFile(path), "answer = 42\r\n");
  remove(path.c_str());
}

// ---------------------------------------------------------------------------
// Cycles and depth

TEST_F(Dump, TablesThatReachThemselvesEnd) {
  // Three shapes: a and b hold each other, s holds itself in both its array and keyed part, and
  // dag holds one table twice without any cycle.
  ASSERT_EQ(Run("a = {} b = {a = a} a.b = b "
                "s = {} s.self = s s[1] = s "
                "shared = {1} dag = {shared, shared}"),
            "");
  // The marker is for tables still being written further up. Writing a opens b, whose field a
  // leads back to the open a, so it stops there.
  EXPECT_EQ(EvalString("LuaDumpObject(a)"),
            "\r\n{\r\n\tb = \r\n\t{\r\n\t\ta = { --[[ cycle ]] },\r\n\t},"
            "\r\n}\r\n\r\n\r\n\r\n");
  EXPECT_EQ(EvalString("LuaDumpObject(s)"),
            "\r\n{\r\n\t{ --[[ cycle ]] }, \r\n\tself = { --[[ cycle ]] },"
            "\r\n}\r\n\r\n\r\n\r\n");
  // A table reached twice without a cycle is written both times.
  EXPECT_EQ(EvalString("LuaDumpObject(dag)"),
            "\r\n{\r\n\t\r\n\t{\r\n\t\t1,\r\n\t},\r\n\t\r\n\t{\r\n\t\t1,"
            "\r\n\t},\r\n}\r\n\r\n\r\n\r\n");
  // The globals are what DumpGlobals writes: package.loaded._G is a cycle.
  StringOutFile out;
  EXPECT_TRUE(state->DumpGlobals(out, DUMP_SORTKEYS | DUMP_COMMENTS));
  ASSERT_NE(out.GetBuffer(), nullptr);
  EXPECT_NE(strstr(out.GetBuffer(), "\t\t_G = { --[[ cycle ]] },\r\n"),
            nullptr);
}

TEST_F(Dump, DeepNestingIsBounded) {
#ifdef BRINDLE_GC_TORTURE
  // A full collection per allocation over 100,000 live tables would take
  // hours; this test is about the native stack, not the collector.
  lua_gc(L, LUA_GCSTOP, 0);
#endif
  // Each step hangs a new table under the last one, which makes a chain 100,000 deep without
  // nesting in the script itself.
  ASSERT_EQ(Run("deep = {} local t = deep "
                "for i = 1, 100000 do local n = {} t.next = n t = n end"),
            "");
  for (const char* expr : {"tostring(deep)", "LuaDumpObject(deep)",
                           "LuaDumpObject(':string', 'deep', deep)"}) {
    SCOPED_TRACE(expr);
    std::string text = EvalString(expr);
    EXPECT_NE(text.find("next = { --[[ nesting too deep ]] }"),
              std::string::npos);
    // Indentation makes the text grow with the square of the depth. A limit of 1000 levels would
    // need three lines per level with up to 1000 tabs, about 1.5 million characters, so this also
    // bounds the depth allowed.
    EXPECT_LT(text.size(), 200000u);
  }
  StringOutFile out;
  EXPECT_TRUE(state->DumpGlobals(out));
  EXPECT_NE(strstr(out.GetBuffer(), "nesting too deep"), nullptr);
}

// ---------------------------------------------------------------------------
// Script functions and FormattedWrite

TEST_F(Dump, OpenLibsRegistersTheFunctions) {
  for (const char* name :
       {"GetTickCount", "LuaDumpGlobals", "LuaDumpObject", "LuaDumpFile"}) {
    SCOPED_TRACE(name);
    LuaObject fn = state->GetGlobal(name);
    EXPECT_TRUE(fn.IsCFunction());
    // The registered functions share one C entry point, so this shows how they were registered,
    // not which one each name runs.
    EXPECT_EQ(fn.GetCFunction(), &StateFunctionThunk);
  }
  // The output functions are not registered with the libraries; the first run of a FormattedWrite
  // adds them.
  EXPECT_TRUE(state->GetGlobal("LuaFilePrint").IsNil());
  EXPECT_TRUE(Eval("GetTickCount() >= 0").GetBoolean());
}

// With a single argument, LuaDumpObject returns the text. Otherwise the arguments are target, key,
// value, sort, level, maximum and comments, and the target ':string' returns the text instead of
// writing it.
TEST_F(Dump, ScriptDumpFunctions) {
  EXPECT_EQ(EvalString("LuaDumpObject({a = 1, 2})"),
            "\r\n{\r\n\t2, \r\n\ta = 1,\r\n}\r\n\r\n\r\n\r\n");
  EXPECT_EQ(EvalString("LuaDumpFile(':string', 'k', {1}, false, 0, 1)"),
            "k = { 1,}\r\n");
  // A nil for sort means sorted, so a comes before b. Level 1 indents the whole entry and drops
  // the last line end.
  EXPECT_EQ(EvalString("LuaDumpObject(':string', 'k', {b = 1, a = 2}, nil, "
                       "1)"),
            "\tk = \r\n\t{\r\n\t\ta = 2,\r\n\t\tb = 1,\r\n\t}");
  EXPECT_TRUE(Eval("LuaDumpObject(':string', 'f', print)").IsNil());
  EXPECT_TRUE(Eval("LuaDumpObject(':string', 'f', print, true, 0, nil, true)"
                   ":find(\"^%-%- f = 'cfunction: \") ~= nil")
                  .GetBoolean());
  EXPECT_TRUE(Eval("LuaDumpObject(nil, 'k', 1) == nil").GetBoolean());

  // An io file handle is a stream; a name is a file.
  EXPECT_EQ(EvalString("(function() local f = io.tmpfile() "
                       "LuaDumpObject(f, 'k', 5) LuaDumpObject(f, 'j', 'x') "
                       "f:seek('set') local s = f:read('*a') f:close() "
                       "return s end)()"),
            "k = 5\r\nj = \"x\"\r\n");
  std::string path = TempPath("script");
  lua_pushstring(L, path.c_str());
  lua_setglobal(L, "path");
  ASSERT_EQ(Run("x = 1 LuaDumpObject(path, 'k', {1})"), "");
  EXPECT_EQ(ReadFile(path), "k = \r\n{\r\n\t1,\r\n}\r\n\r\n\r\n\n");
  // The + appends, and the number key goes through the value writer, so no extra \n follows.
  ASSERT_EQ(Run("LuaDumpObject('+' .. path, 1, 2)"), "");
  EXPECT_EQ(ReadFile(path), "k = \r\n{\r\n\t1,\r\n}\r\n\r\n\r\n\n[1] = 2\r\n");

  // LuaDumpGlobals to a file handle and to a file name.
  Reopen(true);
  lua_pushstring(L, path.c_str());
  lua_setglobal(L, "path");
  ASSERT_EQ(Run("LuaDumpGlobals(path, true, 1)"), "");
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("_VERSION = \"Lua 5.1\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("path = \""), std::string::npos);
  EXPECT_EQ(text.find("-- print"), std::string::npos);
  EXPECT_EQ(text.find("\r\n\t"), std::string::npos);  // maximum level 1
  ASSERT_EQ(Run("local f = io.open(path, 'wb') LuaDumpGlobals(f, false, nil, "
                "true) f:close()"),
            "");
  text = ReadFile(path);
  EXPECT_NE(text.find("-- print = 'cfunction: "), std::string::npos);
  EXPECT_NE(text.find("_VERSION = \"Lua 5.1\"\r\n"), std::string::npos);
  remove(path.c_str());
}

TEST_F(Dump, UnsafeArgumentsAreRefused) {
  // A plain int, neither a file nor an output object. It is compared at the end to show that the
  // refused calls did not write through the pointer.
  static int payload = 1234;
  lua_pushlightuserdata(L, &payload);
  lua_setglobal(L, "ptr");
  struct Refused {
    const char* code;
    const char* message;
  };
  // Three kinds of non-stream are refused alike: foreign full userdata, a light pointer, and an io
  // file that is already closed.
  const Refused kRefused[] = {
      {"LuaDumpObject(newproxy(), 'k', 1)",
       "bad argument #1 to 'LuaDumpObject' (open file expected)"},
      {"LuaDumpFile(ptr, 'k', 1)",
       "bad argument #1 to 'LuaDumpFile' (open file expected)"},
      {"local f = io.tmpfile() f:close() LuaDumpObject(f, 'k', 1)",
       "bad argument #1 to 'LuaDumpObject' (open file expected)"},
      {"LuaDumpGlobals(newproxy())",
       "bad argument #1 to 'LuaDumpGlobals' (open file expected)"},
      {"LuaDumpGlobals(ptr)",
       "bad argument #1 to 'LuaDumpGlobals' (open file expected)"},
  };
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.code);
    std::string error = Run(r.code);
    EXPECT_NE(error.find(r.message), std::string::npos) << error;
  }
  // The output object functions accept only what a running FormattedWrite
  // was given.
  ASSERT_EQ(Run("local t = setmetatable({}, {FormattedWrite = "
                "function(out) stash = out end}) LuaDumpObject(t)"),
            "");
  // stash still holds the output object, but its FormattedWrite has returned. Being userdata is
  // therefore not enough below; the object must belong to a running call.
  EXPECT_EQ(Eval("type(stash)").GetString(), std::string("userdata"));
  for (const char* code :
       {"LuaFilePrint(stash, 'x')", "LuaFileIndent(stash, 2)",
        "LuaFilePrint(ptr, 'x')", "LuaFileIndent(ptr, 1)",
        "LuaFilePrint(newproxy(), 'x')", "LuaFilePrint(nil, 'x')"}) {
    SCOPED_TRACE(code);
    std::string error = Run(code);
    EXPECT_NE(error.find("bad argument #1 to 'LuaFile"), std::string::npos)
        << error;
    EXPECT_NE(error.find("(output object of a running 'FormattedWrite' "
                         "expected)"),
              std::string::npos)
        << error;
  }
  EXPECT_EQ(payload, 1234);
}

TEST_F(Dump, FormattedWriteProtocol) {
  // The writer stores its arguments in the global args for the checks below and produces two tabs
  // and a tag as the table's whole text.
  ASSERT_EQ(Run("writer = {FormattedWrite = function(out, t, sort, level, "
                "max, comments, addr) "
                "  args = {sort, level, max, comments, addr, type(out)} "
                "  LuaFileIndent(out, 2) "
                "  LuaFilePrint(out, '<%s:%d>', t.name, level) "
                "end} "
                "w = setmetatable({name = 'w'}, writer)"),
            "");
  EXPECT_TRUE(state->GetGlobal("LuaFilePrint").IsNil());
  EXPECT_EQ(EvalString("LuaDumpObject(':string', 'obj', w, true, 0, nil, "
                       "true)"),
            "obj = \t\t<w:0>\r\n");
  // The 0 is the level; -1 is how the nil maximum, no limit, reaches the writer.
  EXPECT_EQ(EvalString("table.concat({tostring(args[1]), args[2], args[3], "
                       "tostring(args[4]), tostring(args[5]), args[6]}, ' ')"),
            "true 0 -1 true false userdata");
  // The functions exist as globals from the first use on.
  EXPECT_TRUE(state->GetGlobal("LuaFilePrint").IsFunction());
  EXPECT_TRUE(state->GetGlobal("LuaFileIndent").IsFunction());

  // Nested, with a maximum level and the table address flag.
  LuaObject outer = Eval("{w}");
  bool written;
  EXPECT_EQ(DumpValue(LuaObject(), outer, DUMP_TABLEADDR, 0, 5, &written)
                .substr(0, 3),
            "\r\n{");
  EXPECT_EQ(EvalString("table.concat({tostring(args[1]), args[2], args[3], "
                       "tostring(args[4]), tostring(args[5])}, ' ')"),
            "false 1 5 false true");

  // Errors inside are dropped and the dump goes on; long and binary text
  // is written whole.
  ASSERT_EQ(Run("bad = setmetatable({}, {FormattedWrite = function() "
                "error('boom') end}) "
                "long = setmetatable({}, {FormattedWrite = function(out) "
                "LuaFilePrint(out, '%s', ('x'):rep(5000)) "
                "LuaFilePrint(out, 'a\\0b') "
                "LuaFilePrint(out, '') end})"),
            "");
  // The key and the comma are written by the dumper itself, so a writer that fails leaves a = ,
  // and b still follows.
  EXPECT_EQ(EvalString("LuaDumpObject({a = bad, b = 2})"),
            "\r\n{\r\n\ta = ,\r\n\tb = 2,\r\n}\r\n\r\n\r\n\r\n");
  std::string text = EvalString("LuaDumpObject(':string', nil, long)");
  EXPECT_EQ(text, std::string(5000, 'x') + std::string("a\0b\r\n", 5));

  // A writer that dumps its own table meets the cycle marker.
  ASSERT_EQ(Run("selfish = setmetatable({}, {FormattedWrite = function(out, "
                "t) LuaFilePrint(out, '%s', LuaDumpObject(':string', 'me', "
                "t)) end})"),
            "");
  // The inner dump finds the table still open from the outer one and returns me = { --[[ cycle ]]
  // } with its own line end; the outer dump adds the second.
  EXPECT_EQ(EvalString("LuaDumpObject(':string', nil, selfish)"),
            "me = { --[[ cycle ]] }\r\n\r\n");
  // LuaFilePrint takes string.format's arguments and errors.
  std::string error =
      Run("LuaDumpObject(setmetatable({}, {FormattedWrite = function(out) "
          "LuaFilePrint(out, '%d', 'x') end}))");
  EXPECT_EQ(error, "");  // raised inside the writer, dropped
}

// LuaFilePrint formats as the string library does, whether or not a script
// can reach that library or has replaced string.format.
TEST_F(Dump, LuaFilePrintFormatsWithoutTheStringTable) {
  const char* writer =
      "w = setmetatable({}, {FormattedWrite = function(out) "
      "LuaFilePrint(out, '<%d|%5.1f|%q>', 7, 2.25, 'a\"b') end})";
  struct Case {
    const char* name;
    const char* setup;
  } cases[] = {
      {"replaced string.format",
       "string.format = function() return 'replaced' end"},
      {"string library removed", "package.loaded.string = nil string = nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new universe, and w is built before setup takes the library's functions
    // away.
    Reopen(true);
    ASSERT_EQ(Run(writer), "");
    ASSERT_EQ(Run(c.setup), "");
    LuaObject w = state->GetGlobal("w");
    StringOutFile out;
    EXPECT_TRUE(state->DumpObject(out, "w", w, 0, 0, DUMP_NOLIMIT));
    ASSERT_NE(out.GetBuffer(), nullptr);
    // 2.25 is exact in binary, so %5.1f rounds the tie to the even digit and pads it to two spaces
    // and 2.2.
    EXPECT_EQ(std::string(out.GetBuffer()),
              "w = <7|  2.2|\"a\\\"b\">\r\n\r\n");
  }
}

TEST_F(Dump, TostringOfATable) {
  ASSERT_EQ(Run("t = {a = 1, f = print}"), "");
  LuaObject t = state->GetGlobal("t");
  // tostring puts the table's address before a dump with comments on, and one more line end after
  // it.
  std::string expected = "table: " + Pointer(t.GetLuaPointer()) +
                         "\r\n{\r\n\ta = 1,\r\n\t-- f = 'cfunction: " +
                         Pointer(reinterpret_cast<void*>(
                             state->GetGlobal("print").GetCFunction())) +
                         "',\r\n}\r\n\r\n\r\n\r\n";
  EXPECT_EQ(EvalString("tostring(t)"), expected);
  EXPECT_EQ(EvalString("tostring(setmetatable({}, {__tostring = function() "
                       "return 'mine' end}))"),
            "mine");
  // Other kinds keep their plain text.
  EXPECT_EQ(EvalString("tostring(print):match('^function: 0x%x+$') and 'ok'"),
            "ok");
}

TEST_F(Dump, TostringUnderMemoryFailure) {
  ASSERT_EQ(Run("big = {} for i = 1, 300 do big[i] = {name = 'n' .. i, i} "
                "end"),
            "");
  // Makes the first, then the second growing allocation fail, and so on up to the fortieth, so
  // that the error is raised at different points of the dump.
  for (long budget = 0; budget < 40; budget++) {
    counter.budget = budget;
    lua_getglobal(L, "tostring");
    lua_getglobal(L, "big");
    int status = lua_pcall(L, 1, 1, 0);
    // Lifted before the checks, so later allocations succeed again. Memory lost on an error path
    // would show in TearDown's count.
    counter.budget = -1;
    EXPECT_TRUE(status == 0 || status == LUA_ERRMEM) << status;
    lua_pop(L, 1);
  }
}

}  // namespace
