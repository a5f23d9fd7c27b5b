// Pieces shared by the libFuzzer targets: a memory cap in front of the
// library's allocator, an instruction budget through the count hook, the
// removal of libraries that reach outside the process, and a reader that
// takes typed values from the fuzzer's bytes.
#ifndef BRINDLE_TESTS_FUZZ_SUPPORT_H
#define BRINDLE_TESTS_FUZZ_SUPPORT_H

#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace fuzz {

// Net growth since the cap was installed; only growing requests are
// refused, so frees of earlier blocks always go through.  Absurd counts and
// sizes become memory errors instead of the fuzzer's out-of-memory reports.
struct CappedAlloc {
  lua_Alloc inner;
  void* ud;
  int64_t grown;
  size_t max_block;
  int64_t max_total;
};

inline void* capped(void* ud, void* ptr, size_t osize, size_t nsize,
                    const char* name, unsigned flags) {
  CappedAlloc* a = static_cast<CappedAlloc*>(ud);
  const size_t old = ptr != nullptr ? osize : 0;
  const int64_t delta = (int64_t)nsize - (int64_t)old;
  if (delta > 0 && (nsize > a->max_block || a->grown + delta > a->max_total))
    return nullptr;
  void* p = a->inner(a->ud, ptr, osize, nsize, name, flags);
  if (p != nullptr || nsize == 0) a->grown += delta;
  return p;
}

// Puts the cap in front of the allocator of L; *cap must outlive L.
inline void install_cap(lua_State* L, CappedAlloc* cap, size_t max_block,
                        int64_t max_total) {
  cap->inner = lua_getallocf(L, &cap->ud);
  cap->grown = 0;
  cap->max_block = max_block;
  cap->max_total = max_total;
  lua_setallocf(L, capped, cap);
}

inline void remove_unsafe_globals(lua_State* L);

// malloc and free as a host's own allocator, for states that live across
// inputs: such a state has no pool, so each of its blocks is a block of its
// own that the sanitizers watch.
inline void* plain_alloc(void*, void* ptr, size_t, size_t nsize, const char*,
                         unsigned) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return realloc(ptr, nsize);
}

// A state with the standard libraries, minus the unsafe ones, behind a
// cap; *cap must outlive it.
inline lua_State* new_shared_state(CappedAlloc* cap, size_t max_block) {
  lua_State* L = lua_newstate(plain_alloc, nullptr);
  if (L == nullptr) abort();
  install_cap(L, cap, max_block, int64_t(1) << 40);
  luaL_openlibs(L);
  remove_unsafe_globals(L);
  return L;
}

// The instruction budget: the count hook fires every `interval`
// instructions, and after `limit` calls every instruction fails, so that a
// script that keeps catching the error still cannot go on for long.
struct Budget {
  int calls = 0;
  int limit = 100;
};

inline Budget budget;

inline void budget_hook(lua_State* L, lua_Debug*) {
  if (++budget.calls < budget.limit) return;
  lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
  luaL_error(L, "instruction budget exhausted");
}

inline void start_budget(lua_State* L, int interval, int limit) {
  budget.calls = 0;
  budget.limit = limit;
  lua_sethook(L, budget_hook, LUA_MASKCOUNT, interval);
}

// Removes the globals through which a script reaches files, processes, the
// module loaders or the hook that enforces the budget.
inline void remove_unsafe_globals(lua_State* L) {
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

// A lua_Reader that hands out a whole buffer in one block.
struct WholeInput {
  const char* p;
  size_t n;
};

inline const char* read_whole(lua_State*, void* ud, size_t* size) {
  WholeInput* in = static_cast<WholeInput*>(ud);
  *size = in->n;
  in->n = 0;
  return *size ? in->p : nullptr;
}

// Takes bytes, lengths and values off the front of the fuzzer's input.
// Reading past the end gives zeros, so every input is usable.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  size_t left() const { return n_; }
  uint8_t byte() {
    if (n_ == 0) return 0;
    n_--;
    return *p_++;
  }
  // Up to `count` bytes, fewer when the input ends first.
  std::string take(size_t count) {
    if (count > n_) count = n_;
    std::string s(reinterpret_cast<const char*>(p_), count);
    p_ += count;
    n_ -= count;
    return s;
  }
  // A string whose length is the next byte.
  std::string counted() { return take(byte()); }
  std::string rest() { return take(n_); }

 private:
  const uint8_t* p_;
  size_t n_;
};

// 8-bit text as 16-bit characters: each byte is one character, except that
// 0xFE takes the next two bytes as one character (low byte first), so that
// characters above 255 are reachable.
inline std::vector<unsigned short> widen(const std::string& s) {
  std::vector<unsigned short> w;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == 0xFE && i + 2 < s.size()) {
      w.push_back((unsigned short)((unsigned char)s[i + 1] |
                                   (unsigned char)s[i + 2] << 8));
      i += 2;
    } else {
      w.push_back(c);
    }
  }
  return w;
}

inline void push_text(lua_State* L, const std::string& s, bool wide) {
  if (!wide) {
    lua_pushlstring(L, s.data(), s.size());
    return;
  }
  static const unsigned short kEmpty = 0;
  std::vector<unsigned short> w = widen(s);
  lua_pushlwstring(L, w.empty() ? &kEmpty : w.data(), w.size());
}

// Numbers at the edges: integer limits, huge, tiny, NaN and infinities.
inline double special_number(uint8_t k) {
  static const double kValues[] = {0.0,
                                   -0.0,
                                   1.0,
                                   -1.0,
                                   0.5,
                                   -2.5,
                                   255.0,
                                   256.0,
                                   65535.0,
                                   65536.0,
                                   2147483647.0,
                                   2147483648.0,
                                   -2147483648.0,
                                   -2147483649.0,
                                   4294967295.0,
                                   4294967296.0,
                                   9007199254740993.0,
                                   9223372036854775807.0,
                                   -9223372036854775808.0,
                                   1e300,
                                   -1e300,
                                   1e-300,
                                   5e-324,
                                   __builtin_huge_val(),
                                   -__builtin_huge_val(),
                                   __builtin_nan("")};
  return kValues[k % (sizeof kValues / sizeof kValues[0])];
}

// Pushes one value chosen by the input: numbers (raw, small, at the
// edges), 8-bit and wide strings, nil, booleans, a table and a function.
inline void push_value(lua_State* L, Bytes* in) {
  uint8_t kind = in->byte();
  switch (kind % 9) {
    case 0: {
      std::string raw = in->take(8);
      raw.resize(8, '\0');
      double d;
      memcpy(&d, raw.data(), sizeof d);
      lua_pushnumber(L, d);
      break;
    }
    case 1:
      lua_pushinteger(L, (int8_t)in->byte());
      break;
    case 2:
      lua_pushnumber(L, special_number(in->byte()));
      break;
    case 3:
      push_text(L, in->counted(), false);
      break;
    case 4:
      push_text(L, in->counted(), true);
      break;
    case 5:
      lua_pushnil(L);
      break;
    case 6:
      lua_pushboolean(L, kind & 0x80);
      break;
    case 7:
      lua_createtable(L, 0, 0);
      break;
    default:
      lua_getglobal(L, "tostring");
      break;
  }
}

// Longest subject worth searching with this pattern (8-bit or 16-bit
// text): backtracking is exponential in the number of quantifiers by
// design, each quantifier and back-reference multiplying the work by up to
// the subject's length, and the unanchored search by one more.
template <class Text>
size_t subject_limit(const Text& pattern) {
  int costly = 1;
  for (size_t i = 0; i < pattern.size(); i++) {
    auto c = pattern[i];
    if (c == '*' || c == '+' || c == '-' || c == '?') costly++;
    if (c == '%' && i + 1 < pattern.size()) {
      auto d = pattern[++i];
      if ((d >= '1' && d <= '9') || d == 'b') costly++;
    }
  }
  double limit = pow(2e6, 1.0 / costly);
  return limit < 1 ? 1 : (size_t)limit;
}

// pack and unpack formats that are slow by design: spaces and commas do
// nothing however often they are repeated, but each repetition is still a
// turn of the loop (",2147483647" takes seconds), and a padded field of a
// huge width ("@2147483647A@") writes that many fill bytes.  Callers leave
// such formats out so that they do not drown the run in timeouts.
inline bool slow_pack_format(const std::string& format) {
  for (size_t i = 0; i + 1 < format.size(); i++) {
    if (format[i] != ' ' && format[i] != ',' && format[i] != '@') continue;
    size_t digits = 0;
    while (i + 1 + digits < format.size() &&
           isdigit((unsigned char)format[i + 1 + digits]))
      digits++;
    if (digits > 5) return true;
  }
  return false;
}

// Set (BRINDLE_FUZZ_SKIP_KNOWN=1 in the environment) to steer around
// faults already reported and not yet fixed, so that a long campaign finds
// new ones instead of the same crash again; the short CI runs leave it off.
inline bool skip_known() {
  static const bool skip = [] {
    const char* v = getenv("BRINDLE_FUZZ_SKIP_KNOWN");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return skip;
}

// Calls the function `name` of the library table `lib` with the arguments
// already on the stack above it; returns the status of the protected call.
inline int call_library(lua_State* L, const char* lib, const char* name,
                        int nargs, int nresults) {
  lua_getglobal(L, lib);
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  lua_insert(L, -(nargs + 1));
  return lua_pcall(L, nargs, nresults, 0);
}

}  // namespace fuzz

#endif  // BRINDLE_TESTS_FUZZ_SUPPORT_H
