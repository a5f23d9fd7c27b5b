/*
 * Turns Lua values, names and program output into protocol text, and takes message text apart
 * again. The writers escape whatever could end or break a quoted text, each by its own rules for
 * line feeds and bytes above 127. A Reader walks the input once from front to back: Messages reads
 * a name and its arguments, List and Item call each other for nested tables, and the string
 * readers resolve escapes. Nothing is shared between calls, and a syntax error ends the walk with
 * false.
 */
#include "debugger/debug_text.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "lua.h"

namespace {

bool printable(unsigned c) { return c >= 0x20 && c < 0x7F; }

// The escapes shared by both string kinds for the characters 7 to 13.
const char kControlEscapes[] = "abtnvfr";

// Takes codes up to 0xFFFF, all that four hexadecimal digits can give. For example 0xE9 becomes
// the bytes C3 A9 and 0x20AC becomes E2 82 AC. The halves of a surrogate pair are not joined; each
// becomes three bytes of its own.
void append_utf8(std::string* out, unsigned c) {
  if (c < 0x80) {
    out->push_back((char)c);
  } else if (c < 0x800) {
    out->push_back((char)(0xC0 | (c >> 6)));
    out->push_back((char)(0x80 | (c & 0x3F)));
  } else {
    out->push_back((char)(0xE0 | (c >> 12)));
    out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    out->push_back((char)(0x80 | (c & 0x3F)));
  }
}

// A string's characters between double quotes: 7 to 13 as their letter
// escapes, the quote and the backslash escaped, printable characters
// (below 256 for wide strings) as they are, anything else in hexadecimal.
template <class Unit>
std::string quoted_text(const Unit* s, size_t len, const char* open,
                        int hex_digits) {
  std::string out = open;
  char buf[16];
  for (size_t i = 0; i < len; i++) {
    // Unit has to be an unsigned type: a negative char would turn into a huge code here.
    unsigned c = s[i];
    if (c >= 7 && c <= 13) {
      out += '\\';
      // The table starts at code 7, so a line feed (10) picks index 3, the letter n.
      out += kControlEscapes[c - 7];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 256 && printable(c)) {
      out += (char)c;
    } else {
      // The fixed width keeps a following character apart from the escape: byte 0xE9 gives \xe9,
      // the same code in a wide string \x00e9, and QuotedString stops after two or four digits
      // accordingly.
      snprintf(buf, sizeof buf, "\\x%0*x", hex_digits, c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

std::string debug_value_text(lua_State* L, int idx) {
  char buf[64];
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
      return "'!!!NIL!!!'";
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER:
      // Sixteen digits hide the last bits of a double: 0.1 + 0.2 shows as 0.3.
      snprintf(buf, sizeof buf, "%.16g", (double)lua_tonumber(L, idx));
      return buf;
    case LUA_TSTRING: {
      size_t len = 0;
      // lua_tolstring would change a number on the stack into a string in place; this case is
      // reached for real strings only, so showing a value does not alter it. The length is passed
      // on so that embedded zero bytes are shown too.
      const char* s = lua_tolstring(L, idx, &len);
      return quoted_text(reinterpret_cast<const unsigned char*>(s), len, "\"",
                         2);
    }
    case LUA_TWIDESTRING: {
      size_t len = 0;
      const unsigned short* s = lua_tolwstring(L, idx, &len);
      return quoted_text(s, s != nullptr ? len : 0, "L\"", 4);
    }
    case LUA_TTABLE:
      return "'!!!TABLE!!!'";
    case LUA_TFUNCTION:
      return lua_iscfunction(L, idx) ? "'!!!CFUNCTION!!!'" : "'!!!FUNCTION!!!'";
    case LUA_TUSERDATA:
      return "'!!!USERDATA!!!'";
    default:  // light userdata, thread
      return std::string();
  }
}

// A null name gives an empty string. Only the ASCII letters change, whatever the locale, so UTF-8
// bytes stay intact.
std::string debug_normalise_name(const char* name) {
  std::string out = name != nullptr ? name : "";
  for (char& c : out) {
    if (c == '\\')
      c = '/';
    else if (c >= 'A' && c <= 'Z')
      c = (char)(c - 'A' + 'a');
  }
  return out;
}

// Looks for '/' only, so the name has to be normalised first. A name ending in '/' gives an empty
// string.
std::string debug_short_name(const std::string& normalised) {
  size_t slash = normalised.rfind('/');
  return slash == std::string::npos ? normalised : normalised.substr(slash + 1);
}

std::string debug_escape_name(const std::string& name, char quote) {
  std::string out;
  char buf[8];
  // Read as unsigned so that bytes from 0x80 up miss the control test and pass through unchanged.
  for (unsigned char c : name) {
    if (c == (unsigned char)quote || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c == 0x7F) {
      // Always three digits, so a digit that follows is not taken into the escape: a line feed and
      // then 5 gives \0105, read back as 010 and 5.
      snprintf(buf, sizeof buf, "\\%03d", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  return out;
}

// Unlike debug_escape_name and debug_quote, this also writes bytes from 0x80 up as decimal
// escapes, and a line feed stays a real line feed behind its backslash.
std::string debug_output_text(const char* text, size_t len) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c == '\n' || c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (printable(c)) {
      out += (char)c;
    } else {
      snprintf(buf, sizeof buf, "\\%03d", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c == '\n') {
      // Written as the letter escape, so the literal stays on one line.
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      snprintf(buf, sizeof buf, "\\%03d", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------
// Message reader

namespace {

// Item and List recurse once per nested table, so this bounds the stack use. Depth counts from 0:
// 32 tables inside each other are read, a 33rd makes the message malformed.
const int kMaxNesting = 32;

// Reads a range that needs no terminating zero: p_ is compared with end_ before a character is
// looked at. The text is not copied and has to outlive the reader.
class Reader {
 public:
  Reader(const char* text, size_t len) : p_(text), end_(text + len) {}

  bool Messages(std::vector<DebugMessage>* out) {
    for (;;) {
      SkipSpace();
      if (p_ == end_) return true;
      DebugMessage m;
      if (!Name(&m.name)) return false;
      SkipSpace();
      if (p_ < end_ && *p_ == '=') {
        p_++;
        SkipSpace();
        DebugTextItem t;
        // An assignment takes a table only, which becomes the single argument; Item relies on the
        // caller having checked that a character is left.
        if (p_ == end_ || *p_ != '{' || !Item(&t, 0)) return false;
        m.args.push_back(std::move(t));
      } else if (p_ < end_ && *p_ == '(') {
        p_++;
        if (!List(')', &m.args, 0)) return false;
      } else {
        return false;
      }
      // Appended only once complete, so a fault leaves just the whole messages before it in the
      // result.
      out->push_back(std::move(m));
      SkipSpace();
      if (p_ < end_ && *p_ == ';') p_++;
    }
  }

 private:
  static bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' ||
           c == '-';
  }

  void SkipSpace() {
    while (p_ < end_ &&
           (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      p_++;
  }

  // Signs count as word characters for numbers such as 1e-5, but they end a name.
  bool Name(std::string* out) {
    const char* start = p_;
    while (p_ < end_ && IsWordChar(*p_) && *p_ != '+' && *p_ != '-') p_++;
    if (p_ == start) return false;
    out->assign(start, (size_t)(p_ - start));
    return true;
  }

  // Elements separated by ',' or ';' up to `close`; empty elements are
  // kept except after a trailing separator.
  bool List(char close, std::vector<DebugTextItem>* out, int depth) {
    for (;;) {
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == close) {
        p_++;
        return true;
      }
      DebugTextItem item;
      // The separator is not consumed here but by the test below, so "1,,2,)" gives 1, an empty
      // element and 2, and nothing for the last comma.
      if (*p_ == ',' || *p_ == ';') {
        item.kind = DebugTextItem::EMPTY;
      } else if (!Item(&item, depth)) {
        return false;
      }
      out->push_back(std::move(item));
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',' || *p_ == ';') {
        p_++;
        continue;
      }
      // Anything but a separator or the closing character is malformed; the closing one is
      // consumed at the top of the loop.
      if (*p_ != close) return false;
    }
  }

  bool Item(DebugTextItem* item, int depth) {
    const char* start = p_;
    char c = *p_;
    bool ok;
    if (c == '{') {
      if (depth >= kMaxNesting) return false;
      p_++;
      item->kind = DebugTextItem::TABLE;
      ok = List('}', &item->fields, depth + 1);
    } else if (c == '"' || c == '\'') {
      ok = QuotedString(item, false);
    } else if (c == 'L' && p_ + 1 < end_ && (p_[1] == '"' || p_[1] == '\'')) {
      p_++;
      ok = QuotedString(item, true);
    } else if (c == '[' && p_ + 1 < end_ && (p_[1] == '[' || p_[1] == '=')) {
      ok = LongString(item);
    } else if (IsWordChar(c)) {
      while (p_ < end_ && IsWordChar(*p_)) p_++;
      item->value.assign(start, (size_t)(p_ - start));
      // The first character alone decides, so -x counts as a number as well.
      bool numeric = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
      item->kind = numeric ? DebugTextItem::NUMBER : DebugTextItem::WORD;
      ok = true;
    } else {
      ok = false;
    }
    // Covers the element with its quotes, prefix and braces. For a table, value stays empty and
    // this holds the source.
    if (ok) item->text.assign(start, (size_t)(p_ - start));
    return ok;
  }

  bool QuotedString(DebugTextItem* item, bool wide) {
    char quote = *p_++;
    item->kind = DebugTextItem::STRING;
    item->wide = wide;
    std::string& v = item->value;
    while (p_ < end_ && *p_ != quote) {
      char c = *p_++;
      // A bare line feed ends the string as malformed; one behind a backslash is accepted further
      // down, which is how debug_output_text writes it.
      if (c == '\n') return false;
      if (c != '\\') {
        v.push_back(c);
        continue;
      }
      if (p_ == end_) return false;
      c = *p_++;
      static const char kNames[] = "abfnrtv";
      static const char kValues[] = "\a\b\f\n\r\t\v";
      const char* simple = strchr(kNames, c);
      // strchr also finds the terminator of kNames, so a zero byte is kept out of this branch.
      if (c != '\0' && simple != nullptr) {
        v.push_back(kValues[simple - kNames]);
      } else if (c == 'x') {
        unsigned code = 0;
        int digits = 0;
        int limit = wide ? 4 : 2;
        while (digits < limit && p_ < end_ && isxdigit((unsigned char)*p_)) {
          char h = *p_++;
          // For example \x4A is 4 * 16 + 10 = 74, the letter J.
          code = code * 16 + (unsigned)(h <= '9'   ? h - '0'
                                        : h <= 'F' ? h - 'A' + 10
                                                   : h - 'a' + 10);
          digits++;
        }
        if (digits == 0) return false;
        if (wide)
          append_utf8(&v, code);
        else
          v.push_back((char)code);
      } else if (c >= '0' && c <= '9') {
        unsigned code = (unsigned)(c - '0');
        for (int i = 0; i < 2 && p_ < end_ && *p_ >= '0' && *p_ <= '9'; i++)
          code = code * 10 + (unsigned)(*p_++ - '0');
        // Three digits can reach 999, but the result has to fit one byte.
        if (code > 255) return false;
        v.push_back((char)code);
      } else {
        v.push_back(c);  // \\ \" \' and a backslash before a line feed
      }
    }
    if (p_ == end_) return false;
    p_++;
    return true;
  }

  bool LongString(DebugTextItem* item) {
    p_++;  // '['
    size_t level = 0;
    while (p_ < end_ && *p_ == '=') {
      level++;
      p_++;
    }
    if (p_ == end_ || *p_ != '[') return false;
    p_++;
    // The closing bracket needs as many equals signs as the opening one: [==[ ends at the first
    // ]==], and a ]] in between belongs to the text.
    std::string close = "]" + std::string(level, '=') + "]";
    const char* found = nullptr;
    for (const char* q = p_; q + close.size() <= end_; q++) {
      if (memcmp(q, close.data(), close.size()) == 0) {
        found = q;
        break;
      }
    }
    if (found == nullptr) return false;
    item->kind = DebugTextItem::STRING;
    // Taken byte for byte: escapes are not resolved, and a line feed right after the opening
    // bracket is kept.
    item->value.assign(p_, (size_t)(found - p_));
    p_ = found + close.size();
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// Appends to out without clearing it first.
bool debug_parse_messages(const char* text, size_t len,
                          std::vector<DebugMessage>* out) {
  Reader r(text, len);
  return r.Messages(out);
}
