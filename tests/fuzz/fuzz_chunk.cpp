// Fuzz target for the precompiled-chunk reader and the verifier behind it.
//
// Input that already starts with the chunk signature is loaded as it is;
// anything else gets a valid header in front (big-endian when the low bit
// of the first byte is clear), so most mutations reach the function record
// rather than dying in the header check.  A chunk the reader accepts has
// passed the verifier, so it is also run: an instruction-count hook ends
// it after a fixed budget, and an allocator cap turns absurd counts and
// sizes into memory errors instead of the fuzzer's out-of-memory reports.
// Libraries that reach the file system, the process or the hook itself are
// removed first, since a mutated seed may well call them.
#include <stdint.h>
#include <string.h>

#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

constexpr size_t kMaxBlock = size_t(64) << 20;
constexpr int64_t kMaxTotal = int64_t(256) << 20;
constexpr int kHookInterval = 1000;
constexpr int kBudget = 100;  // hook calls, so about 100000 instructions

// Net growth since the cap was installed; only growing requests are
// refused, so frees of earlier blocks always go through.
struct CappedAlloc {
  lua_Alloc inner;
  void* ud;
  int64_t grown;
};

void* Capped(void* ud, void* ptr, size_t osize, size_t nsize, const char* name,
             unsigned flags) {
  CappedAlloc* a = static_cast<CappedAlloc*>(ud);
  const size_t old = ptr != nullptr ? osize : 0;
  const int64_t delta = (int64_t)nsize - (int64_t)old;
  if (delta > 0 && (nsize > kMaxBlock || a->grown + delta > kMaxTotal))
    return nullptr;
  void* p = a->inner(a->ud, ptr, osize, nsize, name, flags);
  if (p != nullptr || nsize == 0) a->grown += delta;
  return p;
}

int hook_calls = 0;

void Budget(lua_State* L, lua_Debug*) {
  if (++hook_calls < kBudget) return;
  // From now on every instruction fails, so a script that keeps catching
  // the error still cannot go on for long.
  lua_sethook(L, Budget, LUA_MASKCOUNT, 1);
  luaL_error(L, "instruction budget exhausted");
}

struct Input {
  const char* p;
  size_t n;
};

const char* Reader(lua_State*, void* ud, size_t* size) {
  Input* in = static_cast<Input*>(ud);
  *size = in->n;
  in->n = 0;
  return *size ? in->p : nullptr;
}

void RemoveGlobals(lua_State* L) {
  static const char* const kUnsafe[] = {
      "io",      "os",          "package",        "debug",
      "require", "module",      "dofile",         "loadfile",
      "print",   "LuaDumpFile", "LuaDumpGlobals", "LuaDumpObject",
      nullptr};
  for (const char* const* n = kUnsafe; *n != nullptr; n++) {
    lua_pushnil(L);
    lua_setglobal(L, *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string chunk;
  if (size == 0 || data[0] != 27) {
    const bool little = size > 0 && (data[0] & 1) != 0;
    const char header[12] = {27, 'L', 'u', 'a', 0x51, 0, (char)(little ? 1 : 0),
                             4,  4,   4,   8,   0};
    chunk.assign(header, sizeof(header));
  }
  chunk.append(reinterpret_cast<const char*>(data), size);

  lua_State* L = luaL_newstate();
  if (L == nullptr) return 0;
  CappedAlloc cap;
  cap.inner = lua_getallocf(L, &cap.ud);
  cap.grown = 0;
  lua_setallocf(L, Capped, &cap);
  luaL_openlibs(L);
  RemoveGlobals(L);

  Input input{chunk.data(), chunk.size()};
  if (lua_load(L, Reader, &input, "=fuzz") == 0) {
    hook_calls = 0;
    lua_sethook(L, Budget, LUA_MASKCOUNT, kHookInterval);
    lua_pcall(L, 0, 0, 0);
  }
  lua_close(L);
  return 0;
}
