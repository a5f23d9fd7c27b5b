// The memory limit and the execution budget of include/brindle_sandbox.h.
//
// A guard sits in front of the universe's allocator: its allocation
// function counts the bytes the universe holds and refuses any growth that
// would pass the limit, so the core raises its ordinary memory error and
// nothing else changes.  The allocator's user pointer is the guard, which
// is how the other functions find it from any thread.  The guard is
// released with the universe's last block ("lua.state").
//
// The budget lives in the shared state and needs no guard, so a budget
// alone leaves the allocator as it is.  Its counter is counted down by the
// instruction loop and the call machinery (core/budget.h) and handed out in
// slices of kSlice instructions (fewer near the end of an instruction
// budget); when a slice is used up, budget_run_out adds it to the total and
// reads the clock, and when the budget is spent it marks it exhausted and
// raises BRINDLE_ERRBUDGET.  Exhaustion is sticky until the host clears or
// re-arms the budget: the counter stays empty, so native code that
// swallowed the error gets it again at the next call or loop of any thread.
#include "core/budget.h"

#include <string.h>
#include <time.h>

#include "brindle_sandbox.h"
#include "core/call.h"
#include "core/strings.h"

namespace {

// Instructions between two looks at the budget.
constexpr int64_t kSlice = 10000;

struct Guard {
  lua_Alloc inner;
  void* inner_ud;
  size_t used;   // bytes the universe holds
  size_t limit;  // 0: none
  size_t peak;
  bool creating;  // inside brindle_sandbox_newstate: the guard outlives a
                  // failed creation
};

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void release_guard(Guard* g) {
  lua_Alloc inner = g->inner;
  void* ud = g->inner_ud;
  inner(ud, g, sizeof(Guard), 0, "brindle.sandbox", 0);
}

void* guard_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                  const char* name, unsigned flags) {
  Guard* g = static_cast<Guard*>(ud);
  if (nsize > osize && g->limit != 0) {
    size_t room = g->used < g->limit ? g->limit - g->used : 0;
    if (nsize - osize > room) return nullptr;
  }
  void* r = g->inner(g->inner_ud, ptr, osize, nsize, name, flags);
  if (r == nullptr && nsize != 0) return nullptr;
  g->used = g->used - osize + nsize;
  if (g->used > g->peak) g->peak = g->used;
  // The universe's last block: the guard goes with it.
  if (nsize == 0 && name != nullptr && strcmp(name, "lua.state") == 0 &&
      !g->creating)
    release_guard(g);
  return r;
}

Guard* guard_of(lua_State* L) {
  void* ud;
  return lua_getallocf(L, &ud) == guard_alloc ? static_cast<Guard*>(ud)
                                              : nullptr;
}

Guard* new_guard(lua_Alloc f, void* ud) {
  Guard* g = static_cast<Guard*>(
      f(ud, nullptr, 0, sizeof(Guard), "brindle.sandbox", 0));
  if (g == nullptr) return nullptr;
  memset(static_cast<void*>(g), 0, sizeof(Guard));
  g->inner = f;
  g->inner_ud = ud;
  return g;
}

// The guard of L's universe, put in front of its allocator when missing.
Guard* install_guard(lua_State* L) {
  Guard* g = guard_of(L);
  if (g != nullptr) return g;
  void* ud;
  lua_Alloc f = lua_getallocf(L, &ud);
  g = new_guard(f, ud);
  if (g == nullptr) return nullptr;
  g->used = G(L)->total_bytes;
  g->peak = g->used;
  lua_setallocf(L, guard_alloc, g);
  return g;
}

// Instructions until the next look: the slice, or what is left of the
// instruction budget when that is less.
int64_t next_slice(const ExecutionBudget* b) {
  if (b->max_instructions == 0) return kSlice;
  uint64_t left = b->max_instructions - b->instructions;
  return left < (uint64_t)kSlice ? (int64_t)left : kSlice;
}

void fill(ExecutionBudget* b, int64_t slice) {
  b->slice = slice;
  b->left = slice;
}

// The error value of BRINDLE_ERRBUDGET is set without allocating (the
// memory may be exhausted too), so the message is interned and fixed
// before the budget can run out.
void pin_message(lua_State* L, void*) {
  strtab_pin(obj2gco(str_literal(L, BUDGET_ERRMSG)));
}

}  // namespace

void budget_run_out(lua_State* L) {
  ExecutionBudget* b = &G(L)->budget;
  if (!b->exhausted) {
    // The counter is below zero: the last charge went past the slice.
    b->instructions += (uint64_t)(b->slice - b->left);
    bool spent =
        b->max_instructions != 0 && b->instructions > b->max_instructions;
    if (!spent && b->deadline_ns != 0) spent = now_ns() >= b->deadline_ns;
    if (!spent) {
      fill(b, next_slice(b));
      return;
    }
    b->exhausted = 1;
  }
  // An empty counter: every further charge comes back here and raises.
  fill(b, 0);
  call_raise(L, BRINDLE_ERRBUDGET);
}

// ---------------------------------------------------------------------------
// Memory limit

LUA_API lua_State* brindle_sandbox_newstate(brindle_Alloc f, void* ud,
                                            size_t limit) {
  if (f == nullptr) lua_getdefaultallocfunction(&f, &ud);
  Guard* g = new_guard(f, ud);
  if (g == nullptr) return nullptr;
  g->limit = limit;
  g->creating = true;
  lua_State* L = lua_newstate(guard_alloc, g);
  if (L == nullptr) {
    release_guard(g);
    return nullptr;
  }
  g->creating = false;
  return L;
}

LUA_API int brindle_sandbox_setmemorylimit(lua_State* L, size_t limit) {
  Guard* g = install_guard(L);
  if (g == nullptr) return 0;
  g->limit = limit;
  return 1;
}

LUA_API size_t brindle_sandbox_getmemorylimit(lua_State* L) {
  Guard* g = guard_of(L);
  return g != nullptr ? g->limit : 0;
}

LUA_API size_t brindle_sandbox_memoryused(lua_State* L) {
  Guard* g = guard_of(L);
  return g != nullptr ? g->used : G(L)->total_bytes;
}

LUA_API size_t brindle_sandbox_memorypeak(lua_State* L) {
  Guard* g = guard_of(L);
  return g != nullptr ? g->peak : G(L)->total_bytes;
}

LUA_API void brindle_sandbox_resetpeak(lua_State* L) {
  Guard* g = guard_of(L);
  if (g != nullptr) g->peak = g->used;
}

// ---------------------------------------------------------------------------
// Execution budget

LUA_API int brindle_sandbox_setbudget(lua_State* L, unsigned long instructions,
                                      unsigned long milliseconds) {
  if (call_run_protected(L, pin_message, nullptr) != 0) return 0;
  ExecutionBudget* b = &G(L)->budget;
  b->max_instructions = instructions;
  b->instructions = 0;
  b->deadline_ns =
      milliseconds != 0 ? now_ns() + (int64_t)milliseconds * 1000000 : 0;
  b->exhausted = 0;
  fill(b, next_slice(b));
  b->armed = 1;
  return 1;
}

LUA_API void brindle_sandbox_clearbudget(lua_State* L) {
  ExecutionBudget* b = &G(L)->budget;
  b->armed = 0;
  b->exhausted = 0;
}

LUA_API int brindle_sandbox_budgetexhausted(lua_State* L) {
  const ExecutionBudget* b = &G(L)->budget;
  return b->armed && b->exhausted;
}

namespace {

void collect(lua_State* L, void*) { lua_gc(L, LUA_GCCOLLECT, 0); }

// After a call, a universe near its limit may hold mostly garbage that the
// incremental collector has not reached yet (a script that ran out of
// memory leaves all of it); a full collection gives the next load and call
// their room back.  It runs
// protected (without allocating for it), under the budget, since
// finalizers may run.
void collect_when_pressed(lua_State* L, bool after_memory_error) {
  Guard* g = guard_of(L);
  if (g == nullptr || g->limit == 0) return;
  if (after_memory_error || g->used > g->limit / 2) {
    int top = lua_gettop(L);
    call_protected(L, collect, nullptr, stack_save(L, L->top), L->handler_slot);
    lua_settop(L, top);
  }
}

}  // namespace

LUA_API int brindle_sandbox_pcall(lua_State* L, int nargs, int nresults,
                                  int errfunc, unsigned long instructions,
                                  unsigned long milliseconds) {
  if (!brindle_sandbox_setbudget(L, instructions, milliseconds)) {
    // As lua_pcall would report it: the function and its arguments give
    // way to the (fixed) memory message.
    lua_settop(L, -(nargs + 1) - 1);
    lua_pushliteral(L, "not enough memory");
    return LUA_ERRMEM;
  }
  int status = lua_pcall(L, nargs, nresults, errfunc);
  collect_when_pressed(L, status == LUA_ERRMEM);
  brindle_sandbox_clearbudget(L);
  return status;
}
