// Values: text <-> number conversions (8-bit and wide), number formatting,
// the formatted push, chunk labels, the small integer encodings and raw
// equality.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>

#include "core/object.h"
#include "core/state.h"
#include "core/strings.h"
#include "lua.h"

namespace {

// Views a u"" literal as the library's 16-bit text without copying, so the result ends at the
// literal's own zero unit and lives as long as the literal does.
const wchar16* W(const char16_t* s) {
  return reinterpret_cast<const wchar16*>(s);
}

// A universe over the library's own allocator, for the operations that
// intern strings or push onto a stack.
class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(state_default_alloc, nullptr);
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override { lua_close(L); }

  TValue Str(const char* s) {
    TValue v;
    set_str(&v, strtab_intern(L, s, strlen(s)));
    return v;
  }
  TValue WStr(const char16_t* s) {
    TValue v;
    // Counts 16-bit units up to the zero unit, not bytes: u"0x10" gives 4.
    size_t n = std::char_traits<char16_t>::length(s);
    set_wstr(&v, strtab_intern_wide(L, W(s), n));
    return v;
  }

  lua_State* L = nullptr;
};

struct NumCase {
  const char* text;
  bool ok;
  double value;
};

// The whole text must be a number, with white space allowed on both sides. "inf" and "nan" are
// refused although the C function strtod accepts them. A minus sign wraps hexadecimal in 32 bits,
// so "-0x10" is 4294967296 - 16 = 4294967280.
TEST(Str2Number, EightBitTexts) {
  const NumCase cases[] = {
      {"0x1A", true, 26},
      {" 10 ", true, 10},
      {"\t3\n", true, 3},
      {"-5", true, -5},
      {"1e5", true, 1e5},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"+0x10", true, 16},
      {"-0x10", true, 4294967280.0},  // wraps like a 32-bit strtoul
      {"0xffffffff", true, 4294967295.0},
      {"0x100000000", true, 4294967295.0},  // saturates at 32 bits
      {"1e", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"abc", false, 0},
      {"0x", false, 0},
      {"0x1G", false, 0},
      {"1 2", false, 0},
      {"10x", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
      {"0x1p4", false, 0},
  };
  for (const NumCase& c : cases) {
    // No row expects -1, so a call that reports success without storing a result fails the
    // comparison below.
    lua_Number n = -1;
    EXPECT_EQ(obj_str2number(c.text, &n), c.ok ? 1 : 0) << c.text;
    if (c.ok) {
      EXPECT_EQ(n, c.value) << c.text;
    }
  }
}

struct WNumCase {
  const char16_t* text;
  bool ok;
  double value;
};

// Unlike the 8-bit form, leading white space is refused while trailing white space passes, and
// hexadecimal takes a fraction with an exponent: "0x1.8p1" is 1.5 * 2 = 3. Texts without digits
// such as "." or "e5" count as 0, but an empty text fails.
TEST(Str2Number, WideTexts) {
  const WNumCase cases[] = {
      {u"0x1.8p1", true, 3},
      {u"0x1A", true, 26},
      {u"0X.8", true, 0.5},
      {u"0x1.0p-1", true, 0.5},
      {u"-2.5e1", true, -25},
      {u"1e+2", true, 100},
      {u"10 ", true, 10},
      {u"0.1", true, 0.1},
      {u"0.3", true, 0.3},
      {u".", true, 0},
      {u"e5", true, 0},
      {u"+", true, 0},
      {u"0e999999", true, 0},
      {u"0x1p4", false, 0},  // no exponent without a
                             // fraction point
      {u"-0x10", false, 0},  // no sign before the hexadecimal form
      {u"", false, 0},
      {u" 10", false, 0},
      {u"1x", false, 0},
      {u"1\u0661", false, 0},  // only '0'..'9' are digits
      {u"1\u0120", false, 0},  // nor is anything above 255 white space
  };
  for (const WNumCase& c : cases) {
    lua_Number n = -1;
    std::u16string t(c.text);
    std::string shown(t.begin(), t.end());
    EXPECT_EQ(obj_wstr2number(W(c.text), &n), c.ok ? 1 : 0) << shown;
    if (c.ok) {
      EXPECT_EQ(n, c.value) << shown;
    }
  }
}

TEST(Str2Number, WideLoneMinusIsNegativeZero) {
  lua_Number n = 1;
  ASSERT_EQ(obj_wstr2number(W(u"-"), &n), 1);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(signbit(n));
}

TEST(Str2Number, WideParseReportsStop) {
  const wchar16* end;
  const char16_t* text = u"12.5e1xyz";
  // Parsing ends at the first unit that cannot continue the number, here 'x' after the six units
  // of "12.5e1". Trailing text is no error at this level, whereas obj_wstr2number refuses "1x".
  EXPECT_EQ(obj_wstr_parse(W(text), &end), 125);
  EXPECT_EQ(end - W(text), 6);
}

// Digits beyond the fourteenth are rounded away and trailing zeros dropped: 9007199254740992
// rounds to 9.0071992547410e+15 and prints as 9.007199254741e+15. 1e15 needs sixteen digits, so it
// takes the exponent form.
TEST(Number2Str, FourteenSignificantDigits) {
  const struct {
    double n;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},    {1.0 / 3, "0.33333333333333"},
      {100, "100"},    {-0.0, "-0"},
      {1e15, "1e+15"}, {9007199254740992.0, "9.007199254741e+15"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    char buf[LUAI_MAXNUMBER2STR];
    int n = obj_number2str(buf, c.n);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(n, (int)strlen(c.text));
  }
}

// Fractions are cut towards zero, then the value is reduced modulo 2^32 into the int range:
// 4294967301 is 2^32 + 5 and gives 5, and 2^31 becomes INT32_MIN. NaN and the infinities have no
// such remainder and give 0.
TEST(Num2Int, TruncatesAndWraps) {
  const struct {
    double n;
    int i;
  } cases[] = {
      {3.7, 3},
      {-3.7, -3},
      {2147483647.0, 2147483647},
      {2147483648.0, INT32_MIN},
      {4294967301.0, 5},
      {-4294967301.0, -5},
      {NAN, 0},
      {INFINITY, 0},
      {-INFINITY, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(obj_num2int(c.n), c.i) << c.n;
}

// obj_tostring and obj_towstring replace a number in its own slot and return 1; a return of 0
// means that nothing was converted.
TEST_F(ValuesTest, NumberSlotsBecomeStrings) {
  TValue v;
  set_num(&v, 12);
  ASSERT_EQ(obj_tostring(L, &v), 1);
  ASSERT_TRUE(val_isstring(&v));
  EXPECT_STREQ(str_data(val_str(&v)), "12");
  // A string (of either kind) is left alone.
  EXPECT_EQ(obj_tostring(L, &v), 0);
  EXPECT_EQ(obj_towstring(L, &v), 0);
  EXPECT_TRUE(val_isstring(&v));

  set_num(&v, 0.5);
  ASSERT_EQ(obj_towstring(L, &v), 1);
  ASSERT_TRUE(val_iswstring(&v));
  EXPECT_EQ(std::u16string(
                reinterpret_cast<const char16_t*>(wstr_data(val_wstr(&v)))),
            u"0.5");
  EXPECT_EQ(obj_tostring(L, &v), 0);

  set_bool(&v, 1);
  EXPECT_EQ(obj_tostring(L, &v), 0);
  EXPECT_EQ(obj_towstring(L, &v), 0);
}

// The returned pointer says where the number is: scratch for a converted string, the source itself
// for a number, null when there is no conversion. Unlike obj_tostring, the source slot keeps its
// string.
TEST_F(ValuesTest, ToNumberLeavesSourceAlone) {
  TValue scratch;
  TValue s = Str("12");
  const TValue* r = obj_tonumber(&s, &scratch);
  ASSERT_EQ(r, &scratch);
  EXPECT_EQ(val_num(r), 12);
  EXPECT_TRUE(val_isstring(&s));

  TValue w = WStr(u"0x10");
  r = obj_tonumber(&w, &scratch);
  ASSERT_EQ(r, &scratch);
  EXPECT_EQ(val_num(r), 16);

  TValue n;
  set_num(&n, 3);
  EXPECT_EQ(obj_tonumber(&n, &scratch), &n);

  TValue bad = Str("12a");
  EXPECT_EQ(obj_tonumber(&bad, &scratch), nullptr);
  TValue b;
  set_bool(&b, 1);
  EXPECT_EQ(obj_tonumber(&b, &scratch), nullptr);
}

// Unknown directives such as %q and a lone % at the end are copied as they are, and %f uses the
// fourteen-digit number format.
TEST_F(ValuesTest, FormatDirectives) {
  int top = lua_gettop(L);
  EXPECT_STREQ(obj_format(L, "%d%%", 5), "5%");
  EXPECT_STREQ(obj_format(L, "%q"), "%q");
  EXPECT_STREQ(obj_format(L, "%s", (const char*)nullptr), "(null)");
  EXPECT_STREQ(obj_format(L, "[%c]", 'A'), "[A]");
  EXPECT_STREQ(obj_format(L, "%f|%f", 1.5, 1.0 / 3), "1.5|0.33333333333333");
  EXPECT_STREQ(obj_format(L, "a%sb%dc", "XY", -7), "aXYb-7c");
  EXPECT_STREQ(obj_format(L, "plain"), "plain");
  EXPECT_STREQ(obj_format(L, ""), "");
  EXPECT_STREQ(obj_format(L, "100%"), "100%");
  char expect[64];
  snprintf(expect, sizeof(expect), "<%p>", (void*)&top);
  EXPECT_STREQ(obj_format(L, "<%p>", (void*)&top), expect);
  // Each call leaves exactly one string.
  EXPECT_EQ(lua_gettop(L), top + 10);
  EXPECT_TRUE(val_isstring(L->top - 1));
}

TEST_F(ValuesTest, FormatManyPiecesGrowsTheStack) {
  // More pieces than the initial stack holds.
  std::string fmt, expect;
  for (int i = 0; i < 40; i++) {
    fmt += "%d,";
    expect += std::to_string(i % 3) + ",";
  }
  // The 40 directives take one argument each, so the list must hold 40 ints: thirteen rounds of 0,
  // 1, 2 and a final 0, matching i % 3.
  EXPECT_EQ(
      std::string(obj_format(L, fmt.c_str(), 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2,
                             0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1,
                             2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0)),
      expect);
}

// The first character picks the form: '=' keeps the start of the text, '@' keeps the end of a long
// path after "...", and other sources are quoted and cut at the first line break or after 43
// characters.
TEST(ChunkLabel, Forms) {
  std::string path70(70, 'p');
  path70[0] = 'A';
  path70[69] = 'Z';
  std::string path52(52, 'q');
  std::string line50(50, 'x');
  line50[0] = 'B';
  const struct {
    std::string source;
    std::string label;
  } cases[] = {
      {"=stdin", "stdin"},
      {"=" + std::string(80, 'n'), std::string(59, 'n')},
      {"@" + path70, "..." + path70.substr(18)},
      {"@" + path52, path52},
      {"@short.lua", "short.lua"},
      {"print(1)\nprint(2)", "[string \"print(1)...\"]"},
      {"x = 1\r\n", "[string \"x = 1...\"]"},
      {"return 1", "[string \"return 1\"]"},
      {line50, "[string \"" + line50.substr(0, 43) + "...\"]"},
      {std::string(43, 'y'), "[string \"" + std::string(43, 'y') + "\"]"},
      {"", "[string \"\"]"},
  };
  for (const auto& c : cases) {
    char out[LUA_IDSIZE];
    // Filling the buffer first makes a missing terminator show up as stray '#' characters in the
    // comparison.
    memset(out, '#', sizeof(out));
    obj_chunk_label(out, c.source.c_str(), LUA_IDSIZE);
    EXPECT_EQ(std::string(out), c.label) << c.source;
  }
}

// The byte holds an exponent above three low bits. 37 is 4 * 8 + 5 and decodes as (8 + 5) * 2^(4 -
// 1) = 104, the next value above 100 that the form can hold.
TEST(FloatingByte, EncodeDecode) {
  EXPECT_EQ(obj_encode_fbyte(100), 37);
  EXPECT_EQ(obj_decode_fbyte(37), 104);
  for (unsigned x = 0; x < 8; x++) {
    EXPECT_EQ(obj_encode_fbyte(x), (int)x);
    EXPECT_EQ(obj_decode_fbyte((int)x), (int)x);
  }
  EXPECT_EQ(obj_encode_fbyte(8), 8);
  EXPECT_EQ(obj_decode_fbyte(8), 8);
  EXPECT_EQ(obj_encode_fbyte(15), 15);
  EXPECT_EQ(obj_decode_fbyte(15), 15);
}

TEST(FloatingByte, EncodingRoundsUpWithinOneStep) {
  // Decoding never gives less than the encoded value, and the rounding
  // step is below one eighth of it.
  for (unsigned x = 0; x < 200000; x += (x < 2000 ? 1 : 97)) {
    int d = obj_decode_fbyte(obj_encode_fbyte(x));
    EXPECT_GE((unsigned)d, x) << x;
    EXPECT_LE((double)d, x + x / 8.0 + 1) << x;
  }
  // Huge values stay defined.
  EXPECT_GT(obj_decode_fbyte(obj_encode_fbyte(0xFFFFFFFFu)), 0);
  EXPECT_GT(obj_decode_fbyte(255), 0);
}

// Zero has no logarithm and gives -1. The ceiling variant rounds up between powers of two: 5 lies
// above 4 and gives 3, while 8 gives exactly 3.
TEST(Log2, FloorOfLogarithm) {
  const struct {
    unsigned x;
    int l;
  } cases[] = {
      {0, -1},           {1, 0},           {2, 1},   {3, 1},      {4, 2},
      {255, 7},          {256, 8},         {257, 8}, {65535, 15}, {65536, 16},
      {0x80000000u, 31}, {0xFFFFFFFFu, 31}};
  for (const auto& c : cases) EXPECT_EQ(obj_log2(c.x), c.l) << c.x;
  EXPECT_EQ(obj_ceil_log2(1u), 0);
  EXPECT_EQ(obj_ceil_log2(5u), 3);
  EXPECT_EQ(obj_ceil_log2(8u), 3);
}

TEST_F(ValuesTest, RawEqual) {
  TValue a, b;
  set_num(&a, NAN);
  set_num(&b, NAN);
  EXPECT_EQ(obj_rawequal(&a, &b), 0);
  // Comparing a slot with itself must not be cut short by an address check, because NaN is unequal
  // even to itself.
  EXPECT_EQ(obj_rawequal(&a, &a), 0);

  set_num(&a, 0.0);
  set_num(&b, -0.0);
  EXPECT_EQ(obj_rawequal(&a, &b), 1);

  TValue w1 = WStr(u"abc"), w2 = WStr(u"abc"), s = Str("abc");
  EXPECT_EQ(obj_rawequal(&w1, &w2), 1);
  EXPECT_EQ(obj_rawequal(&w1, &s), 0);
  TValue s2 = Str("abc"), s3 = Str("abd");
  EXPECT_EQ(obj_rawequal(&s, &s2), 1);
  EXPECT_EQ(obj_rawequal(&s, &s3), 0);

  set_bool(&a, 1);
  set_bool(&b, 1);
  EXPECT_EQ(obj_rawequal(&a, &b), 1);
  set_bool(&b, 0);
  EXPECT_EQ(obj_rawequal(&a, &b), 0);
  set_num(&b, 1);
  EXPECT_EQ(obj_rawequal(&a, &b), 0);  // different tags

  // x and y serve as two distinct addresses and are never read.
  int x, y;
  set_lightud(&a, &x);
  set_lightud(&b, &x);
  EXPECT_EQ(obj_rawequal(&a, &b), 1);
  set_lightud(&b, &y);
  EXPECT_EQ(obj_rawequal(&a, &b), 0);

  EXPECT_EQ(obj_rawequal(obj_nil, obj_nil), 1);
}

TEST(TypeNames, Names) {
  EXPECT_STREQ(obj_typename(LUA_TNONE), "no value");
  EXPECT_STREQ(obj_typename(LUA_TNIL), "nil");
  EXPECT_STREQ(obj_typename(LUA_TWIDESTRING), "wstring");
  EXPECT_STREQ(obj_typename(LUA_TLIGHTUSERDATA), "userdata");
  EXPECT_STREQ(obj_typename(LUA_TUSERDATA), "userdata");
  EXPECT_STREQ(obj_typename(LUA_TPROTOTYPE), "proto");
  EXPECT_STREQ(obj_typename(LUA_TUPVALUE), "upval");
  EXPECT_EQ(sizeof(TValue), 16u);
  EXPECT_EQ(val_tag(obj_nil), LUA_TNIL);
}

}  // namespace
