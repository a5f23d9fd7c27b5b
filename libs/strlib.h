// Functions shared by the string, pack and wide-string libraries.
#ifndef BRINDLE_LIBS_STRLIB_H
#define BRINDLE_LIBS_STRLIB_H

#include "lua.h"

// string.pack and string.unpack, registered into the string table.
int str_pack(lua_State* L);
int str_unpack(lua_State* L);

// n copies of the len bytes at s, for string.rep and its wide twin: the
// block stays on the stack (a scratch userdata) until the caller's return,
// and *total receives its size (0 when n <= 0).  A result too large for
// memory raises the memory error.
const void* str_repeat(lua_State* L, const void* s, size_t len, lua_Integer n,
                       size_t* total);

// Turns a 1-based position (negative counts from the end) into a
// non-negative one, for a subject of length len.
inline ptrdiff_t str_position(ptrdiff_t pos, size_t len) {
  if (pos < 0) pos += (ptrdiff_t)len + 1;
  return (pos >= 0) ? pos : 0;
}

// Truncates a number toward zero to a 64-bit integer; values outside the
// range of the type (and NaN) give 0 instead of undefined behaviour.
inline long long str_trunc64(lua_Number n) {
  if (!(n > -9223372036854775808.0 && n < 9223372036854775808.0)) return 0;
  return (long long)n;
}

// The low 32 bits of the truncated number, as a signed int.
inline int str_trunc32(lua_Number n) {
  return (int)(unsigned)(unsigned long long)str_trunc64(n);
}

#endif
