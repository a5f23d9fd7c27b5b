// Entry points of the text dumper used by the standard libraries.
#ifndef BRINDLE_OBJECTS_DUMP_H
#define BRINDLE_OBJECTS_DUMP_H

#include <stdio.h>

#include "brindle/LuaObject.h"
#include "lua.h"

// Pushes the in-memory dump of the value at idx as `tostring` appends it to
// the text of a plain table: no name, sorted keys, comments, level 0 and
// no indent limit.  Pushes nil when nothing was written.
void dump_push_text(lua_State* L, int idx);

// Registers the dump functions "LuaDumpGlobals", "LuaDumpObject" and
// "LuaDumpFile" (in this order) into the table globals holds.
void dump_register_functions(Brindle::LuaObject& globals);

// Defined by the io library: the stream of the open io file handle at idx,
// or null when the value there is anything else (another userdata, a
// closed handle, a value of another kind).
FILE* io_handle_stream(lua_State* L, int idx);

#endif
