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

#include "fuzz_support.h"

namespace {

constexpr size_t kMaxBlock = size_t(64) << 20;
constexpr int64_t kMaxTotal = int64_t(256) << 20;
constexpr int kHookInterval = 1000;
constexpr int kBudget = 100;  // hook calls, so about 100000 instructions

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
  fuzz::CappedAlloc cap;
  fuzz::install_cap(L, &cap, kMaxBlock, kMaxTotal);
  luaL_openlibs(L);
  fuzz::remove_unsafe_globals(L);

  fuzz::WholeInput input{chunk.data(), chunk.size()};
  if (lua_load(L, fuzz::read_whole, &input, "=fuzz") == 0) {
    fuzz::start_budget(L, kHookInterval, kBudget);
    lua_pcall(L, 0, 0, 0);
  }
  lua_close(L);
  return 0;
}
