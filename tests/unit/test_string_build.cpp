// Strings built in place: string.format's own number conversions against
// the C library's, table.concat and string.rep writing straight into the
// new string's block (results interned like any other string, errors
// raised before anything is allocated), and the allocator seeing every
// block of it come back.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "object_fixture.h"

namespace {

// Each test runs Lua source or a library call in its own universe and compares the outcome with a
// value known on the C++ side. The universe allocates through objtest::CountingAlloc, so TearDown
// checks memory use for every test, including those that only provoke errors. The helpers run and
// format drive the universe and copy their results into std::string before clearing the Lua stack.
// ConcatResults calls the Lua API itself, because its results contain zero bytes that run cannot
// carry.
class StringBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // The universe keeps the address of alloc for every allocation, so the counter has to outlive
    // L. As a member it does: TearDown closes L before the fixture is destroyed.
    L = lua_newstate(objtest::CountingAlloc, &alloc);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
  }
  void TearDown() override {
    // Closing comes first, because objects still alive are only released here; read earlier, the
    // counters would not be zero.
    lua_close(L);
    EXPECT_EQ(alloc.blocks, 0);
    EXPECT_EQ(alloc.bytes, 0);  // every block freed with the size it has
  }
  // Runs code; returns "" on success or the error message.
  std::string run(const char* code) {
    if (luaL_dostring(L, code) == 0) return "";
    // The pointer belongs to the Lua string on the stack, so the text is copied before the pop
    // lets the string go.
    std::string e = lua_tostring(L, -1);
    lua_pop(L, 1);
    return e;
  }
  // string.format(form, x) through the library.
  std::string format(const char* form, double x) {
    // The library table stays below the function. The call replaces the function and its two
    // arguments by one result, which leaves two values for the final pop.
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "format");
    lua_pushstring(L, form);
    lua_pushnumber(L, x);
    EXPECT_EQ(lua_pcall(L, 2, 1, 0), 0);
    std::string r = lua_tostring(L, -1);
    lua_pop(L, 2);
    return r;
  }
  objtest::AllocCount alloc;
  lua_State* L = nullptr;
};

TEST_F(StringBuild, FixedAndIntegerFormatsMatchTheCLibrary) {
  // Exact ties show the rounding: 0.5, 1.5 and 2.5 under "%.0f" give 0, 2 and 2. The values from
  // 9.5e18 to 1e20 lie around 2^63 and 2^64. The last two literals fall between neighbouring
  // doubles and are stored as 9007199254740992 and 4503599627370498.
  const double values[] = {0.0,
                           -0.0,
                           0.5,
                           1.5,
                           2.5,
                           -2.5,
                           0.125,
                           0.0625,
                           1e-7,
                           -1e-7,
                           1.0 / 3,
                           2.0 / 3,
                           123.4565,
                           999.9995,
                           4.35,
                           0.045,
                           1e15,
                           1e18,
                           1.8e19,
                           1e20,
                           9.5e18,
                           1e-300,
                           5e-324,
                           2.0e-5,
                           0.0005,
                           12345.678,
                           -0.0004,
                           HUGE_VAL,
                           -HUGE_VAL,
                           NAN,
                           9007199254740993.0,
                           4503599627370497.5};
  const char* forms[] = {"%f",     "%.0f",  "%.1f",   "%.2f",  "%.3f",
                         "%.9f",   "%.f",   "%.19f",  "%.20f", "%8.3f",
                         "%-8.2f", "%+.1f", "%05.1f", "%#.0f"};
  // Ample room: the longest text is 1e20 under "%.20f", with 21 digits, the point and 20 decimals,
  // 42 characters in all.
  char want[600];
  for (const char* form : forms) {
    for (double x : values) {
      snprintf(want, sizeof want, form, x);
      // Comparing texts also covers NAN, which equals nothing as a number, and the sign of -0.0.
      EXPECT_EQ(format(form, x), want) << form << " of " << x;
    }
    for (int i = 1; i <= 3000; i++) {
      // Gives both signs and long fractions: i = 1 yields about -0.857, i = 3 about 0.429. The
      // assertion below stops at the first mismatch instead of reporting thousands.
      double x = i / 7.0 - (i % 3) * 1.0001;
      snprintf(want, sizeof want, form, x);
      ASSERT_EQ(format(form, x), want) << form << " of " << x;
    }
  }
  // Each value is a whole number that a double holds exactly and long long can represent, so the
  // cast below is exact. 2^63 would be out of range.
  const double integers[] = {0,
                             1,
                             -1,
                             42,
                             -9007199254740992.0,
                             9007199254740992.0,
                             4611686018427387904.0,
                             -9223372036854775808.0};
  for (const char* form : {"%d", "%i", "%5d", "%-3d", "%+d", "%.3d"}) {
    for (double n : integers) {
      std::string f = form;
      // The C call is passed a long long, so "%-3d" becomes "%-3lld" there; the library under test
      // gets the form unchanged.
      f.insert(f.size() - 1, "ll");
      snprintf(want, sizeof want, f.c_str(), (long long)n);
      EXPECT_EQ(format(form, n), want) << form << " of " << n;
    }
  }
}

TEST_F(StringBuild, ConcatResults) {
  struct Case {
    const char* code;  // an expression
    std::string want;
  };
  // The row with zero bytes joins 3 characters, a separator, nothing, a separator and 'c', which
  // makes 6, hence the explicit length. The row with __index has the empty range 1 to 0, so no
  // element is read.
  const Case cases[] = {
      {"table.concat({})", ""},
      {"table.concat({'a', 'b', 'c'})", "abc"},
      {"table.concat({'a', 'b', 'c'}, ', ')", "a, b, c"},
      {"table.concat({'a', 'b', 'c'}, '-', 2)", "b-c"},
      {"table.concat({'a', 'b', 'c'}, '-', 2, 2)", "b"},
      {"table.concat({'a', 'b', 'c'}, '-', 3, 2)", ""},
      {"table.concat({1, 2.5, -0.125, 1e100}, ' ')", "1 2.5 -0.125 1e+100"},
      {"table.concat({[0] = 'z', 'a', [5] = 'e'}, '', 0, 1)", "za"},
      {"table.concat(setmetatable({}, {__index = function() return 'x' end}),"
       " '', 1, 0)",
       ""},
      {"table.concat({'a\\0b', '', 'c'}, '\\0')", std::string("a\0b\0\0c", 6)},
      {"(function() local t = {} for i = 1, 100 do t[i] = i end"
       " t[50] = nil t[50] = 'fifty' return table.concat(t, '', 49, 51) end)()",
       "49fifty51"},
      {"table.concat({[2^40] = 'big', [2^40 + 1] = 'ger'}, '', 2^40,"
       " 2^40 + 1)",
       "bigger"},
  };
  for (const Case& c : cases) {
    std::string code = std::string("return ") + c.code;
    ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0) << c.code;
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0)
        << c.code << ": " << lua_tostring(L, -1);
    size_t len;
    // The length is fetched too, since a result may contain zero bytes and would be cut at the
    // first one.
    const char* s = lua_tolstring(L, -1, &len);
    EXPECT_EQ(std::string(s, len), c.want) << c.code;
    lua_pop(L, 1);
  }
}

TEST_F(StringBuild, ConcatErrorsAndInterning) {
  struct Case {
    const char* code;
    const char* error;  // a part of the message
  };
  const Case cases[] = {
      {"table.concat({'a', {}, 'c'})",
       "invalid value (table) at index 2 in table for 'concat'"},
      {"table.concat({'a', 'b'}, '', 1, 3)",
       "invalid value (nil) at index 3 in table for 'concat'"},
      {"table.concat({true})",
       "invalid value (boolean) at index 1 in table for 'concat'"},
      {"table.concat({}, '', 9223372036854775807, 9223372036854775807)",
       "in table for 'concat'"},
      {"table.concat('x')", "table expected"},
  };
  for (const Case& c : cases) {
    std::string e = run(c.code);
    // A call that wrongly succeeds fails here as well: run then returns "", in which no message
    // part is found.
    EXPECT_NE(e.find(c.error), std::string::npos) << c.code << ": " << e;
  }
  // Results are interned: equal texts are one object, whether the text
  // existed before (the new block is dropped) or not.
  EXPECT_EQ(run("local t = {'ab', 'cd'}\n"
                "local x = table.concat(t)\n"
                "assert(x == 'abcd' and table.concat(t) == x)\n"
                "local k = {[x] = 1} assert(k['ab' .. 'cd'] == 1)\n"
                "local long = string.rep('xy', 5000)\n"
                "assert(table.concat({long, long}) == long .. long)\n"
                "assert(#table.concat({long, 7}, ',') == 10002)"),
            "");
}

TEST_F(StringBuild, RepeatedText) {
  EXPECT_EQ(
      run("assert(string.rep('ab', 3) == 'ababab')\n"
          "assert(string.rep('ab', 0) == '' and string.rep('', 9) == '')\n"
          "assert(string.rep('x', -1) == '')\n"
          "local r = string.rep('abc', 1000)\n"
          "assert(#r == 3000 and r:sub(-4) == 'cabc')\n"
          "assert(r == string.rep('abcabc', 500))"),
      "");
  // 2^62 copies of two characters would need 2^63 bytes, so the call has to fail with an error and
  // leave the counters balanced for TearDown.
  EXPECT_NE(run("string.rep('ab', 2^62)").find("not enough memory"),
            std::string::npos);
}

TEST_F(StringBuild, LargeJoinsGiveEveryBlockBack) {
#ifdef BRINDLE_GC_TORTURE
  // Every allocation check collects: fewer pieces, the same checks.
  const char* count = "local n = 2000\n";
  // Must agree with count: 2000 / 7 is 285.7142..., printed with three decimals as 285.714.
  const char* tail = "2000:285.714";
#else
  // The count and the tail change together: 20000 / 7 is 2857.1428..., printed as 2857.143.
  const char* count = "local n = 20000\n";
  const char* tail = "20000:2857.143";
#endif
  std::string code = std::string(count) +
                     "local parts = {}\n"
                     "for i = 1, n do parts[i] = string.format('%d:%.3f', i, "
                     "i / 7) end\n"
                     "local s = table.concat(parts, ',')\n"
                     "assert(s:sub(1, 16) == '1:0.143,2:0.286,')\n"
                     "assert(s:sub(-#'" +
                     tail + "') == '" + tail +
                     "')\n"
                     "parts = nil collectgarbage()";
  EXPECT_EQ(run(code.c_str()), "");
}

}  // namespace
