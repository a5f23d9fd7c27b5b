// Fuzz target that compiles and runs script text.
//
// Each input is 8-bit script text, run in a fresh state with the standard
// libraries (minus those that reach files, processes, modules or the hook)
// under an instruction budget (the count hook) and a memory cap (the
// allocator).  Every outcome of the script is fine; a crash, a sanitizer
// report, a leak at lua_close or an error value that is not a string from
// a memory or syntax error is not.  tests/fuzz/fuzz_script.dict holds the
// tokens the mutator splices in.
//
// Pattern searches run in native code, where the budget does not reach, and
// their cost grows with the subject's length to the power of the number of
// quantifiers; the searching functions are therefore wrapped so that a
// subject too long for its pattern raises an error instead of running for
// hours (the pattern target covers the matcher itself).  pack and unpack
// are wrapped the same way against formats that are slow by design.
#include <stdlib.h>

#include "fuzz_support.h"

namespace {

constexpr size_t kMaxBlock = size_t(16) << 20;
constexpr int64_t kMaxTotal = int64_t(64) << 20;
constexpr int kHookInterval = 1000;
constexpr int kBudget = 50;  // hook calls, so about 50000 instructions

// Upvalue 1: the library's function.
int guarded_search(lua_State* L) {
  bool costly = false;
  if (lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING) {
    size_t ns, np;
    lua_tolstring(L, 1, &ns);
    const char* p = lua_tolstring(L, 2, &np);
    costly = ns > fuzz::subject_limit(std::string(p, np));
  } else if (lua_type(L, 1) == LUA_TWIDESTRING &&
             lua_type(L, 2) == LUA_TWIDESTRING) {
    size_t ns, np;
    lua_tolwstring(L, 1, &ns);
    const unsigned short* p = lua_tolwstring(L, 2, &np);
    costly = ns > fuzz::subject_limit(std::u16string(p, p + np));
  }
  if (costly) return luaL_error(L, "pattern search too long for the fuzzer");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Upvalue 1: string.pack or string.unpack.  Their format is argument 1
// or 2; see fuzz::slow_pack_format.
int guarded_pack(lua_State* L) {
  for (int arg = 1; arg <= 2; arg++) {
    size_t n;
    const char* f =
        lua_type(L, arg) == LUA_TSTRING ? lua_tolstring(L, arg, &n) : nullptr;
    if (f != nullptr && fuzz::slow_pack_format(std::string(f, n)))
      return luaL_error(L, "pack format too slow for the fuzzer");
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

void guard(lua_State* L, const char* lib, const char* const* names,
           lua_CFunction guarded) {
  lua_getglobal(L, lib);
  for (; *names != nullptr; names++) {
    lua_getfield(L, -1, *names);
    lua_pushcclosure(L, guarded, 1);
    lua_setfield(L, -2, *names);
  }
  lua_pop(L, 1);
}

// malloc and free with a count of the live blocks, under the cap.
struct Counted {
  long blocks = 0;
};

void* counted_alloc(void* ud, void* ptr, size_t, size_t nsize, const char*,
                    unsigned) {
  Counted* c = static_cast<Counted*>(ud);
  if (nsize == 0) {
    if (ptr != nullptr) c->blocks--;
    free(ptr);
    return nullptr;
  }
  void* p = realloc(ptr, nsize);
  if (p != nullptr && ptr == nullptr) c->blocks++;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A leading escape byte would make a precompiled chunk: that is the chunk
  // target's business.
  if (size > 0 && data[0] == 27) return 0;
  Counted counted;
  lua_State* L = lua_newstate(counted_alloc, &counted);
  if (L == nullptr) return 0;
  fuzz::CappedAlloc cap;
  fuzz::install_cap(L, &cap, kMaxBlock, kMaxTotal);
  luaL_openlibs(L);
  fuzz::remove_unsafe_globals(L);
  static const char* const kString[] = {"find", "match", "gmatch", "gsub",
                                        nullptr};
  static const char* const kWide[] = {"find",  "wmatch", "wgmatch",
                                      "gfind", "gsub",   nullptr};
  static const char* const kPack[] = {"pack", "unpack", nullptr};
  guard(L, "string", kString, guarded_search);
  guard(L, "wstring", kWide, guarded_search);
  guard(L, "string", kPack, guarded_pack);

  fuzz::WholeInput input{reinterpret_cast<const char*>(data), size};
  int status = lua_load(L, fuzz::read_whole, &input, "=fuzz");
  if (status == 0) {
    fuzz::start_budget(L, kHookInterval, kBudget);
    status = lua_pcall(L, 0, 0, 0);
    lua_sethook(L, nullptr, 0, 0);
  }
  // Memory and syntax errors always carry their message.
  if ((status == LUA_ERRMEM || status == LUA_ERRSYNTAX) &&
      lua_type(L, -1) != LUA_TSTRING)
    abort();
  lua_close(L);
  if (counted.blocks != 0) abort();  // lua_close must return every block
  return 0;
}
