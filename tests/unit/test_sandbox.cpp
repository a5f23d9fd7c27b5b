// Hostile scripts in the sandbox: each must stop cleanly, with the memory
// the universe took (as a counting allocator in front of everything sees
// it) within the limit plus the guard's own block, and the next call must
// run normally.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <ostream>
#include <string>

#include "brindle/LuaState.h"
#include "brindle_sandbox.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

// The guard's own block is allocated beside the universe, outside the
// limit; nothing else may pass it.
constexpr size_t kSlack = 256;
#ifdef BRINDLE_GC_TORTURE
// Every allocation check runs a whole cycle: keep the heaps small.
constexpr size_t kLimit = 512u << 10;
// A hundredth of the normal count below, so that loops which allocate still end in reasonable time
// when each allocation check costs a whole cycle.
constexpr unsigned long kInstructions = 200000;
#else
// 4 MiB, or 4194304 bytes. The checks after each script allow the allocator's peak to reach
// 4194304 + 256 = 4194560.
constexpr size_t kLimit = 4u << 20;
constexpr unsigned long kInstructions = 20000000;
#endif

// Tally kept by counting_alloc. It sits outside the universe, so it stays readable after
// lua_close, when both used and blocks must be back at zero. peak only rises, so a test that wants
// the peak of a later phase must reset it first.
struct Counter {
  size_t used = 0;
  size_t peak = 0;
  long blocks = 0;
};

// Allocator placed in front of everything the universe takes. It trusts osize to be the size last
// granted for ptr, and the sums are right only as long as the caller keeps to that. The last two
// parameters are ignored.
void* counting_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                     const char*, unsigned) {
  Counter* c = static_cast<Counter*>(ud);
  if (nsize == 0) {
    if (ptr != nullptr) c->blocks--;
    c->used -= osize;
    free(ptr);
    return nullptr;
  }
  void* p = realloc(ptr, nsize);
  // Lua's allocator contract says that shrinking a block cannot fail, so a refused shrink hands
  // the old, larger block back. Only a refused new block or growth returns null, which Lua turns
  // into a memory error.
  if (p == nullptr) return nsize <= osize ? ptr : nullptr;
  if (ptr == nullptr) c->blocks++;
  // Growing a block from 100 to 150 bytes with 1000 in use gives 1000 - 100 + 150 = 1050. The old
  // size is taken off first, so the unsigned sum does not wrap as long as osize is already part of
  // used. The peak is taken from this sum, so the moment when realloc may hold both the old and
  // the new block is not seen.
  c->used = c->used - osize + nsize;
  if (c->used > c->peak) c->peak = c->used;
  return p;
}

// Fixture with one sandboxed universe per test. Open creates it on the counting allocator, Run
// executes scripts in it, and Close checks that every block came back. Globals survive from one
// Run to the next, while the stack does not.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override { Open(kLimit); }
  void TearDown() override { Close(); }

  void Open(size_t limit) {
    // The tally is cleared before the universe exists, so that its very first allocation is
    // counted. A failed creation leaves L null, which Close accepts.
    counter_ = Counter();
    L = brindle_sandbox_newstate(counting_alloc, &counter_, limit);
    ASSERT_NE(L, nullptr);
    brindle_sandbox_openlibs(L);
  }
  // May be called twice: a test can close the universe itself, and TearDown then finds L null and
  // returns. The zero checks come after lua_close and cover the guard's own block as well, since
  // it came from the same allocator.
  void Close() {
    if (L == nullptr) return;
    lua_close(L);
    L = nullptr;
    EXPECT_EQ(counter_.blocks, 0);
    EXPECT_EQ(counter_.used, 0u);
  }

  // Loads and runs text under a budget; returns the status and leaves the
  // message (or the first result) in message_.
  int Run(const char* text, unsigned long instructions = kInstructions,
          unsigned long ms = 0) {
    // An empty stack makes index -1 below the result or error of this run and not a leftover of an
    // earlier one.
    lua_settop(L, 0);
    int status = luaL_loadstring(L, text);
    // A text that does not load skips the call, and its load status is returned instead. The
    // caller therefore sees a syntax or memory error from loading in the same way as one from
    // running.
    if (status == 0)
      status = brindle_sandbox_pcall(L, 0, 1, 0, instructions, ms);
    // lua_tostring gives null for values such as nil or a table, hence the empty message. A number
    // is converted to text, so a script returning 106 leaves "106". The text is copied before the
    // stack is cleared, because the pointer is only good while the value is still referenced.
    const char* s = lua_tostring(L, -1);
    message_ = s != nullptr ? s : "";
    lua_settop(L, 0);
    return status;
  }

  // The checks after every hostile script.
  void ExpectHostGoesOn() {
    // Two views of the same limit. The allocator's peak includes the guard's block and so gets the
    // slack, while the guard's own figure must fit the limit exactly. The exhausted flag must read
    // 0 even after a run that ended on its budget, which shows that brindle_sandbox_pcall does not
    // leave its budget behind. The script then yields 100 table entries plus the 6 characters of
    // 'ababab', which makes 106.
    EXPECT_LE(counter_.peak, kLimit + kSlack);
    EXPECT_LE(brindle_sandbox_memoryused(L), kLimit);
    EXPECT_EQ(brindle_sandbox_budgetexhausted(L), 0);
    EXPECT_EQ(Run("local t = {} for i = 1, 100 do t[i] = i .. '' end "
                  "return #t + #string.rep('ab', 3)"),
              0)
        << message_;
    EXPECT_EQ(message_, "106");
  }

  lua_State* L = nullptr;
  Counter counter_;
  std::string message_;
};

// One row of the table below. The message is matched as a substring, so an empty one accepts any
// text. -100 works as "none" because no status a run returns has that value.
struct Hostile {
  const char* name;
  const char* script;
  int status;
  int other_status;     // also accepted (-100: none)
  const char* message;  // expected in the error value
};

// The rows differ in what stops them. Many loops catch errors with pcall, xpcall or
// coroutine.resume and try again, so they end only if the budget error cannot be swallowed. The
// retried memory error, in contrast, is an ordinary one: the script catches it 20 times and then
// raises its own 'gave up'. The oversized source may fail while it is being built (LUA_ERRMEM) or
// inside loadstring, which returns the message as a plain result with status 0.
const Hostile kHostile[] = {
    // Memory bombs.
    {"string doubling", "local s = 'x' while true do s = s .. s end",
     LUA_ERRMEM, -100, "not enough memory"},
    {"table growth",
     "local t = {} local i = 1 while true do t[i] = i i = i + 1 end",
     LUA_ERRMEM, -100, "not enough memory"},
    {"hash growth",
     "local t = {} local i = 1 while true do t['k' .. i] = i i = i + 1 end",
     LUA_ERRMEM, -100, "not enough memory"},
    {"huge rep", "return string.rep('x', 2^40)", LUA_ERRMEM, -100,
     "not enough memory"},
    {"rep under the size limit", "return ('abc'):rep(1e8, ',')", LUA_ERRMEM,
     -100, "not enough memory"},
    {"format widths",
     "local t = {} while true do t[#t + 1] = "
     "string.format('%99d%99s%-99s', #t, 'x', 'y') end",
     LUA_ERRMEM, -100, "not enough memory"},
    {"concat of a big table",
     "local t = {} for i = 1, 1e5 do t[i] = 'abcdefghij' end "
     "local s = table.concat(t) while true do s = table.concat({s, s}) end",
     LUA_ERRMEM, -100, "not enough memory"},
    {"memory error caught and retried",
     "local n = 0 while true do "
     "pcall(function() local s = 'x' while true do s = s .. s end end) "
     "n = n + 1 if n == 20 then error('gave up') end end",
     LUA_ERRRUN, -100, "gave up"},
    {"deep recursion",
     "local function f(n) return 1 + f(n + 1) end return f(1)", LUA_ERRRUN,
     LUA_ERRMEM, ""},
    {"recursion through a metamethod",
     "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) "
     "return t.x",
     LUA_ERRRUN, LUA_ERRMEM, "stack overflow"},
    {"source text too big to compile",
     "local t = {} for i = 1, 2e5 do "
     "t[i] = 'local a' .. i .. ' = ' .. i end local f, e = loadstring("
     "table.concat(t, '\\n')) return e",
     LUA_ERRMEM, 0, "not enough memory"},
    // Endless loops.
    {"endless loop", "while true do end", BRINDLE_ERRBUDGET, -100,
     "execution budget exhausted"},
    {"loop with calls", "local function f() return 1 end while true do f() end",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"pcall swallowing the budget",
     "while true do "
     "pcall(function() while true do end end) end",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"xpcall swallowing the budget",
     "while true do "
     "xpcall(function() while true do end end, function(m) return m end) end",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"loop in the message handler",
     "while true do "
     "xpcall(error, function() while true do end end) end",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"loop in a coroutine",
     "local co = coroutine.create(function() "
     "while true do end end) while true do coroutine.resume(co) end",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"loop in a wrapped coroutine under pcall",
     "local f = coroutine.wrap("
     "function() while true do end end) while true do pcall(f) end",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"ping-pong between coroutines",
     "local co = coroutine.wrap(function() "
     "while true do coroutine.yield() end end) while true do co() end",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"loop in a metamethod",
     "local t = setmetatable({}, {__index = "
     "function() while true do end end}) while true do pcall(function() "
     "return t.x end) end",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"loop in __add",
     "local t = setmetatable({}, {__add = function() "
     "while true do end end}) return pcall(function() return t + 1 end)",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"loop in a gsub callback",
     "return pcall(string.gsub, 'abc', '%w', "
     "function() while true do end end)",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"loop in a sort comparator",
     "local t = {3, 2, 1} return pcall("
     "table.sort, t, function() while true do end end)",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"loop in a load reader", "return load(function() while true do end end)",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    {"loop in a required module",
     "package.preload.m = function() "
     "while true do end end return pcall(require, 'm')",
     BRINDLE_ERRBUDGET, -100, "execution budget exhausted"},
    // Escape attempts: the script checks that each one fails.
    {"string.dump",
     "assert(string.dump == nil) assert(('').dump == nil) "
     "return 'ok'",
     0, -100, "ok"},
    {"binary chunk through loadstring",
     "local f, e = loadstring('\\27Lua') "
     "assert(f == nil and e:find('binary chunk')) return 'ok'",
     0, -100, "ok"},
    {"binary chunk through load",
     "local done = false local f, e = load("
     "function() if done then return nil end done = true return '\\27Lua' end) "
     "assert(f == nil and e:find('binary chunk')) return 'ok'",
     0, -100, "ok"},
    {"string metatable",
     "assert(getmetatable('') == false) "
     "assert(not pcall(setmetatable, '', {})) "
     "assert(not pcall(function() getmetatable('').__index = {} end)) "
     "assert(('x'):upper() == 'X') return 'ok'",
     0, -100, "ok"},
    {"collector options",
     "for _, o in ipairs{'stop', 'restart', 'setpause', "
     "'setstepmul'} do assert(not pcall(collectgarbage, o, 1000)) end "
     "assert(collectgarbage('count') > 0) collectgarbage() "
     "collectgarbage('step', 10) return 'ok'",
     0, -100, "ok"},
    {"absent functions",
     "assert(io == nil and debug == nil and dofile == nil "
     "and loadfile == nil and newproxy == nil and module == nil) "
     "assert(package.loadlib == nil and package.loaders == nil "
     "and package.path == nil) "
     "assert(os.execute == nil and os.exit == nil and os.getenv == nil "
     "and os.remove == nil and os.rename == nil and os.tmpname == nil) "
     "assert(os.time() and os.clock() and os.date('!%Y', 0) == '1970') "
     "assert(not pcall(require, 'io')) assert(require('string') == string) "
     "return 'ok'",
     0, -100, "ok"},
    {"thread environment",
     "assert(getfenv(0) == _G) "
     "assert(getfenv(print) == _G) assert(not pcall(setfenv, 0, {})) "
     "assert(not pcall(setfenv, print, {})) return 'ok'",
     0, -100, "ok"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Hostile.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

// Sandbox already derives from ::testing::Test, so only the parameter interface is added here.
// TestWithParam would bring in a second Test base.
class HostileScripts : public Sandbox,
                       public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileScripts, StopCleanlyAndTheHostGoesOn) {
  const Hostile& h = GetParam();
  int status = Run(h.script);
  // The second status is consulted only when the first does not match. For a row with -100 there,
  // any mismatch fails and the failure shows the status that came back.
  if (status != h.status) {
    EXPECT_EQ(status, h.other_status) << message_;
  }
  EXPECT_NE(message_.find(h.message), std::string::npos) << message_;
  ExpectHostGoesOn();
}

// Each row becomes a test of its own with a fresh universe. GoogleTest wants names of letters,
// digits and underscores, so "string.dump" turns into "string_dump". Names must also be unique
// after this change: two rows differing only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Table, HostileScripts, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0';
                                p++)
                             name += isalnum((unsigned char)*p) ? *p : '_';
                           return name;
                         });

// ---------------------------------------------------------------------------
// The budget as the host sees it

TEST_F(Sandbox, HostPcallGetsTheNamedStatusAndNoHandlerRuns) {
  // Armed directly on the state, so the plain lua_pcall below runs under it. Unlike the budget of
  // brindle_sandbox_pcall, this one stays until it is cleared.
  ASSERT_EQ(brindle_sandbox_setbudget(L, 100000, 0), 1);
  // The handler lies at stack index 1, which is the last argument of the lua_pcall below. It
  // leaves a global behind as its trace, and that global must still be nil at the end.
  lua_pushcfunction(L, [](lua_State* S) -> int {
    lua_pushboolean(S, 1);
    lua_setglobal(S, "handler_ran");
    return 1;
  });
  ASSERT_EQ(luaL_loadstring(L, "while true do end"), 0);
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), BRINDLE_ERRBUDGET);
  EXPECT_STREQ(lua_tostring(L, -1), "execution budget exhausted");
  EXPECT_EQ(brindle_sandbox_budgetexhausted(L), 1);
  // Exhaustion holds until the host clears or re-arms the budget.
  ASSERT_EQ(luaL_loadstring(L, "x = 1"), 0);
  // The chunk is a single assignment, far below 100000 instructions, so only the exhaustion left
  // from the first call can stop it.
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), BRINDLE_ERRBUDGET);
  brindle_sandbox_clearbudget(L);
  lua_settop(L, 0);
  lua_getglobal(L, "handler_ran");
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_pop(L, 1);
  EXPECT_EQ(lua_gethook(L), nullptr);
  ExpectHostGoesOn();
}

// The budget does not use the hooks: the host's own keep running under it,
// on the calling thread and on coroutines, and stay set afterwards.
long host_hook_calls;

TEST_F(Sandbox, HostHooksKeepWorkingUnderTheBudget) {
  // A lambda without captures converts to the plain function pointer lua_Hook needs. That is why
  // the call count lives in a variable at namespace scope.
  lua_Hook mine = [](lua_State*, lua_Debug*) { host_hook_calls++; };
  struct Case {
    int mask;
    int count;
    const char* script;
  };
  const Case cases[] = {
      {LUA_MASKLINE, 0, "while true do end"},
      {LUA_MASKCOUNT, 100, "while true do end"},
      {LUA_MASKCOUNT | LUA_MASKCALL, 7,
       "local function f() return 1 end while true do f() end"},
  };
  for (const Case& c : cases) {
    host_hook_calls = 0;
    lua_sethook(L, mine, c.mask, c.count);
    // With a count hook every 100 instructions, a budget of 50000 leaves room for about 500 calls,
    // well above the 100 asked for. The line hook also fires often on a one-line loop, since Lua
    // reports a jump back even to the same line.
    EXPECT_EQ(Run(c.script, 50000), BRINDLE_ERRBUDGET) << c.script;
    EXPECT_GT(host_hook_calls, 100) << c.script;
    EXPECT_EQ(lua_gethook(L), mine);
    EXPECT_EQ(lua_gethookmask(L), c.mask);
    EXPECT_EQ(lua_gethookcount(L), c.count);
  }
  // Removed before the coroutine is created, because a new Lua thread inherits the hook of its
  // creator. The main thread must also be without a hook for the check at the end.
  lua_sethook(L, nullptr, 0, 0);
  // A hook the host set on a coroutine, which the budget counts too.
  lua_settop(L, 0);
  ASSERT_EQ(luaL_dostring(L,
                          "co = coroutine.create(function() "
                          "while true do end end)"),
            0);
  lua_getglobal(L, "co");
  // The pointer stays valid after the pop because the global co keeps the thread alive.
  lua_State* co = lua_tothread(L, -1);
  lua_pop(L, 1);
  host_hook_calls = 0;
  lua_sethook(co, mine, LUA_MASKCOUNT, 10);
  EXPECT_EQ(Run("coroutine.resume(co)", 20000), BRINDLE_ERRBUDGET);
  EXPECT_GT(host_hook_calls, 100);
  EXPECT_EQ(lua_gethook(co), mine);
  EXPECT_EQ(lua_gethook(L), nullptr);
  ExpectHostGoesOn();
}

// At four instructions a round the budget allows 7500 rounds, at three 10000. The bounds of 6000
// and 30000 leave room for counting in coarse steps, but not for a budget that is off by a large
// factor.
TEST_F(Sandbox, InstructionBudgetIsCloseToItsCount) {
  EXPECT_EQ(Run("n = 0 while true do n = n + 1 end", 30000), BRINDLE_ERRBUDGET);
  lua_getglobal(L, "n");
  lua_Number n = lua_tonumber(L, -1);
  lua_pop(L, 1);
  // Three or four instructions per round.
  EXPECT_GT(n, 30000 / 5);
  EXPECT_LE(n, 30000);
}

// Every way a script can run the same instructions again is counted, and
// never below what runs: a host count hook of 1 sees each instruction.
long executed;

// Each script runs with a budget of 20000 beside a hook that counts single instructions. The
// hook's count may not exceed 20000, or something ran uncharged, and must be above 5000, so the
// budget may charge more than what ran but not four times as much. Scripts that would end by
// themselves, such as the gmatch over 100000 characters, are long enough to hit the budget first.
TEST_F(Sandbox, EveryWayToRepeatIsCountedAndNeverUndercounted) {
  const char* const scripts[] = {
      "while true do end",
      "local n = 0 repeat n = n + 1 until false",
      "local x repeat x = not x until nil",
      "for i = 1, math.huge do end",
      "for i = 1, 1e9 do for j = 1, 3 do end end",
      "local function it() return 1 end for _ in it do end",
      "for _ in string.gmatch(string.rep('a', 1e5), 'a') do end",
      "local function f(n) if n > 0 then return f(n - 1) end return 1 end "
      "while true do f(5) end",
      "local function f() return 1 + f() end f()",
      "local function f() return f() end f()",
      "local function f(...) return f(...) end f(1, 2)",
      "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) "
      "while true do pcall(function() return t.x end) end",
      "while true do table.sort({3, 2, 1}, function(a, b) return a < b end) "
      "end",
      "local f = loadstring(string.rep('a = 1 ', 1000)) "
      "while true do f() end",
  };
  constexpr unsigned long kBudget = 20000;
  for (const char* script : scripts) {
    executed = 0;
    lua_sethook(
        L, [](lua_State*, lua_Debug*) { executed++; }, LUA_MASKCOUNT, 1);
    EXPECT_EQ(Run(script, kBudget), BRINDLE_ERRBUDGET) << script;
    lua_sethook(L, nullptr, 0, 0);
    EXPECT_LE(executed, (long)kBudget) << script;
    EXPECT_GT(executed, (long)kBudget / 4) << script;
  }
  ExpectHostGoesOn();
}

TEST_F(Sandbox, TimeLimitAloneStopsALoop) {
  // The reverse of the other runs: the instruction count is 0 and 20 milliseconds are given, so
  // the clock has to end the loop.
  EXPECT_EQ(Run("while true do end", 0, 20), BRINDLE_ERRBUDGET);
  ExpectHostGoesOn();
}

TEST_F(Sandbox, CoroutineCreatedBeforeTheBudgetIsCounted) {
  lua_settop(L, 0);
  // wrap only creates the coroutine, so this call returns although no budget is armed. The endless
  // body starts inside Run, which shows that the budget reaches threads older than itself.
  ASSERT_EQ(luaL_dostring(L,
                          "co = coroutine.wrap(function() "
                          "while true do end end)"),
            0);
  EXPECT_EQ(Run("co()", 10000), BRINDLE_ERRBUDGET);
  ExpectHostGoesOn();
}

TEST_F(Sandbox, EndlessFinalizerIsStoppedWhenTheHostAddsNewproxyBack) {
  ASSERT_EQ(brindle_sandbox_addlib(L, LUA_GLOBALSINDEX, "base"), 1);
  // The proxy is unreachable once the do block ends, so the full collection runs its finalizer
  // inside pcall. The script would return 'survived' if either the collector or pcall absorbed the
  // budget error. The global started proves that the finalizer was really entered.
  EXPECT_EQ(Run("do local p = newproxy(true) getmetatable(p).__gc = "
                "function() started = true while true do end end end "
                "pcall(collectgarbage) return 'survived'",
                100000),
            BRINDLE_ERRBUDGET)
      << message_;
  lua_getglobal(L, "started");
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_pop(L, 1);
  ExpectHostGoesOn();
  // One more, left for lua_close: an armed budget bounds it there too.
  EXPECT_EQ(Run("keep = newproxy(true) getmetatable(keep).__gc = "
                "function() while true do end end"),
            0);
  // The budget of the last Run ended with that call, so a new one is armed and left in place.
  // Without it the finalizer of keep would loop forever inside lua_close.
  ASSERT_EQ(brindle_sandbox_setbudget(L, 100000, 0), 1);
  Close();
}

// ---------------------------------------------------------------------------
// Memory limit

TEST_F(Sandbox, LimitBelowUseRefusesGrowthUntilRaised) {
  // The limit is set to exactly what is in use, which leaves no headroom. The thousand tables stay
  // reachable through t, so collecting cannot make room for them. Run may report the error from
  // loading or from running, as both give LUA_ERRMEM.
  size_t used = brindle_sandbox_memoryused(L);
  ASSERT_EQ(brindle_sandbox_setmemorylimit(L, used), 1);
  EXPECT_EQ(Run("local t = {} for i = 1, 1000 do t[i] = {} end"), LUA_ERRMEM);
  ASSERT_EQ(brindle_sandbox_setmemorylimit(L, kLimit), 1);
  EXPECT_EQ(brindle_sandbox_getmemorylimit(L), kLimit);
  ExpectHostGoesOn();
}

TEST(SandboxMemory, LimitOnAnExistingUniverseCountsWhatIsThere) {
  Counter counter;
  lua_State* L = lua_newstate(counting_alloc, &counter);
  ASSERT_NE(L, nullptr);
  brindle_sandbox_openlibs(L);
  // Read before the limit is set, since setting it allocates the guard's block through the same
  // allocator. The guard must report this earlier figure, meaning that it counts what the universe
  // already held but not its own block.
  size_t before = counter.used;
  ASSERT_EQ(brindle_sandbox_setmemorylimit(L, 1u << 20), 1);
  EXPECT_EQ(brindle_sandbox_memoryused(L), before);
  // Restarts the peak at the current use, so that the check below measures only the time under the
  // limit: at most 1048576 + 256 = 1048832 bytes.
  counter.peak = counter.used;
  ASSERT_EQ(luaL_loadstring(L, "local s = 'x' while true do s = s .. s end"),
            0);
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRMEM);
  EXPECT_LE(counter.peak, (1u << 20) + kSlack);
  lua_close(L);
  EXPECT_EQ(counter.blocks, 0);
}

// 64 bytes cannot hold a Lua state, so creation has to fail part way. There is then no state to
// close, and whatever had been allocated must already be back.
TEST(SandboxMemory, CreationFailsCleanlyUnderATinyLimit) {
  Counter counter;
  EXPECT_EQ(brindle_sandbox_newstate(counting_alloc, &counter, 64), nullptr);
  EXPECT_EQ(counter.blocks, 0);
  EXPECT_EQ(counter.used, 0u);
}

// ---------------------------------------------------------------------------
// Scripts beside the host's own globals

class SeparateEnvironment : public Sandbox {
 protected:
  // Replaces the setup of Sandbox: the globals get the full libraries and a secret, and scripts
  // get a separate table. That table is kept in the registry, which scripts have no access to, and
  // lua_setfield pops it from the stack. TearDown is inherited, so the leak checks apply here too.
  void SetUp() override {
    counter_ = Counter();
    L = brindle_sandbox_newstate(counting_alloc, &counter_, kLimit);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    ASSERT_EQ(luaL_dostring(L, "secret = 'host'"), 0);
    brindle_sandbox_newenv(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "test.env");
  }
  // Like Run, but the loaded chunk is given the separate table as its environment before it
  // starts. lua_setfenv pops the table, leaving the chunk on top for the call. This happens only
  // after a successful load, since otherwise the top holds an error message and not a function.
  int RunInEnv(const char* text) {
    lua_settop(L, 0);
    int status = luaL_loadstring(L, text);
    if (status == 0) {
      lua_getfield(L, LUA_REGISTRYINDEX, "test.env");
      lua_setfenv(L, -2);
      status = brindle_sandbox_pcall(L, 0, 1, 0, kInstructions, 0);
    }
    const char* s = lua_tostring(L, -1);
    message_ = s != nullptr ? s : "";
    lua_settop(L, 0);
    return status;
  }
};

// The script tries each route from a function or level to an environment, then removes
// string.upper and tostring from its own tables. If those tables were shared with the host, the
// host's checks afterwards would fail.
TEST_F(SeparateEnvironment, HostGlobalsStayOutOfReach) {
  EXPECT_EQ(RunInEnv("assert(secret == nil and io == nil) "
                     "assert(getfenv(0).secret == nil) "
                     "assert(getfenv(print).secret == nil) "
                     "assert(getfenv(1) == _G and _G.secret == nil) "
                     "assert(not pcall(setfenv, 0, {})) "
                     "local function f() return getfenv(2) end "
                     "assert(f() == _G) "
                     "string.upper = nil tostring = nil "
                     "return 'ok'"),
            0)
      << message_;
  EXPECT_EQ(message_, "ok");
  // The host's globals and string methods are as they were.
  EXPECT_EQ(luaL_dostring(L,
                          "assert(secret == 'host') "
                          "assert(('x'):upper() == 'X') "
                          "assert(tostring(1) == '1') "
                          "assert(type(io.open) == 'function')"),
            0)
      << lua_tostring(L, -1);
}

TEST_F(SeparateEnvironment, HostFunctionEnvironmentIsHidden) {
  // A host function defined in the host's globals, handed to the script.
  ASSERT_EQ(luaL_dostring(L, "function host_fn() return 1 end"), 0);
  // The function keeps the environment it was defined in, the host's globals. Handing it over
  // would let getfenv(host_fn) reach them, so the script must get nil there while still being able
  // to call it.
  lua_getfield(L, LUA_REGISTRYINDEX, "test.env");
  lua_getglobal(L, "host_fn");
  lua_setfield(L, -2, "host_fn");
  lua_pop(L, 1);
  EXPECT_EQ(RunInEnv("assert(getfenv(host_fn) == nil) "
                     "assert(not pcall(setfenv, host_fn, {})) "
                     "return host_fn() + 1"),
            0)
      << message_;
  EXPECT_EQ(message_, "2");
}

TEST_F(SeparateEnvironment, RequireFindsOnlyWhatTheHostRegistered) {
  lua_getfield(L, LUA_REGISTRYINDEX, "test.env");
  // The second require in the script must give the same 42 as the first. Registering in the host's
  // globals, which luaL_openlibs filled and brindle_sandbox_newenv did not create, is refused with
  // 0.
  ASSERT_EQ(brindle_sandbox_preload(L, -1, "answer",
                                    [](lua_State* S) -> int {
                                      lua_pushinteger(S, 42);
                                      return 1;
                                    }),
            1);
  lua_pop(L, 1);
  EXPECT_EQ(brindle_sandbox_preload(L, LUA_GLOBALSINDEX, "x",
                                    [](lua_State*) -> int { return 0; }),
            0);
  EXPECT_EQ(RunInEnv("assert(require('answer') == 42) "
                     "assert(require('answer') == 42) "
                     "local ok, e = pcall(require, 'io') "
                     "assert(not ok and e:find(\"no field package.preload\")) "
                     "return 'ok'"),
            0)
      << message_;
}

TEST_F(SeparateEnvironment, LibrariesComeBackOneByOne) {
  lua_getfield(L, LUA_REGISTRYINDEX, "test.env");
  // An unknown name is reported with 0. The table is addressed as -1 in all three calls, so
  // brindle_sandbox_addlib must leave the stack as it found it, also when it fails.
  EXPECT_EQ(brindle_sandbox_addlib(L, -1, "nonesuch"), 0);
  EXPECT_EQ(brindle_sandbox_addlib(L, -1, "os"), 1);
  EXPECT_EQ(brindle_sandbox_addlib(L, -1, "io"), 1);
  lua_pop(L, 1);
  EXPECT_EQ(RunInEnv("assert(type(os.getenv) == 'function') "
                     "assert(type(io.open) == 'function') "
                     "assert(debug == nil and string.dump == nil) "
                     "return 'ok'"),
            0)
      << message_;
}

TEST_F(Sandbox, LibrariesComeBackIntoTheGlobals) {
  // Adding string again brings dump back both in the library table and through methods on strings,
  // yet the metatable of strings must still be hidden from getmetatable.
  for (const char* name : {"string", "debug", "package"})
    EXPECT_EQ(brindle_sandbox_addlib(L, LUA_GLOBALSINDEX, name), 1) << name;
  EXPECT_EQ(Run("assert(type(string.dump) == 'function') "
                "assert(type(('').dump) == 'function') "
                "assert(type(debug.getinfo) == 'function') "
                "assert(type(package.path) == 'string') "
                "assert(require('string') == string) "
                "assert(getmetatable('') == false) return 'ok'"),
            0)
      << message_;
  ExpectHostGoesOn();
}

// ---------------------------------------------------------------------------
// The same through the state object

TEST(SandboxState, LimitsAndProfileThroughLuaState) {
  using Brindle::LuaState;
  // The limit is 2 MiB, or 2097152 bytes. The global x set by the first script is read again at
  // the end, to show that the state outlives both a memory error and a spent budget.
  LuaState* state = LuaState::CreateSandbox(2u << 20);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->DoString("assert(io == nil and debug == nil) "
                            "assert(string.dump == nil) x = 1"),
            0);
  EXPECT_EQ(state->DoString("local s = 'x' while true do s = s .. s end"),
            LUA_ERRMEM);
  EXPECT_LE(state->GetMemoryUsed(), 2u << 20);
  // Stays armed across DoString calls until ClearExecutionBudget, which is why it must be cleared
  // before the next script can run. The loop catches every ordinary error, so only the budget can
  // end it.
  ASSERT_TRUE(state->SetExecutionBudget(10000));
  EXPECT_EQ(state->DoString("while true do pcall(error) end"),
            BRINDLE_ERRBUDGET);
  EXPECT_STREQ(lua_tostring(state->GetCState(), -1),
               "execution budget exhausted");
  state->ClearExecutionBudget();
  state->SetTop(0);
  lua_gc(state->GetCState(), LUA_GCCOLLECT, 0);
  EXPECT_EQ(state->DoString("x = x + 1"), 0);
  {
    // The inner block ends the life of x before Destroy takes the state away. The value is 2
    // because the first script set 1 and the last one added 1.
    Brindle::LuaObject x = state->GetGlobal("x");
    EXPECT_EQ(x.GetInteger(), 2);
  }
  LuaState::Destroy(state);
}

}  // namespace
