// The length of a table without a search: the remembered hole-free prefix
// of the array part must give exactly what the halving search gives, after
// any sequence of stores, removals and resizes, from the table functions,
// the interpreter, the table library and the collector.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <string>

#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

bool IsNilAt(TableObject* t, int k) { return val_isnil(tab_get_int(t, k)); }

// The border as the plain search finds it: a halving search of the array
// part when its last slot is nil, else a doubling search through the hash
// part and then a halving one.
int ReferenceBorder(TableObject* t) {
  unsigned j = (unsigned)t->array_size;
  if (j > 0 && val_isnil(&t->array[j - 1])) {
    unsigned i = 0;
    while (j - i > 1) {
      unsigned m = (i + j) / 2;
      if (val_isnil(&t->array[m - 1]))
        j = m;
      else
        i = m;
    }
    return (int)i;
  }
  if (t->node == tab_empty_node) return (int)j;
  unsigned i = j;
  j++;
  while (!IsNilAt(t, (int)j)) {
    i = j;
    j *= 2;
    if (j > 2147483645u) {
      int k = 1;
      while (!IsNilAt(t, k)) k++;
      return k - 1;
    }
  }
  while (j - i > 1) {
    unsigned m = (i + j) / 2;
    if (IsNilAt(t, (int)m))
      j = m;
    else
      i = m;
  }
  return (int)i;
}

// What a known prefix claims must hold of the array part itself.
::testing::AssertionResult PrefixHolds(TableObject* t) {
  int s = t->seq_len;
  if (s < 0) return ::testing::AssertionSuccess();
  if (s > t->array_size)
    return ::testing::AssertionFailure()
           << "prefix " << s << " beyond array size " << t->array_size;
  for (int i = 0; i < t->array_size; i++) {
    bool nil = val_isnil(&t->array[i]);
    if ((i < s && nil) || (i > s && !nil))
      return ::testing::AssertionFailure()
             << "slot " << i << (nil ? " nil" : " set") << " with prefix " << s
             << " of " << t->array_size;
  }
  return ::testing::AssertionSuccess();
}

class TableBorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    lua_gc(L, LUA_GCSTOP, 0);  // the raw tables below are not reachable
  }
  void TearDown() override { lua_close(L); }

  TableObject* Global(const char* name) {
    lua_getglobal(L, name);
    TableObject* t =
        static_cast<TableObject*>(const_cast<void*>(lua_topointer(L, -1)));
    lua_pop(L, 1);
    return t;
  }

  void Run(const std::string& code) {
    ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << lua_tostring(L, -1);
  }

  lua_State* L = nullptr;
};

// Random stores through every way into a raw table: the store functions
// with a value or nil written to the slot they return, stores of known
// values straight into the array part, string keys for a hash part, and
// resizes both ways.  Keys cluster around the current border, where the
// bookkeeping changes.
TEST_F(TableBorderTest, RandomStoresMatchTheSearch) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; round++) {
    TableObject* t = tab_new(L, (int)(rng() % 12), (int)(rng() % 3));
    for (int step = 0; step < 1500; step++) {
      unsigned r = rng();
      int border = ReferenceBorder(t);
      int key;
      switch ((r >> 4) % 4) {
        case 0:
          key = border + 1;
          break;
        case 1:
          key = border;
          break;
        case 2:
          key = border - 1 + (int)((r >> 8) % 3);
          break;
        default:
          key = 1 + (int)((r >> 8) % (unsigned)(t->array_size + 8));
          break;
      }
      if (key < 1) key = 1;
      bool nil = (r >> 12) % 5 == 0;
      switch (r % 8) {
        case 0:
        case 1: {  // the raw store of the C API
          TValue* slot = tab_set_int(L, t, key);
          if (nil)
            set_nil(slot);
          else
            set_num(slot, key);
          break;
        }
        case 2: {  // a number key through the general store
          TValue k;
          set_num(&k, key);
          TValue* slot = tab_set(L, t, &k);
          if (nil)
            set_nil(slot);
          else
            set_bool(slot, 1);
          break;
        }
        case 3:
        case 4:  // the interpreter's store into an existing array slot
          if (key <= t->array_size) {
            TValue v;
            if (nil)
              set_nil(&v);
            else
              set_num(&v, key);
            tab_note_array_store(t, (unsigned)(key - 1), &t->array[key - 1],
                                 &v);
            t->array[key - 1] = v;
          }
          break;
        case 5: {
          std::string name = "s" + std::to_string((r >> 16) % 40);
          set_num(
              tab_set_string(L, t, strtab_intern(L, name.data(), name.size())),
              1);
          break;
        }
        case 6:
          if ((r >> 16) % 8 == 0) tab_resize_array(L, t, (int)((r >> 20) % 40));
          break;
        default:  // a lookup that settles the bookkeeping, or none
          break;
      }
      ASSERT_TRUE(PrefixHolds(t)) << "round " << round << " step " << step;
      if ((r >> 24) % 3 == 0) {
        ASSERT_EQ(tab_border(t), ReferenceBorder(t))
            << "round " << round << " step " << step;
      }
    }
    ASSERT_EQ(tab_border(t), ReferenceBorder(t)) << "round " << round;
  }
}

// Tables filled slot by slot, by a store function or directly, then cut
// and regrown: the border after every step.
TEST_F(TableBorderTest, ResizesKeepOrRecomputeTheBorder) {
  struct Case {
    int initial_array, fill, cut, regrow;
  };
  const Case cases[] = {
      {0, 20, 5, 40}, {4, 4, 2, 9}, {8, 3, 7, 16}, {0, 1, 0, 2}, {3, 0, 1, 6},
  };
  for (const Case& c : cases) {
    TableObject* t = tab_new(L, c.initial_array, 0);
    for (int k = 1; k <= c.fill; k++) {
      set_num(tab_set_int(L, t, k), k);
      ASSERT_EQ(tab_border(t), ReferenceBorder(t)) << k;
    }
    tab_resize_array(L, t, c.cut);
    ASSERT_TRUE(PrefixHolds(t));
    EXPECT_EQ(tab_border(t), ReferenceBorder(t));
    tab_resize_array(L, t, c.regrow);
    ASSERT_TRUE(PrefixHolds(t));
    EXPECT_EQ(tab_border(t), ReferenceBorder(t));
    // A hole in the middle after the regrowth, then the slot refilled.
    if (c.regrow > 2) {
      set_nil(tab_set_int(L, t, 2));
      EXPECT_EQ(tab_border(t), ReferenceBorder(t));
      set_num(tab_set_int(L, t, 2), 2);
      EXPECT_EQ(tab_border(t), ReferenceBorder(t));
    }
  }
}

// Random statements on a global table run by the interpreter: appends at
// the border, stores and removals at and around it, holes, the table
// library's insert and remove (at the end and inside), list constructors
// and a hash part.
TEST_F(TableBorderTest, ScriptStatementsMatchTheSearch) {
  Run("t = {}");
  const char* statements[] = {
      "t[#t + 1] = #t",
      "t[#t + 1] = 'x'",
      "t[#t] = nil",
      "t[#t + 2] = 1",
      "t[#t - 1] = nil",
      "t[math.max(#t - 3, 1)] = nil",
      "t[math.max(#t - 3, 1)] = true",
      "table.insert(t, 'a')",
      "table.insert(t, 1, 'b')",
      "table.insert(t, math.max(#t, 1), 'c')",
      "table.insert(t, math.max(#t - 1, 1), nil)",
      "table.insert(t, #t + 1, nil)",
      "table.remove(t, math.max(#t - 2, 1))",
      "table.remove(t)",
      "table.remove(t, 1)",
      "t.name = #t",
      "t[#t + 1.0] = 2",
      "rawset(t, #t + 1, 3)",
      "rawset(t, #t, nil)",
      "for i = #t + 1, #t + 9 do t[i] = i end",
      "for i = #t, 1, -2 do t[i] = nil end",
      "t = {1, 2, 3, nil, 5}",
      "t = {n = 1, (function() return 1, 2, nil, 4 end)()}",
      "t = {}",
  };
  const int count = (int)(sizeof(statements) / sizeof(statements[0]));
  std::mt19937 rng(777);
  for (int step = 0; step < 6000; step++) {
    // Mostly growth, so that the tables get large enough for several
    // resizes; the last three statements start a new table now and then.
    unsigned r = rng();
    int pick = (int)(r % (unsigned)count);
    if (pick >= count - 3 && (r >> 8) % 20 != 0) pick = (int)((r >> 16) % 2);
    Run(statements[pick]);
    TableObject* t = Global("t");
    ASSERT_TRUE(PrefixHolds(t)) << statements[pick] << " at " << step;
    lua_getglobal(L, "t");
    int len = (int)lua_objlen(L, -1);
    lua_pop(L, 1);
    ASSERT_EQ(len, ReferenceBorder(t)) << statements[pick] << " at " << step;
  }
}

// The append idiom keeps the prefix known, so that the length is found
// without a search all along.
TEST_F(TableBorderTest, AppendIdiomKeepsThePrefixKnown) {
  Run("buf = {} for i = 1, 5000 do buf[#buf + 1] = i end");
  TableObject* t = Global("buf");
  EXPECT_GE(t->seq_len, 0);
  EXPECT_EQ(tab_border(t), 5000);
  Run("for i = 1, 1000 do table.insert(buf, i) end "
      "for i = 1, 3000 do buf[#buf] = nil end");
  t = Global("buf");
  EXPECT_GE(t->seq_len, 0);
  EXPECT_EQ(tab_border(t), 3000);
  Run("for i = 1, 500 do table.insert(buf, 1, i) end "
      "for i = 1, 700 do table.remove(buf, 1) end "
      "for i = 1, 200 do table.remove(buf) end");
  t = Global("buf");
  EXPECT_GE(t->seq_len, 0);
  EXPECT_EQ(tab_border(t), 2600);
  Run("assert(buf[1] == 201 and buf[2600] == 2800)");
}

// Weak values cleared by the collector leave holes the table never saw
// stored; the length still matches the search, also after the weak mode
// is changed or dropped.
TEST_F(TableBorderTest, WeakTablesClearedByTheCollector) {
  lua_gc(L, LUA_GCRESTART, 0);
  const char* modes[] = {"v", "kv", "k"};
  for (const char* mode : modes) {
    for (bool look_between : {true, false}) {
      Run(std::string("collectgarbage('stop') keep = {} "
                      "w = setmetatable({}, {__mode = '") +
          mode +
          "'}) for i = 1, 200 do local v = {} w[#w + 1] = v "
          "if i % 7 ~= 0 and i < 150 then keep[i] = v end end "
          "assert(#w == 200) collectgarbage('restart') collectgarbage() "
          "collectgarbage()");
      TableObject* w = Global("w");
      if (look_between) {
        lua_getglobal(L, "w");
        EXPECT_EQ((int)lua_objlen(L, -1), ReferenceBorder(w)) << mode;
        lua_pop(L, 1);
      }
      // The mode changed to weak keys only, then dropped; the length is
      // asked for only afterwards.
      Run("keep = {} getmetatable(w).__mode = 'k' collectgarbage() "
          "setmetatable(w, nil)");
      w = Global("w");
      lua_getglobal(L, "w");
      EXPECT_EQ((int)lua_objlen(L, -1), ReferenceBorder(w)) << mode;
      lua_pop(L, 1);
    }
  }
}

}  // namespace
