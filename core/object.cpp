// Values: primitive equality, text <-> number conversions for 8-bit and
// 16-bit text, the formatted push used for every runtime message, chunk
// labels, and the two small integer encodings of the instruction set.
//
// Every place where a number becomes text goes through obj_number2str so
// that scripts, the C API and the object layer all see the same digits.
#include "core/object.h"

#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/call.h"
#include "core/state.h"
#include "core/strings.h"
#include "interpreter/vm.h"

const TValue obj_nil_value = {{nullptr}, LUA_TNIL};

const char* const obj_type_names[] = {
    "nil",      "boolean",  "userdata", "number",  "string", "table",
    "function", "userdata", "thread",   "wstring", "proto",  "upval"};

int obj_rawequal(const TValue* a, const TValue* b) {
  if (a->tt != b->tt) return 0;
  switch (a->tt) {
    case LUA_TNIL:
      return 1;
    case LUA_TNUMBER:
      return a->value.n == b->value.n;
    case LUA_TBOOLEAN:
      return a->value.b == b->value.b;
    default:
      // Light userdata and every object kind compare by identity; strings
      // of both kinds are interned, so identity is text equality.
      return a->value.p == b->value.p;
  }
}

// ---------------------------------------------------------------------------
// 8-bit text to number

// The hexadecimal form is read the way a 32-bit C library's strtoul reads
// it: a minus sign wraps around, and a value that does not fit in 32 bits
// saturates at 0xFFFFFFFF.  Doing it by hand keeps the result independent
// of the width of unsigned long on the host.
static lua_Number hex_to_number(const char* s, char** end) {
  bool neg = false;
  if (*s == '-' || *s == '+') neg = (*s++ == '-');
  errno = 0;
  unsigned long long v = strtoull(s, end, 16);
  uint32_t r;
  if (errno == ERANGE || v > 0xFFFFFFFFull)
    r = 0xFFFFFFFFu;
  else
    r = neg ? (uint32_t)(0u - (uint32_t)v) : (uint32_t)v;
  return (lua_Number)r;
}

int obj_str2number(const char* s, lua_Number* result) {
  // Only the decimal form goes to strtod: some C libraries would also read
  // hexadecimal floats, "inf" and "nan" there, which are not numerals of
  // the language.
  const char* p = s;
  while (isspace((unsigned char)*p)) p++;
  const char* q = p;
  if (*q == '-' || *q == '+') q++;
  char* end;
  lua_Number r;
  if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
    r = hex_to_number(p, &end);
  } else {
    if (!isdigit((unsigned char)*q) && *q != '.' &&
        *q != *localeconv()->decimal_point)
      return 0;
    r = strtod(s, &end);
    if (end == s) return 0;
  }
  if (*end != '\0') {
    while (isspace((unsigned char)*end)) end++;
    if (*end != '\0') return 0;
  }
  *result = r;
  return 1;
}

// ---------------------------------------------------------------------------
// 16-bit text to number

static inline bool wdigit(wchar16 c) { return c >= '0' && c <= '9'; }

static inline int whexvalue(wchar16 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static inline bool wspace(wchar16 c) { return c < 256 && isspace(c); }

// Exponent digits; saturating keeps absurdly long exponents well defined
// (any value this large already overflows or underflows the double).
static const wchar16* read_exponent(const wchar16* s, unsigned* exp) {
  unsigned e = 0;
  while (wdigit(*s)) {
    if (e < 100000u) e = e * 10u + (unsigned)(*s - '0');
    s++;
  }
  *exp = e;
  return s;
}

static lua_Number scale_by(lua_Number r, lua_Number base, unsigned exp,
                           bool neg_exp) {
  // A zero mantissa stays zero (0 * inf would give NaN for huge exponents).
  if (exp == 0 || r == 0) return r;
  lua_Number f = pow(base, (lua_Number)exp);
  return neg_exp ? r / f : r * f;
}

// Decimal numerals short enough for a stack buffer are converted by strtod
// so that they round exactly like their 8-bit spelling.  The span holds
// only digits, signs, points and exponent markers (already validated).
static bool decimal_by_strtod(const wchar16* start, const wchar16* stop,
                              lua_Number* out) {
  char buf[128];
  size_t n = (size_t)(stop - start);
  if (n >= sizeof(buf)) return false;
  char point = *localeconv()->decimal_point;
  for (size_t i = 0; i < n; i++)
    buf[i] = start[i] == '.' ? point : (char)start[i];
  buf[n] = '\0';
  char* end;
  lua_Number r = strtod(buf, &end);
  if (end == buf) {
    // No digits at all ("-", ".", "e5"): the value is a signed zero.
    r = (buf[0] == '-') ? -0.0 : 0.0;
  }
  *out = r;
  return true;
}

lua_Number obj_wstr_parse(const wchar16* s, const wchar16** end) {
  const wchar16* start = s;
  lua_Number ipart = 0, frac = 0;
  unsigned exp = 0;
  bool neg_exp = false;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
    int d;
    while ((d = whexvalue(*s)) >= 0) {
      ipart = ipart * 16 + d;
      s++;
    }
    if (*s == '.') {
      s++;
      lua_Number scale = 1.0;
      while ((d = whexvalue(*s)) >= 0) {
        scale *= 0.0625;
        frac += d * scale;
        s++;
      }
      if (*s == 'p' || *s == 'P') {
        s++;
        if (*s == '+' || *s == '-') neg_exp = (*s++ == '-');
        s = read_exponent(s, &exp);
      }
    }
    *end = s;
    return scale_by(ipart + frac, 2.0, exp, neg_exp);
  }
  bool neg = false;
  if (*s == '-' || *s == '+') neg = (*s++ == '-');
  while (wdigit(*s)) {
    ipart = ipart * 10 + (*s - '0');
    s++;
  }
  if (*s == '.') {
    s++;
    lua_Number scale = 1.0;
    while (wdigit(*s)) {
      scale /= 10;
      frac += scale * (*s - '0');
      s++;
    }
  }
  if (*s == 'e' || *s == 'E') {
    s++;
    if (*s == '+' || *s == '-') neg_exp = (*s++ == '-');
    s = read_exponent(s, &exp);
  }
  *end = s;
  lua_Number r;
  if (decimal_by_strtod(start, s, &r)) return r;
  r = scale_by(ipart + frac, 10.0, exp, neg_exp);
  return neg ? -r : r;
}

int obj_wstr2number(const wchar16* s, lua_Number* result) {
  const wchar16* end;
  lua_Number r = obj_wstr_parse(s, &end);
  if (end == s) return 0;
  while (wspace(*end)) end++;
  if (*end != 0) return 0;
  *result = r;
  return 1;
}

// ---------------------------------------------------------------------------
// Conversions between values

const TValue* obj_tonumber(const TValue* obj, TValue* scratch) {
  lua_Number n;
  switch (obj->tt) {
    case LUA_TNUMBER:
      return obj;
    case LUA_TSTRING:
      if (!obj_str2number(str_data(val_str(obj)), &n)) return nullptr;
      break;
    case LUA_TWIDESTRING:
      if (!obj_wstr2number(wstr_data(val_wstr(obj)), &n)) return nullptr;
      break;
    default:
      return nullptr;
  }
  set_num(scratch, n);
  return scratch;
}

// Writes the decimal digits of u ending just before end; returns the start.
static char* write_digits(char* end, unsigned long long u) {
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233"
      "34353637383940414243444546474849505152535455565758596061626364656667"
      "6869707172737475767778798081828384858687888990919293949596979899";
  while (u >= 100) {
    unsigned d = (unsigned)(u % 100);
    u /= 100;
    end -= 2;
    end[0] = pairs[2 * d];
    end[1] = pairs[2 * d + 1];
  }
  if (u >= 10) {
    end -= 2;
    end[0] = pairs[2 * u];
    end[1] = pairs[2 * u + 1];
  } else {
    *--end = (char)('0' + u);
  }
  return end;
}

int obj_decimal_digits(unsigned long long u) {
  int n = 1;
  for (; u >= 10000; u /= 10000) n += 4;
  if (u >= 100) {
    u /= 100;
    n += 2;
  }
  return u >= 10 ? n + 1 : n;
}

// The digits go straight to their place, last first, with no scratch copy.
int obj_write_decimal(char* out, unsigned long long u) {
  int n = obj_decimal_digits(u);
  write_digits(out + n, u);
  return n;
}

int obj_number2str(char* buf, lua_Number n) {
  // Integral values below 1e14 print as their plain digits under "%.14g";
  // writing them directly avoids the C runtime's slow float formatting,
  // which dominates scripts that build text from counters.
  if (n > -1e14 && n < 1e14 && n == (lua_Number)(long long)n &&
      !(n == 0 && signbit(n))) {
    long long v = (long long)n;
    unsigned long long u =
        v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    int pos = 0;
    if (v < 0) buf[pos++] = '-';
    pos += obj_write_decimal(buf + pos, u);
    buf[pos] = '\0';
    return pos;
  }
  return snprintf(buf, LUAI_MAXNUMBER2STR, LUA_NUMBER_FMT, n);
}

int obj_tostring(lua_State* L, StkId slot) {
  if (!val_isnumber(slot)) return 0;
  char buf[LUAI_MAXNUMBER2STR];
  int n = obj_number2str(buf, val_num(slot));
  set_str(slot, strtab_intern(L, buf, (size_t)n));
  return 1;
}

int obj_towstring(lua_State* L, StkId slot) {
  if (!val_isnumber(slot)) return 0;
  char buf[LUAI_MAXNUMBER2STR];
  wchar16 wbuf[LUAI_MAXNUMBER2STR];
  int n = obj_number2str(buf, val_num(slot));
  for (int i = 0; i < n; i++) wbuf[i] = (unsigned char)buf[i];
  set_wstr(slot, strtab_intern_wide(L, wbuf, (size_t)n));
  return 1;
}

int obj_num2int(lua_Number n) {
  if (n >= -2147483648.0 && n < 2147483648.0) return (int)n;
  if (!isfinite(n)) return 0;
  // Out of range: keep the low 32 bits of the truncated value.
  lua_Number m = fmod(trunc(n), 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return (int)(uint32_t)m;
}

lua_Integer obj_num2integer(lua_Number n) {
  // 2^63 is exact as a double; every double below it converts exactly.
  const lua_Number limit = 9223372036854775808.0;
  if (n >= -limit && n < limit) return (lua_Integer)n;
  if (n != n) return 0;
  return n > 0 ? PTRDIFF_MAX : PTRDIFF_MIN;
}

// ---------------------------------------------------------------------------
// Formatted push

static void push_text(lua_State* L, const char* s, size_t len) {
  call_ensure_stack(L, 1);
  set_str(L->top, strtab_intern(L, s, len));
  L->top++;
}

static void push_number(lua_State* L, lua_Number n) {
  call_ensure_stack(L, 1);
  set_num(L->top, n);
  L->top++;
}

const char* obj_formatv(lua_State* L, const char* fmt, va_list argp) {
  int pieces = 1;
  push_text(L, "", 0);
  for (;;) {
    const char* e = strchr(fmt, '%');
    if (e == nullptr) break;
    push_text(L, fmt, (size_t)(e - fmt));
    pieces++;
    switch (e[1]) {
      case 's': {
        const char* s = va_arg(argp, const char*);
        if (s == nullptr) s = "(null)";
        push_text(L, s, strlen(s));
        break;
      }
      case 'c': {
        char c = (char)va_arg(argp, int);
        push_text(L, &c, 1);
        break;
      }
      case 'd':
        push_number(L, (lua_Number)va_arg(argp, int));
        break;
      case 'f':
        push_number(L, (lua_Number)va_arg(argp, double));
        break;
      case 'p': {
        char buf[4 * sizeof(void*) + 8];
        int n = snprintf(buf, sizeof(buf), "%p", va_arg(argp, void*));
        push_text(L, buf, (size_t)n);
        break;
      }
      case '%':
        push_text(L, "%", 1);
        break;
      case '\0':
        // A lone '%' at the end of the format stands for itself.
        push_text(L, "%", 1);
        pieces++;
        fmt = e + 1;
        goto done;
      default: {
        char buf[2] = {'%', e[1]};
        push_text(L, buf, 2);
        break;
      }
    }
    pieces++;
    fmt = e + 2;
  }
  push_text(L, fmt, strlen(fmt));
  pieces++;
done:
  vm_concatenate(L, pieces, (int)(L->top - L->base) - 1);
  L->top -= pieces - 1;
  return str_data(val_str(L->top - 1));
}

const char* obj_format(lua_State* L, const char* fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char* msg = obj_formatv(L, fmt, argp);
  va_end(argp);
  return msg;
}

// ---------------------------------------------------------------------------
// Chunk labels

void obj_chunk_label(char* out, const char* source, size_t size) {
  if (size == 0) return;
  if (*source == '=') {
    strncpy(out, source + 1, size);
    out[size - 1] = '\0';
    return;
  }
  if (*source == '@') {
    // A file name: keep its end, which is the informative part.
    source++;
    size_t avail = size > 8 ? size - 8 : 0;
    size_t l = strlen(source);
    if (l > avail) {
      memcpy(out, "...", 4);
      strcat(out, source + (l - avail));
    } else {
      memcpy(out, source, l + 1);
    }
    return;
  }
  // The chunk text itself: its first line, cut to fit.
  size_t avail = size > 17 ? size - 17 : 0;
  size_t len = strcspn(source, "\n\r");
  if (len > avail) len = avail;
  memcpy(out, "[string \"", 10);
  size_t o = 9;
  memcpy(out + o, source, len);
  o += len;
  if (source[len] != '\0') {
    memcpy(out + o, "...", 3);
    o += 3;
  }
  memcpy(out + o, "\"]", 3);
}

// ---------------------------------------------------------------------------
// Integer encodings

int obj_encode_fbyte(unsigned x) {
  int e = 0;
  while (x >= 16) {
    x = (x >> 1) + (x & 1);  // (x + 1) >> 1 without overflow
    e++;
  }
  if (x < 8) return (int)x;
  return ((e + 1) << 3) | (int)(x - 8);
}

int obj_decode_fbyte(int b) {
  int e = (b >> 3) & 31;
  if (e == 0) return b;
  // The top exponents do not fit an int; they saturate.
  unsigned long long v = (unsigned long long)((b & 7) + 8) << (e - 1);
  return v > 0x7FFFFFFFull ? 0x7FFFFFFF : (int)v;
}

int obj_log2(unsigned x) {
  // Bit length of each byte value.
  static const uint8_t bits[256] = {
      0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5,
      5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
      6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7,
      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
      7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
      8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
      8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
      8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
      8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
      8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  int l = -1;
  while (x >= 256) {
    l += 8;
    x >>= 8;
  }
  return l + bits[x];
}
