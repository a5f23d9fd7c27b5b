/*
** A native module that calls the allocator itself, built twice: as
** "alloc51" with LUA_COMPAT_ALLOCF defined (the four-argument allocator of
** the published 5.1 API) and as "alloc6" without it (this runtime's
** allocator with a name and flags).  The same source must compile and work
** both ways.
*/
#include <stdlib.h>
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#if defined(LUA_COMPAT_ALLOCF)
#define ALLOC_CALL(f, ud, p, o, n) (f)((ud), (p), (o), (n))
#define ALLOC_PARAMS void *ud, void *ptr, size_t osize, size_t nsize
#define MODNAME "alloc51"
#define OPENER luaopen_alloc51
#else
#define ALLOC_CALL(f, ud, p, o, n) (f)((ud), (p), (o), (n), "", 0)
#define ALLOC_PARAMS                                                 \
  void *ud, void *ptr, size_t osize, size_t nsize, const char *name, \
      unsigned flags
#define MODNAME "alloc6"
#define OPENER luaopen_alloc6
#endif

/* Allocates n bytes through the state's allocator, grows the block to 2n,
   checks that the contents survived, frees it; returns true when every
   step worked. */
static int roundtrip(lua_State *L) {
  size_t n = (size_t)luaL_checkinteger(L, 1);
  void *ud;
  lua_Alloc f = lua_getallocf(L, &ud);
  unsigned char *p = (unsigned char *)ALLOC_CALL(f, ud, NULL, 0, n);
  unsigned char *grown;
  size_t i;
  int ok;
  if (p == NULL) return luaL_error(L, "cannot allocate %d bytes", (int)n);
  for (i = 0; i < n; i++) p[i] = (unsigned char)i;
  grown = (unsigned char *)ALLOC_CALL(f, ud, p, n, 2 * n);
  if (grown == NULL) {
    ALLOC_CALL(f, ud, p, n, 0);
    return luaL_error(L, "cannot grow to %d bytes", (int)(2 * n));
  }
  ok = 1;
  for (i = 0; i < n; i++) ok = ok && grown[i] == (unsigned char)i;
  ALLOC_CALL(f, ud, grown, 2 * n, 0);
  lua_pushboolean(L, ok);
  return 1;
}

/* A block owned by a userdata and released by its __gc, as modules that
   keep compiled data outside the collector do. */
typedef struct Block {
  void *data;
  size_t size;
} Block;

static int block_gc(lua_State *L) {
  Block *b = (Block *)luaL_checkudata(L, 1, MODNAME ".block");
  void *ud;
  lua_Alloc f = lua_getallocf(L, &ud);
  if (b->data != NULL) ALLOC_CALL(f, ud, b->data, b->size, 0);
  b->data = NULL;
  return 0;
}

static int newblock(lua_State *L) {
  size_t n = (size_t)luaL_checkinteger(L, 1);
  Block *b = (Block *)lua_newuserdata(L, sizeof(Block));
  void *ud;
  lua_Alloc f = lua_getallocf(L, &ud);
  b->size = n;
  b->data = NULL;
  luaL_getmetatable(L, MODNAME ".block");
  lua_setmetatable(L, -2);
  b->data = ALLOC_CALL(f, ud, NULL, 0, n);
  if (b->data == NULL) return luaL_error(L, "cannot allocate %d bytes", (int)n);
  memset(b->data, 0x5a, n);
  return 1;
}

/* Counting allocators for a universe of our own. */
typedef struct Count {
  long blocks; /* live blocks */
  long calls;
} Count;

static void *counting(ALLOC_PARAMS) {
  Count *c = (Count *)ud;
#if !defined(LUA_COMPAT_ALLOCF)
  (void)name;
  (void)flags;
#endif
  (void)osize;
  c->calls++;
  if (nsize == 0) {
    if (ptr != NULL) c->blocks--;
    free(ptr);
    return NULL;
  }
  ptr = realloc(ptr, nsize);
  if (ptr != NULL && osize == 0) c->blocks++;
  return ptr;
}

/* Creates a universe with a counting allocator, runs a script in it,
   switches to a second counting allocator, runs more, checks that
   lua_getallocf reports the second one and closes the universe.  Returns
   the blocks left over (0 expected) and whether both allocators were
   used. */
static int ownstate(lua_State *L) {
  Count first = {0, 0}, second = {0, 0};
  void *ud = NULL;
  lua_State *L1 = lua_newstate(counting, &first);
  int same;
  if (L1 == NULL) return luaL_error(L, "cannot create a state");
  luaL_openlibs(L1);
  if (luaL_dostring(L1, "local t = {} for i = 1, 200 do t[i] = {i} end")) {
    lua_close(L1);
    return luaL_error(L, "script failed in the new state");
  }
  lua_setallocf(L1, counting, &second);
  if (luaL_dostring(L1, "s = string.rep('x', 1000) .. 'y'")) {
    lua_close(L1);
    return luaL_error(L, "script failed after the switch");
  }
  same = lua_getallocf(L1, &ud) == counting && ud == &second;
  lua_close(L1);
  lua_pushinteger(L, first.blocks + second.blocks);
  lua_pushboolean(L, first.calls > 0 && second.calls > 0 && same);
  return 2;
}

static const luaL_Reg functions[] = {
    {"roundtrip", roundtrip},
    {"newblock", newblock},
    {"ownstate", ownstate},
    {NULL, NULL},
};

int OPENER(lua_State *L) {
  luaL_newmetatable(L, MODNAME ".block");
  lua_pushcfunction(L, block_gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  luaL_register(L, MODNAME, functions);
  return 1;
}
