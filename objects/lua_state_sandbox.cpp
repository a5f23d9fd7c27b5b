// The state object's side of the sandbox: memory limit, execution budget
// and the safe library profile (include/brindle_sandbox.h).
#include "brindle/LuaState.h"
#include "brindle_sandbox.h"

namespace Brindle {

namespace {

inline lua_State* C(LuaState* s) { return reinterpret_cast<lua_State*>(s); }

// Runs under lua_cpcall, so an error raised while the libraries open comes back as a status
// instead of reaching the panic function.
int open_sandbox_libs(lua_State* L) {
  brindle_sandbox_openlibs(L);
  return 0;
}

}  // namespace

// The caller owns the result and ends it with Destroy; when a step fails, the half-built state is
// closed here.
LuaState* LuaState::CreateSandbox(size_t memoryLimit) {
  LuaState* state = Create(false);
  if (state == nullptr) return nullptr;
  // The limit is set first so that the libraries already load under it; if that fails, they are
  // not opened.
  if (!state->SetMemoryLimit(memoryLimit) || !state->OpenSandboxLibs()) {
    Destroy(state);
    return nullptr;
  }
  return state;
}

bool LuaState::OpenSandboxLibs() {
  lua_State* L = C(this);
  int top = lua_gettop(L);
  int status = lua_cpcall(L, open_sandbox_libs, nullptr);
  // A failed lua_cpcall leaves its error message on the stack; restoring the height drops it.
  lua_settop(L, top);
  return status == 0;
}

bool LuaState::SetMemoryLimit(size_t bytes) {
  return brindle_sandbox_setmemorylimit(C(this), bytes) != 0;
}

size_t LuaState::GetMemoryUsed() { return brindle_sandbox_memoryused(C(this)); }

bool LuaState::SetExecutionBudget(unsigned long instructions,
                                  unsigned long milliseconds) {
  // Nonzero from the C call means success.
  return brindle_sandbox_setbudget(C(this), instructions, milliseconds) != 0;
}

void LuaState::ClearExecutionBudget() { brindle_sandbox_clearbudget(C(this)); }

}  // namespace Brindle
