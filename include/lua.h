/*
** Brindle: the C API of the runtime.
**
** The functions, types and macros of the published Lua 5.1 API, with this
** runtime's extensions: an allocator that receives a name and a flags word,
** wide strings (type tag LUA_TWIDESTRING), byte-order selectable dumps, the
** load-notify and user root-marking hooks, and a process-wide default
** allocator.  C modules written for the 5.1 API compile against this header
** unchanged.
*/
#ifndef lua_h
#define lua_h

#include <stdarg.h>
#include <stddef.h>

#include "luaconf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The language level scripts and modules see: _VERSION is LUA_VERSION. */
#define LUA_VERSION "Lua 5.1"
#define LUA_RELEASE "Lua 5.1.4"
#define LUA_VERSION_NUM 501
#define LUA_COPYRIGHT "Copyright (C) 2026 The Brindle Authors"
#define LUA_AUTHORS "The Brindle Authors"

/* This runtime's own version (the build reads the three numbers from here).
   Scripts read it as brindle.version. */
#define BRINDLE_VERSION_MAJOR 1
#define BRINDLE_VERSION_MINOR 0
#define BRINDLE_VERSION_PATCH 0
#define BRINDLE_VERSION_NUM 10000 /* major * 10000 + minor * 100 + patch */
#define BRINDLE_VERSION "Brindle 1.0"
#define BRINDLE_RELEASE "Brindle 1.0.0"

/* Marks the start of a precompiled chunk ("<esc>Lua"). */
#define LUA_SIGNATURE "\033Lua"

/* Option for multiple returns in lua_call and lua_pcall. */
#define LUA_MULTRET (-1)

/* Pseudo-indices. */
#define LUA_REGISTRYINDEX (-10000)
#define LUA_ENVIRONINDEX (-10001)
#define LUA_GLOBALSINDEX (-10002)
#define lua_upvalueindex(i) (LUA_GLOBALSINDEX - (i))

/* Thread status; 0 is OK. */
#define LUA_YIELD 1
#define LUA_ERRRUN 2
#define LUA_ERRSYNTAX 3
#define LUA_ERRMEM 4
#define LUA_ERRERR 5
/* A C++ exception thrown by host code and caught by a protected call; the
   error value is "C++ exception: " followed by what() for a std::exception,
   "C++ exception" for anything else. */
#define BRINDLE_ERREXCEPTION (-1)
/* The execution budget armed by brindle_sandbox_setbudget ran out; the
   error value is "execution budget exhausted".  Script code cannot catch
   it: pcall, xpcall, coroutine.resume and finalizers pass it on, so it
   reaches the host's protected call (brindle_sandbox.h). */
#define BRINDLE_ERRBUDGET 7

typedef struct lua_State lua_State;

typedef int (*lua_CFunction)(lua_State* L);

/* Functions that read and write blocks when loading and dumping chunks. */
typedef const char* (*lua_Reader)(lua_State* L, void* ud, size_t* sz);
typedef int (*lua_Writer)(lua_State* L, const void* p, size_t sz, void* ud);

/* The allocator: like realloc, plus a name for the block and a flags word
   for the host's accounting.  nsize 0 frees; it must not fail when
   nsize <= osize. */
typedef void* (*brindle_Alloc)(void* ud, void* ptr, size_t osize, size_t nsize,
                               const char* allocName, unsigned flags);

/* The four-argument allocator of the published 5.1 API.  A translation unit
   compiled with LUA_COMPAT_ALLOCF defined sees lua_Alloc as this type, and
   lua_newstate, lua_getallocf and lua_setallocf there work with such
   allocators through the brindle_*51 adapters below (names and flags are
   passed on as "" and 0).  Without the macro lua_Alloc is brindle_Alloc. */
typedef void* (*brindle_Alloc51)(void* ud, void* ptr, size_t osize,
                                 size_t nsize);

#if defined(LUA_COMPAT_ALLOCF)
typedef brindle_Alloc51 lua_Alloc;
#else
typedef brindle_Alloc lua_Alloc;
#endif

/* Basic types. */
#define LUA_TNONE (-1)
#define LUA_TNIL 0
#define LUA_TBOOLEAN 1
#define LUA_TLIGHTUSERDATA 2
#define LUA_TNUMBER 3
#define LUA_TSTRING 4
#define LUA_TTABLE 5
#define LUA_TFUNCTION 6
#define LUA_TUSERDATA 7
#define LUA_TTHREAD 8
#define LUA_TWIDESTRING 9

/* Minimum stack available to a C function. */
#define LUA_MINSTACK 20

typedef LUA_NUMBER lua_Number;
typedef LUA_INTEGER lua_Integer;

/* State manipulation. */
LUA_API lua_State* lua_newstate(brindle_Alloc f, void* ud);
LUA_API void lua_close(lua_State* L);
LUA_API lua_State* lua_newthread(lua_State* L);
LUA_API lua_CFunction lua_atpanic(lua_State* L, lua_CFunction panicf);

/* Basic stack manipulation. */
LUA_API int lua_gettop(lua_State* L);
LUA_API void lua_settop(lua_State* L, int idx);
LUA_API void lua_pushvalue(lua_State* L, int idx);
LUA_API void lua_remove(lua_State* L, int idx);
LUA_API void lua_insert(lua_State* L, int idx);
LUA_API void lua_replace(lua_State* L, int idx);
LUA_API int lua_checkstack(lua_State* L, int sz);
LUA_API void lua_xmove(lua_State* from, lua_State* to, int n);

/* Access functions (stack -> C). */
LUA_API int lua_isnumber(lua_State* L, int idx);
LUA_API int lua_isstring(lua_State* L, int idx);
LUA_API int lua_iscfunction(lua_State* L, int idx);
LUA_API int lua_isuserdata(lua_State* L, int idx);
LUA_API int lua_type(lua_State* L, int idx);
LUA_API const char* lua_typename(lua_State* L, int tp);

LUA_API int lua_equal(lua_State* L, int idx1, int idx2);
LUA_API int lua_rawequal(lua_State* L, int idx1, int idx2);
LUA_API int lua_lessthan(lua_State* L, int idx1, int idx2);

LUA_API lua_Number lua_tonumber(lua_State* L, int idx);
LUA_API lua_Integer lua_tointeger(lua_State* L, int idx);
LUA_API int lua_toboolean(lua_State* L, int idx);
LUA_API const char* lua_tolstring(lua_State* L, int idx, size_t* len);
LUA_API size_t lua_objlen(lua_State* L, int idx);
LUA_API lua_CFunction lua_tocfunction(lua_State* L, int idx);
LUA_API void* lua_touserdata(lua_State* L, int idx);
LUA_API lua_State* lua_tothread(lua_State* L, int idx);
LUA_API const void* lua_topointer(lua_State* L, int idx);

/* Push functions (C -> stack). */
LUA_API void lua_pushnil(lua_State* L);
LUA_API void lua_pushnumber(lua_State* L, lua_Number n);
LUA_API void lua_pushinteger(lua_State* L, lua_Integer n);
LUA_API void lua_pushlstring(lua_State* L, const char* s, size_t l);
LUA_API void lua_pushstring(lua_State* L, const char* s);
LUA_API const char* lua_pushvfstring(lua_State* L, const char* fmt,
                                     va_list argp);
LUA_API const char* lua_pushfstring(lua_State* L, const char* fmt, ...);
LUA_API void lua_pushcclosure(lua_State* L, lua_CFunction fn, int n);
LUA_API void lua_pushboolean(lua_State* L, int b);
LUA_API void lua_pushlightuserdata(lua_State* L, void* p);
LUA_API int lua_pushthread(lua_State* L);

/* Get functions (Lua -> stack). */
LUA_API void lua_gettable(lua_State* L, int idx);
LUA_API void lua_getfield(lua_State* L, int idx, const char* k);
LUA_API void lua_rawget(lua_State* L, int idx);
LUA_API void lua_rawgeti(lua_State* L, int idx, int n);
LUA_API void lua_createtable(lua_State* L, int narr, int nrec);
LUA_API void* lua_newuserdata(lua_State* L, size_t sz);
LUA_API int lua_getmetatable(lua_State* L, int objindex);
LUA_API void lua_getfenv(lua_State* L, int idx);

/* Set functions (stack -> Lua). */
LUA_API void lua_settable(lua_State* L, int idx);
LUA_API void lua_setfield(lua_State* L, int idx, const char* k);
LUA_API void lua_rawset(lua_State* L, int idx);
LUA_API void lua_rawseti(lua_State* L, int idx, int n);
LUA_API int lua_setmetatable(lua_State* L, int objindex);
LUA_API int lua_setfenv(lua_State* L, int idx);

/* Load and call functions. */
LUA_API void lua_call(lua_State* L, int nargs, int nresults);
LUA_API int lua_pcall(lua_State* L, int nargs, int nresults, int errfunc);
LUA_API int lua_cpcall(lua_State* L, lua_CFunction func, void* ud);
LUA_API int lua_load(lua_State* L, lua_Reader reader, void* dt,
                     const char* chunkname);
LUA_API int lua_dump(lua_State* L, lua_Writer writer, void* data);
/* Dumps with a strip flag and a byte order: '<' little, '>' big, '='
   native. */
LUA_API int lua_dumpendian(lua_State* L, lua_Writer writer, void* data,
                           int strip, char endian);

/* Coroutine functions. */
LUA_API int lua_yield(lua_State* L, int nresults);
LUA_API int lua_resume(lua_State* L, int narg);
LUA_API int lua_status(lua_State* L);

/* Garbage-collection options. */
#define LUA_GCSTOP 0
#define LUA_GCRESTART 1
#define LUA_GCCOLLECT 2
#define LUA_GCCOUNT 3
#define LUA_GCCOUNTB 4
#define LUA_GCSTEP 5
#define LUA_GCSETPAUSE 6
#define LUA_GCSETSTEPMUL 7
/* Collection modes (an extension): both return the mode in force before,
   LUA_GCGEN or LUA_GCINC.  For LUA_GCGEN a positive data sets how much is
   allocated between minor collections, in percent of the memory in use. */
#define LUA_GCGEN 10
#define LUA_GCINC 11

LUA_API int lua_gc(lua_State* L, int what, int data);

/* Miscellaneous functions. */
LUA_API int lua_error(lua_State* L);
LUA_API int lua_next(lua_State* L, int idx);
LUA_API void lua_concat(lua_State* L, int n);
LUA_API brindle_Alloc lua_getallocf(lua_State* L, void** ud);
LUA_API void lua_setallocf(lua_State* L, brindle_Alloc f, void* ud);

/* Host hooks of this runtime: a function told the name of every chunk
   before it is parsed or loaded, and a root-marking function called at the
   start and in the atomic part of every collection cycle. */
LUA_API void lua_setloadnotifyfunction(lua_State* L,
                                       void (*f)(lua_State*, const char*));
LUA_API void lua_setusergcfunction(lua_State* L, void (*f)(void*));

/* The process-wide default allocator (used by the object layer). A null f
   restores the library's own realloc/free allocator. */
LUA_API void lua_getdefaultallocfunction(brindle_Alloc* f, void** ud);
LUA_API void lua_setdefaultallocfunction(brindle_Alloc f, void* ud);

/* Wide strings: 16-bit units, lengths in units. */
LUA_API void lua_pushlwstring(lua_State* L, const unsigned short* s,
                              size_t len);
LUA_API void lua_pushwstring(lua_State* L, const unsigned short* s);
LUA_API const unsigned short* lua_tolwstring(lua_State* L, int idx,
                                             size_t* len);
LUA_API const unsigned short* lua_towstring(lua_State* L, int idx);
LUA_API int lua_iswstring(lua_State* L, int idx);
LUA_API int lua_wload(lua_State* L, lua_Reader reader, void* dt,
                      const char* chunkname);

/* Wide strings and UTF-8.  lua_pushwstringfromutf8 decodes len bytes of
   UTF-8 and pushes the wide string (a character above U+FFFF becomes a
   surrogate pair); lua_pushutf8fromwstring encodes the wide string at idx
   (a number is first converted in place, as by lua_tolwstring) and pushes
   the 8-bit result.  Input that is not valid (bytes that are not UTF-8, a
   lone surrogate) becomes U+FFFD when replace is nonzero; otherwise nothing
   is pushed.  Both return 1 when they pushed their result, else 0; bad,
   when not null, then receives the 1-based position of the first invalid
   byte or unit (0 when the value at idx is neither a wide string nor a
   number). */
LUA_API int lua_pushwstringfromutf8(lua_State* L, const char* s, size_t len,
                                    int replace, size_t* bad);
LUA_API int lua_pushutf8fromwstring(lua_State* L, int idx, int replace,
                                    size_t* bad);

/* Some useful macros. */
#define lua_pop(L, n) lua_settop(L, -(n)-1)
#define lua_newtable(L) lua_createtable(L, 0, 0)
#define lua_register(L, n, f) (lua_pushcfunction(L, (f)), lua_setglobal(L, (n)))
#define lua_pushcfunction(L, f) lua_pushcclosure(L, (f), 0)
#define lua_strlen(L, i) lua_objlen(L, (i))

#define lua_isfunction(L, n) (lua_type(L, (n)) == LUA_TFUNCTION)
#define lua_istable(L, n) (lua_type(L, (n)) == LUA_TTABLE)
#define lua_islightuserdata(L, n) (lua_type(L, (n)) == LUA_TLIGHTUSERDATA)
#define lua_isnil(L, n) (lua_type(L, (n)) == LUA_TNIL)
#define lua_isboolean(L, n) (lua_type(L, (n)) == LUA_TBOOLEAN)
#define lua_isthread(L, n) (lua_type(L, (n)) == LUA_TTHREAD)
#define lua_isnone(L, n) (lua_type(L, (n)) == LUA_TNONE)
#define lua_isnoneornil(L, n) (lua_type(L, (n)) <= 0)

#define lua_pushliteral(L, s) \
  lua_pushlstring(L, "" s, (sizeof(s) / sizeof(char)) - 1)

#define lua_setglobal(L, s) lua_setfield(L, LUA_GLOBALSINDEX, (s))
#define lua_getglobal(L, s) lua_getfield(L, LUA_GLOBALSINDEX, (s))

#define lua_tostring(L, i) lua_tolstring(L, (i), NULL)

/* Compatibility macros and functions. */
#define lua_open() luaL_newstate()
#define lua_getregistry(L) lua_pushvalue(L, LUA_REGISTRYINDEX)
#define lua_getgccount(L) lua_gc(L, LUA_GCCOUNT, 0)
#define lua_Chunkreader lua_Reader
#define lua_Chunkwriter lua_Writer

LUA_API void lua_setlevel(lua_State* from, lua_State* to);

/* Four-argument allocators (see brindle_Alloc51).  brindle_newstate51 and
   brindle_setallocf51 install f behind an adapter kept in the universe;
   brindle_getallocf51 returns such an f unchanged, and for a universe with a
   six-argument allocator a forwarder (with *ud set to its argument) that
   calls it with the name "" and flags 0. */
LUA_API lua_State* brindle_newstate51(brindle_Alloc51 f, void* ud);
LUA_API brindle_Alloc51 brindle_getallocf51(lua_State* L, void** ud);
LUA_API void brindle_setallocf51(lua_State* L, brindle_Alloc51 f, void* ud);

#if defined(LUA_COMPAT_ALLOCF)
#define lua_newstate(f, ud) brindle_newstate51((f), (ud))
#define lua_getallocf(L, ud) brindle_getallocf51((L), (ud))
#define lua_setallocf(L, f, ud) brindle_setallocf51((L), (f), (ud))
#endif

/* Debug API. */

/* Event codes. */
#define LUA_HOOKCALL 0
#define LUA_HOOKRET 1
#define LUA_HOOKLINE 2
#define LUA_HOOKCOUNT 3
#define LUA_HOOKTAILRET 4

/* Event masks. */
#define LUA_MASKCALL (1 << LUA_HOOKCALL)
#define LUA_MASKRET (1 << LUA_HOOKRET)
#define LUA_MASKLINE (1 << LUA_HOOKLINE)
#define LUA_MASKCOUNT (1 << LUA_HOOKCOUNT)

typedef struct lua_Debug lua_Debug;

/* Functions to be called by the debugger in specific events. */
typedef void (*lua_Hook)(lua_State* L, lua_Debug* ar);

LUA_API int lua_getstack(lua_State* L, int level, lua_Debug* ar);
LUA_API int lua_getinfo(lua_State* L, const char* what, lua_Debug* ar);
LUA_API const char* lua_getlocal(lua_State* L, const lua_Debug* ar, int n);
LUA_API const char* lua_setlocal(lua_State* L, const lua_Debug* ar, int n);
LUA_API const char* lua_getupvalue(lua_State* L, int funcindex, int n);
LUA_API const char* lua_setupvalue(lua_State* L, int funcindex, int n);

LUA_API int lua_sethook(lua_State* L, lua_Hook func, int mask, int count);
LUA_API lua_Hook lua_gethook(lua_State* L);
LUA_API int lua_gethookmask(lua_State* L);
LUA_API int lua_gethookcount(lua_State* L);

struct lua_Debug {
  int event;
  const char* name;     /* (n) */
  const char* namewhat; /* (n) "global", "local", "field", "method" */
  const char* what;     /* (S) "Lua", "C", "main", "tail" */
  const char* source;   /* (S) */
  int currentline;      /* (l) */
  int nups;             /* (u) number of upvalues */
  int linedefined;      /* (S) */
  int lastlinedefined;  /* (S) */
  char short_src[LUA_IDSIZE]; /* (S) */
  /* private part */
  int i_ci; /* active function */
};

#ifdef __cplusplus
}
#endif

#endif
