// Closures, prototypes and upvalue cells.
#ifndef BRINDLE_CORE_FUNC_H
#define BRINDLE_CORE_FUNC_H

#include "state.h"

Closure* func_new_native(lua_State* L, int nups, TableObject* env);
Closure* func_new_script(lua_State* L, int nups, TableObject* env);
UpvalueCell* func_new_cell(lua_State* L);
UpvalueCell* func_find_cell(lua_State* L, StkId slot);
// Closes every open cell whose slot is at level or higher, level included.
void func_close(lua_State* L, StkId level);
void func_free_cell(lua_State* L, UpvalueCell* cell);
Prototype* func_new_proto(lua_State* L);
void func_free_proto(lua_State* L, Prototype* p);
void func_free_closure(lua_State* L, Closure* c);
// n counts from 1 over the locals live at pc; null when fewer are live.
const char* func_local_name(const Prototype* p, int n, int pc);

// While this is false, u holds ring links, so func_free_cell must unlink before freeing.
inline bool cell_is_closed(const UpvalueCell* c) {
  return c->target == &c->u.value;
}

#endif
