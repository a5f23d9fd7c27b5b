/*
** A native module written for the published 5.1 C API, used by the
** require tests: it is compiled as a shared object and loaded through
** LUA_CPATH.
*/
#include "lauxlib.h"
#include "lua.h"

static int add(lua_State* L) {
  lua_pushnumber(L, luaL_checknumber(L, 1) + luaL_checknumber(L, 2));
  return 1;
}

static int greet(lua_State* L) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addstring(&b, "hello, ");
  luaL_addstring(&b, luaL_optstring(L, 1, "world"));
  luaL_addchar(&b, '!');
  luaL_pushresult(&b);
  return 1;
}

static int counter(lua_State* L) {
  lua_Integer n = lua_tointeger(L, lua_upvalueindex(1)) + 1;
  lua_pushinteger(L, n);
  lua_pushvalue(L, -1);
  lua_replace(L, lua_upvalueindex(1));
  return 1;
}

static const luaL_Reg functions[] = {
    {"add", add},
    {"greet", greet},
    {NULL, NULL},
};

int luaopen_testmod(lua_State* L) {
  luaL_register(L, "testmod", functions);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, counter, 1);
  lua_setfield(L, -2, "counter");
  lua_pushliteral(L, LUA_VERSION);
  lua_setfield(L, -2, "version");
  return 1;
}

/* A second entry point for the "root" searcher: require "testmod.sub". */
int luaopen_testmod_sub(lua_State* L) {
  lua_newtable(L);
  lua_pushliteral(L, "sub");
  lua_setfield(L, -2, "name");
  return 1;
}
