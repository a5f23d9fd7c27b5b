// LuaStackObject: a view of one stack slot of a thread.
//
// A stack object is the pair (thread, stack index).  It owns nothing and
// keeps nothing alive: it is valid exactly as long as the slot is, that is
// until the slot is popped or the running frame returns.  LuaObject::Push,
// LuaState::PushFString, PushVFString and PushCClosure return one, and a
// LuaObject can be constructed from it, assigned from it or use it as a
// key, which copies the slot's value into a handle that does keep it alive.
//
// The index is a 1-based index counted from the base of the thread's
// running frame, or a pseudo-index (LUA_REGISTRYINDEX, LUA_GLOBALSINDEX,
// LUA_ENVIRONINDEX, lua_upvalueindex(n)).  The members below are thin
// wrappers over the C API on that slot and follow its rules: GetNumber and
// GetInteger convert numeric strings, GetString turns a number slot into a
// string in place (which can raise the memory error); nothing else raises.
// Push needs a free stack slot, as lua_pushvalue does.
#ifndef BRINDLE_LUASTACKOBJECT_H
#define BRINDLE_LUASTACKOBJECT_H

#include <stddef.h>

#include "LuaConfig.h"

namespace Brindle {

class BRINDLE_API LuaStackObject {
 public:
  // No thread: converts to a detached LuaObject.
  LuaStackObject() : L(nullptr), index(0) {}
  LuaStackObject(lua_State* state, int stackIndex)
      : L(state), index(stackIndex) {}
  LuaStackObject(LuaState* state, int stackIndex)
      : L(reinterpret_cast<lua_State*>(state)), index(stackIndex) {}

  LuaState* GetState() const { return reinterpret_cast<LuaState*>(L); }
  lua_State* GetCState() const { return L; }
  int GetIndex() const { return index; }

  // Type tag of the slot: LUA_TNONE (-1) for an index that holds no value.
  int Type() const { return lua_type(L, index); }
  const char* TypeName() const { return lua_typename(L, Type()); }
  bool IsNone() const { return Type() == LUA_TNONE; }
  bool IsNil() const { return Type() == LUA_TNIL; }
  bool IsBoolean() const { return Type() == LUA_TBOOLEAN; }
  bool IsLightUserData() const { return Type() == LUA_TLIGHTUSERDATA; }
  bool IsNumber() const { return Type() == LUA_TNUMBER; }
  bool IsString() const { return Type() == LUA_TSTRING; }
  bool IsWString() const { return Type() == LUA_TWIDESTRING; }
  bool IsTable() const { return Type() == LUA_TTABLE; }
  bool IsFunction() const { return Type() == LUA_TFUNCTION; }
  bool IsCFunction() const { return lua_iscfunction(L, index) != 0; }
  bool IsUserData() const { return lua_isuserdata(L, index) != 0; }
  bool IsThread() const { return Type() == LUA_TTHREAD; }

  // Conversions of the C API: numbers and numeric strings convert both
  // ways; GetString turns a number slot into a string in place.
  double GetNumber() const { return lua_tonumber(L, index); }
  int GetInteger() const { return (int)lua_tointeger(L, index); }
  bool GetBoolean() const { return lua_toboolean(L, index) != 0; }
  const char* GetString() const { return lua_tolstring(L, index, nullptr); }
  const unsigned short* GetWString() const { return lua_towstring(L, index); }
  size_t StrLen() const { return lua_objlen(L, index); }
  void* GetUserData() const { return lua_touserdata(L, index); }
  const void* GetLuaPointer() const { return lua_topointer(L, index); }

  // Pushes a copy of the slot's value; returns the new top slot.
  LuaStackObject Push() const {
    lua_pushvalue(L, index);
    return LuaStackObject(L, lua_gettop(L));
  }

  lua_State* L;
  int index;
};

}  // namespace Brindle

#endif
