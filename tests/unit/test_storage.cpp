// Storage behind the objects: the library's default allocator (resizes
// across sizes, blocks freed in bursts, blocks and universes crossing
// threads) and the array slots a table keeps in its own block (growth out
// of the block, shrinking, the border search over them).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "core/table.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

void* Alloc(void* p, size_t osize, size_t nsize) {
  return state_default_alloc(nullptr, p, osize, nsize, "", 0);
}

// Fills n bytes with a pattern derived from seed.
void Fill(void* p, size_t n, unsigned seed) {
  unsigned char* b = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < n; i++) b[i] = (unsigned char)(seed + i * 7);
}

bool Holds(const void* p, size_t n, unsigned seed) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != (unsigned char)(seed + i * 7)) return false;
  return true;
}

TEST(DefaultAllocator, ResizeKeepsTheContents) {
  // Within a class, between small classes, across the small/large limit
  // and between large sizes, in both directions.
  const struct {
    size_t from, to;
  } cases[] = {{1, 8},       {24, 20},    {24, 25},   {40, 200},   {200, 40},
               {300, 512},   {512, 513},  {513, 512}, {100, 4000}, {4000, 100},
               {4000, 9000}, {9000, 600}, {8, 1}};
  for (const auto& c : cases) {
    void* p = Alloc(nullptr, 0, c.from);
    ASSERT_NE(p, nullptr);
    Fill(p, c.from, (unsigned)c.from);
    p = Alloc(p, c.from, c.to);
    ASSERT_NE(p, nullptr);
    size_t kept = c.from < c.to ? c.from : c.to;
    EXPECT_TRUE(Holds(p, kept, (unsigned)c.from)) << c.from << " -> " << c.to;
    memset(p, 0, c.to);  // the whole new size is usable
    EXPECT_EQ(Alloc(p, c.to, 0), nullptr);
  }
}

TEST(DefaultAllocator, ReusedBlocksAreWholeAndDistinct) {
  // Blocks of one class freed and requested again in a burst, the way the
  // collector frees them: every block handed out is usable at full size and
  // none is handed out twice.
  for (size_t size : {16u, 24u, 72u, 104u, 512u}) {
    std::vector<void*> blocks;
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 2000; i++) {
        void* p = Alloc(nullptr, 0, size);
        ASSERT_NE(p, nullptr);
        Fill(p, size, (unsigned)i);
        blocks.push_back(p);
      }
      for (size_t i = 0; i < blocks.size(); i++)
        EXPECT_TRUE(Holds(blocks[i], size, (unsigned)(i % 2000))) << size;
      for (void* p : blocks) Alloc(p, size, 0);
      blocks.clear();
    }
  }
}

TEST(DefaultAllocator, OldSizeIsNotNeeded) {
  void* p = Alloc(nullptr, 0, 40);
  ASSERT_NE(p, nullptr);
  p = Alloc(p, 0, 60);  // old size unknown: a plain realloc
  ASSERT_NE(p, nullptr);
  memset(p, 3, 60);
  EXPECT_EQ(Alloc(p, 0, 0), nullptr);
  EXPECT_EQ(Alloc(nullptr, 0, 0), nullptr);
}

TEST(DefaultAllocator, BlocksCrossThreads) {
  // Blocks allocated on one thread are freed on another, and the freed
  // memory serves that thread's requests.
  std::vector<void*> blocks;
  std::thread producer([&] {
    for (int i = 0; i < 5000; i++) {
      void* p = Alloc(nullptr, 0, 8 + (size_t)(i % 64) * 8);
      Fill(p, 8, (unsigned)i);
      blocks.push_back(p);
    }
  });
  producer.join();
  std::thread consumer([&] {
    for (size_t i = 0; i < blocks.size(); i++) {
      EXPECT_TRUE(Holds(blocks[i], 8, (unsigned)i));
      Alloc(blocks[i], 8 + (i % 64) * 8, 0);
    }
    for (int i = 0; i < 5000; i++) {
      void* p = Alloc(nullptr, 0, 8 + (size_t)(i % 64) * 8);
      Fill(p, 8 + (size_t)(i % 64) * 8, 1);
      Alloc(p, 8 + (size_t)(i % 64) * 8, 0);
    }
  });
  consumer.join();
}

const char* const kWorkload =
    "local t = {} for i = 1, 300 do t[i] = {i, tostring(i) .. 'x'} end "
    "local n = 0 for i = 1, #t do n = n + t[i][1] + #t[i][2] end "
    "result = n";

TEST(DefaultAllocator, UniverseMovesBetweenThreads) {
  lua_State* L = nullptr;
  std::thread([&] {
    L = luaL_newstate();
    luaL_openlibs(L);
    EXPECT_EQ(luaL_dostring(L, kWorkload), 0);
  }).join();
  ASSERT_NE(L, nullptr);
  std::thread([&] {
    EXPECT_EQ(luaL_dostring(L, "t = nil collectgarbage()"), 0);
    EXPECT_EQ(luaL_dostring(L, kWorkload), 0);
  }).join();
  long expected = 0;
  for (int i = 1; i <= 300; i++)
    expected += i + (long)std::to_string(i).size() + 1;
  lua_getglobal(L, "result");
  EXPECT_EQ(lua_tointeger(L, -1), expected);
  lua_close(L);
}

// ---------------------------------------------------------------------------
// Array slots in the table's block

class TableBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(state_default_alloc, nullptr);
    ASSERT_NE(L, nullptr);
    lua_gc(L, LUA_GCSTOP, 0);  // the tables below are not reachable
  }
  void TearDown() override { lua_close(L); }

  static void Fill(TableObject* t, int from, int to) {
    for (int k = from; k <= to; k++) set_num(&t->array[k - 1], k * 10);
  }
  static void ExpectValues(TableObject* t, int n) {
    for (int k = 1; k <= n; k++) {
      const TValue* v = tab_get_int(t, k);
      ASSERT_TRUE(val_isnumber(v)) << k;
      EXPECT_EQ(val_num(v), k * 10) << k;
    }
  }

  lua_State* L = nullptr;
};

TEST_F(TableBlockTest, ArrayGrowsOutOfTheBlockAndShrinks) {
  for (int n = 0; n <= 10; n++) {
    TableObject* t = tab_new(L, n, 0);
    ASSERT_EQ(t->array_size, n);
    Fill(t, 1, n);
    // One more slot, then well beyond anything kept in the block.
    tab_resize_array(L, t, n + 1);
    Fill(t, n + 1, n + 1);
    ExpectValues(t, n + 1);
    tab_resize_array(L, t, n + 20);
    Fill(t, n + 2, n + 20);
    ExpectValues(t, n + 20);
    // Shrinking moves the values beyond the new end to the hash part.
    tab_resize_array(L, t, n / 2);
    EXPECT_EQ(t->array_size, n / 2);
    ExpectValues(t, n + 20);
  }
  lua_gc(L, LUA_GCRESTART, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);  // frees them all
}

TEST_F(TableBlockTest, ShrinkWithinTheBlockThenGrowAgain) {
  TableObject* t = tab_new(L, 6, 0);
  Fill(t, 1, 6);
  tab_resize_array(L, t, 2);
  ExpectValues(t, 6);
  tab_resize_array(L, t, 6);
  for (int k = 3; k <= 6; k++) set_num(tab_set_int(L, t, k), k * 10);
  ExpectValues(t, 6);
  EXPECT_EQ(tab_border(t), 6);
}

// The border of the array part matches the halving search over every
// pattern of holes, for arrays kept in the block and outside it.
TEST_F(TableBlockTest, BorderMatchesTheHalvingSearch) {
  for (int size = 1; size <= 12; size++) {
    TableObject* t = tab_new(L, size, 0);
    for (unsigned bits = 0; bits < (1u << size); bits++) {
      for (int k = 0; k < size; k++) {
        if (bits & (1u << k))
          set_num(&t->array[k], 1);
        else
          set_nil(&t->array[k]);
      }
      int expected = size;
      if (val_isnil(&t->array[size - 1])) {
        unsigned i = 0, j = (unsigned)size;
        while (j - i > 1) {
          unsigned m = (i + j) / 2;
          if (val_isnil(&t->array[m - 1]))
            j = m;
          else
            i = m;
        }
        expected = (int)i;
      }
      ASSERT_EQ(tab_border(t), expected) << size << " " << bits;
    }
  }
}

TEST(TableBlockScript, ConstructorsWithOpenLastItem) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const char* script =
      "for fixed = 0, 9 do for extra = 0, 12 do "
      "  local args = {} for i = 1, fixed do args[i] = i end "
      "  local src = 'local vals = ... return {' .. table.concat(args, ',') "
      "    .. (fixed > 0 and ',' or '') .. 'vals(' .. extra .. ')}' "
      "  local t = loadstring(src)(function(n) "
      "    local r = {} for i = 1, n do r[i] = fixed + i end "
      "    return unpack(r, 1, n) end) "
      "  assert(#t == fixed + extra, src) "
      "  for i = 1, fixed + extra do assert(t[i] == i, src) end "
      "  t[#t + 1] = 'x' assert(#t == fixed + extra + 1) "
      "end end";
  ASSERT_EQ(luaL_dostring(L, script), 0) << lua_tostring(L, -1);
  lua_close(L);
}

}  // namespace
