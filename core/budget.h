// Limits for untrusted scripts: the memory limit of a universe and the
// execution budget of a call (the public side is include/brindle_sandbox.h).
//
// Both live in a guard placed in front of the universe's allocator: the
// guard's allocation function refuses growth past the limit, and its user
// pointer is how every part of the runtime finds the guard of a universe.
//
// The budget is counted where execution can repeat: on entry into a script
// function (its length) and on every backward jump (the length of the loop
// body it goes back over), against a counter of the universe, so every
// thread, finalizer, metamethod and callback is counted.  Counting ahead
// this way never undercounts the instructions that run.  When the counter
// goes below zero the budget module looks at the totals and the clock and
// either refills it or raises BRINDLE_ERRBUDGET, which the script-visible
// protected calls pass on (call_pass_budget).
#ifndef BRINDLE_CORE_BUDGET_H
#define BRINDLE_CORE_BUDGET_H

#include "state.h"

#define BUDGET_ERRMSG "execution budget exhausted"

// Called when budget_left of L's universe has gone below zero: counts what
// ran, reads the clock, and refills the counter or raises BRINDLE_ERRBUDGET.
// The caller's position must be saved as before any error it could raise.
void budget_run_out(lua_State* L);

// Takes n instructions off the armed budget of L's universe.
inline void budget_charge(lua_State* L, int n) {
  ExecutionBudget* b = &G(L)->budget;
  if (b->armed && (b->left -= n) < 0) budget_run_out(L);
}

#endif
