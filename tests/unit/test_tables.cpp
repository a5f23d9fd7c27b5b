// String interning, userdata creation and the raw table operations:
// lookup and store for every key kind, the array/hash split, borders,
// traversal order and the run-time errors of stores and traversal.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "lua.h"

namespace {

const wchar16* W(const char16_t* s) {
  return reinterpret_cast<const wchar16*>(s);
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(state_default_alloc, nullptr);
    ASSERT_NE(L, nullptr);
    lua_gc(L, LUA_GCSTOP, 0);  // tables below are not reachable from roots
  }
  void TearDown() override { lua_close(L); }

  StringObject* S(const std::string& s) {
    return strtab_intern(L, s.data(), s.size());
  }
  WStringObject* WS(const char16_t* s) {
    return strtab_intern_wide(L, W(s), std::char_traits<char16_t>::length(s));
  }
  static TValue Num(double n) {
    TValue v;
    set_num(&v, n);
    return v;
  }
  static TValue StrVal(StringObject* s) {
    TValue v;
    set_str(&v, s);
    return v;
  }

  // Runs f protected; returns the status and stores the error message.
  int Protected(lua_CFunction f, void* ud) {
    int status = lua_cpcall(L, f, ud);
    error.clear();
    if (status != 0) {
      if (lua_isstring(L, -1)) error = lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    return status;
  }

  lua_State* L = nullptr;
  std::string error;
};

// ---------------------------------------------------------------------------
// Interning

TEST_F(CoreTest, InterningIsIdentity) {
  StringObject* a = S("hello");
  EXPECT_EQ(S("hello"), a);
  EXPECT_NE(S("hellO"), a);
  EXPECT_EQ(a->len, 5u);
  EXPECT_EQ(str_data(a)[5], '\0');
  EXPECT_EQ(a->tag, LUA_TSTRING);

  WStringObject* w = WS(u"hello");
  EXPECT_EQ(WS(u"hello"), w);
  EXPECT_EQ(w->tag, LUA_TWIDESTRING);
  EXPECT_EQ(w->len, 5u);
  EXPECT_EQ(wstr_data(w)[5], 0);
  // Same characters as 8-bit and as wide text: two objects.
  EXPECT_NE(obj2gco(w), obj2gco(a));

  // Embedded zeros are part of the text.
  StringObject* z1 = strtab_intern(L, "a\0b", 3);
  StringObject* z2 = strtab_intern(L, "a\0c", 3);
  EXPECT_NE(z1, z2);
  EXPECT_EQ(strtab_intern(L, "a\0b", 3), z1);
  EXPECT_NE(S("a"), z1);
}

TEST_F(CoreTest, EmptyTextsAreDistinctWithHashZero) {
  StringObject* e = strtab_intern(L, "", 0);
  WStringObject* we = strtab_intern_wide(L, W(u""), 0);
  EXPECT_EQ(e->hash, 0u);
  EXPECT_EQ(we->hash, 0u);
  EXPECT_NE(obj2gco(e), obj2gco(we));
  EXPECT_EQ(strtab_intern(L, "", 0), e);
  EXPECT_EQ(strtab_intern_wide(L, W(u""), 0), we);
}

TEST_F(CoreTest, HashSamplesLongTextsButComparisonIsWhole) {
  // With 64 bytes the hash samples every third byte from the end, so byte
  // 1 is not part of it: the two texts collide and share a chain.
  std::string a(64, 'x'), b(64, 'x');
  b[1] = 'y';
  ASSERT_EQ(strtab_hash(a.data(), a.size()), strtab_hash(b.data(), b.size()));
  StringObject* sa = S(a);
  StringObject* sb = S(b);
  EXPECT_NE(sa, sb);
  EXPECT_EQ(S(a), sa);
  EXPECT_EQ(S(b), sb);
  EXPECT_EQ(std::string(str_data(sb), sb->len), b);

  // Wide strings hash the same way on 16-bit units.
  std::u16string wa(64, u'x'), wb(64, u'x');
  wb[1] = u'\u4e00';
  ASSERT_EQ(strtab_whash(W(wa.c_str()), 64), strtab_whash(W(wb.c_str()), 64));
  EXPECT_NE(WS(wa.c_str()), WS(wb.c_str()));
}

TEST_F(CoreTest, HashValues) {
  // h = len; h ^= (h << 5) + (h >> 2) + byte, from the last byte back.
  uint32_t h = 2;
  h ^= (h << 5) + (h >> 2) + 'b';
  h ^= (h << 5) + (h >> 2) + 'a';
  EXPECT_EQ(strtab_hash("ab", 2), h);
  const wchar16 wab[] = {'a', 'b'};
  EXPECT_EQ(strtab_whash(wab, 2), h);
  const wchar16 wide[] = {0x1234};
  uint32_t hw = 1;
  hw ^= (hw << 5) + (hw >> 2) + 0x1234;
  EXPECT_EQ(strtab_whash(wide, 1), hw);
}

TEST_F(CoreTest, InterningAnExistingTextAllocatesNothing) {
  S("already here");
  WS(u"already here");
  size_t before = G(L)->total_bytes;
  S("already here");
  WS(u"already here");
  EXPECT_EQ(G(L)->total_bytes, before);
}

TEST_F(CoreTest, StringTableGrowsWithLoadAlsoDuringStringSweep) {
  StringTable* tb = &G(L)->strings;
  std::vector<std::pair<std::string, StringObject*>> made;
  auto make = [&](const std::string& text) { made.push_back({text, S(text)}); };
  int size = tb->size;
  while (tb->count < (size_t)size - (size_t)size / 8)
    make("grow" + std::to_string(made.size()));
  EXPECT_EQ(tb->size, size);
  make("over the load");
  EXPECT_EQ(tb->size, 2 * size);

  // Growing in the middle of the string sweep sends the sweep back to the
  // first slot of the new layout, so that no string is skipped.
  size = tb->size;
  G(L)->gc_phase = GC_SWEEP_STRINGS;
  G(L)->sweep_chain = size / 2;
  while (tb->size == size) make("sweep" + std::to_string(made.size()));
  EXPECT_EQ(G(L)->sweep_chain, 0);
  G(L)->gc_phase = GC_PAUSE;

  // Every string is still found after the rebuilds.
  for (const auto& m : made) EXPECT_EQ(S(m.first), m.second) << m.first;
  EXPECT_LE(tb->count, (size_t)tb->size);
}

// Dead strings leave the table in the middle of runs of neighbours; the
// strings that stay must still be found, by lookup and by interning.
TEST_F(CoreTest, SweptStringsLeaveTheOthersFindable) {
  lua_newtable(L);  // anchors the strings that stay
  std::vector<std::pair<std::string, StringObject*>> kept;
  std::vector<std::string> dropped;
  for (int i = 0; i < 3000; i++) {
    std::string text = "n" + std::to_string(i);
    if (i % 3 == 0) {
      lua_pushlstring(L, text.data(), text.size());
      kept.push_back({text, val_str(L->top - 1)});
      lua_rawseti(L, -2, (int)kept.size());
    } else {
      S(text);
      dropped.push_back(text);
    }
  }
  size_t before = G(L)->strings.count;
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_LE(G(L)->strings.count, before - dropped.size());
  for (const auto& k : kept)
    EXPECT_EQ(strtab_find(L, k.first.data(), k.first.size()), k.second)
        << k.first;
  for (const std::string& d : dropped)
    EXPECT_EQ(strtab_find(L, d.data(), d.size()), nullptr) << d;
  for (const auto& k : kept) EXPECT_EQ(S(k.first), k.second) << k.first;
  lua_pop(L, 1);
}

TEST_F(CoreTest, DeadStringIsRevived) {
  StringObject* s = S("about to die");
  GCObject* o = obj2gco(s);
  // Paint it with the white of a finished mark phase.
  o->marks = (uint8_t)((o->marks & ~MARK_WHITE_BITS) |
                       (gc_other_white(G(L)) & MARK_WHITE_BITS));
  ASSERT_TRUE(gc_is_dead(G(L), o));
  EXPECT_EQ(S("about to die"), s);
  EXPECT_FALSE(gc_is_dead(G(L), o));
  EXPECT_EQ(o->marks & MARK_WHITE_BITS, gc_white(G(L)));
}

TEST_F(CoreTest, ZeroSizedUserdata) {
  void* a = lua_newuserdata(L, 0);
  void* b = lua_newuserdata(L, 0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ((uintptr_t)a % 8, 0u);
  UserdataObject* u = val_udata(L->top - 1);
  EXPECT_EQ(u->len, 0u);
  EXPECT_EQ(u->metatable, nullptr);
  EXPECT_NE(u->env, nullptr);
  // Userdata sit right after the main thread in the list of all objects.
  EXPECT_EQ(G(L)->main_thread->next, obj2gco(u));
  lua_pop(L, 2);
}

// ---------------------------------------------------------------------------
// Tables

TEST_F(CoreTest, NewTableSizes) {
  TableObject* t = tab_new(L, 0, 0);
  EXPECT_EQ(t->array_size, 0);
  EXPECT_EQ(t->node, tab_empty_node);
  EXPECT_EQ(t->flags, 255);
  EXPECT_EQ(t->metatable, nullptr);
  EXPECT_EQ(tab_size_bytes(t), sizeof(TableObject));

  t = tab_new(L, 3, 5);
  EXPECT_EQ(t->array_size, 3);
  EXPECT_EQ(tab_node_count(t), 8);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(val_isnil(&t->array[i]));
  EXPECT_EQ(tab_size_bytes(t),
            sizeof(TableObject) + 3 * sizeof(TValue) + 8 * sizeof(TableNode));
}

TEST_F(CoreTest, SequentialKeysEndInTheArrayPart) {
  TableObject* t = tab_new(L, 0, 0);
  for (int k = 1; k <= 100; k++) set_num(tab_set_int(L, t, k), k * 10);
  EXPECT_GE(t->array_size, 100);
  EXPECT_EQ(t->node, tab_empty_node);
  for (int k = 1; k <= 100; k++) {
    const TValue* v = tab_get_int(t, k);
    ASSERT_EQ(v, &t->array[k - 1]);
    EXPECT_EQ(val_num(v), k * 10);
  }
  EXPECT_EQ(tab_border(t), 100);
}

TEST_F(CoreTest, NumberKeyNormalisation) {
  TableObject* t = tab_new(L, 0, 0);
  TValue one = Num(1.0);
  set_num(tab_set(L, t, &one), 11);
  EXPECT_EQ(tab_get_int(t, 1), tab_get(t, &one));
  EXPECT_EQ(val_num(tab_get_int(t, 1)), 11);

  TValue zero = Num(0.0), negzero = Num(-0.0);
  set_num(tab_set(L, t, &negzero), 7);
  EXPECT_EQ(tab_get(t, &zero), tab_get(t, &negzero));
  EXPECT_EQ(tab_get(t, &zero), tab_get_int(t, 0));
  EXPECT_EQ(val_num(tab_get(t, &zero)), 7);

  // Non-integral and out-of-int-range numbers are keys of their own.
  TValue half = Num(1.5), big = Num(4294967296.0), bigger = Num(1e300);
  set_num(tab_set(L, t, &half), 1);
  set_num(tab_set(L, t, &big), 2);
  set_num(tab_set(L, t, &bigger), 3);
  EXPECT_EQ(val_num(tab_get(t, &half)), 1);
  EXPECT_EQ(val_num(tab_get(t, &big)), 2);
  EXPECT_EQ(val_num(tab_get(t, &bigger)), 3);
  EXPECT_EQ(val_num(tab_get_int(t, 1)), 11);

  // Negative and extreme integer keys stay in the hash part.
  set_num(tab_set_int(L, t, -5), -5);
  set_num(tab_set_int(L, t, INT32_MIN), 9);
  set_num(tab_set_int(L, t, INT32_MAX), 10);
  EXPECT_EQ(val_num(tab_get_int(t, -5)), -5);
  EXPECT_EQ(val_num(tab_get_int(t, INT32_MIN)), 9);
  EXPECT_EQ(val_num(tab_get_int(t, INT32_MAX)), 10);
  EXPECT_EQ(tab_get_int(t, 2), obj_nil);
}

TEST_F(CoreTest, EveryKeyKind) {
  TableObject* t = tab_new(L, 0, 0);
  TableObject* other = tab_new(L, 0, 0);
  int anchor;
  TValue keys[7];
  set_bool(&keys[0], 1);
  set_bool(&keys[1], 0);
  set_lightud(&keys[2], &anchor);
  set_table(&keys[3], other);
  set_str(&keys[4], S("name"));
  set_wstr(&keys[5], WS(u"name"));
  set_num(&keys[6], 2.25);
  for (int i = 0; i < 7; i++) set_num(tab_set(L, t, &keys[i]), i);
  for (int i = 0; i < 7; i++) {
    const TValue* v = tab_get(t, &keys[i]);
    ASSERT_NE(v, obj_nil) << i;
    EXPECT_EQ(val_num(v), i) << i;
  }
  EXPECT_EQ(val_num(tab_get_string(t, S("name"))), 4);
  EXPECT_EQ(val_num(tab_get_wstring(t, WS(u"name"))), 5);
  EXPECT_EQ(tab_get_string(t, S("other")), obj_nil);
  EXPECT_EQ(tab_get_wstring(t, WS(u"other")), obj_nil);
  EXPECT_EQ(tab_get(t, obj_nil), obj_nil);
  TValue nan = Num(NAN);
  EXPECT_EQ(tab_get(t, &nan), obj_nil);  // lookup of NaN is no error
}

TEST_F(CoreTest, WideStringKeyIsOneEntry) {
  TableObject* t = tab_new(L, 0, 0);
  set_num(tab_set_wstring(L, t, WS(u"key")), 1);
  set_num(tab_set_wstring(L, t, WS(u"key")), 2);
  TValue k;
  set_wstr(&k, WS(u"key"));
  EXPECT_EQ(val_num(tab_get(t, &k)), 2);
  // The 8-bit string with the same characters is another key.
  EXPECT_EQ(tab_get_string(t, S("key")), obj_nil);
  int entries = 0;
  TValue slots[2];
  set_nil(&slots[0]);
  while (tab_next(L, t, slots)) entries++;
  EXPECT_EQ(entries, 1);
}

TEST_F(CoreTest, FlagsClearedOnlyByGeneralStore) {
  // Pre-sized so that no store rebuilds the table (a rebuild re-inserts
  // through the general store).
  TableObject* t = tab_new(L, 1, 4);
  t->flags = 0x1F;
  set_num(tab_set_int(L, t, 1), 1);
  set_num(tab_set_string(L, t, S("a")), 1);
  set_num(tab_set_wstring(L, t, WS(u"a")), 1);
  EXPECT_EQ(t->flags, 0x1F);
  TValue k = StrVal(S("a"));
  tab_set(L, t, &k);  // an existing key clears it too
  EXPECT_EQ(t->flags, 0);
}

TEST_F(CoreTest, CollisionsAndRebuildsKeepEveryKey) {
  // Random stores and removals checked against a reference map.  Removal
  // assigns nil (the key keeps its node until the next rebuild).
  TableObject* t = tab_new(L, 0, 0);
  std::map<std::string, double> ref;
  std::mt19937 rng(12345);
  auto key_of = [&](unsigned r, TValue* k) {
    std::string name;
    switch (r % 4) {
      case 0:
        set_num(k, (double)(r % 300));  // array candidates
        name = "n" + std::to_string(r % 300);
        break;
      case 1:
        set_num(k, (double)(r % 97) + 0.5);
        name = "f" + std::to_string(r % 97);
        break;
      default:
        name = "s" + std::to_string(r % 500);
        set_str(k, S(name));
        break;
    }
    return name;
  };
  for (int step = 0; step < 20000; step++) {
    unsigned r = rng();
    TValue k;
    std::string name = key_of(r >> 2, &k);
    if ((r & 3) == 0) {
      const TValue* v = tab_get(t, &k);
      if (v != obj_nil) set_nil(const_cast<TValue*>(v));
      ref.erase(name);
    } else {
      set_num(tab_set(L, t, &k), step);
      ref[name] = step;
    }
  }
  // Every live key is found with its value...
  for (unsigned r = 0; r < 2000; r++) {
    TValue k;
    std::string name = key_of(r, &k);
    auto it = ref.find(name);
    const TValue* v = tab_get(t, &k);
    if (it == ref.end()) {
      EXPECT_TRUE(val_isnil(v)) << name;
    } else {
      ASSERT_TRUE(val_isnumber(v)) << name;
      EXPECT_EQ(val_num(v), it->second) << name;
    }
  }
  // ...and a traversal visits exactly the live entries once each.
  TValue slots[2];
  set_nil(&slots[0]);
  size_t visited = 0;
  std::set<const void*> seen_objects;
  std::set<double> seen_numbers;
  while (tab_next(L, t, slots)) {
    visited++;
    EXPECT_FALSE(val_isnil(&slots[1]));
    if (val_isnumber(&slots[0]))
      EXPECT_TRUE(seen_numbers.insert(val_num(&slots[0])).second);
    else
      EXPECT_TRUE(seen_objects.insert(val_gc(&slots[0])).second);
  }
  EXPECT_EQ(visited, ref.size());
}

TEST_F(CoreTest, FullHashPartWithoutRebuild) {
  // Filling every node of a pre-sized hash part forces collisions, moves
  // of squatting keys and chains through free nodes, all without a
  // rebuild that would lay the nodes out afresh.
  for (unsigned seed = 1; seed <= 30; seed++) {
    TableObject* t = tab_new(L, 0, 64);
    std::mt19937 rng(seed);
    std::vector<TValue> keys;
    std::set<std::string> names;
    while (keys.size() < 64) {
      unsigned r = rng();
      TValue k;
      std::string name;
      if (r & 1) {
        name = "s" + std::to_string(r % 1000);
        set_str(&k, S(name));
      } else {
        int n = -(int)(r % 1000);
        name = "n" + std::to_string(n);
        set_num(&k, n);
      }
      if (names.insert(name).second) keys.push_back(k);
    }
    for (size_t i = 0; i < keys.size(); i++)
      set_num(tab_set(L, t, &keys[i]), (double)i);
    ASSERT_EQ(tab_node_count(t), 64) << "no rebuild expected";
    for (size_t i = 0; i < keys.size(); i++) {
      const TValue* v = tab_get(t, &keys[i]);
      ASSERT_TRUE(val_isnumber(v)) << "seed " << seed << " key " << i;
      EXPECT_EQ(val_num(v), (double)i);
    }
    TValue slots[2];
    set_nil(&slots[0]);
    int visited = 0;
    while (tab_next(L, t, slots)) visited++;
    EXPECT_EQ(visited, 64);
  }
}

int NodeCount(const TableObject* t) {
  return t->node == tab_empty_node ? 0 : tab_node_count(t);
}

TEST_F(CoreTest, ArrayPartIsMoreThanHalfFull) {
  // Keys inserted one by one into an empty table; each rebuild picks the
  // largest power of two n with more than n/2 of the keys 1..n present.
  const struct {
    std::vector<int> keys;
    int array_size, nodes;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 8, 0},    {{1, 2, 3, 1000}, 4, 1}, {{2}, 0, 1},
      {{1, 3, 5, 6}, 1, 4},  // 2 of 4 slots is not more than half
      {{1, 2, 4, 5, 6, 7}, 8, 0}, {{-1, 0, 1}, 1, 2},
  };
  for (const auto& c : cases) {
    TableObject* t = tab_new(L, 0, 0);
    for (int k : c.keys) set_num(tab_set_int(L, t, k), k);
    EXPECT_EQ(t->array_size, c.array_size) << c.keys.size() << " keys";
    EXPECT_EQ(NodeCount(t), c.nodes) << c.keys.size() << " keys";
    for (int k : c.keys) EXPECT_EQ(val_num(tab_get_int(t, k)), k);
  }
}

TEST_F(CoreTest, ShrinkingTheArrayMovesValuesToTheHashPart) {
  TableObject* t = tab_new(L, 8, 0);
  for (int k = 1; k <= 8; k++) set_num(tab_set_int(L, t, k), k);
  tab_resize_array(L, t, 2);
  EXPECT_EQ(t->array_size, 2);
  for (int k = 1; k <= 8; k++) EXPECT_EQ(val_num(tab_get_int(t, k)), k);
  tab_resize_array(L, t, 16);
  EXPECT_EQ(t->array_size, 16);
  for (int k = 1; k <= 8; k++) EXPECT_EQ(tab_get_int(t, k), &t->array[k - 1]);
}

struct BorderCase {
  int narray, nhash;
  std::vector<int> keys;
  int border;
};

TEST_F(CoreTest, Border) {
  const BorderCase cases[] = {
      {0, 0, {}, 0},
      {0, 0, {1, 2, 3, 1000}, 3},
      {8, 0, {1, 2, 3, 4, 5}, 5},  // binary search in the array
      {8, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
      {4, 4, {1, 2, 3, 4, 5, 6}, 6},  // full array, continues in the hash
      {4, 4, {1, 2, 3, 4}, 4},
      {0, 8, {1, 2, 3}, 3},  // hash part only
      {0, 8, {2, 3}, 0},
  };
  for (const BorderCase& c : cases) {
    TableObject* t = tab_new(L, c.narray, c.nhash);
    for (int k : c.keys) set_num(tab_set_int(L, t, k), k);
    EXPECT_EQ(tab_border(t), c.border) << c.keys.size() << " keys";
  }
  // The case with 1000: it stays in the hash part.
  TableObject* t = tab_new(L, 0, 0);
  for (int k : {1, 2, 3, 1000}) set_num(tab_set_int(L, t, k), k);
  EXPECT_LT(t->array_size, 1000);
  EXPECT_EQ(tab_border(t), 3);
}

TEST_F(CoreTest, BorderUnboundedSearchFallsBackOnHugeKeys) {
  // Keys 1, 2, 4, ..., 2^30 make the doubling search run past the int
  // range; the linear scan then finds the real border.
  TableObject* t = tab_new(L, 0, 40);
  for (long long k = 1; k <= (1 << 30); k *= 2)
    set_num(tab_set_int(L, t, (int)k), 1);
  set_num(tab_set_int(L, t, 3), 1);
  EXPECT_EQ(tab_border(t), 4);
}

TEST_F(CoreTest, TraversalOrderArrayFirst) {
  TableObject* t = tab_new(L, 4, 4);
  set_num(tab_set_string(L, t, S("x")), 100);
  for (int k = 4; k >= 1; k--) set_num(tab_set_int(L, t, k), k);
  set_num(tab_set_int(L, t, 10), 10);
  std::vector<std::string> order;
  TValue slots[2];
  set_nil(&slots[0]);
  while (tab_next(L, t, slots)) {
    if (val_isnumber(&slots[0]))
      order.push_back(std::to_string((int)val_num(&slots[0])));
    else
      order.push_back(str_data(val_str(&slots[0])));
  }
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "1");
  EXPECT_EQ(order[1], "2");
  EXPECT_EQ(order[2], "3");
  EXPECT_EQ(order[3], "4");
  std::set<std::string> rest(order.begin() + 4, order.end());
  EXPECT_EQ(rest, (std::set<std::string>{"10", "x"}));
}

TEST_F(CoreTest, ClearingDuringTraversal) {
  TableObject* t = tab_new(L, 0, 0);
  for (int i = 0; i < 20; i++)
    set_num(tab_set_string(L, t, S("k" + std::to_string(i))), i);
  for (int k = 1; k <= 5; k++) set_num(tab_set_int(L, t, k), k);
  TValue slots[2];
  set_nil(&slots[0]);
  int visited = 0;
  while (tab_next(L, t, slots)) {
    visited++;
    set_nil(const_cast<TValue*>(tab_get(t, &slots[0])));
  }
  EXPECT_EQ(visited, 25);
  set_nil(&slots[0]);
  EXPECT_EQ(tab_next(L, t, slots), 0);
}

TEST_F(CoreTest, RemovedKeyStillContinuesTraversal) {
  TableObject* t = tab_new(L, 0, 0);
  TableObject* weak_key = tab_new(L, 0, 0);
  TValue k;
  set_table(&k, weak_key);
  set_num(tab_set(L, t, &k), 1);
  for (int i = 0; i < 6; i++)
    set_num(tab_set_string(L, t, S("s" + std::to_string(i))), i);

  // Walk to the table key, then let it be removed as the collector does.
  TValue slots[2];
  set_nil(&slots[0]);
  int before = 0;
  while (tab_next(L, t, slots) && !val_istable(&slots[0])) before++;
  ASSERT_TRUE(val_istable(&slots[0]));
  TableNode* n = reinterpret_cast<TableNode*>(
      reinterpret_cast<char*>(const_cast<TValue*>(tab_get(t, &k))) -
      offsetof(TableNode, val));
  set_nil(&n->val);
  n->key.nk.tt = LUA_TREMOVEDKEY;
  int after = 0;
  while (tab_next(L, t, slots)) after++;
  EXPECT_EQ(before + after, 6);
}

struct NextCase {
  TableObject* t;
  TValue slots[2];
};

int CallNext(lua_State* L) {
  NextCase* c = static_cast<NextCase*>(lua_touserdata(L, 1));
  tab_next(L, c->t, c->slots);
  return 0;
}

TEST_F(CoreTest, InvalidKeyToNext) {
  NextCase c;
  c.t = tab_new(L, 2, 2);
  set_num(tab_set_int(L, c.t, 1), 1);
  set_num(tab_set_string(L, c.t, S("present")), 1);
  const TValue bad[] = {StrVal(S("never stored")), Num(7), Num(1.5), Num(NAN)};
  for (const TValue& b : bad) {
    set_obj(&c.slots[0], &b);
    EXPECT_EQ(Protected(CallNext, &c), LUA_ERRRUN);
    EXPECT_EQ(error, "invalid key to 'next'");
  }
  // A key in the table (with nil value) is fine.
  set_nil(const_cast<TValue*>(tab_get_string(c.t, S("present"))));
  c.slots[0] = StrVal(S("present"));
  EXPECT_EQ(Protected(CallNext, &c), 0);
}

struct StoreCase {
  TableObject* t;
  TValue key;
};

int Store(lua_State* L) {
  StoreCase* c = static_cast<StoreCase*>(lua_touserdata(L, 1));
  set_bool(tab_set(L, c->t, &c->key), 1);
  return 0;
}

int HugeHash(lua_State* L) {
  tab_resize(L, static_cast<TableObject*>(lua_touserdata(L, 1)), 0,
             (1 << TAB_MAX_BITS) + 1);
  return 0;
}

TEST_F(CoreTest, StoreErrors) {
  StoreCase c;
  c.t = tab_new(L, 0, 0);
  set_nil(&c.key);
  EXPECT_EQ(Protected(Store, &c), LUA_ERRRUN);
  EXPECT_EQ(error, "table index is nil");
  c.key = Num(NAN);
  EXPECT_EQ(Protected(Store, &c), LUA_ERRRUN);
  EXPECT_EQ(error, "table index is NaN");
  c.key = Num(INFINITY);  // infinities are ordinary keys
  EXPECT_EQ(Protected(Store, &c), 0);
  EXPECT_TRUE(val_isboolean(tab_get(c.t, &c.key)));

  EXPECT_EQ(Protected(HugeHash, c.t), LUA_ERRRUN);
  EXPECT_EQ(error, "table overflow");
  // The failed rebuild left the table usable.
  EXPECT_TRUE(val_isboolean(tab_get(c.t, &c.key)));
}

TEST_F(CoreTest, RawSetThroughTheApiReportsErrors) {
  lua_newtable(L);
  lua_pushnil(L);
  lua_pushinteger(L, 1);
  lua_pushcfunction(L, [](lua_State* L) -> int {
    lua_rawset(L, 1);
    return 0;
  });
  lua_insert(L, 1);
  EXPECT_EQ(lua_pcall(L, 3, 0, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "table index is nil");
  lua_pop(L, 1);
}

}  // namespace
