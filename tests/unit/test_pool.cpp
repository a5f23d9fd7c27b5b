// The small-block pools: classes, reuse, pages given back, blocks moving in
// and out of the pool, and a universe whose host installs another
// allocator after the pool has handed out its blocks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/memory.h"
#include "core/pool.h"
#include "core/state.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_init(&pool, state_default_alloc, nullptr); }
  void TearDown() override { pool_destroy(&pool); }
  MemPool pool;
};

// Fills a block with a pattern of its own, checked before it is freed.
void Fill(void* b, size_t n, unsigned seed) {
  for (size_t i = 0; i < n; i++)
    static_cast<unsigned char*>(b)[i] = (unsigned char)(seed + i);
}
bool Holds(const void* b, size_t n, unsigned seed) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<const unsigned char*>(b)[i] != (unsigned char)(seed + i))
      return false;
  return true;
}

TEST_F(PoolTest, EverySizeGetsItsClassAndKeepsItsBytes) {
  struct Block {
    void* p;
    size_t n;
  };
  std::vector<Block> blocks;
  for (int round = 0; round < 20; round++)
    for (size_t n = 1; n <= POOL_MAX_BLOCK; n++) {
      void* p = pool_alloc(&pool, n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      EXPECT_EQ(pool_block_size(p), (n + 7) & ~(size_t)7) << n;
      EXPECT_TRUE(pool_owns(&pool, p));
      Fill(p, n, (unsigned)(n + round));
      blocks.push_back({p, n});
    }
  // Every other block goes, then the rest: nothing was overwritten.
  for (size_t i = 0; i < blocks.size(); i += 2) {
    ASSERT_TRUE(Holds(blocks[i].p, blocks[i].n,
                      (unsigned)(blocks[i].n + i / POOL_MAX_BLOCK)));
    pool_free(&pool, blocks[i].p);
  }
  for (size_t i = 1; i < blocks.size(); i += 2) {
    ASSERT_TRUE(Holds(blocks[i].p, blocks[i].n,
                      (unsigned)(blocks[i].n + i / POOL_MAX_BLOCK)));
    pool_free(&pool, blocks[i].p);
  }
}

TEST_F(PoolTest, AFreedBlockIsTheNextOneHandedOut) {
  void* a = pool_alloc(&pool, 40);
  void* b = pool_alloc(&pool, 40);
  pool_free(&pool, a);
  EXPECT_EQ(pool_alloc(&pool, 33), a);  // same class
  EXPECT_NE(pool_alloc(&pool, 48), a);  // another class
  pool_free(&pool, b);
}

TEST_F(PoolTest, OwnsOnlyItsOwnBlocks) {
  void* p = pool_alloc(&pool, 16);
  void* m = malloc(16);
  int local = 0;
  EXPECT_TRUE(pool_owns(&pool, p));
  EXPECT_FALSE(pool_owns(&pool, m));
  EXPECT_FALSE(pool_owns(&pool, &local));
  EXPECT_FALSE(pool_owns(&pool, nullptr));
  MemPool other;
  pool_init(&other, state_default_alloc, nullptr);
  void* q = pool_alloc(&other, 16);
  EXPECT_FALSE(pool_owns(&pool, q));
  EXPECT_FALSE(pool_owns(&other, p));
  pool_destroy(&other);
  free(m);
  pool_free(&pool, p);
}

// A host allocator built on realloc and free, as the published API lets a
// host install on a running universe, with counts of what it is asked.
struct Counting {
  long live = 0;  // blocks
  size_t requests = 0;
  size_t small_requests = 0;  // new sizes a pool would serve
  bool plain = true;          // every request named "" with flags 0
};

void* CountingAlloc(void* ud, void* ptr, size_t, size_t nsize, const char* name,
                    unsigned flags) {
  Counting* c = static_cast<Counting*>(ud);
  c->requests++;
  if (strcmp(name, "") != 0 || flags != 0) c->plain = false;
  if (nsize == 0) {
    if (ptr != nullptr) c->live--;
    free(ptr);
    return nullptr;
  }
  if (ptr == nullptr) c->live++;
  if (nsize <= POOL_MAX_BLOCK) c->small_requests++;
  return realloc(ptr, nsize);
}

// The pool's memory comes from the allocator it was given, in large
// blocks named "" with flags 0, and goes back to it.
TEST(PoolMemory, RegionsComeFromItsAllocatorAndGoBack) {
  Counting c;
  MemPool pool;
  pool_init(&pool, CountingAlloc, &c);
  std::vector<void*> blocks;
  for (int i = 0; i < 100000; i++)
    blocks.push_back(pool_alloc(&pool, 24 + i % 200));
  EXPECT_GT(c.live, 1);                // regions and the list of regions
  EXPECT_LT(c.requests, (size_t)200);  // not one request per block
  for (void* b : blocks) pool_free(&pool, b);
  pool_destroy(&pool);
  EXPECT_EQ(c.live, 0);
  EXPECT_TRUE(c.plain);
}

// Emptied pages are reused before new regions are mapped, also after the
// memory of most of them has been given back to the system.
TEST_F(PoolTest, EmptiedPagesAreReused) {
  const size_t n = 88;
  const size_t per_page = POOL_PAGE_SIZE / n;
  std::vector<void*> blocks;
  for (size_t i = 0; i < per_page * 100; i++) {
    blocks.push_back(pool_alloc(&pool, n));
    Fill(blocks.back(), n, (unsigned)i);
  }
  size_t regions = pool.region_count;
  for (void* b : blocks) pool_free(&pool, b);
  // The class keeps one page; the others are spare, about half of them
  // without their memory now.
  size_t dirty = 0, clean = 0;
  for (PoolPage* pg = pool.spare; pg != nullptr; pg = pg->next) dirty++;
  for (PoolPage* pg = pool.spare_clean; pg != nullptr; pg = pg->next) clean++;
  EXPECT_EQ(dirty, pool.spare_dirty);
  EXPECT_GE(dirty + clean, (size_t)95);
  EXPECT_GT(clean, (size_t)0);
  EXPECT_GE(dirty, (size_t)32);
  EXPECT_EQ(pool.pages_used, (size_t)1);

  // Taken again, in another class: no new region, and the bytes hold.
  blocks.clear();
  for (size_t i = 0; i < per_page * 95; i++) {
    void* b = pool_alloc(&pool, n - 8);
    ASSERT_NE(b, nullptr);
    Fill(b, n - 8, (unsigned)i);
    blocks.push_back(b);
  }
  EXPECT_EQ(pool.region_count, regions);
  for (size_t i = 0; i < blocks.size(); i++) {
    ASSERT_TRUE(Holds(blocks[i], n - 8, (unsigned)i));
    pool_free(&pool, blocks[i]);
  }
}

// mem_realloc moves a block between classes, and in and out of the pool,
// with its bytes.
TEST(PoolUniverse, ResizesAcrossClassesAndThePoolLimit) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  ASSERT_TRUE(G(L)->pool_active);
  size_t sizes[] = {10, 16, 200, 1000, 100, 3, 300, 256, 257, 8};
  size_t n = sizes[0];
  char* p = static_cast<char*>(mem_alloc(L, n));
  Fill(p, n, 7);
  EXPECT_TRUE(pool_owns(&G(L)->pool, p));
  for (size_t next : sizes) {
    p = static_cast<char*>(mem_realloc(L, p, n, next));
    ASSERT_TRUE(Holds(p, n < next ? n : next, 7)) << n << " -> " << next;
    EXPECT_EQ(pool_owns(&G(L)->pool, p), next <= POOL_MAX_BLOCK) << next;
    Fill(p, next, 7);
    n = next;
  }
  mem_free(L, p, n);
  lua_close(L);
}

const char* kScript =
    "local t = {} "
    "for i = 1, 3000 do t[i] = {i, tostring(i), 'k' .. i} end "
    "for i = 1, 3000, 2 do t[i] = nil end "
    "collectgarbage() "
    "local s = 0 "
    "for i = 2, 3000, 2 do s = s + t[i][1] + #t[i][2] end "
    "keep = t "
    "return s";

TEST(PoolUniverse, AnotherAllocatorNeverSeesPoolBlocks) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  ASSERT_EQ(luaL_dostring(L, kScript), 0) << lua_tostring(L, -1);
  double first = lua_tonumber(L, -1);
  lua_pop(L, 1);
  ASSERT_NE(G(L)->pool.region_count, 0u);

  // Blocks the pool handed out must not reach free(): under the address
  // sanitizer that is an error, otherwise heap corruption.
  Counting pl;
  lua_setallocf(L, CountingAlloc, &pl);
  EXPECT_FALSE(G(L)->pool_active);
  ASSERT_EQ(luaL_dostring(L, kScript), 0) << lua_tostring(L, -1);
  EXPECT_EQ(lua_tonumber(L, -1), first);
  lua_pop(L, 1);
  EXPECT_GT(pl.small_requests, 3000u);  // new small blocks come from it
  ASSERT_EQ(luaL_dostring(L, "keep = nil collectgarbage() return 1"), 0);
  lua_pop(L, 1);

  // Back to the library's allocator: the other one's small blocks are
  // ordinary malloc blocks and go back to malloc.
  lua_setallocf(L, state_default_alloc, nullptr);
  EXPECT_FALSE(G(L)->pool_active);
  ASSERT_EQ(luaL_dostring(L, kScript), 0) << lua_tostring(L, -1);
  EXPECT_EQ(lua_tonumber(L, -1), first);
  lua_close(L);
}

TEST(PoolUniverse, OnlyTheLibraryAllocatorUsesAPool) {
  Counting pl;
  lua_State* L = lua_newstate(CountingAlloc, &pl);
  ASSERT_NE(L, nullptr);
  EXPECT_FALSE(G(L)->pool_active);
  luaL_openlibs(L);
  ASSERT_EQ(luaL_dostring(L, kScript), 0) << lua_tostring(L, -1);
  EXPECT_EQ(G(L)->pool.region_count, 0u);
  lua_close(L);
  EXPECT_EQ(pl.live, 0);
}

}  // namespace
