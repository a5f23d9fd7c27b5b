// Host-side tests of the auxiliary library and of the parts of the base
// library a script cannot observe (what print writes).  Each test runs in a
// universe over a counting allocator, so each one also checks that closing
// the universe hands back every byte.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

// Bytes the universe holds at the moment. Its address goes to lua_newstate as the allocator's user
// data, so every call for that universe updates the same count.
struct AllocCounter {
  size_t live = 0;
};

// Follows the lua_Alloc protocol: a new block comes with a null ptr and osize 0, a resize carries
// the old size, and nsize 0 frees. The count is right as long as the library passes the same osize
// it was last granted.
void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize,
                    const char*, unsigned) {
  AllocCounter* c = static_cast<AllocCounter*>(ud);
  if (nsize == 0) {
    free(ptr);
    c->live -= osize;
    return nullptr;
  }
  void* p = realloc(ptr, nsize);
  // The subtraction is unsigned and may wrap, but the sum still comes out right: shrinking from
  // 100 to 40 lowers live by 60. When realloc fails the old block is still allocated, so the count
  // stays as it was.
  if (p != nullptr) c->live += nsize - osize;
  return p;
}

// The library's wide functions take unsigned short, while u"" literals are char16_t. The cast
// copies nothing, so the result lives only as long as s.
const unsigned short* W(const char16_t* s) {
  return reinterpret_cast<const unsigned short*>(s);
}

// Copies by length instead of stopping at a zero unit, so a result with embedded zeros would
// compare in full.
std::u16string WStr(const unsigned short* s, size_t len) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), len);
}

// C functions the scripts call to reach the argument checks.
int CheckNumber(lua_State* L) {
  // A failed check raises a Lua error and does not return, so the push happens for accepted
  // arguments alone. Pushing the converted value lets the script see what the check made of it, as
  // in '0' becoming 0.
  lua_pushnumber(L, luaL_checknumber(L, 1));
  return 1;
}
int CheckInteger(lua_State* L) {
  lua_pushinteger(L, luaL_checkinteger(L, 1));
  return 1;
}
int CheckString(lua_State* L) {
  luaL_checkstring(L, 1);
  // The string check converts a number in its own stack slot. Returning slot 1 itself therefore
  // shows that conversion; settop also drops extra arguments.
  lua_settop(L, 1);
  return 1;
}
int CheckBoolean(lua_State* L) {
  lua_pushinteger(L, luaL_checkboolean(L, 1));
  return 1;
}
int OptBoolean(lua_State* L) {
  // The default 7 is neither 0 nor 1, so a result of 7 can come only from the default, not from a
  // converted boolean.
  lua_pushinteger(L, luaL_optboolean(L, 1, 7));
  return 1;
}
int CheckOption(lua_State* L) {
  // The NULL entry ends the list. The result is a zero-based position, so "gamma" gives 2 and a
  // missing argument takes the default "beta", which gives 1.
  static const char* const kOptions[] = {"alpha", "beta", "gamma", NULL};
  lua_pushinteger(L, luaL_checkoption(L, 1, "beta", kOptions));
  return 1;
}
int CheckWide(lua_State* L) {
  size_t len;
  // The length counts 16-bit units. A number is accepted and measured as text, which is why 12.5
  // gives 4.
  luaL_checklwstring(L, 1, &len);
  lua_pushinteger(L, (lua_Integer)len);
  return 1;
}
int CheckAny(lua_State* L) {
  luaL_checkany(L, 1);
  return 0;
}
int CheckTable(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  return 0;
}
int CheckUdata(lua_State* L) {
  // Compares the argument's metatable with the one registered as "Widget", which SetUp must have
  // created before any script runs.
  luaL_checkudata(L, 1, "Widget");
  lua_pushliteral(L, "widget");
  return 1;
}
// As a method: argument 2 is the first visible argument.
int MethodNumber(lua_State* L) {
  // The receiver is checked first, so obj.m(5, 1) fails on argument 1 although its second argument
  // is a good number.
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushnumber(L, luaL_checknumber(L, 2));
  return 1;
}
int NewWidget(lua_State* L) {
  lua_newuserdata(L, 4);
  // Pushes the registered metatable above the new userdata; lua_setmetatable then pops it, leaving
  // the userdata on top as the result.
  luaL_getmetatable(L, "Widget");
  lua_setmetatable(L, -2);
  return 1;
}
int RaiseFormatted(lua_State* L) {
  // luaL_error puts the position of the calling script line in front of the text, so a call on the
  // third line gives "t:3: ...".
  return luaL_error(L, "failed %d times with %s", 3, "style");
}

// Gives each test a fresh universe with the standard libraries, the check functions as globals and
// a "Widget" metatable. A test may change globals freely, since the next one starts from a new
// state.
class AuxLib : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(CountingAlloc, &counter);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    static const luaL_Reg kChecks[] = {{"num", CheckNumber},
                                       {"int", CheckInteger},
                                       {"str", CheckString},
                                       {"bool", CheckBoolean},
                                       {"optbool", OptBoolean},
                                       {"opt", CheckOption},
                                       {"wstr", CheckWide},
                                       {"any", CheckAny},
                                       {"tab", CheckTable},
                                       {"udata", CheckUdata},
                                       {"widget", NewWidget},
                                       {"raise", RaiseFormatted},
                                       {NULL, NULL}};
    // With a NULL library name luaL_register fills the table on top of the stack. Pushing the
    // globals table first is what turns the entries into global functions.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    luaL_register(L, NULL, kChecks);
    lua_pop(L, 1);
    luaL_newmetatable(L, "Widget");
    // The registry keeps the metatable alive after this pop, and the test starts with an empty
    // stack.
    lua_pop(L, 1);
  }
  void TearDown() override {
    // Closing has to come before the count is read, because live objects are released only here.
    lua_close(L);
    EXPECT_EQ(counter.live, 0u) << "bytes not returned by lua_close";
  }

  // Runs code as chunk "t"; returns "ok" followed by each result, or the
  // error message.
  std::string Run(const char* code) {
    // Results are whatever lies above this mark, so a caller may hold values on the stack across
    // Run; the mark is restored on success and on failure.
    int top = lua_gettop(L);
    int status = luaL_loadbuffer(L, code, strlen(code), "=t");
    // The call is made only if the chunk compiled. Either failure leaves its message on top, so
    // one branch below serves both.
    if (status == 0) status = lua_pcall(L, 0, LUA_MULTRET, 0);
    std::string out;
    if (status == 0) {
      out = "ok";
      for (int i = top + 1; i <= lua_gettop(L); i++) {
        out += " ";
        const char* s = lua_tostring(L, i);
        // lua_tostring gives null for a boolean, so its name is filled in here; other values
        // without a text form fall back to their type name.
        if (lua_isboolean(L, i)) s = lua_toboolean(L, i) ? "true" : "false";
        out += s ? s : luaL_typename(L, i);
      }
    } else {
      // The text is copied into out before lua_settop drops the value, since the pointer is good
      // only while the Lua string is alive.
      const char* s = lua_tostring(L, -1);
      out = s ? s : "(no message)";
    }
    lua_settop(L, top);
    return out;
  }

  AllocCounter counter;
  lua_State* L = nullptr;
};

TEST_F(AuxLib, ArgumentChecksAndTheirMessages) {
  // Expected text is the exact output of Run. The chunk name "=t" is shown without its '=', hence
  // "t:1:". Among the rows, -3.9 truncates toward zero to -3, and bool(0) gives 1 because in Lua
  // only nil and false count as false.
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      {"return num(2.5)", "ok 2.5"},
      {"return num('0')", "ok 0"},
      {"return num(0)", "ok 0"},
      {"return num('x')",
       "t:1: bad argument #1 to 'num' (number expected, got string)"},
      {"return num()",
       "t:1: bad argument #1 to 'num' (number expected, got no value)"},
      {"return num(L'1')", "ok 1"},
      {"return num(L'x')",
       "t:1: bad argument #1 to 'num' (number expected, got wstring)"},
      {"return int('10')", "ok 10"},
      {"return int(-3.9)", "ok -3"},
      {"return int({})",
       "t:1: bad argument #1 to 'int' (number expected, got table)"},
      {"return str(12)", "ok 12"},
      {"return str(true)",
       "t:1: bad argument #1 to 'str' (string expected, got boolean)"},
      {"return str(L'w')",
       "t:1: bad argument #1 to 'str' (string expected, got wstring)"},
      {"return bool(false)", "ok 0"},
      {"return bool(true)", "ok 1"},
      {"return bool(0)", "ok 1"},
      {"return bool({})", "ok 1"},
      {"return bool(nil)",
       "t:1: bad argument #1 to 'bool' (boolean expected, got nil)"},
      {"return bool()",
       "t:1: bad argument #1 to 'bool' (boolean expected, got no value)"},
      {"return optbool()", "ok 7"},
      {"return optbool(nil)", "ok 7"},
      {"return optbool(false)", "ok 0"},
      {"return opt('gamma')", "ok 2"},
      {"return opt()", "ok 1"},
      {"return opt('delta')",
       "t:1: bad argument #1 to 'opt' (invalid option 'delta')"},
      {"return opt(1)", "t:1: bad argument #1 to 'opt' (invalid option '1')"},
      {"return wstr(L'abc')", "ok 3"},
      {"return wstr(12.5)", "ok 4"},
      {"return wstr('abc')",
       "t:1: bad argument #1 to 'wstr' (wstring expected, got string)"},
      {"return wstr({})",
       "t:1: bad argument #1 to 'wstr' (wstring expected, got table)"},
      {"any(nil) return 1", "ok 1"},
      {"any()", "t:1: bad argument #1 to 'any' (value expected)"},
      {"tab(1)", "t:1: bad argument #1 to 'tab' (table expected, got number)"},
      {"return udata(widget())", "ok widget"},
      {"return udata(newproxy())",
       "t:1: bad argument #1 to 'udata' (Widget expected, got userdata)"},
      {"return udata(1)",
       "t:1: bad argument #1 to 'udata' (Widget expected, got number)"},
      {"\n\nraise()", "t:3: failed 3 times with style"},
      // A local function value has a local name.
      {"local f = num\nlocal x = f('x')",
       "t:2: bad argument #1 to 'f' (number expected, got string)"},
      // Called through pcall there is no name and no script position.
      {"local ok, m = pcall(num, 'x') return m",
       "ok bad argument #1 to '?' (number expected, got string)"},
  };
  // The code is streamed into the failure text so that a failing row can be told from the others.
  for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.expected) << c.code;
}

// In obj:m(4) the table is argument 1 and the 4 is argument 2, so a failure on argument 2 is
// reported as #1. In obj.m(5, 1) the receiver is written out and counts, so numbering is
// unchanged.
TEST_F(AuxLib, MethodCallsDoNotCountSelf) {
  lua_newtable(L);
  lua_pushcfunction(L, MethodNumber);
  lua_setfield(L, -2, "m");
  lua_setglobal(L, "obj");
  EXPECT_EQ(Run("return obj:m(4)"), "ok 4");
  EXPECT_EQ(Run("return obj:m('x')"),
            "t:1: bad argument #1 to 'm' (number expected, got string)");
  EXPECT_EQ(Run("return obj.m(5, 1)"),
            "t:1: bad argument #1 to 'm' (table expected, got number)");
  // A bad receiver of a method call.
  lua_newtable(L);
  lua_pushcfunction(L, CheckNumber);
  lua_setfield(L, -2, "n");
  lua_setglobal(L, "bad");
  // Argument 1 is the receiver itself. Taking self out of the count would leave argument 0, so the
  // message speaks of a bad self instead of a number.
  EXPECT_EQ(Run("return bad:n()"),
            "t:1: calling 'n' on bad self (number expected, got table)");
}

int ArgErrorFromHost(lua_State* L) {
  // Raises instead of returning; the return form merely satisfies the signature. No second
  // argument need exist for it to be reported.
  return luaL_argerror(L, 2, "custom detail");
}

TEST_F(AuxLib, ArgumentErrorWithoutCallerInformation) {
  // The host calls the function directly, so there is no call instruction to take a name from and
  // no script line to prefix. That is why the message has '?' and starts without a position.
  lua_pushcfunction(L, ArgErrorFromHost);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "bad argument #2 to '?' (custom detail)");
  lua_pop(L, 1);
}

int CheckStackHuge(lua_State* L) {
  // A million slots is beyond what a Lua stack may grow to, so the request fails by its size and
  // not by running out of memory.
  luaL_checkstack(L, 1000000, "too many things");
  return 0;
}

TEST_F(AuxLib, CheckStackFailureMessage) {
  lua_pushcfunction(L, CheckStackHuge);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "stack overflow (too many things)");
  lua_pop(L, 1);
}

TEST_F(AuxLib, OptionalArgumentsGiveTheirDefaults) {
  // The calls below use absolute positions, so the stack must start empty: slot 1 holds nil and
  // slot 2 does not exist. Both cases have to yield the default.
  lua_settop(L, 0);
  lua_pushnil(L);
  // Starts at a value neither call should produce, so the 4 and the 0 below prove that len was
  // written. A NULL default reports length 0.
  size_t len = 99;
  EXPECT_STREQ(luaL_optlstring(L, 1, "dflt", &len), "dflt");
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(luaL_optlstring(L, 1, NULL, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(luaL_optnumber(L, 2, 1.5), 1.5);
  EXPECT_EQ(luaL_optinteger(L, 1, -4), -4);
  // This fills slot 2, which was absent a moment ago, so the given value now wins over the default
  // and is converted from text.
  lua_pushstring(L, "7");
  EXPECT_EQ(luaL_optinteger(L, 2, -4), 7);
  lua_settop(L, 0);
}

TEST_F(AuxLib, ReferencesReuseTheLastFreedFirst) {
  lua_newtable(L);
  // An absolute index stays right while values are pushed and popped above the table.
  int t = lua_gettop(L);
  lua_pushnil(L);
  EXPECT_EQ(luaL_ref(L, t), LUA_REFNIL);
  EXPECT_EQ(lua_gettop(L), t) << "nil is popped";
  lua_rawgeti(L, t, 1);
  EXPECT_TRUE(lua_isnil(L, -1)) << "nil is not stored";
  lua_pop(L, 1);

  for (int i = 1; i <= 5; i++) {
    lua_pushinteger(L, i * 10);
    // At the call the value is on top and the table just below it, at -2. luaL_ref must resolve
    // that index before popping, or it would store into the wrong slot.
    EXPECT_EQ(luaL_ref(L, -2), i) << "relative table index";
  }
  // Freed references form a last-in, first-out list. Freeing 3 and then 5 makes the next
  // references 5 and then 3; with the list empty, the one after that is the new number 6.
  luaL_unref(L, t, 3);
  luaL_unref(L, t, 5);
  luaL_unref(L, t, LUA_NOREF);   // ignored
  luaL_unref(L, t, LUA_REFNIL);  // ignored
  lua_pushliteral(L, "a");
  EXPECT_EQ(luaL_ref(L, t), 5);
  lua_pushliteral(L, "b");
  EXPECT_EQ(luaL_ref(L, t), 3);
  lua_pushliteral(L, "c");
  EXPECT_EQ(luaL_ref(L, t), 6);
  lua_rawgeti(L, t, 5);
  EXPECT_STREQ(lua_tostring(L, -1), "a");
  lua_rawgeti(L, t, 3);
  EXPECT_STREQ(lua_tostring(L, -1), "b");
  lua_rawgeti(L, t, 4);
  EXPECT_EQ(lua_tointeger(L, -1), 40) << "untouched reference";
  lua_settop(L, 0);

  // The registry through its pseudo-index.
  lua_pushliteral(L, "kept");
  int r = luaL_ref(L, LUA_REGISTRYINDEX);
  // The libraries may already hold registry references, so the exact number is not fixed. What can
  // be checked is that it is positive and, once freed, handed out again.
  EXPECT_GT(r, 0);
  lua_getref(L, r);
  EXPECT_STREQ(lua_tostring(L, -1), "kept");
  lua_pop(L, 1);
  lua_unref(L, r);
  lua_pushliteral(L, "again");
  EXPECT_EQ(luaL_ref(L, LUA_REGISTRYINDEX), r);
}

TEST_F(AuxLib, BufferLongerThanItsStorage) {
  std::string text;
  for (int i = 0; i < 1300; i++) text += (char)('a' + i % 26);
  luaL_Buffer b;
  int top = lua_gettop(L);
  luaL_buffinit(L, &b);
  // The text goes in as 700 characters, one '#', and the remaining 600, so the result has 1301.
  // All three ways of adding must keep their order across spills.
  luaL_addlstring(&b, text.data(), 700);
  luaL_addchar(&b, '#');
  luaL_addstring(&b, text.c_str() + 700);
  // Until this call, values above top may be pieces that belong to the buffer. It joins them and
  // leaves a single string in their place.
  luaL_pushresult(&b);
  EXPECT_EQ(lua_gettop(L), top + 1) << "one result";
  size_t len;
  const char* s = lua_tolstring(L, -1, &len);
  EXPECT_EQ(std::string(s, len), text.substr(0, 700) + "#" + text.substr(700));
  lua_settop(L, top);

  // An empty buffer gives the empty string.
  luaL_buffinit(L, &b);
  luaL_pushresult(&b);
  EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
  EXPECT_EQ(lua_objlen(L, -1), 0u);
  lua_settop(L, top);

  // The C-module idiom: write into the storage, then account for it.
  luaL_buffinit(L, &b);
  for (int i = 0; i < 3; i++) {
    // Each round asks for room for a full LUAL_BUFFERSIZE, so earlier content has to be moved out
    // first. The bytes written count only once luaL_addsize is called.
    char* p = luaL_prepbuffer(&b);
    memset(p, 'x' + i, LUAL_BUFFERSIZE);
    luaL_addsize(&b, LUAL_BUFFERSIZE);
  }
  luaL_pushresult(&b);
  s = lua_tolstring(L, -1, &len);
  ASSERT_EQ(len, 3u * LUAL_BUFFERSIZE);
  // Each round wrote its own letter, so these three positions show the first byte, the start of
  // the second round and the last byte of the third in their places.
  EXPECT_EQ(s[0], 'x');
  EXPECT_EQ(s[LUAL_BUFFERSIZE], 'y');
  EXPECT_EQ(s[3 * LUAL_BUFFERSIZE - 1], 'z');
  lua_settop(L, top);
}

// Pieces that do not fit the storage wait on the Lua stack, counted in b.lvl. The test adds 4000
// values and checks that merging keeps that count low instead of letting it grow with the input.
TEST_F(AuxLib, ManyValuesKeepFewPiecesOnTheStack) {
  int top = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  std::string expected;
  int most = 0;
  for (int i = 0; i < 4000; i++) {
    // Values of growing size, some larger than the free storage.
    std::string piece(1 + (i * 37) % 700, (char)('A' + i % 26));
    expected += piece;
    lua_pushlstring(L, piece.data(), piece.size());
    // Takes the value on top of the stack, so nothing else may be pushed between the push above
    // and this call.
    luaL_addvalue(&b);
    if (b.lvl > most) most = b.lvl;
    // Checked on every round: the stack holds exactly the pieces the buffer counts. It is an
    // ASSERT because later additions rely on that balance.
    ASSERT_EQ(lua_gettop(L), top + b.lvl);
  }
  EXPECT_LE(most, 24) << "pieces are merged as they come";
  lua_pushinteger(L, 42);  // numbers are added as text
  luaL_addvalue(&b);
  expected += "42";
  lua_newtable(L);  // a table adds nothing
  luaL_addvalue(&b);
  luaL_pushresult(&b);
  size_t len;
  const char* s = lua_tolstring(L, -1, &len);
  EXPECT_EQ(std::string(s, len), expected);
  lua_settop(L, top);
}

TEST_F(AuxLib, WideBufferSpillsEvery256Units) {
  int top = lua_gettop(L);
  std::vector<unsigned short> units(600);
  // The units run from 0x400 to 0x657. They are all different and need more than 8 bits, so a
  // lost, moved or narrowed unit changes the comparison.
  for (size_t i = 0; i < units.size(); i++)
    units[i] = (unsigned short)(0x400 + i);
  luaL_Buffer b;
  luaL_wbuffinit(L, &b);
  EXPECT_EQ(b.is_wide, 1);
  luaL_addlwstring(&b, units.data(), 256);
  EXPECT_EQ(b.lvl, 0) << "256 units fit in the storage";
  luaL_addlwstring(&b, units.data() + 256, 1);
  EXPECT_EQ(b.lvl, 1) << "the 257th unit spills";
  luaL_pushresult(&b);
  size_t len;
  const unsigned short* ws = lua_tolwstring(L, -1, &len);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(WStr(ws, len), WStr(units.data(), 257));
  lua_settop(L, top);

  luaL_wbuffinit(L, &b);
  // The first 256 units spill and 44 stay in the storage. The next 300 then have to be joined
  // after those 44 without a gap or a swap.
  luaL_addlwstring(&b, units.data(), 300);
  EXPECT_EQ(b.lvl, 1) << "300 units spill exactly once";
  luaL_addlwstring(&b, units.data() + 300, 300);
  luaL_addwstring(&b, W(u"!"));
  luaL_pushresult(&b);
  ws = lua_tolwstring(L, -1, &len);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(WStr(ws, len), WStr(units.data(), 600) + u"!");
  lua_settop(L, top);
}

TEST_F(AuxLib, WideBufferValues) {
  int top = lua_gettop(L);
  luaL_Buffer b;
  luaL_wbuffinit(L, &b);
  lua_pushwstring(L, W(u"ab"));
  luaL_addvalue(&b);
  // A number is added as wide text, here the four units "12.5".
  lua_pushnumber(L, 12.5);
  luaL_addvalue(&b);
  lua_pushliteral(L, "8-bit text adds nothing");
  luaL_addvalue(&b);
  // At this point six units, "ab12.5", are pending. A value of 400 units cannot fit beside them,
  // so the pending text must be placed ahead of it for the order to hold.
  std::u16string big(400, u'\x263A');
  lua_pushlwstring(L, W(big.c_str()), big.size());
  luaL_addvalue(&b);  // larger than the free storage
  EXPECT_EQ(lua_gettop(L), top + b.lvl);
  luaL_pushresult(&b);
  size_t len;
  const unsigned short* ws = lua_tolwstring(L, -1, &len);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(WStr(ws, len), u"ab12.5" + big);
  lua_settop(L, top);

  // With no pieces the result is the 8-bit empty string.
  luaL_wbuffinit(L, &b);
  luaL_pushresult(&b);
  EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
  lua_settop(L, top);
}

TEST_F(AuxLib, LoadingWideText) {
  // The source itself is 16-bit text, and the literal holds a character no 8-bit source unit could
  // carry. It must reach the script as one unit.
  ASSERT_EQ(luaL_loadwstring(L, W(u"return 1 + 2, L'\x263A'")), 0);
  ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0);
  EXPECT_EQ(lua_tonumber(L, -2), 3);
  size_t len;
  const unsigned short* ws = lua_tolwstring(L, -1, &len);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(WStr(ws, len), u"\x263A");
  lua_settop(L, 0);

  EXPECT_EQ(luaL_loadwstring(L, W(u"x = = 1")), LUA_ERRSYNTAX);
  std::string msg = lua_tostring(L, -1);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  // luaL_loadwstring gives the chunk the name "buffer", unlike luaL_loadstring, which uses the
  // text itself.
  EXPECT_EQ(msg.rfind("[string \"buffer\"]:1:", 0), 0u) << msg;
  lua_settop(L, 0);

  std::u16string text = u"return ...";
  ASSERT_EQ(luaL_loadwbuffer(L, W(text.c_str()), text.size(), "=wide"), 0);
  // The chunk returns its varargs, so getting this 9 back shows that the loaded function ran with
  // its argument.
  lua_pushinteger(L, 9);
  ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 9);
  lua_settop(L, 0);
}

TEST_F(AuxLib, LoadBufferAndString) {
  EXPECT_EQ(Run("return loadstring('return 5')()"), "ok 5");
  ASSERT_EQ(luaL_loadstring(L, "error('x')"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "[string \"error('x')\"]:1: x")
      << "the text is the chunk name";
  lua_settop(L, 0);
  // The size is honoured: nothing past it is read.
  const char code[] = "return 1end of the buffer";
  // Eight characters are exactly "return 1". Reading further would meet "1end", a malformed
  // number, and the load would fail.
  ASSERT_EQ(luaL_loadbuffer(L, code, 8, "=sized"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 1);
  lua_settop(L, 0);
  EXPECT_EQ(luaL_loadbuffer(L, "", 0, "=empty"), 0) << "empty chunk";
  lua_settop(L, 0);
}

// A file in the temporary directory, removed when the test ends.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    // mkstemp replaces the X's in place, so the name must be a writable array and is copied to
    // path_ only after the call.
    char name[] = "/tmp/auxlibXXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      // Written by size, so a precompiled chunk with zero bytes goes out whole. The descriptor is
      // closed before the test opens the file by name.
      if (write(fd, contents.data(), contents.size()) < 0) path_.clear();
      close(fd);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Writer for lua_dump, which may deliver the chunk in several pieces; they are appended in order.
// Returning 0 tells the dump to go on.
int CollectBytes(lua_State*, const void* p, size_t size, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
  return 0;
}

TEST_F(AuxLib, LoadFile) {
  struct Case {
    const char* contents;
    const char* expected;  // result of running the chunk
  } cases[] = {
      {"#!/usr/bin/env brindle\nlocal x = 1\nerror('at three')\n",
       ":3: at three"},
      {"@rem first line\n\nerror('at three')", ":3: at three"},
      {"#only a first line", ""},
      {"", ""},
      {"return 'no newline at the end'", "no newline at the end"},
  };
  for (const Case& c : cases) {
    TempFile f(c.contents);
    int top = lua_gettop(L);
    ASSERT_EQ(luaL_loadfile(L, f.path()), 0) << c.contents;
    EXPECT_EQ(lua_gettop(L), top + 1);
    std::string got;
    if (lua_pcall(L, 0, 1, 0) == 0) {
      // A chunk without a return value yields nil, which is mapped to "" so that empty files fit
      // the same table of expectations.
      got = lua_isnil(L, -1) ? "" : lua_tostring(L, -1);
    } else {
      std::string msg = lua_tostring(L, -1);
      std::string prefix = std::string(f.path()) + ":";
      EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
      // Cuts the random path off but keeps its colon: "<path>:3: at three" becomes ":3: at three".
      got = msg.substr(prefix.size() - 1);
    }
    EXPECT_EQ(got, c.expected) << c.contents;
    lua_settop(L, top);
  }
}

TEST_F(AuxLib, LoadFileErrors) {
  const char* missing = "/tmp/no-such-dir-for-auxlib/missing.lua";
  int top = lua_gettop(L);
  EXPECT_EQ(luaL_loadfile(L, missing), LUA_ERRFILE);
  EXPECT_EQ(lua_gettop(L), top + 1) << "only the message is left";
  EXPECT_EQ(std::string(lua_tostring(L, -1)),
            std::string("cannot open ") + missing + ": " + strerror(ENOENT));
  lua_settop(L, top);

  TempFile bad("x = = 2");
  EXPECT_EQ(luaL_loadfile(L, bad.path()), LUA_ERRSYNTAX);
  std::string msg = lua_tostring(L, -1);
  EXPECT_EQ(msg.rfind(std::string(bad.path()) + ":1:", 0), 0u) << msg;
  lua_settop(L, top);
}

TEST_F(AuxLib, LoadFileOfPrecompiledChunk) {
  ASSERT_EQ(luaL_loadstring(L, "local a = ... return a * 2"), 0);
  std::string chunk;
  ASSERT_EQ(lua_dump(L, CollectBytes, &chunk), 0);
  // Drops the original function, so what is called below can come only from the file.
  lua_settop(L, 0);
  ASSERT_FALSE(chunk.empty());
  // The escape byte marks a precompiled chunk. The loop stores it once at the very start of the
  // file and once behind a '#' line, where the loader must still recognise it after the skip.
  ASSERT_EQ(chunk[0], '\033');
  for (const std::string& first_line : {std::string(), std::string("#!x\n")}) {
    TempFile f(first_line + chunk);
    ASSERT_EQ(luaL_loadfile(L, f.path()), 0) << lua_tostring(L, -1);
    lua_pushinteger(L, 21);
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0);
    EXPECT_EQ(lua_tointeger(L, -1), 42);
    lua_settop(L, 0);
  }
}

TEST_F(AuxLib, FindTable) {
  // Kept in a variable because luaL_findtable reports a conflict as a pointer into the name it was
  // given. EXPECT_EQ compares the addresses, not the text.
  const char* name = "a.b";
  lua_pushnumber(L, 1);
  lua_setglobal(L, "a");
  int top = lua_gettop(L);
  // The search stops at "a", so the whole name is returned; once a is a table the stop is at "b",
  // two characters further on. Neither failure leaves anything on the stack.
  EXPECT_EQ(luaL_findtable(L, LUA_GLOBALSINDEX, name, 0), name)
      << "a is a number";
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(Run("a = {b = 2}"), "ok");
  EXPECT_EQ(luaL_findtable(L, LUA_GLOBALSINDEX, name, 0), name + 2)
      << "a.b is a number";
  EXPECT_EQ(lua_gettop(L), top);

  // Null means success, with the table on top. Missing levels x, x.y and x.y.z are created on the
  // way, and 4 is a size hint for the last one.
  EXPECT_EQ(luaL_findtable(L, LUA_GLOBALSINDEX, "x.y.z", 4), nullptr);
  EXPECT_EQ(lua_type(L, -1), LUA_TTABLE);
  lua_pushliteral(L, "deep");
  lua_setfield(L, -2, "v");
  lua_settop(L, top);
  EXPECT_EQ(Run("return x.y.z.v"), "ok deep");
  EXPECT_EQ(luaL_findtable(L, LUA_GLOBALSINDEX, "x.y", 0), nullptr);
  EXPECT_EQ(Run("return x.y.z.v"), "ok deep") << "existing tables are kept";
  lua_settop(L, top);
}

int UpvalueCounter(lua_State* L) {
  lua_Number n = lua_tonumber(L, lua_upvalueindex(1));
  lua_pushnumber(L, n + 1);
  lua_pushvalue(L, -1);
  // Pops the duplicate into the upvalue and leaves the other copy as the result. Starting from 10,
  // two calls return 11 and 12.
  lua_replace(L, lua_upvalueindex(1));
  return 1;
}
int ReturnsOne(lua_State* L) {
  lua_pushinteger(L, 1);
  return 1;
}

int RegisterConflicting(lua_State* L) {
  static const luaL_Reg kFuncs[] = {{"one", ReturnsOne}, {NULL, NULL}};
  // Raises an error when the global is not a table, so the test runs this function under
  // lua_pcall; unprotected, it would end the process.
  luaL_register(L, "taken", kFuncs);
  return 0;
}

TEST_F(AuxLib, RegisterLibraries) {
  static const luaL_Reg kFuncs[] = {
      {"one", ReturnsOne}, {"count", UpvalueCounter}, {NULL, NULL}};
  int top = lua_gettop(L);
  // The dotted name creates mylib and mylib.sub as needed, and the table is also recorded in
  // package.loaded, where a second registration finds it.
  luaL_register(L, "mylib.sub", kFuncs);
  EXPECT_EQ(lua_gettop(L), top + 1) << "the library table stays";
  lua_settop(L, top);
  EXPECT_EQ(Run("return mylib.sub.one()"), "ok 1");
  EXPECT_EQ(Run("return package.loaded['mylib.sub'] == mylib.sub"), "ok true");

  // Registering again extends the same table.
  static const luaL_Reg kMore[] = {{"two", ReturnsOne}, {NULL, NULL}};
  luaL_register(L, "mylib.sub", kMore);
  lua_settop(L, top);
  EXPECT_EQ(Run("return mylib.sub.one(), mylib.sub.two()"), "ok 1 1");

  // Upvalues are copied into every closure.
  lua_newtable(L);
  lua_pushnumber(L, 10);
  // With a NULL name the target table must lie just below the upvalues. The one upvalue is popped,
  // which leaves the table on top for lua_setglobal.
  luaL_openlib(L, NULL, kFuncs, 1);
  lua_setglobal(L, "withup");
  lua_settop(L, top);
  EXPECT_EQ(Run("return withup.count(), withup.count(), withup.one()"),
            "ok 11 12 1");

  EXPECT_EQ(Run("taken = 5"), "ok");
  lua_pushcfunction(L, RegisterConflicting);
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "name conflict for module 'taken'");
  lua_settop(L, top);
}

TEST_F(AuxLib, Metatables) {
  int top = lua_gettop(L);
  EXPECT_EQ(luaL_newmetatable(L, "Fresh"), 1);
  // Serves as the table's identity. It stays valid after the pop because the registry still refers
  // to the table.
  const void* first = lua_topointer(L, -1);
  lua_pop(L, 1);
  EXPECT_EQ(luaL_newmetatable(L, "Fresh"), 0);
  EXPECT_EQ(lua_topointer(L, -1), first) << "the registered table";
  lua_settop(L, top);

  lua_newtable(L);
  lua_newtable(L);
  lua_pushliteral(L, "field");
  lua_setfield(L, -2, "__name");
  lua_setmetatable(L, -2);
  // A hit pushes the field and returns 1; a miss returns 0 and pushes nothing. The stack check
  // after the two misses relies on that.
  EXPECT_EQ(luaL_getmetafield(L, -1, "__name"), 1);
  EXPECT_STREQ(lua_tostring(L, -1), "field");
  lua_pop(L, 1);
  EXPECT_EQ(luaL_getmetafield(L, -1, "__missing"), 0);
  EXPECT_EQ(luaL_callmeta(L, -1, "__missing"), 0);
  EXPECT_EQ(lua_gettop(L), top + 1);
  lua_pushnumber(L, 3);
  EXPECT_EQ(luaL_getmetafield(L, -1, "__name"), 0) << "no metatable";
  lua_settop(L, top);
}

TEST_F(AuxLib, Gsub) {
  // The pattern is plain text, so "." matches only a dot. Matching runs left to right without
  // overlap: "aaa" with "aa" to "b" gives "ba". An empty pattern leaves the string unchanged.
  struct Case {
    const char* s;
    const char* p;
    const char* r;
    const char* expected;
  } cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "aa", "b", "ba"},
      {"none here", "x", "y", "none here"},
      {"", "x", "y", ""},
      {"keep", "", "y", "keep"},
      {"?;?", "?", "mod", "mod;mod"},
  };
  int top = lua_gettop(L);
  for (const Case& c : cases) {
    // The returned pointer belongs to the string left on the stack, so it must be compared before
    // lua_settop removes that value.
    const char* got = luaL_gsub(L, c.s, c.p, c.r);
    EXPECT_STREQ(got, c.expected) << c.s;
    EXPECT_STREQ(lua_tostring(L, -1), c.expected);
    EXPECT_EQ(lua_gettop(L), top + 1);
    lua_settop(L, top);
  }
}

// Runs f with standard output sent to a temporary file; returns the output.
template <typename F>
std::string CaptureStdout(F f) {
  // Sends out what was buffered earlier, so it reaches the real output and not the capture.
  fflush(stdout);
  FILE* tmp = tmpfile();
  int saved = dup(fileno(stdout));
  // Redirects the descriptor and not the FILE, so the library's own writes to stdout are caught;
  // the saved duplicate brings the old target back.
  dup2(fileno(tmp), fileno(stdout));
  f();
  // Must come before the descriptor is restored, or text still in the buffer would go to the real
  // output and be missing from the result.
  fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string out;
  // The duplicated descriptor shares its file position with tmp, which now stands at the end of
  // the output.
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

TEST_F(AuxLib, PrintWritesWideStringsAsUtf8) {
  // Backslashes are doubled so that Lua, not C++, reads the escapes. The pair D83D DE00 is
  // U+1F600, in UTF-8 F0 9F 98 80; a lone DE00 becomes U+FFFD, EF BF BD. Output of an argument
  // stops at its first zero.
  struct Case {
    const char* code;
    std::string expected;
  } cases[] = {
      {"print()", "\n"},
      {"print(nil, 1)", "nil\t1\n"},
      {"print(L'abc', 'd', L'')", "abc\td\t\n"},
      {"print(L'\\xE9\\x263A')", "\xC3\xA9\xE2\x98\xBA\n"},
      // A surrogate pair is one character; a lone surrogate is replaced.
      {"print(L'\\xD83D\\xDE00!')", "\xF0\x9F\x98\x80!\n"},
      {"print(L'\\xDE00x')", "\xEF\xBF\xBDx\n"},
      {"print('a\\0b', L'c\\0d')", "a\tc\n"},
      {"print(setmetatable({}, {__tostring = function() return 'T' end}))",
       "T\n"},
  };
  for (const Case& c : cases) {
    std::string result;
    std::string out = CaptureStdout([&] { result = Run(c.code); });
    EXPECT_EQ(result, "ok") << c.code;
    EXPECT_EQ(out, c.expected) << c.code;
  }

  // Long wide text is written whole, including characters that straddle
  // the pieces it is written in.
  std::string expected;
  std::string code = "print(L'";
  // Every third step adds a surrogate pair, so 1500 steps give 1000 letters and 500 pairs: 2000
  // units in, 3000 bytes out.
  for (int i = 0; i < 1500; i++) {
    if (i % 3 == 2) {
      code += "\\xD83D\\xDE00";
      expected += "\xF0\x9F\x98\x80";
    } else {
      code += (char)('a' + i % 26);
      expected += (char)('a' + i % 26);
    }
  }
  code += "')";
  std::string result;
  std::string out = CaptureStdout([&] { result = Run(code.c_str()); });
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(out, expected + "\n");
}

TEST_F(AuxLib, PrintUsesTheGlobalConverters) {
  // print looks the converters up as globals when it runs: wide strings go through towstring,
  // other values through tostring. Replacing them affects this test's universe alone.
  std::string out = CaptureStdout([&] {
    EXPECT_EQ(Run("tostring = function(v) return '<' .. type(v) .. '>' end\n"
                  "towstring = function(v) return L'wide' end\n"
                  "print(1, L'x')"),
              "ok");
  });
  EXPECT_EQ(out, "<number>\twide\n");
  out = CaptureStdout([&] {
    EXPECT_EQ(Run("tostring = function() return {} end print(1)"),
              "t:1: 'tostring' must return a string to 'print'");
    EXPECT_EQ(Run("towstring = function() return {} end print(L'x')"),
              "t:1: 'towstring' must return a wstring to 'print'");
  });
  // Both calls fail on their first argument, before anything has been written.
  EXPECT_EQ(out, "");
}

TEST(AuxLibState, NewStateUsesTheLibraryAllocator) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  // Starts as a non-null value, so the null seen below must have been written by lua_getallocf.
  void* ud = &ud;
  lua_Alloc f = lua_getallocf(L, &ud);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(ud, nullptr);
  // The allocator frees on size 0 and reallocates otherwise.
  void* p = f(NULL, NULL, 0, 16, "", 0);
  ASSERT_NE(p, nullptr);
  memset(p, 1, 16);
  p = f(NULL, p, 16, 4096, "", 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(f(NULL, p, 4096, 0, "", 0), nullptr);
  luaL_openlibs(L);
  EXPECT_EQ(luaL_dostring(L, "x = 6 * 7"), 0);
  lua_getglobal(L, "x");
  EXPECT_EQ(lua_tointeger(L, -1), 42);
  lua_close(L);
}

TEST(AuxLibStateDeathTest, PanicReportsTheMessage) {
  // The statement runs in a child process, because an error outside any protected call ends the
  // program. The expected text is a regular expression matched against standard error, hence the
  // escaped parentheses.
  EXPECT_EXIT(
      {
        lua_State* L = luaL_newstate();
        lua_pushliteral(L, "boom");
        lua_error(L);
      },
      ::testing::ExitedWithCode(1),
      "PANIC: unprotected error in call to Lua API \\(boom\\)");
}

}  // namespace
