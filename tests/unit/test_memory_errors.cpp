// Running out of memory at every allocation of small scripts that reach
// the runtime's less common paths: each script runs once to count its
// requests for memory, then once with the N-th request refused, for every
// N, both with every later request refused too and with only that one.
// Every run must end cleanly: success (the script caught the error) or an
// error status with a string value ("not enough memory" for a memory
// error), and every block must be back when the state is closed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

struct FailingAlloc {
  long requests = 0;
  long fail_at = 0;  // 0: never
  bool once = false;
  long blocks = 0;
  std::unordered_map<void*, size_t> sizes;
  bool bad_size = false;

  bool refuse() {
    requests++;
    if (fail_at == 0 || requests < fail_at) return false;
    return !once || requests == fail_at;
  }
};

void* failing_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                    const char*, unsigned) {
  FailingAlloc* a = static_cast<FailingAlloc*>(ud);
  if (ptr != nullptr) {
    auto it = a->sizes.find(ptr);
    if (it == a->sizes.end() || it->second != osize) a->bad_size = true;
  }
  if (nsize == 0) {
    if (ptr != nullptr) {
      a->blocks--;
      a->sizes.erase(ptr);
    }
    free(ptr);
    return nullptr;
  }
  if ((ptr == nullptr || nsize > osize) && a->refuse()) return nullptr;
  void* p = realloc(ptr, nsize);
  if (p == nullptr) return nsize <= osize ? ptr : nullptr;
  if (ptr == nullptr) a->blocks++;
  a->sizes.erase(ptr);
  a->sizes[p] = nsize;
  return p;
}

struct Outcome {
  bool created = false;
  int status = 0;
  std::string message;
  bool string_value = true;
};

struct Job {
  const char* script;
  Outcome* out;
};

// The libraries the cases use.  io and os are left out: the script-test
// sweep covers them, in child processes, where a failure that closes the
// standard files cannot silence this program.
void open_libraries(lua_State* L) {
  static const luaL_Reg kLibs[] = {
      {"", luaopen_base},
      {LUA_TABLIBNAME, luaopen_table},
      {LUA_STRLIBNAME, luaopen_string},
      {LUA_MATHLIBNAME, luaopen_math},
      {LUA_DBLIBNAME, luaopen_debug},
      {"wstring", luaopen_wstring},
  };
  for (const luaL_Reg& lib : kLibs) {
    lua_pushcfunction(L, lib.func);
    lua_pushstring(L, lib.name);
    lua_call(L, 1, 0);
  }
}

int run_job(lua_State* L) {
  Job* job = static_cast<Job*>(lua_touserdata(L, 1));
  open_libraries(L);
  int status = luaL_loadstring(L, job->script);
  if (status == 0) status = lua_pcall(L, 0, 0, 0);
  if (status != 0) {
    job->out->status = status;
    job->out->string_value = lua_isstring(L, -1) != 0;
    if (job->out->string_value) job->out->message = lua_tostring(L, -1);
  }
  return 0;
}

int fail_on_panic(lua_State* L) {
  ADD_FAILURE() << "panic: "
                << (lua_tostring(L, -1) ? lua_tostring(L, -1) : "");
  abort();
}

Outcome run(FailingAlloc* a, const char* script) {
  Outcome out;
  lua_State* L = lua_newstate(failing_alloc, a);
  if (L == nullptr) return out;
  out.created = true;
  lua_atpanic(L, fail_on_panic);
  Job job{script, &out};
  int status = lua_cpcall(L, run_job, &job);
  if (status != 0) {
    out.status = status;
    out.string_value = lua_isstring(L, -1) != 0;
    if (out.string_value) out.message = lua_tostring(L, -1);
  }
  lua_close(L);
  return out;
}

// With a full collection at every allocation check each run is slow, so
// the torture build tries every 50th failure point only.
#ifdef BRINDLE_GC_TORTURE
constexpr long kStride = 50;
#else
constexpr long kStride = 1;
#endif

struct Case {
  const char* name;
  const char* script;
};

const Case kCases[] = {
    {"resume with many arguments",
     "local t = {} for i = 1, 300 do t[i] = i end\n"
     "local co = coroutine.create(function(...) "
     "  local n = select('#', ...) coroutine.yield(n) return ... end)\n"
     "assert(select(2, coroutine.resume(co, unpack(t))) == 300)\n"
     "assert(select('#', coroutine.resume(co)) == 301)"},
    {"wrapped coroutines and errors inside them",
     "local gen = coroutine.wrap(function() for i = 1, 5 do "
     "  coroutine.yield(string.rep('x', i * 40)) end error('done') end)\n"
     "for i = 1, 5 do gen() end\n"
     "local ok, e = pcall(gen) assert(not ok)"},
    {"string building",
     "local s = string.rep('ab', 300)\n"
     "local t = {} for i = 1, 200 do t[i] = tostring(i) end\n"
     "local c = table.concat(t, ', ')\n"
     "local g = c:gsub('%d+', function(d) return '<' .. d .. '>' end)\n"
     "local f = string.format('%s %q %5.2f %d', g, c, 1.5, 2^40)"},
    {"wide strings",
     "local w = wstring.rep(L'ab', 200) .. L'c'\n"
     "local u = wstring.upper(w) local f = wstring.format(L'%s-%d', w, 7)\n"
     "local g = wstring.gsub(w, L'(a)(b)', L'%2%1')\n"
     "for m in wstring.wgmatch(g, L'b') do end"},
    {"errors with values and handlers",
     "local ok, e = pcall(error, {code = 1})\n"
     "ok, e = xpcall(function() error('deep ' .. string.rep('z', 100)) end,"
     "  function(m) return debug.traceback(m, 1) end)\n"
     "ok, e = pcall(function() local x = nil return x.field end)\n"
     "ok, e = pcall(function() return setmetatable({}, {__index = "
     "  function(t, k) error(k .. '!') end}).field end)"},
    {"dump and reload",
     "local f = function(a, b) return a .. b, L'w', 1.5, {a, b} end\n"
     "local g = loadstring(string.dump(f)) local r = {g('x', 'y')}\n"
     "local h = loadstring('return ' .. string.rep('1 + ', 100) .. '1')"},
    {"finalizers and weak tables",
     "local weak = setmetatable({}, {__mode = 'v'})\n"
     "for i = 1, 50 do local p = newproxy(true) "
     "  getmetatable(p).__gc = function() local t = {i, tostring(i)} end "
     "  weak[i] = p end\n"
     "collectgarbage() collectgarbage()"},
    {"tables and sorting",
     "local t = {} for i = 1, 500 do t[i] = (i * 7919) % 503 end\n"
     "table.sort(t, function(a, b) return a > b end)\n"
     "local h = {} for i = 1, 300 do h['k' .. i] = i; h[i + 0.5] = i end\n"
     "for k in pairs(h) do h[k] = nil end table.insert(t, 1, 0)"},
    {"binary records",
     "local p = string.pack('>hiIdwzApa', -2, 3, 4, 1.5, L'wide', "
     "  string.rep('q', 100), 'r', string.rep('s', 300))\n"
     "local r = {string.unpack(p, '>hiIdwzA100pa')}"},
};

class MemoryErrors : public ::testing::TestWithParam<bool> {};

TEST_P(MemoryErrors, EveryRequestFailing) {
  const bool once = GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FailingAlloc count;
    Outcome clean = run(&count, c.script);
    ASSERT_TRUE(clean.created);
    ASSERT_EQ(clean.status, 0) << clean.message;
    ASSERT_EQ(count.blocks, 0);
    for (long n = 1; n <= count.requests; n += kStride) {
      FailingAlloc a;
      a.fail_at = n;
      a.once = once;
      Outcome o = run(&a, c.script);
      SCOPED_TRACE("request " + std::to_string(n));
      EXPECT_EQ(a.blocks, 0);
      EXPECT_FALSE(a.bad_size);
      if (!o.created) continue;
      EXPECT_TRUE(o.string_value) << "status " << o.status;
      EXPECT_TRUE(o.status == 0 || o.status == LUA_ERRRUN ||
                  o.status == LUA_ERRMEM || o.status == LUA_ERRERR)
          << o.status;
      if (o.status == LUA_ERRMEM) {
        EXPECT_EQ(o.message, "not enough memory");
      }
      if (HasFailure()) return;  // one report per case is enough
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MemoryErrors, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnlyThatRequest"
                                             : "ThatAndEveryLater";
                         });

// A coroutine that has not started runs outside every protected call, so
// growing its stack cannot raise there: lua_checkstack refuses instead.
TEST(MemoryErrors, CheckstackOnASuspendedCoroutine) {
  FailingAlloc a;
  lua_State* L = lua_newstate(failing_alloc, &a);
  ASSERT_NE(L, nullptr);
  lua_atpanic(L, fail_on_panic);
  lua_State* co = lua_newthread(L);
  a.fail_at = a.requests + 1;
  EXPECT_EQ(lua_checkstack(co, 5000), 0);
  a.fail_at = 0;
  EXPECT_EQ(lua_checkstack(co, 5000), 1);
  lua_close(L);
  EXPECT_EQ(a.blocks, 0);
}

}  // namespace
