// The table library: list operations on the array part of tables.
//
// Elements are read and written raw; only `sort` runs script code (the
// comparison function, or the language's less-than with its metamethods).
// Lengths are always the raw length of the table.  Everything goes through
// the C API except the copying loop of `concat`, which reads the strings of
// the array part in place.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/call.h"
#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "libs/intkey.h"

static int checked_length(lua_State* L, int idx) {
  luaL_checktype(L, idx, LUA_TTABLE);
  return (int)lua_objlen(L, idx);
}

static int tab_foreachi(lua_State* L) {
  int n = checked_length(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  for (int i = 1; i <= n; i++) {
    lua_pushvalue(L, 2);
    lua_pushinteger(L, i);
    lua_rawgeti(L, 1, i);
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);
  }
  return 0;
}

static int tab_foreach(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -3);  // key
    lua_pushvalue(L, -3);  // value
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 2);  // result and value; the key stays for lua_next
  }
  return 0;
}

static int tab_maxn(lua_State* L) {
  lua_Number max = 0;
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TNUMBER) {
      lua_Number v = lua_tonumber(L, -1);
      if (v > max) max = v;
    }
  }
  lua_pushnumber(L, max);
  return 1;
}

static int tab_getn(lua_State* L) {
  lua_pushinteger(L, checked_length(L, 1));
  return 1;
}

static int tab_setn(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  return luaL_error(L, "'setn' is obsolete");
}

// Moves t[k] to t[k + 1] for every integer k from 0 down to pos (pos < 1)
// and leaves t[pos] empty, the table being at index 1.  The range can be
// far larger than the table, so rather than stepping through it key by key
// the keys present in it are collected first: a table of the moved values
// at their new keys, at index 4.
static void shift_below_one(lua_State* L, lua_Integer pos) {
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    if (lua_type(L, -2) == LUA_TNUMBER) {
      lua_Number k = lua_tonumber(L, -2);
      if (k <= 0 && k >= (lua_Number)pos && k == (lua_Number)(lua_Integer)k) {
        lua_pushnumber(L, k + 1);
        lua_pushvalue(L, -2);
        lua_rawset(L, 4);
      }
    }
    lua_pop(L, 1);
  }
  // Every old key of the range is emptied (t[1] receives the old t[0] or
  // nothing), then the moved values are stored.
  lua_pushnil(L);
  lua_rawseti(L, 1, 1);
  lua_pushnil(L);
  while (lua_next(L, 4)) {
    lua_pushnumber(L, lua_tonumber(L, -2) - 1);
    lua_pushnil(L);
    lua_rawset(L, 1);
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  while (lua_next(L, 4)) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, 1);
  }
  lua_pop(L, 1);
}

static int tab_insert(lua_State* L) {
  int e = checked_length(L, 1) + 1;  // first empty slot
  lua_Integer pos;
  switch (lua_gettop(L)) {
    case 2:
      pos = e;
      break;
    case 3:
      pos = luaL_checkinteger(L, 2);
      // Within the array part the values move in one step.
      if (pos >= 1 && pos <= e &&
          tab_array_insert(L, val_table(L->base), (int)pos, e, L->top - 1))
        return 0;
      // Shift t[pos..e-1] up by one, from the top down.
      for (int i = e; i > pos && i > 1; i--) {
        lua_rawgeti(L, 1, i - 1);
        lua_rawseti(L, 1, i);
      }
      if (pos < 1) {
        lua_insert(L, 2);  // the value waits below the working slots
        shift_below_one(L, pos);
        lua_settop(L, 2);
      }
      break;
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  intkey_rawset(L, 1, pos);
  return 0;
}

static int tab_remove(lua_State* L) {
  int e = checked_length(L, 1);
  lua_Integer pos = luaL_optinteger(L, 2, e);
  if (!(1 <= pos && pos <= e)) return 0;  // also covers the empty table
  lua_rawgeti(L, 1, (int)pos);            // the result
  if (tab_array_remove(val_table(L->base), (int)pos, e)) return 1;
  for (; pos < e; pos++) {
    lua_rawgeti(L, 1, (int)pos + 1);
    lua_rawseti(L, 1, (int)pos);
  }
  lua_pushnil(L);
  lua_rawseti(L, 1, e);
  return 1;
}

// table.concat measures the result first and then writes it straight into
// the block of the new string: no buffer grows, and each byte is copied
// once.  Both passes read the same elements (nothing runs between them
// that could change the table), the first one raising any error before
// anything is allocated.

// How many elements ahead of the one being read the strings of the array
// part are requested from memory: reading each string of a long list is
// likely a cache miss.
static const int kJoinAhead = 8;

// The text of t[i] (t is the table at index 1), which must be a string or
// a number; a number's text is written into num (LUAI_MAXNUMBER2STR bytes).
// A string of the array part is read in place; anything else through the
// API, and a string found that way stays valid while the table holds it.
static const char* join_piece(lua_State* L, const TableObject* t, lua_Integer i,
                              char* num, size_t* len) {
  size_t size = (size_t)t->array_size;
  if ((size_t)i - 1u < size) {
    if ((size_t)i - 1u + kJoinAhead < size) {
      const TValue* ahead = &t->array[i - 1 + kJoinAhead];
      if (val_iscollectable(ahead)) __builtin_prefetch(val_gc(ahead));
    }
    const TValue* v = &t->array[i - 1];
    if (val_isstring(v)) {
      const StringObject* s = val_str(v);
      *len = s->len;
      return str_data(s);
    }
    if (val_isnumber(v)) {
      *len = (size_t)obj_number2str(num, val_num(v));
      return num;
    }
  }
  intkey_rawget(L, 1, i);
  const char* text = nullptr;
  int type = lua_type(L, -1);
  if (type == LUA_TSTRING) {
    text = lua_tolstring(L, -1, len);
  } else if (type == LUA_TNUMBER) {
    *len = (size_t)obj_number2str(num, lua_tonumber(L, -1));
    text = num;
  } else {
    char index[24];
    snprintf(index, sizeof index, "%td", i);
    luaL_error(L, "invalid value (%s) at index %s in table for 'concat'",
               luaL_typename(L, -1), index);
  }
  lua_pop(L, 1);
  return text;
}

static int tab_concat(lua_State* L) {
  size_t lsep;
  const char* sep = luaL_optlstring(L, 2, "", &lsep);
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_Integer first = luaL_optinteger(L, 3, 1);
  lua_Integer last =
      luaL_opt(L, luaL_checkinteger, 4, (lua_Integer)lua_objlen(L, 1));
  gc_check(L);
  call_ensure_stack(L, 1);
  const TableObject* t = val_table(L->base);  // index 1, checked above
  char num[LUAI_MAXNUMBER2STR];
  size_t total = 0;
  // The loops stop at last itself, which may be the largest integer.
  for (lua_Integer i = first; i <= last; i++) {
    size_t l;
    join_piece(L, t, i, num, &l);
    if (i < last) l += lsep;
    if (l > (size_t)PTRDIFF_MAX - total)
      luaL_error(L, "string length overflow");
    total += l;
    if (i == last) break;
  }
  StringObject* s = strtab_new_block(L, total);
  char* out = str_data(s);
  for (lua_Integer i = first; i <= last; i++) {
    size_t l;
    const char* text = join_piece(L, t, i, num, &l);
    if (l > 0) memcpy(out, text, l);
    out += l;
    if (i == last) break;
    if (lsep > 0) memcpy(out, sep, lsep);
    out += lsep;
  }
  set_str(L->top, strtab_intern_block(L, s));
  L->top++;
  return 1;
}

// ---------------------------------------------------------------------------
// Quicksort with median-of-three pivots.  The table is at index 1 and the
// comparison function (or nil) at index 2; the working values live above.

// Pops two values: the top goes to t[i], the one below to t[j].
static void set2(lua_State* L, int i, int j) {
  lua_rawseti(L, 1, i);
  lua_rawseti(L, 1, j);
}

// a < b for two stack slots given as negative indices.
static int sort_less(lua_State* L, int a, int b) {
  if (lua_isnil(L, 2)) return lua_lessthan(L, a, b);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, a - 1);  // the pushed function shifted the indices
  lua_pushvalue(L, b - 2);
  lua_call(L, 2, 1);
  int res = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return res;
}

static void sort_range(lua_State* L, int lo, int up) {
  while (lo < up) {
    // Order t[lo] and t[up].
    lua_rawgeti(L, 1, lo);
    lua_rawgeti(L, 1, up);
    if (sort_less(L, -1, -2))
      set2(L, lo, up);
    else
      lua_pop(L, 2);
    if (up - lo == 1) break;
    // Put the median of t[lo], t[m], t[up] in t[m].
    int i = (lo + up) / 2;
    lua_rawgeti(L, 1, i);
    lua_rawgeti(L, 1, lo);
    if (sort_less(L, -2, -1)) {
      set2(L, i, lo);
    } else {
      lua_pop(L, 1);
      lua_rawgeti(L, 1, up);
      if (sort_less(L, -1, -2))
        set2(L, i, up);
      else
        lua_pop(L, 2);
    }
    if (up - lo == 2) break;
    // The pivot P stays on the stack; it moves to t[up-1].
    lua_rawgeti(L, 1, i);
    lua_pushvalue(L, -1);
    lua_rawgeti(L, 1, up - 1);
    set2(L, i, up - 1);
    // Invariant: t[lo] <= P == t[up-1] <= t[up]; partition lo+1 .. up-2.
    i = lo;
    int j = up - 1;
    for (;;) {
      // A consistent order stops these scans at the sentinels t[up-1] and
      // t[lo]; running past them means the comparison is not an order.
      while (lua_rawgeti(L, 1, ++i), sort_less(L, -1, -2)) {
        if (i > up) luaL_error(L, "invalid order function for sorting");
        lua_pop(L, 1);
      }
      while (lua_rawgeti(L, 1, --j), sort_less(L, -3, -1)) {
        if (j < lo) luaL_error(L, "invalid order function for sorting");
        lua_pop(L, 1);
      }
      if (j < i) {
        lua_pop(L, 3);  // t[j], t[i] and P
        break;
      }
      set2(L, i, j);
    }
    lua_rawgeti(L, 1, up - 1);
    lua_rawgeti(L, 1, i);
    set2(L, up - 1, i);  // the pivot goes to its final place
    // Recurse on the smaller part, loop on the larger one.
    if (i - lo < up - i) {
      j = lo;
      i = i - 1;
      lo = i + 2;
    } else {
      j = i + 1;
      i = up;
      up = j - 2;
    }
    sort_range(L, j, i);
  }
}

static int tab_sort(lua_State* L) {
  int n = checked_length(L, 1);
  luaL_checkstack(L, 40, "");
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  sort_range(L, 1, n);
  return 0;
}

static const luaL_Reg tab_funcs[] = {
    {"concat", tab_concat},     {"foreach", tab_foreach},
    {"foreachi", tab_foreachi}, {"getn", tab_getn},
    {"maxn", tab_maxn},         {"insert", tab_insert},
    {"remove", tab_remove},     {"setn", tab_setn},
    {"sort", tab_sort},         {NULL, NULL}};

LUALIB_API int luaopen_table(lua_State* L) {
  luaL_register(L, LUA_TABLIBNAME, tab_funcs);
  return 1;
}
