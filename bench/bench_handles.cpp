// Handle-based table access against the same work through the stack API.
//
// Each pair does identical work on the same table: read a field by name,
// read an element by index, write a field by name, write an element by
// index, and walk the table.  The handle forms go through LuaObject
// (operator[], GetByName, SetNumber, LuaTableIterator); the stack forms
// through lua_getfield / lua_rawgeti / lua_setfield / lua_rawseti /
// lua_next.  The ratio of each pair is what matters.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brindle/brindle.hpp"

using Brindle::LuaObject;
using Brindle::LuaState;
using Brindle::LuaTableIterator;

namespace {

struct Universe {
  Universe() {
    state = LuaState::Create(false);
    L = state->GetCState();
    lua_createtable(L, 64, 64);
    for (int i = 1; i <= 64; i++) {
      lua_pushnumber(L, i);
      lua_rawseti(L, -2, i);
    }
    for (int i = 0; i < 64; i++) {
      names.push_back("field_" + std::to_string(i));
      lua_pushnumber(L, i);
      lua_setfield(L, -2, names.back().c_str());
    }
    lua_setglobal(L, "t");
  }
  ~Universe() { LuaState::Destroy(state); }
  LuaState* state;
  lua_State* L;
  std::vector<std::string> names;
};

// ---- Reads by name --------------------------------------------------------

void BM_ReadNameStack(benchmark::State& st) {
  Universe u;
  lua_getglobal(u.L, "t");
  double sum = 0;
  size_t i = 0;
  for (auto _ : st) {
    lua_getfield(u.L, 1, u.names[i++ & 63].c_str());
    sum += lua_tonumber(u.L, -1);
    lua_settop(u.L, 1);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ReadNameStack);

void BM_ReadNameHandle(benchmark::State& st) {
  Universe u;
  {
    LuaObject t = u.state->GetGlobal("t");
    double sum = 0;
    size_t i = 0;
    for (auto _ : st) sum += t[u.names[i++ & 63].c_str()].GetNumber();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadNameHandle);

// With metamethods (the table has none, so both take the plain path).
void BM_ReadNameMetaHandle(benchmark::State& st) {
  Universe u;
  {
    LuaObject t = u.state->GetGlobal("t");
    double sum = 0;
    size_t i = 0;
    for (auto _ : st) sum += t.GetByName(u.names[i++ & 63].c_str()).GetNumber();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadNameMetaHandle);

// ---- Reads by index -------------------------------------------------------

void BM_ReadIndexStack(benchmark::State& st) {
  Universe u;
  lua_getglobal(u.L, "t");
  double sum = 0;
  int i = 0;
  for (auto _ : st) {
    lua_rawgeti(u.L, 1, (i++ & 63) + 1);
    sum += lua_tonumber(u.L, -1);
    lua_settop(u.L, 1);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ReadIndexStack);

void BM_ReadIndexHandle(benchmark::State& st) {
  Universe u;
  {
    LuaObject t = u.state->GetGlobal("t");
    double sum = 0;
    int i = 0;
    for (auto _ : st) sum += t[(i++ & 63) + 1].GetNumber();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadIndexHandle);

// ---- Writes ---------------------------------------------------------------

void BM_WriteNameStack(benchmark::State& st) {
  Universe u;
  lua_getglobal(u.L, "t");
  size_t i = 0;
  for (auto _ : st) {
    lua_pushnumber(u.L, (double)i);
    lua_setfield(u.L, 1, u.names[i++ & 63].c_str());
  }
  lua_settop(u.L, 0);
}
BENCHMARK(BM_WriteNameStack);

void BM_WriteNameHandle(benchmark::State& st) {
  Universe u;
  {
    LuaObject t = u.state->GetGlobal("t");
    size_t i = 0;
    for (auto _ : st) {
      t.SetNumber(u.names[i & 63].c_str(), (double)i);
      i++;
    }
  }
}
BENCHMARK(BM_WriteNameHandle);

void BM_WriteIndexStack(benchmark::State& st) {
  Universe u;
  lua_getglobal(u.L, "t");
  int i = 0;
  for (auto _ : st) {
    lua_pushnumber(u.L, i);
    lua_rawseti(u.L, 1, (i++ & 63) + 1);
  }
  lua_settop(u.L, 0);
}
BENCHMARK(BM_WriteIndexStack);

void BM_WriteIndexHandle(benchmark::State& st) {
  Universe u;
  {
    LuaObject t = u.state->GetGlobal("t");
    int i = 0;
    for (auto _ : st) {
      t.RawSetNumber((i & 63) + 1, i);
      i++;
    }
  }
}
BENCHMARK(BM_WriteIndexHandle);

// ---- Walks ----------------------------------------------------------------

void BM_WalkStack(benchmark::State& st) {
  Universe u;
  lua_getglobal(u.L, "t");
  for (auto _ : st) {
    double sum = 0;
    lua_pushnil(u.L);
    while (lua_next(u.L, 1)) {
      sum += lua_tonumber(u.L, -1);
      lua_settop(u.L, 2);
    }
    benchmark::DoNotOptimize(sum);
  }
  lua_settop(u.L, 0);
  st.SetItemsProcessed(st.iterations() * 128);
}
BENCHMARK(BM_WalkStack);

void BM_WalkHandle(benchmark::State& st) {
  Universe u;
  {
    LuaObject t = u.state->GetGlobal("t");
    for (auto _ : st) {
      double sum = 0;
      for (LuaTableIterator it(t); it; it.Next())
        sum += it.GetValue().GetNumber();
      benchmark::DoNotOptimize(sum);
    }
  }
  st.SetItemsProcessed(st.iterations() * 128);
}
BENCHMARK(BM_WalkHandle);

// ---- Handle life cycle ------------------------------------------------------

void BM_HandleCopyDestroy(benchmark::State& st) {
  Universe u;
  {
    LuaObject t = u.state->GetGlobal("t");
    for (auto _ : st) {
      LuaObject copy(t);
      benchmark::DoNotOptimize(copy.Type());
    }
  }
}
BENCHMARK(BM_HandleCopyDestroy);

}  // namespace
