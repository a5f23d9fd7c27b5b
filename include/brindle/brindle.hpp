// The object layer of the runtime, for C++ hosts.
//
//   LuaObject.h         handles on script values (lifetime, types, tables)
//   LuaStackObject.h    a view of one stack slot
//   LuaState.h          universes, threads, running code, dumping
//   LuaTableIterator.h  walking tables, range-for
//   LuaHelper.h         lookups with defaults, merging tables
//   LuaCallgate.h       pieces for call-dispatch templates
//   LuaStateOutFile.h   output objects and flags of the text dumper
//
// Everything is in the namespace Brindle (Callgate has its own).  The C API
// (lua.h, lauxlib.h, lualib.h) works on the same threads and can be mixed
// with the classes freely.
#ifndef BRINDLE_BRINDLE_HPP
#define BRINDLE_BRINDLE_HPP

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#include "LuaConfig.h"
#include "LuaStackObject.h"
#include "LuaObject.h"
#include "LuaTableIterator.h"
#include "LuaState.h"
#include "LuaHelper.h"
#include "LuaCallgate.h"
#include "LuaStateOutFile.h"

#endif
