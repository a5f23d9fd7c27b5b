// Four-argument allocators of 5.1 code (LUA_COMPAT_ALLOCF): this file is
// compiled as such code, so lua_Alloc, lua_newstate, lua_getallocf and
// lua_setallocf are the compatibility forms here.  The six-argument
// functions are reached by parenthesising their names.
#define LUA_COMPAT_ALLOCF
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

static_assert(std::is_same<lua_Alloc, brindle_Alloc51>::value,
              "lua_Alloc is the four-argument type under LUA_COMPAT_ALLOCF");

// A four-argument allocator with live block and byte counts that can
// refuse every growing request after the first `allow` ones.
struct Count51 {
  long blocks = 0;
  long long bytes = 0;
  long calls = 0;
  long allow = -1;  // -1: never refuse
};

void* count51(void* ud, void* ptr, size_t osize, size_t nsize) {
  Count51* c = static_cast<Count51*>(ud);
  c->calls++;
  if (nsize == 0) {
    if (ptr != nullptr) {
      c->blocks--;
      c->bytes -= (long long)osize;
    }
    free(ptr);
    return nullptr;
  }
  if (nsize > osize && c->allow >= 0 && c->allow-- == 0) return nullptr;
  void* p = realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  if (ptr == nullptr) c->blocks++;
  c->bytes += (long long)nsize - (long long)(ptr ? osize : 0);
  return p;
}

// A six-argument allocator recording the names and flags it is given.
struct Names6 {
  std::vector<std::string> names;
  std::vector<unsigned> flags;
};

void* names6(void* ud, void* ptr, size_t, size_t nsize, const char* name,
             unsigned flags) {
  Names6* n = static_cast<Names6*>(ud);
  n->names.push_back(name);
  n->flags.push_back(flags);
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return realloc(ptr, nsize);
}

TEST(Alloc51, UniverseLivesOnAFourArgumentAllocator) {
  Count51 c;
  lua_State* L = lua_newstate(count51, &c);
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  ASSERT_EQ(luaL_dostring(L,
                          "local t = {} for i = 1, 500 do t[i] = {i} end "
                          "collectgarbage() return #t"),
            0);
  EXPECT_EQ(lua_tointeger(L, -1), 500);
  void* ud = nullptr;
  EXPECT_EQ(lua_getallocf(L, &ud), count51);
  EXPECT_EQ(ud, &c);
  EXPECT_GT(c.blocks, 0);
  lua_close(L);
  EXPECT_EQ(c.blocks, 0);
  EXPECT_EQ(c.bytes, 0);
}

TEST(Alloc51, CreationFailuresGiveEverythingBack) {
  // Refuse the first request, then each later one in turn until creation
  // succeeds: every failed attempt returns null and leaves nothing behind.
  for (long allow = 0;; allow++) {
    Count51 c;
    c.allow = allow;
    lua_State* L = lua_newstate(count51, &c);
    if (L != nullptr) {
      lua_close(L);
      EXPECT_EQ(c.blocks, 0);
      break;
    }
    EXPECT_EQ(c.blocks, 0) << "after refusing request " << allow;
    ASSERT_LT(allow, 10000);
  }
}

TEST(Alloc51, SwitchingAllocators) {
  Count51 first, second;
  lua_State* L = lua_newstate(count51, &first);
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  ASSERT_EQ(luaL_dostring(L, "t = {} for i = 1, 100 do t[i] = i .. '' end"), 0);
  lua_setallocf(L, count51, &second);
  ASSERT_EQ(luaL_dostring(L,
                          "u = string.rep('x', 5000) t = nil "
                          "collectgarbage()"),
            0);
  void* ud = nullptr;
  EXPECT_EQ(lua_getallocf(L, &ud), count51);
  EXPECT_EQ(ud, &second);
  lua_close(L);
  // Blocks move between the two counters; together they balance.
  EXPECT_EQ(first.blocks + second.blocks, 0);
  EXPECT_EQ(first.bytes + second.bytes, 0);
  EXPECT_GT(second.calls, 0);
}

TEST(Alloc51, ForwarderCallsTheSixArgumentAllocatorWithEmptyNameAndFlags) {
  Names6 n;
  lua_State* L = (lua_newstate)(names6, &n);  // the six-argument entry
  ASSERT_NE(L, nullptr);
  void* ud = nullptr;
  lua_Alloc f = lua_getallocf(L, &ud);
  ASSERT_NE(f, nullptr);
  n.names.clear();
  n.flags.clear();
  void* p = f(ud, nullptr, 0, 64);
  ASSERT_NE(p, nullptr);
  p = f(ud, p, 64, 128);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(f(ud, p, 128, 0), nullptr);
  ASSERT_EQ(n.names.size(), 3u);
  for (size_t i = 0; i < n.names.size(); i++) {
    EXPECT_EQ(n.names[i], "");
    EXPECT_EQ(n.flags[i], 0u);
  }
  // Installing the forwarder again keeps the universe's own allocator.
  lua_setallocf(L, f, ud);
  brindle_Alloc six = (lua_getallocf)(L, nullptr);
  EXPECT_EQ(six, names6);
  lua_close(L);
  EXPECT_EQ(n.names.back(), "lua.state");
}

}  // namespace
