// Fuzz target for the pattern matchers: find, match, gmatch and gsub of
// the string library and their twins in the wstring library, with fuzzed
// patterns, subjects, start positions and replacements.
//
// Input layout:
//   byte 0     mode: bits 0-1 the function (find, match, gmatch, gsub),
//              bit 2 wide, bits 3-4 the start position (none, a small
//              number, a number at the edges, or 1 with plain find), bits
//              5-7 the kind of gsub replacement
//   then       the pattern (a length byte and its bytes), the replacement
//              text for gsub (the same way), a byte for the start position
//              or gsub's limit, and the subject (the rest)
// Wide text takes each byte as one character, and 0xFE plus two bytes as a
// character above 255.
//
// Any error is fine; a crash, a sanitizer report or a wrong plain find is
// not.  Backtracking is exponential in the number of quantifiers by
// design, so the subject is cut to a length the pattern can search in a
// bounded time.
#include <stdlib.h>

#include <algorithm>

#include "fuzz_support.h"

namespace {

lua_State* state = nullptr;
fuzz::CappedAlloc cap;

// gsub replacements computed by script code.
const char kHelpers[] =
    "return function(...) return (...) end,"
    "       function() return false end,"
    "       function() return {} end";

void setup() {
  state = fuzz::new_shared_state(&cap, size_t(16) << 20);
  if (luaL_loadstring(state, kHelpers) != 0 || lua_pcall(state, 0, 3, 0) != 0)
    abort();
  lua_setfield(state, LUA_REGISTRYINDEX, "fuzz.table_result");
  lua_setfield(state, LUA_REGISTRYINDEX, "fuzz.false_result");
  lua_setfield(state, LUA_REGISTRYINDEX, "fuzz.first_capture");
}

// Units of 8-bit or wide text, for the plain-find check.
std::vector<unsigned short> units(const std::string& s, bool wide) {
  if (wide) return fuzz::widen(s);
  return std::vector<unsigned short>(s.begin(), s.end());
}

// A plain find from position `init` (1 .. length + 1) must find the first
// occurrence, as a straightforward search does.
void check_plain_find(lua_State* L, int base, const std::string& pattern,
                      const std::string& subject, bool wide, size_t init) {
  std::vector<unsigned short> p = units(pattern, wide);
  std::vector<unsigned short> s = units(subject, wide);
  if (init > s.size() + 1) return;
  auto at = std::search(s.begin() + (init - 1), s.end(), p.begin(), p.end());
  if (at == s.end() && !p.empty()) {
    if (!lua_isnil(L, base + 1)) abort();
    return;
  }
  size_t start = (size_t)(at - s.begin()) + 1;
  if (lua_tonumber(L, base + 1) != (double)start ||
      lua_tonumber(L, base + 2) != (double)(start + p.size() - 1))
    abort();
}

void push_replacement(lua_State* L, int kind, const std::string& text,
                      bool wide) {
  switch (kind) {
    case 0:
    case 1:
      fuzz::push_text(L, text, wide);
      break;
    case 2: {  // a table of the matched texts
      lua_createtable(L, 0, 4);
      for (int i = 0; i + 1 < (int)text.size(); i += 2) {
        fuzz::push_text(L, text.substr((size_t)i, 1), wide);
        fuzz::push_text(L, text.substr((size_t)i + 1, 1), wide);
        lua_rawset(L, -3);
      }
      break;
    }
    case 3:
      lua_getfield(L, LUA_REGISTRYINDEX, "fuzz.first_capture");
      break;
    case 4:
      lua_getfield(L, LUA_REGISTRYINDEX, "fuzz.false_result");
      break;
    case 5:
      lua_getfield(L, LUA_REGISTRYINDEX, "fuzz.table_result");
      break;
    case 6:
      lua_pushnumber(L, text.empty() ? 0 : (signed char)text[0]);
      break;
    default:  // the other kind of text
      fuzz::push_text(L, text, !wide);
      break;
  }
}

void run(fuzz::Bytes* in) {
  lua_State* L = state;
  const uint8_t mode = in->byte();
  const int op = mode & 3;
  const bool wide = (mode & 4) != 0;
  const int init_kind = (mode >> 3) & 3;
  const int repl_kind = mode >> 5;
  std::string pattern = in->counted();
  std::string repl = op == 3 ? in->counted() : std::string();
  const uint8_t extra = in->byte();
  std::string subject = in->rest();
  size_t limit = fuzz::subject_limit(pattern);
  if (subject.size() > limit) subject.resize(limit);

  const char* lib = wide ? "wstring" : "string";
  static const char* const kNames[2][4] = {
      {"find", "match", "gmatch", "gsub"},
      {"find", "wmatch", "wgmatch", "gsub"}};
  const int base = lua_gettop(L);
  fuzz::push_text(L, subject, wide);
  fuzz::push_text(L, pattern, wide);
  int nargs = 2;
  size_t plain_init = 0;
  if (op == 3) {
    push_replacement(L, repl_kind, repl, wide);
    nargs++;
    if (init_kind != 0) {
      lua_pushinteger(L, (int8_t)extra);
      nargs++;
    }
  } else if (op != 2 && init_kind == 1) {
    lua_pushinteger(L, (int8_t)extra);
    nargs++;
  } else if (op != 2 && init_kind == 2) {
    lua_pushnumber(L, fuzz::special_number(extra));
    nargs++;
  } else if (op == 0 && init_kind == 3) {
    plain_init = 1 + extra % (subject.size() + 2);
    lua_pushinteger(L, (lua_Integer)plain_init);
    lua_pushboolean(L, 1);
    nargs += 2;
  }

  const int status =
      fuzz::call_library(L, lib, kNames[wide][op], nargs, LUA_MULTRET);
  if (status == 0 && op == 0 && lua_isnumber(L, base + 1)) {
    // A match lies inside the subject (an empty one may sit at its end).
    double s = lua_tonumber(L, base + 1), e = lua_tonumber(L, base + 2);
    double len = (double)units(subject, wide).size();
    if (!(s >= 1 && s <= e + 1 && e <= len)) abort();
  }
  if (status == 0 && plain_init != 0)
    check_plain_find(L, base, pattern, subject, wide, plain_init);
  if (status == 0 && op == 2) {
    // Run the iterator; every position can give one (empty) match.
    lua_settop(L, base + 1);
    for (size_t i = 0; i <= subject.size() + 1; i++) {
      lua_pushvalue(L, base + 1);
      if (lua_pcall(L, 0, 1, 0) != 0 || lua_isnil(L, -1)) break;
      lua_pop(L, 1);
    }
  }
  lua_settop(L, base);
}

}  // namespace

// The state is made once and shared by all inputs: opening the libraries
// would cost more than most matches.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t start = cap.grown;
  cap.max_total = start + (int64_t(64) << 20);
  fuzz::Bytes in(data, size);
  run(&in);
  // Collect now and then, and after every run that built large strings.
  static unsigned runs = 0;
  if (++runs % 256 == 0 || cap.grown > start + (int64_t(1) << 20))
    lua_gc(state, LUA_GCCOLLECT, 0);
  return 0;
}
