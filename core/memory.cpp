// Memory primitives and the library's own allocator.  All allocation of a
// universe funnels through mem_realloc so that total_bytes (which drives
// the collector) always matches what the allocator handed out.
#include "core/memory.h"

#include <stdlib.h>
#include <string.h>

#include "core/call.h"
#include "core/debug.h"

// The library's own allocator is realloc and free.  A universe that runs
// on it takes its small blocks from its pool instead (pool.h): mem_realloc
// knows the universe, and the pool is the universe's.
namespace {

inline void* default_alloc(void* ptr, size_t nsize) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return realloc(ptr, nsize);
}

// A resize of a block or a release of a large one, while the pool is
// active: a block of up to POOL_MAX_BLOCK bytes is a pool block, a larger
// one a malloc block.
[[gnu::noinline]] void* pool_resize(MemPool* p, void* block, size_t osize,
                                    size_t nsize) {
  bool small_old = pool_is_small(osize);
  bool small_new = pool_is_small(nsize);
  if (!small_old && !small_new) return default_alloc(block, nsize);
  if (small_old && small_new &&
      pool_block_size(block) == ((nsize + 7) & ~(size_t)7))
    return block;
  void* q = small_new ? pool_alloc(p, nsize) : default_alloc(nullptr, nsize);
  if (q == nullptr) return nullptr;
  memcpy(q, block, osize < nsize ? osize : nsize);
  if (small_old)
    pool_free(p, block);
  else
    default_alloc(block, 0);
  return q;
}

// A pool block after the host installed another allocator: released to
// the pool, or moved to a block of that allocator.
[[gnu::noinline]] void* pool_leave(SharedState* g, void* block, size_t osize,
                                   size_t nsize) {
  void* q = nullptr;
  if (nsize > 0) {
    q = g->alloc_fn(g->ud, nullptr, 0, nsize, "", 0);
    if (q == nullptr) return nullptr;
    memcpy(q, block, osize < nsize ? osize : nsize);
  }
  pool_free(&g->pool, block);
  return q;
}

}  // namespace

void* state_default_alloc(void*, void* ptr, size_t, size_t nsize, const char*,
                          unsigned) {
  return default_alloc(ptr, nsize);
}

// The core always passes a block's size as osize (0 only for a new block).
void* mem_realloc(lua_State* L, void* block, size_t osize, size_t nsize) {
  SharedState* g = G(L);
  void* r;
  if (g->pool_active) {
    if (block == nullptr)
      r = pool_is_small(nsize) ? pool_alloc(&g->pool, nsize)
                               : default_alloc(nullptr, nsize);
    else if (nsize == 0 && pool_is_small(osize)) {
      pool_free(&g->pool, block);
      r = nullptr;
    } else {
      r = pool_resize(&g->pool, block, osize, nsize);
    }
  } else if (g->pool.region_count != 0 && block != nullptr &&
             pool_is_small(osize) && pool_owns(&g->pool, block)) {
    r = pool_leave(g, block, osize, nsize);
  } else {
    r = g->alloc_fn(g->ud, block, osize, nsize, "", 0);
  }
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
