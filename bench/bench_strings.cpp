// Interning and table stores at the scale of a program with many distinct
// strings: the string table and the table's hash part are far bigger than
// the caches, so each operation pays for the memory it touches.  The
// collector is stopped; each benchmark runs in its own universe.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

struct Universe {
  Universe() {
    L = lua_newstate(state_default_alloc, nullptr);
    lua_gc(L, LUA_GCSTOP, 0);
  }
  ~Universe() { lua_close(L); }
  lua_State* L;
};

std::vector<std::string> Keys(const char* prefix, int n) {
  std::vector<std::string> v;
  v.reserve((size_t)n);
  for (int i = 1; i <= n; i++) v.push_back(prefix + std::to_string(i));
  return v;
}

// Looks up strings that are interned, in a table of range(0) strings.
void BM_InternHitLarge(benchmark::State& state) {
  Universe u;
  std::vector<std::string> keys = Keys("k", (int)state.range(0));
  for (const std::string& k : keys) strtab_intern(u.L, k.data(), k.size());
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i];
    benchmark::DoNotOptimize(strtab_intern(u.L, k.data(), k.size()));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_InternHitLarge)->Arg(1000)->Arg(500000);

// Probes for strings that are not interned: strtab_find never allocates,
// so every probe is a miss of the same table.
void BM_InternMissLarge(benchmark::State& state) {
  Universe u;
  std::vector<std::string> keys = Keys("k", (int)state.range(0));
  for (const std::string& k : keys) strtab_intern(u.L, k.data(), k.size());
  std::vector<std::string> absent = Keys("m", (int)state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = absent[i];
    benchmark::DoNotOptimize(strtab_find(u.L, k.data(), k.size()));
    if (++i == absent.size()) i = 0;
  }
}
BENCHMARK(BM_InternMissLarge)->Arg(1000)->Arg(500000);

// Creates range(0) new strings (each a miss followed by an insertion,
// growth included), then frees them all outside the timing.
void BM_InternNewLarge(benchmark::State& state) {
  std::vector<std::string> keys = Keys("k", (int)state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Universe* u = new Universe;
    state.ResumeTiming();
    for (const std::string& k : keys) strtab_intern(u->L, k.data(), k.size());
    state.PauseTiming();
    delete u;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InternNewLarge)->Arg(500000)->Unit(benchmark::kMillisecond);

// Stores range(0) distinct string keys into an empty table, through every
// growth of its hash part.
void BM_TableInsertStringKeys(benchmark::State& state) {
  Universe u;
  std::vector<std::string> names = Keys("k", (int)state.range(0));
  std::vector<StringObject*> keys;
  for (const std::string& k : names) {
    keys.push_back(strtab_intern(u.L, k.data(), k.size()));
    strtab_pin(obj2gco(keys.back()));  // the collections below keep them
  }
  for (auto _ : state) {
    TableObject* t = tab_new(u.L, 0, 0);
    for (size_t i = 0; i < keys.size(); i++)
      set_num(tab_set_string(u.L, t, keys[i]), (lua_Number)i);
    benchmark::DoNotOptimize(t);
    state.PauseTiming();
    lua_gc(u.L, LUA_GCCOLLECT, 0);  // the table is garbage: no root holds it
    lua_gc(u.L, LUA_GCSTOP, 0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TableInsertStringKeys)
    ->Arg(1000)
    ->Arg(500000)
    ->Unit(benchmark::kMicrosecond);

// Closes a universe holding range(0) strings: every block goes back to the
// allocator, string by string.
void BM_CloseManyStrings(benchmark::State& state) {
  std::vector<std::string> keys = Keys("k", (int)state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Universe* u = new Universe;
    for (const std::string& k : keys) strtab_intern(u->L, k.data(), k.size());
    state.ResumeTiming();
    delete u;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CloseManyStrings)->Arg(500000)->Unit(benchmark::kMillisecond);

// Runs a script's function f (defined by the chunk) once per iteration.
void RunScript(benchmark::State& state, const char* chunk) {
  Universe u;
  luaL_openlibs(u.L);
  lua_gc(u.L, LUA_GCRESTART, 0);
  if (luaL_dostring(u.L, chunk) != 0) {
    state.SkipWithError(lua_tostring(u.L, -1));
    return;
  }
  for (auto _ : state) {
    lua_getglobal(u.L, "f");
    if (lua_pcall(u.L, 0, 0, 0) != 0) {
      state.SkipWithError(lua_tostring(u.L, -1));
      return;
    }
  }
}

// string.format of integers and fixed-point numbers, 1000 per iteration.
void BM_FormatNumbers(benchmark::State& state) {
  RunScript(state,
            "local format = string.format\n"
            "function f() for i = 1, 1000 do format('%d:%.3f', i, i / 7) end "
            "end");
}
BENCHMARK(BM_FormatNumbers)->Unit(benchmark::kMicrosecond);

// table.concat of a list of 100000 short strings, with a separator.
void BM_ConcatList(benchmark::State& state) {
  RunScript(state,
            "local parts = {}\n"
            "for i = 1, 100000 do parts[i] = 'piece' .. i end\n"
            "function f() return table.concat(parts, ',') end");
}
BENCHMARK(BM_ConcatList)->Unit(benchmark::kMillisecond);

// 1000 lookups t[prefix .. i] per iteration in a table of 1000 such keys:
// all present (prefix "k") or all absent (prefix "m").
void BM_LookupConcatenatedKey(benchmark::State& state) {
  RunScript(state, state.range(0) != 0
                       ? "local t = {}\n"
                         "for i = 1, 1000 do t['k' .. i] = i end\n"
                         "function f() local n = 0 for i = 1, 1000 do "
                         "if t['k' .. i] then n = n + 1 end end end"
                       : "local t = {}\n"
                         "for i = 1, 1000 do t['k' .. i] = i end\n"
                         "function f() local n = 0 for i = 1, 1000 do "
                         "if t['m' .. i] then n = n + 1 end end end");
}
BENCHMARK(BM_LookupConcatenatedKey)
    ->ArgName("present")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
