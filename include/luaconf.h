/*
** Brindle build configuration shared by the public headers.
*/
#ifndef luaconf_h
#define luaconf_h

#include <limits.h>
#include <stddef.h>

/* Exported symbols: the library is built with hidden visibility by
   default, and everything in the public headers is marked visible. */
#if defined(BRINDLE_BUILDING_LIBRARY) && defined(__GNUC__)
#define LUA_API extern __attribute__((visibility("default")))
#else
#define LUA_API extern
#endif
#define LUALIB_API LUA_API

#define LUA_NUMBER double
#define LUA_NUMBER_SCAN "%lf"
#define LUA_NUMBER_FMT "%.14g"
#define LUAI_MAXNUMBER2STR 32
#define LUA_INTEGER ptrdiff_t

/* Size of the printable chunk id in lua_Debug.short_src and messages. */
#define LUA_IDSIZE 60

/* Initial storage of a luaL_Buffer on the caller's C stack. */
#define LUAL_BUFFERSIZE 512

/* Number of fixed slots a C function may use without lua_checkstack. */
#define LUAI_MAXCSTACK 8000

#define LUA_PROMPT "> "
#define LUA_PROMPT2 ">> "
#define LUA_PROGNAME "brindle"
#define LUA_MAXINPUT 512

#define LUA_PATHSEP ";"
#define LUA_PATH_MARK "?"
#define LUA_EXECDIR "!"
#define LUA_IGMARK "-"
#define LUA_DIRSEP "/"

#define LUA_PATH "LUA_PATH"
#define LUA_CPATH "LUA_CPATH"
#define LUA_INIT "LUA_INIT"

#define LUA_PATH_DEFAULT \
  "./?.lua;!/lua/?.lua;!/lua/?/init.lua;!/modules/?.lua;!/modules/?/init.lua"
#define LUA_CPATH_DEFAULT "./?.so;!/modules/?.so;!/modules/loadall.so"

#define LUA_COMPAT_GETN
#define LUA_COMPAT_LOADLIB
#define LUA_COMPAT_VARARG
#define LUA_COMPAT_MOD
#define LUA_COMPAT_OPENLIB

/* Names that C modules written for the published 5.1 API use.  The limits
   are this runtime's own. */
#define LUA_QL(x) "'" x "'"
#define LUA_QS LUA_QL("%s")

#define lua_number2str(s, n) sprintf((s), LUA_NUMBER_FMT, (n))
#define lua_str2number(s, p) strtod((s), (p))
#define lua_number2int(i, d) ((i) = (int)(d))
#define lua_number2integer(i, d) ((i) = (lua_Integer)(d))

/* Length modifier and type for integers in string.format. */
#define LUA_INTFRMLEN "l"
#define LUA_INTFRM_T long

#define LUAI_UINT32 unsigned int
#define LUAI_INT32 int
#define LUAI_MAXINT32 INT_MAX
#define LUAI_UMEM size_t
#define LUAI_MEM ptrdiff_t
#define LUAI_UACNUMBER double
#define LUAI_USER_ALIGNMENT_T \
  union {                     \
    double u;                 \
    void* s;                  \
    long l;                   \
  }

#define LUAI_MAXCALLS 20000
#define LUAI_MAXCCALLS 200
#define LUAI_MAXVARS 200
#define LUAI_MAXUPVALUES 60
#define LUAI_GCPAUSE 200
#define LUAI_GCMUL 200

#define LUAI_FUNC extern
#define LUAI_DATA extern

#endif
