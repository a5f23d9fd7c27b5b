// The wide-string functions of the C API: pushing, reading and testing
// wide strings on the stack, converting between them and UTF-8, and
// loading 16-bit script text.  Lengths are counts of 16-bit units, never
// bytes.
#include "lua.h"
#include "lualib.h"
#include "core/call.h"
#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/utf8.h"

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

// ---------------------------------------------------------------------------
// UTF-8 conversions.  The converted text is built in the universe's scratch
// buffer (the one concatenation uses), so nothing is left to free when
// interning raises a memory error.  The collector step comes first: it may
// shrink that buffer.

LUA_API int lua_pushwstringfromutf8(lua_State* L, const char* s, size_t len,
                                    int replace, size_t* bad) {
  size_t first_bad = 0;
  size_t units = utf8_units_needed(s, len, replace != 0, &first_bad);
  if (units == (size_t)-1) {
    if (bad != nullptr) *bad = first_bad + 1;
    return 0;
  }
  gc_check(L);
  wchar16* out = reinterpret_cast<wchar16*>(
      stream_reserve(L, &G(L)->concat_buffer, units * sizeof(wchar16)));
  utf8_to_units(s, len, out);
  lua_pushlwstring(L, out, units);
  if (bad != nullptr) *bad = 0;
  return 1;
}

LUA_API int lua_pushutf8fromwstring(lua_State* L, int idx, int replace,
                                    size_t* bad) {
  if (bad != nullptr) *bad = 0;
  size_t n;
  if (lua_tolwstring(L, idx, &n) == nullptr) return 0;
  gc_check(L);
  // Look the text up again after the step: a converted number lives in
  // the slot, and the slot may have moved.
  const wchar16* s = wstr_data(val_wstr(api_index(L, idx)));
  size_t first_bad = 0;
  size_t bytes = utf8_bytes_needed(s, n, replace != 0, &first_bad);
  if (bytes == (size_t)-1) {
    if (bad != nullptr) *bad = first_bad + 1;
    return 0;
  }
  char* out = stream_reserve(L, &G(L)->concat_buffer, bytes);
  utf8_from_units(s, n, out);
  if (L->top >= L->frame->top) call_ensure_stack(L, 1);
  set_str(L->top, strtab_intern(L, out, bytes));
  L->top++;
  return 1;
}
