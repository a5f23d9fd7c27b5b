// Metamethod events: their names, and how a metatable and a metamethod are
// found for a value.
//
// Most lookups of "__index", "__newindex", "__eq", "__gc" and "__mode" miss,
// so a metatable remembers the misses in its flag byte: bit e set means
// event e is known to be absent.  Any store through the table's general set
// operation clears the whole byte, so a remembered miss never outlives a
// change to the table.
#include "interpreter/meta.h"

#include "core/strings.h"
#include "core/table.h"

const char* const meta_event_names[EV_N] = {
    "__index", "__newindex", "__gc",  "__mode",   "__eq",   "__add",
    "__sub",   "__mul",      "__div", "__mod",    "__pow",  "__unm",
    "__len",   "__lt",       "__le",  "__concat", "__call",
};

void meta_init(lua_State* L) {
  SharedState* g = G(L);
  for (int i = 0; i < EV_N; i++) {
    StringObject* s = str_new(L, meta_event_names[i]);
    // The names are looked up through these pointers for the lifetime of
    // the universe, so they must never be collected.
    strtab_pin(obj2gco(s));
    g->event_names[i] = s;
  }
}

const TValue* meta_get(TableObject* mt, MetaEvent e, StringObject* ename) {
  const TValue* v = tab_find_string(mt, ename);
  if (val_isnil(v)) {
    // Only the low events have a bit; for the others the shift leaves the
    // byte unchanged.
    mt->flags |= (uint8_t)(1u << e);
    return nullptr;
  }
  return v;
}

TableObject* meta_metatable_of(lua_State* L, const TValue* o) {
  switch (val_tag(o)) {
    case LUA_TTABLE:
      return val_table(o)->metatable;
    case LUA_TUSERDATA:
      return val_udata(o)->metatable;
    default:
      // Internal values (prototypes, cells) have no metatable; they only
      // turn up here through hostile code reading a stale slot.
      return (unsigned)val_tag(o) < BASIC_TYPE_COUNT
                 ? G(L)->type_metatables[val_tag(o)]
                 : nullptr;
  }
}

const TValue* meta_get_by_object(lua_State* L, const TValue* o, MetaEvent e) {
  TableObject* mt = meta_metatable_of(L, o);
  return mt == nullptr ? obj_nil : tab_find_string(mt, G(L)->event_names[e]);
}
