// Debug interface support and run-time error messages.
#ifndef BRINDLE_CORE_DEBUG_H
#define BRINDLE_CORE_DEBUG_H

#include <stdarg.h>

#include "state.h"

// Current instruction index of a script frame.
int dbg_current_pc(lua_State* L, CallFrame* ci);
// Current line of a script frame (-1 when unknown).
int dbg_current_line(lua_State* L, CallFrame* ci);

[[noreturn]] void dbg_type_error(lua_State* L, const TValue* o,
                                 const char* op);
[[noreturn]] void dbg_concat_error(lua_State* L, StkId p1, StkId p2);
[[noreturn]] void dbg_arith_error(lua_State* L, const TValue* p1,
                                  const TValue* p2);
[[noreturn]] void dbg_order_error(lua_State* L, const TValue* p1,
                                  const TValue* p2);
// Formats a message with the position prefix and raises it (status 2).
[[noreturn]] void dbg_run_error(lua_State* L, const char* fmt, ...);
// Raises the value on top of the stack through the error handler.
[[noreturn]] void dbg_error_message(lua_State* L);
// Adds the "chunk:line: " prefix of the running script function to a
// message on top of the stack (no change for native frames).
void dbg_add_position(lua_State* L, const char* msg);

#endif
