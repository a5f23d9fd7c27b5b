// Fuzz target for string.format and wstring.format: a fuzzed format
// string and a fuzzed list of arguments of every type.
//
// Input layout: byte 0 chooses the library (bit 0: wide) and the number of
// arguments (bits 1-4); then the format (a length byte and its bytes); the
// rest describes the arguments (see fuzz::push_value).  Errors are fine;
// a success must give a string of the library's kind.
#include "fuzz_support.h"

namespace {

lua_State* state = nullptr;
fuzz::CappedAlloc cap;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = fuzz::new_shared_state(&cap, size_t(16) << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = state;
  cap.max_total = cap.grown + (int64_t(64) << 20);
  fuzz::Bytes in(data, size);
  const uint8_t mode = in.byte();
  const bool wide = (mode & 1) != 0;
  const int nargs = (mode >> 1) & 15;
  const int base = lua_gettop(L);
  fuzz::push_text(L, in.counted(), wide);
  for (int i = 0; i < nargs; i++) fuzz::push_value(L, &in);
  if (fuzz::call_library(L, wide ? "wstring" : "string", "format", nargs + 1,
                         1) == 0) {
    // An empty wide result may come out as the empty 8-bit string.
    int t = lua_type(L, -1);
    if (t != LUA_TSTRING && !(wide && t == LUA_TWIDESTRING)) abort();
  }
  lua_settop(L, base);
  static unsigned runs = 0;
  if (++runs % 256 == 0) lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
