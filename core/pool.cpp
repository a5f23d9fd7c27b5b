// Size-class pools: pages, regions and the slow halves of allocation and
// release (the fast halves are inline in pool.h).
#include "core/pool.h"

#include <string.h>

#include "platform/platform.h"

namespace {

// Regions start at 32 pages (2 MB) and double every four regions up to
// 512 pages (32 MB), so that a small universe takes little address space
// and a large heap few, large blocks, which malloc maps on their own
// instead of carving them from its heap.
constexpr size_t kFirstRegion = 32 * POOL_PAGE_SIZE;
constexpr int kRegionDoublings = 4;
// Slots start after the header, on a cache line of their own.
constexpr size_t kHeaderSize = 64;
static_assert(sizeof(PoolPage) <= kHeaderSize, "page header size");
// Empty pages keep their memory for reuse, up to as many as the pages in
// use (at least kSpareDirtyMin): a heap that the collector halves grows
// back into them without faulting its memory in again.  Further ones give
// their memory back to the system (all but the system page holding the
// header).
constexpr size_t kSpareDirtyMin = 32;
constexpr size_t kSystemPage = 4096;

// A region's block: room for its pages and for aligning the first one.
inline size_t region_block(size_t size) { return size + POOL_PAGE_SIZE; }

// Records a new region, keeping the bases in ascending order.
bool add_region(MemPool* p, uintptr_t base, size_t size, void* block) {
  if (p->region_count == p->region_capacity) {
    size_t n = p->region_capacity == 0 ? 8 : p->region_capacity * 2;
    void* r = p->alloc(p->alloc_ud, p->regions,
                       p->region_capacity * sizeof(PoolRegion),
                       n * sizeof(PoolRegion), "", 0);
    if (r == nullptr) return false;
    p->regions = static_cast<PoolRegion*>(r);
    p->region_capacity = n;
  }
  size_t i = p->region_count;
  while (i > 0 && p->regions[i - 1].base > base) {
    p->regions[i] = p->regions[i - 1];
    i--;
  }
  p->regions[i].base = base;
  p->regions[i].size = size;
  p->regions[i].block = block;
  p->region_count++;
  return true;
}

// A new region from the allocator; its pages become the fresh ones.
bool new_region(MemPool* p) {
  size_t doublings = p->region_count / 4;
  if (doublings > kRegionDoublings) doublings = kRegionDoublings;
  size_t size = kFirstRegion << doublings;
  void* block = p->alloc(p->alloc_ud, nullptr, 0, region_block(size), "", 0);
  if (block == nullptr) return false;
  uintptr_t base = (reinterpret_cast<uintptr_t>(block) + POOL_PAGE_SIZE - 1) &
                   ~(uintptr_t)(POOL_PAGE_SIZE - 1);
  if (!add_region(p, base, size, block)) {
    p->alloc(p->alloc_ud, block, region_block(size), 0, "", 0);
    return false;
  }
  p->fresh = reinterpret_cast<char*>(base);
  p->fresh_end = p->fresh + size;
  return true;
}

// An empty page: a spare one, else the next never-used page of the newest
// region (touched only now), else the first page of a new region.
char* take_page(MemPool* p) {
  p->pages_used++;
  if (p->spare != nullptr) {
    PoolPage* pg = p->spare;
    p->spare = pg->next;
    p->spare_dirty--;
    return reinterpret_cast<char*>(pg);
  }
  if (p->spare_clean != nullptr) {
    PoolPage* pg = p->spare_clean;
    p->spare_clean = pg->next;
    return reinterpret_cast<char*>(pg);
  }
  if (p->fresh == p->fresh_end && !new_region(p)) {
    p->pages_used--;
    return nullptr;
  }
  char* page = p->fresh;
  p->fresh += POOL_PAGE_SIZE;
  return page;
}

inline void unlink_page(MemPool* p, PoolPage* pg) {
  if (pg->prev != nullptr)
    pg->prev->next = pg->next;
  else
    p->room[pg->cls] = pg->next;
  if (pg->next != nullptr) pg->next->prev = pg->prev;
  pg->listed = 0;
}

// A page that was full goes in behind the page being used, which keeps
// handing out its slots until it is full: what is allocated together
// stays together, so the sweep and the program walk memory in order.
inline void link_page_behind(MemPool* p, PoolPage* pg) {
  PoolPage* head = p->room[pg->cls];
  if (head == nullptr) {
    pg->prev = pg->next = nullptr;
    p->room[pg->cls] = pg;
  } else {
    pg->prev = head;
    pg->next = head->next;
    if (head->next != nullptr) head->next->prev = pg;
    head->next = pg;
  }
  pg->listed = 1;
}

inline void link_page(MemPool* p, PoolPage* pg) {
  PoolPage* head = p->room[pg->cls];
  pg->prev = nullptr;
  pg->next = head;
  if (head != nullptr) head->prev = pg;
  p->room[pg->cls] = pg;
  pg->listed = 1;
}

// The page becomes spare.  Beyond the limit, a spare page gives its memory
// back; its header stays, on a system page of its own.
void release_page(MemPool* p, PoolPage* pg) {
  p->pages_used--;
  size_t limit =
      p->pages_used > kSpareDirtyMin ? p->pages_used : kSpareDirtyMin;
  if (p->spare_dirty < limit) {
    pg->next = p->spare;
    p->spare = pg;
    p->spare_dirty++;
  } else {
    char* base = reinterpret_cast<char*>(pg);
    pool_unpoison(base + kSystemPage, POOL_PAGE_SIZE - kSystemPage);
    plat_discard_pages(base + kSystemPage, POOL_PAGE_SIZE - kSystemPage);
    pg->next = p->spare_clean;
    p->spare_clean = pg;
  }
}

}  // namespace

void pool_init(MemPool* p, lua_Alloc f, void* ud) {
  memset(p, 0, sizeof(*p));
  p->alloc = f;
  p->alloc_ud = ud;
}

void pool_destroy(MemPool* p) {
  for (size_t i = 0; i < p->region_count; i++) {
    void* block = p->regions[i].block;
    size_t n = region_block(p->regions[i].size);
    pool_unpoison(block, n);
    p->alloc(p->alloc_ud, block, n, 0, "", 0);
  }
  if (p->regions != nullptr)
    p->alloc(p->alloc_ud, p->regions, p->region_capacity * sizeof(PoolRegion),
             0, "", 0);
  pool_init(p, p->alloc, p->alloc_ud);
}

void* pool_alloc_slow(MemPool* p, uint32_t cls) {
  PoolPage* pg = p->room[cls];
  if (pg != nullptr) {
    // The page's last free slot: the page leaves the list.
    void* b = pool_take_slot(pg);
    unlink_page(p, pg);
    return b;
  }
  char* page = take_page(p);
  if (page == nullptr) return nullptr;
  pg = reinterpret_cast<PoolPage*>(page);
  size_t stride = (size_t)cls * 8 + POOL_REDZONE;
  pg->free = nullptr;
  pg->bump = page + kHeaderSize;
  pg->capacity = (uint32_t)((POOL_PAGE_SIZE - kHeaderSize) / stride);
  pg->used = 0;
  pg->cls = cls;
  // Slots not yet handed out, and the zones between slots, are poisoned.
  pool_poison(pg->bump, POOL_PAGE_SIZE - kHeaderSize);
  link_page(p, pg);
  return pool_take_slot(pg);
}

void pool_page_changed(MemPool* p, PoolPage* pg) {
  if (!pg->listed) link_page_behind(p, pg);  // it was full
  if (pg->used == 0 && (pg->prev != nullptr || pg->next != nullptr)) {
    // Empty, and not the only page of its class with room: the class
    // keeps one page so that a block freed and taken again in turn does
    // not take and give back a page each time.
    unlink_page(p, pg);
    release_page(p, pg);
  }
}

bool pool_owns(const MemPool* p, const void* block) {
  uintptr_t a = reinterpret_cast<uintptr_t>(block);
  size_t n = p->region_count;
  if (n == 0) return false;
  // The last region whose base is at or below a, found without branches
  // that depend on the data: lua_close asks this for every string.
  const PoolRegion* r = p->regions;
  while (n > 1) {
    size_t half = n / 2;
    r = r[half].base <= a ? r + half : r;
    n -= half;
  }
  return r->base <= a && a - r->base < r->size;
}
