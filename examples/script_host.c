/*
** A host in plain C: loads a script file, gives it two host functions,
** calls a script function with arguments and reads its results, and
** reports errors with a stack traceback.
**
**   script_host [script.lua]     (default: script_host.lua next to it)
**
** Build against an installed runtime:
**   cc script_host.c $(pkg-config --cflags --libs brindle)
*/
#include <stdio.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

/* host.log(text): prints a line tagged by the host. */
static int host_log(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  printf("[host] %s\n", text);
  return 0;
}

/* host.scale(x [, factor]) -> x * factor, x / factor (factor default 2). */
static int host_scale(lua_State* L) {
  lua_Number x = luaL_checknumber(L, 1);
  lua_Number factor = luaL_optnumber(L, 2, 2);
  luaL_argcheck(L, factor != 0, 2, "factor must not be zero");
  lua_pushnumber(L, x * factor);
  lua_pushnumber(L, x / factor);
  return 2;
}

static const luaL_Reg host_functions[] = {
    {"log", host_log},
    {"scale", host_scale},
    {NULL, NULL},
};

/* Message handler for lua_pcall: the error message with a traceback of the
   stack as it was when the error happened. */
static int traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (msg == NULL) { /* not a string: keep a printable form */
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
      return 1;
    msg =
        lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "traceback");
  lua_pushstring(L, msg);
  lua_pushinteger(L, 2); /* skip this handler */
  lua_call(L, 2, 1);
  return 1;
}

/* Calls the function below its nargs arguments in protected mode; on error
   prints the message and traceback and pops it. */
static int call(lua_State* L, int nargs, int nresults) {
  int base = lua_gettop(L) - nargs; /* the function's slot */
  int status;
  lua_pushcfunction(L, traceback);
  lua_insert(L, base);
  status = lua_pcall(L, nargs, nresults, base);
  lua_remove(L, base);
  if (status != 0) {
    fprintf(stderr, "error: %s\n", lua_tostring(L, -1));
    lua_pop(L, 1);
  }
  return status;
}

static int run(lua_State* L, const char* script) {
  double total, count;

  luaL_openlibs(L);
  luaL_register(L, "host", host_functions); /* the global table "host" */
  lua_pop(L, 1);

  /* Load and run the script: it defines the functions called below. */
  if (luaL_loadfile(L, script) != 0) {
    fprintf(stderr, "cannot load: %s\n", lua_tostring(L, -1));
    return 1;
  }
  if (call(L, 0, 0) != 0) return 1;

  /* summarize(values, label) -> total, count */
  lua_getglobal(L, "summarize");
  lua_createtable(L, 3, 0);
  lua_pushnumber(L, 1.5);
  lua_rawseti(L, -2, 1);
  lua_pushnumber(L, 2.5);
  lua_rawseti(L, -2, 2);
  lua_pushnumber(L, 4);
  lua_rawseti(L, -2, 3);
  lua_pushstring(L, "three values");
  if (call(L, 2, 2) != 0) return 1;
  total = lua_tonumber(L, -2);
  count = lua_tonumber(L, -1);
  lua_pop(L, 2);
  printf("summarize: total %g of %g values\n", total, count);
  if (total != 8 || count != 3) return 1;

  /* A script error: the host reports it with its traceback and goes on. */
  lua_getglobal(L, "check_ratio");
  lua_pushnumber(L, 1);
  lua_pushnumber(L, 0);
  if (call(L, 2, 1) == 0) {
    fprintf(stderr, "check_ratio(1, 0) should have failed\n");
    return 1;
  }
  printf("the error was reported; the state is still usable\n");
  return luaL_dostring(L, "host.log('done')") != 0;
}

int main(int argc, char** argv) {
  const char* script = argc > 1 ? argv[1] : "script_host.lua";
  lua_State* L = luaL_newstate();
  int status;
  if (L == NULL) {
    fprintf(stderr, "cannot create a state: not enough memory\n");
    return 1;
  }
  status = run(L, script);
  lua_close(L);
  return status;
}
