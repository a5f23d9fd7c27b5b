// lua_Integer at the C API: 64-bit values pass through unchanged, and
// numbers outside its range convert to defined values (saturating at its
// ends, 0 for NaN).  int arguments of the auxiliary library saturate at the
// ends of the int range instead of wrapping, and a repetition larger than
// the allocator grants ends with the memory error.
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

const lua_Integer kMax = PTRDIFF_MAX;
const lua_Integer kMin = PTRDIFF_MIN;

class IntegerTest : public ::testing::Test {
 protected:
  void SetUp() override { L = luaL_newstate(); }
  void TearDown() override { lua_close(L); }
  lua_State* L = nullptr;
};

TEST_F(IntegerTest, PushedIntegersComeBackWhole) {
  const lua_Integer values[] = {
      0,
      1,
      -1,
      INT_MAX,
      INT_MAX + 1LL,
      INT_MIN,
      INT_MIN - 1LL,
      3000000000LL,
      9990000000LL,
      -9990000000LL,
      1LL << 40,
      1LL << 53,
      -(1LL << 53),
      kMin,
  };
  for (lua_Integer v : values) {
    SCOPED_TRACE(v);
    lua_pushinteger(L, v);
    EXPECT_EQ(lua_tonumber(L, -1), (lua_Number)v);
    EXPECT_EQ(lua_tointeger(L, -1), v);
    lua_pop(L, 1);
  }
  // The largest value is not a double: it rounds to 2^63 and saturates back.
  lua_pushinteger(L, kMax);
  EXPECT_EQ(lua_tonumber(L, -1), 9223372036854775808.0);
  EXPECT_EQ(lua_tointeger(L, -1), kMax);
}

TEST_F(IntegerTest, NumbersTruncateTowardZeroAndSaturate) {
  const struct {
    lua_Number n;
    lua_Integer want;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {3e9, 3000000000LL},
      {-3e9 - 0.5, -3000000000LL},
      {4294967296.0 + 2, 4294967298LL},
      {9223372036854774784.0, 9223372036854774784LL},  // largest below 2^63
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {HUGE_VAL, kMax},
      {-HUGE_VAL, kMin},
      {NAN, 0},
      {-0.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    lua_pushnumber(L, c.n);
    EXPECT_EQ(lua_tointeger(L, -1), c.want);
    lua_pop(L, 1);
  }
  // Text converts through the number.
  const struct {
    const char* text;
    lua_Integer want;
  } texts[] = {
      {"9990000000", 9990000000LL},
      {"-4294967297.5", -4294967297LL},
      {"1e40", kMax},
      {"-1e40", kMin},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.text);
    lua_pushstring(L, c.text);
    EXPECT_EQ(lua_tointeger(L, -1), c.want);
    lua_pop(L, 1);
  }
}

int CheckInt(lua_State* L) {
  lua_pushinteger(L, luaL_checkint(L, 1));
  return 1;
}
int OptInt(lua_State* L) {
  lua_pushinteger(L, luaL_optint(L, 1, -7));
  return 1;
}
int CheckInteger(lua_State* L) {
  lua_pushinteger(L, luaL_checkinteger(L, 1));
  return 1;
}

// Calls f with the number n; the integer it returns.
lua_Integer CallWith(lua_State* L, lua_CFunction f, lua_Number n) {
  lua_pushcfunction(L, f);
  lua_pushnumber(L, n);
  EXPECT_EQ(lua_pcall(L, 1, 1, 0), 0);
  lua_Integer r = lua_tointeger(L, -1);
  lua_pop(L, 1);
  return r;
}

TEST_F(IntegerTest, IntArgumentsSaturateInsteadOfWrapping) {
  const struct {
    lua_Number n;
    lua_Integer as_int;
  } cases[] = {
      {5.5, 5},
      {-5.5, -5},
      {2147483647.0, INT_MAX},
      {2147483648.0, INT_MAX},
      {4294967296.0 + 1, INT_MAX},  // the low 32 bits would give 1
      {-2147483648.0, INT_MIN},
      {-4294967296.0, INT_MIN},  // the low 32 bits would give 0
      {1e300, INT_MAX},
      {NAN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(CallWith(L, CheckInt, c.n), c.as_int);
    EXPECT_EQ(CallWith(L, OptInt, c.n), c.as_int);
  }
  EXPECT_EQ(CallWith(L, CheckInteger, 4294967296.0 + 1), 4294967297LL);
  lua_pushcfunction(L, OptInt);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), -7);
}

// An allocator that refuses any single block above a limit.
void* LimitedAlloc(void*, void* ptr, size_t, size_t nsize, const char*,
                   unsigned) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  if (nsize > (size_t)1 << 24) return nullptr;
  return realloc(ptr, nsize);
}

TEST(IntegerMemory, HugeRepetitionsEndWithTheMemoryError) {
  lua_State* L = lua_newstate(LimitedAlloc, nullptr);
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  const char* scripts[] = {
      "return string.rep('x', 2^40)",
      "return string.rep('abc', 2^33)",
      "return wstring.rep(L'ab', 2^40)",
      "return string.rep('x', 2^31 + 1)",
  };
  for (const char* s : scripts) {
    SCOPED_TRACE(s);
    ASSERT_EQ(luaL_loadstring(L, s), 0);
    EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_ERRMEM);
    EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
    lua_pop(L, 1);
  }
  // The universe goes on working.
  ASSERT_EQ(luaL_loadstring(L, "return #string.rep('ab', 1000)"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 2000);
  lua_close(L);
}

}  // namespace
