// The string library: slicing, case mapping, byte conversion, dumping
// functions, pattern matching and formatting of 8-bit strings.
//
// Strings carry an explicit length, so every function here works on
// (pointer, length) pairs and embedded zero bytes are ordinary bytes.
#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "core/call.h"
#include "core/gc.h"
#include "core/strings.h"
#include "libs/pattern.h"
#include "libs/strlib.h"

namespace {

int str_len(lua_State* L) {
  size_t l;
  luaL_checklstring(L, 1, &l);
  lua_pushinteger(L, (lua_Integer)l);
  return 1;
}

int str_sub(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  ptrdiff_t start = str_position(luaL_checkinteger(L, 2), l);
  ptrdiff_t end = str_position(luaL_optinteger(L, 3, -1), l);
  if (start < 1) start = 1;
  if (end > (ptrdiff_t)l) end = (ptrdiff_t)l;
  if (start <= end)
    lua_pushlstring(L, s + start - 1, (size_t)(end - start + 1));
  else
    lua_pushliteral(L, "");
  return 1;
}

int str_reverse(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  while (l--) luaL_addchar(&b, s[l]);
  luaL_pushresult(&b);
  return 1;
}

template <int (*Map)(int)>
int str_map(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < l; i++)
    luaL_addchar(&b, Map((unsigned char)s[i]));
  luaL_pushresult(&b);
  return 1;
}

// The copies are written straight into the block of the new string.
int str_rep(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  lua_Integer n = luaL_checkinteger(L, 2);
  if (n <= 0 || l == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  // A length must stay a lua_Integer (for #s and positions).
  if ((size_t)n > (size_t)PTRDIFF_MAX / l) call_raise(L, LUA_ERRMEM);
  gc_check(L);
  call_ensure_stack(L, 1);
  StringObject* r = strtab_new_block(L, l * (size_t)n);
  str_fill_repeat(str_data(r), s, l, r->len);
  set_str(L->top, strtab_intern_block(L, r));
  L->top++;
  return 1;
}

int str_byte(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  ptrdiff_t posi = str_position(luaL_optinteger(L, 2, 1), l);
  ptrdiff_t pose = str_position(luaL_optinteger(L, 3, posi), l);
  if (posi <= 0) posi = 1;
  if ((size_t)pose > l) pose = (ptrdiff_t)l;
  if (posi > pose) return 0;  // empty interval
  ptrdiff_t n = pose - posi + 1;
  if (n > INT_MAX || !lua_checkstack(L, (int)n))
    luaL_error(L, "string slice too long");
  for (ptrdiff_t i = 0; i < n; i++)
    lua_pushinteger(L, (unsigned char)s[posi + i - 1]);
  return (int)n;
}

int str_char(lua_State* L) {
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; i++) {
    lua_Integer c = luaL_checkinteger(L, i);
    luaL_argcheck(L, c >= 0 && c <= UCHAR_MAX, i, "invalid value");
    luaL_addchar(&b, (unsigned char)c);
  }
  luaL_pushresult(&b);
  return 1;
}

int buffer_writer(lua_State* L, const void* b, size_t size, void* B) {
  (void)L;
  luaL_addlstring(static_cast<luaL_Buffer*>(B), static_cast<const char*>(b),
                  size);
  return 0;
}

int str_dump(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  int strip = 0;
  int order_arg = 2;
  if (lua_type(L, 2) == LUA_TNUMBER) {
    strip = lua_tointeger(L, 2) != 0;
    order_arg = 3;
  }
  const char* order = luaL_optstring(L, order_arg, "=");
  lua_settop(L, 1);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (lua_dumpendian(L, buffer_writer, &b, strip, order[0]) != 0)
    luaL_error(L, "unable to dump given function");
  luaL_pushresult(&b);
  return 1;
}

// ---------------------------------------------------------------------------
// Pattern matching

// Character classes of 8-bit strings: the C runtime's <ctype.h> functions
// in the current locale.
struct ByteTraits {
  typedef unsigned char Unsigned;
  static int lower(int c) { return tolower(c); }
  static bool is_upper_letter(int c) { return isupper(c) != 0; }
  static bool is_class(int cl, int c) {
    switch (cl) {
      case 'a': return isalpha(c);
      case 'c': return iscntrl(c);
      case 'd': return isdigit(c);
      case 'l': return islower(c);
      case 'p': return ispunct(c);
      case 's': return isspace(c);
      case 'u': return isupper(c);
      case 'w': return isalnum(c);
      default: return isxdigit(c);  // 'x'
    }
  }
};

// How the searching functions fetch, push and build 8-bit strings.
struct ByteText {
  static const char* check(lua_State* L, int arg, size_t* len) {
    return luaL_checklstring(L, arg, len);
  }
  static const char* get(lua_State* L, int idx, size_t* len) {
    return lua_tolstring(L, idx, len);
  }
  static void push(lua_State* L, const char* s, size_t len) {
    lua_pushlstring(L, s, len);
  }
  static void buffinit(lua_State* L, luaL_Buffer* b) { luaL_buffinit(L, b); }
  static void add(luaL_Buffer* b, const char* s, size_t n) {
    luaL_addlstring(b, s, n);
  }
  static void result(lua_State*, luaL_Buffer* b) { luaL_pushresult(b); }
  static void check_repl(lua_State* L) {
    int tr = lua_type(L, 3);
    luaL_argcheck(L,
                  tr == LUA_TNUMBER || tr == LUA_TSTRING ||
                      tr == LUA_TFUNCTION || tr == LUA_TTABLE,
                  3, "string/function/table expected");
  }

  // A string replacement: %0 is the whole match, %1..%9 a capture, '%'
  // before anything else is that character.
  template <typename Lib>
  static void add_string_repl(typename Lib::MatchState* ms, luaL_Buffer* b,
                              const char* s, const char* e) {
    size_t l;
    const char* news = lua_tolstring(ms->L, 3, &l);
    for (size_t i = 0; i < l; i++) {
      if (news[i] != pattern::ESC) {
        luaL_addchar(b, news[i]);
      } else {
        i++;  // the byte after the escape
        if (i >= l) break;
        if (!isdigit((unsigned char)news[i])) {
          luaL_addchar(b, news[i]);
        } else if (news[i] == '0') {
          luaL_addlstring(b, s, (size_t)(e - s));
        } else {
          Lib::push_onecapture(ms, news[i] - '1', s, e);
          luaL_addvalue(b);
        }
      }
    }
  }

  template <typename Lib>
  static void add_value(typename Lib::MatchState* ms, luaL_Buffer* b,
                        const char* s, const char* e) {
    lua_State* L = ms->L;
    switch (lua_type(L, 3)) {
      case LUA_TNUMBER:
      case LUA_TSTRING:
        add_string_repl<Lib>(ms, b, s, e);
        return;
      case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        int n = Lib::push_captures(ms, s, e);
        lua_call(L, n, 1);
        break;
      }
      default:  // a table
        Lib::push_onecapture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
    }
    if (!lua_toboolean(L, -1)) {  // nil or false: keep the original text
      lua_pop(L, 1);
      lua_pushlstring(L, s, (size_t)(e - s));
    } else if (!lua_isstring(L, -1)) {
      luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);
  }
};

typedef pattern::Library<char, ByteTraits, ByteText> Search;

// ---------------------------------------------------------------------------
// Formatting

constexpr const char* FORMAT_FLAGS = "-+ #0";
constexpr size_t MAX_ITEM = 512;    // output of one directive
constexpr size_t MAX_FORMAT = 20;   // one directive: '%', flags, sizes, conversion

// "%d" of n into out (room for 21 bytes); returns the length.
int format_integer(char* out, long long n) {
  unsigned long long v = n < 0 ? 0ull - (unsigned long long)n : n;
  int len = 0;
  if (n < 0) out[len++] = '-';
  return len + obj_write_decimal(out + len, v);
}

// The most fraction digits format_fixed handles: m * 10^p stays below
// 2^117 for the 53-bit significand m.
constexpr int kFixedMaxPrecision = 19;

// "%.<precision>f" of x into out (room for MAX_ITEM bytes), for the values
// whose scaled magnitude fits 64 bits; returns the length, or -1 when the
// value is left to snprintf.  x is exactly m * 2^e, so x * 10^precision is
// the exact integer m * 10^precision shifted by e, rounded half to even on
// the bits shifted out: the digits the C library prints.
int format_fixed(char* out, double x, int precision) {
  if (!(x == x) || x - x != 0) return -1;  // NaN, infinities
  int e;
  double frac = frexp(fabs(x), &e);  // |x| = frac * 2^e, 0.5 <= frac < 1
  unsigned long long m = (unsigned long long)ldexp(frac, 53);
  e -= 53;  // |x| = m * 2^e exactly
  if (e > 0) return -1;
  unsigned __int128 scaled = m;
  for (int i = 0; i < precision; i++) scaled *= 10;
  int shift = -e;
  unsigned __int128 q = 0;
  if (shift < 120) {
    q = scaled >> shift;
    if (shift > 0) {
      unsigned __int128 rest = scaled - (q << shift);
      unsigned __int128 half = (unsigned __int128)1 << (shift - 1);
      if (rest > half || (rest == half && (q & 1) != 0)) q++;
    }
  }  // otherwise |x| * 10^precision < 2^-3: it rounds to 0
  if ((q >> 64) != 0) return -1;
  // The digits of q, at least precision + 1 of them, are written in place
  // from the last, the point going in before the whole part.
  unsigned long long v = (unsigned long long)q;
  int digits = obj_decimal_digits(v);
  if (digits < precision + 1) digits = precision + 1;
  int len = signbit(x) ? 1 : 0;
  len += digits + (precision > 0 ? 1 : 0);
  char* w = out + len;
  for (int i = 0; i < digits; i++) {
    if (i == precision && precision > 0) *--w = '.';
    *--w = (char)('0' + v % 10);
    v /= 10;
  }
  if (signbit(x)) *--w = '-';
  return len;
}

// The precision of a directive "%f" or "%.<digits>f" without flags or
// width (6 when none is given), or -1 for any other form.
int plain_fixed_precision(const char* form) {
  if (form[1] == 'f') return 6;
  if (form[1] != '.') return -1;
  int p = 0;
  const char* d = form + 2;
  while (isdigit((unsigned char)*d)) p = p * 10 + (*d++ - '0');
  return *d == 'f' && d[1] == '\0' && p <= kFixedMaxPrecision ? p : -1;
}

void add_quoted(lua_State* L, luaL_Buffer* b, int arg) {
  size_t l;
  const char* s = luaL_checklstring(L, arg, &l);
  luaL_addchar(b, '"');
  while (l--) {
    switch (*s) {
      case '"':
      case '\\':
      case '\n':
        luaL_addchar(b, '\\');
        luaL_addchar(b, *s);
        break;
      case '\r':
        luaL_addlstring(b, "\\r", 2);
        break;
      case '\0':
        luaL_addlstring(b, "\\000", 4);
        break;
      default:
        luaL_addchar(b, *s);
        break;
    }
    s++;
  }
  luaL_addchar(b, '"');
}

// The escape of a control character for %Q, or 0.
char control_escape(unsigned c) {
  switch (c) {
    case 7: return 'a';
    case 8: return 'b';
    case 9: return 't';
    case 10: return 'n';
    case 11: return 'v';
    case 12: return 'f';
    case 13: return 'r';
    default: return 0;
  }
}

void add_escaped(lua_State* L, luaL_Buffer* b, int arg) {
  char hex[8];
  if (lua_type(L, arg) == LUA_TWIDESTRING) {
    size_t l;
    const unsigned short* w = luaL_checklwstring(L, arg, &l);
    luaL_addchar(b, 'L');
    luaL_addchar(b, '"');
    for (size_t i = 0; i < l; i++) {
      unsigned c = w[i];
      if (char e = control_escape(c)) {
        luaL_addchar(b, '\\');
        luaL_addchar(b, e);
      } else if (c == '"' || c == '\\') {
        luaL_addchar(b, '\\');
        luaL_addchar(b, (char)c);
      } else if (c >= 256 || !isprint((int)c)) {
        snprintf(hex, sizeof hex, "\\x%04x", c);
        luaL_addstring(b, hex);
      } else {
        luaL_addchar(b, (char)c);
      }
    }
    luaL_addchar(b, '"');
    return;
  }
  size_t l;
  const char* s = luaL_checklstring(L, arg, &l);
  luaL_addchar(b, '"');
  for (size_t i = 0; i < l; i++) {
    unsigned c = (unsigned char)s[i];
    if (char e = control_escape(c)) {
      luaL_addchar(b, '\\');
      luaL_addchar(b, e);
    } else if (c == '"' || c == '\\') {
      luaL_addchar(b, '\\');
      luaL_addchar(b, (char)c);
    } else if (!isprint((int)c)) {
      snprintf(hex, sizeof hex, "\\x%02x", c);
      luaL_addstring(b, hex);
    } else {
      luaL_addchar(b, (char)c);
    }
  }
  luaL_addchar(b, '"');
}

// Copies one directive (after its '%') into form; returns the position of
// the conversion byte.
const char* scan_format(lua_State* L, const char* strfrmt, char* form) {
  const char* p = strfrmt;
  while (*p != '\0' && strchr(FORMAT_FLAGS, *p) != nullptr) p++;
  if ((size_t)(p - strfrmt) >= strlen(FORMAT_FLAGS) + 1)
    luaL_error(L, "invalid format (repeated flags)");
  if (isdigit((unsigned char)*p)) p++;  // width
  if (isdigit((unsigned char)*p)) p++;  // (2 digits at most)
  if (*p == '.') {
    p++;
    if (isdigit((unsigned char)*p)) p++;  // precision
    if (isdigit((unsigned char)*p)) p++;  // (2 digits at most)
  }
  if (isdigit((unsigned char)*p))
    luaL_error(L, "invalid format (width or precision too long)");
  *(form++) = '%';
  memcpy(form, strfrmt, (size_t)(p - strfrmt + 1));
  form += p - strfrmt + 1;
  *form = '\0';
  return p;
}

// Inserts the "l" length modifier before the conversion byte.
void add_length_modifier(char* form) {
  size_t l = strlen(form);
  char conversion = form[l - 1];
  form[l - 1] = 'l';
  form[l] = conversion;
  form[l + 1] = '\0';
}

int str_format(lua_State* L) {
  int arg = 1;
  size_t sfl;
  const char* strfrmt = luaL_checklstring(L, arg, &sfl);
  const char* strfrmt_end = strfrmt + sfl;
  const int top = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  while (strfrmt < strfrmt_end) {
    if (*strfrmt != '%') {
      luaL_addchar(&b, *strfrmt++);
    } else if (*++strfrmt == '%') {
      luaL_addchar(&b, *strfrmt++);  // %%
    } else {
      char form[MAX_FORMAT + 2];  // room for the length modifier
      char buff[MAX_ITEM];
      int len = 0;
      ++arg;
      strfrmt = scan_format(L, strfrmt, form);
      int type = *strfrmt == 'Q'   ? LUA_TSTRING
                 : *strfrmt == 'B' ? LUA_TBOOLEAN
                                   : str_format_arg_type(*strfrmt, LUA_TSTRING);
      if (type != LUA_TNONE) str_check_given(L, arg, top, type);
      switch (*strfrmt++) {
        case 'c':
          len = snprintf(buff, sizeof buff, form,
                         (int)str_trunc32(luaL_checknumber(L, arg)));
          break;
        case 'd':
        case 'i':
          if (form[2] == '\0') {  // no flags, width or precision
            len = format_integer(buff, (long long)luaL_checkinteger(L, arg));
            break;
          }
          add_length_modifier(form);
          len = snprintf(buff, sizeof buff, form,
                         (long)luaL_checkinteger(L, arg));
          break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
          add_length_modifier(form);
          len = snprintf(buff, sizeof buff, form,
                         (unsigned long)(unsigned)str_trunc64(
                             luaL_checknumber(L, arg)));
          break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
          double x = (double)luaL_checknumber(L, arg);
          int precision = strfrmt[-1] == 'f' ? plain_fixed_precision(form) : -1;
          len = precision >= 0 ? format_fixed(buff, x, precision) : -1;
          if (len < 0) len = snprintf(buff, sizeof buff, form, x);
          break;
        }
        case 'q':
          add_quoted(L, &b, arg);
          continue;
        case 'Q':
          add_escaped(L, &b, arg);
          continue;
        case 'B': {
          int t = lua_type(L, arg);
          if (t != LUA_TBOOLEAN && t != LUA_TNIL)
            luaL_typerror(L, arg, lua_typename(L, LUA_TBOOLEAN));
          luaL_addstring(&b, lua_toboolean(L, arg) ? "true" : "false");
          continue;
        }
        case 's': {
          size_t l;
          const char* s = luaL_checklstring(L, arg, &l);
          if (strchr(form, '.') == nullptr && l >= 100) {
            // Long strings are kept whole rather than cut to the item.
            lua_pushvalue(L, arg);
            luaL_addvalue(&b);
            continue;
          }
          len = snprintf(buff, sizeof buff, form, s);
          break;
        }
        default:
          return luaL_error(L, "invalid option '%%%c' to 'format'",
                            *(strfrmt - 1));
      }
      if (len > 0)
        luaL_addlstring(&b, buff, (size_t)len < sizeof buff ? (size_t)len
                                                            : sizeof buff - 1);
    }
  }
  luaL_pushresult(&b);
  return 1;
}

const luaL_Reg strlib[] = {
    {"byte", str_byte},
    {"char", str_char},
    {"dump", str_dump},
    {"find", Search::find},
    {"format", str_format},
    {"gmatch", Search::gmatch},
    {"gsub", Search::gsub},
    {"len", str_len},
    {"lower", str_map<tolower>},
    {"match", Search::match},
    {"rep", str_rep},
    {"reverse", str_reverse},
    {"sub", str_sub},
    {"upper", str_map<toupper>},
    {nullptr, nullptr},
};

const luaL_Reg packlib[] = {
    {"pack", str_pack},
    {"unpack", str_unpack},
    {nullptr, nullptr},
};

void create_metatable(lua_State* L) {
  lua_createtable(L, 0, 1);  // the metatable of strings
  lua_pushliteral(L, "");    // any string sets the type's metatable
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  lua_pushvalue(L, -2);  // the string table
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
}

}  // namespace

int str_format_function(lua_State* L) { return str_format(L); }

const void* str_repeat(lua_State* L, const void* s, size_t len, lua_Integer n,
                       size_t* total) {
  *total = 0;
  if (n <= 0 || len == 0) return s;
  // A length must stay a lua_Integer (for #s and positions).
  if ((size_t)n > (size_t)PTRDIFF_MAX / len) call_raise(L, LUA_ERRMEM);
  *total = len * (size_t)n;
  void* r = lua_newuserdata(L, *total);
  str_fill_repeat(r, s, len, *total);
  return r;
}

void str_fill_repeat(void* out, const void* s, size_t len, size_t total) {
  char* r = static_cast<char*>(out);
  // Copy once, then double the copied run until the block is full.
  memcpy(r, s, len);
  for (size_t done = len; done < total;) {
    size_t k = done < total - done ? done : total - done;
    memcpy(r + done, r, k);
    done += k;
  }
}

int luaopen_string(lua_State* L) {
  luaL_register(L, LUA_STRLIBNAME, strlib);
  lua_getfield(L, -1, "gmatch");
  lua_setfield(L, -2, "gfind");
  luaL_openlib(L, LUA_STRLIBNAME, packlib, 0);
  create_metatable(L);
  return 1;
}
