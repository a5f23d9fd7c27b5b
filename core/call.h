// Calls, errors and coroutines.
//
// Errors are raised by throwing a pointer to the innermost protected-call
// record (lua_longjmp); the only handler is the catch-all of
// call_run_protected, so every native frame between the raise and the
// protected call is unwound.  Anything else thrown through a protected call
// (a foreign C++ exception) is reported as BRINDLE_ERREXCEPTION, with a
// message as the error value.
#ifndef BRINDLE_CORE_CALL_H
#define BRINDLE_CORE_CALL_H

#include "state.h"

#define STATUS_FOREIGN BRINDLE_ERREXCEPTION

struct lua_longjmp {
  lua_longjmp* previous;
  volatile int status;
};

typedef void (*ProtectedFn)(lua_State* L, void* ud);

// Offsets keep stack positions valid across reallocation.
inline ptrdiff_t stack_save(lua_State* L, const TValue* p) {
  return reinterpret_cast<const char*>(p) -
         reinterpret_cast<const char*>(L->stack);
}
inline StkId stack_restore(lua_State* L, ptrdiff_t n) {
  return reinterpret_cast<StkId>(reinterpret_cast<char*>(L->stack) + n);
}

[[noreturn]] void call_raise(lua_State* L, int status);
int call_run_protected(lua_State* L, ProtectedFn f, void* ud);
int call_protected(lua_State* L, ProtectedFn f, void* ud, ptrdiff_t oldtop,
                   ptrdiff_t errfunc);
void call_invoke(lua_State* L, StkId func, int nresults);
// 0: a script function was set up; 1: a native function completed;
// 2: a native function yielded.
int call_prepare(lua_State* L, StkId func, int nresults);
int call_finish(lua_State* L, StkId firstresult);
void call_grow_stack(lua_State* L, int n);
void call_reset_thread(lua_State* L, int status);
void call_set_error_value(lua_State* L, int status, StkId slot);
void call_run_hook(lua_State* L, int event, int line);
int call_protected_parse(lua_State* L, InputStream* z, const char* name);
void call_realloc_stack(lua_State* L, int newsize);
void call_realloc_frames(lua_State* L, int newsize);
// An exhausted execution budget (BRINDLE_ERRBUDGET) is not the script's to
// handle: protected calls that scripts use raise it again with this.
void call_pass_budget(lua_State* L, int status);
// Raises a run-time error with the value on top of the stack as message,
// through the error handler when one is set.
[[noreturn]] void call_throw_error(lua_State* L);

inline void call_ensure_stack(lua_State* L, int n) {
  if ((char*)L->stack_limit - (char*)L->top <=
      (ptrdiff_t)n * (ptrdiff_t)sizeof(TValue))
    call_grow_stack(L, n);
}

// Pushes one slot, growing the stack when needed.
inline void call_incr_top(lua_State* L) {
  call_ensure_stack(L, 1);
  L->top++;
}

#endif
