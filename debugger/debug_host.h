// Running a stand-alone script under the debugging server (the
// interpreter's --debug switches).
#ifndef BRINDLE_DEBUGGER_DEBUG_HOST_H
#define BRINDLE_DEBUGGER_DEBUG_HOST_H

struct lua_State;

struct DebugHostOptions {
  bool enabled = false;
  bool wait = false;  // stop before the first line until a debugger attaches
  int port = 3536;
};

// Recognises "--debug", "--debug=PORT" and "--debug-wait" (which implies
// --debug).  Returns false for any other argument; sets *bad for a port
// that is not a number from 1 to 65535.
bool debug_host_option(const char* arg, DebugHostOptions* o, bool* bad);

// Starts the server for L under the state name "main": listens on the
// port, copies what print writes to the debugger, keeps the network pumped
// while scripts run, and, with `wait`, waits for a debugger before
// returning.  Messages go to standard error.  False when the port cannot
// be listened on.
bool debug_host_start(lua_State* L, const DebugHostOptions& o);
// Lets the last messages out and shuts the server down (a no-op when it
// was not started).
void debug_host_stop();

#endif
