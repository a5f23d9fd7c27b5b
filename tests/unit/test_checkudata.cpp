// luaL_checkudata for C modules: a full userdata whose metatable is the
// registered one passes whatever its size (modules check sizes of their
// own); anything else, a light userdata whose type-wide metatable was set to
// the registered one included, is an argument error.
#include <gtest/gtest.h>

#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

int light_target;  // what the light userdata points at

// Checks argument 1 and returns "same" when the block pointer is the one
// lua_touserdata gives.
int Check(lua_State* L) {
  void* p = luaL_checkudata(L, 1, "Widget");
  lua_pushstring(L, p == lua_touserdata(L, 1) ? "same" : "other");
  return 1;
}

void PushWidget(lua_State* L, size_t size) {
  lua_newuserdata(L, size);
  luaL_getmetatable(L, "Widget");
  lua_setmetatable(L, -2);
}

// The outcome of Check on the value pushed by push: its result or the
// error message.
std::string Outcome(lua_State* L, void (*push)(lua_State*)) {
  lua_pushcfunction(L, Check);
  push(L);
  int status = lua_pcall(L, 1, 1, 0);
  std::string out = lua_tostring(L, -1);
  lua_pop(L, 1);
  return (status == 0 ? "ok " : "error ") + out;
}

TEST(CheckUdata, OnlyFullUserdataWithTheRegisteredMetatable) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  luaL_newmetatable(L, "Widget");
  lua_pop(L, 1);
  const std::string rejected =
      "error bad argument #1 to '?' (Widget expected, got userdata)";
  struct Case {
    const char* what;
    void (*push)(lua_State*);
    std::string expected;
  } cases[] = {
      {"a widget", [](lua_State* L) { PushWidget(L, 16); }, "ok same"},
      {"a zero-size widget", [](lua_State* L) { PushWidget(L, 0); }, "ok same"},
      {"a light userdata with the type metatable set",
       [](lua_State* L) {
         lua_pushlightuserdata(L, &light_target);
         luaL_getmetatable(L, "Widget");
         lua_setmetatable(L, -2);
       },
       rejected},
      {"a userdata with another metatable",
       [](lua_State* L) {
         lua_newuserdata(L, 16);
         lua_newtable(L);
         lua_setmetatable(L, -2);
       },
       rejected},
      {"a userdata without metatable",
       [](lua_State* L) { lua_newuserdata(L, 16); }, rejected},
      {"a number", [](lua_State* L) { lua_pushnumber(L, 1); },
       "error bad argument #1 to '?' (Widget expected, got number)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(L, c.push), c.expected) << c.what;
  lua_close(L);
}

}  // namespace
