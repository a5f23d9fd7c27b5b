// Collector tests.  Every test runs in its own universe over a counting
// allocator, so each one also checks that lua_close hands back every block.
// Whether an object is still alive is observed from the outside: through
// the __gc counters of sentinel userdata and through weak tables.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/state.h"

namespace {

#ifdef BRINDLE_GC_TORTURE
// Every allocation check runs a whole cycle: keep the loops short.
constexpr int kHeavy = 400;
#else
constexpr int kHeavy = 40000;
#endif

struct AllocCounter {
  size_t live = 0;
  size_t blocks = 0;
  size_t peak = 0;
};

void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize,
                    const char*, unsigned) {
  AllocCounter* c = static_cast<AllocCounter*>(ud);
  if (nsize == 0) {
    if (ptr != nullptr) {
      c->live -= osize;
      c->blocks--;
    }
    free(ptr);
    return nullptr;
  }
  void* p = realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  if (ptr == nullptr) c->blocks++;
  c->live += nsize - osize;
  if (c->live > c->peak) c->peak = c->live;
  return p;
}

// ---------------------------------------------------------------------------
// Sentinels: userdata whose finalizer counts its runs in an int of the test.

int CountGc(lua_State* L) {
  int* counter = *static_cast<int**>(lua_touserdata(L, 1));
  ++*counter;
  return 0;
}

// Pushes a userdata counting its finalizations in *counter; fin is its
// __gc metamethod (it receives the userdata).
void PushSentinel(lua_State* L, int* counter, lua_CFunction fin = CountGc) {
  int** box = static_cast<int**>(lua_newuserdata(L, sizeof(int*)));
  *box = counter;
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, fin);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
}

int Resurrect(lua_State* L) {
  CountGc(L);
  lua_pushvalue(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, "risen");
  return 0;
}

int Explode(lua_State* L) {
  CountGc(L);
  return luaL_error(L, "boom");
}

int Nothing(lua_State*) { return 0; }

// Pushes a table whose metatable has the field __mode = mode.
void PushWeakTable(lua_State* L, const char* mode) {
  lua_createtable(L, 2, 4);
  lua_createtable(L, 0, 1);
  lua_pushstring(L, mode);
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
}

int CountEntries(lua_State* L, int idx) {
  int n = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    n++;
    lua_pop(L, 1);
  }
  return n;
}

int CountRegistryEntries(lua_State* L, const char* name) {
  lua_getfield(L, LUA_REGISTRYINDEX, name);
  int n = CountEntries(L, lua_gettop(L));
  lua_pop(L, 1);
  return n;
}

// The value on top of the stack as the core sees it.
TValue TopValue(lua_State* L) { return *(L->top - 1); }

class GcTest : public ::testing::Test {
 public:
  void SetUp() override {
    L = lua_newstate(CountingAlloc, &mem);
    ASSERT_NE(L, nullptr);
    // These tests follow the incremental collector's phases; builds that
    // start universes generational switch back.
    lua_gc(L, LUA_GCINC, 0);
  }
  void TearDown() override {
    Close();
    EXPECT_EQ(mem.live, 0u) << "bytes not returned at lua_close";
    EXPECT_EQ(mem.blocks, 0u) << "blocks not returned at lua_close";
  }
  void Close() {
    if (L != nullptr) lua_close(L);
    L = nullptr;
  }

  void Collect() { lua_gc(L, LUA_GCCOLLECT, 0); }
  // Explicit steps until the running cycle ends.
  void StepCycle() {
    for (int i = 0; i < 10000000; i++) {
      if (lua_gc(L, LUA_GCSTEP, 0)) return;
    }
    FAIL() << "the cycle never ended";
  }
  // Two cycle ends: the second cycle started after the caller's changes.
  void StepTwoCycles() {
    StepCycle();
    StepCycle();
  }

  AllocCounter mem;
  lua_State* L = nullptr;
};

// Ways of completing collections that must see every change made before.
struct Collection {
  const char* name;
  void (GcTest::*run)();
};
const Collection kCollections[] = {
    {"full collection", &GcTest::Collect},
    {"explicit steps", &GcTest::StepTwoCycles},
};

// ---------------------------------------------------------------------------
// Roots and references

// Each anchor takes the sentinel on top of the stack and keeps it through
// one kind of reference; drop removes that reference again.
struct Anchor {
  const char* name;
  void (*hold)(lua_State* L);
  void (*drop)(lua_State* L);
};

void DropRegistryField(lua_State* L) {
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "held");
}

const Anchor kAnchors[] = {
    {"registry field",
     [](lua_State* L) { lua_setfield(L, LUA_REGISTRYINDEX, "held"); },
     DropRegistryField},
    {"global", [](lua_State* L) { lua_setfield(L, LUA_GLOBALSINDEX, "held"); },
     [](lua_State* L) {
       lua_pushnil(L);
       lua_setfield(L, LUA_GLOBALSINDEX, "held");
     }},
    {"stack slot", [](lua_State*) {}, [](lua_State* L) { lua_settop(L, 0); }},
    {"upvalue of a native closure",
     [](lua_State* L) {
       lua_pushcclosure(L, Nothing, 1);
       lua_setfield(L, LUA_REGISTRYINDEX, "held");
     },
     DropRegistryField},
    {"table value",
     [](lua_State* L) {
       lua_newtable(L);
       lua_insert(L, -2);
       lua_rawseti(L, -2, 1);
       lua_setfield(L, LUA_REGISTRYINDEX, "held");
     },
     DropRegistryField},
    {"table key",
     [](lua_State* L) {
       lua_newtable(L);
       lua_insert(L, -2);
       lua_pushboolean(L, 1);
       lua_rawset(L, -3);
       lua_setfield(L, LUA_REGISTRYINDEX, "held");
     },
     DropRegistryField},
    {"metatable of a table",
     [](lua_State* L) {
       lua_newtable(L);  // the metatable
       lua_insert(L, -2);
       lua_setfield(L, -2, "payload");
       lua_newtable(L);
       lua_insert(L, -2);
       lua_setmetatable(L, -2);
       lua_setfield(L, LUA_REGISTRYINDEX, "held");
     },
     DropRegistryField},
    {"metatable of a userdata",
     [](lua_State* L) {
       lua_newtable(L);
       lua_insert(L, -2);
       lua_setfield(L, -2, "payload");
       lua_newuserdata(L, 4);
       lua_insert(L, -2);
       lua_setmetatable(L, -2);
       lua_setfield(L, LUA_REGISTRYINDEX, "held");
     },
     DropRegistryField},
    {"environment of a userdata",
     [](lua_State* L) {
       lua_newtable(L);
       lua_insert(L, -2);
       lua_setfield(L, -2, "payload");
       lua_newuserdata(L, 4);
       lua_insert(L, -2);
       lua_setfenv(L, -2);
       lua_setfield(L, LUA_REGISTRYINDEX, "held");
     },
     DropRegistryField},
    {"environment of a native closure",
     [](lua_State* L) {
       lua_newtable(L);
       lua_insert(L, -2);
       lua_setfield(L, -2, "payload");
       lua_pushcfunction(L, Nothing);
       lua_insert(L, -2);
       lua_setfenv(L, -2);
       lua_setfield(L, LUA_REGISTRYINDEX, "held");
     },
     DropRegistryField},
    {"metatable of the number type",
     [](lua_State* L) {
       lua_newtable(L);
       lua_insert(L, -2);
       lua_setfield(L, -2, "payload");
       lua_pushnumber(L, 1);
       lua_insert(L, -2);
       lua_setmetatable(L, -2);
       lua_pop(L, 1);
     },
     [](lua_State* L) {
       lua_pushnumber(L, 1);
       lua_pushnil(L);
       lua_setmetatable(L, -2);
       lua_pop(L, 1);
     }},
    {"stack of a coroutine",
     [](lua_State* L) {
       lua_State* co = lua_newthread(L);
       lua_insert(L, -2);
       lua_xmove(L, co, 1);
       lua_setfield(L, LUA_REGISTRYINDEX, "held");
     },
     DropRegistryField},
};

TEST_F(GcTest, ReachableObjectsSurviveAndAreFreedOnceDropped) {
  for (const Collection& c : kCollections) {
    for (const Anchor& a : kAnchors) {
      SCOPED_TRACE(std::string(a.name) + " / " + c.name);
      int finalized = 0;
      PushSentinel(L, &finalized);
      a.hold(L);
      (this->*c.run)();
      (this->*c.run)();
      EXPECT_EQ(finalized, 0);
      a.drop(L);
      (this->*c.run)();
      EXPECT_EQ(finalized, 1);
      EXPECT_EQ(lua_gettop(L), 0);
    }
  }
}

TEST_F(GcTest, UnreachableCyclesAreFreed) {
  int finalized = 0;
  // t1 <-> t2, the sentinel hanging off t2 and referring back to t1
  // through its environment.
  lua_newtable(L);
  lua_newtable(L);
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "other");
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, "other");
  PushSentinel(L, &finalized);
  lua_pushvalue(L, -3);
  lua_setfenv(L, -2);
  lua_setfield(L, -2, "sentinel");
  lua_settop(L, 0);
  Collect();
  EXPECT_EQ(finalized, 1);
}

// ---------------------------------------------------------------------------
// Automatic steps under different settings

struct Settings {
  int mode;  // LUA_GCINC or LUA_GCGEN
  int pause;
  int stepmul;
  // The heap may peak at factor * baseline + slack bytes.
  size_t peak_factor;
  size_t peak_slack;
  // Full collections until the garbage is gone: in generational mode what
  // the finalizers kept is old, and waits for the next one.
  int final_collections;
};

// Allocates garbage of every kind; returns the number of sentinels made.
int AllocateGarbage(lua_State* L, int count, int* finalized) {
  int sentinels = 0;
  for (int i = 0; i < count; i++) {
    switch (i % 5) {
      case 0:
        lua_createtable(L, 4, 4);
        lua_pushfstring(L, "field %d", i);
        lua_setfield(L, -2, "name");
        break;
      case 1:
        lua_pushfstring(L, "string number %d", i);
        break;
      case 2:
        PushSentinel(L, finalized);
        sentinels++;
        break;
      case 3:
        lua_pushinteger(L, i);
        lua_newtable(L);
        lua_pushcclosure(L, Nothing, 2);
        break;
      case 4:
        lua_newthread(L);
        break;
    }
    lua_settop(L, 0);
  }
  return sentinels;
}

TEST(GcSettings, GarbageIsReclaimedWhileAllocating) {
  const Settings kSettings[] = {
      {LUA_GCINC, 200, 200, 4, 16 * 1024, 1},   // the defaults
      {LUA_GCINC, 100, 0, 4, 16 * 1024, 1},     // each step a whole cycle
      {LUA_GCINC, 50, 100, 4, 16 * 1024, 1},    // short pauses
      {LUA_GCINC, 300, 1000, 4, 16 * 1024, 1},  // long pauses, big steps
      // A minor collection comes after at most a quarter of a megabyte (or
      // a fifth of the heap) of young objects.
      {LUA_GCGEN, 200, 200, 2, 512 * 1024, 2},
  };
  for (const Settings& s : kSettings) {
    SCOPED_TRACE(
        std::string(s.mode == LUA_GCGEN ? "generational" : "incremental") +
        ", pause " + std::to_string(s.pause) + ", stepmul " +
        std::to_string(s.stepmul));
    AllocCounter mem;
    lua_State* L = lua_newstate(CountingAlloc, &mem);
    ASSERT_NE(L, nullptr);
    lua_gc(L, s.mode, 0);
    lua_gc(L, LUA_GCSETPAUSE, s.pause);
    lua_gc(L, LUA_GCSETSTEPMUL, s.stepmul);
    lua_gc(L, LUA_GCCOLLECT, 0);
    size_t baseline = mem.live;
    mem.peak = 0;
    int finalized = 0;
    int made = AllocateGarbage(L, kHeavy, &finalized);
    // Collection kept pace: most of the garbage is gone already, and the
    // heap never held more than a few times what is really alive.
    EXPECT_GT(finalized, made / 2);
    EXPECT_LT(mem.peak, s.peak_factor * baseline + s.peak_slack);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(finalized, made);
    for (int i = 1; i < s.final_collections; i++) lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_LT(mem.live, baseline + 1024);
    lua_close(L);
    EXPECT_EQ(mem.live, 0u);
  }
}

TEST(GcSettings, LargeAllocationsAreChargedInFull) {
  // A block far bigger than a step leaves debt that the following small
  // allocations pay off with extra steps, so marking a big live heap
  // finishes before many such blocks have piled up.
  AllocCounter mem;
  lua_State* L = lua_newstate(CountingAlloc, &mem);
  ASSERT_NE(L, nullptr);
  lua_createtable(L, kHeavy / 2, 0);
  for (int i = 1; i <= kHeavy / 2; i++) {
    lua_createtable(L, 0, 2);
    lua_rawseti(L, -2, i);
  }
  lua_setfield(L, LUA_REGISTRYINDEX, "live");
  lua_gc(L, LUA_GCCOLLECT, 0);
  size_t live = mem.live;
  mem.peak = 0;
  for (int i = 0; i < 200; i++) {
    lua_newuserdata(L, 64 * 1024);
    lua_pop(L, 1);
    for (int j = 0; j < 64; j++) {
      lua_newtable(L);
      lua_pop(L, 1);
    }
  }
  EXPECT_LT(mem.peak, 3 * live + 1024 * 1024);
  lua_close(L);
  EXPECT_EQ(mem.live, 0u);
}

TEST_F(GcTest, StoppedCollectorRunsNoStepUntilRestarted) {
  lua_gc(L, LUA_GCSTOP, 0);
  uint8_t phase = G(L)->gc_phase;
  int finalized = 0;
  int made = AllocateGarbage(L, kHeavy, &finalized);
  EXPECT_EQ(finalized, 0);
  EXPECT_EQ(G(L)->gc_phase, phase);
  lua_gc(L, LUA_GCRESTART, 0);
  AllocateGarbage(L, kHeavy, &finalized);
  EXPECT_GT(finalized, 0);
  Collect();
  EXPECT_EQ(finalized, 2 * made);
}

TEST_F(GcTest, StepWithStepMultiplierZeroCompletesTheCycle) {
  lua_gc(L, LUA_GCSETSTEPMUL, 0);
  int finalized = 0;
  PushSentinel(L, &finalized);
  lua_settop(L, 0);
  EXPECT_EQ(lua_gc(L, LUA_GCSTEP, 0), 1);
  EXPECT_EQ(finalized, 1);
  EXPECT_EQ(G(L)->gc_phase, GC_PAUSE);
}

TEST_F(GcTest, StepsAdvanceThroughEveryPhase) {
  lua_gc(L, LUA_GCSETSTEPMUL, 1);  // the smallest budget
  int finalized = 0;
  PushSentinel(L, &finalized);
  lua_settop(L, 0);
  std::vector<int> seen;
  for (int i = 0; i < 100000 && !lua_gc(L, LUA_GCSTEP, 0); i++) {
    int phase = G(L)->gc_phase;
    if (seen.empty() || seen.back() != phase) seen.push_back(phase);
  }
#ifndef BRINDLE_GC_TORTURE
  // Small budgets visit the phases in order (several steps each).
  const std::vector<int> expected = {GC_PROPAGATE, GC_SWEEP_STRINGS, GC_SWEEP,
                                     GC_FINALIZE};
  EXPECT_EQ(seen, expected);
#endif
  EXPECT_EQ(finalized, 1);
}

// ---------------------------------------------------------------------------
// Write barriers: stores into objects the collector has already traversed.

TEST_F(GcTest, NewValuesInTraversedTablesSurvive) {
  lua_gc(L, LUA_GCSETSTEPMUL, 1);
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "store");
  std::vector<int> finalized(300, 0);
  for (int i = 0; i < (int)finalized.size(); i++) {
    lua_gc(L, LUA_GCSTEP, 0);
    lua_getfield(L, LUA_REGISTRYINDEX, "store");
    PushSentinel(L, &finalized[i]);
    lua_rawseti(L, -2, i + 1);
    lua_settop(L, 0);
  }
  StepTwoCycles();
  for (int i = 0; i < (int)finalized.size(); i++) {
    ASSERT_EQ(finalized[i], 0) << "sentinel " << i;
  }
  lua_getfield(L, LUA_REGISTRYINDEX, "store");
  EXPECT_EQ(CountEntries(L, 1), (int)finalized.size());
  Close();  // the finalizers still write into finalized
  for (int n : finalized) EXPECT_EQ(n, 1);
}

// Each store replaces the reference a traversed userdata holds; only the
// latest target is reachable.
struct ForwardStore {
  const char* name;
  int (*store)(lua_State* L, int idx);  // pops a table into object idx
};
const ForwardStore kForwardStores[] = {
    {"metatable", lua_setmetatable},
    {"environment", lua_setfenv},
};

TEST_F(GcTest, NewReferencesFromTraversedUserdataSurvive) {
  for (const ForwardStore& fs : kForwardStores) {
    SCOPED_TRACE(fs.name);
    lua_gc(L, LUA_GCSETSTEPMUL, 1);
    lua_newuserdata(L, 8);
    lua_setfield(L, LUA_REGISTRYINDEX, "holder");
    std::vector<int> finalized(200, 0);
    for (int i = 0; i < (int)finalized.size(); i++) {
      lua_gc(L, LUA_GCSTEP, 0);
      lua_getfield(L, LUA_REGISTRYINDEX, "holder");
      lua_newtable(L);
      PushSentinel(L, &finalized[i]);
      lua_setfield(L, -2, "payload");
      fs.store(L, 1);
      lua_settop(L, 0);
      ASSERT_EQ(finalized[i], 0) << "current target " << i;
    }
    StepTwoCycles();
    for (int i = 0; i + 1 < (int)finalized.size(); i++) {
      ASSERT_EQ(finalized[i], 1) << "replaced target " << i;
    }
    EXPECT_EQ(finalized.back(), 0);
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "holder");
    Collect();
    EXPECT_EQ(finalized.back(), 1);
  }
}

// Steps until o has been traversed (is black) while marking goes on.
bool StepUntilBlack(lua_State* L, const GCObject* o) {
  for (int i = 0; i < 1000000; i++) {
    if (G(L)->gc_phase == GC_PROPAGATE && gc_is_black(o)) return true;
    lua_gc(L, LUA_GCSTEP, 0);
  }
  return false;
}

// Each store makes the object at index 1 refer to the value on top (and
// pops it).
struct BlackStore {
  const char* name;
  void (*push_target)(lua_State* L);
  void (*store)(lua_State* L);
};
const BlackStore kBlackStores[] = {
    {"table field", [](lua_State* L) { lua_newtable(L); },
     [](lua_State* L) { lua_rawseti(L, 1, 1); }},
    {"table key", [](lua_State* L) { lua_newtable(L); },
     [](lua_State* L) {
       lua_pushboolean(L, 1);
       lua_settable(L, 1);
     }},
    {"metatable of a table", [](lua_State* L) { lua_newtable(L); },
     [](lua_State* L) { lua_setmetatable(L, 1); }},
    {"metatable of a userdata", [](lua_State* L) { lua_newuserdata(L, 8); },
     [](lua_State* L) { lua_setmetatable(L, 1); }},
    {"environment of a userdata", [](lua_State* L) { lua_newuserdata(L, 8); },
     [](lua_State* L) { lua_setfenv(L, 1); }},
    {"environment of a native closure",
     [](lua_State* L) { lua_pushcfunction(L, Nothing); },
     [](lua_State* L) { lua_setfenv(L, 1); }},
    {"upvalue of a native closure",
     [](lua_State* L) {
       lua_pushnil(L);
       lua_pushcclosure(L, Nothing, 1);
     },
     [](lua_State* L) { lua_setupvalue(L, 1, 1); }},
};

TEST_F(GcTest, StoresIntoTraversedObjectsKeepTheirValues) {
  for (const BlackStore& bs : kBlackStores) {
    SCOPED_TRACE(bs.name);
    lua_gc(L, LUA_GCSETSTEPMUL, 1);
    bs.push_target(L);
    const GCObject* target = val_gc(&*(L->top - 1));
    lua_setfield(L, LUA_REGISTRYINDEX, "target");
    ASSERT_TRUE(StepUntilBlack(L, target));
    // The new value is reachable only through the traversed object.
    int finalized = 0;
    lua_getfield(L, LUA_REGISTRYINDEX, "target");
    lua_newtable(L);
    PushSentinel(L, &finalized);
    lua_setfield(L, -2, "payload");
    bs.store(L);
    lua_settop(L, 0);
    StepCycle();  // the cycle that was under way
    EXPECT_EQ(finalized, 0);
    lua_gc(L, LUA_GCSETSTEPMUL, 200);
    Collect();
    EXPECT_EQ(finalized, 0);
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "target");
    Collect();
    EXPECT_EQ(finalized, 1);
  }
}

TEST_F(GcTest, OpenCellOfAnUnreachableThreadKeepsItsLatestValue) {
  // A closure keeps an open cell on the stack of a thread that nothing
  // else refers to; the slot changes after the cell was marked.
  lua_gc(L, LUA_GCSETSTEPMUL, 1);
  lua_State* co = lua_newthread(L);
  lua_pushnil(co);
  UpvalueCell* cell = func_find_cell(co, co->top - 1);
  Closure* cl = func_new_script(L, 1, state_globals(L));
  cl->l.cells[0] = cell;
  set_closure(L->top, cl);
  L->top++;
  lua_setfield(L, LUA_REGISTRYINDEX, "closure");
  lua_settop(L, 0);  // the thread is unreachable now
  for (int i = 0; i < 1000000; i++) {
    if (G(L)->gc_phase == GC_PROPAGATE && gc_is_gray(obj2gco(cell))) break;
    lua_gc(L, LUA_GCSTEP, 0);
  }
  ASSERT_TRUE(gc_is_gray(obj2gco(cell)));
  int finalized = 0;
  PushSentinel(co, &finalized);
  lua_replace(co, 1);
  StepCycle();
  EXPECT_EQ(finalized, 0);
  // The thread was freed at the end of that cycle, closing the cell.
  ASSERT_TRUE(cell_is_closed(cell));
  EXPECT_EQ(val_tag(cell->target), LUA_TUSERDATA);
  Collect();
  EXPECT_EQ(finalized, 0);
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "closure");
  Collect();
  EXPECT_EQ(finalized, 1);
}

int CollectOnRunningThread(lua_State* co) {
  int* finalized = static_cast<int*>(lua_touserdata(co, lua_upvalueindex(1)));
  PushSentinel(co, finalized);
  lua_gc(co, LUA_GCCOLLECT, 0);
  lua_gc(co, LUA_GCCOLLECT, 0);
  EXPECT_EQ(*finalized, 0);
  lua_pushinteger(co, 5);  // the thread and its stack are still there
  EXPECT_EQ(lua_tointeger(co, -1), 5);
  return 0;
}

TEST_F(GcTest, RunningThreadSurvivesWithoutOtherReferences) {
  int finalized = 0;
  lua_gc(L, LUA_GCSTOP, 0);  // nothing may run before the resume
  lua_State* co = lua_newthread(L);
  lua_pop(L, 1);
  lua_pushlightuserdata(co, &finalized);
  lua_pushcclosure(co, CollectOnRunningThread, 1);
  lua_gc(L, LUA_GCRESTART, 0);
  EXPECT_EQ(lua_resume(co, 0), 0);
  Collect();
  EXPECT_EQ(finalized, 1);
}

// ---------------------------------------------------------------------------
// Weak tables

enum Kind { kTable, kString, kWString, kNumber, kAnchored };

void PushKind(lua_State* L, Kind kind, int serial) {
  switch (kind) {
    case kTable:
      lua_newtable(L);
      break;
    case kString:
      lua_pushfstring(L, "weak test %d", serial);
      break;
    case kWString: {
      unsigned short text[] = {'w', (unsigned short)('0' + serial % 10),
                               (unsigned short)(0x400 + serial)};
      lua_pushlwstring(L, text, 3);
      break;
    }
    case kNumber:
      lua_pushnumber(L, 1);  // lands in the array part
      break;
    case kAnchored:
      lua_newtable(L);
      lua_pushvalue(L, -1);
      lua_rawseti(L, LUA_REGISTRYINDEX, 1000 + serial);  // serial is unique
      break;
  }
}

TEST_F(GcTest, WeakEntriesAreClearedByTheirMode) {
  struct WeakCase {
    const char* mode;
    Kind key;
    Kind value;
    bool kept;
  };
  const WeakCase kCases[] = {
      {"k", kTable, kNumber, false},
      {"k", kWString, kNumber, false},
      {"k", kString, kTable, true},  // 8-bit strings are never weak
      {"k", kNumber, kTable, true},  // values stay strong
      {"k", kAnchored, kNumber, true},
      {"v", kNumber, kTable, false},  // array part
      {"v", kString, kTable, false},  // hash part
      {"v", kNumber, kWString, false},
      {"v", kNumber, kString, true},
      {"v", kTable, kNumber, true},  // keys stay strong
      {"v", kString, kAnchored, true},
      {"kv", kTable, kString, false},
      {"kv", kString, kTable, false},
      {"kv", kString, kString, true},
      {"kv", kAnchored, kAnchored, true},
      {"vk", kWString, kNumber, false},
      {"", kTable, kTable, true},
      {"x", kTable, kTable, true},
  };
  int serial = 0;
  for (const Collection& c : kCollections) {
    for (const WeakCase& wc : kCases) {
      SCOPED_TRACE(std::string("mode '") + wc.mode + "' key " +
                   std::to_string(wc.key) + " value " +
                   std::to_string(wc.value) + " / " + c.name);
      serial++;
      PushWeakTable(L, wc.mode);
      PushKind(L, wc.key, 2 * serial);
      PushKind(L, wc.value, 2 * serial + 1);
      lua_rawset(L, -3);
      lua_setfield(L, LUA_REGISTRYINDEX, "weak");
      (this->*c.run)();
      EXPECT_EQ(CountRegistryEntries(L, "weak"), wc.kept ? 1 : 0);
      EXPECT_EQ(lua_gettop(L), 0);
    }
  }
}

TEST_F(GcTest, WideStringModeMakesNoTableWeak) {
  static const unsigned short kMode[] = {'k', 'v'};
  lua_newtable(L);
  lua_newtable(L);
  lua_pushlwstring(L, kMode, 2);
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_newtable(L);
  lua_newtable(L);
  lua_rawset(L, -3);
  lua_setfield(L, LUA_REGISTRYINDEX, "weak");
  Collect();
  EXPECT_EQ(CountRegistryEntries(L, "weak"), 1);
}

TEST_F(GcTest, WeakEntriesOfUserdataAwaitingFinalization) {
  // As a value, a userdata is gone as soon as it is queued for its
  // finalizer; as a key it stays until it is really collected.
  int value_runs = 0;
  PushWeakTable(L, "v");
  lua_pushnumber(L, 7);
  PushSentinel(L, &value_runs);
  lua_rawset(L, -3);
  lua_setfield(L, LUA_REGISTRYINDEX, "weak_v");

  int key_runs = 0;
  PushWeakTable(L, "k");
  PushSentinel(L, &key_runs);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_setfield(L, LUA_REGISTRYINDEX, "weak_k");

  Collect();
  EXPECT_EQ(value_runs, 1);
  EXPECT_EQ(key_runs, 1);
  EXPECT_EQ(CountRegistryEntries(L, "weak_v"), 0);
  EXPECT_EQ(CountRegistryEntries(L, "weak_k"), 1);
  Collect();
  EXPECT_EQ(key_runs, 1);
  EXPECT_EQ(CountRegistryEntries(L, "weak_k"), 0);
}

// Walks the table in registry field "weak" with lua_next and runs a full
// collection at every entry; counts the entries visited.
int WalkWhileCollecting(lua_State* L) {
  int* visited = static_cast<int*>(lua_touserdata(L, 1));
  lua_getfield(L, LUA_REGISTRYINDEX, "weak");
  int t = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    ++*visited;
    lua_pop(L, 1);                // the value is no longer held here ...
    lua_gc(L, LUA_GCCOLLECT, 0);  // ... while the key drives the walk
  }
  return 0;
}

TEST_F(GcTest, IterationContinuesPastEntriesClearedUnderIt) {
  const int kEntries = 20;
  // Every value dies at the first collection, including the one of the
  // entry the walk stands on: its key is removed under the traversal.
  PushWeakTable(L, "v");
  for (int i = 0; i < kEntries; i++) {
    lua_pushfstring(L, "key %d", i);
    lua_newtable(L);
    lua_rawset(L, 1);
  }
  lua_setfield(L, LUA_REGISTRYINDEX, "weak");
  int visited = 0;
  ASSERT_EQ(lua_cpcall(L, WalkWhileCollecting, &visited), 0)
      << lua_tostring(L, -1);
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(CountRegistryEntries(L, "weak"), 0);

  // Dying keys beside strong entries: the walk still sees every survivor.
  PushWeakTable(L, "k");
  for (int i = 0; i < kEntries; i++) {
    lua_pushfstring(L, "key %d", i);
    lua_pushinteger(L, i);
    lua_rawset(L, 1);
    lua_newtable(L);
    lua_pushinteger(L, i);
    lua_rawset(L, 1);
  }
  lua_setfield(L, LUA_REGISTRYINDEX, "weak");
  visited = 0;
  ASSERT_EQ(lua_cpcall(L, WalkWhileCollecting, &visited), 0)
      << lua_tostring(L, -1);
  EXPECT_GE(visited, kEntries);
  Collect();
  EXPECT_EQ(CountRegistryEntries(L, "weak"), kEntries);
}

// ---------------------------------------------------------------------------
// Finalizers

TEST_F(GcTest, FinalizerRunsOnceAfterTheObjectDies) {
  int finalized = 0;
  PushSentinel(L, &finalized);
  Collect();
  EXPECT_EQ(finalized, 0);
  lua_settop(L, 0);
  Collect();
  EXPECT_EQ(finalized, 1);
  Collect();
  EXPECT_EQ(finalized, 1);
}

TEST_F(GcTest, ResurrectedObjectIsNotFinalizedAgain) {
  int finalized = 0;
  PushSentinel(L, &finalized, Resurrect);
  lua_settop(L, 0);
  Collect();
  EXPECT_EQ(finalized, 1);
  // Alive and intact after its finalizer.
  lua_getfield(L, LUA_REGISTRYINDEX, "risen");
  ASSERT_EQ(lua_type(L, -1), LUA_TUSERDATA);
  EXPECT_EQ(*static_cast<int**>(lua_touserdata(L, -1)), &finalized);
  // Track it through a weak key to see it go.
  PushWeakTable(L, "k");
  lua_pushvalue(L, 1);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_setfield(L, LUA_REGISTRYINDEX, "watch");
  lua_settop(L, 0);
  Collect();
  EXPECT_EQ(CountRegistryEntries(L, "watch"), 1);
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "risen");
  Collect();
  Collect();
  EXPECT_EQ(finalized, 1);
  EXPECT_EQ(CountRegistryEntries(L, "watch"), 0);
}

int CollectProtected(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

TEST_F(GcTest, FinalizerErrorReachesTheCollectingCall) {
  int exploded = 0;
  int finalized = 0;
  PushSentinel(L, &finalized);
  PushSentinel(L, &exploded, Explode);
  PushSentinel(L, &finalized);
  PushSentinel(L, &finalized);
  lua_settop(L, 0);
  ASSERT_EQ(lua_cpcall(L, CollectProtected, nullptr), LUA_ERRRUN);
  EXPECT_NE(strstr(lua_tostring(L, -1), "boom"), nullptr);
  EXPECT_EQ(exploded, 1);
  EXPECT_EQ(L->hooks_enabled, 1);
  lua_settop(L, 0);
  // The rest run later; the failed one is not tried again.
  Collect();
  EXPECT_EQ(finalized, 3);
  EXPECT_EQ(exploded, 1);
  // And automatic collection goes on.
  int later = 0;
  int made = AllocateGarbage(L, kHeavy, &later);
  EXPECT_GT(later, made / 2);
  Close();
  EXPECT_EQ(later, made);
}

struct FinalizerProbe {
  int hooks_enabled = -1;
  int phase_before = -1;
  int phase_after = -1;
};
FinalizerProbe probe;

int ProbeFinalizer(lua_State* L) {
  probe.hooks_enabled = L->hooks_enabled;
  probe.phase_before = G(L)->gc_phase;
  // Allocation inside a finalizer starts no collection (up to twice the
  // heap it found).
  size_t start = G(L)->total_bytes;
  while (G(L)->total_bytes + 512 < 2 * start) {
    lua_newtable(L);
    lua_pop(L, 1);
  }
  probe.phase_after = G(L)->gc_phase;
  return 0;
}

TEST_F(GcTest, FinalizerRunsWithoutHooksOrCollectorSteps) {
  // Run by a full collection, and by an automatic-size step (stepmul 0
  // makes it finish the cycle, finalizers included).
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full collection" : "step");
    Collect();  // start from a finished cycle
    probe = FinalizerProbe();
    int unused = 0;
    PushSentinel(L, &unused, ProbeFinalizer);
    lua_settop(L, 0);
    if (full) {
      Collect();
    } else {
      lua_gc(L, LUA_GCSETSTEPMUL, 0);
      EXPECT_EQ(lua_gc(L, LUA_GCSTEP, 0), 1);
      lua_gc(L, LUA_GCSETSTEPMUL, 200);
    }
    EXPECT_EQ(unused, 0);  // the probe does not count
    EXPECT_EQ(probe.hooks_enabled, 0);
    EXPECT_EQ(probe.phase_before, GC_FINALIZE);
    EXPECT_EQ(probe.phase_after, GC_FINALIZE);
    EXPECT_EQ(L->hooks_enabled, 1);
  }
}

TEST_F(GcTest, CloseRunsEveryPendingFinalizerDespiteErrors) {
  int finalized = 0;
  int exploded = 0;
  for (int i = 0; i < 3; i++) {
    PushSentinel(L, &finalized);
    lua_rawseti(L, LUA_REGISTRYINDEX, 100 + i);  // still reachable
  }
  PushSentinel(L, &exploded, Explode);
  PushSentinel(L, &exploded, Explode);
  PushSentinel(L, &finalized);  // left on the stack
  PushSentinel(L, &finalized);
  lua_pop(L, 1);  // garbage not yet collected
  Close();
  EXPECT_EQ(finalized, 5);
  EXPECT_EQ(exploded, 2);
}

// ---------------------------------------------------------------------------
// The host's root-marking function

struct Handle {
  TValue value;
  bool active = false;
  int calls = 0;
} handle;

void MarkHandle(void* state) {
  lua_State* L = static_cast<lua_State*>(state);
  handle.calls++;
  if (handle.active && val_iscollectable(&handle.value) &&
      gc_is_white(val_gc(&handle.value)))
    gc_mark_value(G(L), val_gc(&handle.value));
}

TEST_F(GcTest, UserRootMarkerKeepsItsValuesAlive) {
  handle = Handle();
  lua_setusergcfunction(L, MarkHandle);
  for (const Collection& c : kCollections) {
    SCOPED_TRACE(c.name);
    int finalized = 0;
    lua_newtable(L);  // held through the handle only
    PushSentinel(L, &finalized);
    lua_setfield(L, -2, "payload");
    handle.value = TopValue(L);
    handle.active = true;
    lua_settop(L, 0);
    handle.calls = 0;
    (this->*c.run)();
    (this->*c.run)();
    EXPECT_EQ(finalized, 0);
    // Called when a cycle starts and again in its final marking.
    EXPECT_GE(handle.calls, 4);
    handle.active = false;
    (this->*c.run)();
    EXPECT_EQ(finalized, 1);
  }
}

// ---------------------------------------------------------------------------
// Threads

int YieldHoldingSentinel(lua_State* L) {
  PushSentinel(L, static_cast<int*>(lua_touserdata(L, lua_upvalueindex(1))));
  return lua_yield(L, 0);
}

TEST_F(GcTest, SuspendedCoroutineKeepsItsFrameAlive) {
  int finalized = 0;
  lua_State* co = lua_newthread(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "co");
  lua_pushlightuserdata(co, &finalized);
  lua_pushcclosure(co, YieldHoldingSentinel, 1);
  ASSERT_EQ(lua_resume(co, 0), LUA_YIELD);
  Collect();
  Collect();
  EXPECT_EQ(finalized, 0);
  // Once the body has finished, its frame no longer holds the sentinel.
  ASSERT_EQ(lua_resume(co, 0), 0);
  lua_settop(co, 0);
  Collect();
  EXPECT_EQ(finalized, 1);
}

TEST_F(GcTest, UnreachableSuspendedCoroutineIsFreed) {
  int finalized = 0;
  lua_State* co = lua_newthread(L);
  lua_pushlightuserdata(co, &finalized);
  lua_pushcclosure(co, YieldHoldingSentinel, 1);
  ASSERT_EQ(lua_resume(co, 0), LUA_YIELD);
  lua_settop(L, 0);
  Collect();
  EXPECT_EQ(finalized, 1);
}

int DeepStack(lua_State* L) {
  const int n = (int)lua_tointeger(L, 1);
  EXPECT_TRUE(lua_checkstack(L, n + 10));
  for (int i = 0; i < n; i++) lua_pushinteger(L, i);
  // Collections while the slots are in use must leave them alone.
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(lua_gettop(L), n + 1);
  for (int i = 0; i < n; i += 97) EXPECT_EQ(lua_tointeger(L, i + 2), i);
  return 0;
}

int DeepCalls(lua_State* L) {
  int n = (int)lua_tointeger(L, 1);
  if (n > 0) {
    lua_pushcfunction(L, DeepCalls);
    lua_pushinteger(L, n - 1);
    lua_call(L, 1, 0);
  }
  return 0;
}

TEST_F(GcTest, ThreadsGiveBackStackAndFramesTheyNoLongerUse) {
  for (bool coroutine : {false, true}) {
    SCOPED_TRACE(coroutine ? "coroutine" : "main thread");
    lua_State* th = L;
    if (coroutine) {
      th = lua_newthread(L);
      lua_setfield(L, LUA_REGISTRYINDEX, "co");
    }
    lua_pushcfunction(th, DeepStack);
    lua_pushinteger(th, 4000);
    if (coroutine)
      ASSERT_EQ(lua_resume(th, 1), 0);
    else
      lua_call(th, 1, 0);
    lua_pushcfunction(th, DeepCalls);
    lua_pushinteger(th, 150);
    if (coroutine)
      ASSERT_EQ(lua_resume(th, 1), 0);
    else
      lua_call(th, 1, 0);
    lua_settop(th, 0);
#ifndef BRINDLE_GC_TORTURE
    // (With a collection at every check the sizes are already down by the
    // time the calls have returned.)
    int stack = th->stack_size;
    int frames = th->frame_capacity;
    ASSERT_GT(stack, 4000);
    ASSERT_GT(frames, 150);
    // A full collection traverses a thread twice (while marking and in the
    // final marking), halving each time.
    Collect();
    EXPECT_LT(th->stack_size, stack / 2);
    EXPECT_GE(th->stack_size, stack / 4);
    EXPECT_EQ(th->frame_capacity, frames / 4);
#endif
    for (int i = 0; i < 20; i++) Collect();
    // Down to about the initial sizes, never below.
    EXPECT_LE(th->stack_size, 2 * (BASIC_STACK_SIZE + STACK_RESERVE) + 6);
    EXPECT_GE(th->stack_size, BASIC_STACK_SIZE);
    EXPECT_LE(th->frame_capacity, 2 * BASIC_FRAMES);
    EXPECT_GE(th->frame_capacity, BASIC_FRAMES);
    // Still usable.
    lua_pushinteger(th, 42);
    EXPECT_EQ(lua_tointeger(th, -1), 42);
    lua_settop(th, 0);
  }
}

// ---------------------------------------------------------------------------
// Scripts: closures, upvalue cells and coroutines built by the compiler.

class GcScriptTest : public GcTest {
 protected:
  void SetUp() override {
    GcTest::SetUp();
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
    lua_settop(L, 0);
  }
  void Run(const char* code) {
    ASSERT_EQ(luaL_loadstring(L, code), 0) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);
  }
};

const char* kCountHelper = R"(
  function count(t)
    local n = 0
    for _ in pairs(t) do n = n + 1 end
    return n
  end
)";

TEST_F(GcScriptTest, OpenAndClosedUpvaluesKeepTheirValues) {
  Run(kCountHelper);
  Run(R"(
    local probe = setmetatable({}, {__mode = "k"})
    local function make()
      local t = {}
      probe[t] = true
      local get = function() return t end
      collectgarbage()          -- t is held by an open cell only
      assert(get() == t and count(probe) == 1)
      return get
    end
    local get = make()
    collectgarbage()            -- now by a closed cell
    assert(count(probe) == 1 and probe[get()])
    get = nil
    collectgarbage()
    assert(count(probe) == 0)
  )");
}

TEST_F(GcScriptTest, CellsOfAnAbandonedCoroutineOutliveIt) {
  Run(kCountHelper);
  Run(R"(
    local probe = setmetatable({}, {__mode = "k"})
    local co = coroutine.create(function()
      local t = {}
      probe[t] = true
      coroutine.yield(function() return t end)
    end)
    local _, get = coroutine.resume(co)
    co = nil
    collectgarbage()            -- the thread dies, its open cell lives on
    collectgarbage()
    assert(count(probe) == 1 and probe[get()])
    get = nil
    collectgarbage()
    assert(count(probe) == 0)
  )");
}

TEST_F(GcScriptTest, ClosureGarbageIsReclaimedWhileRunning) {
  Run(kCountHelper);
  lua_pushinteger(L, kHeavy);
  lua_setglobal(L, "N");
  Run(R"(
    collectgarbage()
    local base = collectgarbage("count")
    local keep = {}
    for i = 1, N do
      local x = {i}
      local f = function() return x end
      if i % 1000 == 0 then keep[#keep + 1] = f end
    end
    local peak = collectgarbage("count")
    assert(peak < base * 4 + 256, "heap grew to " .. peak .. "K")
    for i, f in ipairs(keep) do assert(f()[1] == i * 1000) end
  )");
}

int StepUntilBlackScript(lua_State* L) {
  lua_pushboolean(
      L, StepUntilBlack(L, static_cast<const GCObject*>(lua_topointer(L, 1))));
  return 1;
}

int FinishCycle(lua_State* L) {
  for (int i = 0; i < 10000000 && !lua_gc(L, LUA_GCSTEP, 0); i++) {
  }
  return 0;
}

TEST_F(GcScriptTest, CellClosedWhileMarkingKeepsItsValue) {
  lua_register(L, "step_until_black", StepUntilBlackScript);
  lua_register(L, "finish_cycle", FinishCycle);
  lua_gc(L, LUA_GCSETSTEPMUL, 1);
  Run(R"(
    local probe = setmetatable({}, {__mode = "k"})
    local function outer()
      local t = {}
      local get = function() return t end
      assert(step_until_black(get))
      t = {}           -- a new value in the slot of the open cell
      probe[t] = true
      return get       -- closes the cell while marking goes on
    end
    local get = outer()
    finish_cycle()
    collectgarbage()
    assert(probe[get()], "the closed cell lost its value")
  )");
}

// ---------------------------------------------------------------------------
// Generational mode: objects that survive a collection are old, and a minor
// collection (one explicit step) frees only young objects.

class GcGenerationalTest : public GcTest {
 protected:
  void SetUp() override {
    GcTest::SetUp();
    ASSERT_EQ(lua_gc(L, LUA_GCGEN, 0), LUA_GCINC);
  }
  void Minors(int n = 3) {
    for (int i = 0; i < n; i++) ASSERT_EQ(lua_gc(L, LUA_GCSTEP, 0), 1);
  }
};

TEST_F(GcGenerationalTest, ModesSwitchAndReportThePreviousOne) {
  EXPECT_EQ(lua_gc(L, LUA_GCGEN, 0), LUA_GCGEN);
  EXPECT_EQ(lua_gc(L, LUA_GCINC, 0), LUA_GCGEN);
  EXPECT_EQ(lua_gc(L, LUA_GCINC, 0), LUA_GCINC);
  // Incremental again: a step is a slice of a cycle, not a whole one.
  lua_gc(L, LUA_GCSETSTEPMUL, 1);
  EXPECT_EQ(lua_gc(L, LUA_GCSTEP, 0), 0);
  EXPECT_EQ(lua_gc(L, LUA_GCGEN, 0), LUA_GCINC);
}

TEST_F(GcGenerationalTest, YoungValuesStoredIntoOldObjectsSurvive) {
  for (const BlackStore& bs : kBlackStores) {
    SCOPED_TRACE(bs.name);
    bs.push_target(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "target");
    Collect();  // the target is old now
    int finalized = 0;
    lua_getfield(L, LUA_REGISTRYINDEX, "target");
    lua_newtable(L);
    PushSentinel(L, &finalized);
    lua_setfield(L, -2, "payload");
    bs.store(L);
    lua_settop(L, 0);
    Minors();
    EXPECT_EQ(finalized, 0);
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "target");
    Collect();
    EXPECT_EQ(finalized, 1);
  }
}

TEST_F(GcGenerationalTest, MinorCollectionsFreeTheYoungOnly) {
  int old_finalized = 0;
  int young_finalized = 0;
  PushSentinel(L, &old_finalized);
  lua_setfield(L, LUA_REGISTRYINDEX, "old");
  Collect();
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "old");
  PushSentinel(L, &young_finalized);
  lua_pop(L, 1);
  Minors(1);
  // (Under torture objects age at every allocation, and a major collection
  // runs now and then: neither count is certain.)
#ifndef BRINDLE_GC_TORTURE
  EXPECT_EQ(young_finalized, 1);
  EXPECT_EQ(old_finalized, 0);
#endif
  Collect();
  EXPECT_EQ(old_finalized, 1);
  EXPECT_EQ(young_finalized, 1);
}

TEST_F(GcGenerationalTest, UserRootMarkerKeepsYoungValuesAlive) {
  handle = Handle();
  lua_setusergcfunction(L, MarkHandle);
  int finalized = 0;
  lua_newtable(L);  // held through the handle only
  PushSentinel(L, &finalized);
  lua_setfield(L, -2, "payload");
  handle.value = TopValue(L);
  handle.active = true;
  lua_settop(L, 0);
  Minors();
  EXPECT_EQ(finalized, 0);
  EXPECT_GE(handle.calls, 3);
  handle.active = false;
  Collect();
  EXPECT_EQ(finalized, 1);
}

TEST_F(GcGenerationalTest, FinalizerErrorLeavesTheOthersForTheNextStep) {
  int exploded = 0;
  int finalized = 0;
  PushSentinel(L, &finalized);
  PushSentinel(L, &exploded, Explode);
  PushSentinel(L, &finalized);
  lua_settop(L, 0);
  EXPECT_NE(lua_cpcall(L, CollectProtected, nullptr), 0);
  EXPECT_STREQ(lua_tostring(L, -1), "boom");
  lua_settop(L, 0);
  EXPECT_EQ(exploded, 1);
  Minors(1);
  EXPECT_EQ(finalized, 2);
}

}  // namespace
