// The state object: universes and threads, running code, handles on the
// thread's tables and locals, pushes, comparisons and protected host code.
//
// A LuaState* is a lua_State*; every member works on that thread.
#include <string.h>

#include "brindle/LuaState.h"
#include "core/call.h"
#include "core/gc.h"
#include "interpreter/vm.h"
#include "lauxlib.h"
#include "lualib.h"
#include "objects/handle.h"

namespace Brindle {

namespace {

inline lua_State* C(LuaState* s) { return reinterpret_cast<lua_State*>(s); }

int open_libs(lua_State* L) {
  luaL_openlibs(L);
  return 0;
}

// Gives the loaded function on top of the stack env as its environment and
// runs it.  env must hold a table of the same universe; anything else
// would let the chunk see a value it cannot use (or memory of another
// universe), so it fails like a run-time error.
int run_loaded(lua_State* L, LuaObject& env) {
  const TValue* e = hval(env);
  if (!val_istable(e) || hstate(env) == nullptr || G(hstate(env)) != G(L)) {
    L->top--;
    lua_pushstring(L,
                   "environment of the chunk is not a table of this "
                   "universe");
    return LUA_ERRRUN;
  }
  call_ensure_stack(L, 1);
  set_obj(L->top, e);
  L->top++;
  lua_setfenv(L, -2);
  return lua_pcall(L, 0, LUA_MULTRET, 0);
}

struct ProtectedRun {
  void (*fn)(LuaState*, void*);
  void* ud;
};

int run_host_code(lua_State* L) {
  ProtectedRun* run = static_cast<ProtectedRun*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  run->fn(reinterpret_cast<LuaState*>(L), run->ud);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

LuaState* LuaState::Create() {
  lua_Alloc f;
  void* ud;
  lua_getdefaultallocfunction(&f, &ud);
  return reinterpret_cast<LuaState*>(lua_newstate(f, ud));
}

LuaState* LuaState::Create(bool openLibs) {
  LuaState* state = Create();
  if (state != nullptr && openLibs) state->OpenLibs();
  return state;
}

void LuaState::Destroy(LuaState* state) {
  if (state == nullptr) return;
  lua_State* L = C(state);
  if (G(L)->main_thread == L) lua_close(L);
}

LuaObject LuaState::CreateThread(LuaState* parent) {
  lua_State* P = C(parent);
  call_ensure_stack(P, 1);
  lua_State* L1 = lua_newthread(P);
  LuaObject thread(L1, P->top - 1);
  P->top--;
  return thread;
}

// ---------------------------------------------------------------------------
// Libraries

void LuaState::OpenLibs() {
  lua_State* L = C(this);
  int top = lua_gettop(L);
  lua_cpcall(L, open_libs, nullptr);
  lua_settop(L, top);
}

// ---------------------------------------------------------------------------
// Handles on tables and locals

LuaObject LuaState::GetGlobals() {
  lua_State* L = C(this);
  return LuaObject(L, &L->globals);
}

LuaObject LuaState::GetGlobal(const char* name) {
  lua_State* L = C(this);
  return LuaObject(L, obj_raw_get_name(L, &L->globals, name));
}

LuaObject LuaState::GetRegistry() {
  lua_State* L = C(this);
  return LuaObject(L, &G(L)->registry);
}

LuaObject LuaState::GetLocalByName(int level, const char* name) {
  lua_State* L = C(this);
  lua_Debug ar;
  if (name == nullptr || !lua_getstack(L, level, &ar)) return LuaObject(L);
  // lua_getlocal pushes each value; a C function running on this thread
  // may have no free slot left.
  call_ensure_stack(L, 1);
  for (int i = 1;; i++) {
    const char* local = lua_getlocal(L, &ar, i);
    if (local == nullptr) return LuaObject(L);
    if (strcmp(local, name) == 0) {
      LuaObject found(L, L->top - 1);
      L->top--;
      return found;
    }
    L->top--;
  }
}

// ---------------------------------------------------------------------------
// Pushes

LuaStackObject LuaState::PushVFString(const char* fmt, va_list args) {
  lua_State* L = C(this);
  call_ensure_stack(L, 1);
  lua_pushvfstring(L, fmt, args);
  return LuaStackObject(L, lua_gettop(L));
}

LuaStackObject LuaState::PushFString(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LuaStackObject s = PushVFString(fmt, args);
  va_end(args);
  return s;
}

LuaStackObject LuaState::PushCClosure(StateFunction f, int n) {
  lua_State* L = C(this);
  call_ensure_stack(L, 2);
  memcpy(lua_newuserdata(L, sizeof(f)), &f, sizeof(f));
  lua_insert(L, -(n + 1));
  lua_pushcclosure(L, StateFunctionThunk, n + 1);
  return LuaStackObject(L, lua_gettop(L));
}

// ---------------------------------------------------------------------------
// Comparison and boxes

int LuaState::Equal(const LuaObject& a, const LuaObject& b) {
  check_same_universe(hstate(a) != nullptr ? hstate(a) : C(this), b,
                      "an operand");
  // Copies: a metamethod could change the handles.
  TValue x = *hval(a), y = *hval(b);
  lua_State* L = hstate(a) != nullptr ? hstate(a) : C(this);
  return vm_equal_values(L, &x, &y) ? 1 : 0;
}

int LuaState::LessThan(const LuaObject& a, const LuaObject& b) {
  check_same_universe(hstate(a) != nullptr ? hstate(a) : C(this), b,
                      "an operand");
  TValue x = *hval(a), y = *hval(b);
  lua_State* L = hstate(a) != nullptr ? hstate(a) : C(this);
  return vm_less(L, &x, &y) ? 1 : 0;
}

LuaObject LuaState::NewUserDataBox(void* p) {
  LuaObject box(C(this));
  box.AssignUserData(this, p);
  return box;
}

// ---------------------------------------------------------------------------
// Running code

int LuaState::DoString(const char* text, LuaObject& env) {
  lua_State* L = C(this);
  call_ensure_stack(L, 2);
  int status = luaL_loadbuffer(L, text, strlen(text), text);
  return status != 0 ? status : run_loaded(L, env);
}

int LuaState::DoFile(const char* path, LuaObject& env) {
  lua_State* L = C(this);
  call_ensure_stack(L, 2);
  int status = luaL_loadfile(L, path);
  return status != 0 ? status : run_loaded(L, env);
}

int LuaState::DoBuffer(const char* data, unsigned int size, const char* name,
                       LuaObject& env) {
  lua_State* L = C(this);
  call_ensure_stack(L, 2);
  int status = luaL_loadbuffer(L, data, size, name);
  return status != 0 ? status : run_loaded(L, env);
}

int LuaState::DoString(const char* text) {
  LuaObject env = GetGlobals();
  return DoString(text, env);
}

int LuaState::DoFile(const char* path) {
  LuaObject env = GetGlobals();
  return DoFile(path, env);
}

int LuaState::DoBuffer(const char* data, unsigned int size, const char* name) {
  LuaObject env = GetGlobals();
  return DoBuffer(data, size, name, env);
}

int LuaState::RunProtected(void (*fn)(LuaState*, void*), void* ud) {
  ProtectedRun run = {fn, ud};
  lua_State* L = C(this);
  call_ensure_stack(L, 2);
  return lua_cpcall(L, run_host_code, &run);
}

}  // namespace Brindle
