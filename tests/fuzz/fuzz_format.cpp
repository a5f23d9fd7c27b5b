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

// The number of conversions of a format, each of which takes an argument.
int conversions(const std::string& format) {
  int n = 0;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%')
      i++;
    else
      n++;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = fuzz::new_shared_state(&cap, size_t(16) << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = state;
  const int64_t start = cap.grown;
  cap.max_total = start + (int64_t(64) << 20);
  fuzz::Bytes in(data, size);
  const uint8_t mode = in.byte();
  const bool wide = (mode & 1) != 0;
  int nargs = (mode >> 1) & 15;
  const int base = lua_gettop(L);
  std::string format = in.counted();
  fuzz::push_text(L, format, wide);
  for (int i = 0; i < nargs; i++) fuzz::push_value(L, &in);
  if (fuzz::skip_known()) {
    // Known: a conversion past the last argument reads the format's own
    // buffer from the stack.  Supply nils instead of nothing.
    const int n = conversions(format);
    lua_checkstack(L, n);
    for (; nargs < n; nargs++) lua_pushnil(L);
  }
  if (fuzz::call_library(L, wide ? "wstring" : "string", "format", nargs + 1,
                         1) == 0) {
    // An empty wide result may come out as the empty 8-bit string.
    int t = lua_type(L, -1);
    if (t != LUA_TSTRING && !(wide && t == LUA_TWIDESTRING)) abort();
  }
  lua_settop(L, base);
  // Collect now and then, and after every run that built large strings.
  static unsigned runs = 0;
  if (++runs % 256 == 0 || cap.grown > start + (int64_t(1) << 20))
    lua_gc(state, LUA_GCCOLLECT, 0);
  return 0;
}
