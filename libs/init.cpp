// Opening the standard libraries, and the "GetTickCount" global.

#include <time.h>

#include "brindle/LuaState.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "objects/dump.h"

// Seconds of a monotonic high-resolution counter.  The counter runs in
// nanoseconds; the reciprocal of its frequency is computed once and kept in
// single precision, the product in double precision.
static int get_tick_count(Brindle::LuaState* state) {
  lua_State* L = state->GetCState();
  static float seconds_per_tick = 0.0f;
  if (seconds_per_tick == 0.0f) seconds_per_tick = (float)(1.0 / 1e9);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double ticks = (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
  lua_pushnumber(L, ticks * (double)seconds_per_tick);
  return 1;
}

#define BR_STR2(x) #x
#define BR_STR(x) BR_STR2(x)
#define BR_VERSION_TEXT         \
  BR_STR(BRINDLE_VERSION_MAJOR) \
  "." BR_STR(BRINDLE_VERSION_MINOR) "." BR_STR(BRINDLE_VERSION_PATCH)

// The "brindle" table (also require "brindle"): the runtime's version as
// "major.minor.patch", as a number (major * 10000 + minor * 100 + patch),
// the release text and the copyright notice.  _VERSION stays the language
// level, "Lua 5.1".
static void open_brindle_table(lua_State* L) {
  static const luaL_Reg no_functions[] = {{NULL, NULL}};
  luaL_register(L, "brindle", no_functions);
  lua_pushliteral(L, BR_VERSION_TEXT);
  lua_setfield(L, -2, "version");
  lua_pushinteger(L, BRINDLE_VERSION_NUM);
  lua_setfield(L, -2, "version_num");
  lua_pushliteral(L, BRINDLE_RELEASE);
  lua_setfield(L, -2, "release");
  lua_pushliteral(L, LUA_COPYRIGHT);
  lua_setfield(L, -2, "copyright");
  lua_pop(L, 1);
}

static const luaL_Reg kLibraries[] = {{"", luaopen_base},
                                      {LUA_LOADLIBNAME, luaopen_package},
                                      {LUA_TABLIBNAME, luaopen_table},
                                      {LUA_IOLIBNAME, luaopen_io},
                                      {LUA_OSLIBNAME, luaopen_os},
                                      {LUA_STRLIBNAME, luaopen_string},
                                      {LUA_MATHLIBNAME, luaopen_math},
                                      {LUA_DBLIBNAME, luaopen_debug},
                                      {LUA_WSTRLIBNAME, luaopen_wstring},
                                      {NULL, NULL}};

LUALIB_API void luaL_openlibs(lua_State* L) {
  for (const luaL_Reg* lib = kLibraries; lib->name; lib++) {
    lua_pushcfunction(L, lib->func);
    lua_pushstring(L, lib->name);
    lua_call(L, 1, 0);
  }
  // The object layer's globals, each a closure of a StateFunction.
  Brindle::LuaObject globals = Brindle::LuaState::CastState(L)->GetGlobals();
  globals.Register("GetTickCount", get_tick_count, 0);
  dump_register_functions(globals);
  open_brindle_table(L);
}
