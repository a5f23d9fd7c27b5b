// Limits for untrusted scripts: the memory limit of a universe and the
// execution budget of a call (the public side is include/brindle_sandbox.h).
//
// Both live in a guard placed in front of the universe's allocator: the
// guard's allocation function refuses growth past the limit, and its user
// pointer is how every part of the runtime finds the guard of a universe.
// The budget is counted by a count hook on the threads that run while it is
// armed; when it runs out the hook raises BRINDLE_ERRBUDGET, which the
// script-visible protected calls pass on (call_pass_budget).
#ifndef BRINDLE_CORE_BUDGET_H
#define BRINDLE_CORE_BUDGET_H

#include "state.h"

#define BUDGET_ERRMSG "execution budget exhausted"

// True while an armed budget counts instructions on L: finalizers then keep
// the count hook on, so that they cannot run without limit.
bool budget_counts(lua_State* L);
// Called when L is resumed: a coroutine that runs while a budget is armed
// is counted too.
void budget_adopt_thread(lua_State* L);

#endif
