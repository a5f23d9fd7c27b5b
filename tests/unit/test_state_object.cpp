// The state object: creation and destruction, library opening, handles on
// globals, registry and locals, running code in environments, comparison.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "object_fixture.h"

using Brindle::LuaObject;
using Brindle::LuaStackObject;
using Brindle::LuaState;
using objtest::CountedUniverse;

namespace {

class StateObjectTest : public objtest::ObjectTest {};

void* FailingAlloc(void*, void* ptr, size_t, size_t nsize, const char*,
                   unsigned) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return nullptr;
}

TEST(StateObjectCreate, UsesTheDefaultAllocator) {
  lua_setdefaultallocfunction(FailingAlloc, nullptr);
  EXPECT_EQ(LuaState::Create(), nullptr);
  EXPECT_EQ(LuaState::Create(true), nullptr);
  // The default allocator is shared by the whole process, so it has to be restored before the
  // second half can create a real state.
  lua_setdefaultallocfunction(nullptr, nullptr);

  LuaState* s = LuaState::Create();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->GetGlobal("print").IsNil());  // no libraries
  LuaState::Destroy(s);
  LuaState::Destroy(nullptr);
}

TEST_F(StateObjectTest, OpenLibsRegistersTheLayersGlobals) {
  for (const char* name : {"print", "GetTickCount", "LuaDumpGlobals",
                           "LuaDumpObject", "LuaDumpFile"}) {
    LuaObject f = state->GetGlobal(name);
    EXPECT_TRUE(f.IsFunction()) << name;
  }
  // Each layer global is a StateFunction closure with one upvalue.
  state->GetGlobal("GetTickCount").Push();
  // When the upvalue exists, lua_getupvalue pushes its value, which moves the function from -1 to
  // -2 for the next call. A missing upvalue pushes nothing and returns null.
  EXPECT_NE(lua_getupvalue(L, -1, 1), nullptr);
  EXPECT_EQ(lua_getupvalue(L, -2, 2), nullptr);
  lua_settop(L, 0);
  EXPECT_EQ(Eval("type(GetTickCount())"), "number");
  // Opening twice is harmless and keeps the stack.
  lua_pushnil(L);
  state->OpenLibs();
  EXPECT_EQ(lua_gettop(L), 1);
  lua_settop(L, 0);
}

TEST_F(StateObjectTest, DestroyOnlyClosesFromTheMainThread) {
  LuaObject co = LuaState::CreateThread(state);
  LuaState::Destroy(co.GetState());  // a coroutine: nothing happens
  LuaObject g = co.GetState()->GetGlobals();
  EXPECT_TRUE(g["print"].IsFunction());
  EXPECT_EQ(co.GetState()->DoString("x_from_thread = 1"), 0);
  // The thread shares its globals table with the main state, so an assignment made through one is
  // visible through the other.
  EXPECT_EQ(state->GetGlobal("x_from_thread").GetInteger(), 1);
}

TEST_F(StateObjectTest, GlobalsAndRegistry) {
  LuaObject g = state->GetGlobals();
  EXPECT_TRUE(g.IsTable());
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  EXPECT_EQ(g.GetLuaPointer(), lua_topointer(L, -1));
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  EXPECT_EQ(state->GetRegistry().GetLuaPointer(), lua_topointer(L, -1));
  lua_settop(L, 0);
}

// The local lookup runs from inside a native function called by a script.
int FindLocal(lua_State* L) {
  LuaState* s = LuaState::CastState(L);
  const char* name = lua_tostring(L, 1);
  // Level 0 is this native function itself and level 1 is the script function that called it.
  int level = (int)lua_tonumber(L, 2);
  LuaObject v = s->GetLocalByName(level, name);
  // A failed lookup gives a nil object, and pushing it still leaves the one result that the return
  // value promises.
  v.Push();
  return 1;
}

TEST_F(StateObjectTest, GetLocalByName) {
  state->GetGlobals().Register("findlocal", FindLocal);
  Run("function probe() "
      "  local a = 'first' "
      "  local b = 2 "
      "  do local a = 'second' "
      "    r1 = findlocal('a', 1) "
      "  end "
      "  r2 = findlocal('b', 1) "
      "  r3 = findlocal('nope', 1) "
      "  r4 = findlocal('a', 50) "
      "  r5 = findlocal('name', 0) "
      "end "
      "probe()");
  // The call sits where the inner a hides the outer one, yet "first" is expected: the lookup
  // settles on the earliest declared local with that name, not the innermost.
  EXPECT_EQ(Eval("r1"), "first");
  EXPECT_EQ(Eval("r2"), "2");
  EXPECT_EQ(Eval("tostring(r3)"), "nil");
  EXPECT_EQ(Eval("tostring(r4)"), "nil");
  EXPECT_EQ(Eval("tostring(r5)"), "nil");  // a C function has no locals
  // With no call in progress even level 0 has no function to inspect, and the answer is nil rather
  // than an error.
  EXPECT_TRUE(state->GetLocalByName(0, "a").IsNil());  // nothing runs
}

TEST_F(StateObjectTest, DoStringStatusAndStack) {
  LuaObject g = state->GetGlobals();
  EXPECT_EQ(state->DoString("return 1, 2", g), 0);
  EXPECT_EQ(lua_gettop(L), 2);
  lua_settop(L, 0);

  EXPECT_EQ(state->DoString("this is not script", g), LUA_ERRSYNTAX);
  EXPECT_EQ(lua_gettop(L), 1);  // just the message, no environment
  EXPECT_TRUE(lua_isstring(L, -1));
  lua_settop(L, 0);

  // The sandbox is a bare table with no link to the real globals. The chunk reads value and writes
  // result there, giving 5 * 2 = 10, and print is nil inside it.
  LuaObject sandbox(state);
  sandbox.AssignNewTable(state);
  sandbox.SetInteger("value", 5);
  EXPECT_EQ(state->DoString("result = value * 2", sandbox), 0);
  EXPECT_EQ(sandbox["result"].GetInteger(), 10);
  EXPECT_TRUE(state->GetGlobal("result").IsNil());
  EXPECT_EQ(state->DoString("print('x')", sandbox), LUA_ERRRUN);
  EXPECT_NE(strstr(lua_tostring(L, -1), "print"), nullptr);
  lua_settop(L, 0);

  // An environment that is not a table of this universe is refused.
  LuaObject notTable(state);
  notTable.AssignNumber(state, 1);
  EXPECT_EQ(state->DoString("return 1", notTable), LUA_ERRRUN);
  lua_settop(L, 0);
  CountedUniverse other(false);
  {
    // The inner scope ends this handle before other is closed, because a handle refers to a value
    // of its universe and must not outlive it.
    LuaObject foreign = other.state()->GetGlobals();
    EXPECT_EQ(state->DoString("return 1", foreign), LUA_ERRRUN);
    lua_settop(L, 0);
  }
  other.Close();

  const char buffer[] = "return ...";
  EXPECT_EQ(state->DoBuffer(buffer, sizeof(buffer) - 1, "=buffer", g), 0);
  lua_settop(L, 0);
  // The script is 10 characters long, without the terminating zero. The leading = makes Lua use
  // the rest of the chunk name as it is, so the message starts its position with named:1:.
  EXPECT_EQ(state->DoBuffer("error('x')", 10, "=named"), LUA_ERRRUN);
  EXPECT_NE(strstr(lua_tostring(L, -1), "named:1:"), nullptr);
  lua_settop(L, 0);
}

TEST_F(StateObjectTest, DoFile) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/brindle_objXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "from_file = (from_file or 0) + 1\nreturn 'done'";
  ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)(sizeof(text) - 1));
  close(fd);
  LuaObject g = state->GetGlobals();
  EXPECT_EQ(state->DoFile(path, g), 0);
  EXPECT_STREQ(lua_tostring(L, -1), "done");
  EXPECT_EQ(state->DoFile(path), 0);
  // The first run finds from_file unset and stores 0 + 1. The run without an environment argument
  // uses the same globals and adds one more, which gives 2.
  EXPECT_EQ(state->GetGlobal("from_file").GetInteger(), 2);
  lua_settop(L, 0);
  unlink(path);
  EXPECT_EQ(state->DoFile(path, g), LUA_ERRFILE);
  lua_settop(L, 0);
}

TEST_F(StateObjectTest, EqualAndLessThan) {
  Run("mt = {__eq = function() return true end, "
      "__lt = function(a, b) return a.n < b.n end}; "
      "x = setmetatable({n = 1}, mt); y = setmetatable({n = 2}, mt)");
  LuaObject x = state->GetGlobal("x"), y = state->GetGlobal("y");
  LuaObject one(state), two(state), s(state);
  one.AssignNumber(state, 1);
  two.AssignNumber(state, 2);
  s.AssignString(state, "1");
  // x and y are different tables, so raw comparison would say no; the 1 can come from the
  // metamethod alone.
  EXPECT_EQ(state->Equal(x, y), 1);    // through __eq
  // Equality does not convert, so the number 1 and the string "1" differ.
  EXPECT_EQ(state->Equal(one, s), 0);  // different kinds
  EXPECT_EQ(state->Equal(one, one), 1);
  EXPECT_EQ(state->LessThan(x, y), 1);
  EXPECT_EQ(state->LessThan(y, x), 0);
  EXPECT_EQ(state->LessThan(one, two), 1);
  LuaObject a(state), b(state);
  a.AssignString(state, "a");
  b.AssignString(state, "b");
  EXPECT_EQ(state->LessThan(a, b), 1);
  // Ordering a number against a string raises a Lua error instead of returning a result.
  // RunProtected turns that into a status and leaves the message on the stack, where the next
  // check reads it.
  int status = state->RunProtected([&](LuaState& st) { st.LessThan(one, s); });
  EXPECT_EQ(status, LUA_ERRRUN);
  EXPECT_NE(strstr(lua_tostring(L, -1), "attempt to compare"), nullptr);
  lua_settop(L, 0);
}

TEST_F(StateObjectTest, StackObjectViews) {
  lua_pushnumber(L, 42);
  lua_pushstring(L, "7");
  LuaStackObject n = state->Stack(1), s = state->Stack(-1);
  EXPECT_TRUE(n.IsNumber());
  EXPECT_EQ(n.GetInteger(), 42);
  EXPECT_STREQ(n.TypeName(), "number");
  EXPECT_TRUE(s.IsString());
  // The view converts on reading: the slot still holds a string, yet its text "7" is returned as a
  // number.
  EXPECT_EQ(s.GetNumber(), 7);
  EXPECT_TRUE(state->Stack(5).IsNone());
  EXPECT_EQ(state->GetTop(), 2);
  LuaStackObject copy = s.Push();
  EXPECT_EQ(copy.GetIndex(), 3);
  // Removes the copy and the string, leaving the 42 at index 1.
  state->Pop(2);
  EXPECT_EQ(state->GetTop(), 1);
  state->SetTop(0);
}

}  // namespace
