// The C API conversions between UTF-8 and wide strings, as a host uses
// them: results pushed on success, nothing pushed and the position of the
// first bad byte or unit on failure, replacement on request.
#include <gtest/gtest.h>

#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

// Checks lua_pushwstringfromutf8 and lua_pushutf8fromwstring through tables of inputs with their
// expected results. Each test gets a fresh state from SetUp, so stack indexes start at 1. Each
// case compares the return value, the reported position and the change in stack height, and reads
// the result back only when one was pushed. Failed cases therefore leave the expected text empty.
class WideUtf8 : public ::testing::Test {
 protected:
  void SetUp() override { L = luaL_newstate(); }
  void TearDown() override { lua_close(L); }

  std::u16string wide_at(int idx) {
    size_t n = 0;
    const unsigned short* s = lua_tolwstring(L, idx, &n);
    // The length is passed on because a wide string may hold zero units. A value that yields no
    // wide string reads as "?", which differs from every expected text here.
    return s ? std::u16string(reinterpret_cast<const char16_t*>(s), n) : u"?";
  }

  lua_State* L = nullptr;
};

// Positions count from 1: in "ab\xFF" the bad byte is the third. A sequence cut short is reported
// at its first byte, so "\xE2\x98" gives 1, and under replacement it becomes a single U+FFFD.
TEST_F(WideUtf8, DecodingPushesTheWideStringOrReportsTheBadByte) {
  struct {
    std::string bytes;
    int replace;
    int pushed;
    size_t bad;
    std::u16string wide;
  } cases[] = {
      {"a\xC3\xA9\xE2\x98\xBA", 0, 1, 0, u"a\u00E9\u263A"},
      {"\xF0\x9D\x84\x9E", 0, 1, 0, u"\U0001D11E"},
      {std::string("a\0b", 3), 0, 1, 0, std::u16string(u"a\0b", 3)},
      {"", 0, 1, 0, u""},
      {"ab\xFF", 0, 0, 3, u""},
      {"\xE2\x98", 0, 0, 1, u""},
      {"ab\xFF"
       "c",
       1, 1, 0, u"ab\uFFFDc"},
      {"\xE2\x98"
       "c",
       1, 1, 0, u"\uFFFDc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    int top = lua_gettop(L);
    size_t bad = 99;
    EXPECT_EQ(lua_pushwstringfromutf8(L, c.bytes.data(), c.bytes.size(),
                                      c.replace, &bad),
              c.pushed);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(lua_gettop(L), top + c.pushed);
    if (c.pushed) {
      EXPECT_EQ(lua_type(L, -1), LUA_TWIDESTRING);
      EXPECT_EQ(wide_at(-1), c.wide);
    }
    lua_settop(L, top);
  }
}

TEST_F(WideUtf8, EncodingPushesTheTextOrReportsTheLoneSurrogate) {
  struct {
    std::u16string wide;
    int replace;
    int pushed;
    size_t bad;
    std::string bytes;
  } cases[] = {
      {u"a\u00E9\U0001D11E", 0, 1, 0, "a\xC3\xA9\xF0\x9D\x84\x9E"},
      {std::u16string(u"a\0b", 3), 0, 1, 0, std::string("a\0b", 3)},
      {u"ab\xD800", 0, 0, 3, ""},
      {u"\xDC00\xD800", 0, 0, 1, ""},
      {u"a\xD800", 1, 1, 0, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    lua_pushlwstring(L, reinterpret_cast<const unsigned short*>(c.wide.data()),
                     c.wide.size());
    int top = lua_gettop(L);
    // 99 is no valid answer in this table, so a call that left the position unwritten would fail
    // even where 0 is expected.
    size_t bad = 99;
    // A relative index reaches the wide string below the result.
    EXPECT_EQ(lua_pushutf8fromwstring(L, -1, c.replace, &bad), c.pushed);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(lua_gettop(L), top + c.pushed);
    if (c.pushed) {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      EXPECT_EQ(std::string(s, n), c.bytes);
    }
    lua_settop(L, 0);
  }
}

TEST_F(WideUtf8, EncodingConvertsNumbersAndRefusesOtherValues) {
  lua_pushnumber(L, 12.5);
  ASSERT_EQ(lua_pushutf8fromwstring(L, 1, 0, nullptr), 1);
  EXPECT_STREQ(lua_tostring(L, -1), "12.5");
  EXPECT_EQ(lua_type(L, 1), LUA_TWIDESTRING);  // converted in place
  lua_pushliteral(L, "bytes");
  size_t bad = 99;
  EXPECT_EQ(lua_pushutf8fromwstring(L, -1, 1, &bad), 0);
  EXPECT_EQ(bad, 0u);
  // The three values are the converted number, its text and "bytes"; the refused call added
  // nothing, even with replacement asked for.
  EXPECT_EQ(lua_gettop(L), 3);
}

}  // namespace
