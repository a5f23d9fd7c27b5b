// Collector micro-benchmarks: allocating many small tables and collecting
// them, the marking cost of a full collection over live tables, and garbage
// beside a live heap in both collector modes.
#include <benchmark/benchmark.h>

#include "lauxlib.h"
#include "lua.h"

namespace {

// Fills a fresh table with n small tables (two fields each), leaving the
// container on top of the stack.
void BuildSmallTables(lua_State* L, int n) {
  lua_createtable(L, n, 0);
  for (int i = 1; i <= n; i++) {
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, i);
    lua_setfield(L, -2, "id");
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "live");
    lua_rawseti(L, -2, i);
  }
}

// Allocation with the automatic steps, then a full collection of it all.
void BM_AllocateThenCollect(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  const int n = (int)state.range(0);
  for (auto _ : state) {
    BuildSmallTables(L, n);
    lua_pop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  state.SetItemsProcessed(state.iterations() * n);
  lua_close(L);
}
BENCHMARK(BM_AllocateThenCollect)->Arg(1000)->Arg(10000)->Arg(100000);

// A full collection that frees nothing: marking and sweeping n live tables.
void BM_CollectLiveTables(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  const int n = (int)state.range(0);
  BuildSmallTables(L, n);
  lua_gc(L, LUA_GCCOLLECT, 0);
  for (auto _ : state) lua_gc(L, LUA_GCCOLLECT, 0);
  state.SetItemsProcessed(state.iterations() * n);
  lua_close(L);
}
BENCHMARK(BM_CollectLiveTables)->Arg(1000)->Arg(10000)->Arg(100000);

// Garbage only, collected by the incremental steps alone.
void BM_IncrementalGarbage(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  const int n = (int)state.range(0);
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      lua_createtable(L, 0, 2);
      lua_pop(L, 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  lua_close(L);
}
BENCHMARK(BM_IncrementalGarbage)->Arg(100000);

// Short-lived tables made beside a live heap of 100,000 tables, collected by
// the automatic steps, with the collector incremental (0) or generational
// (1): the generational minor collections leave the live heap alone.
void BM_GarbageBesideLiveHeap(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  if (state.range(0) != 0) lua_gc(L, LUA_GCGEN, 0);
  BuildSmallTables(L, 100000);
  lua_gc(L, LUA_GCCOLLECT, 0);
  const int n = 10000;
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      lua_createtable(L, 2, 0);
      lua_pop(L, 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  lua_close(L);
}
BENCHMARK(BM_GarbageBesideLiveHeap)->ArgName("generational")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
