// The debug library: call-stack and variable inspection, raw metatable and
// environment access, script-level hooks, an interactive prompt and the
// stack traceback used by error handlers.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

// The address of this byte is the registry key of the hook table.
const char hook_key = 'h';

// Number of levels shown at the top and at the bottom of a long traceback.
constexpr int LEVELS_TOP = 12;
constexpr int LEVELS_BOTTOM = 10;

int db_getregistry(lua_State* L) {
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  return 1;
}

int db_getmetatable(lua_State* L) {
  luaL_checkany(L, 1);
  if (!lua_getmetatable(L, 1)) lua_pushnil(L);
  return 1;
}

int db_setmetatable(lua_State* L) {
  int t = lua_type(L, 2);
  luaL_argcheck(L, t == LUA_TNIL || t == LUA_TTABLE, 2,
                "nil or table expected");
  lua_settop(L, 2);
  lua_pushboolean(L, lua_setmetatable(L, 1));
  return 1;
}

int db_getfenv(lua_State* L) {
  lua_getfenv(L, 1);
  return 1;
}

int db_setfenv(lua_State* L) {
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_settop(L, 2);
  if (lua_setfenv(L, 1) == 0)
    luaL_error(L, "'setfenv' cannot change environment of given object");
  return 1;
}

void set_string_field(lua_State* L, const char* k, const char* v) {
  lua_pushstring(L, v);
  lua_setfield(L, -2, k);
}

void set_int_field(lua_State* L, const char* k, int v) {
  lua_pushinteger(L, v);
  lua_setfield(L, -2, k);
}

// The thread argument: T and the offset of the other arguments.
lua_State* get_thread(lua_State* L, int* arg) {
  if (lua_isthread(L, 1)) {
    *arg = 1;
    return lua_tothread(L, 1);
  }
  *arg = 0;
  return L;
}

// Moves a value pushed on T (when T is not L) into the result table.
void treat_stack_option(lua_State* L, lua_State* L1, const char* fname) {
  if (L == L1) {
    lua_pushvalue(L, -2);
    lua_remove(L, -3);
  } else {
    lua_xmove(L1, L, 1);
  }
  lua_setfield(L, -2, fname);
}

int db_getinfo(lua_State* L) {
  lua_Debug ar;
  int arg;
  lua_State* L1 = get_thread(L, &arg);
  const char* options = luaL_optstring(L, arg + 2, "flnSu");
  if (lua_isnumber(L, arg + 1)) {
    // A level: '>' (inspect a pushed function) makes no sense here and
    // would make the debug interface pop a value that is not there.
    if (options[0] == '>') return luaL_argerror(L, arg + 2, "invalid option");
    if (!lua_getstack(L1, luaL_intclamp(lua_tointeger(L, arg + 1)), &ar)) {
      lua_pushnil(L);  // level out of range
      return 1;
    }
  } else if (lua_isfunction(L, arg + 1)) {
    lua_pushfstring(L, ">%s", options);
    options = lua_tostring(L, -1);
    lua_pushvalue(L, arg + 1);
    lua_xmove(L, L1, 1);
  } else {
    return luaL_argerror(L, arg + 1, "function or level expected");
  }
  if (!lua_getinfo(L1, options, &ar))
    return luaL_argerror(L, arg + 2, "invalid option");
  lua_createtable(L, 0, 2);
  if (strchr(options, 'S')) {
    set_string_field(L, "source", ar.source);
    set_string_field(L, "short_src", ar.short_src);
    set_int_field(L, "linedefined", ar.linedefined);
    set_int_field(L, "lastlinedefined", ar.lastlinedefined);
    set_string_field(L, "what", ar.what);
  }
  if (strchr(options, 'l')) set_int_field(L, "currentline", ar.currentline);
  if (strchr(options, 'u')) set_int_field(L, "nups", ar.nups);
  if (strchr(options, 'n')) {
    set_string_field(L, "name", ar.name);
    set_string_field(L, "namewhat", ar.namewhat);
  }
  if (strchr(options, 'L')) treat_stack_option(L, L1, "activelines");
  if (strchr(options, 'f')) treat_stack_option(L, L1, "func");
  return 1;
}

int db_getlocal(lua_State* L) {
  int arg;
  lua_State* L1 = get_thread(L, &arg);
  lua_Debug ar;
  if (!lua_getstack(L1, luaL_checkint(L, arg + 1), &ar))
    return luaL_argerror(L, arg + 1, "level out of range");
  const char* name = lua_getlocal(L1, &ar, luaL_checkint(L, arg + 2));
  if (name) {
    lua_xmove(L1, L, 1);
    lua_pushstring(L, name);
    lua_pushvalue(L, -2);
    return 2;
  }
  lua_pushnil(L);
  return 1;
}

int db_setlocal(lua_State* L) {
  int arg;
  lua_State* L1 = get_thread(L, &arg);
  lua_Debug ar;
  if (!lua_getstack(L1, luaL_checkint(L, arg + 1), &ar))
    return luaL_argerror(L, arg + 1, "level out of range");
  luaL_checkany(L, arg + 3);
  int n = luaL_checkint(L, arg + 2);
  // A native function's slots hold what its own code relies on (the table
  // a sort is ordering, a buffer being built): a script that rewrote them
  // could make that code read memory it does not own, so they stay
  // read-only here and the call names no variable.
  lua_getinfo(L1, "S", &ar);
  if (strcmp(ar.what, "C") == 0) {
    lua_pushnil(L);
    return 1;
  }
  lua_settop(L, arg + 3);
  lua_xmove(L, L1, 1);
  lua_pushstring(L, lua_setlocal(L1, &ar, n));
  return 1;
}

int aux_upvalue(lua_State* L, int get) {
  int n = luaL_checkint(L, 2);
  luaL_checktype(L, 1, LUA_TFUNCTION);
  if (lua_iscfunction(L, 1)) return 0;  // native upvalues have no names
  const char* name = get ? lua_getupvalue(L, 1, n) : lua_setupvalue(L, 1, n);
  if (name == nullptr) return 0;
  lua_pushstring(L, name);
  lua_insert(L, -(get + 1));
  return get + 1;
}

int db_getupvalue(lua_State* L) { return aux_upvalue(L, 1); }

int db_setupvalue(lua_State* L) {
  luaL_checkany(L, 3);
  return aux_upvalue(L, 0);
}

// ---------------------------------------------------------------------------
// Hooks

void push_hook_table(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&hook_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushlightuserdata(L, const_cast<char*>(&hook_key));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
}

void hook_dispatcher(lua_State* L, lua_Debug* ar) {
  static const char* const hooknames[] = {"call", "return", "line", "count",
                                          "tail return"};
  push_hook_table(L);
  lua_pushlightuserdata(L, L);
  lua_rawget(L, -2);
  if (lua_isfunction(L, -1)) {
    lua_pushstring(L, hooknames[ar->event]);
    if (ar->currentline >= 0)
      lua_pushinteger(L, ar->currentline);
    else
      lua_pushnil(L);
    lua_call(L, 2, 0);
  }
}

int make_mask(const char* smask, int count) {
  int mask = 0;
  if (strchr(smask, 'c')) mask |= LUA_MASKCALL;
  if (strchr(smask, 'r')) mask |= LUA_MASKRET;
  if (strchr(smask, 'l')) mask |= LUA_MASKLINE;
  if (count > 0) mask |= LUA_MASKCOUNT;
  return mask;
}

char* unmake_mask(int mask, char* smask) {
  int i = 0;
  if (mask & LUA_MASKCALL) smask[i++] = 'c';
  if (mask & LUA_MASKRET) smask[i++] = 'r';
  if (mask & LUA_MASKLINE) smask[i++] = 'l';
  smask[i] = '\0';
  return smask;
}

int db_sethook(lua_State* L) {
  int arg;
  int mask;
  int count;
  lua_Hook func;
  lua_State* L1 = get_thread(L, &arg);
  if (lua_isnoneornil(L, arg + 1)) {
    lua_settop(L, arg + 1);
    func = nullptr;
    mask = 0;
    count = 0;  // turn off hooks
  } else {
    const char* smask = luaL_checkstring(L, arg + 2);
    luaL_checktype(L, arg + 1, LUA_TFUNCTION);
    count = luaL_optint(L, arg + 3, 0);
    func = hook_dispatcher;
    mask = make_mask(smask, count);
  }
  push_hook_table(L);
  lua_pushlightuserdata(L, L1);
  lua_pushvalue(L, arg + 1);
  lua_rawset(L, -3);  // hooktable[L1] = new hook
  lua_pop(L, 1);
  lua_sethook(L1, func, mask, count);
  return 0;
}

int db_gethook(lua_State* L) {
  int arg;
  lua_State* L1 = get_thread(L, &arg);
  char buff[5];
  int mask = lua_gethookmask(L1);
  lua_Hook hook = lua_gethook(L1);
  if (hook != nullptr && hook != hook_dispatcher) {
    lua_pushliteral(L, "external hook");
  } else {
    push_hook_table(L);
    lua_pushlightuserdata(L, L1);
    lua_rawget(L, -2);
    lua_remove(L, -2);
  }
  lua_pushstring(L, unmake_mask(mask, buff));
  lua_pushinteger(L, lua_gethookcount(L1));
  return 3;
}

int db_debug(lua_State* L) {
  for (;;) {
    char buffer[250];
    fputs("lua_debug> ", stderr);
    fflush(stderr);
    if (fgets(buffer, sizeof(buffer), stdin) == nullptr ||
        strcmp(buffer, "cont\n") == 0)
      return 0;
    if (luaL_loadbuffer(L, buffer, strlen(buffer), "=(debug command)") ||
        lua_pcall(L, 0, 0, 0)) {
      const char* msg = lua_tostring(L, -1);
      fputs(msg ? msg : "(error object is not a string)", stderr);
      fputs("\n", stderr);
      fflush(stderr);
    }
    lua_settop(L, 0);
  }
}

int db_errorfb(lua_State* L) {
  int level;
  bool firstpart = true;
  int arg;
  lua_State* L1 = get_thread(L, &arg);
  lua_Debug ar;
  if (lua_isnumber(L, arg + 2)) {
    // The walk below steps one past the last level it tries.
    lua_Integer n = lua_tointeger(L, arg + 2);
    level = n < INT_MAX ? luaL_intclamp(n) : INT_MAX - 1;
    lua_pop(L, 1);
  } else {
    level = (L == L1) ? 1 : 0;  // level 0 would be traceback itself
  }
  if (lua_gettop(L) == arg) {
    lua_pushliteral(L, "");
  } else if (!lua_isstring(L, arg + 1)) {
    return 1;  // a message that is not text is passed through
  } else {
    lua_pushliteral(L, "\n");
  }
  lua_pushliteral(L, "stack traceback:");
  while (lua_getstack(L1, level++, &ar)) {
    if (level > LEVELS_TOP && firstpart) {
      // Elide the middle of a deep stack, keeping its last levels.
      if (!lua_getstack(L1, level + LEVELS_BOTTOM, &ar)) {
        level--;  // few levels left: show them all
      } else {
        lua_pushliteral(L, "\n\t...");
        while (lua_getstack(L1, level + LEVELS_BOTTOM, &ar)) level++;
      }
      firstpart = false;
      continue;
    }
    lua_pushliteral(L, "\n\t");
    lua_getinfo(L1, "Snl", &ar);
    lua_pushfstring(L, "%s:", ar.short_src);
    if (ar.currentline > 0) lua_pushfstring(L, "%d:", ar.currentline);
    if (*ar.namewhat != '\0') {
      lua_pushfstring(L, " in function '%s'", ar.name);
    } else {
      if (*ar.what == 'm')
        lua_pushfstring(L, " in main chunk");
      else if (*ar.what == 'C' || *ar.what == 't')
        lua_pushliteral(L, " ?");
      else
        lua_pushfstring(L, " in function <%s:%d>", ar.short_src,
                        ar.linedefined);
    }
    lua_concat(L, lua_gettop(L) - arg);
  }
  lua_concat(L, lua_gettop(L) - arg);
  return 1;
}

const luaL_Reg dblib[] = {
    {"debug", db_debug},
    {"getfenv", db_getfenv},
    {"gethook", db_gethook},
    {"getinfo", db_getinfo},
    {"getlocal", db_getlocal},
    {"getregistry", db_getregistry},
    {"getmetatable", db_getmetatable},
    {"getupvalue", db_getupvalue},
    {"setfenv", db_setfenv},
    {"sethook", db_sethook},
    {"setlocal", db_setlocal},
    {"setmetatable", db_setmetatable},
    {"setupvalue", db_setupvalue},
    {"traceback", db_errorfb},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_debug(lua_State* L) {
  luaL_register(L, LUA_DBLIBNAME, dblib);
  return 1;
}
