// Size-class pools for the small blocks of a universe.
//
// A universe that runs on the library's own allocator takes every block of
// up to POOL_MAX_BLOCK bytes from its pool instead of one block each: slots
// of 8-byte classes carved out of 64 KB pages, which come from that
// allocator in regions of 2 to 32 MB.  A slot carries no header, so a 41-byte
// string takes 48 bytes instead of malloc's 64, and a freed slot is the next
// one handed out in its page.  The pool belongs to one universe and is used by
// the thread that uses the universe, so it takes no locks.
//
// Each page keeps its own list of freed slots and a count of slots in use;
// a page whose slots are all free is given back (beyond the last page of
// its class and a few kept for reuse, its memory goes back to the system).
// The class of a block is read from its page, so a free needs no size.
#ifndef BRINDLE_CORE_POOL_H
#define BRINDLE_CORE_POOL_H

#include <stddef.h>
#include <stdint.h>

#include "lua.h"

#define POOL_MAX_BLOCK 256
#define POOL_CLASSES (POOL_MAX_BLOCK / 8)
#define POOL_PAGE_SIZE ((size_t)1 << 16)

#if defined(__SANITIZE_ADDRESS__)
#define BRINDLE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLE_POOL_ASAN 1
#endif
#endif
#ifdef BRINDLE_POOL_ASAN
#include <sanitizer/asan_interface.h>
// Under the address sanitizer every slot is followed by a poisoned zone,
// and a free slot is poisoned whole, so that overruns and uses after free
// are caught as they are in malloc's blocks.
#define POOL_REDZONE 16
#else
#define POOL_REDZONE 0
#endif

struct PoolSlot {
  PoolSlot* next;
};

// The header at the start of each page.
struct PoolPage {
  PoolPage* next;  // in its class's list of pages with room, or spare
  PoolPage* prev;
  PoolSlot* free;  // freed slots
  char* bump;      // the first slot never handed out
  uint32_t used;   // slots in use
  uint32_t capacity;
  uint32_t cls;     // slot size / 8
  uint32_t listed;  // in room[cls]: used < capacity
};

struct PoolRegion {
  uintptr_t base;  // the first page
  size_t size;     // bytes of pages
  void* block;     // the allocator's block holding the pages
};

struct MemPool {
  PoolPage* room[POOL_CLASSES + 1];  // per class: pages with a free slot
  PoolPage* spare;        // empty pages that keep their memory, via next
  size_t spare_dirty;     // how many
  PoolPage* spare_clean;  // empty pages whose memory went back
  size_t pages_used;      // pages that belong to a class
  char* fresh;            // never-used pages of the newest region
  char* fresh_end;
  lua_Alloc alloc;  // the allocator the regions come from
  void* alloc_ud;
  PoolRegion* regions;  // ascending by base
  size_t region_count;
  size_t region_capacity;
};

// The regions will come from f (called with the name "" and flags 0).
void pool_init(MemPool* p, lua_Alloc f, void* ud);
// Gives every region back to the allocator; the blocks still in use die
// too.
void pool_destroy(MemPool* p);

// The out-of-line halves of pool_alloc and pool_free: a class without a
// page with room, and a page that fills up or empties.
void* pool_alloc_slow(MemPool* p, uint32_t cls);
void pool_page_changed(MemPool* p, PoolPage* pg);
// Whether the block lies in one of the pool's regions.
bool pool_owns(const MemPool* p, const void* block);

inline bool pool_is_small(size_t size) {
  return size - 1 < POOL_MAX_BLOCK;  // 0 is not small
}

inline PoolPage* pool_page_of(const void* block) {
  return reinterpret_cast<PoolPage*>(reinterpret_cast<uintptr_t>(block) &
                                     ~(uintptr_t)(POOL_PAGE_SIZE - 1));
}

// The bytes a block of this pool can hold (its class size).
inline size_t pool_block_size(const void* block) {
  return (size_t)pool_page_of(block)->cls * 8;
}

inline void pool_poison(void* base, size_t size) {
#ifdef BRINDLE_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(base, size);
#else
  (void)base;
  (void)size;
#endif
}

inline void pool_unpoison(void* base, size_t size) {
#ifdef BRINDLE_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(base, size);
#else
  (void)base;
  (void)size;
#endif
}

// Takes a slot of a page known to have one: a freed slot first, else the
// next one never handed out.
inline void* pool_take_slot(PoolPage* pg) {
  size_t size = (size_t)pg->cls * 8;
  pg->used++;
  PoolSlot* s = pg->free;
  if (s != nullptr) {
    pool_unpoison(s, size);
    PoolSlot* next = s->next;
    pg->free = next;
    // A freed slot is cold by the time it is reused: asking for the next
    // one now keeps the following request from waiting on its link.
    __builtin_prefetch(next, 1);
    return s;
  }
  char* b = pg->bump;
  pg->bump = b + size + POOL_REDZONE;
  pool_unpoison(b, size);
  return b;
}

// A block of 1 to POOL_MAX_BLOCK bytes, or null when the system has no
// memory left.
inline void* pool_alloc(MemPool* p, size_t size) {
  uint32_t cls = (uint32_t)((size + 7) >> 3);
  PoolPage* pg = p->room[cls];
  if (pg == nullptr || pg->used + 1 == pg->capacity)
    return pool_alloc_slow(p, cls);
  return pool_take_slot(pg);
}

// Frees a block of this pool.
inline void pool_free(MemPool* p, void* block) {
  PoolPage* pg = pool_page_of(block);
  PoolSlot* s = static_cast<PoolSlot*>(block);
  s->next = pg->free;
  pg->free = s;
  pool_poison(s, (size_t)pg->cls * 8);
  // A page that was full has room again; one that is empty may go.
  if (pg->used-- == pg->capacity || pg->used == 0) pool_page_changed(p, pg);
}

#endif
