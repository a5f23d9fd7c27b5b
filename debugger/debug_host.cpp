/*
 * Puts a Lua state under the debugging server for a stand-alone run. Command-line switches are
 * gathered into a DebugHostOptions; debug_host_start then registers the state, wraps the global
 * print and installs a count hook, through which the running script itself services the network.
 * debug_host_stop shuts the server down, and does so only after a successful start.
 */
#include "debugger/debug_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "brindle/LuaRemoteDebuggingServer.h"
#include "lauxlib.h"
#include "lua.h"
#include "platform/platform.h"

using Brindle::LuaRemoteDebuggingServer;

namespace {

bool g_started = false;
double g_last_pump = 0;

// Until a debugger installs its own hook, a count hook keeps the network
// pumped, so that a debugger can attach while the script runs.  The
// debugger's hook replaces it (and pumps by itself).
const int kPumpInstructions = 10000;
const double kPumpIntervalMs = 20;

void pump_hook(lua_State*, lua_Debug*) {
  double now = plat_monotonic_ms();
  // The hook fires every 10000 instructions, but the network is serviced only when 20 ms have
  // passed since the last time.
  if (now - g_last_pump < kPumpIntervalMs) return;
  g_last_pump = now;
  LuaRemoteDebuggingServer::ProcessPackets();
}

// print, then the same text to the debugger.
int debug_print(lua_State* L) {
  int n = lua_gettop(L);
  std::string text;
  lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
  for (int i = 1; i <= n; i++) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (s == nullptr)
      return luaL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1) text += '\t';
    text.append(s, len);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  text += '\n';
  lua_pushvalue(L, lua_upvalueindex(1));  // the original print
  // Moves print below its arguments, where lua_call expects the function: a, b, print becomes
  // print, a, b.
  lua_insert(L, 1);
  lua_call(L, n, 0);
  LuaRemoteDebuggingServer::DebugOutput(text.data(), (unsigned)text.size());
  return 0;
}

}  // namespace

bool debug_host_option(const char* arg, DebugHostOptions* o, bool* bad) {
  // Tested before the prefix, because "--debug-wait" also starts with "--debug" and would be
  // turned down below for lacking the '='.
  if (strcmp(arg, "--debug-wait") == 0) {
    o->enabled = true;
    o->wait = true;
    return true;
  }
  if (strncmp(arg, "--debug", 7) != 0) return false;
  if (arg[7] == '\0') {
    o->enabled = true;
    return true;
  }
  if (arg[7] != '=') return false;
  char* end = nullptr;
  long port = strtol(arg + 8, &end, 10);
  // An empty number leaves end at its start, and "--debug=80x" leaves it at the x. Both still
  // count as recognised, so the caller has to look at *bad, which is never cleared here.
  if (end == arg + 8 || *end != '\0' || port < 1 || port > 65535) {
    *bad = true;
    return true;
  }
  o->enabled = true;
  o->port = (int)port;
  return true;
}

bool debug_host_start(lua_State* L, const DebugHostOptions& o) {
  LuaRemoteDebuggingServer::SetListenPort(o.port);
  LuaRemoteDebuggingServer::Initialize(nullptr);
  if (LuaRemoteDebuggingServer::GetListenPort() == 0) {
    LuaRemoteDebuggingServer::Shutdown();
    return false;
  }
  g_started = true;
  LuaRemoteDebuggingServer::RegisterState("main", L);
  lua_getfield(L, LUA_GLOBALSINDEX, "print");
  if (lua_isfunction(L, -1)) {
    // The closure takes the function off the stack as its first upvalue, where debug_print finds
    // it.
    lua_pushcclosure(L, debug_print, 1);
    lua_setfield(L, LUA_GLOBALSINDEX, "print");
  } else {
    lua_pop(L, 1);
  }
  lua_sethook(L, pump_hook, LUA_MASKCOUNT, kPumpInstructions);
  char line[128];
  snprintf(line, sizeof line, "brindle: debugging server on port %d%s\n",
           LuaRemoteDebuggingServer::GetListenPort(),
           o.wait ? ", waiting for a debugger" : "");
  plat_debug_output(line);
  if (o.wait) LuaRemoteDebuggingServer::WaitForDebuggerConnection();
  return true;
}

void debug_host_stop() {
  if (!g_started) return;
  g_started = false;
  LuaRemoteDebuggingServer::Shutdown();
}
