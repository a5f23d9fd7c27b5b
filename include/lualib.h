/*
** Brindle: the standard libraries and their openers.
*/
#ifndef lualib_h
#define lualib_h

#include "lua.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key of the file handles' metatable in the registry. */
#define LUA_FILEHANDLE "FILE*"

#define LUA_COLIBNAME "coroutine"
LUALIB_API int(luaopen_base)(lua_State* L);

#define LUA_TABLIBNAME "table"
LUALIB_API int(luaopen_table)(lua_State* L);

#define LUA_IOLIBNAME "io"
LUALIB_API int(luaopen_io)(lua_State* L);

#define LUA_OSLIBNAME "os"
LUALIB_API int(luaopen_os)(lua_State* L);

#define LUA_STRLIBNAME "string"
LUALIB_API int(luaopen_string)(lua_State* L);

#define LUA_MATHLIBNAME "math"
LUALIB_API int(luaopen_math)(lua_State* L);

#define LUA_DBLIBNAME "debug"
LUALIB_API int(luaopen_debug)(lua_State* L);

#define LUA_LOADLIBNAME "package"
LUALIB_API int(luaopen_package)(lua_State* L);

#define LUA_WSTRLIBNAME "wstring"
LUALIB_API int(luaopen_wstring)(lua_State* L);

/* Opens every standard library. */
LUALIB_API void(luaL_openlibs)(lua_State* L);

/* 16-bit text helpers. */
LUALIB_API size_t(br_wcslen)(const unsigned short* s);
LUALIB_API int(br_wcscmp)(const unsigned short* a, const unsigned short* b);

#ifndef lua_assert
#define lua_assert(x) ((void)0)
#endif

#ifdef __cplusplus
}
#endif

#endif
