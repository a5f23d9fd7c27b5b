/*
** A host program in plain C: creates a universe with its own allocator,
** exchanges values through the stack, builds a table and reports what the
** allocator saw.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lua.h"

typedef struct {
  size_t in_use;
  size_t peak;
  unsigned long calls;
  unsigned long named; /* requests that carried a non-empty name */
} AllocStats;

static void* counting_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                            const char* name, unsigned flags) {
  AllocStats* st = (AllocStats*)ud;
  (void)flags;
  st->calls++;
  if (name && name[0]) {
    st->named++;
    printf("  allocator: %s block \"%s\" (%zu -> %zu bytes)\n",
           ptr ? "resize/free" : "new", name, osize, nsize);
  }
  /* Subtracting the old size and adding the new one covers growing, shrinking and freeing: a
     resize from 32 to 80 bytes adds 48. */
  st->in_use = st->in_use - osize + nsize;
  if (st->in_use > st->peak) st->peak = st->in_use;
  /* A new size of zero is a request to free. It is handled apart because realloc with size 0 is
     implementation-defined; the realloc below serves new blocks too, since a null ptr makes it act
     as malloc. */
  if (nsize == 0) {
    free(ptr);
    return NULL;
  }
  return realloc(ptr, nsize);
}

int main(void) {
  AllocStats st;
  lua_State* L;
  /* Must precede lua_newstate, which already allocates through counting_alloc. */
  memset(&st, 0, sizeof st);

  L = lua_newstate(counting_alloc, &st);
  if (!L) {
    fprintf(stderr, "cannot create a universe\n");
    return 1;
  }

  lua_pushnil(L);
  lua_pushboolean(L, 1);
  lua_pushnumber(L, 3.25);
  lua_pushstring(L, "hello");
  printf("stack holds %d values: %s %s %s %s\n", lua_gettop(L),
         lua_typename(L, lua_type(L, 1)), lua_typename(L, lua_type(L, 2)),
         lua_typename(L, lua_type(L, 3)), lua_typename(L, lua_type(L, 4)));
  printf("number %g, string '%s'\n", lua_tonumber(L, 3), lua_tostring(L, 4));
  lua_settop(L, 0);

  lua_newtable(L);
  for (int i = 1; i <= 5; i++) {
    lua_pushinteger(L, i * i);
    /* Pops the square and stores it at key i; the table is at -2 only while that value is on top. */
    lua_rawseti(L, -2, i);
  }
  lua_pushliteral(L, "squares");
  lua_setfield(L, -2, "name");
  lua_getfield(L, -1, "name");
  /* The fetched name is on top, so the table is at -2. Its length is 5, as the string key does not
     count. */
  printf("table '%s' has %zu array entries:", lua_tostring(L, -1),
         lua_objlen(L, -2));
  lua_pop(L, 1);
  for (int i = 1; i <= 5; i++) {
    lua_rawgeti(L, -1, i);
    printf(" %d", (int)lua_tointeger(L, -1));
    lua_pop(L, 1);
  }
  printf("\n");
  printf("memory in use: %d KB + %d bytes\n", lua_gc(L, LUA_GCCOUNT, 0),
         lua_gc(L, LUA_GCCOUNTB, 0));

  /* Closing frees the remaining blocks through counting_alloc, so the totals are read only
     afterwards and st must outlive L. */
  lua_close(L);
  printf("allocator: %lu calls, %lu named, peak %zu bytes, %zu left after close\n",
         st.calls, st.named, st.peak, st.in_use);
  return st.in_use == 0 ? 0 : 1;
}
