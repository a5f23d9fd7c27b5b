/* Links the static library of a runtime built as a subdirectory. */
#include <stdio.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

/* The library's internal headers stay out of the include path. */
#if defined(__has_include)
#if __has_include("core/state.h")
#error "the repository root is on the include path"
#endif
#endif

int main(void) {
  lua_State* L = luaL_newstate();
  const char* v;
  int ok;
  if (L == NULL) return 1;
  luaL_openlibs(L);
  if (luaL_dostring(L, "return brindle.version .. ' ' .. (6 * 7)") != 0) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    return 1;
  }
  v = lua_tostring(L, -1);
  printf("outer_c: %s\n", v);
  ok = v != NULL && strstr(v, " 42") != NULL;
  lua_close(L);
  return ok ? 0 : 1;
}
