// Universes and threads: the allocator contract (names, accounting, failure
// during creation), lua_close, the default allocator pair, the host hooks,
// the memory primitives and the buffered input stream.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/call.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "lua.h"

namespace {

// An allocator that records every request, keeps live byte and block
// counts, and can be told to refuse the n-th growing request.
struct Recorder {
  struct Call {
    bool had_block;
    size_t osize, nsize;
    std::string name;
    unsigned flags;
  };
  std::vector<Call> calls;
  size_t live_bytes = 0;
  long live_blocks = 0;
  // The counter is raised before it is compared, so the first growing request is number 1 and the
  // default 0 refuses nothing.
  int fail_at = 0;  // 1-based index of the growing request to refuse
  int growths = 0;
};

// Releases the block when nsize is 0 and otherwise defers to realloc, which also allocates when
// ptr is null. The name becomes a std::string, so callers must pass a real string, even if it is
// empty.
void* RecordingAlloc(void* ud, void* ptr, size_t osize, size_t nsize,
                     const char* name, unsigned flags) {
  Recorder* r = static_cast<Recorder*>(ud);
  r->calls.push_back({ptr != nullptr, osize, nsize, name, flags});
  if (nsize == 0) {
    if (ptr != nullptr) {
      free(ptr);
      r->live_blocks--;
    }
    r->live_bytes -= osize;
    return nullptr;
  }
  // Requests that shrink or keep the size do not advance the counter. A refusal is already
  // recorded in calls, but leaves the old block and both live counts as they were.
  if (nsize > osize && ++r->growths == r->fail_at) return nullptr;
  void* p = realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  if (ptr == nullptr) r->live_blocks++;
  // The difference is unsigned and may wrap: shrinking 100 to 40 adds the wrapped form of -60, and
  // the sum wraps back to the right total.
  r->live_bytes += nsize - osize;
  return p;
}

// LUA_GCCOUNT gives whole kilobytes and LUA_GCCOUNTB the remaining bytes, so 2500 bytes come back
// as 2 * 1024 + 452.
size_t GcBytes(lua_State* L) {
  return (size_t)lua_gc(L, LUA_GCCOUNT, 0) * 1024 +
         (size_t)lua_gc(L, LUA_GCCOUNTB, 0);
}

TEST(State, AllocatorNamesAndAccounting) {
  Recorder r;
  lua_State* L = lua_newstate(RecordingAlloc, &r);
  ASSERT_NE(L, nullptr);
  ASSERT_FALSE(r.calls.empty());
  EXPECT_EQ(r.calls.front().name, "lua_State");
  EXPECT_FALSE(r.calls.front().had_block);
  // The counter already covers the state block, the two tables, the string
  // table and every fixed string.
  EXPECT_EQ(GcBytes(L), r.live_bytes);
  // 32 chains, doubled once the fixed strings outnumber them.
  int size = G(L)->strings.size;
  EXPECT_GE(size, STRTAB_MIN_SIZE);
  // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32.
  EXPECT_EQ(size & (size - 1), 0);
  EXPECT_LE(G(L)->strings.count, (size_t)size);
  EXPECT_GT(G(L)->strings.count, 0u);
  EXPECT_EQ(G(L)->gc_threshold, 4 * G(L)->total_bytes);

  lua_newtable(L);
  lua_pushstring(L, "some text that is not interned yet");
  lua_newuserdata(L, 100);
  EXPECT_EQ(GcBytes(L), r.live_bytes);

  lua_close(L);
  EXPECT_EQ(r.live_bytes, 0u);
  EXPECT_EQ(r.live_blocks, 0);
  EXPECT_EQ(r.calls.back().name, "lua.state");
  EXPECT_EQ(r.calls.back().nsize, 0u);
  for (size_t i = 1; i + 1 < r.calls.size(); i++) {
    EXPECT_EQ(r.calls[i].name, "") << i;
    EXPECT_EQ(r.calls[i].flags, 0u) << i;
  }
}

TEST(State, FirstAllocationFails) {
  Recorder r;
  r.fail_at = 1;
  EXPECT_EQ(lua_newstate(RecordingAlloc, &r), nullptr);
  EXPECT_EQ(r.calls.size(), 1u);
}

// Starts at 2 because a refused first request leaves no state block to release. From the second
// on, everything obtained so far must come back, with the state block last.
TEST(State, EveryFailureDuringCreationReturnsAllBlocks) {
  // Refuse the 2nd, 3rd, ... growing request until creation succeeds.
  for (int k = 2;; k++) {
    Recorder r;
    r.fail_at = k;
    lua_State* L = lua_newstate(RecordingAlloc, &r);
    if (L != nullptr) {
      // Reaching round k means that round k - 1 still failed, so a first success at 6 shows at
      // least five growing requests.
      EXPECT_GT(k, 5);  // creation needs several blocks
      lua_close(L);
      EXPECT_EQ(r.live_blocks, 0);
      break;
    }
    EXPECT_EQ(r.live_bytes, 0u) << "failing request " << k;
    EXPECT_EQ(r.live_blocks, 0) << "failing request " << k;
    EXPECT_EQ(r.calls.back().name, "lua.state") << "failing request " << k;
    ASSERT_LT(k, 10000);
  }
}

TEST(State, CloseThroughCoroutineThread) {
  Recorder r;
  lua_State* L = lua_newstate(RecordingAlloc, &r);
  ASSERT_NE(L, nullptr);
  lua_State* co = lua_newthread(L);
  ASSERT_NE(co, nullptr);
  EXPECT_EQ(lua_type(L, -1), LUA_TTHREAD);
  EXPECT_EQ(G(co), G(L));
  EXPECT_TRUE(obj_rawequal(&co->globals, &L->globals));
  EXPECT_EQ(co->stack_size, BASIC_STACK_SIZE + STACK_RESERVE);
  // The last STACK_RESERVE slots are held back from normal use, so the limit lies that many slots,
  // plus one, below the end.
  EXPECT_EQ(co->stack_limit, co->stack + co->stack_size - STACK_RESERVE - 1);
  EXPECT_EQ(co->top, co->stack + 1);
  EXPECT_EQ(co->frame_capacity, BASIC_FRAMES);
  EXPECT_EQ(co->frame->top, co->base + LUA_MINSTACK);
  lua_newthread(co);  // a thread created by a thread
  // Closing through co ends the whole universe. L, co and the nested thread are all gone
  // afterwards, and just the recorder may still be examined.
  lua_close(co);
  EXPECT_EQ(r.live_bytes, 0u);
  EXPECT_EQ(r.live_blocks, 0);
}

void CountHook(lua_State*, lua_Debug*) {}

TEST(State, NewThreadCopiesHook) {
  lua_State* L = lua_newstate(state_default_alloc, nullptr);
  ASSERT_NE(L, nullptr);
  L->hook = CountHook;
  L->hook_mask = LUA_MASKCOUNT;
  L->hook_interval = 7;
  lua_State* co = lua_newthread(L);
  EXPECT_EQ(co->hook, CountHook);
  EXPECT_EQ(co->hook_mask, LUA_MASKCOUNT);
  EXPECT_EQ(co->hook_interval, 7);
  EXPECT_EQ(co->hook_countdown, 7);
  L->hook = nullptr;
  L->hook_mask = 0;
  lua_close(L);
}

// A C function gets no user pointer of its own, so the count lives at namespace scope and has to
// be reset before each use.
int finalized = 0;

int FailingFinalizer(lua_State* L) {
  if (++finalized == 1) {
    lua_pushstring(L, "finalizer failed");
    lua_error(L);
  }
  return 0;
}

TEST(State, FinalizerErrorDoesNotStopTheOthers) {
  Recorder r;
  lua_State* L = lua_newstate(RecordingAlloc, &r);
  ASSERT_NE(L, nullptr);
  lua_newtable(L);
  lua_pushcfunction(L, FailingFinalizer);
  lua_setfield(L, -2, "__gc");
  // The userdata stay on the stack: only lua_close may finalize them.
  for (int i = 0; i < 3; i++) {
    lua_newuserdata(L, 8);
    // Index 1 holds the metatable. lua_setmetatable pops this copy and leaves the userdata on top,
    // so the stack ends up as the table and three userdata.
    lua_pushvalue(L, 1);
    lua_setmetatable(L, -2);
  }
  finalized = 0;
  lua_close(L);
  EXPECT_EQ(finalized, 3);
  EXPECT_EQ(r.live_bytes, 0u);
}

// The default pair is set without a lua_State and outlives this test, so the last call must put
// the built-in allocator and a null user pointer back.
TEST(State, DefaultAllocatorPair) {
  lua_Alloc f;
  void* ud;
  lua_getdefaultallocfunction(&f, &ud);
  EXPECT_EQ(f, state_default_alloc);
  EXPECT_EQ(ud, nullptr);

  int token;
  lua_setdefaultallocfunction(RecordingAlloc, &token);
  lua_getdefaultallocfunction(&f, &ud);
  EXPECT_EQ(f, RecordingAlloc);
  EXPECT_EQ(ud, &token);

  // A null function selects the built-in allocator, but the user pointer is still stored as given.
  lua_setdefaultallocfunction(nullptr, &token);
  lua_getdefaultallocfunction(&f, &ud);
  EXPECT_EQ(f, state_default_alloc);
  EXPECT_EQ(ud, &token);

  lua_setdefaultallocfunction(nullptr, nullptr);
}

TEST(State, DefaultAllocatorIgnoresItsExtras) {
  void* p = state_default_alloc(nullptr, nullptr, 0, 10, "x", 7);
  ASSERT_NE(p, nullptr);
  memset(p, 1, 10);
  p = state_default_alloc(&p, p, 10, 1000, "", 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(state_default_alloc(nullptr, p, 1000, 0, "", 0), nullptr);
}

TEST(State, AllocatorAndHookAccessors) {
  Recorder r;
  lua_State* L = lua_newstate(RecordingAlloc, &r);
  ASSERT_NE(L, nullptr);
  void* ud = nullptr;
  EXPECT_EQ(lua_getallocf(L, &ud), RecordingAlloc);
  EXPECT_EQ(ud, &r);
  EXPECT_EQ(lua_getallocf(L, nullptr), RecordingAlloc);
  // Setting the same pair again keeps the accounting whole; a different recorder would see
  // releases of blocks it had not counted.
  lua_setallocf(L, RecordingAlloc, &r);

  // lua_newstate installs the default panic function and the handle marker.
  EXPECT_EQ(lua_atpanic(L, nullptr), state_default_panic);
  // lua_atpanic returns the function it replaces. The call above took the default one out, so this
  // call gets null back and reinstates it.
  EXPECT_EQ(lua_atpanic(L, state_default_panic), nullptr);
  EXPECT_EQ(G(L)->usergc, state_mark_handles);

  void (*notify)(lua_State*, const char*) = [](lua_State*, const char*) {};
  lua_setloadnotifyfunction(L, notify);
  EXPECT_EQ(G(L)->loadnotify, notify);
  lua_setloadnotifyfunction(L, nullptr);
  EXPECT_EQ(G(L)->loadnotify, nullptr);
  lua_setusergcfunction(L, nullptr);
  EXPECT_EQ(G(L)->usergc, nullptr);
  lua_setusergcfunction(L, state_mark_handles);

  lua_State* co = lua_newthread(L);
  L->c_depth = 17;
  lua_setlevel(L, co);
  EXPECT_EQ(co->c_depth, 17);
  L->c_depth = 0;
  lua_close(L);
  EXPECT_EQ(r.live_bytes, 0u);
}

std::string panic_text;
void PanicSink(const char* text) { panic_text = text; }

TEST(State, DefaultPanicWritesTheMessage) {
  lua_State* L = lua_newstate(state_default_alloc, nullptr);
  ASSERT_NE(L, nullptr);
  state_set_panic_output(PanicSink);
  panic_text = "untouched";
  lua_settop(L, 0);
  lua_pushstring(L, "something broke");
  EXPECT_EQ(state_default_panic(L), -1);
  EXPECT_EQ(panic_text, "something broke");
  // A value without text writes nothing.
  panic_text = "untouched";
  lua_settop(L, 0);
  lua_newtable(L);
  EXPECT_EQ(state_default_panic(L), -1);
  EXPECT_EQ(panic_text, "untouched");
  // The sink is not tied to a universe, so it is removed here rather than left in place for later
  // tests.
  state_set_panic_output(nullptr);
  lua_close(L);
}

// The object layer's handles start with next, prev and a value.
struct FakeHandle {
  // The field order matters: the list holds HandleLink pointers, so the value is reached by its
  // place right after the link.
  HandleLink link;
  TValue value;
};

// Inserts h right behind the head sentinel. The old first node must get its new prev before
// handlehead.next is overwritten, since that pointer is the way to reach it. Attaching held and
// then plain gives head, plain, held, tail.
void Attach(lua_State* L, FakeHandle* h) {
  SharedState* g = G(L);
  h->link.next = g->handlehead.next;
  h->link.prev = &g->handlehead;
  g->handlehead.next->prev = &h->link;
  g->handlehead.next = &h->link;
}

// The sentinels at both ends guarantee two neighbours, so no null check is needed. The links in h
// itself stay as they were, so a handle must not be detached twice.
void Detach(FakeHandle* h) {
  h->link.prev->next = h->link.next;
  h->link.next->prev = h->link.prev;
}

int collected = 0;
int CountFinalizer(lua_State*) {
  collected++;
  return 0;
}

TEST(State, HandleListKeepsValuesAlive) {
  lua_State* L = lua_newstate(state_default_alloc, nullptr);
  ASSERT_NE(L, nullptr);
  SharedState* g = G(L);
  EXPECT_EQ(g->handlehead.next, &g->handletail);
  EXPECT_EQ(g->handlehead.prev, nullptr);
  EXPECT_EQ(g->handletail.next, nullptr);
  EXPECT_EQ(g->handletail.prev, &g->handlehead);

  FakeHandle held, plain;
  set_num(&plain.value, 5);  // not collectable: skipped
  lua_newuserdata(L, 4);
  lua_newtable(L);
  lua_pushcfunction(L, CountFinalizer);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  // The handle takes a copy of the value, and the pop below removes the stack's reference, so the
  // handle list alone keeps the userdata alive.
  set_obj(&held.value, L->top - 1);
  lua_pop(L, 1);
  Attach(L, &held);
  Attach(L, &plain);

  collected = 0;
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(collected, 0);

  Detach(&held);
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(collected, 1);
  // The handles are local variables, so both must be off the list before they go out of scope.
  Detach(&plain);
  lua_close(L);
}

// ---------------------------------------------------------------------------
// Memory primitives

struct Grow {
  int size;
  int limit;
  int expect;
};

// Runs under lua_cpcall, which passes the Grow pointer as a light userdata at index 1.
// mem_grow_array updates size through its pointer, and the release must use that new size to keep
// the byte count right.
int GrowStep(lua_State* L) {
  Grow* g = static_cast<Grow*>(lua_touserdata(L, 1));
  int size = g->size;
  void* block = size ? mem_alloc(L, (size_t)size * 4) : nullptr;
  block = mem_grow_array(L, block, &size, 4, g->limit, "too many items");
  g->expect = size;
  mem_free(L, block, (size_t)size * 4);
  return 0;
}

int FullArray(lua_State* L) {
  int size = 100;
  mem_grow_array(L, nullptr, &size, 4, 100, "too many items");
  return 0;
}

TEST(Memory, GrowArraySteps) {
  lua_State* L = lua_newstate(state_default_alloc, nullptr);
  ASSERT_NE(L, nullptr);
  // The size doubles, with a floor of 4 and the limit as a cap: 1 doubles to 2 and is raised to 4,
  // 49 gives 98, and 99 would give 198 but stops at 100. The limit beats the floor, so 1 with a
  // limit of 2 gives 2.
  const struct {
    int size, limit, grown;
  } cases[] = {{0, 100, 4},   {1, 100, 4},    {3, 100, 6},    {20, 100, 40},
               {49, 100, 98}, {50, 100, 100}, {99, 100, 100}, {1, 2, 2}};
  for (const auto& c : cases) {
    Grow g = {c.size, c.limit, -1};
    ASSERT_EQ(lua_cpcall(L, GrowStep, &g), 0) << lua_tostring(L, -1);
    EXPECT_EQ(g.expect, c.grown) << c.size << " of " << c.limit;
  }
  // At the limit the step raises before touching the block.
  ASSERT_EQ(lua_cpcall(L, FullArray, nullptr), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "too many items");
  lua_pop(L, 1);
  lua_close(L);
}

int HugeArray(lua_State* L) {
  mem_new_array(L, MEM_MAX_BLOCK / 8, double);
  return 0;
}

struct Refusal {
  Recorder* r;
  size_t before;
};

// Refuses the next growing request, made by mem_realloc itself.
int RefusedGrowth(lua_State* L) {
  Refusal* f = static_cast<Refusal*>(lua_touserdata(L, 1));
  f->before = G(L)->total_bytes;
  // Armed inside the protected call, so that nothing lua_cpcall allocates on the way in can use up
  // the refusal. Once growths has passed this number, later requests go through again.
  f->r->fail_at = f->r->growths + 1;
  mem_alloc(L, 64);
  return 0;
}

TEST(Memory, Failures) {
  Recorder r;
  lua_State* L = lua_newstate(RecordingAlloc, &r);
  ASSERT_NE(L, nullptr);
  // An oversized request is a runtime error, unlike the LUA_ERRMEM below for a request that the
  // allocator turns down.
  ASSERT_EQ(lua_cpcall(L, HugeArray, nullptr), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "memory allocation error: block too big");
  lua_pop(L, 1);

  Refusal f = {&r, 0};
  ASSERT_EQ(lua_cpcall(L, RefusedGrowth, &f), LUA_ERRMEM);
  EXPECT_STREQ(lua_tostring(L, -1), MEM_ERRMSG);
  // Nothing was counted for the refused request.
  EXPECT_LE(G(L)->total_bytes, f.before);
  EXPECT_EQ(G(L)->total_bytes, r.live_bytes);
  lua_pop(L, 1);
  lua_close(L);
  EXPECT_EQ(r.live_bytes, 0u);
}

// ---------------------------------------------------------------------------
// Input stream and buffers

struct Blocks {
  std::vector<std::string> parts;
  size_t next = 0;
  int calls = 0;
};

// Hands out one part per call, then null with size 0. The result points into the string held by
// parts, so that vector must not change while the stream is in use.
const char* ReadParts(lua_State*, void* ud, size_t* size) {
  Blocks* b = static_cast<Blocks*>(ud);
  b->calls++;
  if (b->next >= b->parts.size()) {
    *size = 0;
    return nullptr;
  }
  const std::string& s = b->parts[b->next++];
  *size = s.size();
  return s.data();
}

TEST(Stream, ReadsAcrossBlocksAndStaysAtEnd) {
  Blocks b;
  b.parts = {"ab", "c", "def"};
  InputStream z;
  stream_init(nullptr, &z, ReadParts, &b);
  EXPECT_EQ(z.is_wide, 0);
  EXPECT_EQ(stream_lookahead(&z), 'a');
  EXPECT_EQ(stream_getc(&z), 'a');
  EXPECT_EQ(stream_getc(&z), 'b');
  EXPECT_EQ(stream_lookahead(&z), 'c');
  EXPECT_EQ(stream_getc(&z), 'c');
  char buf[8] = {0};
  // stream_read returns the number of bytes it could not deliver, so 0 means the request was met
  // in full. Below, asking for 4 with one byte left returns 3.
  EXPECT_EQ(stream_read(&z, buf, 2), 0u);
  EXPECT_STREQ(buf, "de");
  EXPECT_EQ(stream_read(&z, buf, 4), 3u);  // only 'f' was left
  EXPECT_EQ(buf[0], 'f');
  int calls = b.calls;
  EXPECT_EQ(stream_getc(&z), STREAM_EOS);
  EXPECT_EQ(stream_lookahead(&z), STREAM_EOS);
  EXPECT_EQ(stream_lookahead16(&z), STREAM_EOS);
  EXPECT_EQ(stream_read(&z, buf, 1), 1u);
  // The reader is not asked again once it has reported the end.
  EXPECT_EQ(b.calls, calls);
}

// An empty string gives a non-null pointer with size 0, and the size alone is enough to end the
// stream, so the third part is not reached.
TEST(Stream, EmptyBlockEndsTheStream) {
  Blocks b;
  b.parts = {"x", "", "never read"};
  InputStream z;
  stream_init(nullptr, &z, ReadParts, &b);
  EXPECT_EQ(stream_getc(&z), 'x');
  EXPECT_EQ(stream_getc(&z), STREAM_EOS);
  EXPECT_EQ(stream_getc(&z), STREAM_EOS);
}

TEST(Stream, Lookahead16) {
  // The unit is built with the low byte first: "ab" gives 0x61 | 0x6200, which is 0x6261. A block
  // with a single byte left gives just that byte.
  const struct {
    std::vector<std::string> parts;
    int unit;
  } cases[] = {
      {{"\xFF\xFEx"}, 0xFEFF},
      {{"\xFF\xFE"}, 0xFEFF},
      {{"ab"}, 'a' | ('b' << 8)},
      {{"\xFF", "\xFE"}, 0xFF},  // never looks past the current block
      {{}, STREAM_EOS},
  };
  for (const auto& c : cases) {
    Blocks b;
    b.parts = c.parts;
    InputStream z;
    stream_init(nullptr, &z, ReadParts, &b);
    EXPECT_EQ(stream_lookahead16(&z), c.unit);
    // Nothing was consumed.
    if (!c.parts.empty()) {
      // Plain char may be signed, which would turn 0xFF into -1 instead of the 255 that
      // stream_getc returns.
      EXPECT_EQ(stream_getc(&z), (unsigned char)c.parts[0][0]);
    }
  }
}

TEST(Buffer, ReserveGrowsToAtLeast32AndFrees) {
  lua_State* L = lua_newstate(state_default_alloc, nullptr);
  ASSERT_NE(L, nullptr);
  size_t before = G(L)->total_bytes;
  GrowBuffer buf;
  buffer_init(&buf);
  char* p = stream_reserve(L, &buf, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(buf.capacity, 32u);
  EXPECT_EQ(stream_reserve(L, &buf, 20), p);  // already large enough
  EXPECT_EQ(buf.capacity, 32u);
  // Above the minimum of 32 the capacity is exactly what was asked for, with no doubling. The old
  // 32 bytes are credited back, so the total rises by 100 and not 132.
  stream_reserve(L, &buf, 100);
  EXPECT_EQ(buf.capacity, 100u);
  EXPECT_EQ(G(L)->total_bytes, before + 100);
  buffer_free(L, &buf);
  EXPECT_EQ(buf.buffer, nullptr);
  EXPECT_EQ(buf.capacity, 0u);
  EXPECT_EQ(G(L)->total_bytes, before);
  lua_close(L);
}

}  // namespace
