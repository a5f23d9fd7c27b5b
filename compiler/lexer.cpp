// The lexer.
//
// Characters come from the input stream one byte at a time, or, for 16-bit
// script text, one little-endian unit at a time; everything above works on
// the resulting int (-1 at end of input), so both kinds of text give the
// same tokens.  Characters above 255 are allowed only inside strings and
// comments.  Inside wide-string literals of 8-bit text the bytes are read
// as UTF-8, so a literal means the characters the editor showed.
//
// The text of the token being scanned collects in the token buffer; it is
// what error messages show after "near".  Names and strings are interned
// and anchored in the constant-lookup table of the function being compiled
// so that the collector keeps them while the compiler runs.
#include "compiler/lexer.h"

#include <ctype.h>
#include <locale.h>
#include <string.h>

#include "compiler/parser.h"
#include "core/call.h"
#include "core/strings.h"
#include "core/table.h"
#include "core/utf8.h"

const char* const lex_token_names[] = {
    "and",      "break",  "continue", "do",        "else", "elseif", "end",
    "false",    "for",    "function", "if",        "in",   "local",  "nil",
    "not",      "or",     "repeat",   "return",    "then", "true",   "until",
    "while",    "..",     "...",      "==",        ">=",   "<=",     "~=",
    "<number>", "<name>", "<string>", "<wstring>", "<<",   ">>",     "^^",
    "<eof>",    nullptr};

static_assert(sizeof(lex_token_names) / sizeof(lex_token_names[0]) ==
                  TK_EOS - FIRST_RESERVED + 2,
              "one name per token code, then the null entry");

namespace {

// Largest token buffer that may still be doubled.
constexpr size_t kMaxBuffer = 2147483645;
// Line count at which a chunk is refused.
constexpr int kMaxLines = 2147483645;
// Size of the chunk-name buffer in messages.
constexpr size_t kMaxSource = 80;
constexpr size_t kMinBuffer = 32;

// Character classes; anything outside 0..255 (end of input, wide
// characters) is in none of them.
inline bool is_byte(int c) { return c >= 0 && c <= 255; }
inline bool c_digit(int c) { return c >= '0' && c <= '9'; }
inline bool c_alpha(int c) { return is_byte(c) && isalpha(c); }
inline bool c_alnum(int c) { return is_byte(c) && isalnum(c); }
inline bool c_space(int c) { return is_byte(c) && isspace(c); }
inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool is_newline(int c) { return c == '\n' || c == '\r'; }

inline void next(ScanState* ls) {
  InputStream* z = ls->z;
  if (!z->is_wide) {
    ls->current = stream_getc(z);
    return;
  }
  int lo = stream_getc(z);
  if (lo == STREAM_EOS) {
    ls->current = STREAM_EOS;
    return;
  }
  int hi = stream_getc(z);
  ls->current = (hi == STREAM_EOS) ? STREAM_EOS : lo | (hi << 8);
}

void grow_buffer(ScanState* ls) {
  GrowBuffer* b = ls->buff;
  if (b->capacity > kMaxBuffer) lex_error(ls, "lexical element too long", 0);
  size_t size = b->capacity * 2;
  if (size < kMinBuffer) size = kMinBuffer;
  buffer_resize(ls->L, b, size);
}

// Stores one byte (the low 8 bits of c).
inline void save(ScanState* ls, int c) {
  GrowBuffer* b = ls->buff;
  if (b->n + 1 > b->capacity) grow_buffer(ls);
  b->buffer[b->n++] = (char)c;
}

// Stores one 16-bit unit in machine order (wide-string literals).
inline void save16(ScanState* ls, unsigned u) {
  save(ls, (int)(u & 0xff));
  save(ls, (int)(u >> 8));
}

inline void save_and_next(ScanState* ls) {
  save(ls, ls->current);
  next(ls);
}

inline void reset_buffer(ScanState* ls) { ls->buff->n = 0; }

bool check_next(ScanState* ls, const char* set) {
  int c = ls->current;
  if (c <= 0 || c > 255 || strchr(set, c) == nullptr) return false;
  save_and_next(ls);
  return true;
}

// Counts one line; a \n\r or \r\n pair is one line break.
void inc_line(ScanState* ls) {
  int old = ls->current;
  next(ls);
  if (is_newline(ls->current) && ls->current != old) next(ls);
  if (++ls->linenumber >= kMaxLines)
    lex_syntax_error(ls, "chunk has too many lines");
}

// Text shown after "near" for a token.
const char* near_text(ScanState* ls, int token) {
  switch (token) {
    case TK_NAME:
    case TK_STRING:
    case TK_NUMBER:
      save(ls, '\0');
      return ls->buff->buffer;
    default:
      return lex_token_text(ls, token);
  }
}

// The buffer of a wide-string literal holds 16-bit units (the delimiter
// first).  For an error message it is rewritten as 8-bit text: L, the
// delimiter and the characters read so far, in UTF-8.
[[noreturn]] void wide_string_error(ScanState* ls, const char* msg) {
  GrowBuffer* b = ls->buff;
  size_t units = b->n / 2;
  const size_t unit_bytes = 2 * units;
  // One byte more for the 'L', one for the terminator added by near_text.
  size_t bytes = utf8_bytes_needed(reinterpret_cast<const wchar16*>(b->buffer),
                                   units, true, nullptr);
  if (b->capacity < unit_bytes + bytes + 2)
    buffer_resize(ls->L, b, unit_bytes + bytes + 2);
  utf8_from_units(reinterpret_cast<const wchar16*>(b->buffer), units,
                  b->buffer + unit_bytes);
  memmove(b->buffer + 1, b->buffer + unit_bytes, bytes);
  b->buffer[0] = 'L';
  b->n = bytes + 1;
  lex_error(ls, msg, TK_STRING);
}

// Stores the character at the current byte of 8-bit text, read as UTF-8,
// as one unit or a surrogate pair.  Bytes that do not form a valid
// sequence keep their old meaning, one unit each.  Only continuation bytes
// are consumed after the first, so whatever ends a broken sequence is read
// again as a character of its own.
void save_utf8(ScanState* ls) {
  unsigned char bytes[UTF8_MAX_BYTES];
  int want = utf8_sequence_length((unsigned char)ls->current);
  size_t count = 0;
  do {
    bytes[count++] = (unsigned char)ls->current;
    next(ls);
  } while ((int)count < want && ls->current >= 0x80 && ls->current <= 0xBF);
  Utf8Char ch = utf8_decode(bytes, count);
  if (ch.valid && ch.length == count) {
    wchar16 units[2];
    int n = utf16_encode(ch.code, units);
    for (int i = 0; i < n; i++) save16(ls, units[i]);
  } else {
    for (size_t i = 0; i < count; i++) save16(ls, bytes[i]);
  }
}

// Stores the current character of a wide-string literal and moves on.
inline void save16_and_next(ScanState* ls) {
  if (!ls->z->is_wide && ls->current >= 0x80) {
    save_utf8(ls);
    return;
  }
  save16(ls, (unsigned)ls->current);
  next(ls);
}

// Counts the '=' of a long bracket at [ or ]; returns the level, or
// -(level) - 1 when the second bracket does not follow.
int skip_sep(ScanState* ls) {
  int count = 0;
  int s = ls->current;
  save_and_next(ls);
  while (ls->current == '=') {
    save_and_next(ls);
    count++;
  }
  return (ls->current == s) ? count : (-count) - 1;
}

// Long string (seminfo given) or long comment at the second '['.
void read_long_string(ScanState* ls, SemInfo* seminfo, int sep) {
  save_and_next(ls);                          // second '['
  if (is_newline(ls->current)) inc_line(ls);  // a first newline is skipped
  for (;;) {
    switch (ls->current) {
      case STREAM_EOS:
        lex_error(
            ls, seminfo ? "unfinished long string" : "unfinished long comment",
            TK_EOS);
      case '[':
        if (skip_sep(ls) == sep) {
          save_and_next(ls);
          if (sep == 0) lex_error(ls, "nesting of [[...]] is deprecated", '[');
        }
        break;
      case ']':
        if (skip_sep(ls) == sep) {
          save_and_next(ls);
          goto done;
        }
        break;
      case '\n':
      case '\r':
        save(ls, '\n');
        inc_line(ls);
        if (!seminfo) reset_buffer(ls);  // comments need no text
        break;
      default:
        if (seminfo)
          save_and_next(ls);
        else
          next(ls);
    }
  }
done:
  if (seminfo) {
    size_t skip = 2 + (size_t)sep;
    seminfo->ts =
        lex_new_string(ls, ls->buff->buffer + skip, ls->buff->n - 2 * skip);
  }
}

// Reads a decimal escape (1 to 3 digits) at its first digit.
int read_decimal_escape(ScanState* ls) {
  int c = 0;
  int i = 0;
  do {
    c = 10 * c + (ls->current - '0');
    next(ls);
  } while (++i < 3 && c_digit(ls->current));
  return c;
}

// Reads up to max hexadecimal digits after \x.
unsigned read_hex_escape(ScanState* ls, int max) {
  unsigned v = 0;
  for (int i = 0; i < max; i++) {
    int d = hex_value(ls->current);
    if (d < 0) break;
    v = v * 16 + (unsigned)d;
    next(ls);
  }
  return v;
}

// Value of a simple escape letter, or -1.
int simple_escape(int c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return -1;
  }
}

void read_string(ScanState* ls, int del, SemInfo* seminfo) {
  save_and_next(ls);  // delimiter
  while (ls->current != del) {
    switch (ls->current) {
      case STREAM_EOS:
        lex_error(ls, "unfinished string", TK_EOS);
      case '\n':
      case '\r':
        lex_error(ls, "unfinished string", TK_STRING);
      case '\\': {
        next(ls);  // the backslash is not kept
        int c = ls->current;
        int e = simple_escape(c);
        if (e >= 0) {
          next(ls);
          save(ls, e);
        } else if (c == 'x') {
          next(ls);
          save(ls, (int)read_hex_escape(ls, 2));
        } else if (is_newline(c)) {
          save(ls, '\n');
          inc_line(ls);
        } else if (c == STREAM_EOS) {
          // reported as unfinished by the loop
        } else if (c_digit(c)) {
          int v = read_decimal_escape(ls);
          if (v > 255) lex_error(ls, "escape sequence too large", TK_STRING);
          save(ls, v);
        } else {
          save_and_next(ls);  // \\, \", \' and any other character
        }
        break;
      }
      default:
        save_and_next(ls);
    }
  }
  save_and_next(ls);  // delimiter
  seminfo->ts = lex_new_string(ls, ls->buff->buffer + 1, ls->buff->n - 2);
}

// Wide-string literal at its delimiter (the L is already consumed).  In
// 16-bit text every character is one unit; in 8-bit text the characters
// are read as UTF-8 (see save_utf8).
void read_wstring(ScanState* ls, int del, SemInfo* seminfo) {
  reset_buffer(ls);
  save16(ls, (unsigned)del);
  next(ls);
  while (ls->current != del) {
    switch (ls->current) {
      case STREAM_EOS:
        lex_error(ls, "unfinished string", TK_EOS);
      case '\n':
      case '\r':
        wide_string_error(ls, "unfinished string");
      case '\\': {
        next(ls);
        int c = ls->current;
        int e = simple_escape(c);
        if (e >= 0) {
          next(ls);
          save16(ls, (unsigned)e);
        } else if (c == 'x') {
          next(ls);
          save16(ls, read_hex_escape(ls, 4));
        } else if (is_newline(c)) {
          save16(ls, '\n');
          inc_line(ls);
        } else if (c == STREAM_EOS) {
          // reported as unfinished by the loop
        } else if (c_digit(c)) {
          int v = read_decimal_escape(ls);
          if (v > 255) wide_string_error(ls, "escape sequence too large");
          save16(ls, (unsigned)v);
        } else {
          save16_and_next(ls);  // \\, \", \' and any other character
        }
        break;
      }
      default:
        save16_and_next(ls);
    }
  }
  next(ls);  // closing delimiter
  // The buffer comes from the allocator, so its units are aligned.
  const wchar16* units = reinterpret_cast<const wchar16*>(ls->buff->buffer);
  seminfo->wts = lex_new_wstring(ls, units + 1, ls->buff->n / 2 - 1);
}

// A numeral starting 0x: at most 8 characters after the x, the first one
// whatever it is (a non-digit adds nothing), the others only while they are
// hexadecimal digits.  The 32-bit result is signed.
void read_hex_numeral(ScanState* ls, SemInfo* seminfo) {
  save_and_next(ls);  // x
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    int c = ls->current;
    int d = hex_value(c);
    if (d < 0 && (i > 0 || c == STREAM_EOS || is_newline(c))) break;
    save_and_next(ls);
    if (d >= 0) v = v * 16 + (uint32_t)d;
  }
  seminfo->r = (v & 0x80000000u) ? (lua_Number)v - 4294967296.0 : (lua_Number)v;
}

void replace_char(ScanState* ls, char from, char to) {
  GrowBuffer* b = ls->buff;
  for (size_t k = b->n; k-- > 0;)
    if (b->buffer[k] == from) b->buffer[k] = to;
}

// A numeral at its first digit, or after a '.' already in the buffer.
void read_numeral(ScanState* ls, SemInfo* seminfo, bool after_dot) {
  if (!after_dot && ls->current == '0') {
    save_and_next(ls);
    if (ls->current == 'x') {
      read_hex_numeral(ls, seminfo);
      return;
    }
  }
  while (c_digit(ls->current) || ls->current == '.') save_and_next(ls);
  if (check_next(ls, "Ee")) check_next(ls, "+-");
  while (c_alnum(ls->current) || ls->current == '_') save_and_next(ls);
  save(ls, '\0');
  replace_char(ls, '.', ls->decpoint);
  if (obj_str2number(ls->buff->buffer, &seminfo->r)) return;
  // The C library may expect another decimal point: take the locale's and
  // try once more.
  char old = ls->decpoint;
  struct lconv* cv = localeconv();
  ls->decpoint = (cv != nullptr && cv->decimal_point != nullptr &&
                  cv->decimal_point[0] != '\0')
                     ? cv->decimal_point[0]
                     : '.';
  replace_char(ls, old, ls->decpoint);
  if (obj_str2number(ls->buff->buffer, &seminfo->r)) return;
  replace_char(ls, ls->decpoint, '.');  // the message shows the text as read
  lex_error(ls, "malformed number", TK_NUMBER);
}

int scan(ScanState* ls, SemInfo* seminfo) {
  reset_buffer(ls);
  for (;;) {
    switch (ls->current) {
      case '\n':
      case '\r':
        inc_line(ls);
        continue;
      case '-':
        next(ls);
        if (ls->current != '-') return '-';
        next(ls);
        if (ls->current == '[') {
          int sep = skip_sep(ls);
          reset_buffer(ls);
          if (sep >= 0) {
            read_long_string(ls, nullptr, sep);
            reset_buffer(ls);
            continue;
          }
        }
        while (!is_newline(ls->current) && ls->current != STREAM_EOS) next(ls);
        continue;
      case '[': {
        int sep = skip_sep(ls);
        if (sep >= 0) {
          read_long_string(ls, seminfo, sep);
          return TK_STRING;
        }
        if (sep == -1) return '[';
        lex_error(ls, "invalid long string delimiter", TK_STRING);
      }
      case '=':
        next(ls);
        if (ls->current != '=') return '=';
        next(ls);
        return TK_EQ;
      case '<':
        next(ls);
        if (ls->current == '<') {
          next(ls);
          return TK_SHL;
        }
        if (ls->current != '=') return '<';
        next(ls);
        return TK_LE;
      case '>':
        next(ls);
        if (ls->current == '>') {
          next(ls);
          return TK_SHR;
        }
        if (ls->current != '=') return '>';
        next(ls);
        return TK_GE;
      case '~':
        next(ls);
        if (ls->current != '=') return '~';
        next(ls);
        return TK_NE;
      case '^':
        next(ls);
        if (ls->current != '^') return '^';
        next(ls);
        return TK_BXOR;
      case '"':
      case '\'':
        read_string(ls, ls->current, seminfo);
        return TK_STRING;
      case '.':
        save_and_next(ls);
        if (check_next(ls, "."))
          return check_next(ls, ".") ? TK_DOTS : TK_CONCAT;
        if (!c_digit(ls->current)) return '.';
        read_numeral(ls, seminfo, true);
        return TK_NUMBER;
      case STREAM_EOS:
        return TK_EOS;
      default: {
        int c = ls->current;
        if (c > 255) lex_error(ls, "invalid wide char", 0);
        if (c_space(c)) {
          next(ls);
          continue;
        }
        if (c_digit(c)) {
          read_numeral(ls, seminfo, false);
          return TK_NUMBER;
        }
        if (!c_alpha(c) && c != '_') {
          next(ls);
          return c;  // single-character token
        }
        save_and_next(ls);
        if (c == 'L' && (ls->current == '"' || ls->current == '\'')) {
          read_wstring(ls, ls->current, seminfo);
          return TK_WSTRING;
        }
        while (c_alnum(ls->current) || ls->current == '_') save_and_next(ls);
        StringObject* ts = lex_new_string(ls, ls->buff->buffer, ls->buff->n);
        seminfo->ts = ts;  // kept for reserved words too (see the parser)
        if (ts->reserved_index > 0)
          return ts->reserved_index - 1 + FIRST_RESERVED;
        return TK_NAME;
      }
    }
  }
}

}  // namespace

void lex_init(lua_State* L) {
  for (int i = 0; i < NUM_RESERVED; i++) {
    StringObject* ts = str_new(L, lex_token_names[i]);
    strtab_pin(obj2gco(ts));
    ts->reserved_index = (uint8_t)(i + 1);
  }
}

void lex_set_input(lua_State* L, ScanState* ls, InputStream* z,
                   StringObject* source) {
  ls->decpoint = '.';
  ls->L = L;
  ls->lookahead.token = TK_EOS;
  // No current token yet: an error before the first one has no near text.
  ls->t.token = 0;
  ls->z = z;
  ls->linenumber = 1;
  ls->lastline = 1;
  ls->source = source;
  buffer_resize(L, ls->buff, kMinBuffer);
  ls->buff->n = 0;
  next(ls);
}

StringObject* lex_new_string(ScanState* ls, const char* str, size_t l) {
  lua_State* L = ls->L;
  StringObject* ts = strtab_intern(L, str, l);
  TValue* o = tab_set_string(L, ls->fs->h, ts);
  if (val_isnil(o)) set_bool(o, 1);
  return ts;
}

WStringObject* lex_new_wstring(ScanState* ls, const wchar16* str, size_t l) {
  lua_State* L = ls->L;
  WStringObject* ts = strtab_intern_wide(L, str, l);
  TValue* o = tab_set_wstring(L, ls->fs->h, ts);
  if (val_isnil(o)) set_bool(o, 1);
  return ts;
}

void lex_next(ScanState* ls) {
  ls->lastline = ls->linenumber;
  if (ls->lookahead.token != TK_EOS) {
    ls->t = ls->lookahead;
    ls->lookahead.token = TK_EOS;
  } else {
    ls->t.token = scan(ls, &ls->t.seminfo);
  }
}

void lex_lookahead(ScanState* ls) {
  ls->lookahead.token = scan(ls, &ls->lookahead.seminfo);
}

const char* lex_token_text(ScanState* ls, int token) {
  if (token < FIRST_RESERVED) {
    if (iscntrl(token)) return obj_format(ls->L, "char(%d)", token);
    return obj_format(ls->L, "%c", token);
  }
  return lex_token_names[token - FIRST_RESERVED];
}

void lex_error(ScanState* ls, const char* msg, int token) {
  char label[kMaxSource];
  obj_chunk_label(label, str_data(ls->source), kMaxSource);
  msg = obj_format(ls->L, "%s:%d: %s", label, ls->linenumber, msg);
  if (token) obj_format(ls->L, "%s near '%s'", msg, near_text(ls, token));
  call_raise(ls->L, LUA_ERRSYNTAX);
}

void lex_syntax_error(ScanState* ls, const char* msg) {
  lex_error(ls, msg, ls->t.token);
}
