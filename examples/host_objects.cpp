// A C++ host that embeds the runtime through the object layer: it creates a
// state, registers a native function, reads and walks a configuration
// table, dumps it as script text, handles a script error, and runs handle
// code that can raise inside a protected call.
//
//   host_objects [config.lua]
//
// Without an argument a built-in configuration is used.
#include <stdio.h>

#include "brindle/brindle.hpp"

using Brindle::LuaObject;
using Brindle::LuaState;
using Brindle::StringOutFile;
using Brindle::LuaHelper::GetInteger;
using Brindle::LuaHelper::GetString;

namespace {

const char kDefaultConfig[] =
    "window = { title = 'Example', width = 640, height = 480 }\n"
    "plugins = { 'spell', 'search', 'outline' }\n"
    "greeting = greet('host')\n";

// A function scripts can call: greet(name) returns a greeting.  It receives
// the calling thread as a LuaState and works on its stack as a C function
// would.
int Greet(LuaState* state) {
  lua_State* L = state->GetCState();
  const char* who = luaL_checkstring(L, 1);
  state->PushFString("hello, %s", who);
  return 1;
}

// Prints a script error left on the stack by DoString & co, and pops it.
void Report(LuaState* state, const char* what, int status) {
  lua_State* L = state->GetCState();
  const char* msg = lua_tostring(L, -1);
  printf("%s failed (status %d): %s\n", what, status,
         msg != nullptr ? msg : "(no message)");
  lua_pop(L, 1);
}

int Run(LuaState* state, const char* configPath) {
  LuaObject globals = state->GetGlobals();
  globals.Register("greet", Greet);

  // Load the configuration into a table of its own, which sees the
  // globals through "__index" (so it can call greet) but keeps its own
  // assignments.
  LuaObject config(state);
  config.AssignNewTable(state);
  LuaObject meta(state);
  meta.AssignNewTable(state);
  meta.SetObject("__index", globals);
  config.SetMetaTable(meta);
  int status = configPath != nullptr ? state->DoFile(configPath, config)
                                     : state->DoString(kDefaultConfig, config);
  if (status != 0) {
    Report(state, "loading the configuration", status);
    return 1;
  }
  lua_settop(state->GetCState(), 0);

  // Read single values with defaults, and paths.
  LuaObject window = config["window"];
  printf("window: %s, %d x %d\n", GetString(window, "title", false, "?"),
         GetInteger(window, "width", false, 800),
         GetInteger(window, "height", false, 600));
  printf("second plugin: %s\n", config.Lookup("plugins.2").ToString());
  LuaObject greeting = config["greeting"];
  if (greeting.IsString()) printf("greeting: %s\n", greeting.GetString());

  // Walk a table.
  printf("plugins:");
  for (auto& [key, value] : config["plugins"].Pairs())
    printf(" %d=%s", key.GetInteger(), value.GetString());
  printf("\n");

  // Dump the configuration as script text.
  StringOutFile text;
  if (state->DumpObject(text, "window", window, Brindle::DUMP_SORTKEYS))
    printf("dump:\n%s", text.GetBuffer());

  // A script error: the status comes back and the message is on the stack.
  status = state->DoString("local t = nil; return t.field");
  if (status != 0) Report(state, "the faulty chunk", status);

  // Handle operations that run metamethods may raise.  Inside RunProtected
  // the error ends the protected call instead of the process.
  state->DoString(
      "frozen = setmetatable({}, {__newindex = function(t, k) "
      "error('frozen table: cannot set ' .. k, 2) end})");
  status = state->RunProtected([&](LuaState& s) {
    LuaObject frozen = s.GetGlobal("frozen");
    frozen.SetInteger("x", 1);  // raises
    printf("not reached\n");
  });
  if (status != 0) Report(state, "the protected handle code", status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  LuaState* state = LuaState::Create(true);
  if (state == nullptr) {
    fprintf(stderr, "cannot create a state\n");
    return 1;
  }
  // Every handle lives inside Run, so all are gone before the universe
  // closes.
  int result = Run(state, argc > 1 ? argv[1] : nullptr);
  LuaState::Destroy(state);
  return result;
}
