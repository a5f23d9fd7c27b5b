/*
** Running untrusted scripts: a memory limit for a universe, an execution
** budget for a call and a safe library profile.  See docs/sandbox.md.
**
**   lua_State* L = brindle_sandbox_newstate(NULL, NULL, 16 << 20);
**   brindle_sandbox_openlibs(L);
**   if (luaL_loadstring(L, user_text) == 0)
**     status = brindle_sandbox_pcall(L, 0, 1, 0, 1000000, 500);
**   // status: 0, LUA_ERRRUN, LUA_ERRMEM ("not enough memory") or
**   // BRINDLE_ERRBUDGET ("execution budget exhausted"); L stays usable.
*/
#ifndef BRINDLE_SANDBOX_H
#define BRINDLE_SANDBOX_H

#include <stddef.h>

#include "lua.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory limit -------------------------------------------------------
** The limit counts every byte the universe holds through its allocator
** (objects, stacks, buffers of the compiler and the libraries), garbage not
** yet collected included.  A request that would pass it is refused, which
** the runtime reports as it reports any lack of memory: status LUA_ERRMEM
** with the value "not enough memory".  Shrinking and freeing never fail. */

/* Creates a universe whose allocator (f and ud; the library's own when f is
   NULL) sits behind the limit from its first byte.  f takes the name and
   flags arguments even where LUA_COMPAT_ALLOCF makes lua_Alloc the
   four-argument type.  limit 0: no limit.
   NULL when the memory for the universe cannot be had. */
LUA_API lua_State* brindle_sandbox_newstate(brindle_Alloc f, void* ud,
                                            size_t limit);
/* Sets (or, with 0, lifts) the limit of L's universe, putting the guard in
   front of its current allocator when it is not there yet.  Bytes already
   allocated count.  Returns 1, or 0 when the guard cannot be allocated. */
LUA_API int brindle_sandbox_setmemorylimit(lua_State* L, size_t limit);
/* The limit (0: none), the bytes in use and the most ever in use since the
   guard was installed or brindle_sandbox_resetpeak. */
LUA_API size_t brindle_sandbox_getmemorylimit(lua_State* L);
LUA_API size_t brindle_sandbox_memoryused(lua_State* L);
LUA_API size_t brindle_sandbox_memorypeak(lua_State* L);
LUA_API void brindle_sandbox_resetpeak(lua_State* L);

/* ---- Execution budget ---------------------------------------------------
** Arms a budget for what runs next on the universe: at most `instructions`
** virtual-machine instructions (0: no count limit) and `milliseconds` of
** wall time (0: no time limit), counted across every coroutine that runs.
** When it runs out, the running script stops with BRINDLE_ERRBUDGET; pcall,
** xpcall, coroutine.resume, coroutine.wrap, load and finalizers pass the
** error on, no message handler runs for it, and once exhausted the budget
** stops every further call and loop until the host clears or re-arms it.
** Instructions are counted ahead, at each call of a script function (its
** length) and each backward jump (the loop body's length), so the count is
** never below what ran; the hooks of the threads are left alone.  Time
** spent inside one native call is only seen when the call returns to
** script code, so the time limit is as exact as the longest native call
** (the memory limit bounds those).
** Returns 1, or 0 when the memory for its message cannot be had. */
LUA_API int brindle_sandbox_setbudget(lua_State* L, unsigned long instructions,
                                      unsigned long milliseconds);
/* Disarms the budget of L's universe. */
LUA_API void brindle_sandbox_clearbudget(lua_State* L);
/* 1 when an armed budget has run out. */
LUA_API int brindle_sandbox_budgetexhausted(lua_State* L);
/* lua_pcall under a budget armed for this call only. */
LUA_API int brindle_sandbox_pcall(lua_State* L, int nargs, int nresults,
                                  int errfunc, unsigned long instructions,
                                  unsigned long milliseconds);

/* ---- Safe library profile -----------------------------------------------
** base without dofile, loadfile and newproxy; load and loadstring for text
** only; collectgarbage with "collect", "count" and "step" only; getfenv and
** setfenv that never reach or replace a table of globals the scripts were
** not given; coroutine; string without dump; table; math; wstring; os with
** clock, date, difftime and time only; require and package.preload /
** package.loaded for the modules the host registers.  No io, no debug, no
** package.loadlib or searchers, no module.  The metatables of strings and
** wide strings are protected (getmetatable gives false). */

/* Opens the profile into L's table of globals. */
LUALIB_API void brindle_sandbox_openlibs(lua_State* L);
/* Pushes a new table holding the profile, for scripts that run beside the
   host's own globals (give it to their chunks with lua_setfenv). */
LUALIB_API void brindle_sandbox_newenv(lua_State* L);
/* Gives the environment at index env (LUA_GLOBALSINDEX for the one of
   brindle_sandbox_openlibs) a whole standard library back: "base" (dofile,
   loadfile, newproxy and the unrestricted load, loadstring,
   collectgarbage, getfenv, setfenv), "string" (with dump), "os", "io",
   "debug" or "package" (require, module and the searchers).  The host then
   owns the safety of what it gave.  Returns 1, or 0 for an unknown name. */
LUALIB_API int brindle_sandbox_addlib(lua_State* L, int env, const char* name);
/* Registers loader as the module `name` for require in the environment at
   index env.  Returns 1, or 0 when env has no sandbox package table. */
LUALIB_API int brindle_sandbox_preload(lua_State* L, int env, const char* name,
                                       lua_CFunction loader);

#ifdef __cplusplus
}
#endif

#endif
