// Table access through handles: reads and writes with and without
// metamethods, the name probe, paths, registration, copies, the table
// library calls, iteration, the lookup helpers and table merging.
#include <string.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "object_fixture.h"

using Brindle::LuaObject;
using Brindle::LuaStackObject;
using Brindle::LuaState;
using Brindle::LuaTableIterator;
using objtest::CountedUniverse;
namespace LuaHelper = Brindle::LuaHelper;

namespace {

// The tests set up data with Run, act on it through handles, iterators or LuaHelper, and check it
// by handle reads or by Eval, which yields the value of a Lua expression as text. To let a script
// inspect a handle's value, a test first stores it as a global with SetObject. Handles are built
// on state, while direct stack work uses L, and code that pushes has to pop again before the stack
// height is checked. Where a second universe is opened, the handles into it live in an inner
// block, so they are released before Close.
class TableAccessTest : public objtest::ObjectTest {};

// ---------------------------------------------------------------------------
// Reads

TEST_F(TableAccessTest, ReadsWithAndWithoutMetamethods) {
  // The counter in __index separates the two kinds of read: a raw read leaves it alone, a full
  // read of an absent key raises it.
  Run("calls = 0; base = {inherited = 'base'}; "
      "obj = setmetatable({own = 1, [3] = 'three'}, {__index = function(t, k) "
      "calls = calls + 1; return base[k] end})");
  LuaObject obj = state->GetGlobal("obj");
  EXPECT_EQ(obj.GetByName("own").GetInteger(), 1);
  EXPECT_STREQ(obj.GetByName("inherited").GetString(), "base");
  // operator[] reads raw, so the field that GetByName has just found through __index is nil here.
  EXPECT_TRUE(obj["inherited"].IsNil());
  EXPECT_TRUE(obj.RawGetByName("inherited").IsNil());
  EXPECT_STREQ(obj.GetByIndex(3).GetString(), "three");
  EXPECT_STREQ(obj[3].GetString(), "three");
  EXPECT_TRUE(obj.GetByIndex(4).IsNil());  // __index called, base[4] nil
  LuaObject key(state);
  key.AssignString(state, "inherited");
  EXPECT_STREQ(obj.GetByObject(key).GetString(), "base");
  EXPECT_TRUE(obj[key].IsNil());
  lua_pushstring(L, "own");
  // LuaStackObject names a stack position, so the string stays pushed until both reads are done.
  EXPECT_EQ(obj.GetByObject(LuaStackObject(L, -1)).GetInteger(), 1);
  EXPECT_EQ(obj[LuaStackObject(L, -1)].GetInteger(), 1);
  lua_pop(L, 1);
  // Three full reads missed the table's own fields: "inherited" by name, index 4, and "inherited"
  // by key object. Reads of existing fields and raw reads add nothing.
  EXPECT_EQ(state->GetGlobal("calls").GetInteger(), 3);
  EXPECT_EQ(lua_gettop(L), 0);

  // Indexing a string goes through the string metatable.
  LuaObject s(state);
  s.AssignString(state, "abc");
  EXPECT_TRUE(s.GetByName("upper").IsFunction());
  EXPECT_TRUE(s["upper"].IsNil());  // raw read of a non-table
}

// A name no string has is never looked up: the "__index" function is not
// called, and nothing is allocated.
TEST_F(TableAccessTest, NameProbeNeverCallsIndexForUnknownNames) {
  Run("hits = 0; probed = setmetatable({}, {__index = function(t, k) "
      "hits = hits + 1 end})");
  LuaObject probed = state->GetGlobal("probed");
  // LUA_GCCOUNT gives whole kilobytes and LUA_GCCOUNTB the bytes left over, so 3 and 100 make 3172
  // bytes in use.
  size_t before = (size_t)lua_gc(L, LUA_GCCOUNTB, 0) +
                  1024 * (size_t)lua_gc(L, LUA_GCCOUNT, 0);
  // The name has to stay a plain C string up to the AssignString below. Written in a Lua chunk it
  // would become a Lua string, and the probe would find it.
  const char* unknown = "zzq_name_nobody_has_9481";
  for (int i = 0; i < 100; i++) EXPECT_TRUE(probed.GetByName(unknown).IsNil());
  size_t after = (size_t)lua_gc(L, LUA_GCCOUNTB, 0) +
                 1024 * (size_t)lua_gc(L, LUA_GCCOUNT, 0);
  EXPECT_EQ(after, before);
  EXPECT_EQ(state->GetGlobal("hits").GetInteger(), 0);
  EXPECT_TRUE(state->GetGlobal(unknown).IsNil());

  // Once the string exists anywhere the metamethod runs.
  LuaObject s(state);
  // The handle s keeps the string alive, so a collection cannot make the name unknown again before
  // the next read.
  s.AssignString(state, unknown);
  EXPECT_TRUE(probed.GetByName(unknown).IsNil());
  // Exactly one call: the hundred reads made while the name was unknown added none.
  EXPECT_EQ(state->GetGlobal("hits").GetInteger(), 1);
}

// GetGlobal is raw even when the globals have "__index".
TEST_F(TableAccessTest, GetGlobalIgnoresIndexOfTheGlobals) {
  Run("setmetatable(_G, {__index = function() return 'fallback' end})");
  EXPECT_EQ(Eval("undefined_global_name"), "fallback");
  // The same name read by the chunk above went through __index and gave 'fallback'; the raw read
  // passes the metatable by.
  EXPECT_TRUE(state->GetGlobal("undefined_global_name").IsNil());
  EXPECT_TRUE(state->GetGlobal("print").IsFunction());
}

// ---------------------------------------------------------------------------
// Writes

TEST_F(TableAccessTest, WriteFamiliesForEveryKeyKind) {
  LuaObject t(state);
  t.AssignNewTable(state);
  LuaObject key(state);
  key.AssignString(state, "objkey");
  // Ends in a zero for SetWString, which is given no length; RawSetWString is told to take 1 unit,
  // and StrLen confirms that below.
  const unsigned short wide[] = {'w', 0};
  int anchor;

  // The setters return a handle to go on with, so calls can be chained. Keys may be names,
  // integers or handles.
  t.SetBoolean("b", true).SetInteger(1, 10).SetNumber(key, 1.5);
  t.SetString("s", "str").SetString(2, "ab\0c", 4).SetWString("w", wide);
  t.SetLightUserData("l", &anchor).SetUserData("u", &anchor);
  // key already holds 1.5 from the first chain; the raw store replaces it, which is why 2.5 is
  // expected below.
  t.RawSetBoolean(3, false).RawSetInteger("ri", 7).RawSetNumber(key, 2.5);
  t.RawSetString("rs", "raw").RawSetWString(4, wide, 1);
  t.RawSetLightUserData(5, &anchor).RawSetUserData("ru", &anchor);
  t.SetObject("copy", t["s"]).RawSetObject(6, t["ri"]);

  EXPECT_TRUE(t["b"].GetBoolean());
  EXPECT_EQ(t[1].GetInteger(), 10);
  EXPECT_EQ(t[key].GetNumber(), 2.5);
  EXPECT_STREQ(t["s"].GetString(), "str");
  // The length given to SetString counts the zero byte inside the text, so all 4 characters are
  // kept.
  EXPECT_EQ(t[2].StrLen(), 4);
  EXPECT_TRUE(t["w"].IsWString());
  EXPECT_EQ(t["l"].GetLightUserData(), &anchor);
  EXPECT_TRUE(t["u"].IsUserData());
  EXPECT_TRUE(t[3].IsBoolean());
  EXPECT_EQ(t["ri"].GetInteger(), 7);
  EXPECT_STREQ(t["rs"].GetString(), "raw");
  EXPECT_EQ(t[4].StrLen(), 1);
  EXPECT_EQ(t[5].GetLightUserData(), &anchor);
  // Unlike light userdata, which is the pointer itself, SetUserData and RawSetUserData make a full
  // userdata holding a LuaUserDataBox, and the address sits in its pointer field.
  EXPECT_EQ(
      static_cast<Brindle::LuaUserDataBox*>(t["ru"].GetUserData())->pointer,
      &anchor);
  EXPECT_STREQ(t["copy"].GetString(), "str");
  EXPECT_EQ(t[6].GetInteger(), 7);

  // Removing keys.
  t.SetString("s", nullptr).SetNil(1).RawSetNil(key).Unregister("b");
  EXPECT_TRUE(t["s"].IsNil());
  EXPECT_TRUE(t[1].IsNil());
  EXPECT_TRUE(t[key].IsNil());
  EXPECT_TRUE(t["b"].IsNil());
}

TEST_F(TableAccessTest, SetUsesNewIndexRawSetDoesNot) {
  // The handler stores with rawset. A plain assignment in it would find the key still absent and
  // call the handler again without end.
  Run("log = {}; watched = setmetatable({}, {__newindex = function(t, k, v) "
      "log[#log + 1] = k; rawset(t, k, v) end})");
  LuaObject w = state->GetGlobal("watched");
  w.SetInteger("a", 1);
  w.RawSetInteger("b", 2);
  w.SetInteger(1, 3);
  // "b" is missing from the log because its store was raw; the reads below show that all the same
  // it reached the table.
  EXPECT_EQ(Eval("table.concat(log, ',')"), "a,1");
  EXPECT_EQ(w["a"].GetInteger(), 1);
  EXPECT_EQ(w["b"].GetInteger(), 2);

  // A raw store into a metatable's event field takes effect at once.
  LuaObject mt(state), t(state);
  mt.AssignNewTable(state);
  t.AssignNewTable(state);
  t.SetMetaTable(mt);
  EXPECT_TRUE(t.GetByName("anything_at_all").IsNil());  // caches "no __index"
  LuaObject fallback(state);
  fallback.AssignNewTable(state);
  // This store also makes the name an existing string, so the final read is not answered with nil
  // by the name probe.
  fallback.SetInteger("anything_at_all", 5);
  mt.RawSetObject("__index", fallback);
  EXPECT_EQ(t.GetByName("anything_at_all").GetInteger(), 5);
}

// Errors raised through handle operations unwind to the protected call
// the host wraps them in; the handles inside are released on the way.
TEST_F(TableAccessTest, ErrorsThroughHandlesAreCaughtByRunProtected) {
  Run("strict = setmetatable({}, {__newindex = function(t, k) "
      "error('no new fields: ' .. k) end})");
  // fn is a plain function pointer, so the lambdas below cannot capture anything and reach their
  // data through the LuaState they are given.
  struct Case {
    const char* what;
    void (*fn)(LuaState& s);
    const char* message;
  } cases[] = {
      {"newindex",
       [](LuaState& s) { s.GetGlobal("strict").SetNumber("width", 1); },
       "no new fields: width"},
      {"index nil",
       // ("print" exists as a string; an unknown name would give nil
       // without indexing at all)
       [](LuaState& s) { s.GetGlobal("missing").GetByName("print"); },
       "attempt to index a nil value"},
      {"raw nil key",
       [](LuaState& s) {
         // A handle bound to a state but never assigned holds nil. As the store is raw, the error
         // is about the key and not the one raised by the __newindex of strict.
         LuaObject nil(&s);
         s.GetGlobal("strict").RawSetNumber(nil, 1);
       },
       "table index is nil"},
      {"compare",
       [](LuaState& s) { s.LessThan(s.GetGlobals(), s.GetGlobals()); },
       "attempt to compare two table values"},
      {"C++ exception",
       [](LuaState&) { throw std::runtime_error("host failure"); },
       "host failure"},
  };
  for (const Case& c : cases) {
    int top = lua_gettop(L);
    int status = state->RunProtected(c.fn);
    EXPECT_NE(status, 0) << c.what;
    // A failed run leaves its message on top of the stack, for a C++ exception the text of what().
    // The pointer is used before the stack is cut back to top.
    const char* msg = lua_tostring(L, -1);
    ASSERT_NE(msg, nullptr) << c.what;
    EXPECT_NE(strstr(msg, c.message), nullptr) << c.what << ": " << msg;
    lua_settop(L, top);
  }
  int ran = 0;
  EXPECT_EQ(state->RunProtected([&](LuaState& s) {
    // The handle t ends with the function, but the new table stays reachable as a global and is
    // read again below.
    LuaObject t = s.GetGlobals().CreateTable("made_inside");
    t.SetInteger("x", 1);
    ran++;
  }),
            0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(state->GetGlobal("made_inside")["x"].GetInteger(), 1);
}

TEST_F(TableAccessTest, CreateTableStoresAndReturnsTheNewTable) {
  LuaObject g = state->GetGlobals();
  LuaObject a = g.CreateTable("config", 4, 2);
  LuaObject b = a.CreateTable(1);
  LuaObject key(state);
  key.AssignBoolean(state, true);
  LuaObject c = a.CreateTable(key);
  // The fields are set through the returned handles after the tables were stored. The script sees
  // 2 + 3 = 5 only if handle and stored value are the same table.
  b.SetInteger("depth", 2);
  c.SetInteger("depth", 3);
  EXPECT_EQ(Eval("config[1].depth + config[true].depth"), "5");
}

// ---------------------------------------------------------------------------
// Paths

TEST_F(TableAccessTest, LookupPaths) {
  // The list holds both the integer key 2 and the string key '2', so a path ending in 2 shows
  // which of them is taken.
  Run("cfg = {window = {size = {640, 480}, title = 'main'}, "
      "list = {'a', 'b', ['2'] = 'string key'}, [7] = {x = 'seven'}, "
      "[0] = 'zero'}");
  LuaObject g = state->GetGlobals();
  // 4294967303 is 2^32 + 7: cut to 32 bits it would become 7 and wrongly find 'seven'. 1e400 is
  // beyond the range of a double. An empty path and an empty last segment give nil, not the table
  // reached so far.
  struct Case {
    const char* path;
    const char* expect;  // null: nil
  } cases[] = {
      {"cfg.window.title", "main"},
      {"cfg.list.2", "b"},  // a numeral is an integer key
      {"cfg.7.x", "seven"},
      {"cfg.0x7.x", "seven"},
      {"cfg.0", "zero"},
      // Numerals beyond the int range are keys of their own value.
      {"cfg.4294967303.x", nullptr},
      {"cfg.1e400", nullptr},
      {"cfg.missing.title", nullptr},
      {"cfg.window.title.more", nullptr},  // a string is no table
      {"cfg.nonexistent_segment_name", nullptr},
      {"", nullptr},
      {"cfg.", nullptr},
  };
  for (const Case& c : cases) {
    LuaObject v = g.Lookup(c.path);
    if (c.expect == nullptr)
      EXPECT_TRUE(v.IsNil()) << c.path;
    else
      EXPECT_STREQ(v.GetString(), c.expect) << c.path;
  }
  EXPECT_EQ(g.Lookup("cfg.window.size.2").GetInteger(), 480);
  // A single segment of 300 characters that is no key has to end in nil just like a short one.
  std::string longPath(300, 'x');
  EXPECT_TRUE(g.Lookup(("cfg." + longPath).c_str()).IsNil());
}

// ---------------------------------------------------------------------------
// Registration

int CountArgs(lua_State* L) {
  // A C function starts with only its arguments on the stack, so the height at entry is their
  // number.
  lua_pushnumber(L, lua_gettop(L));
  return 1;
}

// Returns the two values the host bound, then whether upvalue 1 is a userdata. Register and
// PushCClosure use the same layout, so it serves the tests of both.
int StateCallback(LuaState* s) {
  lua_State* L = s->GetCState();
  // Upvalue 1 holds the function block; the host's values follow.
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, lua_upvalueindex(3));
  lua_pushboolean(L, lua_isuserdata(L, lua_upvalueindex(1)));
  return 3;
}

int PlainState(LuaState* s) {
  // The height is taken before the text is pushed, so it counts just the caller's arguments.
  s->PushFString("called with %d", lua_gettop(s->GetCState()));
  return 1;
}

TEST_F(TableAccessTest, RegisterUpvalueLayout) {
  LuaObject g = state->GetGlobals();
  // The parameter type of the function picks the form: one taking lua_State* is stored without an
  // extra upvalue, one taking LuaState* gets a function block as upvalue 1.
  g.Register("count", CountArgs);
  g.Register("plain", PlainState);
  lua_pushstring(L, "first");
  lua_pushstring(L, "second");
  // The count names the values on top of the stack that become upvalues. Register takes them off,
  // so the height is back at 0.
  g.Register("withups", StateCallback, 2);
  EXPECT_EQ(lua_gettop(L), 0);
  lua_pushnumber(L, 1);
  g.Register("cwithup", CountArgs, 1);
  EXPECT_EQ(lua_gettop(L), 0);

  EXPECT_EQ(Eval("count(1, 2, 3)"), "3");
  EXPECT_EQ(Eval("plain(1, 2)"), "called with 2");
  EXPECT_EQ(Eval("select('#', withups())"), "3");
  EXPECT_EQ(Eval("table.concat({withups()}, ',', 1, 2)"), "first,second");
  EXPECT_EQ(Eval("tostring(select(3, withups()))"), "true");
  // For LuaState functions the block is counted as well: "withups" has 1 + 2 = 3. "cwithup" is a
  // plain C function and has only its own 1.
  struct Case {
    const char* name;
    int nups;
  } cases[] = {{"count", 0}, {"plain", 1}, {"withups", 3}, {"cwithup", 1}};
  for (const Case& c : cases) {
    LuaObject f = g[c.name];
    ASSERT_TRUE(f.IsCFunction()) << c.name;
    f.Push();
    int n = 0;
    // Past the last upvalue lua_getupvalue returns null and pushes nothing, so the pop belongs
    // inside the loop.
    while (lua_getupvalue(L, -1, n + 1) != nullptr) {
      lua_pop(L, 1);
      n++;
    }
    lua_pop(L, 1);
    EXPECT_EQ(n, c.nups) << c.name;
  }
  g["plain"].Push();
  lua_getupvalue(L, -1, 1);
  EXPECT_EQ(lua_objlen(L, -1), sizeof(Brindle::StateFunction));
  lua_pop(L, 2);
}

TEST_F(TableAccessTest, PushCClosureAndCallgate) {
  lua_pushstring(L, "first");
  lua_pushstring(L, "second");
  // The closure takes the place of its two upvalues, which is why it ends up at index 1.
  LuaStackObject f = state->PushCClosure(StateCallback, 2);
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(f.GetIndex(), 1);
  EXPECT_TRUE(f.IsCFunction());
  lua_call(L, 0, 3);
  EXPECT_STREQ(lua_tostring(L, 1), "first");
  EXPECT_STREQ(lua_tostring(L, 2), "second");
  lua_settop(L, 0);

  Callgate::Push(L, PlainState);
  lua_pushnumber(L, 1);
  lua_call(L, 1, 1);
  EXPECT_STREQ(lua_tostring(L, -1), "called with 1");
  // The TypeWrapper argument carries no data; its type tells Get what to convert the stack value
  // to.
  LuaObject got = Callgate::Get(Callgate::TypeWrapper<LuaObject>(), L, -1);
  EXPECT_STREQ(got.GetString(), "called with 1");
  // got is a handle and not a stack position, so its string outlives the clearing and can be
  // pushed again.
  lua_settop(L, 0);
  Callgate::Push(L, got);
  EXPECT_STREQ(lua_tostring(L, 1), "called with 1");
  lua_settop(L, 0);

  LuaStackObject s = state->PushFString("%s=%d", "x", 5);
  EXPECT_STREQ(s.GetString(), "x=5");
  lua_settop(L, 0);
}

// ---------------------------------------------------------------------------
// Copies

TEST_F(TableAccessTest, CloneCopiesTablesAndSharesTheRest) {
  // The last entry has a fresh table as its key, which no script can name later; the check below
  // therefore searches for its value.
  Run("orig = setmetatable({1, 2, inner = {deep = {x = 1}}, f = print, "
      "u = io.stdout, [{}] = 'table key'}, {tag = 'mt'})");
  LuaObject orig = state->GetGlobal("orig");
  LuaObject copy = orig.Clone();
  state->GetGlobals().SetObject("copy", copy);
  EXPECT_EQ(Eval("tostring(copy ~= orig and copy.inner ~= orig.inner and "
                 "copy.inner.deep ~= orig.inner.deep)"),
            "true");
  EXPECT_EQ(Eval("tostring(copy.f == orig.f and copy.u == orig.u)"), "true");
  // The metatable is shared and not copied, as the next check by identity confirms.
  EXPECT_EQ(Eval("getmetatable(copy).tag"), "mt");
  EXPECT_EQ(Eval("tostring(getmetatable(copy) == getmetatable(orig))"), "true");
  EXPECT_EQ(Eval("copy[1] + copy[2] + copy.inner.deep.x"), "4");
  EXPECT_EQ(Eval("(function() for k, v in pairs(copy) do "
                 "if v == 'table key' then return 'found' end end end)()"),
            "found");
  // A value that is not a table has nothing to copy; Clone returns a handle on the same number.
  LuaObject n(state);
  n.AssignNumber(state, 3);
  EXPECT_EQ(n.Clone().GetNumber(), 3);
}

TEST_F(TableAccessTest, CloneKeepsCyclesAndShares) {
  Run("a = {name = 'a'}; b = {name = 'b', a = a}; a.b = b; a.self = a; "
      "a.shared1 = {v = 1}; a.shared2 = a.shared1");
  LuaObject a = state->GetGlobal("a");
  state->GetGlobals().SetObject("ca", a.Clone());
  // Each source table must map to one copy: ca.self leads to ca itself and ca.b.a back to it.
  // Copying at every reference would never end on such a cycle.
  EXPECT_EQ(Eval("tostring(ca ~= a and ca.self == ca and ca.b.a == ca and "
                 "ca.b ~= b and ca.b.name == 'b')"),
            "true");
  // Two references to one table become two references to one copy, which is still separate from
  // the original.
  EXPECT_EQ(Eval("tostring(ca.shared1 == ca.shared2 and "
                 "ca.shared1 ~= a.shared1)"),
            "true");
}

TEST_F(TableAccessTest, DeepCloneIntoAnotherUniverse) {
  // Of these ten entries seven arrive in the copy: n, s, w, b, sub, loop and the one at 2.5. The
  // function, the userdata and the entry with a table as key are left out.
  Run("src = {n = 1, s = 'text', w = wstring and L'wide' or 'wide', "
      "b = false, sub = {1, 2, {3}}, f = print, u = io.stdout, "
      "[{}] = 'table key', [2.5] = 'number key'}; src.loop = src");
  LuaObject src = state->GetGlobal("src");
  CountedUniverse other(true);
  {
    // The state the target handle is bound to decides where the copy is built, so out is made in
    // the other universe.
    LuaObject out(other.state());
    src.DeepClone(out);
    other.state()->GetGlobals().SetObject("copy", out);
    ASSERT_EQ(other.state()->DoString(
                  "assert(copy.n == 1 and copy.s == 'text' and "
                  "copy.b == false and copy.sub[3][1] == 3 and "
                  "copy[2.5] == 'number key' and copy.f == nil and "
                  "copy.u == nil and copy.loop == copy)\n"
                  "local n = 0 for k in pairs(copy) do n = n + 1 end\n"
                  "assert(n == 7, n)"),
              0)
        << lua_tostring(other.L(), -1);
    lua_settop(other.L(), 0);
    LuaObject plain(other.state());
    LuaObject s = src["s"];
    s.DeepClone(plain);
    EXPECT_EQ(plain.GetState(), other.state());
    EXPECT_STREQ(plain.GetString(), "text");
    LuaObject keep = plain;
    src["f"].DeepClone(plain);  // not plain data: unchanged
    EXPECT_STREQ(plain.GetString(), "text");
  }
  other.Close();
  // A handle cloned into itself ends up on a copy of what it held.
  LuaObject self = src;
  // Source and target are the same handle here, so what it holds must still be readable while the
  // copy is made. src keeps the original table for the comparison.
  self.DeepClone(self);
  EXPECT_NE(self.GetLuaPointer(), src.GetLuaPointer());
  EXPECT_STREQ(self["s"].GetString(), "text");
  EXPECT_EQ(self.Lookup("sub.3.1").GetInteger(), 3);
  // The copied loop has to point at the new table, not at the one src holds.
  EXPECT_EQ(self["loop"].GetLuaPointer(), self.GetLuaPointer());
}

// 100,000 nested tables: copies walk them without native recursion.
TEST_F(TableAccessTest, DeepNestingDoesNotOverflowTheStack) {
#ifdef BRINDLE_GC_TORTURE
  // A full collection per allocation over 200,000 live tables would take
  // hours; this test is about the native stack, not the collector.
  lua_gc(L, LUA_GCSTOP, 0);
#endif
  Run("deep = {} local t = deep for i = 1, 100000 do t.next = {} "
      "t = t.next end t.last = true");
  LuaObject deep = state->GetGlobal("deep");
  LuaObject c = deep.Clone();
  state->GetGlobals().SetObject("deepcopy", c);
  // Follows the copy with a loop and counts its links; last, set only on the innermost table,
  // shows that the end was copied too.
  EXPECT_EQ(Eval("(function() local t, n = deepcopy, 0 while t.next do "
                 "assert(t.next ~= deep) t = t.next n = n + 1 end "
                 "return tostring(n) .. tostring(t.last) end)()"),
            "100000true");
  LuaObject out(state);
  deep.DeepClone(out);
  EXPECT_TRUE(out.Lookup("next.next.next").IsTable());
  LuaObject dest(state);
  dest.AssignNewTable(state);
  // dest starts empty, so the merge has to bring over the entire chain; the count below must again
  // reach 100000.
  LuaHelper::MergeObjects(dest, deep, false);
  state->GetGlobals().SetObject("merged", dest);
  EXPECT_EQ(Eval("(function() local t, n = merged, 0 while t.next do "
                 "t = t.next n = n + 1 end return n end)()"),
            "100000");
}

// ---------------------------------------------------------------------------
// Table library calls

TEST_F(TableAccessTest, InsertRemoveSort) {
  LuaObject t(state);
  t.AssignNewTable(state);
  LuaObject v(state);
  for (int n : {5, 3, 9}) {
    v.AssignNumber(state, n);
    t.Insert(v);
  }
  v.AssignNumber(state, 1);
  // With a position the value is put there and the rest moves up: 5,3,9 becomes 1,5,3,9.
  t.Insert(1, v);
  // The global and t are the same table, so later changes through t show up in Eval without
  // storing it again.
  state->GetGlobals().SetObject("list", t);
  EXPECT_EQ(Eval("table.concat(list, ',')"), "1,5,3,9");
  t.Remove(2);
  EXPECT_EQ(Eval("table.concat(list, ',')"), "1,3,9");
  v.AssignNumber(state, 0);
  t.Insert(v);
  t.Sort();
  EXPECT_EQ(Eval("table.concat(list, ',')"), "0,1,3,9");

  // Failures are dropped and the stack height is restored.
  int top = lua_gettop(L);
  v.AssignNewTable(state);
  t.Insert(v);  // sort then compares a table with numbers
  t.Sort();
  EXPECT_EQ(lua_gettop(L), top);
  // From here on the global library table is replaced, first by an empty table and then by a
  // number. Checks with table.concat have to come before this point.
  Run("table = {}");
  t.Insert(v);
  t.Remove(1);
  EXPECT_EQ(lua_gettop(L), top);
  Run("table = 42");
  t.Sort();
  EXPECT_EQ(lua_gettop(L), top);
}

// ---------------------------------------------------------------------------
// Iteration

TEST_F(TableAccessTest, IteratorOrderArrayThenHash) {
  // Only one key lies outside the array part, since the order among several hash keys is not fixed
  // and could not be compared.
  Run("iter = {'a', 'b', 'c', x = 1}");
  LuaObject t = state->GetGlobal("iter");
  std::vector<std::string> seen;
  for (LuaTableIterator it(t); it; it.Next()) {
    // GetKey returns a reference, so the key is turned into text of its own before Next moves on.
    LuaObject& k = it.GetKey();
    seen.push_back(k.IsNumber() ? std::to_string(k.GetInteger())
                                : std::string(k.GetString()));
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "1");
  EXPECT_EQ(seen[1], "2");
  EXPECT_EQ(seen[2], "3");
  EXPECT_EQ(seen[3], "x");

  // Range-for gives the same walk; values can be updated in place.
  std::vector<std::string> ranged;
  for (auto& [key, value] : t.Pairs()) {
    ranged.push_back(key.IsNumber() ? std::to_string(key.GetInteger())
                                    : std::string(key.GetString()));
    // Storing to a key that already exists is allowed during a walk. Only x has a number as its
    // value, so only x changes.
    if (value.IsNumber()) t.SetNumber(key, 2);
  }
  EXPECT_EQ(ranged, seen);
  EXPECT_EQ(t["x"].GetInteger(), 2);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(TableAccessTest, IteratorEdgeCases) {
  LuaObject empty(state);
  empty.AssignNewTable(state);
  LuaTableIterator none(empty);
  EXPECT_FALSE(none.IsValid());
  int loops = 0;
  for (auto& entry : empty.Pairs()) {
    (void)entry;
    loops++;
  }
  EXPECT_EQ(loops, 0);

  Run("three = {10, 20, 30}");
  LuaObject t = state->GetGlobal("three");
  LuaTableIterator it(t);
  int n = 0;
  while (it) {
    n++;
    ++it;
  }
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(it.IsValid());
  EXPECT_EQ(it.GetValue().GetInteger(), 30);  // keeps the last entry
  // After the walk the iterator still holds the last entry; without this reset the next step would
  // go on from there and find the end again.
  it.Invalidate();
  ++it;  // starts again from the first entry
  EXPECT_TRUE(it.IsValid());
  EXPECT_EQ(it.GetKey().GetInteger(), 1);

  // With false the iterator is not moved to the first entry: it counts as valid while its key is
  // still nil, and the first Next fetches entry 1.
  LuaTableIterator lazy(t, false);
  EXPECT_TRUE(lazy.IsValid());
  EXPECT_TRUE(lazy.GetKey().IsNil());
  EXPECT_TRUE(lazy.Next());
  EXPECT_EQ(lazy.GetValue().GetInteger(), 10);

  // A handle without a state gives an iterator that is invalid from the start, so a loop over it
  // would not run.
  LuaObject detached;
  LuaTableIterator fromDetached(detached);
  EXPECT_FALSE(fromDetached.IsValid());

  // A key that is not in the table is an error of the walk.
  LuaObject key(state), value(state);
  key.AssignString(state, "not a key of three");
  // The error unwinds as a Lua error, so the call needs the protected run around it, which turns
  // it into a status and a message.
  int status = state->RunProtected(
      [&](LuaState& s) { Brindle::BrindleH_next(&s, &t, &key, &value); });
  EXPECT_EQ(status, LUA_ERRRUN);
  EXPECT_NE(strstr(lua_tostring(L, -1), "invalid key to 'next'"), nullptr);
  lua_settop(L, 0);
}

// Assigning nil to visited fields during a walk is allowed; a table
// reorganised by new keys makes the next step find the current key again.
TEST_F(TableAccessTest, IteratorSurvivesChangesDuringTheWalk) {
  Run("walked = {1, 2, 3, a = 1, b = 2, c = 3, d = 4}");
  LuaObject t = state->GetGlobal("walked");
  int visited = 0;
  for (LuaTableIterator it(t); it; it.Next()) {
    // Only the current entry is cleared, and its key still serves to find the next one. All 3
    // array and 4 named entries are visited, hence 7.
    t.SetNil(it.GetKey());
    visited++;
  }
  EXPECT_EQ(visited, 7);
  EXPECT_EQ(t.GetTableCount(), 0);

  Run("grown = {a = 1, b = 2, c = 3}");
  LuaObject g = state->GetGlobal("grown");
  LuaTableIterator it(g);
  ASSERT_TRUE(it.IsValid());
  for (int i = 1; i <= 100; i++) g.SetInteger(1000 + i, i);  // rehash
  int steps = 0;
  while (it.Next()) steps++;
  EXPECT_GT(steps, 0);
  // One entry was visited before the growth, which leaves at most 2 old and 100 new ones. The
  // exact number depends on where the current key lands, so only bounds are checked.
  EXPECT_LE(steps, 102);
}

// ---------------------------------------------------------------------------
// Lookup helpers

TEST_F(TableAccessTest, HelperLookupsWithDefaults) {
  Run("opts = {flag = true, int = 2.9, strnum = '5', f = 0.5, "
      "name = 'n', wide = wstring and L'w' or nil, 'first', 7}");
  LuaObject o = state->GetGlobal("opts");
  int anchor;
  EXPECT_TRUE(LuaHelper::GetBoolean(o, "flag", true, false));
  // A number is not taken as a boolean, so the default is returned; the line above has the
  // opposite default and so proves that the field was read.
  EXPECT_TRUE(LuaHelper::GetBoolean(o, "int", true, true));
  // The fraction is dropped, 2.9 becomes 2. The string '5' in the next line is not converted, so
  // its default -7 comes back.
  EXPECT_EQ(LuaHelper::GetInteger(o, "int", true, 0), 2);
  EXPECT_EQ(LuaHelper::GetInteger(o, "strnum", true, -7), -7);
  EXPECT_EQ(LuaHelper::GetInteger(o, 2, false, 0), 7);
  EXPECT_EQ(LuaHelper::GetFloat(o, "f", true, 0), 0.5f);
  EXPECT_EQ(LuaHelper::GetFloat(o, "absent_name_zq", true, 3.0f), 3.0f);
  EXPECT_STREQ(LuaHelper::GetString(o, "name", true, "d"), "n");
  EXPECT_STREQ(LuaHelper::GetString(o, "int", true, "d"), "d");
  // The field is a wide string, or absent where wstring is not defined; the default is right in
  // both cases.
  EXPECT_STREQ(LuaHelper::GetString(o, "wide", true, "d"), "d");
  EXPECT_STREQ(LuaHelper::GetString(o, 1, true, "d"), "first");
  EXPECT_EQ(LuaHelper::GetLightUserData(o, "flag", true, &anchor), &anchor);
  // GetTable does not check the type: it returns the string stored there, and nil for an absent
  // key.
  EXPECT_TRUE(LuaHelper::GetTable(o, "name").IsString());
  EXPECT_TRUE(LuaHelper::GetTable(o, 99).IsNil());

  // A detached handle gives every default.
  LuaObject none;
  EXPECT_EQ(LuaHelper::GetInteger(none, "int", true, 4), 4);
  EXPECT_STREQ(LuaHelper::GetString(none, 1, true, "d"), "d");
  // GetTable takes no default, so a detached handle gives back another detached one, whose state
  // is null.
  EXPECT_EQ(LuaHelper::GetTable(none, "name").GetState(), nullptr);
}

// ---------------------------------------------------------------------------
// Merging

TEST_F(TableAccessTest, MergeObjectsSameUniverse) {
  Run("dst = {keep = 'old', nested = {a = 1}, scalar = 5}; "
      "src = {keep = 'new', add = 'added', nested = {b = 2}, scalar = {x = "
      "1}}");
  LuaObject dst = state->GetGlobal("dst");
  LuaObject src = state->GetGlobal("src");
  // With false, existing values win: keep stays 'old' and scalar stays 5, add is new, and the two
  // nested tables are joined to hold both a and b.
  LuaHelper::MergeObjects(dst, src, false);
  EXPECT_EQ(Eval("dst.keep .. dst.add .. dst.nested.a .. dst.nested.b .. "
                 "dst.scalar"),
            "oldadded125");
  // With true the source wins, working on the result of the first merge. nested is replaced as a
  // whole, so a is gone, and scalar becomes a table.
  LuaHelper::MergeObjects(dst, src, true);
  EXPECT_EQ(Eval("dst.keep .. tostring(dst.nested.a) .. dst.nested.b .. "
                 "dst.scalar.x"),
            "newnil21");
  // The replacing table is a copy, so later changes to dst do not reach src.
  EXPECT_EQ(Eval("tostring(dst.nested ~= src.nested)"), "true");

  // A source that reaches itself merges once and keeps the cycle.
  Run("cyc = {v = 1}; cyc.me = cyc; into = {}");
  LuaObject into = state->GetGlobal("into");
  LuaHelper::MergeObjects(into, state->GetGlobal("cyc"), false);
  // The source's reference to itself becomes a reference to the destination, not to cyc or to a
  // second copy.
  EXPECT_EQ(Eval("tostring(into.me == into and into.v == 1)"), "true");
}

TEST_F(TableAccessTest, MergeObjectsAcrossUniverses) {
  CountedUniverse other(true);
  ASSERT_EQ(other.state()->DoString(
                "src = {n = 1, s = 'str', t = {x = 2}, f = print, "
                "u = io.stdout, [print] = 'function key', [true] = 'yes'}; "
                "src.t.loop = src.t"),
            0);
  lua_settop(other.L(), 0);
  {
    LuaObject src = other.state()->GetGlobal("src");
    LuaObject dst(state);
    dst.AssignNewTable(state);
    LuaHelper::MergeObjects(dst, src, false);
    state->GetGlobals().SetObject("merged", dst);
    // Numbers, strings and tables are rebuilt in the destination universe, and the boolean key
    // keeps its entry: 1, str, 2, yes.
    EXPECT_EQ(Eval("merged.n .. merged.s .. merged.t.x .. merged[true]"),
              "1str2yes");
    EXPECT_EQ(Eval("tostring(merged.f == nil and merged.u == nil and "
                   "merged.t.loop == merged.t)"),
              "true");
    // The source has seven entries. f and u are dropped for their values and the entry under print
    // for its key, which leaves n, s, t and true.
    EXPECT_EQ(Eval("(function() local n = 0 for _ in pairs(merged) do "
                   "n = n + 1 end return n end)()"),
              "4");
  }
  other.Close();
}

}  // namespace
