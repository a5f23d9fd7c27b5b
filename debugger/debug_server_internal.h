// Internal entry points of the debugging server for tests.
#ifndef BRINDLE_DEBUGGER_DEBUG_SERVER_INTERNAL_H
#define BRINDLE_DEBUGGER_DEBUG_SERVER_INTERNAL_H

// Forgets what outlives Shutdown (registered states, breakpoints, watches,
// opened identifiers, the stepping mode), so that one process can run
// several independent sessions.  Only valid after Shutdown.
void debug_server_forget_session();

struct lua_State;
// Creates the command state without any network layer (nothing is sent,
// and a thread reaching a stop does not pause); returns it.  Shutdown
// closes it.  For driving the command handler directly.
lua_State* debug_server_open_commands();
// Runs one received payload (two zero bytes after its end) as the packet
// handler does.
void debug_server_handle_packet(unsigned short* payload);

#endif
