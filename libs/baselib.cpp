// The base library: the global functions every script sees (printing,
// conversions, errors and protected calls, metatables, environments, raw
// access, iteration, loading and collector control) and the coroutine table.
//
// Beyond the plain language library it knows the wide string: `towstring`
// converts to it (honouring "__towstring"), `tostring` turns a wide string
// into its low bytes, and `print` writes wide strings as UTF-8.  `tostring`
// of a plain table follows the address with the table's text dump.

#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "core/call.h"
#include "core/utf8.h"
#include "libs/intkey.h"
#include "objects/dump.h"

// ---------------------------------------------------------------------------
// Output

// Writes 16-bit text as UTF-8 (see core/utf8.h), stopping at the first 0
// unit, as 8-bit text stops at its first NUL byte.
static void write_wide(FILE* out, const unsigned short* s) {
  utf8_write(out, s, br_wcslen(s));
}

static int base_print(lua_State* L) {
  int n = lua_gettop(L);
  lua_getglobal(L, "towstring");  // n + 1
  lua_getglobal(L, "tostring");   // n + 2
  for (int i = 1; i <= n; i++) {
    if (lua_type(L, i) == LUA_TWIDESTRING) {
      lua_pushvalue(L, n + 1);
      lua_pushvalue(L, i);
      lua_call(L, 1, 1);
      const unsigned short* ws = lua_towstring(L, -1);
      if (ws == NULL)
        return luaL_error(L, "'towstring' must return a wstring to 'print'");
      if (i > 1) fputs("\t", stdout);
      write_wide(stdout, ws);
    } else {
      lua_pushvalue(L, n + 2);
      lua_pushvalue(L, i);
      lua_call(L, 1, 1);
      const char* s = lua_tostring(L, -1);
      if (s == NULL)
        return luaL_error(L, "'tostring' must return a string to 'print'");
      if (i > 1) fputs("\t", stdout);
      fputs(s, stdout);
    }
    lua_pop(L, 1);
  }
  fputs("\n", stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// Conversions

// strtoul with a 32-bit unsigned long: leading space, an optional sign (a
// minus negates modulo 2^32), "0x" before hexadecimal digits in base 16, and
// saturation at 4294967295 on overflow.  Returns the end of the digits, or
// s itself when there were none.
static const char* parse_unsigned32(const char* s, int base, uint32_t* out) {
  const char* p = s;
  while (isspace((unsigned char)*p)) p++;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    p++;
  } else if (*p == '+') {
    p++;
  }
  auto digit = [base](char ch) -> int {
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'z')
      d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'Z')
      d = ch - 'A' + 10;
    else
      return -1;
    return d < base ? d : -1;
  };
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      digit(p[2]) >= 0)
    p += 2;
  const char* digits = p;
  uint64_t v = 0;
  bool overflow = false;
  for (int d; (d = digit(*p)) >= 0; p++) {
    if (!overflow) {
      v = v * (uint64_t)base + (uint64_t)d;
      if (v > 0xFFFFFFFFu) overflow = true;
    }
  }
  if (p == digits) return s;
  uint32_t r = (uint32_t)v;
  if (overflow)
    r = 0xFFFFFFFFu;
  else if (neg)
    r = 0u - r;
  *out = r;
  return p;
}

static int base_tonumber(lua_State* L) {
  int base = luaL_optint(L, 2, 10);
  if (base == 10) {
    luaL_checkany(L, 1);
    if (lua_isnumber(L, 1)) {
      lua_pushnumber(L, lua_tonumber(L, 1));
      return 1;
    }
  } else {
    const char* s1 = luaL_checkstring(L, 1);
    luaL_argcheck(L, 2 <= base && base <= 36, 2, "base out of range");
    uint32_t n = 0;
    const char* s2 = parse_unsigned32(s1, base, &n);
    if (s2 != s1) {
      while (isspace((unsigned char)*s2)) s2++;
      if (*s2 == '\0') {
        lua_pushnumber(L, (lua_Number)n);
        return 1;
      }
    }
  }
  lua_pushnil(L);
  return 1;
}

static int base_tostring(lua_State* L) {
  luaL_checkany(L, 1);
  if (luaL_callmeta(L, 1, "__tostring")) return 1;
  switch (lua_type(L, 1)) {
    case LUA_TNUMBER:
      // Converting a copy in place yields the interned text directly.
      lua_pushvalue(L, 1);
      lua_tolstring(L, -1, NULL);
      break;
    case LUA_TSTRING:
      lua_pushvalue(L, 1);
      break;
    case LUA_TBOOLEAN:
      lua_pushstring(L, lua_toboolean(L, 1) ? "true" : "false");
      break;
    case LUA_TNIL:
      lua_pushliteral(L, "nil");
      break;
    case LUA_TWIDESTRING: {
      // The low byte of every unit.
      size_t len;
      const unsigned short* ws = lua_tolwstring(L, 1, &len);
      luaL_Buffer b;
      luaL_buffinit(L, &b);
      for (size_t i = 0; i < len; i++) luaL_addchar(&b, (char)(ws[i] & 0xFF));
      luaL_pushresult(&b);
      break;
    }
    default:
      lua_pushfstring(L, "%s: %p", luaL_typename(L, 1), lua_topointer(L, 1));
      if (lua_type(L, 1) == LUA_TTABLE) {
        // A plain table shows its contents after its address.
        dump_push_text(L, 1);
        if (lua_isnil(L, -1))
          lua_pop(L, 1);
        else
          lua_concat(L, 2);
      }
      break;
  }
  return 1;
}

// Adds 8-bit text to a wide buffer, each byte zero-extended.
static void add_widened(luaL_Buffer* b, const char* s, size_t len) {
  unsigned short chunk[128];
  while (len > 0) {
    size_t n = len < 128 ? len : 128;
    for (size_t i = 0; i < n; i++) chunk[i] = (unsigned char)s[i];
    luaL_addlwstring(b, chunk, n);
    s += n;
    len -= n;
  }
}

static void push_widened(lua_State* L, const char* s, size_t len) {
  luaL_Buffer b;
  luaL_wbuffinit(L, &b);
  add_widened(&b, s, len);
  luaL_pushresult(&b);
  if (lua_type(L, -1) != LUA_TWIDESTRING) {
    // An empty buffer yields the 8-bit empty string.
    static const unsigned short kNoUnits[1] = {0};
    lua_pop(L, 1);
    lua_pushlwstring(L, kNoUnits, 0);
  }
}

static int base_towstring(lua_State* L) {
  luaL_checkany(L, 1);
  if (luaL_callmeta(L, 1, "__towstring")) return 1;
  switch (lua_type(L, 1)) {
    case LUA_TWIDESTRING:
      lua_pushvalue(L, 1);
      break;
    case LUA_TNUMBER:
      lua_pushvalue(L, 1);
      lua_towstring(L, -1);  // converts the copy in place
      break;
    case LUA_TSTRING: {
      size_t len;
      const char* s = lua_tolstring(L, 1, &len);
      push_widened(L, s, len);
      break;
    }
    case LUA_TNIL:
      push_widened(L, "nil", 3);
      break;
    case LUA_TBOOLEAN:
      if (lua_toboolean(L, 1))
        push_widened(L, "true", 4);
      else
        push_widened(L, "false", 5);
      break;
    default: {
      char text[64 + LUAI_MAXNUMBER2STR];
      int n = snprintf(text, sizeof(text), "%s: %p", luaL_typename(L, 1),
                       lua_topointer(L, 1));
      if (n < 0) n = 0;
      if ((size_t)n >= sizeof(text)) n = (int)sizeof(text) - 1;
      push_widened(L, text, (size_t)n);
      break;
    }
  }
  return 1;
}

static int base_type(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushstring(L, luaL_typename(L, 1));
  return 1;
}

// ---------------------------------------------------------------------------
// Errors and protected calls

static int base_assert(lua_State* L) {
  luaL_checkany(L, 1);
  if (!lua_toboolean(L, 1))
    return luaL_error(L, "%s", luaL_optstring(L, 2, "assertion failed!"));
  return lua_gettop(L);
}

static int base_error(lua_State* L) {
  int level = luaL_optint(L, 2, 1);
  lua_settop(L, 1);
  if (lua_isstring(L, 1) && level > 0) {
    luaL_where(L, level);
    lua_pushvalue(L, 1);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

static int base_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  call_pass_budget(L, status);  // not the script's to catch
  lua_pushboolean(L, status == 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

static int base_xpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_insert(L, 1);  // the handler goes below the function
  int status = lua_pcall(L, 0, LUA_MULTRET, 1);
  call_pass_budget(L, status);
  lua_pushboolean(L, status == 0);
  lua_replace(L, 1);
  return lua_gettop(L);
}

// ---------------------------------------------------------------------------
// Metatables and environments

static int base_getmetatable(lua_State* L) {
  luaL_checkany(L, 1);
  if (!lua_getmetatable(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  luaL_getmetafield(L, 1, "__metatable");  // a protected metatable's stand-in
  return 1;
}

static int base_setmetatable(lua_State* L) {
  int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argcheck(L, t == LUA_TNIL || t == LUA_TTABLE, 2,
                "nil or table expected");
  if (luaL_getmetafield(L, 1, "__metatable"))
    luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

// Pushes the function named by argument 1: the function itself, or the one
// running at the given call-stack level.
static void get_func(lua_State* L, int optional) {
  if (lua_isfunction(L, 1)) {
    lua_pushvalue(L, 1);
    return;
  }
  lua_Debug ar;
  int level = optional ? luaL_optint(L, 1, 1) : luaL_checkint(L, 1);
  luaL_argcheck(L, level >= 0, 1, "level must be non-negative");
  if (lua_getstack(L, level, &ar) == 0) luaL_argerror(L, 1, "invalid level");
  lua_getinfo(L, "f", &ar);
  if (lua_isnil(L, -1))
    luaL_error(L, "no function environment for tail call at level %d", level);
}

static int base_getfenv(lua_State* L) {
  get_func(L, 1);
  if (lua_iscfunction(L, -1))
    lua_pushvalue(L, LUA_GLOBALSINDEX);  // C functions see the globals
  else
    lua_getfenv(L, -1);
  return 1;
}

static int base_setfenv(lua_State* L) {
  luaL_checktype(L, 2, LUA_TTABLE);
  get_func(L, 0);
  lua_pushvalue(L, 2);
  if (lua_isnumber(L, 1) && lua_tonumber(L, 1) == 0) {
    // Level 0 is the running thread.
    lua_pushthread(L);
    lua_insert(L, -2);
    lua_setfenv(L, -2);
    return 0;
  }
  if (lua_iscfunction(L, -2) || lua_setfenv(L, -2) == 0)
    luaL_error(L, "'setfenv' cannot change environment of given object");
  return 1;
}

// ---------------------------------------------------------------------------
// Raw access and iteration

static int base_rawequal(lua_State* L) {
  luaL_checkany(L, 1);
  luaL_checkany(L, 2);
  lua_pushboolean(L, lua_rawequal(L, 1, 2));
  return 1;
}

static int base_rawget(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_rawget(L, 1);
  return 1;
}

static int base_rawset(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 1;
}

static int base_next(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 2);
  if (lua_next(L, 1)) return 2;
  lua_pushnil(L);
  return 1;
}

static int base_pairs(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushvalue(L, lua_upvalueindex(1));  // next
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

static int ipairs_step(lua_State* L) {
  lua_Integer i = luaL_checkinteger(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  if (i == PTRDIFF_MAX) return 0;  // no key after the last integer
  i++;
  lua_pushinteger(L, i);
  intkey_rawget(L, 1, i);
  return lua_isnil(L, -1) ? 0 : 2;
}

static int base_ipairs(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushvalue(L, lua_upvalueindex(1));  // the step function
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 0);
  return 3;
}

static int base_select(lua_State* L) {
  int n = lua_gettop(L);
  if (lua_type(L, 1) == LUA_TSTRING && *lua_tostring(L, 1) == '#') {
    lua_pushinteger(L, n - 1);
    return 1;
  }
  int i = luaL_checkint(L, 1);
  if (i < 0)
    i = n + i;
  else if (i > n)
    i = n;
  luaL_argcheck(L, 1 <= i, 1, "index out of range");
  return n - i;
}

static int base_unpack(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_Integer i = luaL_optinteger(L, 2, 1);
  lua_Integer e =
      luaL_opt(L, luaL_checkinteger, 3, (lua_Integer)lua_objlen(L, 1));
  if (i > e) return 0;
  size_t n = (size_t)e - (size_t)i + 1;  // 0 when the range is the whole type
  if (n == 0 || n >= INT_MAX || !lua_checkstack(L, (int)n))
    return luaL_error(L, "too many results to unpack");
  for (size_t k = 0; k < n; k++) intkey_rawget(L, 1, i + (lua_Integer)k);
  return (int)n;
}

// ---------------------------------------------------------------------------
// Loading

static int load_result(lua_State* L, int status) {
  if (status == 0) return 1;  // the function
  lua_pushnil(L);
  lua_insert(L, -2);  // nil, then the message
  return 2;
}

static int base_loadfile(lua_State* L) {
  const char* fname = luaL_optstring(L, 1, NULL);
  return load_result(L, luaL_loadfile(L, fname));
}

static int base_loadstring(lua_State* L) {
  size_t l;
  const char* s = luaL_checklstring(L, 1, &l);
  const char* chunkname = luaL_optstring(L, 2, s);
  return load_result(L, luaL_loadbuffer(L, s, l, chunkname));
}

// Reads the chunk of `load` piece by piece from the function at index 1;
// slot 3 anchors the current piece.
static const char* reader_pieces(lua_State* L, void* ud, size_t* size) {
  (void)ud;
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    *size = 0;
    return NULL;
  }
  if (lua_isstring(L, -1)) {
    lua_replace(L, 3);
    return lua_tolstring(L, 3, size);  // an empty piece ends the chunk
  }
  luaL_error(L, "reader function must return a string");
  return NULL;
}

static int base_load(lua_State* L) {
  const char* cname = luaL_optstring(L, 2, "=(load)");
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 3);
  int status = lua_load(L, reader_pieces, NULL, cname);
  call_pass_budget(L, status);  // raised in the reader function
  return load_result(L, status);
}

static int base_dofile(lua_State* L) {
  const char* fname = luaL_optstring(L, 1, NULL);
  int n = lua_gettop(L);
  if (luaL_loadfile(L, fname) != 0) lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - n;
}

// ---------------------------------------------------------------------------
// Collector

static int base_collectgarbage(lua_State* L) {
  static const char* const opts[] = {
      "stop",     "restart",    "collect",      "count",       "step",
      "setpause", "setstepmul", "generational", "incremental", NULL};
  static const int requests[] = {
      LUA_GCSTOP,     LUA_GCRESTART,    LUA_GCCOLLECT, LUA_GCCOUNT, LUA_GCSTEP,
      LUA_GCSETPAUSE, LUA_GCSETSTEPMUL, LUA_GCGEN,     LUA_GCINC};
  int o = luaL_checkoption(L, 1, "collect", opts);
  int ex = luaL_optint(L, 2, 0);
  int res = lua_gc(L, requests[o], ex);
  switch (requests[o]) {
    case LUA_GCCOUNT: {
      int b = lua_gc(L, LUA_GCCOUNTB, 0);
      lua_pushnumber(L, res + ((lua_Number)b / 1024));
      return 1;
    }
    case LUA_GCSTEP:
      lua_pushboolean(L, res);
      return 1;
    case LUA_GCGEN:
    case LUA_GCINC:
      lua_pushstring(L, res == LUA_GCGEN ? "generational" : "incremental");
      return 1;
    default:
      lua_pushnumber(L, res);
      return 1;
  }
}

static int base_gcinfo(lua_State* L) {
  lua_pushinteger(L, lua_getgccount(L));
  return 1;
}

// ---------------------------------------------------------------------------
// Proxies

static int base_newproxy(lua_State* L) {
  lua_settop(L, 1);
  lua_newuserdata(L, 0);
  if (lua_toboolean(L, 1) == 0) return 1;  // no metatable
  if (lua_isboolean(L, 1)) {
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_pushboolean(L, 1);
    lua_rawset(L, lua_upvalueindex(1));  // remember it as a proxy metatable
  } else {
    int valid = 0;
    if (lua_getmetatable(L, 1)) {
      lua_rawget(L, lua_upvalueindex(1));
      valid = lua_toboolean(L, -1);
      lua_pop(L, 1);
    }
    luaL_argcheck(L, valid, 1, "boolean or proxy expected");
    lua_getmetatable(L, 1);  // share the other proxy's metatable
  }
  lua_setmetatable(L, 2);
  return 1;
}

static const luaL_Reg base_funcs[] = {{"assert", base_assert},
                                      {"collectgarbage", base_collectgarbage},
                                      {"dofile", base_dofile},
                                      {"error", base_error},
                                      {"gcinfo", base_gcinfo},
                                      {"getfenv", base_getfenv},
                                      {"getmetatable", base_getmetatable},
                                      {"loadfile", base_loadfile},
                                      {"load", base_load},
                                      {"loadstring", base_loadstring},
                                      {"next", base_next},
                                      {"pcall", base_pcall},
                                      {"print", base_print},
                                      {"rawequal", base_rawequal},
                                      {"rawget", base_rawget},
                                      {"rawset", base_rawset},
                                      {"select", base_select},
                                      {"setfenv", base_setfenv},
                                      {"setmetatable", base_setmetatable},
                                      {"tonumber", base_tonumber},
                                      {"tostring", base_tostring},
                                      {"towstring", base_towstring},
                                      {"type", base_type},
                                      {"unpack", base_unpack},
                                      {"xpcall", base_xpcall},
                                      {NULL, NULL}};

// ---------------------------------------------------------------------------
// Coroutines

enum CoStatus { CO_RUNNING, CO_SUSPENDED, CO_NORMAL, CO_DEAD };
static const char* const co_status_names[] = {"running", "suspended", "normal",
                                              "dead"};

static CoStatus co_status(lua_State* L, lua_State* co) {
  if (L == co) return CO_RUNNING;
  switch (lua_status(co)) {
    case LUA_YIELD:
      return CO_SUSPENDED;
    case 0: {
      lua_Debug ar;
      if (lua_getstack(co, 0, &ar) > 0) return CO_NORMAL;  // it resumed another
      if (lua_gettop(co) == 0) return CO_DEAD;
      return CO_SUSPENDED;  // not started yet
    }
    default:  // died with an error
      return CO_DEAD;
  }
}

// Resumes co with the top narg values of L.  Returns the number of results
// moved to L, or -1 with the error value on top of L.
static int co_resume(lua_State* L, lua_State* co, int narg) {
  CoStatus status = co_status(L, co);
  if (!lua_checkstack(co, narg)) luaL_error(L, "too many arguments to resume");
  if (status != CO_SUSPENDED) {
    lua_pushfstring(L, "cannot resume %s coroutine", co_status_names[status]);
    return -1;
  }
  lua_xmove(L, co, narg);
  lua_setlevel(L, co);
  int rc = lua_resume(co, narg);
  call_pass_budget(L, rc);  // the coroutine is dead; its resumer stops too
  if (rc == 0 || rc == LUA_YIELD) {
    int nres = lua_gettop(co);
    if (!lua_checkstack(L, nres + 1))
      luaL_error(L, "too many results to resume");
    lua_xmove(co, L, nres);
    return nres;
  }
  lua_xmove(co, L, 1);  // the error value
  return -1;
}

static int co_resume_fn(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argcheck(L, co, 1, "coroutine expected");
  int r = co_resume(L, co, lua_gettop(L) - 1);
  if (r < 0) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;  // false, error value
  }
  lua_pushboolean(L, 1);
  lua_insert(L, -(r + 1));
  return r + 1;  // true, results
}

static int co_wrap_step(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  int r = co_resume(L, co, lua_gettop(L));
  if (r < 0) {
    if (lua_isstring(L, -1)) {  // add the caller's position
      luaL_where(L, 1);
      lua_insert(L, -2);
      lua_concat(L, 2);
    }
    lua_error(L);
  }
  return r;
}

static int co_create(lua_State* L) {
  lua_State* nl = lua_newthread(L);
  luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1,
                "Lua function expected");
  lua_pushvalue(L, 1);
  lua_xmove(L, nl, 1);  // the body goes onto the new thread
  return 1;
}

static int co_wrap(lua_State* L) {
  co_create(L);
  lua_pushcclosure(L, co_wrap_step, 1);
  return 1;
}

static int co_yield (lua_State* L) { return lua_yield(L, lua_gettop(L)); }

static int co_status_fn(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argcheck(L, co, 1, "coroutine expected");
  lua_pushstring(L, co_status_names[co_status(L, co)]);
  return 1;
}

static int co_running(lua_State* L) {
  if (lua_pushthread(L)) {  // the main thread is not a coroutine
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  return 1;
}

static const luaL_Reg co_funcs[] = {{"create", co_create},
                                    {"resume", co_resume_fn},
                                    {"running", co_running},
                                    {"status", co_status_fn},
                                    {"wrap", co_wrap},
                                    {"yield", co_yield },
                                    {NULL, NULL}};

// ---------------------------------------------------------------------------
// Opening

// Registers a global function whose upvalue is its helper function.
static void open_with_helper(lua_State* L, const char* name, lua_CFunction f,
                             lua_CFunction helper) {
  lua_pushcfunction(L, helper);
  lua_pushcclosure(L, f, 1);
  lua_setfield(L, -2, name);
}

static void open_base(lua_State* L) {
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_setglobal(L, "_G");
  luaL_register(L, "_G", base_funcs);  // leaves the globals on the stack
  lua_pushliteral(L, LUA_VERSION);
  lua_setglobal(L, "_VERSION");
  open_with_helper(L, "ipairs", base_ipairs, ipairs_step);
  open_with_helper(L, "pairs", base_pairs, base_next);
  // newproxy's registry of proxy metatables is a weak table of its own.
  lua_createtable(L, 0, 1);
  lua_pushvalue(L, -1);
  lua_setmetatable(L, -2);
  lua_pushliteral(L, "kv");
  lua_setfield(L, -2, "__mode");
  lua_pushcclosure(L, base_newproxy, 1);
  lua_setglobal(L, "newproxy");
}

LUALIB_API int luaopen_base(lua_State* L) {
  open_base(L);
  luaL_register(L, LUA_COLIBNAME, co_funcs);
  return 2;
}
