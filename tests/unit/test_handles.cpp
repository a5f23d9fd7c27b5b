// Object handles: lifetime under the collector, copy/move/assignment rules,
// type queries, conversions, accessors, metatables, the Assign family and
// the value constructors, plus the handle-outlives-universe check.
#include <math.h>
#include <string.h>

#include <utility>
#include <vector>

#include "object_fixture.h"

using Brindle::LuaObject;
using Brindle::LuaStackObject;
using Brindle::LuaState;
using objtest::CountedUniverse;

namespace {

// The tests use `state` for handles and `L` for plain C API calls on the same stack. Several
// depend on that stack being empty at the start, because they name slots by absolute index such as
// 1 or 2.
class HandleTest : public objtest::ObjectTest {};

// ---------------------------------------------------------------------------
// Lifetime

// A weak-valued table in the globals lets the test see whether the
// collector freed a table that only a handle refers to.
TEST_F(HandleTest, HandleKeepsTableAliveUntilReset) {
  Run("strong = {marker = 42}; weak = setmetatable({strong}, {__mode = 'v'})");
  LuaObject t = state->GetGlobal("strong");
  ASSERT_TRUE(t.IsTable());
  Run("strong = nil");  // from now on only the handle holds the table
  for (int i = 0; i < 3; i++) FullGc();
  // Eval gives its result as text, hence "42" in quotes. The `and` makes a collected table show up
  // as nil instead of raising an index error.
  EXPECT_EQ(Eval("weak[1] and weak[1].marker"), "42");
  EXPECT_EQ(t["marker"].GetInteger(), 42);

  // A copy keeps it alive after the original is reset.
  LuaObject copy = t;
  // Each handle holds its own reference, so resetting `t` must not release the table that `copy`
  // still names. Only after the second Reset may the weak entry be cleared.
  t.Reset();
  FullGc();
  EXPECT_EQ(Eval("tostring(weak[1] ~= nil)"), "true");
  copy.Reset();
  FullGc();
  EXPECT_EQ(Eval("tostring(weak[1] == nil)"), "true");
}

// Handles created and dropped while an incremental cycle is under way keep
// their values through the atomic phase.
TEST_F(HandleTest, HandlesSurviveIncrementalCycles) {
  std::vector<LuaObject> held;
  for (int round = 0; round < 200; round++) {
    LuaObject t(state);
    t.AssignNewTable(state);
    t.SetInteger("n", round);
    t.SetString("s", "text that allocates");
    held.push_back(t);
    // One small step per round moves the collector along between handle operations, so handles are
    // created, copied and destroyed in different phases of a cycle.
    lua_gc(L, LUA_GCSTEP, 1);
    // Erasing the front shifts every later handle down by one through move assignment, so one
    // erase touches the whole vector. It happens in rounds 0, 3, ... 198, which is 67 times, and
    // leaves 133 handles to check.
    if (round % 3 == 0) held.erase(held.begin());
  }
  FullGc();
  for (LuaObject& h : held) {
    ASSERT_TRUE(h.IsTable());
    EXPECT_STREQ(h["s"].GetString(), "text that allocates");
  }
}

// ---------------------------------------------------------------------------
// Copy, move, assignment

TEST_F(HandleTest, DefaultHandleIsDetachedNil) {
  // Detached means that GetState() is null. Such a handle still answers type queries and reads as
  // nil, and its Reset can be repeated.
  LuaObject h;
  EXPECT_EQ(h.Type(), LUA_TNIL);
  EXPECT_TRUE(h.IsNil());
  EXPECT_STREQ(h.TypeName(), "nil");
  EXPECT_FALSE(h.GetBoolean());
  EXPECT_EQ(h.StrLen(), 0);
  EXPECT_EQ(h.GetState(), nullptr);
  h.Reset();
  h.Reset();
  LuaObject copy(h);
  EXPECT_EQ(copy.GetState(), nullptr);
  // The braces matter: with parentheses this line would declare a function instead of a handle.
  LuaObject fromNullSlot{LuaStackObject()};
  EXPECT_EQ(fromNullSlot.GetState(), nullptr);
  // Reads of a detached handle give detached nils.
  EXPECT_EQ(h["a"].GetState(), nullptr);
  EXPECT_TRUE(h[1].IsNil());
  EXPECT_TRUE(h.GetByName("a").IsNil());
  EXPECT_TRUE(h.Lookup("a.b").IsNil());
  EXPECT_EQ(h.GetTableCount(), 0);
}

// Assignment takes over the attachment as well as the value, so a handle can become detached or
// attached by being assigned to. A nil value and a detached handle differ: the first can still
// have a state.
TEST_F(HandleTest, CopyAndAssignFollowTheSource) {
  LuaObject a(state);
  a.AssignNumber(state, 7);
  LuaObject detached;

  LuaObject b(a);
  EXPECT_EQ(b.GetState(), state);
  EXPECT_EQ(b.GetNumber(), 7);

  b = detached;  // assigning a detached handle detaches
  EXPECT_EQ(b.GetState(), nullptr);
  EXPECT_TRUE(b.IsNil());

  detached = a;  // assigning an attached handle attaches
  EXPECT_EQ(detached.GetState(), state);
  EXPECT_EQ(detached.GetNumber(), 7);

  // Going through a reference gives a real self-assignment. An operator that released the target
  // before reading the source would lose the 7 here.
  LuaObject& self = a;
  a = self;
  EXPECT_EQ(a.GetNumber(), 7);
  EXPECT_EQ(a.GetState(), state);
}

TEST_F(HandleTest, MoveDetachesTheSource) {
  LuaObject a(state);
  a.AssignString(state, "moved");
  LuaObject b(std::move(a));
  // Reading a moved-from handle is intended: the source must end up detached and nil, not merely
  // in some unspecified valid state.
  EXPECT_EQ(a.GetState(), nullptr);
  EXPECT_TRUE(a.IsNil());
  EXPECT_STREQ(b.GetString(), "moved");

  // `c` is already attached and holds 1, so this covers a move onto a live handle, where the old
  // value has to be replaced.
  LuaObject c(state);
  c.AssignNumber(state, 1);
  c = std::move(b);
  EXPECT_EQ(b.GetState(), nullptr);
  EXPECT_STREQ(c.GetString(), "moved");

  // Self-move is the exception to the rule that the source is detached: the handle has to keep its
  // string.
  LuaObject& alias = c;
  c = std::move(alias);
  EXPECT_STREQ(c.GetString(), "moved");

  // Moving a detached handle leaves both detached.
  LuaObject d;
  LuaObject e(std::move(d));
  EXPECT_EQ(e.GetState(), nullptr);

  // Handles move around inside containers and stay valid.
  std::vector<LuaObject> v;
  for (int i = 0; i < 100; i++) {
    LuaObject t(state);
    t.AssignNewTable(state);
    t.SetInteger(1, i);
    v.push_back(std::move(t));
  }
  FullGc();
  // The vector grew without a reserve, so the elements were relocated several times before the
  // collection. Entry i must still refer to the table holding i at key 1.
  for (int i = 0; i < 100; i++) EXPECT_EQ(v[i][1].GetInteger(), i);
}

TEST_F(HandleTest, StackObjectsConvertToHandles) {
  lua_pushnumber(L, 5);
  lua_pushstring(L, "slot");
  // The value is taken from the slot when the handle is built. Index -1 names the string now, and
  // later changes to the stack do not alter what the handle holds.
  LuaObject fromSlot(LuaStackObject(L, -1));
  EXPECT_STREQ(fromSlot.GetString(), "slot");
  LuaObject byIndex(L, 1);
  EXPECT_EQ(byIndex.GetNumber(), 5);
  // Only two slots are in use, so index 10 is past the top. The handle becomes nil instead of
  // reading an unused slot.
  LuaObject empty(L, 10);  // no value at that index
  EXPECT_TRUE(empty.IsNil());
  LuaObject reg(L, LUA_REGISTRYINDEX);
  EXPECT_TRUE(reg.IsTable());
  byIndex = LuaStackObject(L, 2);
  EXPECT_STREQ(byIndex.GetString(), "slot");
  lua_settop(L, 0);
  // The handle outlives the slot.
  FullGc();
  EXPECT_STREQ(fromSlot.GetString(), "slot");
}

// ---------------------------------------------------------------------------
// Types, conversions, accessors

TEST_F(HandleTest, TypeQueriesForEveryKind) {
  // The order of this list must match the `index` fields in `cases` below. Entry 5 is a C function
  // and entry 6 a Lua function, which share one type tag and differ only in the IsCFunction and
  // GetCFunction checks.
  Run("kinds = {true, 1.5, 'str', {}, print, function() end, "
      "coroutine.create(function() end), io.stdout}");
  LuaObject k = state->GetGlobal("kinds");
  struct Case {
    int index;
    int tag;
    const char* name;
  } cases[] = {{1, LUA_TBOOLEAN, "boolean"},   {2, LUA_TNUMBER, "number"},
               {3, LUA_TSTRING, "string"},     {4, LUA_TTABLE, "table"},
               {5, LUA_TFUNCTION, "function"}, {6, LUA_TFUNCTION, "function"},
               {7, LUA_TTHREAD, "thread"},     {8, LUA_TUSERDATA, "userdata"}};
  for (const Case& c : cases) {
    LuaObject v = k[c.index];
    EXPECT_EQ(v.Type(), c.tag) << c.index;
    EXPECT_STREQ(v.TypeName(), c.name) << c.index;
  }
  EXPECT_TRUE(k[5].IsCFunction());
  EXPECT_FALSE(k[6].IsCFunction());
  EXPECT_TRUE(k[6].IsFunction());
  EXPECT_EQ(k[6].GetCFunction(), nullptr);
  EXPECT_NE(k[5].GetCFunction(), nullptr);
  EXPECT_TRUE(k[8].IsUserData());
  EXPECT_NE(k[8].GetUserData(), nullptr);
  // The comma expression pushes the table first and then yields -1, so lua_topointer looks at the
  // value just pushed. That slot stays on the stack until the lua_pop that follows.
  EXPECT_EQ(k[4].GetLuaPointer(), lua_topointer(L, (k[4].Push(), -1)));
  lua_pop(L, 1);
  // GetLuaPointer: an address for tables, functions and userdata only.
  for (const Case& c : cases) {
    LuaObject v = k[c.index];
    // Booleans, numbers, strings and the thread keep this null expectation. The thread is the
    // notable one, since lua_topointer itself would give an address for it.
    const void* expected = nullptr;
    if (c.tag == LUA_TUSERDATA)
      expected = v.GetUserData();
    else if (c.tag == LUA_TTABLE || c.tag == LUA_TFUNCTION)
      expected = lua_topointer(L, (v.Push(), -1));
    // Clearing the whole stack suits both paths, as only the table and function cases pushed
    // something.
    lua_settop(L, 0);
    EXPECT_EQ(v.GetLuaPointer(), expected) << c.name;
  }

  // A light userdata is the bare pointer, so all three getters return the same address. IsUserData
  // accepts both the light and the full kind.
  LuaObject light(state);
  int x;
  light.AssignLightUserData(state, &x);
  EXPECT_TRUE(light.IsLightUserData());
  EXPECT_TRUE(light.IsUserData());
  EXPECT_EQ(light.GetLightUserData(), &x);
  EXPECT_EQ(light.GetUserData(), &x);
  EXPECT_EQ(light.GetLuaPointer(), &x);
}

TEST_F(HandleTest, ConversionsKeepOrReplaceTheValue) {
  LuaObject s(state);
  s.AssignString(state, "12");
  EXPECT_TRUE(s.IsConvertibleToNumber());
  // ToNumber and ToInteger only read the value, so the handle still holds a string afterwards.
  // ToString, ToStrLen and ToWString below replace a number in the handle with its text.
  EXPECT_EQ(s.ToNumber(), 12);
  EXPECT_TRUE(s.IsString());  // unchanged
  EXPECT_EQ(s.ToInteger(), 12);

  LuaObject n(state);
  n.AssignNumber(state, 12);
  EXPECT_STREQ(n.ToString(), "12");
  EXPECT_TRUE(n.IsString());  // replaced by its text

  LuaObject w(state);
  w.AssignNumber(state, 2.5);
  // 2.5 becomes the text "2.5", which has three characters.
  EXPECT_EQ(w.ToStrLen(), 3u);
  EXPECT_TRUE(w.IsString());

  LuaObject wn(state);
  wn.AssignNumber(state, 34);
  const unsigned short* ws = wn.ToWString();
  ASSERT_NE(ws, nullptr);
  EXPECT_TRUE(wn.IsWString());
  EXPECT_EQ(ws[0], '3');
  EXPECT_EQ(ws[1], '4');
  EXPECT_EQ(ws[2], 0);
  // For wide strings the length counts 16-bit units without the terminator: "34" gives 2, not 4
  // bytes.
  EXPECT_EQ(wn.StrLen(), 2);

  LuaObject word(state);
  word.AssignString(state, "abc");
  EXPECT_FALSE(word.IsConvertibleToNumber());
  // Text that is not a number gives 0, so the result alone cannot tell "abc" from "0".
  // IsConvertibleToNumber makes that distinction.
  EXPECT_EQ(word.ToNumber(), 0);
  EXPECT_FALSE(word.IsConvertibleToWString());
  EXPECT_TRUE(word.IsConvertibleToString());
  EXPECT_EQ(word.ToWString(), nullptr);

  const unsigned short wide[] = {'4', '2', 0};
  LuaObject wide42(state);
  wide42.AssignWString(state, wide);
  // Narrow and wide strings do not convert into each other in either direction, and the failed
  // conversion returns null. Both can still be read as a number if their text is one.
  EXPECT_FALSE(wide42.IsConvertibleToString());
  EXPECT_TRUE(wide42.IsConvertibleToWString());
  EXPECT_TRUE(wide42.IsConvertibleToNumber());
  EXPECT_EQ(wide42.ToNumber(), 42);
  EXPECT_EQ(wide42.ToString(), nullptr);

  LuaObject t(state);
  t.AssignNewTable(state);
  EXPECT_EQ(t.ToString(), nullptr);
  EXPECT_EQ(t.ToStrLen(), 0u);
}

TEST_F(HandleTest, NumberAccessors) {
  LuaObject n(state);
  // Conversion to integer cuts toward zero, so -2.9 gives -2 and not -3. A value beyond 32 bits
  // wraps: 4294967297 is 2^32 + 1 and gives 1. NaN gives 0.
  struct Case {
    double value;
    int integer;
  } cases[] = {{2.9, 2}, {-2.9, -2}, {0, 0}, {4294967297.0, 1}, {NAN, 0}};
  for (const Case& c : cases) {
    n.AssignNumber(state, c.value);
    EXPECT_EQ(n.GetInteger(), c.integer) << c.value;
    EXPECT_EQ(n.ToInteger(), c.integer) << c.value;
  }
  n.AssignNumber(state, 0.5);
  EXPECT_EQ(n.GetFloat(), 0.5f);
  EXPECT_EQ(n.GetDouble(), 0.5);
  // Truth follows Lua's rule that only nil and false are false, so 0.5 is true although it
  // truncates to the integer 0.
  EXPECT_TRUE(n.GetBoolean());
  n.AssignBoolean(state, false);
  EXPECT_FALSE(n.GetBoolean());
}

TEST_F(HandleTest, StringsWithLengthsAndZeros) {
  LuaObject s(state);
  // The explicit length is needed because the text contains a zero byte; measured as a C string it
  // would end after "ab". The comparison covers 6 bytes to include the terminator after the 5
  // stored ones.
  s.AssignString(state, "ab\0cd", 5);
  EXPECT_EQ(s.StrLen(), 5);
  EXPECT_EQ(memcmp(s.GetString(), "ab\0cd", 6), 0);
  s.AssignString(state, "abcdef", 3);
  EXPECT_STREQ(s.GetString(), "abc");
  // A null string pointer stores nil but leaves the handle attached, unlike assigning a detached
  // handle.
  s.AssignString(state, nullptr);
  EXPECT_TRUE(s.IsNil());
  EXPECT_EQ(s.GetState(), state);
  s.AssignWString(state, nullptr);
  EXPECT_TRUE(s.IsNil());
}

TEST_F(HandleTest, UserDataBoxes) {
  int payload = 0;
  LuaObject box = state->NewUserDataBox(&payload);
  ASSERT_TRUE(box.IsUserData());
  EXPECT_EQ(box.Type(), LUA_TUSERDATA);
  // For a full userdata StrLen is the size of its block, here one pointer. The box stores the
  // address of `payload`, not a copy of it.
  EXPECT_EQ(box.StrLen(), (int)sizeof(void*));
  auto* stored = static_cast<Brindle::LuaUserDataBox*>(box.GetUserData());
  EXPECT_EQ(stored->pointer, &payload);
  EXPECT_TRUE(box.GetMetaTable().IsNil());
  LuaObject other(state);
  // Boxing the same pointer again makes a new userdata, so two boxes are told apart by their own
  // address, not by the pointer inside.
  other.AssignUserData(state, &payload);
  EXPECT_NE(other.GetUserData(), box.GetUserData());
}

// ---------------------------------------------------------------------------
// Push, metatables, counts

TEST_F(HandleTest, PushReturnsTheNewSlot) {
  LuaObject n(state);
  n.AssignNumber(state, 3);
  lua_pushnil(L);
  LuaStackObject s = n.Push();
  // The nil pushed first takes slot 1, so the returned object must name absolute slot 2.
  EXPECT_EQ(s.GetIndex(), 2);
  EXPECT_EQ(lua_gettop(L), 2);
  EXPECT_EQ(lua_tonumber(L, 2), 3);
  // Many pushes grow the stack.
  for (int i = 0; i < 1000; i++) n.Push();
  // That is the 2 earlier slots plus 1000 pushes. Lua promises C code only 20 free slots by
  // default, so Push has to make room itself.
  EXPECT_EQ(lua_gettop(L), 1002);
  lua_settop(L, 0);
}

TEST_F(HandleTest, MetatablesOfTablesAndSharedTypes) {
  LuaObject t(state), mt(state), none;
  t.AssignNewTable(state);
  mt.AssignNewTable(state);
  mt.SetString("__index", nullptr);
  t.SetMetaTable(mt);
  // GetMetaTable returns a separate handle, so identity is checked by comparing the table
  // addresses.
  EXPECT_EQ(t.GetMetaTable().GetLuaPointer(), mt.GetLuaPointer());
  t.SetMetaTable(none);  // a non-table removes it
  EXPECT_TRUE(t.GetMetaTable().IsNil());

  // Numbers share one metatable.
  LuaObject n(state), other(state);
  n.AssignNumber(state, 1);
  other.AssignNumber(state, 2);
  n.SetMetaTable(mt);
  EXPECT_EQ(other.GetMetaTable().GetLuaPointer(), mt.GetLuaPointer());
  other.SetMetaTable(n);  // a number argument clears it
  EXPECT_TRUE(n.GetMetaTable().IsNil());

  // Strings already have one (the string library).
  LuaObject s(state);
  s.AssignString(state, "x");
  EXPECT_TRUE(s.GetMetaTable().IsTable());
}

TEST_F(HandleTest, Counts) {
  Run("counted = {10, 20, 30, x = 1, y = 2}");
  LuaObject t = state->GetGlobal("counted");
  // GetCount gives the length of the array part, 3, while GetTableCount counts every entry, 3 + 2
  // = 5. Setting `x` to nil then removes one from the second count.
  EXPECT_EQ(t.GetCount(), 3);
  EXPECT_EQ(t.GetTableCount(), 5);
  t.SetNil("x");
  EXPECT_EQ(t.GetTableCount(), 4);
  LuaObject s(state);
  s.AssignString(state, "hello");
  EXPECT_EQ(s.GetCount(), 5);
  int top = lua_gettop(L);
  t.GetCount();
  EXPECT_EQ(lua_gettop(L), top);
}

// ---------------------------------------------------------------------------
// Assign family, threads and universes

TEST_F(HandleTest, AssignMovesBetweenThreads) {
  LuaObject co = LuaState::CreateThread(state);
  ASSERT_TRUE(co.IsThread());
  // A thread handle is attached to the coroutine it holds and not to the thread that created it,
  // so GetState() leads to the new stack.
  LuaState* T = co.GetState();
  ASSERT_NE(T, nullptr);
  EXPECT_NE(T, state);
  // A handle pushes onto its own thread's stack.
  co.Push();
  EXPECT_EQ(lua_tothread(co.GetCState(), -1), co.GetCState());
  lua_pop(co.GetCState(), 1);
  EXPECT_EQ(lua_gettop(L), 0);

  LuaObject h(state);
  // The state passed to an Assign call decides the attachment, so this moves `h` from the main
  // thread to the coroutine.
  h.AssignInteger(T, 5);
  EXPECT_EQ(h.GetState(), T);
  EXPECT_EQ(h.GetNumber(), 5);
  LuaObject tv(state);
  // The raw value does not say which state it belongs to, so the caller supplies one. The next
  // call passes the handle's own value as the source, which must survive being overwritten.
  tv.AssignTObject(state, h.GetTObject());
  EXPECT_EQ(tv.GetNumber(), 5);
  tv.AssignTObject(state, tv.GetTObject());
  EXPECT_EQ(tv.GetNumber(), 5);
  // This takes `h` off the coroutine, so that `co` alone keeps it alive during the collection
  // below.
  h.AssignNil(state);
  EXPECT_EQ(h.GetState(), state);

  // The coroutine lives as long as its handle.
  FullGc();
  EXPECT_EQ(lua_gettop(T->GetCState()), 0);
  lua_pushnumber(T->GetCState(), 1);
  lua_pop(T->GetCState(), 1);
}

TEST_F(HandleTest, AssignObjectAcrossUniverses) {
  CountedUniverse other(false);
  LuaObject there(other.state());
  there.AssignString(other.state(), "from the other universe");
  LuaObject here(state);
  // AssignObject takes the state from its source, so `here` leaves its own universe and joins the
  // other one.
  here.AssignObject(there);
  EXPECT_EQ(here.GetState(), other.state());
  EXPECT_STREQ(here.GetString(), "from the other universe");
  // The handle now keeps the string alive in the other universe.
  there.Reset();
  lua_gc(other.L(), LUA_GCCOLLECT, 0);
  EXPECT_STREQ(here.GetString(), "from the other universe");
  LuaObject detached;
  // Both handles must be off the other universe before it closes. `there` was reset above, and
  // assigning a detached handle releases `here`.
  here.AssignObject(detached);
  EXPECT_EQ(here.GetState(), nullptr);
  other.Close();
}

// An Assign that moves a handle into another universe and allocates there
// must not show the handle's old value to that universe's collector: a
// table marked by a foreign collector looks already traversed to its own,
// which then frees what the table refers to.
TEST_F(HandleTest, AssignIntoAnotherUniverseHidesTheOldValue) {
  CountedUniverse other(false);
  struct Case {
    const char* name;
    void (*assign)(LuaObject& h, LuaState* s);
  } cases[] = {
      {"AssignString",
       [](LuaObject& h, LuaState* s) { h.AssignString(s, "x"); }},
      {"AssignWString",
       [](LuaObject& h, LuaState* s) {
         static const unsigned short kWide[] = {'w', 0};
         h.AssignWString(s, kWide);
       }},
      {"AssignUserData",
       [](LuaObject& h, LuaState* s) { h.AssignUserData(s, &h); }},
      {"AssignNewTable",
       [](LuaObject& h, LuaState* s) { h.AssignNewTable(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh table, so a mark left by an earlier case cannot influence this
    // one.
    Run("held = {}");
    LuaObject h = state->GetGlobal("held");
    FullGc();
    // From here every allocation of the other universe runs a whole cycle.
    lua_gc(other.L(), LUA_GCSETPAUSE, 0);
    lua_gc(other.L(), LUA_GCSETSTEPMUL, 0);
    lua_gc(other.L(), LUA_GCCOLLECT, 0);
    // The allocation inside the call runs the other universe's collector. If `h` were already
    // linked there with its old value, that collector would mark `held`, a table it does not own.
    c.assign(h, other.state());
    lua_gc(other.L(), LUA_GCSETPAUSE, 200);
    lua_gc(other.L(), LUA_GCSETSTEPMUL, 200);
    EXPECT_EQ(h.GetState(), other.state());
    // The handle has to leave the other universe here, as that universe is reused by the next case
    // and closed after the loop.
    h.Reset();
    // A table stored into `held` now must live through an incremental
    // cycle of this universe.
    Run("held.child = {name = 'child'} repeat until collectgarbage('step', 0)");
    // The loop in the script steps until a cycle has finished. Had `held` been marked wrongly, the
    // collector would skip it, free `child`, and this lookup would not find the name.
    EXPECT_EQ(Eval("held.child.name"), "child");
  }
  other.Close();
}

TEST_F(HandleTest, ValueConstructorsForTemplates) {
  using Brindle::detail::AssignNewTObject;
  LuaObject t(state);
  t.AssignNewTable(state);
  // Set returns the table handle, which allows the chain, and picks the Lua value by C++ type. The
  // char 'A' is stored as the number 65, and 4000000000 must go through as unsigned because it
  // exceeds the signed 32-bit maximum of 2147483647.
  t.Set("b", true)
      .Set("c", 'A')
      .Set("u", 4000000000u)
      .Set("s", (short)-3)
      .Set("f", 0.25f)
      .Set("str", "text")
      .Set(1, Brindle::LuaArgNil())
      .Set(2, (void*)&t)
      .RawSet("raw", 9);
  EXPECT_TRUE(t["b"].GetBoolean());
  EXPECT_EQ(t["c"].GetNumber(), 65);
  EXPECT_EQ(t["u"].GetNumber(), 4000000000.0);
  EXPECT_EQ(t["s"].GetNumber(), -3);
  EXPECT_EQ(t["f"].GetNumber(), 0.25);
  EXPECT_STREQ(t["str"].GetString(), "text");
  EXPECT_TRUE(t[1].IsNil());
  EXPECT_EQ(t[2].GetLightUserData(), &t);
  EXPECT_EQ(t["raw"].GetInteger(), 9);
  // Handles serve as both key and value here: the key is the string "text" and the value is true.
  t.Set(t["str"], t["b"]);
  EXPECT_TRUE(t["text"].GetBoolean());
}

// ---------------------------------------------------------------------------
// Memory errors

struct FailingCount {
  objtest::AllocCount count;
  long growths = 0;
  long fail_at = 0;  // 0: never
  bool failed = false;
};

// Only requests that grow a block are counted or refused, since Lua expects freeing and shrinking
// to succeed. The counter runs only while `fail_at` is set. With `fail_at` 3 the third growth
// returns null and the fourth passes again, so a run has at most one failure.
void* FailingAlloc(void* ud, void* ptr, size_t osize, size_t nsize,
                   const char* name, unsigned flags) {
  FailingCount* f = static_cast<FailingCount*>(ud);
  if (nsize > osize && f->fail_at != 0 && ++f->growths == f->fail_at) {
    f->failed = true;
    return nullptr;
  }
  return objtest::CountingAlloc(&f->count, ptr, osize, nsize, name, flags);
}

// Handle work that allocates everywhere, run with the n-th allocation
// failing for every n: it either completes or reports the memory error,
// and closing the universe gives every block back.
TEST(HandleMemoryErrors, EveryFailurePointIsRecoverable) {
  // The loop has no upper bound: it ends at the first n that is larger than the number of growths
  // in the work, when nothing fails any more.
  for (long n = 1;; n++) {
    FailingCount f;
    // The default allocator is replaced only around Create, so just this universe uses it. `f`
    // must outlive the universe, which calls back into it until Destroy returns.
    lua_setdefaultallocfunction(FailingAlloc, &f);
    LuaState* s = LuaState::Create(true);
    lua_setdefaultallocfunction(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // The setup runs with `fail_at` still 0 and cannot be hit by the injected failure.
    // `src.sub.up` points back to `src`, so DeepClone below has to cope with a cycle.
    ASSERT_EQ(s->DoString("src = {1, 2, 'three', sub = {x = 'y'}} "
                          "src.sub.up = src"),
              0);
    lua_settop(s->GetCState(), 0);
    f.growths = 0;
    f.fail_at = n;
    int status = s->RunProtected([](LuaState& st) {
      LuaObject g = st.GetGlobals();
      LuaObject t = g.CreateTable("made", 4, 4);
      for (int i = 1; i <= 20; i++) {
        t.SetString(i, "value");
        // The formatted key stays on the stack while its character pointer is in use, and is
        // popped only after the entry is stored.
        t.SetNumber(st.PushFString("key%d", i).GetString(), i);
        lua_pop(st.GetCState(), 1);
      }
      t.Register("f", [](LuaState*) { return 0; });
      LuaObject copy = g["src"].Clone();
      LuaObject deep(&st);
      g["src"].DeepClone(deep);
      Brindle::LuaHelper::MergeObjects(t, copy, false);
      LuaObject box = st.NewUserDataBox(&g);
      t.SetObject("box", box);
    });
    // Injection is switched off before the checks and Destroy, so closing the universe cannot run
    // into a planned failure.
    f.fail_at = 0;
    EXPECT_TRUE(status == 0 || status == LUA_ERRMEM) << n << ": " << status;
    bool done = !f.failed;
    if (!done) {
      // A refused allocation must surface as a memory error; work that carried on and returned 0
      // would fail here.
      EXPECT_EQ(status, LUA_ERRMEM) << n;
    }
    LuaState::Destroy(s);
    EXPECT_EQ(f.count.blocks, 0) << n;
    EXPECT_EQ(f.count.bytes, 0) << n;
    if (done) {
      // Without this check the test could pass at n = 1 if the allocator were never asked to grow
      // a block.
      EXPECT_GT(n, 50);  // the work did allocate
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Handles outliving their universe

#ifndef NDEBUG
TEST(HandleLifetimeDeathTest, ClosingWithAttachedHandlesStops) {
  // The statement runs in a child process, so the deliberate leak does not affect other tests. The
  // handle is on the heap and never deleted, because a local one could detach itself before
  // Destroy sees it.
  EXPECT_DEATH(
      {
        LuaState* s = LuaState::Create(false);
        LuaObject* leaked = new LuaObject(s->GetGlobals());
        (void)leaked;
        LuaState::Destroy(s);
      },
      "still attached to this universe");
}

TEST(HandleLifetimeDeathTest, ValuesOfAnotherUniverseAreRefused) {
  // Each table is valid in its own universe; only storing `tb` inside `ta` breaks the rule. The
  // process is expected to stop at SetObject, so neither universe is destroyed here.
  EXPECT_DEATH(
      {
        LuaState* a = LuaState::Create(false);
        LuaState* b = LuaState::Create(false);
        LuaObject ta(a);
        LuaObject tb(b);
        ta.AssignNewTable(a);
        tb.AssignNewTable(b);
        ta.SetObject("foreign", tb);
      },
      "another universe was used as a value");
}
#endif

}  // namespace
