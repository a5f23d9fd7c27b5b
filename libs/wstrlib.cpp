// The wide-string library: the string operations on 16-bit wide strings.
//
// Positions, lengths and counts are in 16-bit units.  Character classes and
// case mapping use the C runtime's wide functions through a UTF-8 locale
// object, so they answer for non-ASCII letters whatever the process locale
// is (each unit is widened to the platform's wchar_t before the call).
#include <ctype.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "libs/pattern.h"
#include "libs/strlib.h"

// Provides scripts with their operations on 16-bit strings and exports two helpers for
// zero-terminated texts. The library functions carry an explicit length beside the pointer, so
// zero units are ordinary content there. Searching is delegated to the shared pattern template,
// which calls back through WideTraits for character questions and WideText for stack and buffer
// work. Formatting scans a directive into 8-bit text, leaves numbers and %c to snprintf and builds
// quoted, string and raw items itself. Opening the library registers the functions and then makes
// that same table the __index of the wide-string type, so they also work as methods.
typedef unsigned short wchar16;

// The text must end in a zero unit: the scan has no other bound, and a zero inside the text ends
// the count early.
size_t br_wcslen(const unsigned short* s) {
  size_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

// Orders two zero-terminated texts unit by unit (unsigned codes).
int br_wcscmp(const unsigned short* a, const unsigned short* b) {
  // Testing *a alone is enough to stop at either end: if b ends first the units differ. The result
  // is then the first difference, so "ab" against "a" gives 98 - 0 = 98, and equal texts give 0 -
  // 0.
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  return (int)*a - (int)*b;
}

namespace {

// A UTF-8 character-type locale for the wide classification functions;
// the "C" locale knows only ASCII letters.
locale_t wide_locale() {
  // The names are tried in order, once, on the first call; the object found is kept for the life
  // of the process. If none can be opened the result stays null, and callers must then use the
  // functions that follow the process locale.
  static locale_t loc = [] {
    const char* names[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"};
    for (const char* name : names) {
      locale_t l = newlocale(LC_CTYPE_MASK, name, (locale_t)0);
      if (l != (locale_t)0) return l;
    }
    return (locale_t)0;
  }();
  return loc;
}

// Maps one unit to one unit, so a string keeps its length. The halves of a surrogate pair are
// mapped separately, and the cast keeps only the low 16 bits of the answer.
int wide_lower(int c) {
  locale_t l = wide_locale();
  return (int)(wchar16)(l ? towlower_l((wint_t)c, l) : towlower((wint_t)c));
}

int wide_upper(int c) {
  locale_t l = wide_locale();
  return (int)(wchar16)(l ? towupper_l((wint_t)c, l) : towupper((wint_t)c));
}

// cl is a lower-case class letter. Letters without a case of their own fall to the hexadecimal
// test, so the caller has to filter out invalid classes first.
bool wide_is(int cl, int c) {
  locale_t l = wide_locale();
  wint_t w = (wint_t)c;
  if (l == (locale_t)0) {
    switch (cl) {
      case 'a': return iswalpha(w);
      case 'c': return iswcntrl(w);
      case 'd': return iswdigit(w);
      case 'l': return iswlower(w);
      case 'p': return iswpunct(w);
      case 's': return iswspace(w);
      case 'u': return iswupper(w);
      case 'w': return iswalnum(w);
      default: return iswxdigit(w);
    }
  }
  switch (cl) {
    case 'a': return iswalpha_l(w, l);
    case 'c': return iswcntrl_l(w, l);
    case 'd': return iswdigit_l(w, l);
    case 'l': return iswlower_l(w, l);
    case 'p': return iswpunct_l(w, l);
    case 's': return iswspace_l(w, l);
    case 'u': return iswupper_l(w, l);
    case 'w': return iswalnum_l(w, l);
    default: return iswxdigit_l(w, l);
  }
}

struct WideTraits {
  typedef unsigned short Unsigned;
  static int lower(int c) { return wide_lower(c); }
  static bool is_upper_letter(int c) { return !wide_is('l', c); }
  static bool is_class(int cl, int c) { return wide_is(cl, c); }
};

const wchar16* check_w(lua_State* L, int arg, size_t* len) {
  return luaL_checklwstring(L, arg, len);
}

void add_unit(luaL_Buffer* b, wchar16 c) { luaL_addlwstring(b, &c, 1); }

// Pushes the buffer's result as a wide string, also when it is empty.
void push_wresult(lua_State* L, luaL_Buffer* b) {
  // No pieces on the stack (lvl) and nothing waiting in the buffer means the text is empty, so
  // there is no piece to take the wide type from and the empty string is pushed directly.
  if (b->lvl == 0 && b->p == b->buffer) {
    static const wchar16 empty[1] = {0};
    lua_pushlwstring(L, empty, 0);
    return;
  }
  luaL_pushresult(b);
}

int w_len(lua_State* L) {
  size_t l;
  check_w(L, 1, &l);
  lua_pushinteger(L, (lua_Integer)l);
  return 1;
}

int w_sub(lua_State* L) {
  size_t l;
  const wchar16* s = check_w(L, 1, &l);
  // For "hello" with 2 and -2, end becomes -2 + 5 + 1 = 4, and three units from s + 1 are pushed:
  // "ell". A start of 0 is raised to 1 and an end past the text is lowered to its length; a range
  // that is then empty gives an empty string.
  ptrdiff_t start = str_position(luaL_checkinteger(L, 2), l);
  ptrdiff_t end = str_position(luaL_optinteger(L, 3, -1), l);
  if (start < 1) start = 1;
  if (end > (ptrdiff_t)l) end = (ptrdiff_t)l;
  if (start <= end)
    lua_pushlwstring(L, s + start - 1, (size_t)(end - start + 1));
  else
    lua_pushlwstring(L, s, 0);
  return 1;
}

int w_reverse(lua_State* L) {
  size_t l;
  const wchar16* s = check_w(L, 1, &l);
  // The copy is reversed because the units at s belong to the Lua string and must not change. The
  // middle unit of an odd length stays where it is.
  std::vector<wchar16> r(s, s + l);
  for (size_t i = 0; i < l / 2; i++) std::swap(r[i], r[l - 1 - i]);
  lua_pushlwstring(L, r.data(), l);
  return 1;
}

// Map is a template argument, so lower and upper each become a plain function that can be
// registered.
template <int (*Map)(int)>
int w_map(lua_State* L) {
  size_t l;
  const wchar16* s = check_w(L, 1, &l);
  // The extra element gives data() real storage even for an empty subject; only l units are
  // pushed.
  std::vector<wchar16> r(l + 1);
  for (size_t i = 0; i < l; i++) r[i] = (wchar16)Map(s[i]);
  lua_pushlwstring(L, r.data(), l);
  return 1;
}

int w_rep(lua_State* L) {
  size_t l;
  const wchar16* s = check_w(L, 1, &l);
  size_t total;
  // str_repeat counts in bytes, so the length is scaled going in and the total scaled back: 3
  // units repeated 4 times are 6 bytes in, 24 out, 12 units. The block it returns sits on the
  // stack, which keeps it alive until the string has been made from it.
  const void* r =
      str_repeat(L, s, l * sizeof(wchar16), luaL_checkinteger(L, 2), &total);
  lua_pushlwstring(L, static_cast<const wchar16*>(r), total / sizeof(wchar16));
  return 1;
}

int w_byte(lua_State* L) {
  size_t l;
  const wchar16* s = check_w(L, 1, &l);
  ptrdiff_t posi = str_position(luaL_optinteger(L, 2, 1), l);
  // The end defaults to the start after its conversion, so -1 on five units reads position 5
  // alone. It is taken before the start is raised to 1: a start of 0 with no end gives the empty
  // range 1..0 and returns nothing.
  ptrdiff_t pose = str_position(luaL_optinteger(L, 3, posi), l);
  if (posi <= 0) posi = 1;
  if ((size_t)pose > l) pose = (ptrdiff_t)l;
  if (posi > pose) return 0;
  ptrdiff_t n = pose - posi + 1;
  // The comparison with INT_MAX comes first because the count is narrowed to int for
  // lua_checkstack and for the return value.
  if (n > INT_MAX || !lua_checkstack(L, (int)n))
    luaL_error(L, "string slice too long");
  for (ptrdiff_t i = 0; i < n; i++) lua_pushinteger(L, s[posi + i - 1]);
  return (int)n;
}

int w_char(lua_State* L) {
  int n = lua_gettop(L);
  std::vector<wchar16> r((size_t)n + 1);
  for (int i = 1; i <= n; i++) {
    lua_Integer c = luaL_checkinteger(L, i);
    // The range is checked before the narrowing cast, which would otherwise turn 65536 into 0.
    luaL_argcheck(L, c >= 0 && c <= 65535, i, "invalid value");
    r[(size_t)i - 1] = (wchar16)c;
  }
  lua_pushlwstring(L, r.data(), (size_t)n);
  return 1;
}

// ---------------------------------------------------------------------------
// Pattern matching

// How the searching functions fetch, push and build wide strings.
struct WideText {
  // Accepts only what a wide-string argument may be and raises the argument error otherwise,
  // whereas get reads a value without that check.
  static const wchar16* check(lua_State* L, int arg, size_t* len) {
    return check_w(L, arg, len);
  }
  static const wchar16* get(lua_State* L, int idx, size_t* len) {
    return lua_tolwstring(L, idx, len);
  }
  static void push(lua_State* L, const wchar16* s, size_t len) {
    lua_pushlwstring(L, s, len);
  }
  static void buffinit(lua_State* L, luaL_Buffer* b) { luaL_wbuffinit(L, b); }
  static void add(luaL_Buffer* b, const wchar16* s, size_t n) {
    luaL_addlwstring(b, s, n);
  }
  static void result(lua_State* L, luaL_Buffer* b) { push_wresult(L, b); }
  // The replacement's type is examined only when something matches.
  static void check_repl(lua_State*) {}

  // Expands a replacement text at index 3 for the match s..e. The escape followed by 0 inserts the
  // whole match, by 1 to 9 a capture, and by another unit that unit itself; an escape at the very
  // end is dropped.
  template <typename Lib>
  static void add_wide_repl(typename Lib::MatchState* ms, luaL_Buffer* b,
                            const wchar16* s, const wchar16* e) {
    size_t l;
    const wchar16* news = lua_tolwstring(ms->L, 3, &l);
    for (size_t i = 0; i < l; i++) {
      if (news[i] != pattern::ESC) {
        add_unit(b, news[i]);
      } else {
        i++;
        if (i >= l) break;
        if (news[i] < '0' || news[i] > '9') {
          add_unit(b, news[i]);
        } else if (news[i] == '0') {
          luaL_addlwstring(b, s, (size_t)(e - s));
        } else {
          // Captures are numbered from 0 here, so the digit 1 gives index 0. The capture is pushed
          // and luaL_addvalue takes it off again, which keeps the stack level for the buffer's own
          // pieces.
          Lib::push_onecapture(ms, news[i] - '1', s, e);
          luaL_addvalue(b);
        }
      }
    }
  }

  template <typename Lib>
  static void add_value(typename Lib::MatchState* ms, luaL_Buffer* b,
                        const wchar16* s, const wchar16* e) {
    lua_State* L = ms->L;
    // The text cases append their replacement and return. The function and table cases leave one
    // result on the stack for the shared code below the switch.
    switch (lua_type(L, 3)) {
      case LUA_TNUMBER:
      case LUA_TWIDESTRING:
        add_wide_repl<Lib>(ms, b, s, e);
        return;
      case LUA_TSTRING: {
        // An 8-bit replacement is taken byte by byte as characters 0..255.
        size_t l;
        const char* t = lua_tolstring(L, 3, &l);
        for (size_t i = 0; i < l; i++) add_unit(b, (unsigned char)t[i]);
        return;
      }
      case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        int n = Lib::push_captures(ms, s, e);
        lua_call(L, n, 1);
        break;
      }
      case LUA_TTABLE:
        // The key for the lookup is capture 0, which lua_gettable replaces with the value found.
        Lib::push_onecapture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
      default:
        luaL_argerror(L, 3, "string/wstring/function/table expected");
    }
    // A nil or false result keeps the matched text unchanged. The result is popped first so that
    // exactly one value is on top for luaL_addvalue.
    if (!lua_toboolean(L, -1)) {
      lua_pop(L, 1);
      lua_pushlwstring(L, s, (size_t)(e - s));
    } else if (!lua_iswstring(L, -1)) {
      luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
      lua_tolwstring(L, -1, nullptr);  // its wide text
    }
    luaL_addvalue(b);
  }
};

// The template's find, match, gmatch and gsub need no wrappers: they go straight into the
// registration table.
typedef pattern::Library<wchar16, WideTraits, WideText> Search;

// ---------------------------------------------------------------------------
// Formatting

constexpr size_t MAX_ITEM = 512;

// Appends 8-bit text with each byte sign-extended into a unit.
void add_widened(luaL_Buffer* b, const char* s, size_t n) {
  // ASCII bytes keep their value, while 0x80 to 0xFF become 0xFF80 to 0xFFFF.
  for (size_t i = 0; i < n; i++) add_unit(b, (wchar16)(short)(signed char)s[i]);
}

void add_wide_quoted(lua_State* L, luaL_Buffer* b, int arg) {
  size_t l;
  const wchar16* s = check_w(L, arg, &l);
  add_unit(b, '"');
  for (size_t i = 0; i < l; i++) {
    wchar16 c = s[i];
    switch (c) {
      case '"':
      case '\\':
      case '\n':
        // A newline is written as a backslash followed by the real newline, not by the letter n.
        add_unit(b, '\\');
        add_unit(b, c);
        break;
      case '\r':
        add_unit(b, '\\');
        add_unit(b, 'r');
        break;
      case 0:
        // All three digits are written, so a digit that follows in the text cannot be read as part
        // of the escape.
        add_unit(b, '\\');
        add_unit(b, '0');
        add_unit(b, '0');
        add_unit(b, '0');
        break;
      default:
        add_unit(b, c);
    }
  }
  add_unit(b, '"');
}

// form is what snprintf receives. The other members repeat the same settings as numbers for %s,
// which is padded and cut by hand; precision is -1 when none was given, and 0 for a lone dot.
struct Directive {
  std::string form;  // the directive as 8-bit text, '%' included
  bool left = false;
  int width = 0;
  int precision = -1;
};

// Reads flags, width and precision from p, which stands just after the percent sign, and returns
// the position of the conversion unit without consuming it. For "-8.3s" form becomes "%-8.3", left
// is set, width is 8 and precision 3. The result equals end when the format stops too soon.
const wchar16* scan_directive(lua_State* L, const wchar16* p, const wchar16* end,
                         Directive* dir) {
  const wchar16* start = p;
  // strchr also finds the terminating zero of its list, so a zero unit is excluded first; the test
  // against 128 keeps wide codes from being cut down to a flag character.
  while (p < end && *p < 128 && *p != 0 && strchr("-+ #0", (int)*p)) {
    if (*p == '-') dir->left = true;
    p++;
  }
  if (p - start >= 6) luaL_error(L, "invalid format (repeated flags)");
  auto digit = [&](const wchar16* q) { return q < end && *q >= '0' && *q <= '9'; };
  for (int k = 0; k < 2 && digit(p); k++) dir->width = dir->width * 10 + (*p++ - '0');
  if (p < end && *p == '.') {
    p++;
    dir->precision = 0;
    for (int k = 0; k < 2 && digit(p); k++)
      dir->precision = dir->precision * 10 + (*p++ - '0');
  }
  // A third digit is refused, which limits width and precision to 99. That keeps even the longest
  // %f of a double, about 410 characters, inside MAX_ITEM.
  if (digit(p)) luaL_error(L, "invalid format (width or precision too long)");
  dir->form = "%";
  for (const wchar16* q = start; q < p; q++) dir->form += (char)(*q & 0xff);
  return p;
}

// %s of a wide string, honouring width, precision and the '-' flag.
void add_wide_string(lua_State* L, luaL_Buffer* b, int arg, const Directive& dir) {
  size_t l;
  const wchar16* s = check_w(L, arg, &l);
  // Width is at most 99, so a text this long can never need padding and goes to the buffer as one
  // value. A copy is pushed because luaL_addvalue consumes the top of the stack.
  if (dir.precision < 0 && l >= 100) {
    lua_pushvalue(L, arg);
    lua_tolwstring(L, -1, nullptr);
    luaL_addvalue(b);
    return;
  }
  // Precision cuts before the padding is worked out: five units with width 8 and precision 3 give
  // l = 3 and pad = 5.
  if (dir.precision >= 0 && (size_t)dir.precision < l) l = (size_t)dir.precision;
  size_t pad = (dir.width > 0 && (size_t)dir.width > l) ? (size_t)dir.width - l : 0;
  if (!dir.left)
    for (size_t i = 0; i < pad; i++) add_unit(b, ' ');
  luaL_addlwstring(b, s, l);
  if (dir.left)
    for (size_t i = 0; i < pad; i++) add_unit(b, ' ');
}

// %b followed by a letter: the value in raw little-endian form, two bytes
// per unit.
void add_raw(lua_State* L, luaL_Buffer* b, int arg, int letter) {
  switch (letter) {
    case 'b':
      add_unit(b, (wchar16)(str_trunc64(luaL_checknumber(L, arg)) & 0xff));
      break;
    case 'w':
      add_unit(b, (wchar16)(str_trunc64(luaL_checknumber(L, arg)) & 0xffff));
      break;
    case 'd': {
      // The low half goes first: 0x12345678 gives the units 0x5678 and 0x1234, and -1 gives 0xFFFF
      // twice.
      uint32_t v = (uint32_t)str_trunc32(luaL_checknumber(L, arg));
      add_unit(b, (wchar16)(v & 0xffff));
      add_unit(b, (wchar16)(v >> 16));
      break;
    }
    case 'f': {
      float f = (float)luaL_checknumber(L, arg);
      uint32_t v;
      // memcpy takes the bit pattern rather than the value: 1.0 is 0x3F800000 and gives 0x0000,
      // then 0x3F80.
      memcpy(&v, &f, 4);
      add_unit(b, (wchar16)(v & 0xffff));
      add_unit(b, (wchar16)(v >> 16));
      break;
    }
    case 'F': {
      double d = luaL_checknumber(L, arg);
      uint64_t v;
      memcpy(&v, &d, 8);
      for (int i = 0; i < 4; i++) add_unit(b, (wchar16)((v >> (16 * i)) & 0xffff));
      break;
    }
    default:
      break;  // consumed, nothing appended
  }
}

int w_format(lua_State* L) {
  int arg = 1;
  size_t sfl;
  const wchar16* strfrmt = check_w(L, arg, &sfl);
  const wchar16* strfrmt_end = strfrmt + sfl;
  // Taken before the buffer is set up, since its pieces later raise the stack top and would pass
  // for arguments.
  const int top = lua_gettop(L);
  luaL_Buffer b;
  luaL_wbuffinit(L, &b);
  while (strfrmt < strfrmt_end) {
    if (*strfrmt != '%') {
      add_unit(&b, *strfrmt++);
      continue;
    }
    if (++strfrmt < strfrmt_end && *strfrmt == '%') {
      add_unit(&b, *strfrmt++);
      continue;
    }
    if (strfrmt + 1 < strfrmt_end && *strfrmt >= '0' && *strfrmt <= '9' &&
        strfrmt[1] == '$')
      luaL_error(L, "obsolete `format' option (d$)");
    // A directive uses up one argument whatever its conversion turns out to be; only the doubled
    // percent sign above does not.
    ++arg;
    Directive dir;
    strfrmt = scan_directive(L, strfrmt, strfrmt_end, &dir);
    if (strfrmt >= strfrmt_end) break;  // a directive without conversion
    wchar16 conv = *strfrmt++;
    // strchr converts its argument to char, so without the test against 128 the unit 0x0164 would
    // pass for 'd' (0x64).
    int type =
        conv < 128 ? str_format_arg_type(conv, LUA_TWIDESTRING) : LUA_TNONE;
    if (conv == 'b' && strfrmt < strfrmt_end && *strfrmt != 0 &&
        *strfrmt < 128 && strchr("bwdfF", *strfrmt) != nullptr)
      type = LUA_TNUMBER;
    if (type != LUA_TNONE) str_check_given(L, arg, top, type);
    char buff[MAX_ITEM];
    // Stays -1 for the conversions that append to the buffer themselves, so the copy after the
    // switch skips them.
    int len = -1;
    switch (conv) {
      case 'c':
        dir.form += 'c';
        len = snprintf(buff, sizeof buff, dir.form.c_str(),
                       (int)luaL_checkinteger(L, arg));
        break;
      case 'd':
      case 'i':
        // The l modifier must match the cast to long in the snprintf call.
        dir.form += 'l';
        dir.form += (char)conv;
        len = snprintf(buff, sizeof buff, dir.form.c_str(),
                       (long)luaL_checkinteger(L, arg));
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        dir.form += (char)conv;
        // Going through a 64-bit integer lets negative numbers wrap: -1 prints as 4294967295 with
        // %u.
        len = snprintf(buff, sizeof buff, dir.form.c_str(),
                       (unsigned)str_trunc64(luaL_checknumber(L, arg)));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        dir.form += (char)conv;
        len = snprintf(buff, sizeof buff, dir.form.c_str(),
                       (double)luaL_checknumber(L, arg));
        break;
      case 'q':
        add_wide_quoted(L, &b, arg);
        break;
      case 's':
        add_wide_string(L, &b, arg, dir);
        break;
      case 'b': {
        int letter = (strfrmt < strfrmt_end) ? *strfrmt++ : 0;
        add_raw(L, &b, arg, letter);
        break;
      }
      default:
        break;  // an unknown conversion consumes its argument silently
    }
    // snprintf returns the length the full text would have, hence the limit. Going by length
    // rather than by the terminator also keeps the zero that %c writes for 0.
    if (len > 0)
      add_widened(&b, buff, (size_t)len < sizeof buff ? (size_t)len : sizeof buff - 1);
  }
  push_wresult(L, &b);
  return 1;
}

// ---------------------------------------------------------------------------
// Escapes

int hex_value(wchar16 c) {
  // Yields -1 for a unit that is no hexadecimal digit, which callers use as the test for where the
  // digits end.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes backslash escapes. The second argument is required: nonzero lets \x take up to four
// digits, zero up to two, so \x4142 is either the single unit 0x4142 or 0x41 followed by the text
// "42".
int w_lualex(lua_State* L) {
  size_t l;
  const wchar16* s = check_w(L, 1, &l);
  const int max_hex = luaL_checkint(L, 2) != 0 ? 4 : 2;
  std::vector<wchar16> out;
  out.reserve(l + 1);
  for (size_t i = 0; i < l; i++) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= l) {
      out.push_back(0);  // a trailing backslash
      break;
    }
    wchar16 c = s[i];
    switch (c) {
      case 'a': out.push_back(7); break;
      case 'b': out.push_back(8); break;
      case 'f': out.push_back(12); break;
      case 'n': out.push_back(10); break;
      case 'r': out.push_back(13); break;
      case 't': out.push_back(9); break;
      case 'v': out.push_back(11); break;
      case 'x': {
        // With no digit after it, the x stands for itself and the backslash is dropped.
        if (i + 1 >= l || hex_value(s[i + 1]) < 0) {
          out.push_back('x');
          break;
        }
        unsigned v = 0;
        // Looks one unit ahead, so i ends on the last digit used and the outer loop continues
        // after it.
        for (int k = 0; k < max_hex && i + 1 < l && hex_value(s[i + 1]) >= 0; k++)
          v = v * 16 + (unsigned)hex_value(s[++i]);
        out.push_back((wchar16)v);
        break;
      }
      default:
        if (c >= '0' && c <= '9') {
          unsigned v = 0;
          // Takes at most three decimal digits: \0659 gives unit 65 and then a plain 9. The
          // largest value, 999, fits a unit.
          for (int k = 0; k < 3 && i < l && s[i] >= '0' && s[i] <= '9'; k++)
            v = v * 10 + (unsigned)(s[i++] - '0');
          i--;  // the loop steps past the last digit
          out.push_back((wchar16)v);
        } else {
          out.push_back(c);
        }
    }
  }
  // The zero ensures that the vector is never empty; it is left out of the pushed length.
  out.push_back(0);
  lua_pushlwstring(L, out.data(), out.size() - 1);
  return 1;
}

// fromutf8(s [, replace]): the wide string of the UTF-8 text s.  Bytes that
// are not UTF-8 raise an error naming the first of them, or with replace
// become U+FFFD (one per maximal invalid run).
int w_fromutf8(lua_State* L) {
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  size_t bad;
  if (!lua_pushwstringfromutf8(L, s, len, lua_toboolean(L, 2), &bad))
    return luaL_argerror(
        L, 1, lua_pushfstring(L, "invalid UTF-8 at byte %d", (int)bad));
  return 1;
}

// toutf8(ws [, replace]): the UTF-8 text of a wide string, surrogate pairs
// joined.  A lone surrogate raises an error naming its position, or with
// replace becomes U+FFFD.
int w_toutf8(lua_State* L) {
  // Called only for its type error; the conversion below reads the value from the stack itself.
  luaL_checklwstring(L, 1, nullptr);
  size_t bad;
  if (!lua_pushutf8fromwstring(L, 1, lua_toboolean(L, 2), &bad))
    return luaL_argerror(
        L, 1, lua_pushfstring(L, "lone surrogate at position %d", (int)bad));
  return 1;
}

const luaL_Reg wstrlib[] = {
    {"byte", w_byte},
    {"char", w_char},
    {"find", Search::find},
    {"format", w_format},
    {"wgmatch", Search::gmatch},
    {"gsub", Search::gsub},
    {"len", w_len},
    {"lower", w_map<wide_lower>},
    {"wmatch", Search::match},
    {"rep", w_rep},
    {"reverse", w_reverse},
    {"sub", w_sub},
    {"upper", w_map<wide_upper>},
    {"lualex", w_lualex},
    {"fromutf8", w_fromutf8},
    {"toutf8", w_toutf8},
    {nullptr, nullptr},
};

// Expects the library table on top of the stack and leaves it there.
void create_metatable(lua_State* L) {
  static const wchar16 empty[1] = {0};
  lua_createtable(L, 0, 1);
  lua_pushlwstring(L, empty, 0);  // any wide string sets the type's metatable
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  // With the sample string gone, the library table lies just under the metatable, and this copy
  // becomes __index.
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
}

}  // namespace

int luaopen_wstring(lua_State* L) {
  luaL_register(L, LUA_WSTRLIBNAME, wstrlib);
  // gfind is a second name for the same function as wgmatch.
  lua_getfield(L, -1, "wgmatch");
  lua_setfield(L, -2, "gfind");
  create_metatable(L);
  return 1;
}
