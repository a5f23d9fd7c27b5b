/*
** sandbox_formulas: evaluates formulas typed by users (spreadsheet cells,
** pricing rules, ...) in a sandboxed universe, each with an instruction and
** time budget, the universe with a memory limit.  A formula that loops,
** eats memory or reaches for the host gets an error; the host goes on.
**
**   sandbox_formulas                 the built-in list, some of them hostile
**   sandbox_formulas 'x * y' ...     formulas of your own (x = 6, y = 7)
*/
#include <stdio.h>
#include <string.h>

#include "brindle_sandbox.h"
#include "lauxlib.h"
#include "lua.h"

#define MEMORY_LIMIT (8u << 20) /* bytes for the whole universe */
#define INSTRUCTIONS 1000000ul  /* per formula */
#define MILLISECONDS 200ul      /* per formula */

static const char* const builtin[] = {
    "x * y",
    "math.sqrt(x * x + y * y)",
    "string.format('%d items at %.2f', y, x / 4)",
    "(function(n) local f = 1 for i = 2, n do f = f * i end return f end)(10)",
    "(function() while true do end end)()",
    "pcall(function() while true do end end)",
    "string.rep('x', 2^30)",
    "(function() local t = {} while true do t[#t + 1] = {} end end)()",
    "io.open('/etc/passwd')",
    "os.execute('echo hacked')",
    "loadstring(string.dump(print))",
    "x / 0",
    NULL};

static const char* status_name(int status) {
  switch (status) {
    case LUA_ERRRUN:
      return "error";
    case LUA_ERRSYNTAX:
      return "syntax error";
    case LUA_ERRMEM:
      return "out of memory";
    case BRINDLE_ERRBUDGET:
      return "too long";
    default:
      return "failed";
  }
}

/* Evaluates one formula; the result or the reason is printed. */
static void evaluate(lua_State* L, const char* formula) {
  size_t len = strlen(formula);
  char text[1024];
  int status;
  if (len > sizeof(text) - 8) {
    printf("%-40.40s -> rejected: too long\n", formula);
    return;
  }
  memcpy(text, "return ", 7);
  memcpy(text + 7, formula, len + 1);
  status = luaL_loadbuffer(L, text, len + 7, "=formula");
  if (status == 0)
    status = brindle_sandbox_pcall(L, 0, 1, 0, INSTRUCTIONS, MILLISECONDS);
  if (status == 0) {
    const char* value = lua_tostring(L, -1);
    printf("%-40.40s -> %s\n", formula,
           value != NULL ? value : luaL_typename(L, -1));
  } else {
    const char* msg = lua_tostring(L, -1);
    printf("%-40.40s -> %s: %s\n", formula, status_name(status),
           msg != NULL ? msg : "(no message)");
  }
  lua_settop(L, 0);
}

int main(int argc, char** argv) {
  int i;
  lua_State* L = brindle_sandbox_newstate(NULL, NULL, MEMORY_LIMIT);
  if (L == NULL) {
    fprintf(stderr, "cannot create the universe\n");
    return 1;
  }
  brindle_sandbox_openlibs(L);
  /* The values the formulas may use. */
  lua_pushnumber(L, 6);
  lua_setglobal(L, "x");
  lua_pushnumber(L, 7);
  lua_setglobal(L, "y");
  if (argc > 1) {
    for (i = 1; i < argc; i++) evaluate(L, argv[i]);
  } else {
    for (i = 0; builtin[i] != NULL; i++) evaluate(L, builtin[i]);
  }
  printf("memory in use: %lu of %lu bytes\n",
         (unsigned long)brindle_sandbox_memoryused(L),
         (unsigned long)MEMORY_LIMIT);
  lua_close(L);
  return 0;
}
