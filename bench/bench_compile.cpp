// Compiler throughput: loads a generated 10,000-line script (functions,
// loops, tables, string and numeric constants, bitwise operators) without
// running it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

#include "lua.h"

namespace {

// One script is generated before timing starts, then compiled over and over in a single state.
// lua_load pulls the text through read_all, which hands it over in one piece and needs a fresh
// Source for each load. The compiled chunk is dropped without being run, and throughput is
// reported in bytes of source.
void* plain_alloc(void*, void* ptr, size_t, size_t nsize, const char*,
                  unsigned) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return realloc(ptr, nsize);
}

// Ten-line blocks, each a global function so that no per-function limit
// (locals, constants) is reached.
std::string make_script(int lines) {
  std::string s;
  // Each pass emits ten lines, so 10000 gives 1000 blocks, f0 to f999; a count that is not a
  // multiple of ten is rounded up to a whole block.
  for (int i = 0; lines > 0; i++, lines -= 10) {
    std::string n = std::to_string(i);
    s += "function f" + n + "(a, b, ...)\n";
    s += "  local t = {1, 2, 3, x = 'k" + n + "', [a] = b, ...}\n";
    s += "  for i = 1, #t do if t[i] == " + n + " then continue end end\n";
    s += "  while a and a < b do a = a + (b - a) / 2 end\n";
    s += "  local m = (a or 0) & 0xff | " + n + " << 3\n";
    s += "  for k, v in pairs(t) do m = m + (tonumber(v) or 0) end\n";
    s += "  repeat m = m - 1 until m < 0 or not b\n";
    s += "  local s = 'a' .. tostring(m) .. \"b\" .. L\"w" + n + "\"\n";
    s += "  return t, m, s, function() return a, b, m end\n";
    s += "end\n";
  }
  return s;
}

struct Source {
  const std::string* text;
  bool done;
};

const char* read_all(lua_State*, void* ud, size_t* size) {
  Source* src = static_cast<Source*>(ud);
  // A null return tells lua_load that the text has ended.
  if (src->done) return nullptr;
  src->done = true;
  *size = src->text->size();
  return src->text->data();
}

void BM_Compile10kLines(benchmark::State& state) {
  const std::string script = make_script(10000);
  lua_State* L = lua_newstate(plain_alloc, nullptr);
  for (auto _ : state) {
    Source src{&script, false};
    if (lua_load(L, read_all, &src, "=bench") != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    // Drops the compiled function, so the stack stays level between rounds and the chunk becomes
    // garbage.
    lua_settop(L, 0);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)script.size());
  lua_close(L);
}
BENCHMARK(BM_Compile10kLines)->Unit(benchmark::kMillisecond);

}  // namespace
