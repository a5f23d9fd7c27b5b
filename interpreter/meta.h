// Metamethod events and their lookup.
#ifndef BRINDLE_INTERPRETER_META_H
#define BRINDLE_INTERPRETER_META_H

#include "core/state.h"

// Event numbers index SharedState::event_names and the absence-cache bits
// of TableObject::flags.  Only events up to EV_EQ are cached.
enum MetaEvent {
  EV_INDEX,
  EV_NEWINDEX,
  EV_GC,
  EV_MODE,
  EV_EQ,  // last event with a cache bit
  EV_ADD,
  EV_SUB,
  EV_MUL,
  EV_DIV,
  EV_MOD,
  EV_POW,
  EV_UNM,
  EV_LEN,
  EV_LT,
  EV_LE,
  EV_CONCAT,
  EV_CALL,
  EV_N
};
static_assert(EV_N == EVENT_COUNT, "event count");

extern const char* const meta_event_names[EV_N];

void meta_init(lua_State* L);
// Looks event e up in metatable mt, caching its absence.
const TValue* meta_get(TableObject* mt, MetaEvent e, StringObject* ename);
// The metamethod of value o for event e, or obj_nil.
const TValue* meta_get_by_object(lua_State* L, const TValue* o, MetaEvent e);

// Fast lookup in a metatable that may be null: null when absent.
inline const TValue* meta_get_fast(SharedState* g, TableObject* mt,
                                   MetaEvent e) {
  if (mt == nullptr) return nullptr;
  if (mt->flags & (1u << e)) return nullptr;
  return meta_get(mt, e, g->event_names[e]);
}

// The metatable of any value (per-type for non-tables, non-userdata).
TableObject* meta_metatable_of(lua_State* L, const TValue* o);

#endif
