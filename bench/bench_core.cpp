// Core data layer: raw table access by integer and string key, and string
// interning.  Each benchmark runs in its own universe with the collector
// stopped, so only the measured operation is timed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "lua.h"

namespace {

// Times table reads, table writes and string interning by calling the core functions directly
// instead of going through the stack API. Keys are prepared before the timed loop, which then
// cycles through them. Tables and strings are held only by C++ pointers and never anchored on the
// Lua stack, so stopping the collector also keeps them from being freed while in use.
struct Universe {
  Universe() {
    L = lua_newstate(state_default_alloc, nullptr);
    lua_gc(L, LUA_GCSTOP, 0);
  }
  ~Universe() { lua_close(L); }
  lua_State* L;
};

std::vector<std::string> Names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back("field_" + std::to_string(i));
  return v;
}

void BM_TableSetIntSequential(benchmark::State& state) {
  // The collector runs as it would under the interpreter, which checks it
  // after every table creation; the tables are garbage right away.
  Universe u;
  lua_gc(u.L, LUA_GCRESTART, 0);
  const int n = (int)state.range(0);
  for (auto _ : state) {
    TableObject* t = tab_new(u.L, 0, 0);
    // The table starts with no room, so the measured time includes growing it to n entries.
    for (int k = 1; k <= n; k++) set_num(tab_set_int(u.L, t, k), k);
    benchmark::DoNotOptimize(t);
    // Must follow the last use of t: nothing anchors the table, so this check may free it.
    gc_check(u.L);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TableSetIntSequential)->Arg(16)->Arg(1024);

void BM_TableGetIntArray(benchmark::State& state) {
  Universe u;
  TableObject* t = tab_new(u.L, 1024, 0);
  for (int k = 1; k <= 1024; k++) set_num(tab_set_int(u.L, t, k), k);
  int k = 0;
  for (auto _ : state) {
    // The mask keeps the key in 1 to 1024: k = 1023 reads key 1024, and k = 1024 wraps to key 1.
    benchmark::DoNotOptimize(tab_get_int(t, (k++ & 1023) + 1));
  }
}
BENCHMARK(BM_TableGetIntArray);

void BM_TableGetIntHash(benchmark::State& state) {
  Universe u;
  TableObject* t = tab_new(u.L, 0, 1024);
  // Keys 0 down to -1023 lie outside the positive range of an array part, so they exercise the
  // hash part.
  for (int k = 0; k < 1024; k++) set_num(tab_set_int(u.L, t, -k), k);
  int k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tab_get_int(t, -(k++ & 1023)));
  }
}
BENCHMARK(BM_TableGetIntHash);

void BM_TableGetString(benchmark::State& state) {
  Universe u;
  const int n = (int)state.range(0);
  std::vector<StringObject*> keys;
  for (const std::string& s : Names(n))
    keys.push_back(strtab_intern(u.L, s.data(), s.size()));
  TableObject* t = tab_new(u.L, 0, 0);
  for (int i = 0; i < n; i++) set_num(tab_set_string(u.L, t, keys[i]), i);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tab_get_string(t, keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_TableGetString)->Arg(8)->Arg(1000);

void BM_TableSetStringExisting(benchmark::State& state) {
  Universe u;
  std::vector<StringObject*> keys;
  for (const std::string& s : Names(64))
    keys.push_back(strtab_intern(u.L, s.data(), s.size()));
  TableObject* t = tab_new(u.L, 0, 0);
  // Inserts all 64 keys up front, so the timed writes find existing entries and never grow the
  // table.
  for (size_t i = 0; i < keys.size(); i++) tab_set_string(u.L, t, keys[i]);
  size_t i = 0;
  for (auto _ : state) {
    set_num(tab_set_string(u.L, t, keys[i]), 1);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_TableSetStringExisting);

void BM_TableGetGeneric(benchmark::State& state) {
  Universe u;
  TableObject* t = tab_new(u.L, 0, 0);
  std::vector<TValue> keys(256);
  for (int i = 0; i < 256; i++) {
    // Keys run from 0.5 to 255.5; having a fraction, they cannot be served as integer keys.
    set_num(&keys[i], i + 0.5);
    set_num(tab_set(u.L, t, &keys[i]), i);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tab_get(t, &keys[i]));
    i = (i + 1) & 255;
  }
}
BENCHMARK(BM_TableGetGeneric);

void BM_InternExisting(benchmark::State& state) {
  Universe u;
  std::string text(state.range(0), 'a');
  // Needs a length of at least 1, since back() on an empty string is undefined.
  text.back() = 'z';
  strtab_intern(u.L, text.data(), text.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(strtab_intern(u.L, text.data(), text.size()));
  }
}
BENCHMARK(BM_InternExisting)->Arg(8)->Arg(40)->Arg(1000);

void BM_InternNew(benchmark::State& state) {
  Universe u;
  std::vector<std::string> names = Names(4096);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& s = names[i];
    benchmark::DoNotOptimize(strtab_intern(u.L, s.data(), s.size()));
    if (++i == names.size()) {
      // Start over with fresh strings: collect the ones made so far.
      state.PauseTiming();
      lua_gc(u.L, LUA_GCCOLLECT, 0);
      // A full collection may leave automatic steps enabled, so the stop is repeated before timing
      // resumes.
      lua_gc(u.L, LUA_GCSTOP, 0);
      i = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_InternNew);

}  // namespace
