// Host-level checks of the interpreter loop and the debug interface:
// hook order and yields from hooks, stack levels across tail calls, and
// the fields lua_getinfo and lua_getlocal report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "lauxlib.h"
#include "lua.h"
}

namespace {

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override { lua_close(L); }

  // Compiles and runs code under the chunk name "=t"; returns the status
  // and leaves the error message (if any) in `error`.
  int Run(const char* code, int nresults = 0) {
    int status = luaL_loadbuffer(L, code, strlen(code), "=t");
    if (status == 0) status = lua_pcall(L, 0, nresults, 0);
    if (status != 0) {
      const char* msg = lua_tostring(L, -1);
      error = msg ? msg : "(no message)";
      lua_pop(L, 1);
    }
    return status;
  }

  lua_State* L = nullptr;
  std::string error;
};

// --- hooks ----------------------------------------------------------------

std::vector<std::pair<int, int>> g_events;  // (event, currentline)

void RecordHook(lua_State*, lua_Debug* ar) {
  g_events.push_back({ar->event, ar->currentline});
}

TEST_F(VmTest, CountHookRunsBeforeLineHook) {
  g_events.clear();
  lua_sethook(L, RecordHook, LUA_MASKCOUNT | LUA_MASKLINE, 1);
  ASSERT_EQ(Run("local a = 1\nlocal b = 2\n"), 0) << error;
  lua_sethook(L, nullptr, 0, 0);
  // Three instructions: two loads on lines 1 and 2 and the final return,
  // which is on line 2 again and so only counts.
  std::vector<std::pair<int, int>> expected = {{LUA_HOOKCOUNT, -1},
                                               {LUA_HOOKLINE, 1},
                                               {LUA_HOOKCOUNT, -1},
                                               {LUA_HOOKLINE, 2},
                                               {LUA_HOOKCOUNT, -1}};
  EXPECT_EQ(g_events, expected);
}

TEST_F(VmTest, LineHookFiresAgainOnBackwardJumps) {
  g_events.clear();
  lua_sethook(L, RecordHook, LUA_MASKLINE, 0);
  ASSERT_EQ(Run("for i = 1, 3 do end"), 0) << error;
  lua_sethook(L, nullptr, 0, 0);
  // Function entry, then once per jump back of the loop.
  ASSERT_EQ(g_events.size(), 4u);
  for (auto& e : g_events) EXPECT_EQ(e, std::make_pair(LUA_HOOKLINE, 1));
}

TEST_F(VmTest, CountHookEveryNInstructions) {
  g_events.clear();
  lua_sethook(L, RecordHook, LUA_MASKCOUNT, 100);
  ASSERT_EQ(Run("local s = 0 for i = 1, 1000 do s = s + i end"), 0) << error;
  lua_sethook(L, nullptr, 0, 0);
  // The loop body is an ADD and a FORLOOP: over 2000 instructions.
  EXPECT_GE(g_events.size(), 20u);
  EXPECT_LE(g_events.size(), 21u);
}

TEST_F(VmTest, SetHookWithoutFunctionOrMaskClearsBoth) {
  lua_sethook(L, RecordHook, 0, 5);
  EXPECT_EQ(lua_gethook(L), nullptr);
  EXPECT_EQ(lua_gethookmask(L), 0);
  EXPECT_EQ(lua_gethookcount(L), 5);
  lua_sethook(L, nullptr, LUA_MASKLINE, 0);
  EXPECT_EQ(lua_gethookmask(L), 0);
  lua_sethook(L, RecordHook, LUA_MASKCALL, 0);
  EXPECT_EQ(lua_gethook(L), RecordHook);
  EXPECT_EQ(lua_gethookmask(L), LUA_MASKCALL);
}

TEST_F(VmTest, ReturnHookReportsTailReturns) {
  g_events.clear();
  lua_sethook(L, RecordHook, LUA_MASKRET, 0);
  ASSERT_EQ(Run("local function g() end\n"
                "local function f() return g() end\n"
                "f()\n"),
            0)
      << error;
  lua_sethook(L, nullptr, 0, 0);
  // g returns (in the frame f gave up), then the lost f, then the chunk.
  std::vector<int> events;
  for (auto& e : g_events) events.push_back(e.first);
  EXPECT_EQ(events,
            (std::vector<int>{LUA_HOOKRET, LUA_HOOKTAILRET, LUA_HOOKRET}));
}

void YieldingHook(lua_State* L, lua_Debug*) { lua_yield(L, 0); }

// A hook that yields at every instruction or every line must still let
// the coroutine make progress: each interrupted instruction runs once.
TEST_F(VmTest, YieldFromHookResumesAtTheSameInstruction) {
  struct Case {
    int mask, count;
  } cases[] = {{LUA_MASKCOUNT, 3}, {LUA_MASKCOUNT, 1}, {LUA_MASKLINE, 0},
               {LUA_MASKLINE | LUA_MASKCOUNT, 1}};
  for (const Case& c : cases) {
    lua_State* co = lua_newthread(L);
    const char* code =
        "local n = 0\n"
        "for i = 1, 10 do\n"
        "  n = n + i\n"
        "end\n"
        "return n\n";
    ASSERT_EQ(luaL_loadbuffer(co, code, strlen(code), "=co"), 0);
    lua_sethook(co, YieldingHook, c.mask, c.count);
    int yields = 0;
    int status;
    while ((status = lua_resume(co, 0)) == LUA_YIELD) {
      ASSERT_LT(++yields, 1000) << "mask " << c.mask << " count " << c.count;
    }
    ASSERT_EQ(status, 0) << lua_tostring(co, -1);
    EXPECT_GT(yields, 5);
    ASSERT_EQ(lua_gettop(co), 1);
    // Every instruction ran exactly once despite the interruptions.
    EXPECT_EQ(lua_tonumber(co, -1), 55);
    lua_pop(L, 1);
  }
}

// --- stack levels and function information --------------------------------

struct Level {
  std::string what, name, namewhat, short_src;
  int currentline;
};
std::vector<Level> g_levels;

int ProbeStack(lua_State* L) {
  g_levels.clear();
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar); level++) {
    EXPECT_EQ(lua_getinfo(L, "Snl", &ar), 1);
    g_levels.push_back({ar.what, ar.name ? ar.name : "(null)", ar.namewhat,
                        ar.short_src, ar.currentline});
  }
  return 0;
}

TEST_F(VmTest, GetStackReportsTailCallsAsLostLevels) {
  lua_register(L, "probe", ProbeStack);
  ASSERT_EQ(Run("local function g()\n"
                "  probe()\n"
                "end\n"
                "local function f() return g() end\n"
                "f()\n"),
            0)
      << error;
  ASSERT_EQ(g_levels.size(), 4u);
  EXPECT_EQ(g_levels[0].what, "C");
  EXPECT_EQ(g_levels[0].short_src, "[C]");
  EXPECT_EQ(g_levels[0].name, "probe");
  EXPECT_EQ(g_levels[0].namewhat, "global");
  EXPECT_EQ(g_levels[0].currentline, -1);
  // g ran in the frame of f: its caller cannot be known, so no name.
  EXPECT_EQ(g_levels[1].what, "Lua");
  EXPECT_EQ(g_levels[1].namewhat, "");
  EXPECT_EQ(g_levels[1].name, "(null)");
  EXPECT_EQ(g_levels[1].currentline, 2);
  EXPECT_EQ(g_levels[2].what, "tail");
  EXPECT_EQ(g_levels[2].short_src, "(tail call)");
  EXPECT_EQ(g_levels[2].currentline, -1);
  EXPECT_EQ(g_levels[3].what, "main");
  EXPECT_EQ(g_levels[3].short_src, "t");
  EXPECT_EQ(g_levels[3].currentline, 5);
}

TEST_F(VmTest, FunctionNamesFromTheCallingInstruction) {
  lua_register(L, "probe", ProbeStack);
  struct Case {
    const char* code;
    const char* name;
    const char* namewhat;
  } cases[] = {
      {"function named() probe() end named()", "named", "global"},
      {"local function lf() probe() end lf()", "lf", "local"},
      {"local o = {} function o:m() probe() end o:m()", "m", "method"},
      {"local o = {} function o.f() probe() end o.f()", "f", "field"},
      {"local up = function() probe() end\n"
       "local function caller() up() end caller()",
       "up", "upvalue"},
      {"for _ in function() probe() end do break end", "(for generator)",
       "local"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run(c.code), 0) << c.code << ": " << error;
    ASSERT_GE(g_levels.size(), 2u) << c.code;
    EXPECT_EQ(g_levels[1].name, c.name) << c.code;
    EXPECT_EQ(g_levels[1].namewhat, c.namewhat) << c.code;
  }
}

int ProbeInfo(lua_State* L) {
  lua_Debug ar;
  EXPECT_EQ(lua_getstack(L, 100, &ar), 0);
  EXPECT_EQ(lua_getstack(L, 1, &ar), 1);
  // An unknown option letter fails, but the valid ones are still filled.
  ar.currentline = -2;
  EXPECT_EQ(lua_getinfo(L, "lx", &ar), 0);
  EXPECT_EQ(ar.currentline, 3);
  // 'f' and 'L' push the function and its lines with code.
  int top = lua_gettop(L);
  EXPECT_EQ(lua_getinfo(L, "fLu", &ar), 1);
  EXPECT_EQ(lua_gettop(L), top + 2);
  EXPECT_TRUE(lua_isfunction(L, -2));
  EXPECT_EQ(ar.nups, 1);
  EXPECT_TRUE(lua_istable(L, -1));
  for (int line = 3; line <= 4; line++) {
    lua_rawgeti(L, -1, line);
    EXPECT_TRUE(lua_toboolean(L, -1)) << "line " << line;
    lua_pop(L, 1);
  }
  for (int line : {1, 5}) {
    lua_rawgeti(L, -1, line);
    EXPECT_TRUE(lua_isnil(L, -1)) << "line " << line;
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
  // '>' takes the function from the stack.
  lua_pushcfunction(L, ProbeInfo);
  EXPECT_EQ(lua_getinfo(L, ">SL", &ar), 1);
  EXPECT_EQ(lua_gettop(L), top + 1);
  EXPECT_TRUE(lua_isnil(L, -1));
  EXPECT_STREQ(ar.source, "=[C]");
  EXPECT_STREQ(ar.short_src, "[C]");
  EXPECT_STREQ(ar.what, "C");
  EXPECT_EQ(ar.linedefined, -1);
  EXPECT_EQ(ar.lastlinedefined, -1);
  lua_pop(L, 1);
  return 0;
}

TEST_F(VmTest, GetInfoOptions) {
  lua_register(L, "probe", ProbeInfo);
  ASSERT_EQ(Run("local up = 1\n"
                "local function f()\n"
                "  probe(up)\n"
                "end\n"
                "f()\n"),
            0)
      << error;
}

TEST_F(VmTest, GetInfoOfScriptFunctionSource) {
  ASSERT_EQ(Run("return function()\nend", 1), 0) << error;
  lua_Debug ar;
  ASSERT_EQ(lua_getinfo(L, ">S", &ar), 1);
  EXPECT_STREQ(ar.what, "Lua");
  EXPECT_STREQ(ar.short_src, "t");
  EXPECT_EQ(ar.linedefined, 1);
  EXPECT_EQ(ar.lastlinedefined, 2);
}

// --- local variables -------------------------------------------------------

int ProbeNativeLocals(lua_State* L) {
  lua_Debug ar;
  EXPECT_EQ(lua_getstack(L, 0, &ar), 1);
  EXPECT_STREQ(lua_getlocal(L, &ar, 1), "(*temporary)");
  EXPECT_EQ(lua_tonumber(L, -1), 10);
  lua_pop(L, 1);
  EXPECT_STREQ(lua_getlocal(L, &ar, 2), "(*temporary)");
  EXPECT_EQ(lua_tonumber(L, -1), 20);
  lua_pop(L, 1);
  int top = lua_gettop(L);
  EXPECT_EQ(lua_getlocal(L, &ar, 3), nullptr);
  EXPECT_EQ(lua_getlocal(L, &ar, 0), nullptr);
  EXPECT_EQ(lua_getlocal(L, &ar, -1), nullptr);
  EXPECT_EQ(lua_gettop(L), top);
  return 0;
}

TEST_F(VmTest, NativeFrameSlotsAreTemporaries) {
  lua_register(L, "probe", ProbeNativeLocals);
  ASSERT_EQ(Run("probe(10, 20)"), 0) << error;
}

int ProbeScriptLocals(lua_State* L) {
  lua_Debug ar;
  EXPECT_EQ(lua_getstack(L, 1, &ar), 1);
  EXPECT_STREQ(lua_getlocal(L, &ar, 1), "a");
  EXPECT_EQ(lua_tonumber(L, -1), 1);
  lua_pop(L, 1);
  EXPECT_STREQ(lua_getlocal(L, &ar, 2), "b");
  EXPECT_STREQ(lua_tostring(L, -1), "two");
  lua_pop(L, 1);
  // Slot 3 holds the called function, which belongs to the callee's frame.
  EXPECT_EQ(lua_getlocal(L, &ar, 3), nullptr);
  lua_pushnumber(L, 100);
  EXPECT_STREQ(lua_setlocal(L, &ar, 1), "a");
  int top = lua_gettop(L);
  lua_pushnumber(L, 5);
  EXPECT_EQ(lua_setlocal(L, &ar, 40), nullptr);  // popped all the same
  EXPECT_EQ(lua_gettop(L), top);
  // A stale or forged record designates no frame at all.
  lua_Debug bogus = ar;
  bogus.i_ci = 9999;
  EXPECT_EQ(lua_getlocal(L, &bogus, 1), nullptr);
  bogus.i_ci = -3;
  EXPECT_EQ(lua_getlocal(L, &bogus, 1), nullptr);
  EXPECT_EQ(lua_gettop(L), top);
  return 0;
}

TEST_F(VmTest, ScriptLocalsByName) {
  lua_register(L, "probe", ProbeScriptLocals);
  ASSERT_EQ(Run("local a, b = 1, 'two'\n"
                "probe()\n"
                "return a\n",
                1),
            0)
      << error;
  EXPECT_EQ(lua_tonumber(L, -1), 100);
}

// --- error messages ---------------------------------------------------------

TEST_F(VmTest, RuntimeErrorsCarryPositionAndName) {
  EXPECT_EQ(Run("local x = 1\nf()"), LUA_ERRRUN);
  EXPECT_EQ(error, "t:2: attempt to call global 'f' (a nil value)");
  EXPECT_EQ(Run("local t\nlocal y = t.x"), LUA_ERRRUN);
  EXPECT_EQ(error, "t:2: attempt to index local 't' (a nil value)");
}

int RaiseFromNative(lua_State* L) {
  return luaL_error(L, "native %s", "failure");
}

TEST_F(VmTest, NativeErrorsTakeTheCallersPosition) {
  lua_register(L, "fail", RaiseFromNative);
  EXPECT_EQ(Run("\nfail()"), LUA_ERRRUN);
  EXPECT_EQ(error, "t:2: native failure");
}

TEST_F(VmTest, ErrorHandlerSeesTheMessage) {
  lua_pushcfunction(L, [](lua_State* L) -> int {
    lua_pushfstring(L, "handled: %s", lua_tostring(L, 1));
    return 1;
  });
  const char* code = "local v = nil + 1";
  ASSERT_EQ(luaL_loadbuffer(L, code, strlen(code), "=h"), 0);
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1),
               "handled: h:1: attempt to perform arithmetic on a nil value");
}

}  // namespace
