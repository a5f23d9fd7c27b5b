// The interpreter loop and the value operations it shares with the C API.
//
// Value operations take their operands as pointers to stack slots or
// constants.  Any of them may call a metamethod, which can reallocate the
// stack, so a result slot is always re-derived from its offset after a call
// and callers reload their own stack pointers afterwards.
#ifndef BRINDLE_INTERPRETER_VM_H
#define BRINDLE_INTERPRETER_VM_H

#include "core/state.h"

// Longest chain of "__index" / "__newindex" values followed by one access.
#define META_STEP_LIMIT 100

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
void vm_index_set(lua_State* L, const TValue* t, const TValue* key,
                  const TValue* val);
// Concatenates the `total` values ending at base + last, leaving the
// result at the first of them.
void vm_concatenate(lua_State* L, int total, int last);
// The same for a result wanted only as a key to look up in t: when the
// operands are 8-bit strings and numbers, stores the raw value under the
// key with their text at res, without making the key, and returns true;
// otherwise concatenates as vm_concatenate does and returns false.
bool vm_concatenate_lookup(lua_State* L, int total, int last,
                           const TableObject* t, StkId res);
// Arithmetic with coercion and metamethods; op is one of the arithmetic
// opcodes (OP_ADD .. OP_UNM).
void vm_arithmetic(lua_State* L, StkId ra, const TValue* rb, const TValue* rc,
                   int op);
// The bitwise opcodes (OP_BAND .. OP_BSHR) on two numbers: no coercion and
// no metamethods; results are unsigned 32-bit values.
void vm_bitwise(lua_State* L, int op, StkId ra, const TValue* rb,
                const TValue* rc);
// Runs script frames from the current one until nexeccalls returns.
void vm_run(lua_State* L, int nexeccalls);
// Length of a value with the # operator semantics (raises on bad types).
void vm_length(lua_State* L, StkId ra, const TValue* rb);

// Calls f(p1, p2) with one result and stores it in the stack slot result.
void vm_call_meta_result(lua_State* L, StkId result, const TValue* f,
                         const TValue* p1, const TValue* p2);
// Calls f(p1, p2, p3) with no result.
void vm_call_meta(lua_State* L, const TValue* f, const TValue* p1,
                  const TValue* p2, const TValue* p3);
// Calls the metamethod of event e found in p1, or else in p2, with
// (p1, p2) into result; false when neither has one.
bool vm_binary_meta(lua_State* L, const TValue* p1, const TValue* p2,
                    StkId result, int e);

// Line and count hooks before the instruction that precedes pc.
void vm_dispatch_hooks(lua_State* L, const Instruction* pc);

// 32-bit truncation used by the bitwise operators and their constant
// folding: toward zero through a 64-bit integer, keeping the low 32 bits;
// values outside the 64-bit range, infinities and NaN give 0.
inline uint32_t vm_trunc32(lua_Number n) {
  if (!(n >= -9223372036854775808.0 && n < 9223372036854775808.0)) return 0;
  return (uint32_t)(uint64_t)(int64_t)n;
}

#endif
