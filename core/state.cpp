// Creation and destruction of universes and threads, the allocator
// entry points of the C API, and the host hooks.
//
// The main thread and the SharedState are one allocation (the StateBlock),
// requested with the name "lua_State" and released with "lua.state" so that
// a host's accounting can tell the universe itself from the objects in it.
// Everything else is allocated through mem_realloc.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "compiler/lexer.h"
#include "core/call.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/strings.h"
#include "core/table.h"
#include "interpreter/meta.h"

namespace {

struct StateBlock {
  lua_State l;
  SharedState g;
};

// The first fields of every object handle of the object layer.
struct HandleNode {
  HandleLink link;
  TValue value;
};

// The process-wide default allocator pair handed to lua_newstate by the
// object layer.
lua_Alloc default_alloc_fn = state_default_alloc;
void* default_alloc_ud = nullptr;

void (*panic_sink)(const char* text) = nullptr;

StateBlock* state_block(lua_State* L) {
  return reinterpret_cast<StateBlock*>(G(L)->main_thread);
}

// Fields of a new thread other than its collector header.
void preinit_thread(lua_State* L, SharedState* g) {
  L->status = 0;
  L->top = nullptr;
  L->base = nullptr;
  L->shared = g;
  L->frame = nullptr;
  L->resume_pc = nullptr;
  L->stack_limit = nullptr;
  L->stack = nullptr;
  L->frames_end = nullptr;
  L->frames = nullptr;
  L->stack_size = 0;
  L->frame_capacity = 0;
  L->c_depth = 0;
  L->c_depth_base = 0;
  L->hook_mask = 0;
  L->hooks_enabled = 1;
  L->hook_interval = 0;
  L->hook_countdown = 0;
  L->hook = nullptr;
  set_nil(&L->globals);
  set_nil(&L->env);
  L->open_cells = nullptr;
  L->gray_link = nullptr;
  L->catch_record = nullptr;
  L->handler_slot = 0;
  L->hook_yielded = 0;
}

// The part of lua_newstate that allocates; runs protected.
void open_state(lua_State* L, void*) {
  SharedState* g = G(L);
  state_init_stack(L, L);
  set_table(&L->globals, tab_new(L, 0, 2));
  set_table(&g->registry, tab_new(L, 0, 2));
  strtab_resize(L, STRTAB_MIN_SIZE);
  meta_init(L);
  lex_init(L);
  strtab_pin(obj2gco(str_literal(L, MEM_ERRMSG)));
  g->gc_threshold = 4 * g->total_bytes;
}

void run_finalizers(lua_State* L, void*) { gc_run_all_finalizers(L); }

}  // namespace

// ---------------------------------------------------------------------------
// Stacks

void state_init_stack(lua_State* L1, lua_State* L) {
  // Each array is recorded only once allocated, so a memory error leaves
  // the thread in a state state_free_stack can release.
  L1->frames = mem_new_array(L, BASIC_FRAMES, CallFrame);
  L1->frame_capacity = BASIC_FRAMES;
  L1->frame = L1->frames;
  L1->frames_end = L1->frames + BASIC_FRAMES - 1;
  const int size = BASIC_STACK_SIZE + STACK_RESERVE;
  L1->stack = mem_new_array(L, size, TValue);
  L1->stack_size = size;
  for (int i = 0; i < size; i++) set_nil(&L1->stack[i]);
  L1->stack_limit = L1->stack + size - STACK_RESERVE - 1;
  L1->top = L1->stack;
  // The base frame: its function slot is the first stack slot (nil).
  CallFrame* f = L1->frame;
  f->func = L1->top++;
  f->base = L1->base = L1->top;
  f->top = L1->top + LUA_MINSTACK;
  f->resume_pc = nullptr;
  f->nresults = 0;
  f->tail_calls = 0;
}

void state_free_stack(lua_State* L, lua_State* L1) {
  if (L1->frames != nullptr)
    mem_free_array(L, L1->frames, L1->frame_capacity, CallFrame);
  if (L1->stack != nullptr)
    mem_free_array(L, L1->stack, L1->stack_size, TValue);
  L1->frames = nullptr;
  L1->frame_capacity = 0;
  L1->stack = nullptr;
  L1->stack_size = 0;
}

// ---------------------------------------------------------------------------
// Threads

lua_State* state_new_thread(lua_State* L) {
  lua_State* L1 = mem_new(L, lua_State);
  preinit_thread(L1, G(L));
  gc_link(L, obj2gco(L1), LUA_TTHREAD);
  state_init_stack(L1, L);
  set_obj(&L1->globals, &L->globals);
  L1->hook_mask = L->hook_mask;
  L1->hook_interval = L->hook_interval;
  L1->hook_countdown = L1->hook_interval;
  L1->hook = L->hook;
  return L1;
}

void state_free_thread(lua_State* L, lua_State* L1) {
  if (L1->stack != nullptr) func_close(L1, L1->stack);
  state_free_stack(L, L1);
  mem_free(L, L1, sizeof(lua_State));
}

TableObject* state_current_env(lua_State* L) {
  if (L->frame == L->frames) return state_globals(L);
  return frame_closure(L->frame)->c.env;
}

// ---------------------------------------------------------------------------
// Universes

void state_close(lua_State* L) {
  SharedState* g = G(L);
  if (L->stack != nullptr) func_close(L, L->stack);
  gc_free_all(L);
  strtab_free(L);
  buffer_free(L, &g->concat_buffer);
  state_free_stack(L, L);
  pool_destroy(&g->pool);
  // The block itself goes straight to the allocator: mem_realloc would
  // update the accounting inside the block being released.
  g->alloc_fn(g->ud, state_block(L), sizeof(StateBlock), 0, "lua.state", 0);
}

LUA_API lua_State* lua_newstate(lua_Alloc f, void* ud) {
  void* mem = f(ud, nullptr, 0, sizeof(StateBlock), "lua_State", 0);
  if (mem == nullptr) return nullptr;
  StateBlock* sb = static_cast<StateBlock*>(mem);
  lua_State* L = &sb->l;
  SharedState* g = &sb->g;

  L->next = nullptr;
  L->tag = LUA_TTHREAD;
  L->marks =
      MARK_BIT(MARK_WHITE_A) | MARK_BIT(MARK_FIXED) | MARK_BIT(MARK_MAIN_FIXED);
  preinit_thread(L, g);

  g->strings.slots = nullptr;
  g->strings.tags = nullptr;
  g->strings.count = 0;
  g->strings.size = 0;
  g->strings.track_young = 0;
  g->strings.young = nullptr;
  g->alloc_fn = f;
  g->ud = ud;
  g->pool_active = f == state_default_alloc;
  pool_init(&g->pool, f, ud);
  g->current_white = MARK_BIT(MARK_WHITE_A) | MARK_BIT(MARK_FIXED);
  g->gc_phase = GC_PAUSE;
  g->sweep_chain = 0;
  g->all_objects = obj2gco(L);
  g->sweep_cursor = &g->all_objects;
  g->gray_list = nullptr;
  g->gray_again = nullptr;
  g->weak_list = nullptr;
  g->finalize_list = nullptr;
  buffer_init(&g->concat_buffer);
  g->gc_threshold = 0;
  g->total_bytes = sizeof(StateBlock);
  g->live_estimate = 0;
  g->gc_debt = 0;
  g->gc_pause = 200;
  g->gc_stepmul = 200;
#ifdef BRINDLE_GC_GENERATIONAL
  // Testing builds can start every universe generational: everything is
  // young until the first collection.
  g->gc_generational = 1;
  g->strings.track_young = 1;
#else
  g->gc_generational = 0;
#endif
  g->gc_minor = 0;
  g->gen_next_major = 0;
  g->gc_minormul = GC_DEFAULT_MINORMUL;
  g->young_count = 0;
  g->sweep_left = SIZE_MAX;
  g->gen_major_base = 0;
  g->promoted_first = nullptr;
  g->promoted_count = 0;
  g->panic = nullptr;
  set_nil(&g->registry);
  g->main_thread = L;
  g->open_cells_head.u.link.prev = &g->open_cells_head;
  g->open_cells_head.u.link.next = &g->open_cells_head;
  for (int i = 0; i < BASIC_TYPE_COUNT; i++) g->type_metatables[i] = nullptr;
  for (int i = 0; i < EVENT_COUNT; i++) g->event_names[i] = nullptr;
  g->usergc = nullptr;
  g->handlehead.next = &g->handletail;
  g->handlehead.prev = nullptr;
  g->handletail.next = nullptr;
  g->handletail.prev = &g->handlehead;
  g->loadnotify = nullptr;
  g->alloc51.fn = nullptr;
  g->alloc51.ud = nullptr;
  g->budget = ExecutionBudget();

  if (call_run_protected(L, open_state, nullptr) != 0) {
    // Only memory can run out here; give every block back.
    state_close(L);
    return nullptr;
  }
  g->usergc = state_mark_handles;
  g->panic = state_default_panic;
  return L;
}

#ifndef NDEBUG
// A handle still attached when its universe closes would later unlink
// itself through the freed SharedState.  Debug builds stop here with the
// reason instead; release builds leave the check out.
static void check_no_handles(SharedState* g) {
  size_t n = 0;
  for (HandleLink* h = g->handlehead.next; h != &g->handletail; h = h->next)
    n++;
  if (n == 0) return;
  fprintf(stderr,
          "brindle: lua_close: %zu object handle(s) (LuaObject) still "
          "attached to this universe; destroy or Reset every handle before "
          "closing it\n",
          n);
  fflush(stderr);
  abort();
}
#endif

LUA_API void lua_close(lua_State* L) {
  L = G(L)->main_thread;  // closing any thread closes the universe
  func_close(L, L->stack);
  gc_separate_userdata(L, 1);
  L->handler_slot = 0;
  // An error in one finalizer abandons it; the loop goes on with the rest.
  do {
    L->frame = L->frames;
    L->base = L->top = L->frame->base;
    L->c_depth = L->c_depth_base = 0;
  } while (call_run_protected(L, run_finalizers, nullptr) != 0);
#ifndef NDEBUG
  check_no_handles(G(L));
#endif
  state_close(L);
}

LUA_API lua_State* lua_newthread(lua_State* L) {
  gc_check(L);
  lua_State* L1 = state_new_thread(L);
  set_thread(L->top, L1);
  L->top++;
  return L1;
}

LUA_API lua_CFunction lua_atpanic(lua_State* L, lua_CFunction f) {
  lua_CFunction old = G(L)->panic;
  G(L)->panic = f;
  return old;
}

LUA_API void lua_setlevel(lua_State* from, lua_State* to) {
  to->c_depth = from->c_depth;
}

LUA_API lua_Alloc lua_getallocf(lua_State* L, void** ud) {
  if (ud != nullptr) *ud = G(L)->ud;
  return G(L)->alloc_fn;
}

LUA_API void lua_setallocf(lua_State* L, lua_Alloc f, void* ud) {
  // Even the library's own allocator again: the blocks the other one
  // handed out meanwhile are not pool blocks, whatever their size.
  G(L)->pool_active = 0;
  G(L)->alloc_fn = f;
  G(L)->ud = ud;
}

LUA_API void lua_setloadnotifyfunction(lua_State* L,
                                       void (*f)(lua_State*, const char*)) {
  G(L)->loadnotify = f;
}

LUA_API void lua_setusergcfunction(lua_State* L, void (*f)(void*)) {
  G(L)->usergc = f;
}

LUA_API void lua_getdefaultallocfunction(lua_Alloc* f, void** ud) {
  if (f != nullptr) *f = default_alloc_fn;
  if (ud != nullptr) *ud = default_alloc_ud;
}

LUA_API void lua_setdefaultallocfunction(lua_Alloc f, void* ud) {
  default_alloc_fn = f != nullptr ? f : state_default_alloc;
  default_alloc_ud = ud;
}

// ---------------------------------------------------------------------------
// Defaults installed by lua_newstate

void state_set_panic_output(void (*sink)(const char* text)) {
  panic_sink = sink;
}

int state_default_panic(lua_State* L) {
  const char* msg = lua_tolstring(L, 1, nullptr);
  if (msg != nullptr) {
    if (panic_sink != nullptr) {
      panic_sink(msg);
    } else {
      fprintf(stderr, "%s\n", msg);
      fflush(stderr);
    }
  }
  return -1;
}

void state_mark_handles(void* ud) {
  lua_State* L = static_cast<lua_State*>(ud);
  SharedState* g = G(L);
  for (HandleLink* h = g->handlehead.next; h != &g->handletail; h = h->next) {
    const TValue* v = &reinterpret_cast<HandleNode*>(h)->value;
    if (val_iscollectable(v) && gc_is_white(val_gc(v)))
      gc_mark_value(g, val_gc(v));
  }
}
