// Fuzz target for string.pack and string.unpack.
//
// Input layout: byte 0 chooses the test (bits 0-3: the number of pack
// arguments; bit 4: unpack fuzzed data instead of packing; bits 5-6: the
// start position for unpack: none, a small number, a number at the edges);
// then the format (a length byte and its bytes) and a byte for the start
// position; the rest is the data to unpack or describes the values to pack
// (see fuzz::push_value).  What pack produces is unpacked again with the
// same format.  Errors are fine; crashes and sanitizer reports are not.
#include <ctype.h>
#include <string.h>

#include "fuzz_support.h"

namespace {

lua_State* state = nullptr;
fuzz::CappedAlloc cap;

// unpack(data, format [, init]) with data on top of the stack.
void unpack(lua_State* L, const std::string& format, int init_kind,
            uint8_t init) {
  lua_pushlstring(L, format.data(), format.size());
  int nargs = 2;
  if (init_kind == 1) {
    lua_pushinteger(L, (int8_t)init);
    nargs++;
  } else if (init_kind == 2) {
    lua_pushnumber(L, fuzz::special_number(init));
    nargs++;
  }
  const int base = lua_gettop(L) - nargs;
  if (fuzz::call_library(L, "string", "unpack", nargs, LUA_MULTRET) == 0 &&
      !lua_isnumber(L, base + 1))
    abort();  // the first result is the position after the last item
  lua_settop(L, base);
}

// The number of values a pack format takes (at most `limit` + 1).
int values_taken(const std::string& format, int limit) {
  long n = 0;
  for (size_t i = 0; i < format.size() && n <= limit; i++) {
    if (!strchr("bcBhHiIlLfdnAzpPa", format[i]) || format[i] == '\0') continue;
    long count = 0;
    while (i + 1 < format.size() && isdigit((unsigned char)format[i + 1]) &&
           count <= limit)
      count = count * 10 + (format[++i] - '0');
    n += count == 0 ? 1 : count;
  }
  return n > limit ? limit + 1 : (int)n;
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
  const int nargs = mode & 15;
  const int init_kind = (mode >> 5) & 3;
  std::string format = in.counted();
  const uint8_t init = in.byte();
  if (fuzz::slow_pack_format(format)) return 0;
  const int base = lua_gettop(L);
  if (mode & 16) {
    std::string bytes = in.rest();
    lua_pushlstring(L, bytes.data(), bytes.size());
    unpack(L, format, init_kind, init);
  } else {
    lua_pushlstring(L, format.data(), format.size());
    int given = nargs;
    for (int i = 0; i < nargs; i++) fuzz::push_value(L, &in);
    if (fuzz::skip_known()) {
      // Known: a value past the last argument is read from pack's own
      // buffer on the stack.  Supply nils instead of nothing.
      const int taken = values_taken(format, 64);
      if (taken > 64) {
        lua_settop(L, base);
        return 0;
      }
      lua_checkstack(L, taken);
      for (; given < taken; given++) lua_pushnil(L);
    }
    if (fuzz::call_library(L, "string", "pack", given + 1, 1) == 0) {
      if (lua_type(L, -1) != LUA_TSTRING) abort();
      unpack(L, format, init_kind, init);
    }
  }
  lua_settop(L, base);
  // Collect now and then, and after every run that built large records.
  static unsigned runs = 0;
  if (++runs % 256 == 0 || cap.grown > start + (int64_t(1) << 20))
    lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
