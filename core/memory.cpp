// Memory primitives and the library's own allocator.  All allocation of a
// universe funnels through mem_realloc so that total_bytes (which drives
// the collector) always matches what the allocator handed out.
#include "core/memory.h"

#include <stdlib.h>
#include <string.h>

#include "core/call.h"
#include "core/debug.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRINDLE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLE_ASAN 1
#endif
#endif
#ifdef BRINDLE_ASAN
#include <sanitizer/asan_interface.h>
#endif

// The library's allocator keeps a per-thread cache of small freed blocks in
// front of malloc.  A script allocates and frees small objects (tables,
// strings, closures, array and node parts) at a high rate, and the
// collector frees them in bursts; served from the cache, such a block costs
// a few instructions instead of a trip through malloc's bins.
//
// Every block, cached or not, is an ordinary malloc block.  A small request
// is rounded up to its size class (16 * c + 8 bytes, which is what malloc
// rounds to anyway) so that any block of class c serves any request of that
// class; the class of a block is found from the old size the caller passes
// with it, as the allocator contract requires.  A block of unknown size
// (old size 0) goes straight back to malloc, as do large blocks and small
// ones beyond the cache's byte limit.
//
// The cache is plain thread-local data, so the allocator needs no lock and
// a universe may move between host threads.  Cached blocks go back to
// malloc when a universe is closed on the thread and when the thread ends;
// after the end, the thread's calls bypass the cache.
namespace {

constexpr size_t kCacheMaxBlock = 512;
constexpr int kCacheClasses = (int)((kCacheMaxBlock + 7) >> 4) + 1;
constexpr size_t kCacheMaxBytes = (size_t)64 << 20;

inline int cache_class(size_t n) { return (int)((n + 7) >> 4); }
inline size_t cache_class_size(int c) { return 16 * (size_t)c + 8; }

struct CachedBlock {
  CachedBlock* next;
};

// Zero-initialised and trivially destructible, so it is usable at any time
// on any thread without an initialisation guard.  The zero state has no
// room: the first block put in arms the flush at thread exit.
struct BlockCache {
  CachedBlock* head[kCacheClasses];
  size_t room;  // bytes the cache may still take in
  bool armed;
};

thread_local BlockCache block_cache;

#ifdef BRINDLE_ASAN
// A cached block stays poisoned, so that a use after free is still caught.
inline void cache_poison(void* p, int c) {
  ASAN_POISON_MEMORY_REGION(p, cache_class_size(c));
}
inline void cache_unpoison(void* p, int c) {
  ASAN_UNPOISON_MEMORY_REGION(p, cache_class_size(c));
}
#else
inline void cache_poison(void*, int) {}
inline void cache_unpoison(void*, int) {}
#endif

void cache_flush(BlockCache* bc) {
  for (int c = 0; c < kCacheClasses; c++) {
    CachedBlock* b = bc->head[c];
    while (b != nullptr) {
      cache_unpoison(b, c);
      CachedBlock* next = b->next;
      bc->room += cache_class_size(c);
      free(b);
      b = next;
    }
    bc->head[c] = nullptr;
  }
}

struct CacheFlusher {
  ~CacheFlusher() {
    cache_flush(&block_cache);
    block_cache.room = 0;  // armed and without room: caching ends
  }
};

// The slow paths stay out of line so that the cached cases compile to a
// handful of instructions.
[[gnu::noinline]] void* cache_refill(int c) {
  return malloc(cache_class_size(c));
}

// Both return null, the result of a release.
[[gnu::noinline]] void* cache_put_slow(void* ptr, int c) {
  BlockCache* bc = &block_cache;
  if (bc->armed) {
    free(ptr);
    return nullptr;
  }
  // First use on this thread: touching the flusher registers its
  // destructor for the thread.
  static thread_local CacheFlusher flusher;
  (void)&flusher;
  bc->armed = true;
  bc->room = kCacheMaxBytes - cache_class_size(c);
  CachedBlock* b = static_cast<CachedBlock*>(ptr);
  b->next = bc->head[c];
  bc->head[c] = b;
  cache_poison(b, c);
  return nullptr;
}

inline void* cache_get(int c) {
  BlockCache* bc = &block_cache;
  CachedBlock* b = bc->head[c];
  if (b == nullptr) return cache_refill(c);
  cache_unpoison(b, c);
  CachedBlock* next = b->next;
  bc->head[c] = next;
  bc->room += cache_class_size(c);
  // Freed blocks are cold by the time they are reused; fetching the next
  // one now keeps the following request from waiting on its link.
  __builtin_prefetch(next, 1);
  return b;
}

inline void* cache_put(void* ptr, int c) {
  BlockCache* bc = &block_cache;
  size_t size = cache_class_size(c);
  if (bc->room < size) return cache_put_slow(ptr, c);
  CachedBlock* b = static_cast<CachedBlock*>(ptr);
  b->next = bc->head[c];
  bc->head[c] = b;
  bc->room -= size;
  cache_poison(b, c);
  return nullptr;
}

inline bool cache_is_small(size_t size) {
  return size - 1 < kCacheMaxBlock;  // 0 (unknown) is not small
}

[[gnu::noinline]] void* release_large(void* ptr, const char* name) {
  free(ptr);
  // The universe is gone: what it left in the cache goes back to malloc.
  if (name != nullptr && strcmp(name, "lua.state") == 0)
    cache_flush(&block_cache);
  return nullptr;
}

[[gnu::noinline]] void* resize_block(void* ptr, size_t osize, size_t nsize) {
  if (cache_is_small(nsize)) {
    if (cache_is_small(osize)) {
      int oc = cache_class(osize);
      int nc = cache_class(nsize);
      if (oc == nc) return ptr;
      void* q = cache_get(nc);
      if (q == nullptr) return nullptr;
      memcpy(q, ptr, osize < nsize ? osize : nsize);
      cache_put(ptr, oc);
      return q;
    }
    // A large (or unknown) block shrinks to the class size, so that it can
    // join the cache when it is freed.
    return realloc(ptr, cache_class_size(cache_class(nsize)));
  }
  return realloc(ptr, nsize);
}

inline void* default_alloc(void* ptr, size_t osize, size_t nsize,
                           const char* name) {
  if (ptr == nullptr) {
    if (cache_is_small(nsize)) return cache_get(cache_class(nsize));
    return nsize == 0 ? nullptr : malloc(nsize);
  }
  if (nsize == 0) {
    if (!cache_is_small(osize)) return release_large(ptr, name);
    return cache_put(ptr, cache_class(osize));
  }
  return resize_block(ptr, osize, nsize);
}

}  // namespace

// An armed cache without room frees every block it is given.
MemCacheBypass::MemCacheBypass()
    : saved_room_(block_cache.room), saved_armed_(block_cache.armed) {
  block_cache.room = 0;
  block_cache.armed = true;
}

MemCacheBypass::~MemCacheBypass() {
  block_cache.room = saved_room_;
  block_cache.armed = saved_armed_;
}

void* state_default_alloc(void*, void* ptr, size_t osize, size_t nsize,
                          const char* name, unsigned) {
  return default_alloc(ptr, osize, nsize, name);
}

void* mem_realloc(lua_State* L, void* block, size_t osize, size_t nsize) {
  SharedState* g = G(L);
  // The library's own allocator is called inline: it is the common case,
  // and its cached paths are shorter than the call.
  void* r = g->alloc_fn == state_default_alloc
                ? default_alloc(block, osize, nsize, "")
                : g->alloc_fn(g->ud, block, osize, nsize, "", 0);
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
