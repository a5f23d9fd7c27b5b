// Building blocks for call-dispatch templates in host code: pushing
// handles and StateFunctions, and fetching handles from the stack.
#ifndef BRINDLE_LUACALLGATE_H
#define BRINDLE_LUACALLGATE_H

#include "LuaObject.h"

namespace Callgate {

// Empty marker type that selects an overload of Get.
template <class T>
struct TypeWrapper {};

// Pushes the object's value onto the stack of the object's own thread
// (pass that thread as L), growing the stack by one slot when needed.
BRINDLE_API void Push(lua_State* L, const Brindle::LuaObject& object);
// Pushes a native closure that calls f (one upvalue, a userdata holding f).
BRINDLE_API void Push(lua_State* L, Brindle::StateFunction f);
// A handle attached to L on the value at a stack index.
BRINDLE_API Brindle::LuaObject Get(TypeWrapper<Brindle::LuaObject>,
                                   lua_State* L, int index);

}  // namespace Callgate

#endif
