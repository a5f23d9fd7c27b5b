// Memory primitives.  All allocation of a universe funnels through
// mem_realloc so that total_bytes (which drives the collector) always
// matches what the allocator handed out.
#include "core/memory.h"

#include "core/call.h"
#include "core/debug.h"

void* mem_realloc(lua_State* L, void* block, size_t osize, size_t nsize) {
  SharedState* g = G(L);
  void* r = g->alloc_fn(g->ud, block, osize, nsize, "", 0);
  if (r == nullptr && nsize > 0) call_raise(L, LUA_ERRMEM);
  g->total_bytes = g->total_bytes - osize + nsize;
  return r;
}

void mem_too_big(lua_State* L) {
  dbg_run_error(L, "memory allocation error: block too big");
}

void* mem_grow_array(lua_State* L, void* block, int* size, size_t elemsize,
                     int limit, const char* what) {
  int newsize;
  if (*size >= limit / 2) {
    if (*size >= limit) dbg_run_error(L, "%s", what);
    newsize = limit;
  } else {
    newsize = *size * 2;
    if (newsize < 4) newsize = 4;
  }
  void* r =
      mem_realloc_array(L, block, (size_t)*size, (size_t)newsize, elemsize);
  *size = newsize;
  return r;
}
