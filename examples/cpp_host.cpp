// A host in C++ with the object layer: handles on script values instead of
// stack slots, a native function registered as a StateFunction, a table
// read with an iterator, and errors reported from the status codes.
//
// Build against an installed runtime:
//   c++ -std=c++17 cpp_host.cpp $(pkg-config --cflags --libs brindle)
#include <stdio.h>

#include <brindle/brindle.hpp>

using Brindle::LuaObject;
using Brindle::LuaState;
using Brindle::LuaTableIterator;

// greet(name) -> "hello, <name>"; arguments and results use the stack, as
// in a lua_CFunction.
static int Greet(LuaState* state) {
  lua_State* L = state->GetCState();
  const char* name = luaL_optstring(L, 1, "world");
  state->PushFString("hello, %s", name);
  return 1;
}

static int Run(LuaState* state) {
  lua_State* L = state->GetCState();
  LuaObject globals = state->GetGlobals();
  globals.Register("greet", Greet);

  // Values from the host, read by the script.
  LuaObject config = globals.CreateTable("config");
  config.SetString("title", "report");
  config.SetInteger("width", 40);

  static const char kScript[] =
      "local lines = {}\n"
      "for i = 1, 3 do lines[i] = greet('line ' .. i) end\n"
      "result = { title = config.title:upper(), count = #lines,\n"
      "           first = lines[1], width = config.width * 2 }\n";
  if (state->DoString(kScript) != 0) {
    fprintf(stderr, "script failed: %s\n", lua_tostring(L, -1));
    return 1;
  }

  // Read the table the script left.
  LuaObject result = globals["result"];
  printf("title %s, count %d, width %d\n", result["title"].GetString(),
         result["count"].GetInteger(), result["width"].GetInteger());
  int fields = 0;
  for (LuaTableIterator it(result); it; it.Next()) fields++;
  printf("%d fields, first: %s\n", fields, result["first"].GetString());
  bool ok = fields == 4 && result["count"].GetInteger() == 3 &&
            result["width"].GetInteger() == 80;

  // A syntax error comes back as a status and a message, never as a crash.
  int status = state->DoString("x = = 1");
  printf("bad chunk: status %d, %s\n", status, lua_tostring(L, -1));
  state->Pop();
  return ok && status == LUA_ERRSYNTAX ? 0 : 1;
}

int main() {
  LuaState* state = LuaState::Create(true);
  if (state == nullptr) {
    fprintf(stderr, "cannot create a state\n");
    return 1;
  }
  // Handles live inside Run, so they are gone before the universe closes.
  int status = Run(state);
  LuaState::Destroy(state);
  return status;
}
