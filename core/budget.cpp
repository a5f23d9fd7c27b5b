// The memory limit and the execution budget of include/brindle_sandbox.h.
//
// A guard sits in front of the universe's allocator: its allocation
// function counts the bytes the universe holds and refuses any growth that
// would pass the limit, so the core raises its ordinary memory error and
// nothing else changes.  The allocator's user pointer is the guard, which
// is how the budget finds it from any thread.  The guard is released with
// the universe's last block ("lua.state").
//
// The budget is a count hook.  Every kSlice instructions (fewer near the
// end of an instruction budget) the hook adds them up and reads the clock;
// when the budget is spent it marks it exhausted, sets the thread's count
// to 1 and raises BRINDLE_ERRBUDGET.  Exhaustion is sticky until the host
// clears or re-arms the budget: native code that swallowed the error gets
// it again at the next instruction of any thread.
#include "core/budget.h"

#include <string.h>
#include <time.h>

#include "brindle_sandbox.h"
#include "core/call.h"
#include "core/strings.h"

namespace {

// Instructions between two looks at the budget.
constexpr int kSlice = 10000;

struct Guard {
  lua_Alloc inner;
  void* inner_ud;
  size_t used;   // bytes the universe holds
  size_t limit;  // 0: none
  size_t peak;
  bool creating;  // inside brindle_sandbox_newstate: the guard outlives a
                  // failed creation
  // The budget.
  bool armed;
  bool exhausted;
  unsigned long long max_instructions;  // 0: no count limit
  unsigned long long instructions;      // counted so far
  long long deadline_ns;                // 0: no time limit
  // The hook of the arming thread before the budget took it over.
  lua_State* armed_thread;
  lua_Hook saved_hook;
  int saved_mask;
  int saved_count;
};

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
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

void budget_hook(lua_State* L, lua_Debug* ar);

// Instructions until the next look: the slice, or what is left of the
// instruction budget when that is less.
int next_slice(const Guard* g) {
  if (g->max_instructions == 0) return kSlice;
  unsigned long long left = g->max_instructions - g->instructions;
  return left < (unsigned long long)kSlice ? (int)(left > 0 ? left : 1)
                                           : kSlice;
}

void budget_hook(lua_State* L, lua_Debug*) {
  Guard* g = guard_of(L);
  if (g == nullptr || !g->armed) {
    // A thread that kept the hook after its budget was cleared.
    lua_sethook(L, nullptr, 0, 0);
    return;
  }
  if (!g->exhausted) {
    g->instructions += (unsigned long long)L->hook_interval;
    bool spent =
        g->max_instructions != 0 && g->instructions >= g->max_instructions;
    if (!spent && g->deadline_ns != 0) spent = now_ns() >= g->deadline_ns;
    if (!spent) {
      int slice = next_slice(g);
      if (slice != L->hook_interval)
        lua_sethook(L, budget_hook, LUA_MASKCOUNT, slice);
      return;
    }
    g->exhausted = true;
  }
  // From now on every instruction of this thread raises again.
  lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
  call_raise(L, BRINDLE_ERRBUDGET);
}

// The error value of BRINDLE_ERRBUDGET is set without allocating (the
// memory may be exhausted too), so the message is interned and fixed
// before the budget can run out.
void pin_message(lua_State* L, void*) {
  strtab_pin(obj2gco(str_literal(L, BUDGET_ERRMSG)));
}

}  // namespace

bool budget_counts(lua_State* L) {
  if (L->hook != budget_hook) return false;
  Guard* g = guard_of(L);
  return g != nullptr && g->armed;
}

void budget_adopt_thread(lua_State* L) {
  if (L->hook == budget_hook) return;
  Guard* g = guard_of(L);
  if (g != nullptr && g->armed)
    lua_sethook(L, budget_hook, LUA_MASKCOUNT, g->exhausted ? 1 : kSlice);
}

// ---------------------------------------------------------------------------
// Memory limit

LUA_API lua_State* brindle_sandbox_newstate(lua_Alloc f, void* ud,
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
  Guard* g = install_guard(L);
  if (g == nullptr) return 0;
  if (call_run_protected(L, pin_message, nullptr) != 0) return 0;
  if (g->armed) brindle_sandbox_clearbudget(g->armed_thread);
  g->max_instructions = instructions;
  g->instructions = 0;
  g->deadline_ns =
      milliseconds != 0 ? now_ns() + (long long)milliseconds * 1000000LL : 0;
  g->exhausted = false;
  g->armed = true;
  g->armed_thread = L;
  g->saved_hook = lua_gethook(L);
  g->saved_mask = lua_gethookmask(L);
  g->saved_count = lua_gethookcount(L);
  if (g->saved_hook == budget_hook) g->saved_hook = nullptr;
  lua_sethook(L, budget_hook, LUA_MASKCOUNT, next_slice(g));
  return 1;
}

LUA_API void brindle_sandbox_clearbudget(lua_State* L) {
  Guard* g = guard_of(L);
  if (g == nullptr || !g->armed) return;
  g->armed = false;
  g->exhausted = false;
  lua_State* T = g->armed_thread;
  if (T->hook == budget_hook)
    lua_sethook(T, g->saved_hook, g->saved_mask, g->saved_count);
  g->armed_thread = nullptr;
  g->saved_hook = nullptr;
}

LUA_API int brindle_sandbox_budgetexhausted(lua_State* L) {
  Guard* g = guard_of(L);
  return g != nullptr && g->armed && g->exhausted;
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
