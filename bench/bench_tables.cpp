// Tables: the length of lists built at their end (with and without holes),
// list insertion and removal at the front through the table library, and
// the growth of a hash part under many string keys.  Each benchmark runs
// in its own universe.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

struct Universe {
  Universe() {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_gc(L, LUA_GCSTOP, 0);
  }
  ~Universe() { lua_close(L); }
  lua_State* L;
};

// The append idiom at the raw level: t[#t + 1] = v, n times.
void BM_TableAppendAtBorder(benchmark::State& state) {
  Universe u;
  lua_gc(u.L, LUA_GCRESTART, 0);
  const int n = (int)state.range(0);
  for (auto _ : state) {
    TableObject* t = tab_new(u.L, 0, 0);
    for (int k = 1; k <= n; k++)
      set_num(tab_set_int(u.L, t, tab_border(t) + 1), k);
    benchmark::DoNotOptimize(t);
    gc_check(u.L);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TableAppendAtBorder)->Arg(1000)->Arg(1 << 20);

// The length of a list with a hole in it, which takes the search.
void BM_TableBorderWithHole(benchmark::State& state) {
  Universe u;
  const int n = (int)state.range(0);
  TableObject* t = tab_new(u.L, 0, 0);
  for (int k = 1; k <= n; k++) set_num(tab_set_int(u.L, t, k), k);
  set_nil(tab_set_int(u.L, t, n / 3));
  for (auto _ : state) benchmark::DoNotOptimize(tab_border(t));
}
BENCHMARK(BM_TableBorderWithHole)->Arg(1000)->Arg(1000000);

// Runs the chunk's function once per iteration.
void RunScript(benchmark::State& state, const char* code, int items) {
  Universe u;
  lua_gc(u.L, LUA_GCRESTART, 0);
  if (luaL_loadstring(u.L, code) != 0) {
    state.SkipWithError(lua_tostring(u.L, -1));
    return;
  }
  for (auto _ : state) {
    lua_pushvalue(u.L, -1);
    lua_call(u.L, 0, 0);
  }
  state.SetItemsProcessed(state.iterations() * items);
}

void BM_ScriptAppendAtBorder(benchmark::State& state) {
  RunScript(state, "local b = {} for i = 1, 100000 do b[#b + 1] = i end",
            100000);
}
BENCHMARK(BM_ScriptAppendAtBorder);

void BM_ScriptInsertRemoveFront(benchmark::State& state) {
  RunScript(state,
            "local b = {} for i = 1, 2000 do b[i] = i end "
            "for i = 1, 2000 do table.insert(b, 1, i) table.remove(b, 1) end",
            2000);
}
BENCHMARK(BM_ScriptInsertRemoveFront);

// A hash part grown one string key at a time from empty.
void BM_TableStringKeyGrowth(benchmark::State& state) {
  Universe u;
  const int n = (int)state.range(0);
  std::vector<StringObject*> keys;
  for (int i = 0; i < n; i++) {
    std::string s = "k" + std::to_string(i);
    StringObject* k = strtab_intern(u.L, s.data(), s.size());
    strtab_pin(obj2gco(k));
    keys.push_back(k);
  }
  lua_gc(u.L, LUA_GCRESTART, 0);
  for (auto _ : state) {
    TableObject* t = tab_new(u.L, 0, 0);
    for (int i = 0; i < n; i++) set_num(tab_set_string(u.L, t, keys[i]), i);
    benchmark::DoNotOptimize(t);
    gc_check(u.L);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TableStringKeyGrowth)->Arg(1000)->Arg(500000);

}  // namespace
