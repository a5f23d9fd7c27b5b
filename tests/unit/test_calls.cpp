// Calls, errors, coroutines and upvalue cells, driven from the host side.
//
// Every test runs on a state whose allocator counts the bytes it hands out;
// the fixture checks that all of them come back at lua_close, so a leak on
// any error path fails the test that takes it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "core/call.h"
#include "core/func.h"
#include "core/state.h"
#include "core/strings.h"

namespace {

// Shared between the allocator, which keeps bytes equal to the total of live blocks, and the
// tests, which read or steer it. It must outlive the state, since lua_close still frees through
// it.
struct Counter {
  size_t bytes = 0;
  bool fail = false;  // refuse every growing request while set
};

// Follows the Lua allocator contract: a new size of zero frees, anything else goes through
// realloc, which also serves first allocations because a null ptr makes it act like malloc. On
// failure the old block and the count are left as they were.
void* counting_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                     const char*, unsigned) {
  Counter* c = static_cast<Counter*>(ud);
  if (nsize == 0) {
    free(ptr);
    c->bytes -= osize;
    return nullptr;
  }
  // Only growth is refused, so freeing and shrinking still work while errors unwind. With fail
  // set, a change from 64 to 32 bytes succeeds and one from 32 to 64 returns null.
  if (c->fail && nsize > osize) return nullptr;
  void* p = realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  // Adding the new size before taking off the old keeps the unsigned total from dipping below zero
  // on the way. Growing a block from 16 to 40 bytes nets 24.
  c->bytes += nsize;
  c->bytes -= osize;
  return p;
}

// Hands a whole chunk to lua_load in one piece; done records that the piece has been given out.
struct TextReader {
  std::string text;
  bool done = false;
};

// The first call returns all the text and the second returns null, which ends the input. The size
// is passed separately, so chunks with zero bytes inside, such as wide text or dumps, arrive
// whole.
const char* read_text(lua_State*, void* ud, size_t* size) {
  TextReader* r = static_cast<TextReader*>(ud);
  if (r->done) return nullptr;
  r->done = true;
  *size = r->text.size();
  return r->text.data();
}

// Collects the pieces lua_dump writes into one string. Returning zero tells lua_dump to carry on;
// any other value would stop it.
int write_text(lua_State*, const void* p, size_t size, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
  return 0;
}

// Gives each test a fresh state on its own counter. Tests may leave values on the stack or in
// globals, because closing the state releases them before the count is checked.
class Calls : public ::testing::Test {
 protected:
  Counter mem;
  lua_State* L = nullptr;

  void SetUp() override {
    L = lua_newstate(counting_alloc, &mem);
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override {
    lua_close(L);
    // Must come after lua_close, when every block the state obtained should have been returned to
    // the allocator.
    EXPECT_EQ(mem.bytes, 0u);
  }

  // Leaves the compiled function, or the error message on failure, on top of th, which may be a
  // coroutine. The reader can live on this frame because lua_load is done with it on return.
  int load(lua_State* th, const std::string& text, const char* name = "=test") {
    TextReader r;
    r.text = text;
    return lua_load(th, read_text, &r, name);
  }

  // Loads and runs a chunk with all results left on the stack.
  int run(const std::string& text) {
    int status = load(L, text);
    if (status != 0) return status;
    return lua_pcall(L, 0, LUA_MULTRET, 0);
  }

  // lua_tostring gives null for values that are neither strings nor numbers. The placeholder turns
  // that into a readable mismatch instead of building a std::string from null.
  std::string top_string(lua_State* th) {
    const char* s = lua_tostring(th, -1);
    return s ? s : "<not a string>";
  }

  // A plain call still works, at the base C-call depth.
  void expect_usable() {
    lua_settop(L, 0);
    push_fn([](lua_State* L) -> int {
      lua_pushinteger(L, 5);
      return 1;
    });
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua_tointeger(L, -1), 5);
    // Reads the depth counter straight from the state, so an error path that failed to undo its
    // increment shows up here even though the call itself worked.
    EXPECT_EQ(L->c_depth, 0);
  }

  // Takes a plain function pointer, so lambdas passed in cannot capture. Tests that need to share
  // data with one use static variables or Lua globals.
  void push_fn(lua_CFunction f) { lua_pushcfunction(L, f); }
  void set_global_fn(const char* name, lua_CFunction f) {
    lua_pushcfunction(L, f);
    lua_setglobal(L, name);
  }
};

int noop(lua_State*) { return 0; }

// lua_error does not come back; the return only satisfies the function's signature.
int raise_message(lua_State* L) {
  lua_pushstring(L, "boom");
  return lua_error(L);
}

// Calls itself through lua_call, counting how deep it got.
int native_depth = 0;
// Finds itself by name, so it must be registered as the global "recurse" first. Nothing here ends
// the recursion: it stops when lua_call raises an error, and the test must reset native_depth
// beforehand.
int recurse(lua_State* L) {
  native_depth++;
  lua_getglobal(L, "recurse");
  lua_call(L, 0, 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Protected calls and error values

TEST_F(Calls, PcallLeavesResultsOrErrorInPlaceOfTheFunction) {
  lua_pushinteger(L, 99);  // below the call, must survive
  push_fn([](lua_State* L) -> int {
    lua_pushinteger(L, lua_tointeger(L, 1) + lua_tointeger(L, 2));
    lua_pushstring(L, "x");
    return 2;
  });
  lua_pushinteger(L, 2);
  lua_pushinteger(L, 3);
  // Two results are returned but three requested, so the last is filled with nil. The function and
  // its arguments are gone, leaving 99 plus three results, a top of 4.
  ASSERT_EQ(lua_pcall(L, 2, 3, 0), 0);
  ASSERT_EQ(lua_gettop(L), 4);
  EXPECT_EQ(lua_tointeger(L, 2), 5);
  EXPECT_STREQ(lua_tostring(L, 3), "x");
  EXPECT_TRUE(lua_isnil(L, 4));  // the missing third result
  lua_settop(L, 1);

  push_fn(raise_message);
  lua_pushinteger(L, 1);
  ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
  // No results were requested, yet an error still leaves its one value. The function and its
  // argument are replaced by the message, which sits above the 99.
  ASSERT_EQ(lua_gettop(L), 2);
  EXPECT_EQ(top_string(L), "boom");
  EXPECT_EQ(lua_tointeger(L, 1), 99);
}

TEST_F(Calls, TableRaisedAsErrorValueReachesTheCaller) {
  push_fn([](lua_State* L) -> int {
    lua_newtable(L);
    lua_pushinteger(L, 7);
    lua_setfield(L, -2, "code");
    // lua_error takes the value on top, so a second reference goes into a global for the test to
    // compare against afterwards.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "raised");
    return lua_error(L);
  });
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
  lua_getglobal(L, "raised");
  // Raw equality on tables compares identity, which proves the caller got the very table that was
  // raised and not a copy or a string made from it.
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_getfield(L, -2, "code");
  EXPECT_EQ(lua_tointeger(L, -1), 7);
}

TEST_F(Calls, CpcallPassesUserdataAndRestoresTheStack) {
  // Static so that the captureless lambda below can write to it.
  static int seen = 0;
  int payload = 1234;
  lua_pushinteger(L, 1);
  ASSERT_EQ(lua_cpcall(
                L,
                [](lua_State* L) -> int {
                  seen = *static_cast<int*>(lua_touserdata(L, 1));
                  lua_pushstring(L, "discarded");
                  return 1;
                },
                &payload),
            0);
  EXPECT_EQ(seen, 1234);
  // lua_cpcall discards whatever the function returns, so only the integer pushed at the start
  // remains.
  EXPECT_EQ(lua_gettop(L), 1);

  ASSERT_EQ(lua_cpcall(L, raise_message, nullptr), LUA_ERRRUN);
  // On failure one value is added above the old top: the integer, then the message.
  EXPECT_EQ(lua_gettop(L), 2);
  EXPECT_EQ(top_string(L), "boom");
}

TEST_F(Calls, ErrorHandlerReplacesTheMessage) {
  push_fn([](lua_State* L) -> int {
    lua_pushfstring(L, "handled: %s", lua_tostring(L, 1));
    return 1;
  });
  push_fn(raise_message);
  // The last argument is the handler's stack index. The handler sits at 1, below the called
  // function, so it is not consumed, and the final top of 2 is the handler plus its result.
  ASSERT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRRUN);
  EXPECT_EQ(top_string(L), "handled: boom");
  EXPECT_EQ(lua_gettop(L), 2);
}

TEST_F(Calls, FailingErrorHandlersGiveErrorInErrorHandling) {
  struct Case {
    const char* what;
    void (*push_handler)(lua_State*);
  };
  // Both ways a handler can fail must end alike, whether it raises an error of its own or cannot
  // be called at all.
  const Case cases[] = {
      {"handler raises",
       [](lua_State* L) { lua_pushcfunction(L, raise_message); }},
      {"handler is not a function", [](lua_State* L) { lua_pushnumber(L, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lua_settop(L, 0);
    c.push_handler(L);
    push_fn(raise_message);
    ASSERT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRERR);
    EXPECT_EQ(top_string(L), "error in error handling");
    // Depth and handler are restored: a plain call works afterwards.
    push_fn(noop);
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), 0);
  }
}

TEST_F(Calls, MemoryErrorGivesTheFixedMessage) {
  // The lambda cannot capture the fixture, so it reaches the counter through a static pointer, set
  // on each run because every fixture object has its own counter.
  static Counter* counter;
  counter = &mem;
  push_fn([](lua_State* L) -> int {
    // Refusal starts inside the protected call, so pushing the function and setting up the call
    // can still allocate. The presized table is then the request that fails.
    counter->fail = true;
    lua_createtable(L, 100, 100);
    return 0;
  });
  int status = lua_pcall(L, 0, 0, 0);
  // Cleared before the first assertion, because ASSERT_EQ leaves the test early on failure and
  // later work on the state needs to allocate.
  mem.fail = false;
  ASSERT_EQ(status, LUA_ERRMEM);
  EXPECT_EQ(top_string(L), "not enough memory");
}

TEST_F(Calls, ForeignExceptionsAreReportedAndTheStateStaysUsable) {
  set_global_fn("thrower", [](lua_State*) -> int {
    throw std::runtime_error("host failure");
  });
  // More rounds than the C-call limit: a depth that was not restored
  // would end in "C stack overflow".
  for (int i = 0; i < 3 * MAX_C_DEPTH; i++) {
    lua_settop(L, 0);
    lua_getglobal(L, "thrower");
    // The message takes the function's place, so each round must end with exactly one value on the
    // stack.
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), STATUS_FOREIGN) << "round " << i;
    EXPECT_EQ(lua_gettop(L), 1);
  }
  EXPECT_EQ(lua_cpcall(
                L, [](lua_State*) -> int { throw 42; }, nullptr),
            STATUS_FOREIGN);
  expect_usable();
}

// The three throwers cover two std::exception types, whose what() text ends up in the message, and
// a plain int, which carries no text.
int throw_boom(lua_State*) { throw std::runtime_error("boom"); }
int throw_range(lua_State*) { throw std::out_of_range("index 7"); }
int throw_int(lua_State*) { throw 42; }

const char* throwing_reader(lua_State*, void*, size_t*) {
  throw std::runtime_error("reader broke");
}

// How a case reaches the throwing function f: it returns the status, with
// the thread that holds the error value on top in *th and the expected
// stack top there in *top (-1: not checked).
typedef int (*EntryPoint)(lua_State* L, lua_CFunction f, lua_State** th,
                          int* top);

int via_pcall(lua_State* L, lua_CFunction f, lua_State** th, int* top) {
  *th = L;
  *top = 1;  // the message replaces the function
  // Both the function and its argument are removed on failure, which is why a single value is
  // expected.
  lua_pushcfunction(L, f);
  lua_pushinteger(L, 1);
  return lua_pcall(L, 1, 0, 0);
}

int via_pcall_with_handler(lua_State* L, lua_CFunction f, lua_State** th,
                           int* top) {
  *th = L;
  *top = 2;
  // This handler raises, so if it were run for the exception the call would end as an error in
  // error handling and the status check would fail. It stays at index 1 with the message above it
  // at 2.
  lua_pushcfunction(L, raise_message);  // not called for an exception
  lua_pushcfunction(L, f);
  return lua_pcall(L, 0, 0, 1);
}

int via_script_frames(lua_State* L, lua_CFunction f, lua_State** th, int* top) {
  *th = L;
  *top = 1;
  lua_pushcfunction(L, f);
  lua_setglobal(L, "thrower");
  // Adding 1 after the inner call stops it from being a tail call, so the frames for n = 50 down
  // to 0 are all live when thrower runs and the exception has to unwind 51 of them.
  const char* text =
      "local function f(n) if n == 0 then thrower() end "
      "return f(n - 1) + 1 end return f(50)";
  // The value -100 lets a failure to compile stand out from the statuses the test expects.
  if (luaL_loadbuffer(L, text, strlen(text), "=t") != 0) return -100;
  return lua_pcall(L, 0, 1, 0);
}

int via_cpcall(lua_State* L, lua_CFunction f, lua_State** th, int* top) {
  *th = L;
  *top = 1;  // pushed at the old top
  return lua_cpcall(L, f, nullptr);
}

int via_resume(lua_State* L, lua_CFunction f, lua_State** th, int* top) {
  // The new thread stays on L's stack, which keeps it from being collected while the caller
  // inspects it through th.
  lua_State* co = lua_newthread(L);
  *th = co;
  *top = -1;  // on top of the dead thread, above its last frame
  lua_pushcfunction(co, f);
  return lua_resume(co, 0);
}

int via_reader(lua_State* L, lua_CFunction, lua_State** th, int* top) {
  *th = L;
  *top = 1;
  // The exception leaves the reader in the middle of a load, so the path under test is lua_load's
  // own protection, with no function called. The thrower parameter is ignored.
  return lua_load(L, throwing_reader, nullptr, "=r");
}

int via_load_notify(lua_State* L, lua_CFunction, lua_State** th, int* top) {
  *th = L;
  *top = 1;
  lua_setloadnotifyfunction(
      L, [](lua_State*, const char*) { throw std::runtime_error("notified"); });
  int status = luaL_loadbuffer(L, "return 1", 8, "=n");
  // The hook is removed before returning, otherwise every later load on this state would throw as
  // well. The load status is saved first so that it can still be returned.
  lua_setloadnotifyfunction(L, nullptr);
  return status;
}

// Every entry point that reports a status leaves a message as the error
// value of a foreign exception, where it leaves the message of any other
// error; the status stays BRINDLE_ERREXCEPTION.
TEST_F(Calls, ForeignExceptionsLeaveAMessage) {
  struct Case {
    const char* what;
    EntryPoint entry;
    lua_CFunction thrower;
    const char* message;
  };
  const Case cases[] = {
      {"pcall, std::exception", via_pcall, throw_boom, "C++ exception: boom"},
      {"pcall, another std::exception", via_pcall, throw_range,
       "C++ exception: index 7"},
      {"pcall, not a std::exception", via_pcall, throw_int, "C++ exception"},
      {"pcall with an error handler", via_pcall_with_handler, throw_boom,
       "C++ exception: boom"},
      {"thrown below script frames", via_script_frames, throw_boom,
       "C++ exception: boom"},
      {"cpcall", via_cpcall, throw_boom, "C++ exception: boom"},
      {"resume", via_resume, throw_int, "C++ exception"},
      {"load, the reader throws", via_reader, nullptr,
       "C++ exception: reader broke"},
      {"load, the load notification throws", via_load_notify, nullptr,
       "C++ exception: notified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lua_settop(L, 0);
    lua_State* th = nullptr;
    int top = 0;
    EXPECT_EQ(c.entry(L, c.thrower, &th, &top), BRINDLE_ERREXCEPTION);
    ASSERT_NE(th, nullptr);
    // The resume case opts out with -1 because the dead thread keeps its frame contents beneath
    // the message.
    if (top >= 0) {
      EXPECT_EQ(lua_gettop(th), top);
    }
    EXPECT_EQ(lua_type(th, -1), LUA_TSTRING);
    EXPECT_EQ(top_string(th), c.message);
    // Checks the main state even when the error is held by a coroutine. It clears L's stack, so it
    // has to come after the last use of th.
    expect_usable();
  }
}

// Scripts see the same message through the base library's pcall.
TEST_F(Calls, ScriptPcallGetsTheMessageOfAForeignException) {
  // The state starts without libraries; the script needs pcall and tostring, which the base
  // library registers as globals.
  lua_pushcfunction(L, luaopen_base);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0);
  set_global_fn("thrower", throw_boom);
  lua_settop(L, 0);
  ASSERT_EQ(
      run("local ok, msg = pcall(thrower) return tostring(ok) .. '|' .. msg"),
      0)
      << top_string(L);
  EXPECT_EQ(top_string(L), "false|C++ exception: boom");
}

// lua_concat joins a "__concat" result with the operands to its left by
// the result's own kind: "a" .. t .. L"b" with t giving "T" is "aT", and a
// wide result next to an 8-bit string is the mixing error.
TEST_F(Calls, ConcatJoinsMetamethodResultsByTheirOwnKind) {
  // Zero-terminated, as lua_pushwstring expects, and static so that the captureless lambdas can
  // name it.
  static const unsigned short wide_b[] = {'b', 0};
  struct Case {
    lua_CFunction meta;
    int status;
    const char* result;
  };
  const Case cases[] = {
      {[](lua_State* L) -> int {
         lua_pushstring(L, "T");
         return 1;
       },
       0, "aT"},
      {[](lua_State* L) -> int {
         lua_pushwstring(L, wide_b);
         return 1;
       },
       LUA_ERRRUN, "attempt to concatenate a wstring value"},
  };
  for (const Case& c : cases) {
    lua_settop(L, 0);
    // Running lua_concat inside a called function makes its operands exactly that function's
    // arguments and lets lua_pcall catch the mixing error.
    lua_pushcfunction(L, [](lua_State* L) -> int {
      lua_concat(L, lua_gettop(L));
      return 1;
    });
    lua_pushstring(L, "a");
    lua_newtable(L);
    lua_newtable(L);
    lua_pushcfunction(L, c.meta);
    lua_setfield(L, -2, "__concat");
    lua_setmetatable(L, -2);
    lua_pushwstring(L, wide_b);
    // Concatenation works from the right: t .. L"b" calls the metamethod first, then "a" is joined
    // to its result. "T" gives "aT", while a wide "b" beside the 8-bit "a" raises the error.
    ASSERT_EQ(lua_pcall(L, 3, 1, 0), c.status) << c.result;
    EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
    EXPECT_EQ(top_string(L), c.result);
  }
}

TEST_F(Calls, RepeatedErrorsDoNotAccumulateDepth) {
  for (int i = 0; i < 3 * MAX_C_DEPTH; i++) {
    push_fn(raise_message);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN) << "round " << i;
    lua_pop(L, 1);
  }
  // Each round raises the depth and then fails, so even one lost decrement per error would leave a
  // count here, if it had not already hit the limit.
  EXPECT_EQ(L->c_depth, 0);
}

// The statement runs in a child process, so the exit does not end the test program. It uses its
// own state instead of the fixture, as the child exits without closing it.
TEST(CallsPanic, ErrorOutsideProtectedCallRunsPanicAndExits) {
  EXPECT_EXIT(
      {
        Counter mem;
        lua_State* L = lua_newstate(counting_alloc, &mem);
        lua_atpanic(L, [](lua_State* L) -> int {
          // The handler returns normally, and the process is still expected to exit with code 1.
          // The text on stderr is what the death test matches.
          fprintf(stderr, "panic: %s\n", lua_tostring(L, -1));
          return 0;
        });
        lua_pushstring(L, "unprotected");
        lua_error(L);
      },
      ::testing::ExitedWithCode(1), "panic: unprotected");
}

// ---------------------------------------------------------------------------
// Depth limits

TEST_F(Calls, NestedNativeCallsStopAtTheCStackLimit) {
  set_global_fn("recurse", recurse);
  // The second round proves that the first overflow left no depth behind: the same number of calls
  // must fit again.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    native_depth = 0;
    lua_settop(L, 0);
    lua_getglobal(L, "recurse");
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_EQ(top_string(L), "C stack overflow");
    // The pcall's own call is the first level; the 200th is refused.
    EXPECT_EQ(native_depth, MAX_C_DEPTH - 1);
    EXPECT_EQ(L->c_depth, 0);
  }
}

TEST_F(Calls, OverflowWhileHandlingTheCStackOverflowIsErrorInErrorHandling) {
  set_global_fn("recurse", recurse);
  // The handler runs above the limit and keeps recursing.
  push_fn(recurse);
  lua_getglobal(L, "recurse");
  ASSERT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRERR);
  EXPECT_EQ(top_string(L), "error in error handling");
  lua_settop(L, 0);
  push_fn(noop);
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), 0);
}

TEST_F(Calls, ScriptRecursionOverflowsTheFramesAndRecovers) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    lua_settop(L, 0);
    // The addition after the call keeps it from being a tail call, so each level holds its own
    // frame until the limit is reached.
    ASSERT_EQ(run("local function f() return 1 + f() end return f()"),
              LUA_ERRRUN);
    EXPECT_NE(top_string(L).find("stack overflow"), std::string::npos)
        << top_string(L);
    // The array grew past the limit while overflowing and is given back,
    // so the next overflow is reported the same way and not as status 5.
    EXPECT_EQ(L->frame_capacity, MAX_FRAMES);
    // The current frame is back at the first entry of the array, so no script frame survived the
    // error.
    EXPECT_EQ(L->frame, L->frames);
  }
  lua_settop(L, 0);
  // A recursion of moderate depth still fits after two overflows. Each level adds 1 to the result
  // below it, so f(1000) returns 1000.
  ASSERT_EQ(run("local function f(n) if n == 0 then return 0 end "
                "return 1 + f(n - 1) end return f(1000)"),
            0);
  EXPECT_EQ(lua_tointeger(L, -1), 1000);
}

// ---------------------------------------------------------------------------
// Calling values

int count_args(lua_State* L) {
  // Inserts the argument count below the arguments and returns everything: called with (a, b), it
  // returns 2, a, b.
  lua_pushinteger(L, lua_gettop(L));
  lua_insert(L, 1);
  return lua_gettop(L);
}

TEST_F(Calls, TableWithCallMetamethodReceivesItselfFirst) {
  lua_newtable(L);
  lua_newtable(L);
  lua_pushcfunction(L, count_args);
  lua_setfield(L, -2, "__call");
  lua_setmetatable(L, -2);
  // lua_pcall consumes the table, so a global keeps a reference for the identity check below.
  lua_pushvalue(L, -1);
  lua_setglobal(L, "callable");

  lua_pushinteger(L, 10);
  lua_pushinteger(L, 20);
  ASSERT_EQ(lua_pcall(L, 2, LUA_MULTRET, 0), 0);
  // Three arguments come back behind their count, four values in all.
  ASSERT_EQ(lua_gettop(L), 4);
  EXPECT_EQ(lua_tointeger(L, 1), 3);  // the table plus two arguments
  lua_getglobal(L, "callable");
  // The global is pushed on top and compared with result 2, the first argument the metamethod saw.
  EXPECT_TRUE(lua_rawequal(L, 2, -1));
  EXPECT_EQ(lua_tointeger(L, 3), 10);
  EXPECT_EQ(lua_tointeger(L, 4), 20);
}

TEST_F(Calls, CallingANonFunctionIsATypeError) {
  struct Case {
    const char* expected;
    void (*push)(lua_State*);
  };
  const Case cases[] = {
      {"attempt to call a number value",
       [](lua_State* L) { lua_pushnumber(L, 3); }},
      {"attempt to call a nil value", [](lua_State* L) { lua_pushnil(L); }},
      {"attempt to call a table value",
       [](lua_State* L) {
         lua_newtable(L);
         lua_newtable(L);
         // Only a function works as __call here. The error still names the table that was called,
         // not the number stored in its metatable.
         lua_pushinteger(L, 1);  // __call that is not a function
         lua_setfield(L, -2, "__call");
         lua_setmetatable(L, -2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    lua_settop(L, 0);
    c.push(L);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_EQ(top_string(L), c.expected);
  }
}

TEST_F(Calls, VarargFunctionWithArgParameterGetsTheArgTable) {
  // The extra arguments are 10, nil and 30. arg.n counts the nil in the middle, giving 3, and
  // arg[3] still finds 30 beyond the gap.
  ASSERT_EQ(run("local function f(a, ...) return a, arg.n, arg[1], arg[3] "
                "end return f(1, 10, nil, 30)"),
            0);
  ASSERT_EQ(lua_gettop(L), 4);
  EXPECT_EQ(lua_tointeger(L, 1), 1);
  EXPECT_EQ(lua_tointeger(L, 2), 3);
  EXPECT_EQ(lua_tointeger(L, 3), 10);
  EXPECT_EQ(lua_tointeger(L, 4), 30);
}

TEST_F(Calls, CallAndReturnHooksRunOnceAndNeverNest) {
  static std::vector<int> events;
  // The vector is static and outlives the test body, so a repeated run would otherwise start with
  // old events.
  events.clear();
  lua_sethook(
      L,
      [](lua_State* L, lua_Debug* ar) {
        events.push_back(ar->event);
        // The frame index must be the same for the call and the return event: the first frame
        // above the base one, where noop runs.
        EXPECT_EQ(ar->i_ci, 1);
        // A call made by the hook itself reports no events.
        lua_pushcfunction(L, noop);
        lua_call(L, 0, 0);
      },
      LUA_MASKCALL | LUA_MASKRET, 0);
  push_fn(noop);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0);
  // Removed once the call under test is done, so that nothing later adds to the events before they
  // are compared.
  lua_sethook(L, nullptr, 0, 0);
  EXPECT_EQ(events, (std::vector<int>{LUA_HOOKCALL, LUA_HOOKRET}));
}

// ---------------------------------------------------------------------------
// Coroutines

TEST_F(Calls, NativeCoroutineYieldsAndResumes) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, [](lua_State* L) -> int {
    lua_pushinteger(L, lua_tointeger(L, 1) * 10);
    lua_pushstring(L, "y");
    // The two values on top are handed to the resumer. The original argument 4 stays out of its
    // view, so the top seen outside is 2.
    return lua_yield(L, 2);
  });
  lua_pushinteger(co, 4);
  ASSERT_EQ(lua_resume(co, 1), LUA_YIELD);
  EXPECT_EQ(lua_status(co), LUA_YIELD);
  ASSERT_EQ(lua_gettop(co), 2);
  EXPECT_EQ(lua_tointeger(co, 1), 40);
  EXPECT_STREQ(lua_tostring(co, 2), "y");
  // The yielded values are taken off first, so that 7 and 8 are all the next resume finds on the
  // stack.
  lua_pop(co, 2);

  // The resume arguments become the results of the yielding call, which
  // ends the body.
  lua_pushinteger(co, 7);
  lua_pushinteger(co, 8);
  ASSERT_EQ(lua_resume(co, 2), 0);
  EXPECT_EQ(lua_status(co), 0);
  ASSERT_EQ(lua_gettop(co), 2);
  EXPECT_EQ(lua_tointeger(co, 1), 7);
  EXPECT_EQ(lua_tointeger(co, 2), 8);
}

TEST_F(Calls, ScriptCoroutineYieldsThroughANativeFunction) {
  // Yields all its arguments. It is registered through L but found by the coroutine, since a new
  // thread shares the globals of the one that made it.
  set_global_fn(
      "yield", [](lua_State* L) -> int { return lua_yield(L, lua_gettop(L)); });
  lua_State* co = lua_newthread(L);
  ASSERT_EQ(load(co,
                 "local s = 0 for i = 1, 3 do s = s + yield(i) end "
                 "return 'sum', s"),
            0);
  ASSERT_EQ(lua_resume(co, 0), LUA_YIELD);
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(lua_gettop(co), 1);
    EXPECT_EQ(lua_tointeger(co, 1), i);
    lua_pop(co, 1);
    // This value becomes the result of the pending yield(i), so s grows by 100, 200 and 300 to
    // reach 600. The third resume lets the loop end and returns 0 instead of yielding.
    lua_pushinteger(co, 100 * i);
    ASSERT_EQ(lua_resume(co, 1), i < 3 ? LUA_YIELD : 0);
  }
  ASSERT_EQ(lua_gettop(co), 2);
  EXPECT_STREQ(lua_tostring(co, 1), "sum");
  EXPECT_EQ(lua_tointeger(co, 2), 600);
}

TEST_F(Calls, CoroutineYieldingInsideAHookContinuesWhereItStopped) {
  static int hook_calls;
  hook_calls = 0;
  lua_State* co = lua_newthread(L);
  ASSERT_EQ(load(co,
                 "local n = 0 for i = 1, 3 do n = n + i end "
                 "return n, 'done'"),
            0);
  // Yield on every other instruction: each one interrupted by a yield
  // must run exactly once when the thread is resumed.
  lua_sethook(
      co,
      [](lua_State* L, lua_Debug*) {
        // The count hook fires for each instruction and yields, with no values, on every second
        // call. The hook after a resume therefore lets execution advance.
        if (++hook_calls % 2 == 0) lua_yield(L, 0);
      },
      LUA_MASKCOUNT, 1);
  int yields = 0;
  int status;
  while ((status = lua_resume(co, 0)) == LUA_YIELD) {
    EXPECT_EQ(lua_gettop(co), 0);
    yields++;
    // Bounds the loop, so an instruction that was interrupted and restarted forever would fail the
    // test instead of hanging it.
    ASSERT_LT(yields, 1000);
  }
  ASSERT_EQ(status, 0) << top_string(co);
  // Makes sure the loop really was interrupted many times. The sum 1 + 2 + 3 = 6 would come out
  // wrong if an addition were skipped or run twice.
  EXPECT_GT(yields, 5);
  ASSERT_EQ(lua_gettop(co), 2);
  EXPECT_EQ(lua_tointeger(co, 1), 6);
  EXPECT_STREQ(lua_tostring(co, 2), "done");
}

TEST_F(Calls, DeadCoroutineCannotBeResumed) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, raise_message);
  ASSERT_EQ(lua_resume(co, 0), LUA_ERRRUN);
  EXPECT_EQ(top_string(co), "boom");
  // The error status stays on the thread, which is how the next resume can tell that it is dead.
  EXPECT_EQ(lua_status(co), LUA_ERRRUN);
  ASSERT_EQ(lua_resume(co, 0), LUA_ERRRUN);
  EXPECT_EQ(top_string(co), "cannot resume non-suspended coroutine");
}

TEST_F(Calls, RunningCoroutineCannotResumeItself) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, [](lua_State* L) -> int {
    // The thread is already running, so this resume is refused and leaves its message on the same
    // stack. The refusal is an ordinary return value, and the outer resume still succeeds.
    int status = lua_resume(L, 0);
    lua_pushinteger(L, status);
    return 2;  // the message and the status
  });
  ASSERT_EQ(lua_resume(co, 0), 0);
  ASSERT_EQ(lua_gettop(co), 2);
  EXPECT_STREQ(lua_tostring(co, 1), "cannot resume non-suspended coroutine");
  EXPECT_EQ(lua_tointeger(co, 2), LUA_ERRRUN);
}

TEST_F(Calls, ResumeRefusedAtTheCStackLimit) {
  lua_State* co = lua_newthread(L);
  lua_pushcfunction(co, noop);
  // Sets the depth by hand, which reaches the limit without building that many nested calls.
  co->c_depth = MAX_C_DEPTH;
  ASSERT_EQ(lua_resume(co, 0), LUA_ERRRUN);
  EXPECT_EQ(top_string(co), "C stack overflow");
  // The refused resume did not kill the thread: once the depth is reset and the stack cleared, a
  // new function runs on it.
  co->c_depth = 0;
  lua_settop(co, 0);
  lua_pushcfunction(co, noop);
  EXPECT_EQ(lua_resume(co, 0), 0);
}

int yield_one(lua_State* L) {
  lua_pushinteger(L, 1);
  return lua_yield(L, 1);
}

TEST_F(Calls, YieldAcrossANativeCallIsRefused) {
  const char* expected = "attempt to yield across metamethod/C-call boundary";
  lua_State* co = lua_newthread(L);
  // The body reaches yield_one through lua_call, which leaves a native frame between the yield and
  // the resume. Such a frame cannot be suspended and continued later, so the yield raises an
  // error.
  lua_pushcfunction(co, [](lua_State* L) -> int {
    lua_pushcfunction(L, yield_one);
    lua_call(L, 0, 1);
    return 1;
  });
  ASSERT_EQ(lua_resume(co, 0), LUA_ERRRUN);
  EXPECT_EQ(top_string(co), expected);

  // Outside any coroutine there is nothing to yield to.
  push_fn(yield_one);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(top_string(L), expected);
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(Calls, LoaderDetectsWideTextAndPrecompiledChunksAfterNotifying) {
  static std::vector<std::string> notified;
  notified.clear();
  lua_setloadnotifyfunction(
      L, [](lua_State*, const char* name) { notified.push_back(name); });

  // Builds UTF-16 text by hand: the two-byte little-endian mark, then each character followed by a
  // zero byte. "return 42" has 9 characters, so the chunk is 20 bytes long.
  std::string wide = "\xFF\xFE";
  for (char ch : std::string("return 42")) {
    wide += ch;
    wide += '\0';
  }
  ASSERT_EQ(load(L, wide, "=wide"), 0) << top_string(L);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
  lua_pop(L, 1);

  ASSERT_EQ(load(L, "return 'narrow'", "=narrow"), 0);
  std::string dumped;
  // lua_dump writes the function on top of the stack and leaves it there, hence the pop that
  // follows.
  ASSERT_EQ(lua_dump(L, write_text, &dumped), 0);
  lua_pop(L, 1);
  ASSERT_FALSE(dumped.empty());
  // The escape character in front is what marks a chunk as precompiled, both here and in the
  // deliberately broken chunk below.
  ASSERT_EQ(dumped[0], '\x1b');
  ASSERT_EQ(load(L, dumped, "=binary"), 0) << top_string(L);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_STREQ(lua_tostring(L, -1), "narrow");
  lua_pop(L, 1);

  // A broken chunk is still announced before it fails.
  EXPECT_EQ(load(L, "\x1bnot a chunk", "=broken"), LUA_ERRSYNTAX);
  EXPECT_EQ(load(L, "return +", "=bad"), LUA_ERRSYNTAX);
  // One entry per load, in order, including both failures. The wide, plain and precompiled forms
  // all pass through the same notification.
  EXPECT_EQ(notified, (std::vector<std::string>{"=wide", "=narrow", "=binary",
                                                "=broken", "=bad"}));
}

TEST_F(Calls, LoadedMainChunkHasGlobalsAsEnvironment) {
  ASSERT_EQ(load(L, "x_from_chunk = 5"), 0);
  lua_getfenv(L, -1);
  // Identity with the globals table is what makes the assignment in the chunk show up as a global
  // below.
  EXPECT_TRUE(lua_rawequal(L, -1, LUA_GLOBALSINDEX));
  lua_pop(L, 1);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0);
  lua_getglobal(L, "x_from_chunk");
  EXPECT_EQ(lua_tointeger(L, -1), 5);
}

// ---------------------------------------------------------------------------
// Closures and upvalue cells

TEST_F(Calls, ClosuresShareOneCellBeforeAndAfterTheEnclosingReturn) {
  ASSERT_EQ(run("local x = 0 "
                "local function inc() x = x + 1 return x end "
                "local function get() return x end "
                "inc() "
                "return inc, get, get()"),
            0);
  ASSERT_EQ(lua_gettop(L), 3);
  EXPECT_EQ(lua_tointeger(L, 3), 1);  // seen while the cell was open
  // Calls a copy so that inc and get stay at indexes 1 and 2. The chunk has returned by now, so
  // both closures must use one closed cell: the second inc takes x from 1 to 2, and get has to see
  // it.
  lua_pushvalue(L, 1);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0);
  lua_pushvalue(L, 2);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 2);
}

TEST_F(Calls, CellClosedByErrorUnwindingKeepsTheLastValue) {
  set_global_fn("fail", raise_message);
  // The closure is created while x is 7, and x changes to 8 before the error. The cell must
  // therefore take its value when the frame is unwound, not when the closure was made.
  ASSERT_EQ(run("local x = 7 getter = function() return x end x = 8 fail()"),
            LUA_ERRRUN);
  lua_getglobal(L, "getter");
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 8);
}

TEST_F(Calls, OpenCellFollowsItsSlotWhenTheStackMoves) {
  set_global_fn("grow", [](lua_State* L) -> int {
    // Asks for far more slots than the script needs, so the stack grows while x is still held in
    // an open cell. A cell left pointing at the old array would not see the later x = 2.
    lua_checkstack(L, 7000);
    return 0;
  });
  ASSERT_EQ(run("local x = 1 local function get() return x end "
                "grow() x = 2 return get()"),
            0);
  EXPECT_EQ(lua_tointeger(L, -1), 2);
}

// Cells of the universe-wide open list, in list order.
std::vector<UpvalueCell*> universe_cells(lua_State* L) {
  std::vector<UpvalueCell*> out;
  // The head is a sentinel in a circular list, not a real cell. In an empty list it links to
  // itself, so the loop ends at once.
  UpvalueCell* head = &G(L)->open_cells_head;
  for (UpvalueCell* c = head->u.link.next; c != head; c = c->u.link.next)
    out.push_back(c);
  return out;
}

TEST_F(Calls, OpenCellsAreSortedFoundAgainAndClosedFromALevel) {
  for (int i = 1; i <= 3; i++) lua_pushinteger(L, 10 * i);
  // Cells are requested for slots 2, 0 and 1, out of order on purpose, so that the sorted thread
  // list cannot come from creation order alone.
  UpvalueCell* c2 = func_find_cell(L, L->base + 2);
  UpvalueCell* c0 = func_find_cell(L, L->base);
  UpvalueCell* c1 = func_find_cell(L, L->base + 1);
  // Asking again for a slot with an open cell must return the same cell; this is how closures come
  // to share a variable.
  EXPECT_EQ(func_find_cell(L, L->base + 1), c1);

  // Thread list: highest slot first.
  ASSERT_EQ(L->open_cells, reinterpret_cast<GCObject*>(c2));
  ASSERT_EQ(c2->next, reinterpret_cast<GCObject*>(c1));
  ASSERT_EQ(c1->next, reinterpret_cast<GCObject*>(c0));
  EXPECT_EQ(c0->next, nullptr);
  // This list puts the newest cell first and takes no notice of slots, unlike the thread list.
  EXPECT_EQ(universe_cells(L), (std::vector<UpvalueCell*>{c1, c0, c2}));

  // Moving the stack moves the open cells with it.
  ASSERT_TRUE(lua_checkstack(L, 7000));
  // L->base is read again after the growth, so these compare against the slots' current addresses.
  EXPECT_EQ(c0->target, L->base);
  EXPECT_EQ(c1->target, L->base + 1);
  EXPECT_EQ(c2->target, L->base + 2);

  // Closes the cells at the given slot and above, here slots 1 and 2, and takes them off both
  // lists.
  func_close(L, L->base + 1);
  EXPECT_TRUE(cell_is_closed(c1));
  EXPECT_TRUE(cell_is_closed(c2));
  EXPECT_FALSE(cell_is_closed(c0));
  EXPECT_EQ(L->open_cells, reinterpret_cast<GCObject*>(c0));
  EXPECT_EQ(universe_cells(L), (std::vector<UpvalueCell*>{c0}));
  // Closed cells own their values; the slots are free to change.
  lua_pushinteger(L, -1);
  // Index 2 is the slot c1 used to refer to. Overwriting it with -1 must not reach the closed
  // cell, which still holds 20.
  lua_replace(L, 2);
  EXPECT_EQ(c1->target->value.n, 20);
  EXPECT_EQ(c2->target->value.n, 30);
  EXPECT_EQ(c0->target->value.n, 10);

  func_close(L, L->base);
  EXPECT_TRUE(cell_is_closed(c0));
  EXPECT_EQ(L->open_cells, nullptr);
  EXPECT_TRUE(universe_cells(L).empty());
}

TEST_F(Calls, LocalNameFindsTheNthActiveVariable) {
  // The stack keeps the three strings reachable, because the collector does not see the raw
  // pointers held below.
  lua_pushstring(L, "a");
  lua_pushstring(L, "b");
  lua_pushstring(L, "c");
  StringObject* a = strtab_intern(L, "a", 1);
  StringObject* b = strtab_intern(L, "b", 1);
  StringObject* c = strtab_intern(L, "c", 1);
  // a: [0, 10), b: [2, 5), c: [3, 10)
  LocalVarInfo vars[] = {{a, 0, 10}, {b, 2, 5}, {c, 3, 10}};
  // A zeroed local object is enough here: the lookup gets only the variable table and its count,
  // and nothing is registered with the collector.
  Prototype p{};
  p.local_vars = vars;
  p.local_var_count = 3;
  struct Case {
    int n, pc;
    const char* expected;
  };
  // Variables are counted among those active at pc, in table order, with the end exclusive. At pc
  // 6, b has ended, so n = 2 gives c and n = 3 gives null; at pc 10, even a is gone.
  const Case cases[] = {
      {1, 0, "a"},      {2, 0, nullptr},  {2, 2, "b"},
      {3, 3, "c"},      {2, 6, "c"},      {3, 6, nullptr},
      {1, 10, nullptr}, {1, -1, nullptr}, {4, 4, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << k.n << " pc=" << k.pc);
    const char* name = func_local_name(&p, k.n, k.pc);
    if (k.expected == nullptr)
      EXPECT_EQ(name, nullptr);
    else
      EXPECT_STREQ(name, k.expected);
  }
}

}  // namespace
