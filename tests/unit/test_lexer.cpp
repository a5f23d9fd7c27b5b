// The lexer, driven directly: every table of inputs is scanned as 8-bit text
// and as the same text in UTF-16LE, each delivered whole and one byte per
// reader block, and must give the same tokens (or the same error message)
// every time.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "core/call.h"
#include "core/gc.h"
#include "core/strings.h"
#include "core/table.h"
#include "lua.h"

namespace {

// The balance of bytes the Lua state holds. counting_alloc moves it up and down, and TearDown
// expects it back at zero, so a block left unfreed by a scan fails the test that leaked it.
struct Counter {
  size_t bytes = 0;
};

// The count relies on the caller passing the exact old size: growing a block from 40 to 100 bytes
// adds 60, and freeing it later takes the full 100 away.
void* counting_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                     const char*, unsigned) {
  Counter* c = static_cast<Counter*>(ud);
  if (nsize == 0) {
    free(ptr);
    c->bytes -= osize;
    return nullptr;
  }
  void* p = realloc(ptr, nsize);
  // A failed realloc leaves the old block valid, so the count must stay as it was.
  if (p == nullptr) return nullptr;
  // The difference is unsigned. Shrinking from 100 to 40 adds a wrapped value that amounts to
  // taking 60 away, so the one statement serves both directions.
  c->bytes += nsize - osize;
  return p;
}

// Hands out the text in blocks of at most `block` bytes.
struct BlockReader {
  std::string bytes;
  size_t pos = 0;
  size_t block = 0;  // 0: everything at once
};

// Returning null ends the input. With 5 bytes and a block of 2 the calls hand out 2, 2 and 1
// bytes, then null. The pointers lead into r->bytes itself, so that string must not change while a
// scan is running.
const char* read_blocks(lua_State*, void* ud, size_t* size) {
  BlockReader* r = static_cast<BlockReader*>(ud);
  if (r->pos >= r->bytes.size()) return nullptr;
  size_t n = r->bytes.size() - r->pos;
  if (r->block != 0 && n > r->block) n = r->block;
  const char* p = r->bytes.data() + r->pos;
  r->pos += n;
  *size = n;
  return p;
}

// 8-bit text widened to UTF-16LE, one unit per byte.
std::string widen(const std::string& s) {
  std::string out;
  // Going through unsigned char keeps bytes above 127 positive. The byte E9 becomes the unit 00E9;
  // nothing is decoded, so a UTF-8 sequence widens to several units rather than to one character.
  for (unsigned char c : s) {
    out.push_back((char)c);
    out.push_back('\0');
  }
  return out;
}

// Writes the low byte first whatever the byte order of the machine: U+263A becomes 3A 26.
// Surrogates pass through unpaired if the input has them so, which the error tests use.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back((char)(c & 0xff));
    out.push_back((char)(c >> 8));
  }
  return out;
}

// Pads with zeros to at least the given number of digits, so 7 with two digits gives 07. A larger
// value is not cut; the buffer has room for every 32-bit value.
std::string hex(unsigned v, int digits) {
  char buf[16];
  snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// One token as text: N:name, #number, S:bytes, W:units, or the token's own
// printable text for everything else.
std::string describe(ScanState* ls, const TokenInfo& t) {
  switch (t.token) {
    case TK_NAME:
      return "N:" + std::string(str_data(t.seminfo.ts));
    case TK_NUMBER: {
      char buf[64];
      // Fourteen significant digits, so 3 and 3.0 both read #3 and 1e10 reads #10000000000. Tests
      // that need the exact double must look at seminfo.r themselves.
      snprintf(buf, sizeof buf, "#%.14g", t.seminfo.r);
      return buf;
    }
    case TK_STRING: {
      std::string out = "S:";
      const StringObject* s = t.seminfo.ts;
      // Goes by the stored length, since a literal may hold zero bytes. The backslash is escaped
      // as well, so an escape in the output can't be mistaken for text from the source.
      for (size_t i = 0; i < s->len; i++) {
        unsigned char c = (unsigned char)str_data(s)[i];
        if (c >= 32 && c < 127 && c != '\\')
          out.push_back((char)c);
        else
          out += "\\x" + hex(c, 2);
      }
      return out;
    }
    case TK_WSTRING: {
      std::string out = "W:";
      const WStringObject* s = t.seminfo.wts;
      for (size_t i = 0; i < s->len; i++) {
        unsigned c = wstr_data(s)[i];
        if (c >= 32 && c < 127 && c != '\\')
          out.push_back((char)c);
        else
          out += "\\u" + hex(c, 4);
      }
      return out;
    }
    default:
      return lex_token_text(ls, t.token);
  }
}

// What one scan produced. tokens and lines grow together, one entry each per token; after an error
// they keep what was read before it. Both stay empty when a body replaces the usual loop.
struct Result {
  int status = 0;
  std::vector<std::string> tokens;  // without the final <eof>
  std::vector<int> lines;           // line number after each token
  std::string error;
};

// Gives each test a state of its own on the counting allocator. scan_bytes prepares a Job and
// starts run_job in a protected call; scan_all compares four such runs of the same text.
class LexerTest : public ::testing::Test {
 protected:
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

  // Everything a scan needs, passed through the single ud pointer of the protected call. It lives
  // in the frame of scan_bytes, so an error that leaves run_job early doesn't lose the buffer,
  // which still has to be freed.
  struct Job {
    BlockReader reader;
    bool wide = false;
    std::function<void(ScanState*)> setup;
    std::function<void(ScanState*)> body;
    Result* out = nullptr;
    ScanState ls{};
    FuncState fs{};
    GrowBuffer buff{};
    InputStream z{};
  };

  // Builds by hand the surroundings the lexer expects and then scans. It must run under
  // call_run_protected, because allocation and lexical errors leave it without returning.
  static void run_job(lua_State* L, void* ud) {
    Job* j = static_cast<Job*>(ud);
    TableObject* h = tab_new(L, 0, 0);
    // The constant table and the source name are put on the stack so that the collector finds
    // them; the lexer structures in Job are plain C++ memory and keep nothing alive.
    set_table(L->top, h);
    call_incr_top(L);
    // The leading = makes the rest the name shown as is, hence the test:1: at the start of the
    // expected messages.
    StringObject* source = str_literal(L, "=test");
    set_str(L->top, source);
    call_incr_top(L);
    j->fs.h = h;
    j->fs.L = L;
    j->fs.ls = &j->ls;
    stream_init(L, &j->z, read_blocks, &j->reader);
    // The width has to be settled before any character is read from the stream. Here the flag
    // comes from the test; only the loader test lets the FF FE mark decide.
    j->z.is_wide = j->wide;
    j->ls.buff = &j->buff;
    lex_set_input(L, &j->ls, &j->z, source);
    j->ls.fs = &j->fs;
    // Runs after the input is set and before the first token, so a line number or decimal point
    // planted here is the one the scan starts with.
    if (j->setup) j->setup(&j->ls);
    if (j->body) {
      j->body(&j->ls);
      return;
    }
    for (;;) {
      lex_next(&j->ls);
      if (j->ls.t.token == TK_EOS) break;
      j->out->tokens.push_back(describe(&j->ls, j->ls.t));
      // Taken after the token has been read, so a string that spans lines is recorded with the
      // line it ends on: the string in "[[x\r\ny]] z" gives 2, not 1.
      j->out->lines.push_back(j->ls.linenumber);
    }
  }

  // Scans raw bytes (already 16-bit when wide is set).
  Result scan_bytes(const std::string& bytes, bool wide, size_t block,
                    std::function<void(ScanState*)> setup = nullptr,
                    std::function<void(ScanState*)> body = nullptr) {
    Result r;
    Job j;
    j.reader.bytes = bytes;
    j.reader.block = block;
    j.wide = wide;
    j.setup = setup;
    j.body = body;
    j.out = &r;
    buffer_init(&j.buff);
    StkId base = L->top;
    r.status = call_run_protected(L, run_job, &j);
    // The message is copied into the result before the stack is cut back, as the Lua string may be
    // collected once it is off the stack.
    if (r.status != 0 && lua_isstring(L, -1)) r.error = lua_tostring(L, -1);
    // Done after success and failure alike. The buffer was allocated through the state, so leaving
    // it would show up as a nonzero balance in TearDown.
    buffer_free(L, &j.buff);
    // Drops the table and source name, or the error message, so a test can scan many inputs on one
    // state without filling the stack.
    L->top = base;
    return r;
  }

  // Every way of feeding the same text: 8-bit and 16-bit, whole and one
  // byte per block.  All must agree; the first result is returned.
  Result scan_all(const std::string& text) {
    Result first = scan_bytes(text, false, 0);
    struct Mode {
      bool wide;
      size_t block;
      const char* name;
    } modes[] = {
        {false, 1, "8-bit, 1-byte blocks"},
        {true, 0, "UTF-16LE"},
        {true, 1, "UTF-16LE, 1-byte blocks"},
    };
    // The mode's name goes with every mismatch, which tells a fault in 16-bit reading from one at
    // block borders.
    for (const Mode& m : modes) {
      Result r = scan_bytes(m.wide ? widen(text) : text, m.wide, m.block);
      EXPECT_EQ(r.status, first.status) << m.name;
      EXPECT_EQ(r.tokens, first.tokens) << m.name;
      EXPECT_EQ(r.lines, first.lines) << m.name;
      EXPECT_EQ(r.error, first.error) << m.name;
    }
    return first;
  }
};

struct TokenCase {
  std::string input;
  std::vector<std::string> tokens;
};

// The digit limits show in the splits. 0x123456789 takes eight digits and leaves 9, and 0xffffffff
// comes out as a signed 32-bit -1. In strings \x takes two digits and in wide strings four, so
// L"\x12345" is U+1234 followed by 5; decimal escapes take three. An L makes a literal wide only
// when the quote follows at once.
TEST_F(LexerTest, TokensOfEightBitAndWideText) {
  const TokenCase cases[] = {
      {"and break continue do else elseif end false for function if in "
       "local nil not or repeat return then true until while",
       {"and",   "break", "continue", "do",       "else",   "elseif",
        "end",   "false", "for",      "function", "if",     "in",
        "local", "nil",   "not",      "or",       "repeat", "return",
        "then",  "true",  "until",    "while"}},
      {".. ... == >= <= ~= << >> ^^ < > = ~ ^ + - * / % # & | ( ) { } [ ] ; "
       ": , .",
       {"..", "...", "==", ">=", "<=", "~=", "<<", ">>", "^^", "<", ">",
        "=",  "~",   "^",  "+",  "-",  "*",  "/",  "%",  "#",  "&", "|",
        "(",  ")",   "{",  "}",  "[",  "]",  ";",  ":",  ",",  "."}},
      {"a<<b>>c^^d<=e>=f",
       {"N:a", "<<", "N:b", ">>", "N:c", "^^", "N:d", "<=", "N:e",
        ">=", "N:f"}},
      {"a ~ b a ^^ b", {"N:a", "~", "N:b", "N:a", "^^", "N:b"}},
      {"x.y:z a..b", {"N:x", ".", "N:y", ":", "N:z", "N:a", "..", "N:b"}},
      {"L Lx _a1 L_ a9 Continue",
       {"N:L", "N:Lx", "N:_a1", "N:L_", "N:a9", "N:Continue"}},
      {"L\"ab\" L \"ab\" L'c' Lx'd'",
       {"W:ab", "N:L", "S:ab", "W:c", "N:Lx", "S:d"}},
      {"3 3.0 3.14 .5 1e10 1E+2 2e-1 5.",
       {"#3", "#3", "#3.14", "#0.5", "#10000000000", "#100", "#0.2", "#5"}},
      {"0x10 0xffffffff 0x80000000 0X10 0xA 0xaBc 0x7fffffff",
       {"#16", "#-1", "#-2147483648", "#16", "#10", "#2748", "#2147483647"}},
      {"0x123456789", {"#305419896", "#9"}},
      {"0x1g 0xg 0x", {"#1", "N:g", "#0", "#0"}},
      // The first character after x is taken whatever it is; digits follow.
      {"0x 1 0x\n2", {"#1", "#0", "#2"}},
      {"\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\'\"",
       {"S:\\x07\\x08\\x0C\\x0A\\x0D\\x09\\x0B\\x5C\"'"}},
      {"\"\\x41\\x4\" '\\x4g' \"\\x\" \"\\xFf\" \"\\x123\"",
       {"S:A\\x04", "S:\\x04g", "S:\\x00", "S:\\xFF", "S:\\x123"}},
      {"\"\\65\\066\\0067\" \"\\0\" \"\\z\" '\"' \"'\" \"\\255\"",
       {"S:AB\\x067", "S:\\x00", "S:z", "S:\"", "S:'", "S:\\xFF"}},
      {"L\"\\x263A\" L\"\\xFFFF\\x0041\\x12345\" L'\\255\\65' L\"a\\nb\"",
       {"W:\\u263A", "W:\\uFFFFA\\u12345", "W:\\u00FFA", "W:a\\u000Ab"}},
      {"L\"\\x\" L\"\" \"\"", {"W:\\u0000", "W:", "S:"}},
      {"[[abc]] [==[a]]b]==] [[\nx]] [=[ [[ ]=] [[]]",
       {"S:abc", "S:a]]b", "S:x", "S: [[ ", "S:"}},
      {"[[a\r\nb\n\rc\rd\n\ne]]", {"S:a\\x0Ab\\x0Ac\\x0Ad\\x0A\\x0Ae"}},
      {"a -- comment\nb --[[ long\ncomment ]] c --[==[ x ]]\n]==] d "
       "--[=x\ne --\nf --[[]]g",
       {"N:a", "N:b", "N:c", "N:d", "N:e", "N:f", "N:g"}},
      {"a-b - -c", {"N:a", "-", "N:b", "-", "-", "N:c"}},
      {"\x01 @ $ ! ` ?\x7f", {"char(1)", "@", "$", "!", "`", "?", "char(127)"}},
      {std::string("a\0b", 3), {"N:a", "char(0)", "N:b"}},
      {"  \t\v\f x  ", {"N:x"}},
      {"", {}},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    Result r = scan_all(c.input);
    EXPECT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.tokens, c.tokens);
  }
}

// Wide literals in 8-bit text are read as UTF-8, also when a sequence is
// split between blocks of input; bytes that are not UTF-8 stay one unit
// each.
TEST_F(LexerTest, WideLiteralsInEightBitTextAreUtf8) {
  // F0 9D 84 9E is U+1D11E and becomes the surrogate pair D834 DD1E. E2 98 followed by x is cut
  // short, and ED A0 80 would encode a surrogate, which UTF-8 forbids, so both stay as separate
  // bytes. A backslash inside a sequence breaks it too.
  struct {
    const char* input;
    std::vector<std::string> tokens;
  } cases[] = {
      {"L\"\xC3\xA9\xE2\x98\xBA\" L'\xF0\x9D\x84\x9E'",
       {"W:\\u00E9\\u263A", "W:\\uD834\\uDD1E"}},
      {"L\"\xE2\x98x\xFF\" L'\xED\xA0\x80'",
       {"W:\\u00E2\\u0098x\\u00FF", "W:\\u00ED\\u00A0\\u0080"}},
      {"L\"\xE2\\\xC3\xA9\" \"\xC3\xA9\"",
       {"W:\\u00E2\\u00E9", "S:\\xC3\\xA9"}},
  };
  for (const auto& c : cases) {
    for (size_t block : {0, 1}) {
      SCOPED_TRACE(std::string("input: ") + c.input);
      Result r = scan_bytes(c.input, false, block);
      EXPECT_EQ(r.status, 0) << r.error;
      EXPECT_EQ(r.tokens, c.tokens);
    }
  }
}

TEST_F(LexerTest, LineCounting) {
  struct LineCase {
    const char* input;
    std::vector<int> lines;
  } cases[] = {
      // \r\n and \n\r count once; \n\n and \r\r twice.
      {"a\nb\r\nc\n\rd\re\n\nf\r\rg", {1, 2, 3, 4, 5, 7, 9}},
      {"[[x\r\ny]] z", {2, 2}},
      {"[[\n\nx]] z", {3, 3}},
      {"--[[\n\n]] w", {3}},
      {"-- c\r\nv", {2}},
      {"\"a\\\r\nb\" q", {2, 2}},
      {"L\"a\\\n\rb\" q", {2, 2}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.input);
    Result r = scan_all(c.input);
    EXPECT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.lines, c.lines);
  }
}

TEST_F(LexerTest, StringLiteralContinuesAcrossEscapedNewline) {
  // Both newline forms end up as a single 0A in the value; the \r of the second one leaves no
  // trace.
  Result r = scan_all("\"a\\\nb\" L\"c\\\r\nd\"");
  EXPECT_EQ(r.tokens, (std::vector<std::string>{"S:a\\x0Ab", "W:c\\u000Ad"}));
}

struct ErrorCase {
  std::string input;
  const char* message;
};

// The near part depends on where the scan stopped: the end of input reads <eof>, while a bare
// newline or a bad escape shows the literal as far as it was stored, without the escape. Decimal
// escapes end at 255 in wide strings as well. 0X1g is refused as one malformed number, although
// the token table splits 0x1g into 1 and g.
TEST_F(LexerTest, ErrorMessages) {
  const ErrorCase cases[] = {
      {"x = \"abc", "test:1: unfinished string near '<eof>'"},
      {"x = \"abc\ny\"", "test:1: unfinished string near '\"abc'"},
      {"\"\\", "test:1: unfinished string near '<eof>'"},
      {"\n\"\\256\"", "test:2: escape sequence too large near '\"'"},
      {"'ab\\300'", "test:1: escape sequence too large near ''ab'"},
      {"[[abc", "test:1: unfinished long string near '<eof>'"},
      {"[[a\nb", "test:2: unfinished long string near '<eof>'"},
      {"--[[abc", "test:1: unfinished long comment near '<eof>'"},
      {"--[==[abc]]", "test:1: unfinished long comment near '<eof>'"},
      {"x = [[ [[ ]]", "test:1: nesting of [[...]] is deprecated near '['"},
      {"--[[ [[ ]]", "test:1: nesting of [[...]] is deprecated near '['"},
      {"[==x", "test:1: invalid long string delimiter near '[=='"},
      {"[=", "test:1: invalid long string delimiter near '[='"},
      {"3x", "test:1: malformed number near '3x'"},
      {"1e", "test:1: malformed number near '1e'"},
      {"1..2", "test:1: malformed number near '1..2'"},
      {"a = 2.5.1", "test:1: malformed number near '2.5.1'"},
      {"0X1g", "test:1: malformed number near '0X1g'"},
      {".5_", "test:1: malformed number near '.5_'"},
      {"L\"abc\nx\"", "test:1: unfinished string near 'L\"abc'"},
      {"L'\\999'", "test:1: escape sequence too large near 'L''"},
      {"L\"ab\\300\"", "test:1: escape sequence too large near 'L\"ab'"},
      {"L\"abc", "test:1: unfinished string near '<eof>'"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    Result r = scan_all(c.input);
    EXPECT_EQ(r.status, LUA_ERRSYNTAX);
    EXPECT_EQ(r.error, c.message);
  }
}

// Texts that only 16-bit input can hold: characters above 255.
TEST_F(LexerTest, CharactersBeyondEightBits) {
  // Narrow literals keep the low byte of each unit: 0141 gives 41, which is A, and 2062 gives 62,
  // which is b. An unpaired surrogate has no UTF-8 form, so the message shows U+FFFD, the bytes EF
  // BF BD, in its place.
  struct WideCase {
    std::u16string input;
    std::vector<std::string> tokens;
    const char* error;  // null: no error
  } cases[] = {
      {u"\"\u0141\u2062\"", {"S:Ab"}, nullptr},  // low 8 bits kept
      {u"[[\u0142]]", {"S:B"}, nullptr},
      {u"L\"\u263A\u0041\" L'\uFFFF'", {"W:\\u263AA", "W:\\uFFFF"}, nullptr},
      {u"L\"\\\u263A\"", {"W:\\u263A"}, nullptr},  // escaped: kept as is
      {u"-- \u263A\nx --[[\u263A]] y", {"N:x", "N:y"}, nullptr},
      {u"x = \u0100", {}, "test:1: invalid wide char"},
      {u"\nabc\u4E2D", {}, "test:2: invalid wide char"},
      // the message shows the literal in UTF-8
      {u"L\"\u263Ab\n\"",
       {},
       "test:1: unfinished string near 'L\"\xE2\x98\xBA"
       "b'"},
      {u"L\"\xD800\n\"",
       {},
       "test:1: unfinished string near 'L\"\xEF\xBF\xBD'"},
  };
  for (const WideCase& c : cases) {
    for (size_t block : {0, 1}) {
      Result r = scan_bytes(utf16le(c.input), true, block);
      if (c.error == nullptr) {
        EXPECT_EQ(r.status, 0) << r.error;
        EXPECT_EQ(r.tokens, c.tokens);
      } else {
        // Tokens are not compared here. Those before the error, such as x and = in the first
        // failing input, are in the result all the same, so the empty lists in the table don't
        // mean that none were read.
        EXPECT_EQ(r.status, LUA_ERRSYNTAX);
        EXPECT_EQ(r.error, c.error);
      }
    }
  }
}

TEST_F(LexerTest, OddByteAtEndOfWideTextEndsTheInput) {
  // The length is given because the text holds a zero byte. The first two bytes form the unit for
  // a; the lone third byte is half a unit and must not turn into a token.
  Result r = scan_bytes(std::string("a\0b", 3), true, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.tokens, std::vector<std::string>{"N:a"});
}

TEST_F(LexerTest, ReservedWordsAreInternedAndFixed) {
  for (int i = 0; i < NUM_RESERVED; i++) {
    StringObject* s = str_new(L, lex_token_names[i]);
    // reserved_index counts from one, so the word at place 0 of lex_token_names carries 1. Nothing
    // has been scanned yet, so the words must have been set up along with the state.
    EXPECT_EQ(s->reserved_index, i + 1) << lex_token_names[i];
    EXPECT_NE(s->marks & MARK_BIT(MARK_FIXED), 0) << lex_token_names[i];
  }
  // Names are found by subtracting FIRST_RESERVED from the token, so the token constants and the
  // name table must keep the same order, with <eof> last and a null after it.
  EXPECT_STREQ(lex_token_names[TK_EOS - FIRST_RESERVED], "<eof>");
  EXPECT_EQ(lex_token_names[TK_EOS - FIRST_RESERVED + 1], nullptr);
}

TEST_F(LexerTest, LookaheadIsHandedOutByNext) {
  std::vector<int> seen;
  Result r = scan_bytes("a\n= b", false, 0, nullptr, [&](ScanState* ls) {
    lex_next(ls);
    seen.push_back(ls->t.token);
    lex_lookahead(ls);
    seen.push_back(ls->lookahead.token);
    seen.push_back(ls->t.token);  // current token unchanged
    lex_next(ls);
    seen.push_back(ls->t.token);
    // TK_EOS in the lookahead slot stands for an empty slot.
    seen.push_back(ls->lookahead.token);  // slot empty again
    seen.push_back(ls->lastline);
    lex_next(ls);
    seen.push_back(ls->t.token);
  });
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(seen,
            (std::vector<int>{TK_NAME, '=', TK_NAME, '=', TK_EOS, 2, TK_NAME}));
}

TEST_F(LexerTest, NamesAndStringsAreAnchoredInTheConstantTable) {
  bool anchored = false;
  Result r = scan_bytes(
      "abc 'def' L\"g\" while", false, 0, nullptr, [&](ScanState* ls) {
        // The checks belong inside the body, while the table is still on the stack. A name or
        // string counts as anchored when its key holds a boolean in that table.
        for (int i = 0; i < 4; i++) lex_next(ls);
        TableObject* h = ls->fs->h;
        const char16_t g[] = u"g";
        anchored =
            val_isboolean(tab_get_string(h, str_literal(ls->L, "abc"))) &&
            val_isboolean(tab_get_string(h, str_literal(ls->L, "def"))) &&
            val_isboolean(tab_get_wstring(
                h, strtab_intern_wide(ls->L,
                                      reinterpret_cast<const wchar16*>(g), 1)));
      });
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_TRUE(anchored);
}

// A decimal point other than '.' (as a locale may have set it earlier)
// fails the first conversion; the retry takes the locale's point.
TEST_F(LexerTest, DecimalPointRetryUsesTheLocale) {
  // The setup plants a comma, so 3.25 can't convert at first. The value shows that the retry
  // worked, and the point read back shows that the locale's one was stored. This needs the test
  // program to run in a locale whose point is a dot.
  char point = 0;
  double value = 0;
  Result r = scan_bytes(
      "3.25", false, 0, [](ScanState* ls) { ls->decpoint = ','; },
      [&](ScanState* ls) {
        lex_next(ls);
        value = ls->t.seminfo.r;
        point = ls->decpoint;
      });
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(value, 3.25);
  EXPECT_EQ(point, '.');
}

TEST_F(LexerTest, TooManyLines) {
  // Starting at 2147483643, one newline gives 2147483644 and passes, while the second reaches
  // 2147483645 and raises the error. With no token read yet the message has no near part; after =
  // it names that token.
  auto near_limit = [](ScanState* ls) { ls->linenumber = 2147483643; };
  Result r = scan_bytes("\n\nx", false, 0, near_limit);
  EXPECT_EQ(r.status, LUA_ERRSYNTAX);
  EXPECT_EQ(r.error, "test:2147483645: chunk has too many lines");
  r = scan_bytes("\n= \n", false, 0, near_limit);
  EXPECT_EQ(r.error, "test:2147483645: chunk has too many lines near '='");
  r = scan_bytes("\nx", false, 0, near_limit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, std::vector<int>{2147483644});
}

TEST_F(LexerTest, TokenText) {
  // No token is read here: the texts depend on the token number alone. Printable characters stand
  // for themselves and control characters are spelled char(n).
  Result r = scan_bytes("", false, 0, nullptr, [&](ScanState* ls) {
    EXPECT_STREQ(lex_token_text(ls, '+'), "+");
    EXPECT_STREQ(lex_token_text(ls, '\n'), "char(10)");
    EXPECT_STREQ(lex_token_text(ls, TK_CONTINUE), "continue");
    EXPECT_STREQ(lex_token_text(ls, TK_WSTRING), "<wstring>");
    EXPECT_STREQ(lex_token_text(ls, TK_BXOR), "^^");
  });
  EXPECT_EQ(r.status, 0);
}

// Names, numbers and narrow strings are quoted as written in the source, delimiters included,
// whereas a wide string appears only as <wstring>. lex_next has to come first, since the error
// names the current token.
TEST_F(LexerTest, SyntaxErrorNamesTheCurrentToken) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"abc", "test:1: oops near 'abc'"},
      {"\n  12.5", "test:2: oops near '12.5'"},
      {"[==[x]==]", "test:1: oops near '[==[x]==]'"},
      {"L'w'", "test:1: oops near '<wstring>'"},
      {"<<", "test:1: oops near '<<'"},
      {"", "test:1: oops near '<eof>'"},
  };
  for (const Case& c : cases) {
    Result r = scan_bytes(c.input, false, 0, nullptr, [](ScanState* ls) {
      lex_next(ls);
      lex_syntax_error(ls, "oops");
    });
    EXPECT_EQ(r.status, LUA_ERRSYNTAX);
    EXPECT_EQ(r.error, c.message);
  }
  Result r = scan_bytes("x", false, 0, nullptr, [](ScanState* ls) {
    lex_next(ls);
    // Token 0 leaves the near part out, even though x is the current token.
    lex_error(ls, "plain", 0);
  });
  EXPECT_EQ(r.error, "test:1: plain");
}

// Through the loader: FF FE selects 16-bit text.
TEST_F(LexerTest, WideChunkThroughTheLoader) {
  BlockReader reader;
  // FF FE is the byte order mark U+FEFF in little-endian order. The stream's flag isn't touched
  // here, so the loader has to recognise the mark, drop it and switch to 16-bit reading by itself.
  reader.bytes = "\xFF\xFE" + utf16le(u"return 0x10, L'a\u263A', 'c' .. 1");
  ASSERT_EQ(lua_load(L, read_blocks, &reader, "=wide"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 3, 0), 0);
  EXPECT_EQ(lua_tonumber(L, -3), 16);
  EXPECT_EQ(lua_type(L, -2), LUA_TWIDESTRING);
  EXPECT_STREQ(lua_tostring(L, -1), "c1");
  lua_pop(L, 3);

  // A fresh reader, as the first one's position stands at its end. A failed load leaves just the
  // message on the stack, where a good one leaves the function.
  BlockReader bad;
  bad.bytes = "\xFF\xFE" + utf16le(u"x = 'open");
  EXPECT_EQ(lua_load(L, read_blocks, &bad, "=wide"), LUA_ERRSYNTAX);
  EXPECT_STREQ(lua_tostring(L, -1), "wide:1: unfinished string near '<eof>'");
  lua_pop(L, 1);
}

}  // namespace
