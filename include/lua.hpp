// The C API for C++ code, under the name 5.1 modules and hosts include.
// The headers carry their own extern "C" blocks, so this only gathers them.
#ifndef brindle_lua_hpp
#define brindle_lua_hpp

#include "lua.h"
#include "lualib.h"
#include "lauxlib.h"

#endif
