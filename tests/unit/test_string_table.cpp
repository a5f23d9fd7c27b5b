// The string table across collections: every interned string stays
// reachable from its home slot, the count stays exact and interning the
// same text again finds the same string, whichever strings the sweeps free
// and in whichever order, in both collector modes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "core/state.h"
#include "lauxlib.h"
#include "lua.h"

namespace {

// Linear probing: no empty slot between a string's home and its slot.
void ExpectTableConsistent(lua_State* L) {
  const StringTable* tb = &G(L)->strings;
  uint32_t mask = (uint32_t)tb->size - 1;
  size_t used = 0;
  for (uint32_t k = 0; k < (uint32_t)tb->size; k++) {
    if (tb->tags[k] == 0) {
      EXPECT_EQ(tb->slots[k], nullptr) << "slot " << k;
      continue;
    }
    used++;
    ASSERT_NE(tb->slots[k], nullptr) << "slot " << k;
    for (uint32_t j = tb->tags[k] & mask; j != k; j = (j + 1) & mask)
      ASSERT_NE(tb->tags[j], 0u) << "slot " << k << " cut off at " << j;
  }
  EXPECT_EQ(used, tb->count);
}

// Small deterministic generator, so that a failure repeats.
struct Rng {
  uint32_t s;
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

// Texts that share most of their characters land near each other and form
// long runs of slots: the case where sweeping moves strings the most.
std::string Text(int i, uint32_t r) {
  char buf[48];
  switch (r % 3) {
    case 0:
      snprintf(buf, sizeof buf, "%d,", i);
      break;
    case 1:
      snprintf(buf, sizeof buf, "key%06d", i);
      break;
    default:
      snprintf(buf, sizeof buf, "%08x-%d", r, i);
      break;
  }
  return buf;
}

struct Mode {
  const char* name;
  int request;
};
const Mode kModes[] = {{"incremental", LUA_GCINC}, {"generational", LUA_GCGEN}};

TEST(StringTable, SurvivorsStayFindableWhateverTheSweepsFree) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    lua_gc(L, mode.request, 0);
    Rng rng{12345};
#ifdef BRINDLE_GC_TORTURE
    const int n = 1000;  // every allocation check collects: keep it short
#else
    const int n = 20000;
#endif
    std::vector<std::string> texts;
    std::vector<bool> kept;
    lua_newtable(L);  // kept strings as keys, their index as value
    for (int round = 0; round < 4; round++) {
      for (int i = 0; i < n; i++) {
        uint32_t r = rng.Next();
        texts.push_back(Text((int)texts.size(), r));
        bool keep = r % 4 == 0;
        kept.push_back(keep);
        lua_pushstring(L, texts.back().c_str());
        if (keep) {
          lua_pushinteger(L, (lua_Integer)texts.size());
          lua_rawset(L, 1);
        } else {
          lua_pop(L, 1);
        }
      }
      // Drop some of what was kept, then collect; steps first, so that
      // the sweeps run interleaved with new strings too.
      for (size_t i = 0; i < texts.size(); i++) {
        if (kept[i] && rng.Next() % 5 == 0) {
          kept[i] = false;
          lua_pushstring(L, texts[i].c_str());
          lua_pushnil(L);
          lua_rawset(L, 1);
        }
      }
      for (int s = 0; s < 50; s++) lua_gc(L, LUA_GCSTEP, 0);
      lua_gc(L, LUA_GCCOLLECT, 0);
      ExpectTableConsistent(L);
      // The same text interned again is the very key of the table.
      for (size_t i = 0; i < texts.size(); i++) {
        if (!kept[i]) continue;
        lua_pushstring(L, texts[i].c_str());
        lua_rawget(L, 1);
        ASSERT_EQ(lua_tointeger(L, -1), (lua_Integer)(i + 1)) << texts[i];
        lua_pop(L, 1);
      }
    }
    lua_close(L);
  }
}

}  // namespace
