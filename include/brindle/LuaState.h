// LuaState: the host's view of one thread of a universe.
//
// A LuaState* is the address of a lua_State; the two pointer types convert
// into each other unchanged (LuaState::CastState, GetCState), so the C API
// and this class can be mixed freely on the same thread.  LuaState has no
// data, no base class and no virtual functions.  Hosts never construct or
// delete one: universes come from Create and end with Destroy, coroutine
// threads come from CreateThread.
//
//   LuaState* state = LuaState::Create(true);      // with standard libraries
//   LuaObject globals = state->GetGlobals();
//   if (state->DoString("x = 1 + 1", globals) != 0) {
//     printf("%s\n", lua_tostring(state->GetCState(), -1));
//   }
//   ...
//   globals.Reset();                 // every handle before the universe ends
//   LuaState::Destroy(state);
//
// Errors: DoString, DoFile, DoBuffer and RunProtected never raise; they
// return a status (0 for success, LUA_ERRRUN, LUA_ERRSYNTAX, LUA_ERRMEM,
// LUA_ERRERR, LUA_ERRFILE for files, -1 for a C++ exception caught by a
// protected call) and leave the error message on the stack.  OpenLibs
// never raises and reports nothing.
// Equal and LessThan run metamethods and can raise; see LuaObject.h for
// what a raise outside a protected call means and RunProtected for the
// remedy.
#ifndef BRINDLE_LUASTATE_H
#define BRINDLE_LUASTATE_H

#include <stdarg.h>

#include <utility>

#include "LuaConfig.h"
#include "LuaObject.h"
#include "LuaStackObject.h"

namespace Brindle {

class BRINDLE_API LuaState {
 public:
  // ---- Creation and destruction -------------------------------------------

  // A new universe using the process-wide default allocator
  // (lua_setdefaultallocfunction); returns its main thread, or null when
  // the allocator fails.  With openLibs true the standard libraries are
  // opened as OpenLibs does.
  static LuaState* Create();
  static LuaState* Create(bool openLibs);
  // Closes the universe when state is its main thread; does nothing for a
  // coroutine thread.  Every handle of the universe must have been
  // destroyed or Reset before.
  static void Destroy(LuaState* state);
  // A new coroutine thread of parent's universe.  The returned handle is
  // attached to the new thread and holds it, so it alone keeps the thread
  // alive; the parent's stack is unchanged.  Get the thread with
  // handle.GetState().
  static LuaObject CreateThread(LuaState* parent);

  static LuaState* CastState(lua_State* L) {
    return reinterpret_cast<LuaState*>(L);
  }
  lua_State* GetCState() { return reinterpret_cast<lua_State*>(this); }

  // ---- Libraries ----------------------------------------------------------

  // Opens the standard libraries (luaL_openlibs) in a protected call; a
  // failure leaves what was opened so far and is not reported.
  void OpenLibs();

  // ---- Untrusted scripts (brindle_sandbox.h, objects/lua_state_sandbox.cpp)

  // A universe with the safe library profile and a memory limit in bytes
  // (0: none); null when it cannot be created.
  static LuaState* CreateSandbox(size_t memoryLimit);
  // Opens the safe library profile (brindle_sandbox_openlibs) into the
  // globals in a protected call; false when that failed.
  bool OpenSandboxLibs();
  // Sets or (with 0) lifts the memory limit of the universe.
  bool SetMemoryLimit(size_t bytes);
  size_t GetMemoryUsed();
  // Arms an execution budget for what runs next (0: no limit of that
  // kind); a script that exhausts it stops with BRINDLE_ERRBUDGET, which
  // DoString and the others return.  It holds until cleared or re-armed.
  bool SetExecutionBudget(unsigned long instructions,
                          unsigned long milliseconds = 0);
  void ClearExecutionBudget();

  // ---- Handles on tables and locals (never raise) -------------------------

  // The thread's table of globals.
  LuaObject GetGlobals();
  // A raw read of one global, without "__index" and without creating a
  // string for the name: nil when absent.
  LuaObject GetGlobal(const char* name);
  // The registry.
  LuaObject GetRegistry();
  // The value of the first active local variable called name in the
  // function running at level (0: the running function, 1: its caller
  // ...); nil when there is no such function or local.
  LuaObject GetLocalByName(int level, const char* name);

  // ---- Stack helpers -------------------------------------------------------

  int GetTop() { return lua_gettop(GetCState()); }
  void SetTop(int index) { lua_settop(GetCState(), index); }
  void Pop(int n = 1) { lua_settop(GetCState(), -n - 1); }
  // A view of a stack slot (positive, negative or pseudo-index).
  LuaStackObject Stack(int index) { return LuaStackObject(this, index); }
  // Formats a string as lua_pushfstring does and pushes it (allocates).
  LuaStackObject PushVFString(const char* fmt, va_list args);
  LuaStackObject PushFString(const char* fmt, ...);
  // Pushes a closure calling f; it takes n values from the top of the
  // stack as upvalues 2 .. n + 1 (upvalue 1 holds f).
  LuaStackObject PushCClosure(StateFunction f, int n = 0);

  // ---- Comparison and boxes -----------------------------------------------

  // 1 when the values are equal under the language's == (with "__eq"),
  // else 0.  Can raise through a metamethod.
  int Equal(const LuaObject& a, const LuaObject& b);
  // The language's a < b (numbers, strings, wide strings, "__lt"); raises
  // the comparison error for values that cannot be ordered.
  int LessThan(const LuaObject& a, const LuaObject& b);
  // A handle on a new userdata box holding p (see LuaUserDataBox).
  LuaObject NewUserDataBox(void* p);

  // ---- Running code --------------------------------------------------------
  //
  // Each loads the chunk, makes env its environment, calls it without
  // arguments and returns the status.  On success all of the chunk's
  // results are left on the stack, on failure the one error message (a
  // chunk that fails to load is not run).  env must be a handle on a table
  // of this universe; anything else fails with LUA_ERRRUN and a message.
  // The forms without env run in the table of globals.
  //
  // DoString names the chunk by its own text ([string "..."] in messages);
  // DoFile fails with LUA_ERRFILE when the file cannot be read; DoBuffer
  // takes size bytes (which may hold zero bytes, or be a precompiled
  // chunk) and the chunk name.

  int DoString(const char* text, LuaObject& env);
  int DoFile(const char* path, LuaObject& env);
  int DoBuffer(const char* data, unsigned int size, const char* name,
               LuaObject& env);
  int DoString(const char* text);
  int DoFile(const char* path);
  int DoBuffer(const char* data, unsigned int size, const char* name);

  // Runs host code in a protected call: fn(this, ud), or f(*this) for the
  // template form.  A script error raised inside (through any handle
  // operation, metamethod or C API call) unwinds to here instead of
  // reaching the panic function; handles on the C++ stack inside are
  // released as the error passes.  Returns 0, or the error status with the
  // message on top of the stack (a C++ exception thrown by the code is
  // caught too and gives -1).  The protection covers this thread: an
  // operation on a handle attached to another thread (a coroutine) raises
  // on that thread, so run such code through RunProtected of that thread.
  //
  //   int status = state->RunProtected([&](LuaState& s) {
  //     LuaObject t = s.GetGlobals()["config"];
  //     t.SetNumber("width", 640);          // "__newindex" may raise
  //   });
  int RunProtected(void (*fn)(LuaState* state, void* ud), void* ud);
  template <class F>
  int RunProtected(F&& f) {
    using Fn = typename std::remove_reference<F>::type;
    return RunProtected(
        [](LuaState* state, void* ud) { (*static_cast<Fn*>(ud))(*state); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }

  // ---- Text dumping ---------------------------------------------------------
  //
  // Write values as script text that reads back with dofile (see
  // LuaStateOutFile.h for the output objects and the DUMP_* flags).  Each
  // returns true when something was written for the value.  indentLevel is
  // the nesting depth the value is written at (-1: a table's entries become
  // top-level statements, without braces); entries at a depth of
  // maxIndentLevel or more share one line.  Nil writes nothing; functions,
  // userdata and threads become comments with DUMP_COMMENTS and are left
  // out otherwise, as are entries whose key is not a number, string, wide
  // string or boolean.  A table met again inside itself is written as a marker
  // comment instead of recursing.  Lines end with "\r\n".  The dump runs
  // "FormattedWrite" metamethods and string comparisons (sorted keys) on
  // the value's thread.

  // The value, preceded by "key = " unless key is nil.
  bool DumpObject(LuaStateOutFile& out, LuaObject& key, LuaObject& value,
                  unsigned int flags = 0, int indentLevel = 0,
                  unsigned int maxIndentLevel = 0xFFFFFFFFu);
  // "name = value" (just the value when name is null), line end "\r\n".
  bool DumpObject(LuaStateOutFile& out, const char* name, LuaObject& value,
                  unsigned int flags = 0, int indentLevel = 0,
                  unsigned int maxIndentLevel = 0xFFFFFFFFu);
  // The same into a file ("@": the debug output channel; a leading "+"
  // appends, any other name is created or truncated), the last line ending
  // with "\n"; false when the file cannot be opened.
  bool DumpObject(const char* fileName, const char* name, LuaObject& value,
                  unsigned int flags = 0, int indentLevel = 0,
                  unsigned int maxIndentLevel = 0xFFFFFFFFu);
  // With a string key the previous form, the key's text as name; with any
  // other key the first form into the file.
  bool DumpObject(const char* fileName, LuaObject& key, LuaObject& value,
                  unsigned int flags = 0, int indentLevel = 0,
                  unsigned int maxIndentLevel = 0xFFFFFFFFu);
  // Every global except the globals table itself, each as "key = value" at
  // level 0, in iteration order.  The file form opens fileName as
  // LuaStateOutFile::Open does ("@" is an ordinary name here).
  bool DumpGlobals(LuaStateOutFile& out, unsigned int flags = 0,
                   unsigned int maxIndentLevel = 0xFFFFFFFFu);
  bool DumpGlobals(const char* fileName, unsigned int flags = 0,
                   unsigned int maxIndentLevel = 0xFFFFFFFFu);

  LuaState() = delete;
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  ~LuaState() = delete;
};

}  // namespace Brindle

#endif
