// Host-side tests of the stack-based C API.  Every test runs in its own
// universe created over a counting allocator, so each one also checks that
// lua_close hands back every byte it was given.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lua.h"
#include "core/call.h"
#include "core/state.h"
#include "interpreter/meta.h"

namespace {

// Running byte total behind one universe. CountingAlloc receives its address as the user data
// pointer, so it has to outlive the state that was created with it.
struct AllocCounter {
  size_t live = 0;
};

void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize,
                    const char*, unsigned) {
  AllocCounter* c = static_cast<AllocCounter*>(ud);
  // A freeing request may come with a null pointer, which free accepts. The total is lowered by
  // the size the runtime claims, so a wrong claim leaves the counter off zero when TearDown checks
  // it.
  if (nsize == 0) {
    free(ptr);
    c->live -= osize;
    return nullptr;
  }
  void* p = realloc(ptr, nsize);
  // The difference is unsigned, and a shrink works through wraparound: going from 64 to 16 adds
  // the modular equivalent of -48, which leaves live 48 lower. A new block is counted in full only
  // when osize is 0. When realloc fails the old block still exists, so the total must stay as it
  // was.
  if (p != nullptr) c->live += nsize - osize;
  return p;
}

// Only the pointer type changes and nothing is copied, so the text behind the result must stay
// alive for as long as the result is used.
const unsigned short* W(const char16_t* s) {
  return reinterpret_cast<const unsigned short*>(s);
}

// The length is passed explicitly rather than found by scanning, so zero units inside the string
// survive into the copy.
std::u16string WStr(const unsigned short* s, size_t len) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), len);
}

// A reader handing out one block.
struct Block {
  const char* data;
  size_t size;
};

// The first call hands out the whole block and sets its size to 0, so the next call reports size 0
// and returns null, which ends the input. The size must be copied out before it is cleared. A
// Block is therefore used up by one load, and loading the same bytes again takes a fresh one.
const char* ReadBlock(lua_State*, void* ud, size_t* size) {
  Block* b = static_cast<Block*>(ud);
  *size = b->size;
  b->size = 0;
  return *size ? b->data : nullptr;
}

// Returning 0 tells the dumper to go on. Bytes are appended across calls because a dump may arrive
// in several pieces, so the target string has to be empty when the dump starts.
int CollectBytes(lua_State*, const void* p, size_t size, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
  return 0;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(CountingAlloc, &counter);
    ASSERT_NE(L, nullptr);
  }
  // The count is read after lua_close, since the state itself and everything it still holds are
  // live bytes until then. Values left on the stack by a test are released here as well.
  void TearDown() override {
    lua_close(L);
    EXPECT_EQ(counter.live, 0u) << "bytes not returned at lua_close";
  }

  // Loads text as a chunk; the function or the message is left on top.
  int Load(const char* text, const char* name = "test") {
    // The size leaves out the terminating zero. The Block can be a local because lua_load has
    // finished reading by the time it returns.
    Block b{text, strlen(text)};
    return lua_load(L, ReadBlock, &b, name);
  }

  // Loads and runs text, keeping all results; fails the test on error.
  void Run(const char* text) {
    // A failed ASSERT only returns from this helper, so the calling test carries on with its next
    // line. The results stay on the stack above whatever was there before.
    ASSERT_EQ(Load(text), 0) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), 0) << lua_tostring(L, -1);
  }

  // Returns a copy, which remains valid after the value is popped. A number on top is turned into
  // a string in place by lua_tostring.
  std::string TopString() {
    const char* s = lua_tostring(L, -1);
    return s ? s : "(not a string)";
  }

  AllocCounter counter;
  lua_State* L = nullptr;
};

int Noop(lua_State*) { return 0; }

// ---------------------------------------------------------------------------
// Types and index translation

TEST_F(ApiTest, TypeAndTypeNameOfEveryKind) {
  static char light;
  lua_pushnil(L);
  // Any non-zero value is stored as plain true, which is why the check further down reads back 1
  // and not 7.
  lua_pushboolean(L, 7);
  lua_pushlightuserdata(L, &light);
  lua_pushnumber(L, 1.5);
  lua_pushstring(L, "s");
  lua_newtable(L);
  lua_pushcfunction(L, Noop);
  lua_newuserdata(L, 4);
  lua_pushthread(L);
  lua_pushlwstring(L, W(u"w"), 1);

  // The entries must follow the order of the pushes above, as the loop pairs entry i with stack
  // slot i + 1.
  struct {
    int tag;
    const char* name;
  } expected[] = {
      {LUA_TNIL, "nil"},
      {LUA_TBOOLEAN, "boolean"},
      {LUA_TLIGHTUSERDATA, "userdata"},
      {LUA_TNUMBER, "number"},
      {LUA_TSTRING, "string"},
      {LUA_TTABLE, "table"},
      {LUA_TFUNCTION, "function"},
      {LUA_TUSERDATA, "userdata"},
      {LUA_TTHREAD, "thread"},
      {LUA_TWIDESTRING, "wstring"},
  };
  ASSERT_EQ(lua_gettop(L), 10);
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(lua_type(L, i + 1), expected[i].tag);
    // With ten values on the stack, i + 1 and i - 10 name the same slot from either end: for i = 0
    // these are 1 and -10, for i = 9 they are 10 and -1.
    EXPECT_EQ(lua_type(L, i - 10), expected[i].tag);
    EXPECT_STREQ(lua_typename(L, lua_type(L, i + 1)), expected[i].name);
  }
  EXPECT_EQ(lua_toboolean(L, 2), 1);

  // Beyond the top is an acceptable but empty index.
  EXPECT_EQ(lua_type(L, 11), LUA_TNONE);
  EXPECT_EQ(lua_type(L, 1000), LUA_TNONE);
  EXPECT_STREQ(lua_typename(L, LUA_TNONE), "no value");
  EXPECT_EQ(lua_type(L, LUA_REGISTRYINDEX), LUA_TTABLE);
  EXPECT_EQ(lua_type(L, LUA_GLOBALSINDEX), LUA_TTABLE);
}

// Only slot 1 is filled, so 2 and 3 lie above the top. Comparisons with them give 0, even between
// two empty indices, and conversions give 0 or null instead of raising an error.
TEST_F(ApiTest, EmptyIndexIsNeverEqualOrLess) {
  lua_pushnumber(L, 1);
  EXPECT_EQ(lua_rawequal(L, 1, 1), 1);
  EXPECT_EQ(lua_rawequal(L, 1, 2), 0);
  EXPECT_EQ(lua_equal(L, 2, 3), 0);
  EXPECT_EQ(lua_lessthan(L, 1, 2), 0);
  EXPECT_EQ(lua_toboolean(L, 2), 0);
  EXPECT_EQ(lua_tonumber(L, 2), 0);
  EXPECT_EQ(lua_tolstring(L, 2, nullptr), nullptr);
}

// Expects to run as a closure with two upvalues, so upvalue index 3 is one past the end and has no
// type. The five results are four type tags followed by the value read back after the store.
int CheckUpvalueIndices(lua_State* L) {
  lua_pushinteger(L, lua_type(L, lua_upvalueindex(1)));
  lua_pushinteger(L, lua_type(L, lua_upvalueindex(2)));
  lua_pushinteger(L, lua_type(L, lua_upvalueindex(3)));
  lua_pushinteger(L, lua_type(L, LUA_ENVIRONINDEX));
  // Writing an upvalue is seen by the next read.
  lua_pushstring(L, "changed");
  lua_replace(L, lua_upvalueindex(2));
  lua_pushvalue(L, lua_upvalueindex(2));
  return 5;
}

TEST_F(ApiTest, UpvaluePseudoIndices) {
  lua_pushnumber(L, 10);
  lua_pushstring(L, "two");
  lua_pushcclosure(L, CheckUpvalueIndices, 2);
  EXPECT_EQ(lua_gettop(L), 1);
  // The call consumes this copy while slot 1 keeps a reference to the same closure object. That is
  // how the upvalue changed during the call can be inspected afterwards; the results land in slots
  // 2 to 6.
  lua_pushvalue(L, 1);
  ASSERT_EQ(lua_pcall(L, 0, 5, 0), 0);
  EXPECT_EQ(lua_tointeger(L, 2), LUA_TNUMBER);
  EXPECT_EQ(lua_tointeger(L, 3), LUA_TSTRING);
  EXPECT_EQ(lua_tointeger(L, 4), LUA_TNONE);
  EXPECT_EQ(lua_tointeger(L, 5), LUA_TTABLE);
  EXPECT_STREQ(lua_tostring(L, 6), "changed");
  // The store went into the closure itself.
  EXPECT_STREQ(lua_getupvalue(L, 1, 2), "");
  EXPECT_STREQ(lua_tostring(L, -1), "changed");
}

int ReadUpvalueOrder(lua_State* L) {
  for (int i = 1; i <= 3; i++) lua_pushvalue(L, lua_upvalueindex(i));
  return 3;
}

TEST_F(ApiTest, ClosureTakesDeepestValueAsFirstUpvalue) {
  lua_pushinteger(L, 1);
  lua_pushinteger(L, 2);
  lua_pushinteger(L, 3);
  // The three pushed values are popped into the closure in the order they were pushed, so 1, the
  // deepest, becomes upvalue 1 and the stack is left with the closure alone.
  lua_pushcclosure(L, ReadUpvalueOrder, 3);
  ASSERT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(lua_iscfunction(L, 1), 1);
  EXPECT_EQ(lua_tocfunction(L, 1), ReadUpvalueOrder);
  lua_call(L, 0, 3);
  EXPECT_EQ(lua_tointeger(L, 1), 1);
  EXPECT_EQ(lua_tointeger(L, 2), 2);
  EXPECT_EQ(lua_tointeger(L, 3), 3);
}

// ---------------------------------------------------------------------------
// Stack manipulation

// The stack as a string of small integers, bottom first.
std::string StackDigits(lua_State* L) {
  std::string s;
  // Nil is shown as an underscore. The digit arithmetic is readable only for values 0 to 9, so
  // tests using this helper must keep to single digits.
  for (int i = 1; i <= lua_gettop(L); i++)
    s += lua_isnil(L, i) ? '_' : (char)('0' + lua_tointeger(L, i));
  return s;
}

TEST_F(ApiTest, StackManipulation) {
  for (int i = 1; i <= 5; i++) lua_pushinteger(L, i);
  EXPECT_EQ(StackDigits(L), "12345");
  lua_insert(L, 2);  // top moves into slot 2
  EXPECT_EQ(StackDigits(L), "15234");
  // Index -2 is the 3 in 15234; the 4 above it moves down by one.
  lua_remove(L, -2);
  EXPECT_EQ(StackDigits(L), "1524");
  lua_pushvalue(L, 1);
  // The copy of slot 1 is popped into slot 3, so 1524 with an extra 1 on top becomes 1514 and the
  // height is back at four.
  lua_replace(L, 3);
  EXPECT_EQ(StackDigits(L), "1514");
  lua_settop(L, 6);  // grows with nils
  EXPECT_EQ(StackDigits(L), "1514__");
  // A negative argument counts from the current top: with six slots, -4 keeps 6 - 4 + 1 = 3 of
  // them.
  lua_settop(L, -4);
  EXPECT_EQ(StackDigits(L), "151");
  lua_pop(L, 1);
  EXPECT_EQ(StackDigits(L), "15");
  lua_remove(L, -1);
  lua_insert(L, -1);
  EXPECT_EQ(StackDigits(L), "1");
  lua_settop(L, 0);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ApiTest, XmoveKeepsOrder) {
  lua_State* co = lua_newthread(L);
  EXPECT_EQ(lua_pushthread(L), 1);  // L is the main thread
  lua_pop(L, 1);
  EXPECT_EQ(lua_pushthread(co), 0);
  lua_pop(co, 1);
  for (int i = 1; i <= 4; i++) lua_pushinteger(L, i);
  // L holds the thread and 1 to 4. The top three values move as a group, so they arrive as 2, 3, 4
  // and not reversed.
  lua_xmove(L, co, 3);
  EXPECT_EQ(lua_gettop(L), 2);  // the thread and 1
  EXPECT_EQ(StackDigits(co), "234");
  lua_xmove(co, co, 2);  // same thread: nothing happens
  EXPECT_EQ(StackDigits(co), "234");
  EXPECT_EQ(lua_tothread(L, 1), co);
  EXPECT_EQ(lua_tothread(L, 2), nullptr);
}

TEST_F(ApiTest, CheckStackLimits) {
  // The limit is 8000 slots for a frame, and values already present count against it. One more
  // than that is refused on an empty stack, while zero and negative requests succeed. Refusal is a
  // return value, not an error.
  EXPECT_EQ(lua_checkstack(L, 8001), 0);
  EXPECT_EQ(lua_checkstack(L, 0), 1);
  EXPECT_EQ(lua_checkstack(L, -5), 1);
  ASSERT_EQ(lua_checkstack(L, 8000), 1);
  for (int i = 0; i < 8000; i++) lua_pushinteger(L, i);
  EXPECT_EQ(lua_tointeger(L, -1), 7999);
  EXPECT_EQ(lua_tointeger(L, 1), 0);
  // The frame is full: nothing more may be asked for.
  EXPECT_EQ(lua_checkstack(L, 1), 0);
  EXPECT_EQ(lua_checkstack(L, 0), 1);
  // Dropping to 7990 values leaves room for exactly ten more, so 10 is granted and 11 is refused.
  lua_settop(L, 7990);
  EXPECT_EQ(lua_checkstack(L, 10), 1);
  EXPECT_EQ(lua_checkstack(L, 11), 0);
}

int PushMany(lua_State* L) {
  // A native function is guaranteed only a small number of free slots, so it has to reserve room
  // before pushing 300 values. If the reservation fails it returns no results, and the caller's
  // height check catches that.
  if (!lua_checkstack(L, 300)) return 0;
  for (int i = 0; i < 300; i++) lua_pushinteger(L, i);
  return 300;
}

TEST_F(ApiTest, CheckStackInsideNativeFunction) {
  lua_pushcfunction(L, PushMany);
  lua_call(L, 0, LUA_MULTRET);
  ASSERT_EQ(lua_gettop(L), 300);
  EXPECT_EQ(lua_tointeger(L, 300), 299);
}

// ---------------------------------------------------------------------------
// Conversions

TEST_F(ApiTest, TolstringConvertsNumberInPlace) {
  lua_pushnumber(L, 12.5);
  // The odd starting value shows that the call really writes the length, including the 0 it stores
  // when the conversion fails.
  size_t len = 99;
  EXPECT_EQ(lua_isstring(L, 1), 1);
  EXPECT_STREQ(lua_tolstring(L, 1, &len), "12.5");
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(lua_type(L, 1), LUA_TSTRING);

  lua_pushnumber(L, 3);
  // Asking for the length of a number turns it into its string form first, so 3 becomes "3" with
  // length 1, and the slot then holds a string.
  EXPECT_EQ(lua_objlen(L, 2), 1u);  // also converts
  EXPECT_EQ(lua_type(L, 2), LUA_TSTRING);

  lua_newtable(L);
  len = 99;
  EXPECT_EQ(lua_tolstring(L, 3, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(lua_type(L, 3), LUA_TTABLE);
}

// Numeric strings may have surrounding blanks or a hexadecimal form, and an unfinished exponent
// makes the whole text non-numeric. Conversion to an integer drops the fraction toward zero, so
// -3.9 gives -3. Unlike lua_tolstring on a number, none of these reads alters the slot.
TEST_F(ApiTest, NumberConversions) {
  struct {
    const char* text;
    int isnumber;
    lua_Number number;
    lua_Integer integer;
  } cases[] = {
      {"10", 1, 10, 10},     {" 0x1A ", 1, 26, 26}, {"3.9", 1, 3.9, 3},
      {"-3.9", 1, -3.9, -3}, {"1e2", 1, 100, 100},  {"1e", 0, 0, 0},
      {"abc", 0, 0, 0},      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    lua_pushstring(L, c.text);
    EXPECT_EQ(lua_isnumber(L, -1), c.isnumber);
    EXPECT_EQ(lua_tonumber(L, -1), c.number);
    EXPECT_EQ(lua_tointeger(L, -1), c.integer);
    EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);  // never changed
    lua_pop(L, 1);
  }
  lua_pushboolean(L, 1);
  // True does not count as a number and converts to 0, not 1.
  EXPECT_EQ(lua_isnumber(L, -1), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 0);
  lua_pushinteger(L, -7);
  EXPECT_EQ(lua_tonumber(L, -1), -7.0);
}

TEST_F(ApiTest, PointerAccessors) {
  static int light;
  lua_newtable(L);
  // Even zero-sized userdata get addresses of their own, so two of them can be told apart by
  // pointer.
  void* ud = lua_newuserdata(L, 0);
  void* ud2 = lua_newuserdata(L, 0);
  lua_pushlightuserdata(L, &light);
  lua_pushstring(L, "s");
  EXPECT_NE(ud, nullptr);
  EXPECT_NE(ud, ud2);
  EXPECT_NE(lua_topointer(L, 1), nullptr);
  EXPECT_EQ(lua_topointer(L, 2), ud);
  EXPECT_EQ(lua_touserdata(L, 4), &light);
  EXPECT_EQ(lua_topointer(L, 4), &light);
  EXPECT_EQ(lua_topointer(L, 5), nullptr);
  EXPECT_EQ(lua_touserdata(L, 1), nullptr);
  EXPECT_EQ(lua_isuserdata(L, 2), 1);
  EXPECT_EQ(lua_isuserdata(L, 4), 1);
  EXPECT_EQ(lua_isuserdata(L, 1), 0);
}

TEST_F(ApiTest, UserdataLengthAndEnvironment) {
  void* p = lua_newuserdata(L, 24);
  memset(p, 0xAB, 24);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  EXPECT_EQ(lua_objlen(L, 1), 24u);
  lua_getfenv(L, 1);
  // A userdata created while no function is running takes the table of globals as its environment.
  EXPECT_EQ(lua_rawequal(L, -1, LUA_GLOBALSINDEX), 1);
  lua_newtable(L);
  // lua_setfenv pops the table it installs. This second reference stays on the stack so that the
  // environment read back can be compared with it.
  lua_pushvalue(L, -1);
  EXPECT_EQ(lua_setfenv(L, 1), 1);
  lua_getfenv(L, 1);
  EXPECT_EQ(lua_rawequal(L, -1, -2), 1);
  lua_settop(L, 1);

  lua_pushnumber(L, 5);
  lua_newtable(L);
  // The table is popped even though the value cannot take an environment, which leaves the height
  // at 2.
  EXPECT_EQ(lua_setfenv(L, 2), 0);  // numbers have no environment
  EXPECT_EQ(lua_gettop(L), 2);
  lua_getfenv(L, 2);
  EXPECT_TRUE(lua_isnil(L, -1));
}

// ---------------------------------------------------------------------------
// Wide strings

TEST_F(ApiTest, WideStringsThroughAccessFunctions) {
  lua_pushlwstring(L, W(u"12"), 2);
  size_t len = 99;
  const unsigned short* w = lua_tolwstring(L, 1, &len);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WStr(w, len), u"12");
  EXPECT_EQ(w[len], 0);  // zero-terminated
  EXPECT_EQ(lua_iswstring(L, 1), 1);
  EXPECT_EQ(lua_isstring(L, 1), 0);
  EXPECT_EQ(lua_objlen(L, 1), 2u);
  EXPECT_EQ(lua_isnumber(L, 1), 1);
  EXPECT_EQ(lua_tonumber(L, 1), 12);
  EXPECT_EQ(lua_type(L, 1), LUA_TWIDESTRING);  // not changed by reading
  len = 99;
  EXPECT_EQ(lua_tolstring(L, 1, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(lua_topointer(L, 1), nullptr);

  // Interned: the same units give the same value.
  lua_pushwstring(L, W(u"12"));
  EXPECT_EQ(lua_rawequal(L, 1, 2), 1);
  // The second push yields the very same address as the first, so w, obtained from slot 1, is also
  // the text of slot 2.
  EXPECT_EQ(lua_towstring(L, 2), w);
}

TEST_F(ApiTest, WideStringEdgeValues) {
  lua_pushwstring(L, nullptr);
  EXPECT_TRUE(lua_isnil(L, 1));
  lua_pushlwstring(L, W(u""), 0);
  lua_pushlstring(L, "", 0);
  EXPECT_EQ(lua_type(L, 2), LUA_TWIDESTRING);
  EXPECT_EQ(lua_objlen(L, 2), 0u);
  // The empty wide string and the empty byte string have different types, so they are different
  // values despite both having length 0.
  EXPECT_EQ(lua_rawequal(L, 2, 3), 0);

  // Units are not interpreted; embedded zeros count.
  const char16_t units[] = {0x20AC, 0, 0xD800, 'x'};
  lua_pushlwstring(L, W(units), 4);
  size_t len = 0;
  const unsigned short* w = lua_tolwstring(L, 4, &len);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(WStr(w, len), std::u16string(units, 4));
}

TEST_F(ApiTest, TolwstringConvertsNumberInPlace) {
  lua_pushnumber(L, 12.5);
  EXPECT_EQ(lua_iswstring(L, 1), 1);
  size_t len = 0;
  const unsigned short* w = lua_tolwstring(L, 1, &len);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WStr(w, len), u"12.5");
  EXPECT_EQ(lua_type(L, 1), LUA_TWIDESTRING);

  lua_pushstring(L, "12");
  len = 99;
  EXPECT_EQ(lua_iswstring(L, 2), 0);
  // Only numbers are converted to wide strings. A byte string gives null with length 0 and keeps
  // its type, even when its text looks like a number.
  EXPECT_EQ(lua_tolwstring(L, 2, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(lua_type(L, 2), LUA_TSTRING);
}

TEST_F(ApiTest, WloadReadsSixteenBitText) {
  const char16_t text[] = u"return 6 * 7, L\"wide\"";
  // The reader's size is in bytes, not units. The text has 21 units plus a terminator, 44 bytes in
  // all, and taking off 2 removes just the terminator.
  Block b{reinterpret_cast<const char*>(text), sizeof(text) - 2};
  ASSERT_EQ(lua_wload(L, ReadBlock, &b, "=wide"), 0) << TopString();
  ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0) << TopString();
  EXPECT_EQ(lua_tointeger(L, 1), 42);
  size_t len = 0;
  const unsigned short* w = lua_tolwstring(L, 2, &len);
  EXPECT_EQ(WStr(w, len), u"wide");
}

// ---------------------------------------------------------------------------
// Tables

TEST_F(ApiTest, RawAccessAndIteration) {
  lua_createtable(L, 4, 4);
  for (int i = 1; i <= 4; i++) {
    lua_pushinteger(L, i * 10);
    lua_rawseti(L, 1, i);
  }
  lua_pushstring(L, "k");
  lua_pushstring(L, "v");
  lua_rawset(L, 1);
  EXPECT_EQ(lua_gettop(L), 1);
  // The entry under "k" does not count toward the length, which covers only the integer keys 1 to
  // 4.
  EXPECT_EQ(lua_objlen(L, 1), 4u);

  lua_rawgeti(L, 1, 3);
  EXPECT_EQ(lua_tointeger(L, -1), 30);
  lua_pushstring(L, "k");
  lua_rawget(L, 1);
  EXPECT_STREQ(lua_tostring(L, -1), "v");
  lua_rawgeti(L, 1, 99);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 1);

  int sum = 0, count = 0;
  lua_pushnil(L);
  // Each step pops the previous key and pushes the next key with its value. When no entry is left
  // the key is popped and nothing is pushed.
  while (lua_next(L, 1)) {
    EXPECT_EQ(lua_gettop(L), 3);
    if (lua_type(L, -2) == LUA_TNUMBER) sum += (int)lua_tointeger(L, -1);
    count++;
    // Only the value is removed, because the key has to be on top for the next lua_next call.
    lua_pop(L, 1);
  }
  EXPECT_EQ(lua_gettop(L), 1);  // the last key was popped
  EXPECT_EQ(count, 5);
  EXPECT_EQ(sum, 100);
}

// The integer behind the light userdata selects the bad key: 0 gives nil, anything else gives NaN.
// The store raises an error, so this has to run under lua_cpcall.
int RawsetWithKey(lua_State* L) {
  lua_newtable(L);
  if (*static_cast<int*>(lua_touserdata(L, 1)) == 0)
    lua_pushnil(L);
  else
    lua_pushnumber(L, NAN);
  lua_pushinteger(L, 1);
  lua_rawset(L, -3);
  return 0;
}

int NextWithForeignKey(lua_State* L) {
  lua_newtable(L);
  lua_pushstring(L, "never there");
  lua_next(L, -2);
  return 0;
}

TEST_F(ApiTest, RawStoreAndNextErrors) {
  int nil_key = 0, nan_key = 1;
  EXPECT_EQ(lua_cpcall(L, RawsetWithKey, &nil_key), LUA_ERRRUN);
  EXPECT_EQ(TopString(), "table index is nil");
  EXPECT_EQ(lua_cpcall(L, RawsetWithKey, &nan_key), LUA_ERRRUN);
  EXPECT_EQ(TopString(), "table index is NaN");
  EXPECT_EQ(lua_cpcall(L, NextWithForeignKey, nullptr), LUA_ERRRUN);
  EXPECT_EQ(TopString(), "invalid key to 'next'");
  // Each failed protected call leaves just its message, and the tables and keys pushed inside are
  // gone, so three failures give a height of 3.
  EXPECT_EQ(lua_gettop(L), 3);
}

TEST_F(ApiTest, FieldsWithMetamethods) {
  lua_newtable(L);
  lua_pushinteger(L, 5);
  lua_setfield(L, 1, "x");
  lua_getfield(L, 1, "x");
  EXPECT_EQ(lua_tointeger(L, -1), 5);
  lua_pop(L, 1);

  // A proxy whose __index is the first table.
  lua_newtable(L);
  lua_newtable(L);
  lua_pushvalue(L, 1);
  lua_setfield(L, 3, "__index");
  // The metatable in slot 3 is popped here, leaving the plain table in slot 1 and the proxy in
  // slot 2.
  EXPECT_EQ(lua_setmetatable(L, 2), 1);
  EXPECT_EQ(lua_gettop(L), 2);
  lua_pushstring(L, "x");
  lua_gettable(L, 2);
  EXPECT_EQ(lua_tointeger(L, -1), 5);
  lua_pushstring(L, "x");
  lua_rawget(L, 2);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 2);

  lua_pushstring(L, "y");
  lua_pushstring(L, "why");
  // The metatable has no __newindex, so the new field goes into the proxy itself and not into the
  // table that __index names.
  lua_settable(L, 2);
  EXPECT_EQ(lua_gettop(L), 2);
  lua_getfield(L, 2, "y");
  EXPECT_STREQ(lua_tostring(L, -1), "why");

  lua_getfield(L, LUA_GLOBALSINDEX, "missing");
  EXPECT_TRUE(lua_isnil(L, -1));

  // An emptied field reads as nil, also once a collection let its name go.
  lua_pushnil(L);
  lua_setfield(L, 1, "x");
  lua_getfield(L, 1, "x");
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_getfield(L, 1, "x");
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 2);

  // Replacing the proxy's __index in place takes effect at once.
  lua_getmetatable(L, 2);
  lua_newtable(L);
  lua_pushstring(L, "from the new one");
  lua_setfield(L, -2, "z");
  lua_setfield(L, 3, "__index");
  lua_getfield(L, 2, "z");
  EXPECT_STREQ(lua_tostring(L, -1), "from the new one");
}

TEST_F(ApiTest, MetatablesOwnAndPerType) {
  lua_pushnumber(L, 1);
  EXPECT_EQ(lua_getmetatable(L, 1), 0);
  EXPECT_EQ(lua_gettop(L), 1);
  lua_newtable(L);
  // Numbers share one metatable for the whole type, so setting it through this value changes it
  // for every number in the universe.
  EXPECT_EQ(lua_setmetatable(L, 1), 1);

  // Another number finds the same table.
  lua_pushnumber(L, 2);
  ASSERT_EQ(lua_getmetatable(L, 2), 1);
  // Kept only to compare addresses. The table stays alive after the stack is cleared because the
  // number type still refers to it.
  const void* number_mt = lua_topointer(L, -1);
  lua_settop(L, 0);

  // Strings and wide strings have separate per-type metatables.
  lua_pushstring(L, "s");
  lua_newtable(L);
  lua_setmetatable(L, 1);
  lua_pushlwstring(L, W(u"w"), 1);
  EXPECT_EQ(lua_getmetatable(L, 2), 0);
  lua_pushstring(L, "other");
  ASSERT_EQ(lua_getmetatable(L, 3), 1);
  EXPECT_NE(lua_topointer(L, -1), number_mt);
  lua_settop(L, 0);

  // nil clears the per-type metatable.
  lua_pushnumber(L, 3);
  lua_pushnil(L);
  lua_setmetatable(L, 1);
  EXPECT_EQ(lua_getmetatable(L, 1), 0);

  // Tables and userdata have their own.
  lua_newtable(L);
  lua_newuserdata(L, 1);
  lua_newtable(L);
  // Each lua_setmetatable pops one reference, so two are needed to give the same table to both
  // objects.
  lua_pushvalue(L, -1);
  lua_setmetatable(L, 2);
  lua_setmetatable(L, 3);
  lua_getmetatable(L, 2);
  lua_getmetatable(L, 3);
  EXPECT_EQ(lua_rawequal(L, -1, -2), 1);
  lua_newtable(L);
  EXPECT_EQ(lua_getmetatable(L, -1), 0);
}

// ---------------------------------------------------------------------------
// Metamethod lookup and its absence cache

TEST_F(ApiTest, AbsenceCacheIsClearedByStores) {
  lua_newtable(L);  // 1: the object
  lua_newtable(L);  // 2: its metatable, no __index yet
  lua_pushvalue(L, 2);
  lua_setmetatable(L, 1);

  lua_getfield(L, 1, "x");  // misses __index: the absence is remembered
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_pop(L, 1);
  // Reads the internal table object directly to see its cache bits. The pointer stays valid
  // because slot 2 keeps the metatable alive throughout the test.
  TableObject* mt =
      static_cast<TableObject*>(const_cast<void*>(lua_topointer(L, 2)));
  // A set bit means the event is known to be absent, so later lookups can skip the search. Every
  // store that could add the event must clear it, or the new metamethod would be ignored.
  EXPECT_NE(mt->flags & (1u << EV_INDEX), 0u);

  // Adding the field takes effect at once.
  lua_newtable(L);
  lua_pushinteger(L, 7);
  lua_setfield(L, -2, "x");
  lua_setfield(L, 2, "__index");
  lua_getfield(L, 1, "x");
  EXPECT_EQ(lua_tointeger(L, -1), 7);
  lua_pop(L, 1);

  // A store of a missing field misses __newindex, remembered as well.
  lua_pushinteger(L, 3);
  // Field "w" does not exist yet, so the store first looks for __newindex. Finding none, it sets
  // that event's bit and writes into the object itself.
  lua_setfield(L, 1, "w");
  EXPECT_NE(mt->flags & (1u << EV_NEWINDEX), 0u);
  lua_getfield(L, 1, "w");
  EXPECT_EQ(lua_tointeger(L, -1), 3);
  lua_pop(L, 1);

  // A raw store clears it just the same.
  lua_pushstring(L, "__newindex");
  lua_newtable(L);
  lua_rawset(L, 2);
  // The raw store resets the whole set of bits, not just the one for __newindex.
  EXPECT_EQ(mt->flags, 0);
  lua_pushinteger(L, 1);
  lua_setfield(L, 1, "z");  // goes to the __newindex table
  lua_pushstring(L, "z");
  lua_rawget(L, 1);
  EXPECT_TRUE(lua_isnil(L, -1));
}

TEST_F(ApiTest, MetaLookups) {
  lua_newtable(L);
  TableObject* mt =
      static_cast<TableObject*>(const_cast<void*>(lua_topointer(L, 1)));
  SharedState* g = G(L);
  // Start from an empty cache, so that any bit seen afterwards comes from the lookup being
  // checked.
  mt->flags = 0;
  EXPECT_EQ(meta_get_fast(g, mt, EV_EQ), nullptr);
  EXPECT_EQ(mt->flags, 1u << EV_EQ);
  EXPECT_EQ(meta_get_fast(g, nullptr, EV_INDEX), nullptr);

  lua_pushcfunction(L, Noop);
  lua_setfield(L, 1, "__eq");
  EXPECT_EQ(mt->flags, 0);
  const TValue* tm = meta_get_fast(g, mt, EV_EQ);
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(val_tag(tm), LUA_TFUNCTION);
  EXPECT_EQ(mt->flags, 0);  // a hit sets nothing

  // By object: the own metatable of a table, the per-type one otherwise.
  lua_newtable(L);
  lua_pushvalue(L, 1);
  lua_setmetatable(L, 2);
  lua_pushcfunction(L, Noop);
  lua_setfield(L, 1, "__add");
  EXPECT_EQ(val_tag(meta_get_by_object(L, L->top - 1, EV_ADD)), LUA_TFUNCTION);
  // A missing event is reported here as the shared nil object, whereas meta_get_fast reports it as
  // a null pointer. Callers must not mix up the two tests for absence.
  EXPECT_EQ(meta_get_by_object(L, L->top - 1, EV_SUB), obj_nil);
  EXPECT_EQ(meta_metatable_of(L, L->top - 1), mt);
  lua_pushnumber(L, 1);
  EXPECT_EQ(meta_get_by_object(L, L->top - 1, EV_ADD), obj_nil);
  EXPECT_EQ(meta_metatable_of(L, L->top - 1), nullptr);

  // The event names are indexed by the same constants as the lookups, so the interned strings have
  // to be in the same order as the name table.
  for (int e = 0; e < EV_N; e++)
    EXPECT_STREQ(str_data(g->event_names[e]), meta_event_names[e]);
  EXPECT_STREQ(meta_event_names[EV_CALL], "__call");
  EXPECT_STREQ(meta_event_names[EV_CONCAT], "__concat");
}

// Claims equality for any pair and counts its calls through the pointer held in its upvalue. The
// counter shows whether a comparison reached the metamethod at all.
int CountEq(lua_State* L) {
  int* calls = static_cast<int*>(lua_touserdata(L, lua_upvalueindex(1)));
  (*calls)++;
  lua_pushboolean(L, 1);
  return 1;
}

TEST_F(ApiTest, EqualityUsesEqMetamethod) {
  lua_newtable(L);
  lua_newtable(L);
  lua_newtable(L);  // 3: shared metatable without __eq
  lua_pushvalue(L, 3);
  lua_setmetatable(L, 1);
  lua_pushvalue(L, 3);
  lua_setmetatable(L, 2);
  EXPECT_EQ(lua_equal(L, 1, 2), 0);
  EXPECT_EQ(lua_equal(L, 1, 2), 0);  // now answered from the cache
  EXPECT_EQ(lua_equal(L, 1, 1), 1);

  int calls = 0;
  lua_pushlightuserdata(L, &calls);
  lua_pushcclosure(L, CountEq, 1);
  lua_setfield(L, 3, "__eq");
  EXPECT_EQ(lua_equal(L, 1, 2), 1);
  EXPECT_EQ(calls, 1);
  // Raw equality compares identity only and does not consult __eq, so two separate tables stay
  // unequal.
  EXPECT_EQ(lua_rawequal(L, 1, 2), 0);
  lua_pushnumber(L, 1);
  EXPECT_EQ(lua_equal(L, 1, -1), 0);  // different types: no call
  EXPECT_EQ(calls, 1);
}

TEST_F(ApiTest, LessThan) {
  lua_pushnumber(L, 1);
  lua_pushnumber(L, 2);
  lua_pushstring(L, "a");
  lua_pushstring(L, "b");
  EXPECT_EQ(lua_lessthan(L, 1, 2), 1);
  EXPECT_EQ(lua_lessthan(L, 2, 1), 0);
  EXPECT_EQ(lua_lessthan(L, 3, 4), 1);
}

int CompareNumberAndString(lua_State* L) {
  lua_pushnumber(L, 1);
  lua_pushstring(L, "a");
  // The string on top is the left operand and the number below it the right one, which fixes the
  // order of the types in the error message.
  lua_lessthan(L, -1, -2);
  return 0;
}

TEST_F(ApiTest, LessThanOfMixedTypesRaises) {
  EXPECT_EQ(lua_cpcall(L, CompareNumberAndString, nullptr), LUA_ERRRUN);
  EXPECT_EQ(TopString(), "attempt to compare string with number");
}

// ---------------------------------------------------------------------------
// Concatenation

TEST_F(ApiTest, ConcatCounts) {
  // With no operands, lua_concat pushes an empty string. With one operand it leaves the value
  // untouched, so a number stays a number; from two on, the operands are replaced by a single
  // string.
  lua_concat(L, 0);
  ASSERT_EQ(lua_gettop(L), 1);
  size_t len = 99;
  EXPECT_STREQ(lua_tolstring(L, 1, &len), "");
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(lua_type(L, 1), LUA_TSTRING);

  lua_pushnumber(L, 5);
  lua_concat(L, 1);
  EXPECT_EQ(lua_gettop(L), 2);
  EXPECT_EQ(lua_type(L, 2), LUA_TNUMBER);

  lua_pushstring(L, "a");
  lua_pushnumber(L, 1);
  lua_pushstring(L, "b");
  lua_concat(L, 3);
  EXPECT_EQ(lua_gettop(L), 3);
  EXPECT_EQ(TopString(), "a1b");
}

// ---------------------------------------------------------------------------
// Calls, errors and loading

int RaiseTable(lua_State* L) {
  lua_newtable(L);
  lua_pushinteger(L, 42);
  lua_setfield(L, -2, "code");
  return lua_error(L);
}

// Used as an error handler: the error value arrives in slot 1 and the single result takes its
// place in what lua_pcall leaves on the stack.
int AddPrefix(lua_State* L) {
  lua_pushstring(L, "handled: ");
  lua_pushvalue(L, 1);
  lua_concat(L, 2);
  return 1;
}

int RaiseString(lua_State* L) {
  lua_pushstring(L, "boom");
  return lua_error(L);
}

TEST_F(ApiTest, ProtectedCalls) {
  lua_pushinteger(L, 1);  // something below, to see it survive

  // The error value comes through as the table itself, not as text, so its fields can still be
  // read by the host.
  EXPECT_EQ(lua_cpcall(L, RaiseTable, nullptr), LUA_ERRRUN);
  ASSERT_EQ(lua_gettop(L), 2);
  ASSERT_TRUE(lua_istable(L, 2));
  lua_getfield(L, 2, "code");
  EXPECT_EQ(lua_tointeger(L, -1), 42);
  lua_settop(L, 1);

  EXPECT_EQ(lua_cpcall(L, Noop, nullptr), 0);
  EXPECT_EQ(lua_gettop(L), 1);

  // The error value replaces the function.
  lua_pushcfunction(L, RaiseString);
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(lua_gettop(L), 2);
  EXPECT_EQ(TopString(), "boom");
  lua_settop(L, 1);

  // With a handler.
  lua_pushcfunction(L, AddPrefix);
  lua_pushcfunction(L, RaiseString);
  // The handler is given by its stack index. It stays below the called function and is not popped,
  // hence the height of 3: the surviving integer, the handler and the message.
  EXPECT_EQ(lua_pcall(L, 0, 0, 2), LUA_ERRRUN);
  EXPECT_EQ(TopString(), "handled: boom");
  EXPECT_EQ(lua_gettop(L), 3);
  lua_settop(L, 1);

  // A handler that is not a function gives the error-in-error status.
  lua_pushinteger(L, 0);
  lua_pushcfunction(L, RaiseString);
  // The relative handler index is resolved while the function is still on top, so -2 is the
  // integer just below it. Trying to call that integer fails, and this replaces the original
  // "boom" error.
  EXPECT_EQ(lua_pcall(L, 0, 0, -2), LUA_ERRERR);
  EXPECT_EQ(TopString(), "error in error handling");
  EXPECT_EQ(lua_status(L), 0);
  EXPECT_EQ(lua_tointeger(L, 1), 1);
}

int ReturnUd(lua_State* L) {
  EXPECT_EQ(lua_gettop(L), 1);
  // Called from the base frame: the environment is the table of globals.
  EXPECT_EQ(lua_rawequal(L, LUA_ENVIRONINDEX, LUA_GLOBALSINDEX), 1);
  *static_cast<int*>(lua_touserdata(L, 1)) = 1;
  return 0;
}

TEST_F(ApiTest, CpcallPassesLightUserdata) {
  int seen = 0;
  EXPECT_EQ(lua_cpcall(L, ReturnUd, &seen), 0);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(lua_gettop(L), 0);
}

// Meant to run through call_protected at the base level. No function is running there, so there is
// no environment to replace and the store raises an error.
void ReplaceEnvAtBase(lua_State* L, void*) {
  lua_newtable(L);
  lua_replace(L, LUA_ENVIRONINDEX);
}

TEST_F(ApiTest, ReplaceEnvironmentWithoutFunctionRaises) {
  // lua_cpcall would not serve here, because it runs its body as a native function, and such a
  // function does have an environment.
  int status =
      call_protected(L, ReplaceEnvAtBase, nullptr, stack_save(L, L->top), 0);
  EXPECT_EQ(status, LUA_ERRRUN);
  EXPECT_EQ(TopString(), "no calling environment");
}

int SwapEnvironment(lua_State* L) {
  lua_newtable(L);
  lua_pushinteger(L, 9);
  lua_setfield(L, -2, "marker");
  lua_replace(L, LUA_ENVIRONINDEX);
  lua_getfield(L, LUA_ENVIRONINDEX, "marker");
  return 1;
}

TEST_F(ApiTest, ReplaceEnvironmentOfRunningFunction) {
  lua_pushcfunction(L, SwapEnvironment);
  // The call uses up the copy, but both references name one function object, so the environment
  // swapped in during the call can be read from slot 1 afterwards.
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  EXPECT_EQ(lua_tointeger(L, -1), 9);
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "marker");
  EXPECT_EQ(lua_tointeger(L, -1), 9);
}

TEST_F(ApiTest, LoadRunAndMultipleResults) {
  lua_pushinteger(L, 0);
  Run("return 1, 2, 3");
  EXPECT_EQ(lua_gettop(L), 4);
  EXPECT_EQ(lua_tointeger(L, 4), 3);

  // A syntax error under the default chunk name.
  Block b{"x = = 1", 7};
  EXPECT_EQ(lua_load(L, ReadBlock, &b, nullptr), LUA_ERRSYNTAX);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix. A null chunk name appears as "?" in the message.
  EXPECT_EQ(TopString().rfind("[string \"?\"]:1:", 0), 0u) << TopString();
}

TEST_F(ApiTest, DumpScriptAndNativeFunctions) {
  std::string out;
  lua_pushcfunction(L, Noop);
  // Native functions and values that are not functions give status 1, and the writer is not
  // called, so the output stays empty.
  EXPECT_EQ(lua_dump(L, CollectBytes, &out), 1);
  EXPECT_TRUE(out.empty());
  lua_pushnumber(L, 1);
  EXPECT_EQ(lua_dump(L, CollectBytes, &out), 1);
  EXPECT_TRUE(out.empty());
  lua_settop(L, 0);

  ASSERT_EQ(Load("local a = ... return a * 2"), 0);
  EXPECT_EQ(lua_dump(L, CollectBytes, &out), 0);
  EXPECT_EQ(lua_gettop(L), 1);  // the function stays
  ASSERT_GT(out.size(), 12u);
  EXPECT_EQ(out.compare(0, 4, LUA_SIGNATURE), 0);

  std::string big;
  // The fourth argument drops debug information and the last one selects the byte order. Both
  // dumps describe the same function, so each must load and turn 21 into 42.
  EXPECT_EQ(lua_dumpendian(L, CollectBytes, &big, 1, '>'), 0);
  ASSERT_GT(big.size(), 12u);
  EXPECT_EQ(big[6], 0);  // big-endian marker
  EXPECT_EQ(out[6], 1);

  // Both load back and run.
  for (const std::string* chunk : {&out, &big}) {
    Block b{chunk->data(), chunk->size()};
    ASSERT_EQ(lua_load(L, ReadBlock, &b, "=dumped"), 0) << TopString();
    lua_pushinteger(L, 21);
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0) << TopString();
    EXPECT_EQ(lua_tointeger(L, -1), 42);
    lua_pop(L, 1);
  }
}

// A non-zero result asks the dumper to stop, and lua_dump hands the same number back to its
// caller.
int WriterFails(lua_State*, const void*, size_t, void*) { return 7; }

TEST_F(ApiTest, DumpReturnsWriterStatus) {
  ASSERT_EQ(Load("return 1"), 0);
  EXPECT_EQ(lua_dump(L, WriterFails, nullptr), 7);
}

// ---------------------------------------------------------------------------
// Upvalues through the debug functions

TEST_F(ApiTest, UpvaluesOfNativeClosures) {
  lua_pushinteger(L, 1);
  lua_pushinteger(L, 2);
  lua_pushcclosure(L, Noop, 2);
  EXPECT_STREQ(lua_getupvalue(L, 1, 2), "");
  EXPECT_EQ(lua_tointeger(L, -1), 2);
  lua_pop(L, 1);
  // Upvalues are numbered from 1, so 0 and 3 are both out of range for a closure with two. Null is
  // returned and nothing is pushed.
  EXPECT_EQ(lua_getupvalue(L, 1, 0), nullptr);
  EXPECT_EQ(lua_getupvalue(L, 1, 3), nullptr);
  EXPECT_EQ(lua_gettop(L), 1);

  lua_pushstring(L, "new");
  // On success the value is popped and the name returned, which is an empty string for native
  // closures. With an index out of range the value stays on the stack, so the caller has to remove
  // it.
  EXPECT_STREQ(lua_setupvalue(L, 1, 1), "");
  EXPECT_EQ(lua_gettop(L), 1);
  lua_getupvalue(L, 1, 1);
  EXPECT_STREQ(lua_tostring(L, -1), "new");
  lua_pop(L, 1);

  lua_pushstring(L, "kept");
  EXPECT_EQ(lua_setupvalue(L, 1, 5), nullptr);
  EXPECT_EQ(lua_gettop(L), 2);  // nothing popped

  lua_pushnumber(L, 3);
  EXPECT_EQ(lua_getupvalue(L, 3, 1), nullptr);
}

TEST_F(ApiTest, UpvaluesOfScriptClosures) {
  Run("local a, b = 1, 2 return function() return a + b end");
  ASSERT_EQ(lua_gettop(L), 1);
  EXPECT_STREQ(lua_getupvalue(L, 1, 1), "a");
  EXPECT_EQ(lua_tointeger(L, -1), 1);
  lua_pop(L, 1);
  EXPECT_EQ(lua_getupvalue(L, 1, 3), nullptr);

  lua_pushinteger(L, 40);
  // Changes the captured variable itself, so the next call computes 40 + 2 = 42.
  EXPECT_STREQ(lua_setupvalue(L, 1, 1), "a");
  lua_pushvalue(L, 1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
  lua_settop(L, 1);

  // Without debug information there are no names to select by.
  std::string chunk;
  ASSERT_EQ(lua_dumpendian(L, CollectBytes, &chunk, 1, '='), 0);
  Block b{chunk.data(), chunk.size()};
  ASSERT_EQ(lua_load(L, ReadBlock, &b, "=stripped"), 0) << TopString();
  // The range covers one index below the two upvalues, both of them, and one above. All give null,
  // since a stripped function has no names to return.
  for (int n = 0; n <= 3; n++) EXPECT_EQ(lua_getupvalue(L, -1, n), nullptr);
}

// ---------------------------------------------------------------------------
// Collector control

TEST_F(ApiTest, GcParametersAndCounters) {
  // Setting a parameter returns its previous value, so each pair of calls first shows the default
  // of 200 and then restores it. Unknown options return -1.
  EXPECT_EQ(lua_gc(L, LUA_GCSETPAUSE, 150), 200);
  EXPECT_EQ(lua_gc(L, LUA_GCSETPAUSE, 200), 150);
  EXPECT_EQ(lua_gc(L, LUA_GCSETSTEPMUL, 300), 200);
  EXPECT_EQ(lua_gc(L, LUA_GCSETSTEPMUL, 200), 300);
  EXPECT_EQ(lua_gc(L, 8, 0), -1);
  EXPECT_EQ(lua_gc(L, -1, 0), -1);

  // The counters report exactly the bytes held from the allocator.
  size_t total = (size_t)lua_gc(L, LUA_GCCOUNT, 0) * 1024 +
                 (size_t)lua_gc(L, LUA_GCCOUNTB, 0);
  // The count comes in two parts, whole kilobytes and the remaining bytes: 3000 bytes would be
  // reported as 2 and 952. They must add up to exactly what CountingAlloc has handed out.
  EXPECT_EQ(total, counter.live);
  EXPECT_LT(lua_gc(L, LUA_GCCOUNTB, 0), 1024);
}

TEST_F(ApiTest, GcCollectFreesGarbage) {
  EXPECT_EQ(lua_gc(L, LUA_GCCOLLECT, 0), 0);
  // Measured after a full collection, so garbage left from creating the state does not hide a leak
  // in the loop.
  size_t base = counter.live;
  lua_newtable(L);  // kept
  for (int i = 0; i < 200; i++) {
    lua_createtable(L, 16, 0);
    lua_pop(L, 1);
  }
  EXPECT_EQ(lua_gc(L, LUA_GCCOLLECT, 0), 0);
  // The margin leaves room for the one table that is kept, but not for 200 tables with 16 array
  // slots each.
  EXPECT_LT(counter.live, base + 1024);
  EXPECT_TRUE(lua_istable(L, 1));
}

TEST_F(ApiTest, GcStepFinishesCycle) {
  for (int i = 0; i < 100; i++) {
    lua_newtable(L);
    lua_pop(L, 1);
  }
  // Without a step multiplier one step runs a whole cycle.
  lua_gc(L, LUA_GCSETSTEPMUL, 0);
  EXPECT_EQ(lua_gc(L, LUA_GCSTEP, 0), 1);
  EXPECT_EQ(G(L)->gc_phase, GC_PAUSE);
  lua_gc(L, LUA_GCSETSTEPMUL, 200);
  // Small budgeted steps finish a cycle eventually.
  int finished = 0;
  // The bound keeps the test from looping forever if a cycle never completes. A step returns 1
  // when it ends a cycle.
  for (int i = 0; i < 10000 && !finished; i++)
    finished = lua_gc(L, LUA_GCSTEP, 0);
  EXPECT_EQ(finished, 1);
}

TEST_F(ApiTest, GcStopAndRestart) {
#ifdef BRINDLE_GC_TORTURE
  GTEST_SKIP() << "the torture build collects at every check";
#endif
  EXPECT_EQ(lua_gc(L, LUA_GCSTOP, 0), 0);
  size_t previous = counter.live;
  for (int i = 0; i < 2000; i++) {
    lua_createtable(L, 8, 0);
    lua_pop(L, 1);
    // With the collector stopped the popped tables stay allocated, so the byte count can only stay
    // level or grow from one round to the next.
    ASSERT_GE(counter.live, previous) << "a step ran while stopped";
    previous = counter.live;
  }
  EXPECT_EQ(lua_gc(L, LUA_GCRESTART, 0), 0);
  // A threshold at or below the current total makes the next allocation check start a step,
  // instead of waiting for further growth.
  EXPECT_LE(G(L)->gc_threshold, G(L)->total_bytes);
  bool freed = false;
  for (int i = 0; i < 2000 && !freed; i++) {
    lua_createtable(L, 8, 0);
    lua_pop(L, 1);
    // Creating a table only adds bytes, so a drop between two rounds shows that a collection step
    // has freed something.
    freed = counter.live < previous;
    previous = counter.live;
  }
  EXPECT_TRUE(freed) << "no step after restart";
}

}  // namespace
