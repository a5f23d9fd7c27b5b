// The os library: time and date, processor clock, environment, commands,
// files, temporary names, locale and process exit.
#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

// Pushes the failure triple nil, "name: message", errno.
int push_result(lua_State* L, int ok, const char* filename) {
  int en = errno;  // calls to Lua API may change this value
  if (ok) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  lua_pushfstring(L, "%s: %s", filename, strerror(en));
  lua_pushinteger(L, en);
  return 3;
}

int os_execute(lua_State* L) {
  lua_pushinteger(L, system(luaL_optstring(L, 1, nullptr)));
  return 1;
}

int os_remove(lua_State* L) {
  const char* filename = luaL_checkstring(L, 1);
  return push_result(L, remove(filename) == 0, filename);
}

int os_rename(lua_State* L) {
  const char* fromname = luaL_checkstring(L, 1);
  const char* toname = luaL_checkstring(L, 2);
  return push_result(L, rename(fromname, toname) == 0, fromname);
}

// A unique temporary file name.  The file is created (mode 0600) so that
// no other process can claim the name between this call and its use.
int os_tmpname(lua_State* L) {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == 0) dir = "/tmp";
  char buff[4096];
  int n = snprintf(buff, sizeof buff, "%s/brindle_XXXXXX", dir);
  int fd = (n > 0 && (size_t)n < sizeof buff) ? mkstemp(buff) : -1;
  if (fd == -1) return luaL_error(L, "unable to generate a unique filename");
  close(fd);
  lua_pushstring(L, buff);
  return 1;
}

int os_getenv(lua_State* L) {
  lua_pushstring(L, getenv(luaL_checkstring(L, 1)));  // null pushes nil
  return 1;
}

int os_clock(lua_State* L) {
  lua_pushnumber(L, ((lua_Number)clock()) / (lua_Number)CLOCKS_PER_SEC);
  return 1;
}

void set_field(lua_State* L, const char* key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

void set_bool_field(lua_State* L, const char* key, int value) {
  if (value < 0) return;  // undefined
  lua_pushboolean(L, value);
  lua_setfield(L, -2, key);
}

int get_bool_field(lua_State* L, const char* key) {
  lua_getfield(L, -1, key);
  int res = lua_isnil(L, -1) ? -1 : lua_toboolean(L, -1);
  lua_pop(L, 1);
  return res;
}

// A field of a date table, minus delta (the offset struct tm counts from).
// False when the result does not fit the int of struct tm.
bool get_field(lua_State* L, const char* key, int d, int delta, int* out) {
  lua_getfield(L, -1, key);
  lua_Integer res;
  if (lua_isnumber(L, -1)) {
    res = lua_tointeger(L, -1);
  } else {
    if (d < 0) return luaL_error(L, "field '%s' missing in date table", key);
    res = d;
  }
  lua_pop(L, 1);
  if (res < (lua_Integer)INT_MIN + delta || res > (lua_Integer)INT_MAX + delta)
    return false;
  *out = (int)(res - delta);
  return true;
}

// Conversions strftime accepts here; anything else is reported instead of
// being handed to the C runtime.
bool valid_conversion(int c) {
  return c != 0 && strchr("aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%", c) != nullptr;
}

time_t opt_time(lua_State* L, int arg) {
  if (lua_isnoneornil(L, arg)) return time(nullptr);
  lua_Number t = luaL_checknumber(L, arg);
  // Out-of-range values saturate instead of overflowing the conversion.
  if (t != t) return 0;
  if (t >= 9.2e18) return (time_t)9200000000000000000LL;
  if (t <= -9.2e18) return (time_t)-9200000000000000000LL;
  return (time_t)t;
}

int os_date(lua_State* L) {
  const char* s = luaL_optstring(L, 1, "%c");
  time_t t = opt_time(L, 2);
  struct tm tmr;
  struct tm* stm;
  if (*s == '!') {
    stm = gmtime_r(&t, &tmr);
    s++;
  } else {
    stm = localtime_r(&t, &tmr);
  }
  if (stm == nullptr) {
    lua_pushnil(L);
  } else if (strcmp(s, "*t") == 0) {
    lua_createtable(L, 0, 9);
    set_field(L, "sec", stm->tm_sec);
    set_field(L, "min", stm->tm_min);
    set_field(L, "hour", stm->tm_hour);
    set_field(L, "day", stm->tm_mday);
    set_field(L, "month", (lua_Integer)stm->tm_mon + 1);
    set_field(L, "year", (lua_Integer)stm->tm_year + 1900);
    set_field(L, "wday", stm->tm_wday + 1);
    set_field(L, "yday", stm->tm_yday + 1);
    set_bool_field(L, "isdst", stm->tm_isdst);
  } else {
    char cc[3] = {'%', 0, 0};
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (; *s; s++) {
      if (*s != '%' || *(s + 1) == '\0') {
        luaL_addchar(&b, *s);
      } else {
        char buff[200];
        cc[1] = *(++s);
        if (!valid_conversion((unsigned char)cc[1]))
          return luaL_error(L, "invalid conversion specifier '%s' to 'date'",
                            cc);
        size_t reslen = strftime(buff, sizeof(buff), cc, stm);
        luaL_addlstring(&b, buff, reslen);
      }
    }
    luaL_pushresult(&b);
  }
  return 1;
}

int os_time(lua_State* L) {
  time_t t;
  if (lua_isnoneornil(L, 1)) {
    t = time(nullptr);
  } else {
    struct tm ts;
    memset(&ts, 0, sizeof ts);
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);  // make sure table is at the top
    // Every field is read (a missing one is an error even after a field
    // that does not fit); a date struct tm cannot hold has no time.
    bool fits = get_field(L, "sec", 0, 0, &ts.tm_sec);
    fits &= get_field(L, "min", 0, 0, &ts.tm_min);
    fits &= get_field(L, "hour", 12, 0, &ts.tm_hour);
    fits &= get_field(L, "day", -1, 0, &ts.tm_mday);
    fits &= get_field(L, "month", -1, 1, &ts.tm_mon);
    fits &= get_field(L, "year", -1, 1900, &ts.tm_year);
    ts.tm_isdst = get_bool_field(L, "isdst");
    t = fits ? mktime(&ts) : (time_t)(-1);
  }
  if (t == (time_t)(-1))
    lua_pushnil(L);
  else
    lua_pushnumber(L, (lua_Number)t);
  return 1;
}

int os_difftime(lua_State* L) {
  luaL_checknumber(L, 1);
  time_t t2 = opt_time(L, 1);
  time_t t1 = lua_isnoneornil(L, 2) ? 0 : opt_time(L, 2);
  lua_pushnumber(L, difftime(t2, t1));
  return 1;
}

int os_setlocale(lua_State* L) {
  static const int cat[] = {LC_ALL, LC_COLLATE, LC_CTYPE,
                            LC_MONETARY, LC_NUMERIC, LC_TIME};
  static const char* const catnames[] = {"all", "collate", "ctype", "monetary",
                                         "numeric", "time", nullptr};
  const char* l = luaL_optstring(L, 1, nullptr);
  int op = luaL_checkoption(L, 2, "all", catnames);
  lua_pushstring(L, setlocale(cat[op], l));
  return 1;
}

int os_exit(lua_State* L) {
  exit(luaL_optint(L, 1, EXIT_SUCCESS));
}

const luaL_Reg syslib[] = {
    {"clock", os_clock},     {"date", os_date},
    {"difftime", os_difftime}, {"execute", os_execute},
    {"exit", os_exit},       {"getenv", os_getenv},
    {"remove", os_remove},   {"rename", os_rename},
    {"setlocale", os_setlocale}, {"time", os_time},
    {"tmpname", os_tmpname}, {nullptr, nullptr},
};

}  // namespace

int luaopen_os(lua_State* L) {
  luaL_register(L, LUA_OSLIBNAME, syslib);
  return 1;
}
