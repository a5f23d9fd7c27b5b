// Micro-benchmarks of the call machinery: a native call through lua_call
// and a coroutine resume/yield round trip.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "lua.h"

namespace {

void* plain_alloc(void*, void* ptr, size_t, size_t nsize, const char*,
                  unsigned) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return realloc(ptr, nsize);
}

int add_two(lua_State* L) {
  lua_pushnumber(L, lua_tonumber(L, 1) + lua_tonumber(L, 2));
  return 1;
}

void BM_NativeCall(benchmark::State& state) {
  lua_State* L = lua_newstate(plain_alloc, nullptr);
  lua_pushcfunction(L, add_two);
  double sum = 0;
  for (auto _ : state) {
    lua_pushvalue(L, 1);
    lua_pushnumber(L, 1);
    lua_pushnumber(L, 2);
    lua_call(L, 2, 1);
    sum += lua_tonumber(L, -1);
    lua_pop(L, 1);
  }
  benchmark::DoNotOptimize(sum);
  lua_close(L);
}
BENCHMARK(BM_NativeCall);

int yield_back(lua_State* L) { return lua_yield(L, lua_gettop(L)); }

// A native body yields its argument back; the next resume ends it, and the
// finished thread is started again with the same body.
void BM_CoroutinePingPong(benchmark::State& state) {
  lua_State* L = lua_newstate(plain_alloc, nullptr);
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(L, yield_back);
  int rounds = 0;
  for (auto _ : state) {
    lua_settop(co, 0);
    lua_pushvalue(L, -1);
    lua_xmove(L, co, 1);
    lua_pushinteger(co, rounds);
    if (lua_resume(co, 1) != LUA_YIELD) state.SkipWithError("no yield");
    lua_pop(co, 1);
    lua_pushinteger(co, rounds);
    if (lua_resume(co, 1) != 0) state.SkipWithError("no return");
    rounds++;
  }
  benchmark::DoNotOptimize(rounds);
  lua_close(L);
}
BENCHMARK(BM_CoroutinePingPong);

}  // namespace
