// Functions shared by the string, pack and wide-string libraries.
#ifndef BRINDLE_LIBS_STRLIB_H
#define BRINDLE_LIBS_STRLIB_H

#include <string.h>

#include "lauxlib.h"
#include "lua.h"

// string.pack and string.unpack, registered into the string table.
int str_pack(lua_State* L);
int str_unpack(lua_State* L);

// string.format itself, for callers that must format the same way whatever
// a script did to the string table.
int str_format_function(lua_State* L);

// n copies of the len bytes at s, for string.rep and its wide twin: the
// block stays on the stack (a scratch userdata) until the caller's return,
// and *total receives its size (0 when n <= 0).  A result too large for
// memory raises the memory error.
const void* str_repeat(lua_State* L, const void* s, size_t len, lua_Integer n,
                       size_t* total);
// Fills the total bytes at out with copies of the len bytes at s
// (0 < len <= total).
void str_fill_repeat(void* out, const void* s, size_t len, size_t total);

// Raises the argument check's own error ("string expected, got no value")
// for an argument past top, the last one given.  The functions that build
// their result in a luaL_Buffer keep its pieces on the stack above their
// arguments, where a check would otherwise find them.
inline void str_check_given(lua_State* L, int arg, int top, int type) {
  if (arg > top)
    luaL_argerror(
        L, arg,
        lua_pushfstring(L, "%s expected, got no value", lua_typename(L, type)));
}

// The type a format conversion takes (LUA_TNONE: none or no conversion).
inline int str_format_arg_type(int conv, int string_type) {
  if (conv == 's' || conv == 'q') return string_type;
  if (conv != 0 && strchr("cdiouxXeEfgG", conv) != nullptr) return LUA_TNUMBER;
  return LUA_TNONE;
}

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
