// Internal entry points of the debugging server for tests.
#ifndef BRINDLE_DEBUGGER_DEBUG_SERVER_INTERNAL_H
#define BRINDLE_DEBUGGER_DEBUG_SERVER_INTERNAL_H

// Forgets what outlives Shutdown (registered states, breakpoints, watches,
// opened identifiers, the stepping mode), so that one process can run
// several independent sessions.  Only valid after Shutdown.
void debug_server_forget_session();

#endif
