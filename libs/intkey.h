// Raw table access at integer keys of the full lua_Integer range, for the
// library functions whose positions and ranges come from scripts (unpack,
// ipairs, table.insert, table.concat).  Keys in the int range take the
// API's integer path; wider ones become number keys, so t[2^32 + 1] is its
// own key and never an alias of t[1].
#ifndef BRINDLE_LIBS_INTKEY_H
#define BRINDLE_LIBS_INTKEY_H

#include <limits.h>

#include "lua.h"

// A negative (stack-relative) index seen after one more value was pushed.
inline int intkey_index_after_push(int idx) {
  return (idx < 0 && idx > LUA_REGISTRYINDEX) ? idx - 1 : idx;
}

inline bool intkey_fits_int(lua_Integer k) {
  return k >= INT_MIN && k <= INT_MAX;
}

// Pushes t[k], t being the table at idx.
inline void intkey_rawget(lua_State* L, int idx, lua_Integer k) {
  if (intkey_fits_int(k)) {
    lua_rawgeti(L, idx, (int)k);
    return;
  }
  lua_pushnumber(L, (lua_Number)k);
  lua_rawget(L, intkey_index_after_push(idx));
}

// t[k] = the value on top, which is popped.
inline void intkey_rawset(lua_State* L, int idx, lua_Integer k) {
  if (intkey_fits_int(k)) {
    lua_rawseti(L, idx, (int)k);
    return;
  }
  lua_pushnumber(L, (lua_Number)k);
  lua_insert(L, -2);
  lua_rawset(L, intkey_index_after_push(idx));
}

#endif
