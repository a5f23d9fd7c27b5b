// Incremental tri-colour mark-and-sweep collector.
#ifndef BRINDLE_CORE_GC_H
#define BRINDLE_CORE_GC_H

#include "state.h"

#define GC_STEP_SIZE 1024
#define GC_SWEEP_MAX 40
#define GC_SWEEP_COST 10
#define GC_FINALIZE_COST 100
// Generational mode: bytes allocated between minor collections, in percent
// of what is in use after the last one.
#define GC_DEFAULT_MINORMUL 20

inline bool gc_is_white(const GCObject* o) {
  return (o->marks & MARK_WHITE_BITS) != 0;
}
inline bool gc_is_black(const GCObject* o) {
  return (o->marks & MARK_BIT(MARK_BLACK)) != 0;
}
inline bool gc_is_gray(const GCObject* o) {
  return !gc_is_black(o) && !gc_is_white(o);
}
inline uint8_t gc_white(const SharedState* g) {
  return (uint8_t)(g->current_white & MARK_WHITE_BITS);
}
inline uint8_t gc_other_white(const SharedState* g) {
  return (uint8_t)(g->current_white ^ MARK_WHITE_BITS);
}
// Dead: carries the white that is not current (and is not fixed).  Only
// objects the sweep has not reached yet can be dead; interning and the
// search for open cells revive such an object with gc_flip_white.
inline bool gc_is_dead(const SharedState* g, const GCObject* o) {
  return (o->marks & gc_other_white(g) & MARK_WHITE_BITS) != 0 &&
         (o->marks & MARK_BIT(MARK_FIXED)) == 0;
}
inline void gc_flip_white(GCObject* o) { o->marks ^= MARK_WHITE_BITS; }

// One budgeted step: work proportional to gc_stepmul (all of the cycle
// when it is 0), then the threshold for the next step.  A finalizer run by
// the step may raise; the error propagates to the caller.
void gc_step(lua_State* L);
// Runs a complete cycle, abandoning a marking that is under way.
void gc_full_cycle(lua_State* L);
// Switches between incremental and generational collection (running the
// collections the switch needs); returns whether the mode was generational.
int gc_set_mode(lua_State* L, bool generational);
// Puts a new object at the head of the list of all objects, current white.
void gc_link(lua_State* L, GCObject* o, uint8_t tag);
// Links a cell that was just closed into the list of all objects.
void gc_link_cell(lua_State* L, UpvalueCell* cell);
// Marks o when it is white.  The host's root-marking function (usergc)
// calls this for every collectable value it holds.
void gc_mark_value(SharedState* g, GCObject* o);
// Black object o now refers to white object v.
void gc_barrier_forward(lua_State* L, GCObject* o, GCObject* v);
// Black table t was written to: it becomes gray and is traversed again.
void gc_barrier_back(lua_State* L, TableObject* t);
// Moves userdata with __gc (only the white ones unless all is set) to the
// finalize list; returns their total size.
size_t gc_separate_userdata(lua_State* L, int all);
// Runs finalizers until the finalize list is empty.
void gc_run_all_finalizers(lua_State* L);
// Frees every object except the main thread (lua_close).
void gc_free_all(lua_State* L);

#ifdef BRINDLE_GC_TORTURE
// Debug build: a full collection at every check point.
void gc_torture(lua_State* L);
#define gc_check(L) gc_torture(L)
#else
inline void gc_check(lua_State* L) {
  if (G(L)->total_bytes >= G(L)->gc_threshold) gc_step(L);
}
#endif

// Write barriers.  `gc_barrier`: object p now refers to value v.
inline void gc_barrier(lua_State* L, GCObject* p, const TValue* v) {
  if (val_iscollectable(v) && gc_is_white(val_gc(v)) && gc_is_black(p))
    gc_barrier_forward(L, p, val_gc(v));
}
// Table t now holds value v.
inline void gc_barrier_table(lua_State* L, TableObject* t, const TValue* v) {
  if (val_iscollectable(v) && gc_is_white(val_gc(v)) && gc_is_black(obj2gco(t)))
    gc_barrier_back(L, t);
}
// Object p now refers to object o.
inline void gc_barrier_obj(lua_State* L, GCObject* p, GCObject* o) {
  if (gc_is_white(o) && gc_is_black(p)) gc_barrier_forward(L, p, o);
}
inline void gc_barrier_table_obj(lua_State* L, TableObject* t, GCObject* o) {
  if (gc_is_white(o) && gc_is_black(obj2gco(t))) gc_barrier_back(L, t);
}

#endif
