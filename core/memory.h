// Memory primitives.  Every byte of a universe goes through mem_realloc,
// which calls the universe's allocator with the name "" and flags 0, keeps
// total_bytes up to date and raises the memory error (status 4) when a
// growing request fails.
#ifndef BRINDLE_CORE_MEMORY_H
#define BRINDLE_CORE_MEMORY_H

#include "state.h"

#define MEM_ERRMSG "not enough memory"

// Largest size the overflow checks accept for a block.
#define MEM_MAX_BLOCK ((size_t)-1 - 2)

void* mem_realloc(lua_State* L, void* block, size_t osize, size_t nsize);
[[noreturn]] void mem_too_big(lua_State* L);
// Grows a counted array by one step (double, at least 4, at most limit);
// raises what (a run-time error with position) when the limit is reached.
void* mem_grow_array(lua_State* L, void* block, int* size, size_t elemsize,
                     int limit, const char* what);

// Resizes an array of n elements of e bytes with the overflow check.
inline void* mem_realloc_array(lua_State* L, void* block, size_t on, size_t n,
                               size_t e) {
  if (n + 1 > MEM_MAX_BLOCK / e) mem_too_big(L);
  return mem_realloc(L, block, on * e, n * e);
}

#define mem_alloc(L, size) mem_realloc(L, nullptr, 0, (size))
#define mem_free(L, block, size) mem_realloc(L, (block), (size), 0)
#define mem_new(L, T) static_cast<T*>(mem_alloc(L, sizeof(T)))
#define mem_new_array(L, n, T) \
  static_cast<T*>(mem_realloc_array(L, nullptr, 0, (n), sizeof(T)))
#define mem_free_array(L, block, n, T) \
  mem_realloc(L, (block), (size_t)(n) * sizeof(T), 0)
#define mem_resize_array(L, v, oldn, n, T) \
  ((v) = static_cast<T*>(mem_realloc_array(L, (v), (oldn), (n), sizeof(T))))
// Grows v (of capacity size) when nelems + 1 would not fit.
#define mem_grow_vector(L, v, nelems, size, T, limit, what)                \
  do {                                                                     \
    if ((nelems) + 1 > (size))                                             \
      (v) = static_cast<T*>(                                               \
          mem_grow_array(L, (v), &(size), sizeof(T), (limit), (what)));    \
  } while (0)

#endif
