// The interpreter loop and the value operations it shares with the C API.
#ifndef BRINDLE_INTERPRETER_VM_H
#define BRINDLE_INTERPRETER_VM_H

#include "core/state.h"

// Converts a value to a number (strings and wide strings by their text).
inline const TValue* vm_tonumber(const TValue* o, TValue* scratch) {
  return val_isnumber(o) ? o : obj_tonumber(o, scratch);
}
// Converts a number slot to an 8-bit string in place; true when the slot
// holds a string afterwards.
inline bool vm_tostring(lua_State* L, StkId o) {
  return val_isstring(o) || obj_tostring(L, o);
}

int vm_less(lua_State* L, const TValue* l, const TValue* r);
int vm_less_equal(lua_State* L, const TValue* l, const TValue* r);
int vm_equals(lua_State* L, const TValue* t1, const TValue* t2);
inline int vm_equal_values(lua_State* L, const TValue* a, const TValue* b) {
  return a->tt == b->tt && vm_equals(L, a, b);
}
void vm_index_get(lua_State* L, const TValue* t, const TValue* key, StkId val);
void vm_index_set(lua_State* L, const TValue* t, const TValue* key, StkId val);
// Concatenates the `total` values ending at base + last, leaving the
// result at the first of them.
void vm_concatenate(lua_State* L, int total, int last);
// Arithmetic with coercion and metamethods; op is one of the arithmetic
// opcodes (OP_ADD .. OP_UNM).
void vm_arithmetic(lua_State* L, StkId ra, const TValue* rb, const TValue* rc,
                   int op);
// Runs script frames from the current one until nexeccalls returns.
void vm_run(lua_State* L, int nexeccalls);
// Length of a value with the # operator semantics (raises on bad types).
void vm_length(lua_State* L, StkId ra, const TValue* rb);

#endif
