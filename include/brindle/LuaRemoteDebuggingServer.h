// Remote debugging server.
//
// A debugger in another process (see the brindle-debug program) attaches to
// the host over TCP, sets breakpoints, steps through the host's scripts,
// reads and changes variables, evaluates watches, reads the call stack and
// receives the script sources and their output.
//
// Typical host:
//
//   LuaRemoteDebuggingServer::Initialize(nullptr);      // listen on 3536
//   LuaRemoteDebuggingServer::RegisterState("main", L);  // before loading
//   LuaRemoteDebuggingServer::WaitForDebuggerConnection();  // optional
//   ... run scripts, calling ProcessPackets() now and then ...
//   LuaRemoteDebuggingServer::Shutdown();
//
// The server has no thread of its own: everything happens on the host's
// thread, inside these calls and inside the debug hook of a registered
// thread while the debugger has it stopped.  Until a debugger sends its
// "DebugOn" command no hook is installed and scripts run at full speed.
//
// Safety: a debugger can run arbitrary script text in a registered state,
// so only peers from a permitted set of addresses are served.  The default
// set is the local machine (loopback addresses) only; see
// SetPermittedPeers.  Like the rest of the runtime, the server must be used
// from one thread at a time.
#ifndef BRINDLE_LUAREMOTEDEBUGGINGSERVER_H
#define BRINDLE_LUAREMOTEDEBUGGINGSERVER_H

struct lua_State;

#if defined(BRINDLE_BUILDING_LIBRARY) && defined(__GNUC__)
#define BRINDLE_DEBUGGER_API __attribute__((visibility("default")))
#else
#define BRINDLE_DEBUGGER_API
#endif

namespace Brindle {

class BRINDLE_DEBUGGER_API LuaRemoteDebuggingServer {
 public:
  // The TCP port the server listens on unless SetListenPort says otherwise.
  static const int kDefaultPort = 3536;

  // Creates the server: a private command state holding the debugger's
  // command functions and the network layer listening on the port.  The
  // connection file remembers the debuggers reached so that a restarted
  // host reconnects to them; null selects the default,
  // ".brindle-debug-connections" in the user's home directory (or in the
  // working directory when there is no home directory); "" keeps no file.
  // Calling it again while the server exists starts a fresh server.
  static void Initialize(const char* connectionFile);
  // Names a thread to be debugged.  A name used before takes the new
  // thread.  Chunks loaded afterwards in the thread's universe from files
  // are sent to the debugger as sources.  Installs no hook.
  static void RegisterState(const char* name, lua_State* L);
  // Sends a source text to the debugger (and to every debugger attaching
  // later).  The bytes are copied.
  static void AttachScriptFile(const char* name, unsigned char* bytes,
                               unsigned int size);
  // Pumps the network: accepts debuggers and runs their commands.  Never
  // waits.
  static void ProcessPackets();
  // Pumps the network until a debugger has attached, then arranges for
  // the first line run afterwards to stop.
  static void WaitForDebuggerConnection();
  // Sends len bytes of program output to the debugger.
  static void DebugOutput(const char* text, unsigned int len);
  // True between Initialize and Shutdown, whether or not a debugger is
  // attached.
  static bool IsConnected();
  // True when a debugger connection is open right now.
  static bool IsDebuggerAttached();
  // Closes every connection and the command state and forgets the sources.
  // Registered states, breakpoints, watches and the stepping mode stay.
  static void Shutdown();

  // Settings, read by the next Initialize.

  // The peers that may attach: addresses separated by commas or spaces,
  // each dotted IPv4 text, a host name, or "loopback" (127.0.0.0/8).  Null
  // or empty restores the default, loopback only.  When only loopback
  // addresses are permitted the server listens on the loopback interface
  // alone.  Returns false (and keeps the previous set) when an entry
  // cannot be resolved.
  static bool SetPermittedPeers(const char* list);
  // The listening port; 0 lets the system pick a free one (see
  // GetListenPort).
  static void SetListenPort(int port);
  // The port actually listened on, 0 when the server is not listening.
  static int GetListenPort();
  // Where the server's log lines and other diagnostics go: standard error
  // by default; null restores that.
  static void SetLogSink(void (*sink)(const char* text));

  LuaRemoteDebuggingServer& operator=(const LuaRemoteDebuggingServer&) {
    return *this;
  }
};

}  // namespace Brindle

#endif
