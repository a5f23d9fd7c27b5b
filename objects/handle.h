// Internal access to handles for the object layer's sources: the handle
// list operations, the value slot, and the name probe.
#ifndef BRINDLE_OBJECTS_HANDLE_H
#define BRINDLE_OBJECTS_HANDLE_H

#include <stddef.h>
#include <string.h>

#include "brindle/LuaObject.h"
#include "brindle/LuaState.h"
#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"

// The slot of a C API index (core/api.cpp); obj_nil for an acceptable index
// without a value.
TValue* api_index(lua_State* L, int idx);

namespace Brindle {

struct HandleAccess {
  static TValue* value(LuaObject* o) {
    return reinterpret_cast<TValue*>(&o->value);
  }
  static const TValue* value(const LuaObject* o) {
    return reinterpret_cast<const TValue*>(&o->value);
  }
  static lua_State* thread(const LuaObject* o) { return o->L; }

  // Links a detached handle to the front of T's universe list.
  static void link(LuaObject* o, lua_State* T) {
    SharedState* g = G(T);
    HandleLink* self = reinterpret_cast<HandleLink*>(o);
    o->L = T;
    self->next = g->handlehead.next;
    self->prev = &g->handlehead;
    g->handlehead.next = self;
    self->next->prev = self;
  }
  // Takes an attached handle out of its list; it becomes detached nil.
  static void unlink(LuaObject* o) {
    HandleLink* self = reinterpret_cast<HandleLink*>(o);
    self->prev->next = self->next;
    self->next->prev = self->prev;
    self->next = nullptr;
    self->prev = nullptr;
    o->L = nullptr;
    set_nil(value(o));
  }
  // Makes the handle attached to T before the caller stores a new value.
  // Threads of one universe share the list, so moving between them keeps
  // the links and the value.  Moving to another universe drops the value:
  // T's collector (which the caller's allocation may run) must never mark
  // an object of another universe.
  static void attach(LuaObject* o, lua_State* T) {
    if (o->L == T) return;
    if (o->L != nullptr) {
      if (G(o->L) == G(T)) {
        o->L = T;
        return;
      }
      unlink(o);
    }
    link(o, T);
  }
  static void check_layout() {
    // The collector walks the list as (next, prev, value) records.
    static_assert(offsetof(LuaObject, next) == offsetof(HandleLink, next),
                  "handle link layout");
    static_assert(offsetof(LuaObject, prev) == offsetof(HandleLink, prev),
                  "handle link layout");
    static_assert(offsetof(LuaObject, value) == sizeof(HandleLink),
                  "handle value offset");
  }
  // Puts the handle in src's place in the list; src becomes detached.
  static void take_place(LuaObject* o, LuaObject* src) {
    HandleLink* self = reinterpret_cast<HandleLink*>(o);
    HandleLink* s = reinterpret_cast<HandleLink*>(src);
    o->L = src->L;
    o->value = src->value;
    self->next = s->next;
    self->prev = s->prev;
    self->next->prev = self;
    self->prev->next = self;
    s->next = nullptr;
    s->prev = nullptr;
    src->L = nullptr;
    set_nil(value(src));
  }
};

// Debug builds stop with a message when a handle of one universe is used
// as a key, value or metatable in another: the value would end up in
// memory that another collector owns.  Release builds do not check.
#ifndef NDEBUG
void obj_foreign_handle(const char* what);
inline void check_same_universe(lua_State* L, const LuaObject& o,
                                const char* what) {
  lua_State* T = HandleAccess::thread(&o);
  if (T != nullptr && G(T) != G(L) &&
      val_iscollectable(HandleAccess::value(&o)))
    obj_foreign_handle(what);
}
#else
inline void check_same_universe(lua_State*, const LuaObject&, const char*) {}
#endif

inline TValue* hval(LuaObject& o) { return HandleAccess::value(&o); }
inline const TValue* hval(const LuaObject& o) {
  return HandleAccess::value(&o);
}
inline lua_State* hstate(const LuaObject& o) {
  return HandleAccess::thread(&o);
}

// A handle attached to L holding *v.
inline LuaObject make_handle(lua_State* L, const TValue* v) {
  return LuaObject(L, v);
}

// The existing 8-bit string with the text name, or null when the universe
// has none.  Creates nothing; a string found dead but not yet swept is
// revived, as interning would.
StringObject* obj_probe_name(lua_State* L, const char* name, size_t len);
inline StringObject* obj_probe_name(lua_State* L, const char* name) {
  return obj_probe_name(L, name, strlen(name));
}

// Raw read of a table value by name with the name probe; obj_nil when the
// value is not a table or the name is absent.
const TValue* obj_raw_get_name(lua_State* L, const TValue* t, const char* name);

// Stores the userdata box holding p into *out (allocates).
void obj_new_box(lua_State* L, TValue* out, void* p);

}  // namespace Brindle

#endif
