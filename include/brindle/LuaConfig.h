// Common declarations of the object layer: the export macro, the forward
// declarations every class header needs, and the small types shared between
// them.
#ifndef BRINDLE_LUACONFIG_H
#define BRINDLE_LUACONFIG_H

#include "lua.h"

// Classes and functions of the object layer are exported from the shared
// library, which is built with hidden visibility by default.
#if defined(BRINDLE_BUILDING_LIBRARY) && defined(__GNUC__)
#define BRINDLE_API __attribute__((visibility("default")))
#else
#define BRINDLE_API
#endif

// One script value as the runtime stores it (defined by the core).
struct lua_TValue;

namespace Brindle {

class LuaState;
class LuaObject;
class LuaStackObject;
class LuaTableIterator;
class LuaStateOutFile;

// A native function that receives the calling thread as a LuaState*.  It
// takes its arguments from the stack and returns the number of results it
// left on top of it, exactly like a lua_CFunction.
typedef int (*StateFunction)(LuaState* state);

// Marker argument: "the value nil" for the value constructors of
// detail::AssignNewTObject and the templated Set/RawSet.
struct LuaArgNil {};

// A userdata box: a full userdata whose payload is one host pointer.  It
// has no metatable; its environment is the current environment of the
// thread that made it.  LuaObject::GetUserData on a box returns the address
// of this payload, so the stored pointer is
// static_cast<LuaUserDataBox*>(obj.GetUserData())->pointer.
struct LuaUserDataBox {
  void* pointer;
};

namespace detail {

// Storage of a handle's value, laid out exactly as the runtime's value (a
// value word and a type tag).  Only the library reads and writes the value
// word; hosts see the tag through LuaObject::Type.
struct alignas(8) ValueStorage {
  union {
    void* p;
    double n;
    int b;
  } v;
  int tt;
};

}  // namespace detail
}  // namespace Brindle

#endif
