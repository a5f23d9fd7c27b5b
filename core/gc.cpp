// Incremental tri-colour mark-and-sweep collector.
//
// Every collectable object is white (not reached yet), gray (reached, its
// references not yet looked at) or black (reached and traversed).  A cycle
// marks the roots, then turns gray objects black one at a time from the
// gray list, so marking is spread over many small steps that run whenever
// an allocation pushes total_bytes over gc_threshold.  While the mutator
// runs between steps, the write barriers keep the one invariant that makes
// this sound: no black object refers to a white one.
//
// Two whites alternate between cycles.  When marking ends (the atomic part,
// which runs in one go) the current white is flipped, so everything still
// carrying the old white is garbage and objects created from then on are
// born with the new white and survive the sweep.  The sweep walks the
// string table one slot per step and the list of all objects 40 entries
// per step, freeing the dead and repainting the survivors for the next
// cycle.  Userdata with a __gc metamethod that died are kept alive one more
// cycle on the finalize list and their finalizers run one per step.
//
// Threads are never black: a thread is traversed in the propagate phase
// and once more in the atomic part, so stores into stack slots need no
// barrier.  Tables take the backward barrier (the table turns gray again
// and is re-traversed) because they are written often; every other object
// takes the forward barrier (the stored value is marked at once).
#include "core/gc.h"

#include <string.h>

#include "core/call.h"
#include "core/func.h"
#include "core/memory.h"
#include "core/strings.h"
#include "core/table.h"
#include "interpreter/meta.h"

namespace {

constexpr uint8_t kBlackBit = MARK_BIT(MARK_BLACK);
constexpr uint8_t kFinalizedBit = MARK_BIT(MARK_FINALIZED);
constexpr uint8_t kWeakKeysBit = MARK_BIT(MARK_WEAK_KEYS);
constexpr uint8_t kWeakValuesBit = MARK_BIT(MARK_WEAK_VALUES);
constexpr uint8_t kAgedBit = MARK_BIT(MARK_AGED);
// Everything but the colour: the bits a repaint keeps.
constexpr uint8_t kNonColourBits = 0xF8;

// Shrinking thresholds applied at the end of a sweep.
constexpr int kMinStringChains = 2 * STRTAB_MIN_SIZE;  // 64 slots
constexpr size_t kMinConcatBuffer = 64;
// Threads are shrunk only while clearly above their initial sizes.
constexpr int kMinShrinkStack = 2 * (BASIC_STACK_SIZE + STACK_RESERVE);
constexpr int kMinShrinkFrames = 2 * BASIC_FRAMES;

// A step with gc_stepmul 0 runs until the cycle is complete.
constexpr int64_t kUnlimitedWork = 2147483646;

// Distances of the software prefetches: how many entries ahead of the one
// being marked a table traversal requests the objects, and how many chains
// ahead of the one being swept the first string of a chain is requested.
constexpr int kMarkAhead = 8;
constexpr int kSweepAhead = 8;

#ifdef BRINDLE_GC_TORTURE
// Non-zero while the collector (or a finalizer it runs) is active on this
// host thread; the torture check then does nothing, so a collection never
// starts inside another one.
thread_local int collector_busy = 0;
struct BusyScope {
  BusyScope() { ++collector_busy; }
  ~BusyScope() { --collector_busy; }
};
#define COLLECTOR_BUSY() BusyScope busy_scope_
#else
#define COLLECTOR_BUSY() ((void)0)
#endif

// ---------------------------------------------------------------------------
// Colours

inline void white_to_gray(GCObject* o) {
  o->marks &= (uint8_t)~MARK_WHITE_BITS;
}
inline void gray_to_black(GCObject* o) { o->marks |= kBlackBit; }
inline void black_to_gray(GCObject* o) { o->marks &= (uint8_t)~kBlackBit; }
inline void make_white(const SharedState* g, GCObject* o) {
  o->marks = (uint8_t)((o->marks & kNonColourBits) | gc_white(g));
}

inline void add_gray(GCObject** link, GCObject** list, GCObject* o) {
  *link = *list;
  *list = o;
}

void really_mark(SharedState* g, GCObject* o);

inline void age_table(TableObject* t) {
  if (t != nullptr) t->marks |= kAgedBit;
}

inline void mark_object(SharedState* g, GCObject* o) {
  if (gc_is_white(o)) really_mark(g, o);
}
inline void mark_table(SharedState* g, TableObject* t) {
  if (t != nullptr) mark_object(g, obj2gco(t));
}
inline void mark_value(SharedState* g, const TValue* v) {
  if (val_iscollectable(v) && gc_is_white(val_gc(v))) really_mark(g, val_gc(v));
}
// Asks for the object a value refers to, ahead of a write into it.
inline void prefetch_value(const TValue* v) {
  if (val_iscollectable(v)) __builtin_prefetch(val_gc(v), 1);
}

// Strings hold no references: reaching one is enough to keep it.
inline void mark_string(StringObject* s) {
  if (s != nullptr) white_to_gray(obj2gco(s));
}

// A userdata is black as soon as it is reached.  In generational mode a
// minor collection never sweeps one behind the main thread, so it is old
// from then on, and what it refers to must be old after this collection
// too: no later one traverses it again.
inline void mark_udata_refs(SharedState* g, UserdataObject* u) {
  if (g->gc_generational) {
    age_table(u->metatable);
    age_table(u->env);
  }
  mark_table(g, u->metatable);
  mark_table(g, u->env);
}

// Turns a white object gray.  Objects without references of their own (or
// with only a couple, like userdata and closed cells) are finished here;
// the others wait on the gray list for their traversal.
void really_mark(SharedState* g, GCObject* o) {
  white_to_gray(o);
  switch (o->tag) {
    case LUA_TSTRING:
    case LUA_TWIDESTRING:
      return;
    case LUA_TUSERDATA:
      gray_to_black(o);  // userdata never wait on the gray list
      mark_udata_refs(g, gco_udata(o));
      return;
    case LUA_TUPVALUE: {
      UpvalueCell* cell = gco_cell(o);
      mark_value(g, cell->target);
      // An open cell stays gray: its slot may still change, and the
      // atomic part looks at it again.
      if (cell_is_closed(cell)) gray_to_black(o);
      return;
    }
    case LUA_TTABLE:
      add_gray(&gco_table(o)->gray_link, &g->gray_list, o);
      return;
    case LUA_TFUNCTION:
      add_gray(&gco_closure(o)->c.gray_link, &g->gray_list, o);
      return;
    case LUA_TTHREAD:
      add_gray(&gco_thread(o)->gray_link, &g->gray_list, o);
      return;
    case LUA_TPROTOTYPE:
      add_gray(&gco_proto(o)->gray_link, &g->gray_list, o);
      return;
    default:
      return;
  }
}

void mark_type_metatables(SharedState* g) {
  for (int i = 0; i < BASIC_TYPE_COUNT; i++)
    mark_table(g, g->type_metatables[i]);
}

// ---------------------------------------------------------------------------
// Traversal, one routine per object kind

// Returns true when the table is weak: it then stays gray so that it is
// traversed again in the atomic part and cleared after marking.
bool traverse_table(SharedState* g, TableObject* t) {
  mark_table(g, t->metatable);
  bool weak_keys = false;
  bool weak_values = false;
  const TValue* mode = meta_get_fast(g, t->metatable, EV_MODE);
  if (mode != nullptr && val_isstring(mode)) {
    const StringObject* s = val_str(mode);
    weak_keys = memchr(str_data(s), 'k', s->len) != nullptr;
    weak_values = memchr(str_data(s), 'v', s->len) != nullptr;
    if (weak_keys || weak_values) {
      t->marks = (uint8_t)((t->marks & ~(kWeakKeysBit | kWeakValuesBit)) |
                           (weak_keys ? kWeakKeysBit : 0) |
                           (weak_values ? kWeakValuesBit : 0));
      add_gray(&t->gray_link, &g->weak_list, obj2gco(t));
    }
  }
  if (weak_keys && weak_values) return true;
  // Marking writes into every object reached, each a likely cache miss in
  // a large table; the objects a few entries ahead are requested early so
  // that the misses overlap.
  if (!weak_values) {
    int i = t->array_size - 1;
    for (; i >= kMarkAhead; i--) {
      prefetch_value(&t->array[i - kMarkAhead]);
      mark_value(g, &t->array[i]);
    }
    for (; i >= 0; i--) mark_value(g, &t->array[i]);
  }
  const int nodes = tab_node_count(t);
  for (int i = nodes - 1; i >= 0; i--) {
    TableNode* n = tab_node(t, i);
    if (i >= kMarkAhead) {
      TableNode* ahead = tab_node(t, i - kMarkAhead);
      prefetch_value(tab_key(ahead));
      prefetch_value(&ahead->val);
    }
    if (val_isnil(&n->val)) {
      // A removed entry: its key object may die, so the key is kept only
      // for identity (iteration may still be positioned on it).
      if (val_iscollectable(tab_key(n))) n->key.nk.tt = LUA_TREMOVEDKEY;
    } else {
      if (!weak_keys) mark_value(g, tab_key(n));
      if (!weak_values) mark_value(g, &n->val);
    }
  }
  return weak_keys || weak_values;
}

void traverse_closure(SharedState* g, Closure* cl) {
  mark_table(g, cl->c.env);
  if (cl->c.is_native) {
    for (int i = 0; i < cl->c.upvalue_count; i++)
      mark_value(g, &cl->c.upvalues[i]);
  } else {
    // A closure under construction may not have its prototype or cells yet.
    if (cl->l.proto != nullptr) mark_object(g, obj2gco(cl->l.proto));
    for (int i = 0; i < cl->l.upvalue_count; i++) {
      if (cl->l.cells[i] != nullptr) mark_object(g, obj2gco(cl->l.cells[i]));
    }
  }
}

void traverse_proto(SharedState* g, Prototype* p) {
  mark_string(p->source);
  for (int i = 0; i < p->constant_count; i++) mark_value(g, &p->constants[i]);
  // The arrays of a prototype being built by the parser can hold nulls.
  for (int i = 0; i < p->upvalue_name_count; i++)
    mark_string(p->upvalue_names[i]);
  for (int i = 0; i < p->child_count; i++) {
    if (p->children[i] != nullptr) mark_object(g, obj2gco(p->children[i]));
  }
  for (int i = 0; i < p->local_var_count; i++)
    mark_string(p->local_vars[i].var_name);
}

// Gives back stack and frame space a thread no longer needs.  lim is the
// highest slot any of its frames may use.
void shrink_thread(lua_State* th, StkId lim) {
  if (th->frame_capacity > MAX_FRAMES) return;  // recovering from overflow
  int frames_used = (int)(th->frame - th->frames);
  if (4 * frames_used < th->frame_capacity &&
      th->frame_capacity > kMinShrinkFrames)
    call_realloc_frames(th, th->frame_capacity / 2);
  int stack_used = (int)(lim - th->stack);
  if (4 * stack_used < th->stack_size && th->stack_size > kMinShrinkStack)
    call_realloc_stack(th, th->stack_size / 2);
}

void traverse_thread(SharedState* g, lua_State* th) {
  mark_value(g, &th->globals);
  // A thread whose creation ran out of memory may have no stack.
  if (th->stack == nullptr || th->frames == nullptr || th->frame == nullptr)
    return;
  StkId lim = th->top;
  for (CallFrame* f = th->frames; f <= th->frame; f++) {
    if (lim < f->top) lim = f->top;
  }
  StkId o = th->stack;
  for (; o < th->top; o++) mark_value(g, o);
  // Stale values above top would otherwise be kept alive (or, worse, be
  // seen later as live references to freed objects).
  for (; o <= lim; o++) set_nil(o);
  shrink_thread(th, lim);
}

inline size_t table_cost(const TableObject* t) {
  return sizeof(TableObject) + sizeof(TValue) * (size_t)t->array_size +
         sizeof(TableNode) * (size_t)tab_node_count(t);
}
inline size_t closure_cost(const Closure* cl) {
  return cl->c.is_native ? native_closure_size(cl->c.upvalue_count)
                         : script_closure_size(cl->l.upvalue_count);
}
inline size_t thread_cost(const lua_State* th) {
  return sizeof(lua_State) + sizeof(TValue) * (size_t)th->stack_size +
         sizeof(CallFrame) * (size_t)th->frame_capacity;
}
inline size_t proto_cost(const Prototype* p) {
  return sizeof(Prototype) + sizeof(TValue) * (size_t)p->constant_count +
         sizeof(Instruction) * (size_t)p->code_count +
         sizeof(Prototype*) * (size_t)p->child_count +
         sizeof(int) * (size_t)p->line_info_count +
         sizeof(LocalVarInfo) * (size_t)p->local_var_count +
         sizeof(StringObject*) * (size_t)p->upvalue_name_count;
}

// Traverses the first object of the gray list; returns the work done, in
// bytes of the traversed structures.
size_t propagate_one(SharedState* g) {
  GCObject* o = g->gray_list;
  gray_to_black(o);
  switch (o->tag) {
    case LUA_TTABLE: {
      TableObject* t = gco_table(o);
      g->gray_list = t->gray_link;
      if (traverse_table(g, t)) black_to_gray(o);
      return table_cost(t);
    }
    case LUA_TFUNCTION: {
      Closure* cl = gco_closure(o);
      g->gray_list = cl->c.gray_link;
      traverse_closure(g, cl);
      return closure_cost(cl);
    }
    case LUA_TTHREAD: {
      lua_State* th = gco_thread(o);
      g->gray_list = th->gray_link;
      add_gray(&th->gray_link, &g->gray_again, o);
      black_to_gray(o);
      traverse_thread(g, th);
      return thread_cost(th);
    }
    case LUA_TPROTOTYPE: {
      Prototype* p = gco_proto(o);
      g->gray_list = p->gray_link;
      traverse_proto(g, p);
      return proto_cost(p);
    }
    default:
      // Nothing else is ever put on a gray list.
      g->gray_list = nullptr;
      return 0;
  }
}

size_t propagate_all(SharedState* g) {
  size_t work = 0;
  while (g->gray_list != nullptr) work += propagate_one(g);
  return work;
}

// ---------------------------------------------------------------------------
// Weak tables

// Whether a weak reference to v goes away.  8-bit strings are values and
// are never cleared (marking them here keeps them for the sweep); wide
// strings are cleared like any other object.  A userdata waiting for its
// finalizer is cleared from value positions only.
inline bool is_cleared(const TValue* v, bool is_key) {
  if (!val_iscollectable(v)) return false;
  GCObject* o = val_gc(v);
  if (val_isstring(v)) {
    white_to_gray(o);
    return false;
  }
  return gc_is_white(o) ||
         (!is_key && val_isuserdata(v) && (o->marks & kFinalizedBit) != 0);
}

void clear_weak(GCObject* list) {
  while (list != nullptr) {
    TableObject* t = gco_table(list);
    if (t->marks & kWeakValuesBit) {
      // Values cleared here change the table's border behind its back.
      tab_forget_border(t);
      for (int i = t->array_size - 1; i >= 0; i--) {
        TValue* v = &t->array[i];
        if (is_cleared(v, false)) set_nil(v);
      }
    }
    for (int i = tab_node_count(t) - 1; i >= 0; i--) {
      TableNode* n = tab_node(t, i);
      if (!val_isnil(&n->val) &&
          (is_cleared(tab_key(n), true) || is_cleared(&n->val, false))) {
        set_nil(&n->val);
        if (val_iscollectable(tab_key(n))) n->key.nk.tt = LUA_TREMOVEDKEY;
      }
    }
    list = t->gray_link;
  }
}

// ---------------------------------------------------------------------------
// Freeing and sweeping

void free_object(lua_State* L, GCObject* o) {
  switch (o->tag) {
    case LUA_TPROTOTYPE:
      func_free_proto(L, gco_proto(o));
      break;
    case LUA_TFUNCTION:
      func_free_closure(L, gco_closure(o));
      break;
    case LUA_TUPVALUE:
      func_free_cell(L, gco_cell(o));
      break;
    case LUA_TTABLE:
      tab_free(L, gco_table(o));
      break;
    case LUA_TTHREAD:
      state_free_thread(L, gco_thread(o));
      break;
    case LUA_TUSERDATA:
      mem_free(L, o, udata_block_size(gco_udata(o)->len));
      break;
    case LUA_TSTRING:
      G(L)->strings.count--;
      mem_free(L, o, str_block_size(gco_str(o)->len));
      break;
    case LUA_TWIDESTRING:
      G(L)->strings.count--;
      mem_free(L, o, wstr_block_size(gco_wstr(o)->len));
      break;
    default:
      break;
  }
}

// Sweeps up to count objects from the link at p; returns the link reached.
// An object survives when it does not carry the old white, or when it has
// a bit that current_white also holds outside the whites (fixed, and
// main_fixed during the final sweep).
GCObject** sweep_list(lua_State* L, GCObject** p, size_t count) {
  SharedState* g = G(L);
  const uint8_t dead_mask = gc_other_white(g);
  const uint8_t white = gc_white(g);
  GCObject* curr;
  while ((curr = *p) != nullptr && count-- > 0) {
    // The walk is a chain of cache misses; asking for the next object now
    // lets freeing this one overlap with the wait.
    __builtin_prefetch(curr->next);
    if (curr->tag == LUA_TTHREAD)
      sweep_list(L, &gco_thread(curr)->open_cells, SIZE_MAX);
    if ((curr->marks ^ MARK_WHITE_BITS) & dead_mask) {
      // Generational collection leaves a survivor marked: it is old now.
      if (!g->gc_generational)
        curr->marks = (uint8_t)((curr->marks & kNonColourBits) | white);
      p = &curr->next;
    } else {
      *p = curr->next;
      free_object(L, curr);
    }
  }
  return p;
}

inline void reduce_estimate(SharedState* g, size_t before) {
  size_t freed = before > g->total_bytes ? before - g->total_bytes : 0;
  g->live_estimate = g->live_estimate > freed ? g->live_estimate - freed : 0;
}

// After a sweep: give back string chains and concatenation space that the
// program has stopped using.
void check_sizes(lua_State* L) {
  SharedState* g = G(L);
  // Shrinking only below a quarter full keeps a table that lost its
  // garbage from growing right back.
  while (g->strings.count < (size_t)(g->strings.size / 4) &&
         g->strings.size / 2 >= kMinStringChains)
    strtab_resize(L, g->strings.size / 2);
  if (g->concat_buffer.capacity > kMinConcatBuffer)
    buffer_resize(L, &g->concat_buffer, g->concat_buffer.capacity / 2);
}

// ---------------------------------------------------------------------------
// Finalizers

void run_finalizer(lua_State* L) {
  SharedState* g = G(L);
  GCObject* o = g->finalize_list->next;  // first element
  UserdataObject* u = gco_udata(o);
  if (o == g->finalize_list)
    g->finalize_list = nullptr;
  else
    g->finalize_list->next = o->next;
  // Back among the living; it is marked finalized, so it will not be
  // queued again.  Userdata sit behind the main thread, where the
  // separation looks for them; in generational mode it is young again, so
  // that the next minor collection frees it.
  if (g->gc_generational) {
    o->next = g->all_objects;
    g->all_objects = o;
    g->young_count++;
  } else {
    o->next = g->main_thread->next;
    g->main_thread->next = o;
  }
  make_white(g, o);
  const TValue* tm = meta_get_fast(g, u->metatable, EV_GC);
  if (tm == nullptr) return;
  // No hooks and no collector steps while the finalizer runs.  Both are
  // put back also when it raises, so the error leaves the collector as it
  // found it.
  struct Restore {
    lua_State* L;
    uint8_t hooks_enabled;
    size_t threshold;
    ~Restore() {
      L->hooks_enabled = hooks_enabled;
      G(L)->gc_threshold = threshold;
    }
  } restore{L, L->hooks_enabled, g->gc_threshold};
  // An armed execution budget counts the finalizer like any call, so that
  // it cannot be a way to run without limit; its error propagates like any
  // other.
  L->hooks_enabled = 0;
  g->gc_threshold = 2 * g->total_bytes;
  call_ensure_stack(L, 2);
  set_obj(L->top, tm);
  set_udata(L->top + 1, u);
  L->top += 2;
  call_invoke(L, L->top - 2, 0);
}

void mark_finalize_list(SharedState* g) {
  GCObject* last = g->finalize_list;
  if (last == nullptr) return;
  GCObject* o = last;
  do {
    o = o->next;
    // Left from an earlier cycle it may still be black: repaint first so
    // that marking reaches its metatable and environment again.
    make_white(g, o);
    really_mark(g, o);
  } while (o != last);
}

// ---------------------------------------------------------------------------
// Generational mode: what stays young for one more collection
//
// An object becomes old when it survives its second minor collection (or
// its first, when an old object was given a reference to it).  Objects
// that survive their first are repainted white and stay young, so an old
// object may be left referring to them in two ways, and the next minor
// collection must reach them through it:
// - an object made old now may refer to objects that stayed young: it is
//   traversed again by the next minor collection (promoted_first, the
//   objects between the young and the rest);
// - an old table written to was traversed now and may refer to objects
//   that stayed young: it stays on gray_again, black, for one more minor
//   collection ("remembered"); a barrier on it then only makes it gray.

// Traverses again, from the roots of a minor collection, the objects the
// last one made old.  Gray ones wait on a list already.
void retraverse_promoted(SharedState* g) {
  GCObject* o = g->promoted_first;
  for (size_t n = g->promoted_count; n > 0; n--, o = o->next) {
    if (!gc_is_black(o)) continue;
    switch (o->tag) {
      case LUA_TTABLE:
        if (gco_table(o)->remembered) break;  // on gray_again already
        black_to_gray(o);
        add_gray(&gco_table(o)->gray_link, &g->gray_list, o);
        break;
      case LUA_TFUNCTION:
        black_to_gray(o);
        add_gray(&gco_closure(o)->c.gray_link, &g->gray_list, o);
        break;
      case LUA_TPROTOTYPE:
        black_to_gray(o);
        add_gray(&gco_proto(o)->gray_link, &g->gray_list, o);
        break;
      case LUA_TUSERDATA:
        mark_udata_refs(g, gco_udata(o));
        break;
      case LUA_TUPVALUE:
        mark_value(g, gco_cell(o)->target);
        break;
      default:
        break;  // threads are never black
    }
  }
  g->promoted_first = nullptr;
  g->promoted_count = 0;
}

// Traverses the list taken from gray_again in a minor collection: tables
// at once, threads through the gray list.  Returns the tables to keep on
// gray_again for the next minor collection: those written to since the
// last one, traversed now for the first time.
GCObject* traverse_gray_again(SharedState* g, GCObject* list) {
  GCObject* kept = nullptr;
  while (list != nullptr) {
    GCObject* o = list;
    if (o->tag != LUA_TTABLE) {
      // Only tables and threads wait on gray_again.
      lua_State* th = gco_thread(o);
      list = th->gray_link;
      add_gray(&th->gray_link, &g->gray_list, o);
      continue;
    }
    TableObject* t = gco_table(o);
    list = t->gray_link;
    gray_to_black(o);
    if (traverse_table(g, t)) {
      black_to_gray(o);  // weak: rejoins gray_again after the clearing
      t->remembered = 0;
    } else if (t->remembered) {
      t->remembered = 0;  // its second traversal: simply old now
    } else {
      t->remembered = 1;
      add_gray(&t->gray_link, &kept, o);
    }
  }
  return kept;
}

// Sweeps the young of a minor collection (the objects at the head of the
// list of all objects): frees the dead, makes old the survivors that had
// aged (moving them behind the young, where the next minor collection
// finds them) and repaints the others white, aged.  A gray survivor (a
// thread or a weak table) waits on gray_again and is made old at once.
void sweep_young(lua_State* L) {
  SharedState* g = G(L);
  const uint8_t dead_mask = gc_other_white(g);
  const uint8_t white = gc_white(g);
  GCObject** p = &g->all_objects;
  GCObject* promoted = nullptr;
  GCObject** promoted_tail = &promoted;
  size_t young = 0;
  size_t old = 0;
  GCObject* curr;
  for (size_t n = g->sweep_left; n > 0 && (curr = *p) != nullptr; n--) {
    __builtin_prefetch(curr->next);
    if (curr->tag == LUA_TTHREAD)
      sweep_list(L, &gco_thread(curr)->open_cells, SIZE_MAX);
    if (((curr->marks ^ MARK_WHITE_BITS) & dead_mask) == 0) {
      *p = curr->next;
      free_object(L, curr);
    } else if ((curr->marks & kAgedBit) != 0 || gc_is_gray(curr)) {
      *p = curr->next;
      *promoted_tail = curr;
      promoted_tail = &curr->next;
      old++;
    } else {
      curr->marks =
          (uint8_t)((curr->marks & kNonColourBits) | white | kAgedBit);
      p = &curr->next;
      young++;
    }
  }
  if (promoted != nullptr) {
    *promoted_tail = *p;
    *p = promoted;
  }
  g->young_count = young;
  g->promoted_first = promoted;
  g->promoted_count = old;
}

// ---------------------------------------------------------------------------
// Phases

void mark_roots(lua_State* L) {
  SharedState* g = G(L);
  // A minor collection starts from what the barriers remembered since the
  // last one: objects marked by the forward barrier wait on the gray list,
  // and old tables written to, all threads and the weak tables on
  // gray_again.  The objects the last one made old are traversed again.
  if (!g->gc_minor) {
    g->gray_list = nullptr;
    g->gray_again = nullptr;
  } else {
    retraverse_promoted(g);
  }
  g->weak_list = nullptr;
  mark_object(g, obj2gco(g->main_thread));
  mark_value(g, &g->main_thread->globals);
  mark_value(g, &g->registry);
  mark_type_metatables(g);
  if (g->usergc != nullptr) g->usergc(L);
  g->gc_phase = GC_PROPAGATE;
}

// The atomic part: finishes marking in one go, separates the userdata to
// finalize, clears weak tables and flips the current white.
void finish_mark(lua_State* L) {
  SharedState* g = G(L);
  // Open cells whose closures were reached keep their slot's value, even
  // when the thread owning the slot was not reached.
  UpvalueCell* head = &g->open_cells_head;
  for (UpvalueCell* c = head->u.link.next; c != head; c = c->u.link.next) {
    if (gc_is_gray(obj2gco(c))) mark_value(g, c->target);
  }
  propagate_all(g);
  // Weak tables are traversed again, with the roots that may have changed
  // since the cycle began.
  g->gray_list = g->weak_list;
  g->weak_list = nullptr;
  mark_object(g, obj2gco(L));
  mark_type_metatables(g);
  if (g->usergc != nullptr) g->usergc(L);
  propagate_all(g);
  // Tables hit by the backward barrier, and all threads.
  GCObject* kept = nullptr;
  if (g->gc_minor) {
    GCObject* again = g->gray_again;
    g->gray_again = nullptr;
    kept = traverse_gray_again(g, again);
  } else {
    g->gray_list = g->gray_again;
    g->gray_again = nullptr;
  }
  propagate_all(g);
  // Dead userdata with finalizers, and everything they reach, stay alive
  // until their finalizers have run.
  size_t finalize_size = gc_separate_userdata(L, 0);
  mark_finalize_list(g);
  finalize_size += propagate_all(g);
  clear_weak(g->weak_list);
  if (g->gc_generational) {
    // Old weak tables are not traversed by a minor collection unless they
    // are remembered: they are looked at (and cleared) in every one.
    GCObject* w = g->weak_list;
    while (w != nullptr) {
      TableObject* t = gco_table(w);
      w = t->gray_link;
      add_gray(&t->gray_link, &g->gray_again, obj2gco(t));
    }
    g->weak_list = nullptr;
    while (kept != nullptr) {
      TableObject* t = gco_table(kept);
      kept = t->gray_link;
      add_gray(&t->gray_link, &g->gray_again, obj2gco(t));
    }
    // What the coming sweep visits of the list of all objects: in a minor
    // collection the objects linked since the last flip, which sit at its
    // head; everything behind them is old.
    g->sweep_left = g->gc_minor ? g->young_count : SIZE_MAX;
    if (!g->gc_minor) strtab_forget_young(&g->strings);
  } else {
    g->sweep_left = SIZE_MAX;
  }
  g->young_count = 0;
  g->current_white ^= MARK_WHITE_BITS;
  g->sweep_chain = 0;
  g->sweep_cursor = &g->all_objects;
  g->gc_phase = GC_SWEEP_STRINGS;
  g->live_estimate =
      g->total_bytes > finalize_size ? g->total_bytes - finalize_size : 0;
}

// The string-sweep phase one slot after another, as repeated single steps
// would do it, until the work reaches lim or the slots run out; returns
// the work done.
int64_t sweep_string_chains(lua_State* L, int64_t lim) {
  SharedState* g = G(L);
  size_t before = g->total_bytes;
  int64_t work = 0;
  do {
    if (g->sweep_chain + kSweepAhead < g->strings.size) {
      GCObject* ahead = g->strings.slots[g->sweep_chain + kSweepAhead];
      if (ahead != nullptr) __builtin_prefetch(ahead, 1);
    }
    if (g->sweep_chain < g->strings.size) {
      if (g->strings.slots[g->sweep_chain] != nullptr) {
        strtab_sweep_slot(L, g->sweep_chain);
        work += GC_SWEEP_COST;
      } else {
        work += 1;  // an empty slot costs a load
      }
    }
    if (++g->sweep_chain >= g->strings.size) {
      // Ending the phase costs at least a slot in use, so that the
      // smallest budgets start the sweep of the object list with a step of
      // its own.
      g->gc_phase = GC_SWEEP;
      if (work < GC_SWEEP_COST) work = GC_SWEEP_COST;
      break;
    }
  } while (work < lim);
  reduce_estimate(g, before);
  return work;
}

// One unit of collector work; returns its cost.
int64_t single_step(lua_State* L) {
  SharedState* g = G(L);
  switch (g->gc_phase) {
    case GC_PAUSE:
      mark_roots(L);
      return 0;
    case GC_PROPAGATE:
      if (g->gray_list != nullptr) return (int64_t)propagate_one(g);
      finish_mark(L);
      return 0;
    case GC_SWEEP_STRINGS:
      return sweep_string_chains(L, 1);  // exactly one slot
    case GC_SWEEP: {
      size_t before = g->total_bytes;
      g->sweep_cursor = sweep_list(L, g->sweep_cursor, GC_SWEEP_MAX);
      if (*g->sweep_cursor == nullptr) {
        check_sizes(L);
        g->gc_phase = GC_FINALIZE;
      }
      reduce_estimate(g, before);
      return GC_SWEEP_MAX * GC_SWEEP_COST;
    }
    case GC_FINALIZE:
      if (g->finalize_list != nullptr) {
        run_finalizer(L);
        if (g->live_estimate > GC_FINALIZE_COST)
          g->live_estimate -= GC_FINALIZE_COST;
        return GC_FINALIZE_COST;
      }
      g->gc_phase = GC_PAUSE;
      g->gc_debt = 0;
      return 0;
    default:
      g->gc_phase = GC_PAUSE;
      return 0;
  }
}

// Single steps until the cycle is over or their work reaches lim.  The two
// phases made of many small steps, traversal and the string sweep, run in
// tight loops here instead of going through single_step for each object or
// chain; the steps taken and their order are the same.
void run_steps(lua_State* L, int64_t lim) {
  SharedState* g = G(L);
  do {
    if (g->gc_phase == GC_PROPAGATE && g->gray_list != nullptr) {
      do {
        lim -= (int64_t)propagate_one(g);
      } while (lim > 0 && g->gray_list != nullptr);
    } else if (g->gc_phase == GC_SWEEP_STRINGS) {
      lim -= sweep_string_chains(L, lim);
    } else {
      lim -= single_step(L);
    }
  } while (g->gc_phase != GC_PAUSE && lim > 0);
}

inline void set_pause_threshold(SharedState* g) {
  size_t pause = g->gc_pause > 0 ? (size_t)g->gc_pause : 0;
  g->gc_threshold = (g->live_estimate / 100) * pause;
}

// ---------------------------------------------------------------------------
// Generational mode
//
// The same marking and sweeping, run to completion in one go, with one
// change: the sweep leaves old survivors marked instead of repainting them,
// so old objects are black (or gray for the objects that are never black)
// and young ones white.  An object is old once it has survived two minor
// collections: the first repaints it white and marks it aged (so that what
// is alive only while a collection runs, a structure half built, dies
// young).  A minor collection marks from the roots and from what the
// barriers remembered - marking stops at old objects, which are not white -
// and sweeps only the young: the young strings and the objects at the head
// of the list of all objects.  Old objects die only in a major collection,
// which repaints everything white first and then is an ordinary full cycle
// that leaves every survivor old.
//
// Between collections the barriers keep every reference from an old object
// to a young one visible to the next minor collection: a black table
// written to turns gray and waits on gray_again; any other black object
// gets the young value marked at once (it waits on the gray list) and aged,
// so that it is old after that collection.
// Threads and weak tables stay on gray_again, so every minor collection
// traverses stacks and clears weak entries.

// Smallest allocation between two minor collections.
constexpr size_t kMinNursery = (size_t)256 << 10;

// Repaints every object with the current white and forgets the gray lists.
void whiten_all(SharedState* g) {
  for (GCObject* o = g->all_objects; o != nullptr; o = o->next) {
    make_white(g, o);
    if (o->tag == LUA_TTABLE) {
      gco_table(o)->remembered = 0;
    } else if (o->tag == LUA_TTHREAD) {
      for (GCObject* c = gco_thread(o)->open_cells; c != nullptr; c = c->next)
        make_white(g, c);
    }
  }
  const StringTable* tb = &g->strings;
  for (int i = 0; i < tb->size; i++) {
    if (tb->slots[i] != nullptr) make_white(g, tb->slots[i]);
  }
  if (GCObject* last = g->finalize_list) {
    GCObject* o = last;
    do {
      o = o->next;
      make_white(g, o);
    } while (o != last);
  }
  g->gray_list = nullptr;
  g->gray_again = nullptr;
  g->weak_list = nullptr;
  g->promoted_first = nullptr;
  g->promoted_count = 0;
}

// Marks and sweeps in one go: the young only, or everything.  Leaves the
// finalizers to run (phase GC_FINALIZE).
void gen_collect(lua_State* L, bool major) {
  SharedState* g = G(L);
  if (major) whiten_all(g);
  g->gc_minor = major ? 0 : 1;
  mark_roots(L);
  propagate_all(g);
  finish_mark(L);
  if (g->gc_minor) {
    strtab_sweep_young(L);
  } else {
    for (int i = 0; i < g->strings.size; i++) {
      if (g->strings.slots[i] != nullptr) strtab_sweep_slot(L, i);
    }
  }
  if (g->gc_minor)
    sweep_young(L);
  else
    sweep_list(L, &g->all_objects, SIZE_MAX);
  g->gc_minor = 0;
  if (major) check_sizes(L);
  g->gc_phase = GC_FINALIZE;
  // The next collection comes after the young have taken a share of what
  // is in use now; it is a major one once what survives has grown by the
  // pause over what the last major collection left.
  size_t total = g->total_bytes;
  if (major) g->gen_major_base = total;
  size_t nursery =
      (total / 100) * (size_t)(g->gc_minormul > 0 ? g->gc_minormul : 0);
  if (nursery < kMinNursery) nursery = kMinNursery;
  g->gc_threshold = total + nursery;
  size_t pause = g->gc_pause > 100 ? (size_t)g->gc_pause : 100;
  g->gen_next_major = total > (g->gen_major_base / 100) * pause ? 1 : 0;
  g->live_estimate = total;
  g->gc_debt = 0;
}

void gen_finish(lua_State* L) {
  SharedState* g = G(L);
  while (g->finalize_list != nullptr) run_finalizer(L);
  g->gc_phase = GC_PAUSE;
}

void gen_step(lua_State* L) {
  SharedState* g = G(L);
  // A finalizer that raised left the others waiting: they run first.
  if (g->gc_phase == GC_PAUSE) gen_collect(L, g->gen_next_major != 0);
  gen_finish(L);
}

// A full collection is asked for to give memory back: the string table
// shrinks as far as its load allows.
void shrink_strings_fully(lua_State* L) {
  SharedState* g = G(L);
  int half = g->strings.size / 2;
  while (half >= kMinStringChains &&
         g->strings.count + 1 <= (size_t)(half - half / 4)) {
    strtab_resize(L, half);
    half /= 2;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface

void gc_link(lua_State* L, GCObject* o, uint8_t tag) {
  SharedState* g = G(L);
  o->next = g->all_objects;
  g->all_objects = o;
  g->young_count++;
  o->marks = gc_white(g);
  o->tag = tag;
}

void gc_link_cell(lua_State* L, UpvalueCell* cell) {
  SharedState* g = G(L);
  GCObject* o = obj2gco(cell);
  o->next = g->all_objects;
  g->all_objects = o;
  g->young_count++;
  if (gc_is_gray(o)) {
    // An old cell stays old in generational mode.
    if (g->gc_phase == GC_PROPAGATE || g->gc_generational) {
      // A closed cell is traversed no more: make it black and keep the
      // invariant for the value it now holds itself.
      gray_to_black(o);
      if (g->gc_generational) o->marks |= kAgedBit;
      gc_barrier(L, o, cell->target);
    } else {
      make_white(g, o);
    }
  }
}

void gc_mark_value(SharedState* g, GCObject* o) {
  if (gc_is_white(o)) really_mark(g, o);
}

void gc_barrier_forward(lua_State* L, GCObject* o, GCObject* v) {
  SharedState* g = G(L);
  // Between generational collections o is old: v is marked now and its
  // references are traversed by the next collection.
  if (g->gc_generational) {
    // Old from the coming minor collection on, since o is.
    really_mark(g, v);
    v->marks |= kAgedBit;
  } else if (g->gc_phase == GC_PROPAGATE) {
    really_mark(g, v);
  } else {
    make_white(g, o);  // sweeping: no further barrier fires for o
  }
}

void gc_barrier_back(lua_State* L, TableObject* t) {
  SharedState* g = G(L);
  GCObject* o = obj2gco(t);
  black_to_gray(o);
  // A table kept on gray_again from the last minor collection is there
  // already; being written to, it is kept for one more.
  if (t->remembered) {
    t->remembered = 0;
    return;
  }
  add_gray(&t->gray_link, &g->gray_again, o);
}

size_t gc_separate_userdata(lua_State* L, int all) {
  SharedState* g = G(L);
  size_t size = 0;
  GCObject** p = &g->main_thread->next;
  GCObject* curr;
  while ((curr = *p) != nullptr) {
    UserdataObject* u = gco_udata(curr);
    if (curr->tag != LUA_TUSERDATA || (!all && !gc_is_white(curr)) ||
        (curr->marks & kFinalizedBit)) {
      p = &curr->next;
    } else if (meta_get_fast(g, u->metatable, EV_GC) == nullptr) {
      curr->marks |= kFinalizedBit;  // nothing to run, ever
      p = &curr->next;
    } else {
      size += udata_block_size(u->len);
      curr->marks |= kFinalizedBit;
      // When lua_close separates in the middle of a sweep, the cursor may
      // rest on the link being moved away.
      if (g->sweep_cursor == &curr->next) g->sweep_cursor = p;
      *p = curr->next;
      if (g->finalize_list == nullptr) {
        curr->next = curr;
      } else {
        curr->next = g->finalize_list->next;
        g->finalize_list->next = curr;
      }
      g->finalize_list = curr;
    }
  }
  return size;
}

void gc_run_all_finalizers(lua_State* L) {
  COLLECTOR_BUSY();
  while (G(L)->finalize_list != nullptr) run_finalizer(L);
}

void gc_free_all(lua_State* L) {
  SharedState* g = G(L);
  // Userdata still queued (their finalizers could not be run) are freed
  // with the rest.
  if (g->finalize_list != nullptr) {
    GCObject* first = g->finalize_list->next;
    g->finalize_list->next = g->main_thread->next;
    g->main_thread->next = first;
    g->finalize_list = nullptr;
  }
  // With this white only the main thread passes the survival test.
  g->current_white = MARK_WHITE_BITS | MARK_BIT(MARK_MAIN_FIXED);
  sweep_list(L, &g->all_objects, SIZE_MAX);
  strtab_free_strings(L);
}

void gc_step(lua_State* L) {
  COLLECTOR_BUSY();
  SharedState* g = G(L);
  if (g->gc_generational) {
    gen_step(L);
    return;
  }
  int64_t lim = (int64_t)(GC_STEP_SIZE / 100) * g->gc_stepmul;
  if (lim == 0) lim = kUnlimitedWork;
  if (g->total_bytes >= g->gc_threshold) {
    g->gc_debt += g->total_bytes - g->gc_threshold;
  } else {
    size_t credit = g->gc_threshold - g->total_bytes;
    g->gc_debt = g->gc_debt > credit ? g->gc_debt - credit : 0;
  }
  run_steps(L, lim);
  if (g->gc_phase != GC_PAUSE) {
    if (g->gc_debt < GC_STEP_SIZE) {
      g->gc_threshold = g->total_bytes + GC_STEP_SIZE;
    } else {
      g->gc_debt -= GC_STEP_SIZE;
      g->gc_threshold = g->total_bytes;  // the next allocation steps again
    }
  } else {
    set_pause_threshold(g);
  }
}

void gc_full_cycle(lua_State* L) {
  COLLECTOR_BUSY();
  SharedState* g = G(L);
  if (g->gc_generational) {
    if (g->gc_phase == GC_FINALIZE) gen_finish(L);
    gen_collect(L, true);
    gen_finish(L);
    shrink_strings_fully(L);
    return;
  }
  if (g->gc_phase <= GC_PROPAGATE) {
    // Abandon the marking under way: a sweep without a flip of the white
    // frees nothing and repaints every object for the new cycle.
    g->sweep_chain = 0;
    g->sweep_cursor = &g->all_objects;
    g->gray_list = nullptr;
    g->gray_again = nullptr;
    g->weak_list = nullptr;
    g->gc_phase = GC_SWEEP_STRINGS;
  }
  while (g->gc_phase != GC_FINALIZE) single_step(L);
  mark_roots(L);
  while (g->gc_phase != GC_PAUSE) single_step(L);
  shrink_strings_fully(L);
  set_pause_threshold(g);
}

int gc_set_mode(lua_State* L, bool generational) {
  COLLECTOR_BUSY();
  SharedState* g = G(L);
  bool was = g->gc_generational != 0;
  if (was == generational) return was;
  if (generational) {
    // The incremental cycle under way ends first; then a major collection
    // makes everything that is alive old.
    while (g->gc_phase != GC_PAUSE) single_step(L);
    g->gc_generational = 1;
    g->strings.track_young = 1;
    gen_collect(L, true);
    gen_finish(L);
  } else {
    // Back to the state an incremental cycle starts from: all white.
    whiten_all(g);
    g->gc_generational = 0;
    g->strings.track_young = 0;
    strtab_forget_young(&g->strings);
    g->young_count = 0;
    g->gc_phase = GC_PAUSE;
    g->live_estimate = g->total_bytes;
    set_pause_threshold(g);
  }
  return was;
}

#ifdef BRINDLE_GC_TORTURE
void gc_torture(lua_State* L) {
  if (collector_busy) return;
  if (G(L)->gc_threshold == GC_THRESHOLD_STOPPED) return;
  if (G(L)->gc_generational) {
    // A minor collection at every check, a major one now and then.
    static thread_local unsigned checks = 0;
    COLLECTOR_BUSY();
    if (G(L)->gc_phase == GC_PAUSE) gen_collect(L, ++checks % 16 == 0);
    gen_finish(L);
    return;
  }
  gc_full_cycle(L);
}
#endif
