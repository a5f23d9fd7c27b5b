// The wide-string functions of the C API: pushing, reading and testing
// wide strings on the stack, and loading 16-bit script text.  Lengths are
// counts of 16-bit units, never bytes.
#include "lua.h"
#include "lualib.h"
#include "core/call.h"
#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"

// Index translation of the C API (api.cpp).
TValue* api_index(lua_State* L, int idx);

LUA_API void lua_pushlwstring(lua_State* L, const unsigned short* s,
                              size_t len) {
  // Unlike lua_pushlstring this runs no collector step, but it makes room
  // when a caller pushes past its frame's limit with the stack nearly full.
  if (L->top >= L->frame->top) call_ensure_stack(L, 1);
  set_wstr(L->top, strtab_intern_wide(L, s, len));
  L->top++;
}

LUA_API void lua_pushwstring(lua_State* L, const unsigned short* s) {
  if (s == nullptr) {
    set_nil(L->top);
    L->top++;
  } else {
    lua_pushlwstring(L, s, br_wcslen(s));
  }
}

LUA_API const unsigned short* lua_tolwstring(lua_State* L, int idx,
                                             size_t* len) {
  StkId o = api_index(L, idx);
  if (!val_iswstring(o)) {
    if (!obj_towstring(L, o)) {
      if (len != nullptr) *len = 0;
      return nullptr;
    }
    // A step may move the stack: look the slot up again.
    gc_check(L);
    o = api_index(L, idx);
  }
  if (len != nullptr) *len = val_wstr(o)->len;
  return wstr_data(val_wstr(o));
}

LUA_API const unsigned short* lua_towstring(lua_State* L, int idx) {
  return lua_tolwstring(L, idx, nullptr);
}

LUA_API int lua_iswstring(lua_State* L, int idx) {
  const TValue* o = api_index(L, idx);
  return val_iswstring(o) || val_isnumber(o);
}

LUA_API int lua_wload(lua_State* L, lua_Reader reader, void* data,
                      const char* chunkname) {
  if (chunkname == nullptr) chunkname = "?";
  InputStream z;
  stream_init(L, &z, reader, data);
  z.is_wide = 1;
  return call_protected_parse(L, &z, chunkname);
}
