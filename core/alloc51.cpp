// Four-argument allocators, as C modules and hosts written for the
// published 5.1 API pass and call them (lua.h: LUA_COMPAT_ALLOCF).
//
// A universe always calls a six-argument allocator.  A four-argument one is
// installed behind `call51`, whose user pointer is the pair (function, user
// pointer) kept in the SharedState; while lua_newstate builds the universe
// the pair lives on the caller's stack, because the SharedState is itself
// the first block allocated.  The other way round, `forward6` lets a module
// call a universe's six-argument allocator with four arguments: its user
// pointer is the SharedState, and it passes the name "" and flags 0.

#include "core/state.h"
#include "lua.h"

namespace {

void* call51(void* ud, void* ptr, size_t osize, size_t nsize, const char*,
             unsigned) {
  // Read the pair first: releasing the state block frees the pair too.
  const Alloc51Pair* pair = static_cast<const Alloc51Pair*>(ud);
  brindle_Alloc51 fn = pair->fn;
  void* fn_ud = pair->ud;
  return fn(fn_ud, ptr, osize, nsize);
}

void* forward6(void* ud, void* ptr, size_t osize, size_t nsize) {
  SharedState* g = static_cast<SharedState*>(ud);
  return g->alloc_fn(g->ud, ptr, osize, nsize, "", 0);
}

}  // namespace

LUA_API lua_State* brindle_newstate51(brindle_Alloc51 f, void* ud) {
  Alloc51Pair during_creation = {f, ud};
  lua_State* L = lua_newstate(call51, &during_creation);
  if (L == nullptr) return nullptr;
  brindle_setallocf51(L, f, ud);
  return L;
}

LUA_API brindle_Alloc51 brindle_getallocf51(lua_State* L, void** ud) {
  SharedState* g = G(L);
  if (g->alloc_fn == call51) {
    const Alloc51Pair* pair = static_cast<const Alloc51Pair*>(g->ud);
    if (ud != nullptr) *ud = pair->ud;
    return pair->fn;
  }
  if (ud != nullptr) *ud = g;
  return forward6;
}

LUA_API void brindle_setallocf51(lua_State* L, brindle_Alloc51 f, void* ud) {
  SharedState* g = G(L);
  if (f == forward6 && ud == g) return;  // the universe's own allocator
  g->pool_active = 0;                    // as lua_setallocf
  g->alloc51.fn = f;
  g->alloc51.ud = ud;
  g->alloc_fn = call51;
  g->ud = &g->alloc51;
}
