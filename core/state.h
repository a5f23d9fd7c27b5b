// Threads, the shared state of a universe, and the buffered input stream.
//
// A universe is one SharedState and its threads.  The main thread and the
// SharedState live in one allocation (the StateBlock); coroutine threads are
// ordinary collectable objects of tag LUA_TTHREAD.
#ifndef BRINDLE_CORE_STATE_H
#define BRINDLE_CORE_STATE_H

#include "object.h"
#include "pool.h"

struct lua_longjmp;  // protected-call record, call.h

// Extra slots above stack_limit, never counted as free.
#define STACK_RESERVE 5
#define BASIC_FRAMES 8
#define BASIC_STACK_SIZE (2 * LUA_MINSTACK)  // 40 usable slots

// Limits of the call machinery.
#define MAX_C_DEPTH 200
#define MAX_FRAMES 20000
#define MAX_API_STACK 8000

// ---------------------------------------------------------------------------
// Input stream and growable buffer

struct InputStream {
  size_t n;        // bytes left in the current block
  const char* p;   // position in the current block
  lua_Reader reader;
  void* data;      // reader's argument
  lua_State* L;
  int is_wide;     // 1: the stream carries 16-bit source text
};

#define STREAM_EOS (-1)

struct GrowBuffer {
  char* buffer;
  size_t n;         // bytes in use, managed by the user of the buffer
  size_t capacity;  // bytes allocated
};

void stream_init(lua_State* L, InputStream* z, lua_Reader reader, void* data);
int stream_fill(InputStream* z);
inline int stream_getc(InputStream* z) {
  if (z->n > 0) {
    z->n--;
    return (unsigned char)*(z->p++);
  }
  return stream_fill(z);
}
int stream_lookahead(InputStream* z);
int stream_lookahead16(InputStream* z);
size_t stream_read(InputStream* z, void* dest, size_t count);

inline void buffer_init(GrowBuffer* b) {
  b->buffer = nullptr;
  b->n = 0;
  b->capacity = 0;
}
// Makes sure the buffer holds at least n bytes (never less than 32).
char* stream_reserve(lua_State* L, GrowBuffer* buf, size_t n);
// Resizes the buffer to exactly size bytes; 0 frees it.
void buffer_resize(lua_State* L, GrowBuffer* buf, size_t size);
inline void buffer_free(lua_State* L, GrowBuffer* buf) {
  buffer_resize(L, buf, 0);
}

// ---------------------------------------------------------------------------
// Call frames

struct CallFrame {
  StkId base;   // base of the function's registers
  StkId func;   // slot of the called function
  StkId top;    // the frame's stack limit
  const Instruction* resume_pc;
  int nresults;    // results wanted, -1 for all
  int tail_calls;  // tail calls performed in this frame
};

inline Closure* frame_closure(const CallFrame* f) {
  return val_closure(f->func);
}
inline bool frame_is_script(const CallFrame* f) {
  return val_isfunction(f->func) && !frame_closure(f)->c.is_native;
}

// ---------------------------------------------------------------------------
// Threads

struct lua_State {
  GC_HEADER;
  int8_t status;  // signed: the foreign-exception status is -1
  StkId top;   // first free slot
  StkId base;  // base of the running function
  struct SharedState* shared;
  CallFrame* frame;  // current frame
  const Instruction* resume_pc;  // resume position of the running function
  StkId stack_limit;  // last usable slot
  StkId stack;
  CallFrame* frames_end;  // last element of the frame array
  CallFrame* frames;
  int stack_size;      // slots allocated (usable + reserve + 1)
  int frame_capacity;  // frames allocated
  uint16_t c_depth;       // nesting of C calls and parser levels
  uint16_t c_depth_base;  // c_depth when the thread was resumed
  uint8_t hook_mask;
  uint8_t hooks_enabled;
  int hook_interval;
  int hook_countdown;
  lua_Hook hook;
  TValue globals;  // table of globals
  TValue env;      // scratch slot for LUA_ENVIRONINDEX
  GCObject* open_cells;  // open upvalues, by decreasing stack slot
  GCObject* gray_link;
  lua_longjmp* catch_record;  // innermost protected call
  ptrdiff_t handler_slot;     // error handler, offset from stack; 0: none
  uint8_t hook_yielded;  // a hook yielded before the current instruction
};

// ---------------------------------------------------------------------------
// The shared state

// Open addressing with linear probing over two parallel arrays (one
// block): the strings, and a tag per slot (the string's hash with the low
// bit set; 0 marks an empty slot).  A probe reads only tags until one
// matches, so a miss never touches a string.
struct StringTable {
  GCObject** slots;
  uint32_t* tags;
  size_t count;  // strings of both kinds in the table
  int size;      // number of slots, a power of 2
  // Generational collection: strings created since the last collection,
  // linked through their (otherwise unused) next field, so that a minor
  // collection sweeps them without walking the whole table.
  uint8_t track_young;
  GCObject* young;
};

// Collector phases.
enum : uint8_t {
  GC_PAUSE = 0,
  GC_PROPAGATE = 1,
  GC_SWEEP_STRINGS = 2,
  GC_SWEEP = 3,
  GC_FINALIZE = 4,
};

#define EVENT_COUNT 17  // metamethod events, interpreter/meta.h
#define BASIC_TYPE_COUNT 10  // tags 0..9 with a per-type metatable

// Sentinel of the object layer's handle list.
struct HandleLink {
  HandleLink* next;
  HandleLink* prev;
};

// A four-argument allocator and its user pointer, kept in the universe by
// the compatibility entry points brindle_newstate51 and brindle_setallocf51
// (alloc51.cpp).
struct Alloc51Pair {
  brindle_Alloc51 fn;
  void* ud;
};

// The execution budget of a universe (core/budget.h).  While it is armed,
// every entry into a script function and every backward jump takes what it
// is about to run off `left`, and budget_run_out looks at the budget when
// that goes below zero.
struct ExecutionBudget {
  int64_t left;
  int64_t slice;              // what `left` was last filled with
  uint64_t max_instructions;  // 0: no count limit
  uint64_t instructions;      // counted in the slices before this one
  int64_t deadline_ns;        // 0: no time limit
  uint8_t armed;
  uint8_t exhausted;  // stays so until the host clears or re-arms it
};

struct SharedState {
  StringTable strings;
  lua_Alloc alloc_fn;
  void* ud;
  // While the universe runs on the library's own allocator, its small
  // blocks come from this pool (memory.cpp).  Once the host installs
  // another allocator, new blocks come from that one and the pool only
  // takes back its own blocks.
  uint8_t pool_active;
  MemPool pool;
  uint8_t current_white;
  uint8_t gc_phase;
  int sweep_chain;
  GCObject* all_objects;
  GCObject** sweep_cursor;
  GCObject* gray_list;
  GCObject* gray_again;
  GCObject* weak_list;
  GCObject* finalize_list;  // last element of a circular list
  GrowBuffer concat_buffer;
  size_t gc_threshold;
  size_t total_bytes;
  size_t live_estimate;
  size_t gc_debt;
  int gc_pause;
  int gc_stepmul;
  // Generational mode (gc.cpp): objects that survive a collection stay
  // marked ("old") and a minor collection looks only at the young ones.
  uint8_t gc_generational;
  uint8_t gc_minor;        // the collection under way is a minor one
  uint8_t gen_next_major;  // the next collection is a major one
  int gc_minormul;         // young bytes between minor collections, in %
  size_t young_count;      // objects linked at the head of all_objects
                           // since the last flip of the white
  size_t sweep_left;       // objects the running sweep may still visit
  size_t gen_major_base;   // bytes in use after the last major collection
  // Objects the last minor collection made old, right behind the young
  // ones: the next minor collection traverses them again.
  GCObject* promoted_first;
  size_t promoted_count;
  lua_CFunction panic;
  TValue registry;
  lua_State* main_thread;
  UpvalueCell open_cells_head;
  TableObject* type_metatables[BASIC_TYPE_COUNT];
  StringObject* event_names[EVENT_COUNT];
  void (*usergc)(void*);
  HandleLink handlehead;
  HandleLink handletail;
  void (*loadnotify)(lua_State*, const char*);
  Alloc51Pair alloc51;  // used while alloc_fn is the alloc51.cpp adapter
  ExecutionBudget budget;
};

// Threshold meaning "never run a step automatically".
#define GC_THRESHOLD_STOPPED ((size_t)-1 - 2)

inline SharedState* G(lua_State* L) { return L->shared; }

// The table of globals and the registry as tables.
inline TableObject* state_globals(lua_State* L) {
  return val_table(&L->globals);
}
inline TableObject* state_registry(lua_State* L) {
  return val_table(&G(L)->registry);
}

// The running function's environment: the table of globals when no
// function runs, else the environment of the running closure.
TableObject* state_current_env(lua_State* L);

lua_State* state_new_thread(lua_State* L);
void state_free_thread(lua_State* L, lua_State* L1);
void state_close(lua_State* L);
// Builds the stack and frame array of L1, allocating through L.
void state_init_stack(lua_State* L1, lua_State* L);
// Releases the stack and frame array of L1.
void state_free_stack(lua_State* L, lua_State* L1);

// The default panic function (writes the message to the platform's
// diagnostic channel) and the object layer's root marker installed by
// lua_newstate.
int state_default_panic(lua_State* L);
void state_mark_handles(void* L);
// Redirects the default panic function's text (stderr when null).
void state_set_panic_output(void (*sink)(const char* text));

// The library's own allocator: realloc and free; ignores ud, osize, name
// and flags.  A universe created on it takes its small blocks from its
// pool (memory.cpp).
void* state_default_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                          const char* name, unsigned flags);

#endif
