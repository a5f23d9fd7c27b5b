// The instruction loop.
//
// vm_run executes the frames of script functions on the thread's stack.  A
// call from one script function to another does not recurse in native
// code: the new frame is set up and the loop simply continues with it
// ("re-entry"), and a return falls back into the caller's frame the same
// way.  `nexeccalls` counts the script frames this activation of the loop
// owns; it returns when the last of them returns or when the thread yields.
//
// The running frame's closure, constants, base and pc live in locals.  The
// rule for keeping them right is simple: before anything that can raise an
// error, call out, run the collector or inspect the position, pc is stored
// in L->resume_pc (the debug interface derives the current line from it),
// and after anything that can reallocate the stack, base is reloaded from
// L->base.  The Protect macro does both around a statement.
//
// Number arithmetic, comparisons of numbers, strings and identical
// objects, FORLOOP, table reads and writes with string or array keys,
// method lookups through "__index" tables, calls between script functions
// and calls of native functions (also native iterators of a generic for)
// have inline paths; everything else goes to the value operations in
// valueops.cpp and to the call machinery.  The inline call paths do what
// call_prepare and call_finish would do and leave every case they do not
// cover (call hooks, varargs, __call, a full frame array or stack) to them.
#include <limits.h>
#include <math.h>

#include "compiler/opcodes.h"
#include "core/budget.h"
#include "core/call.h"
#include "core/debug.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/table.h"
#include "interpreter/meta.h"
#include "interpreter/vm.h"

// Dispatch goes through a table of label addresses where the compiler
// supports it (one indirect jump per instruction, each with its own branch
// history) and through a switch elsewhere; BRINDLE_SWITCH_DISPATCH forces
// the switch for testing.
#if defined(__GNUC__) || defined(__clang__)
#define VM_LIKELY(x) __builtin_expect(!!(x), 1)
#define VM_UNLIKELY(x) __builtin_expect(!!(x), 0)
#ifndef BRINDLE_SWITCH_DISPATCH
#define VM_COMPUTED_GOTO 1
#endif
#else
#define VM_LIKELY(x) (x)
#define VM_UNLIKELY(x) (x)
#endif
#ifndef VM_COMPUTED_GOTO
#define VM_COMPUTED_GOTO 0
#endif

// ---------------------------------------------------------------------------
// Inline table access for the common keys.  These mirror the raw lookups of
// the table module for the two key kinds that dominate real code, so that a
// field read or an array read costs no call.

static inline const TValue* fast_get_string(const TableObject* t,
                                            const StringObject* key) {
  const TableNode* n = &t->node[key->hash & ((1u << t->node_log2) - 1)];
  do {
    if (n->key.nk.tt == LUA_TSTRING &&
        n->key.nk.value.gc == obj2gco(const_cast<StringObject*>(key)))
      return &n->val;
    n = n->key.nk.next;
  } while (n != nullptr);
  return obj_nil;
}

// The metamethod lookup with its absence cache, inline: a set bit in the
// metatable's flags means the event is known to be missing, and a miss sets
// it.
static inline const TValue* fast_meta(SharedState* g, TableObject* mt,
                                      MetaEvent e) {
  if (mt == nullptr || (mt->flags & (1u << e))) return nullptr;
  const TValue* tm = fast_get_string(mt, g->event_names[e]);
  if (val_isnil(tm)) {
    mt->flags |= (uint8_t)(1u << e);
    return nullptr;
  }
  return tm;
}

// Continues a string-key read that missed in h, which has a metatable:
// follows "__index" values that are tables, the usual shape of method and
// class-field lookups.  Returns the value slot, or null when the general
// path must take over (an "__index" function or non-table, or a chain at
// the step limit).
static inline const TValue* lookup_string_meta(SharedState* g, TableObject* h,
                                               const StringObject* key) {
  for (int step = 1; step < META_STEP_LIMIT; step++) {
    const TValue* tm = fast_meta(g, h->metatable, EV_INDEX);
    if (tm == nullptr) return obj_nil;
    if (!val_istable(tm)) return nullptr;
    h = val_table(tm);
    const TValue* res = fast_get_string(h, key);
    if (!val_isnil(res)) return res;
  }
  return nullptr;
}

// Reads a string key from h as vm_index_get would, or returns null when
// the general path must take over.
static inline const TValue* lookup_string_chain(SharedState* g, TableObject* h,
                                                const StringObject* key) {
  const TValue* res = fast_get_string(h, key);
  if (VM_LIKELY(!val_isnil(res)) || h->metatable == nullptr) return res;
  return lookup_string_meta(g, h, key);
}

// The array slot of a number key, or null when the key is not an integer
// within the array part.
static inline TValue* fast_array_slot(const TableObject* t, lua_Number k) {
  if (k >= 1.0 && k <= (lua_Number)t->array_size) {
    int i = (int)k;
    if ((lua_Number)i == k) return &t->array[i - 1];
  }
  return nullptr;
}

// Size hints of NEWTABLE in the one-byte floating format.  Hints beyond the
// largest table part are only hints, so they are capped there instead of
// being decoded into sizes that cannot be represented.
static inline int table_size_hint(int fb) {
  int e = (fb >> 3) & 31;
  if (e == 0) return fb & 7;
  if (e - 1 > TAB_MAX_BITS - 4) return 1 << TAB_MAX_BITS;
  return ((fb & 7) + 8) << (e - 1);
}

// Stores value at integer key k (any 64-bit value) of table h, leaving
// the border bookkeeping to the caller.
static void store_list_item(lua_State* L, TableObject* h, int64_t k,
                            const TValue* value) {
  TValue* slot;
  if (k >= 1 && k <= h->array_size) {
    slot = &h->array[k - 1];
  } else if (k >= INT_MIN && k <= INT_MAX) {
    slot = tab_set_int(L, h, (int)k);
  } else {
    TValue key;
    set_num(&key, (lua_Number)k);
    slot = tab_set(L, h, &key);
  }
  set_obj(slot, value);
  gc_barrier_table(L, h, value);
}

// Whether the thread has open upvalue cells at or above level.  The list is
// sorted by decreasing slot, so its head decides; most returns find none
// and skip the call.
static inline bool has_open_cells(const lua_State* L, StkId level) {
  return L->open_cells != nullptr && gco_cell(L->open_cells)->target >= level;
}

// Runs the native function fn at slot func on the arguments up to the top
// and moves its results into place: the set-up and completion of
// call_prepare and call_finish, for a caller that has checked for a free
// frame, LUA_MINSTACK free slots and the absence of a call hook.  False
// when the function yielded.
static inline bool run_native(lua_State* L, StkId func, lua_CFunction fn,
                              int nresults) {
  CallFrame* ci = L->frame;
  ci->resume_pc = L->resume_pc;
  L->frame = ++ci;
  ci->func = func;
  L->base = ci->base = func + 1;
  ci->top = L->top + LUA_MINSTACK;
  ci->tail_calls = 0;
  ci->nresults = nresults;
  int n = fn(L);
  if (n < 0) return false;
  StkId first = L->top - n;
  // The function may have set a return hook; call_finish runs it.
  if (VM_UNLIKELY(L->hook_mask & LUA_MASKRET)) {
    call_finish(L, first);
    return true;
  }
  // The stack and the frame array may have moved during the call.
  ci = L->frame;
  StkId res = ci->func;
  StkId top = L->top;
  L->frame = --ci;
  L->base = ci->base;
  L->resume_pc = ci->resume_pc;
  int wanted = nresults;
  for (; wanted != 0 && first < top; wanted--) set_obj(res++, first++);
  for (; wanted > 0; wanted--) set_nil(res++);
  L->top = res;
  return true;
}

// ---------------------------------------------------------------------------
// Hooks

static int line_at(const Prototype* p, ptrdiff_t index) {
  if (p->line_info_count == 0) return 0;
  return p->line_info[index];
}

void vm_dispatch_hooks(lua_State* L, const Instruction* pc) {
  uint8_t mask = L->hook_mask;
  const Instruction* oldpc = L->resume_pc;
  L->resume_pc = pc;
  if ((mask & LUA_MASKCOUNT) && L->hook_countdown == 0) {
    L->hook_countdown = L->hook_interval;
    call_run_hook(L, LUA_HOOKCOUNT, -1);
  }
  if (mask & LUA_MASKLINE) {
    const Prototype* p = frame_closure(L->frame)->l.proto;
    ptrdiff_t npc = pc - p->code - 1;
    int newline = line_at(p, npc);
    // The previous position is only trusted when it lies in this function;
    // otherwise the instruction counts as the start of a new line.
    ptrdiff_t oldn = oldpc - p->code - 1;
    bool known = oldn >= 0 && oldn < p->code_count;
    if (npc == 0 || !known || pc <= oldpc || newline != line_at(p, oldn))
      call_run_hook(L, LUA_HOOKLINE, newline);
  }
}

// ---------------------------------------------------------------------------
// The loop

// Operand access, valid only inside vm_run.  Values are 16 bytes, so the
// register or constant index of a field becomes a byte offset with one
// shift and one mask.  An RK operand uses its constant bit to pick the array
// and its other 8 bits as the index.
static_assert(sizeof(TValue) == 16, "operand offsets assume 16-byte values");
#define OPND_OFFSET(i, pos, bits) \
  (((i) >> ((pos)-4)) & ((((Instruction)1 << (bits)) - 1) << 4))
#define REG_AT(off) ((StkId)((char*)base + (off)))
#define CONST_AT(p, off) ((const TValue*)((const char*)(p) + (off)))
#define RA(i) REG_AT(OPND_OFFSET(i, POS_A, SIZE_A))
#define RB(i) REG_AT(OPND_OFFSET(i, POS_B, SIZE_B))
#define RC(i) REG_AT(OPND_OFFSET(i, POS_C, SIZE_C))
#define RKB(i)                                                      \
  CONST_AT(((i) & ((Instruction)RK_CONST_BIT << POS_B)) ? k : base, \
           OPND_OFFSET(i, POS_B, SIZE_B - 1))
#define RKC(i)                                                      \
  CONST_AT(((i) & ((Instruction)RK_CONST_BIT << POS_C)) ? k : base, \
           OPND_OFFSET(i, POS_C, SIZE_C - 1))
#define KBX(i) CONST_AT(k, OPND_OFFSET(i, POS_BX, SIZE_BX))

#define SAVEPC() (L->resume_pc = pc)
#define Protect(x)  \
  do {              \
    SAVEPC();       \
    x;              \
    base = L->base; \
  } while (0)

// An armed execution budget is charged where execution can repeat: n for a
// backward jump over n instructions and for the entry into a function of n
// (core/budget.h).  Running out raises at the saved position; budget_run_out
// touches nothing on the stack.
#define BUDGET_CHARGE(n)                                                     \
  do {                                                                       \
    if (VM_UNLIKELY(G(L)->budget.armed) && (G(L)->budget.left -= (n)) < 0) { \
      SAVEPC();                                                              \
      budget_run_out(L);                                                     \
    }                                                                        \
  } while (0)

// Taking the JMP that follows a test: continue after it plus its offset.
// Going back (the end of a repeat loop) is charged to the budget.
#define TAKE_JUMP()                                  \
  do {                                               \
    int off_ = instr_sbx(*pc);                       \
    if (VM_UNLIKELY(off_ < 0)) BUDGET_CHARGE(-off_); \
    pc += off_ + 1;                                  \
  } while (0)
#define SKIP_JUMP() (pc++)

#if VM_COMPUTED_GOTO
#define VMCASE(name) op_##name:
#define VM_DISPATCH_OP(o) goto* dispatch_table[o]
#else
#define VMCASE(name) case OP_##name:
#define VM_DISPATCH_OP(o) goto dispatch_switch
#endif

// Fetches the next word and runs it; the hook test is one load and branch.
#define NEXT()                                                      \
  do {                                                              \
    i = *pc;                                                        \
    pc++;                                                           \
    if (VM_UNLIKELY(L->hook_mask & (LUA_MASKLINE | LUA_MASKCOUNT))) \
      goto run_hooks;                                               \
    VM_DISPATCH_OP(instr_op(i));                                    \
  } while (0)

#define ARITH_OP(opname, expr)                               \
  VMCASE(opname) {                                           \
    const TValue* rb = RKB(i);                               \
    const TValue* rc = RKC(i);                               \
    if (VM_LIKELY(val_isnumber(rb) && val_isnumber(rc))) {   \
      lua_Number nb = val_num(rb), nc = val_num(rc);         \
      set_num(RA(i), (expr));                                \
    } else {                                                 \
      Protect(vm_arithmetic(L, RA(i), rb, rc, OP_##opname)); \
    }                                                        \
    NEXT();                                                  \
  }

#define BIT_OP(opname, expr)                               \
  VMCASE(opname) {                                         \
    const TValue* rb = RKB(i);                             \
    const TValue* rc = RKC(i);                             \
    if (VM_LIKELY(val_isnumber(rb) && val_isnumber(rc))) { \
      uint32_t a = vm_trunc32(val_num(rb));                \
      uint32_t b = vm_trunc32(val_num(rc));                \
      set_num(RA(i), (lua_Number)(uint32_t)(expr));        \
    } else {                                               \
      Protect(vm_bitwise(L, OP_##opname, RA(i), rb, rc));  \
    }                                                      \
    NEXT();                                                \
  }

#if VM_COMPUTED_GOTO && defined(__GNUC__) && !defined(__clang__)
// Keep one dispatch jump per handler: merging the identical tails into a
// shared jump would give every opcode the same branch-prediction slot.
__attribute__((optimize("no-crossjumping", "no-gcse")))
#endif
void vm_run(lua_State* L, int nexeccalls) {
#if VM_COMPUTED_GOTO
  // Words with an opcode outside the set go to op_invalid; only verified or
  // freshly compiled code runs here, so that is a last line of defence.
  // clang-format off
  static const void* const dispatch_table[64] = {
#define VM_LABEL(name, mode) &&op_##name,
      BRINDLE_OPCODES(VM_LABEL)
#undef VM_LABEL
      &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
      &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
      &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
      &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
      &&op_invalid};
  // clang-format on
  static_assert(NUM_OPCODES + 21 == 64, "dispatch table size");
#endif
  ScriptClosure* cl;
  const TValue* k;
  StkId base;
  const Instruction* pc;
  Instruction i;

reentry:
  // Entering a frame, or coming back into one after a call or a return.
  {
    CallFrame* ci = L->frame;
    cl = &frame_closure(ci)->l;
    k = cl->proto->constants;
    base = L->base = ci->base;
    pc = ci->resume_pc;
    L->resume_pc = pc;
  }
  NEXT();

run_hooks:
  if (L->hook_yielded) {
    // Resumed after a hook yielded at this instruction: its hooks already
    // ran, so it executes now.  Running them again would yield at the same
    // place forever.
    L->hook_yielded = 0;
  } else if (--L->hook_countdown == 0 || (L->hook_mask & LUA_MASKLINE)) {
    vm_dispatch_hooks(L, pc);
    if (L->status == LUA_YIELD) {
      // The hook yielded: the instruction runs when the thread resumes.
      L->resume_pc = pc - 1;
      L->frame->resume_pc = pc - 1;
      L->hook_yielded = 1;
      return;
    }
    base = L->base;
  }
  VM_DISPATCH_OP(instr_op(i));

#if !VM_COMPUTED_GOTO
dispatch_switch:
  switch (instr_op(i)) {
#endif

    VMCASE(MOVE) {
      set_obj(RA(i), RB(i));
      NEXT();
    }
    VMCASE(LOADK) {
      set_obj(RA(i), KBX(i));
      NEXT();
    }
    VMCASE(LOADBOOL) {
      set_bool(RA(i), instr_b(i) != 0);
      if (instr_c(i)) pc++;
      NEXT();
    }
    VMCASE(LOADNIL) {
      StkId ra = RA(i);
      StkId rb = RB(i);
      do {
        set_nil(rb--);
      } while (rb >= ra);
      NEXT();
    }
    VMCASE(GETUPVAL) {
      set_obj(RA(i), cl->cells[instr_b(i)]->target);
      NEXT();
    }
    VMCASE(GETGLOBAL) {
      TableObject* env = cl->env;
      const TValue* key = KBX(i);
      if (VM_LIKELY(val_isstring(key))) {
        const TValue* res = lookup_string_chain(G(L), env, val_str(key));
        if (VM_LIKELY(res != nullptr)) {
          set_obj(RA(i), res);
          NEXT();
        }
      }
      TValue g;
      set_table(&g, env);
      Protect(vm_index_get(L, &g, key, RA(i)));
      NEXT();
    }
    VMCASE(GETTABLE) {
      StkId rb = RB(i);
      const TValue* rc = RKC(i);
      if (VM_LIKELY(val_istable(rb))) {
        TableObject* h = val_table(rb);
        const TValue* res;
        if (val_isstring(rc)) {
          res = lookup_string_chain(G(L), h, val_str(rc));
        } else {
          res = val_isnumber(rc) ? fast_array_slot(h, val_num(rc)) : nullptr;
          // Outside the array part, a table without a hash part has no
          // key at all (a leaf of a tree of pairs, say).
          if (res == nullptr)
            res = h->node == tab_empty_node ? obj_nil : tab_get(h, rc);
          if (val_isnil(res) && fast_meta(G(L), h->metatable, EV_INDEX))
            res = nullptr;
        }
        if (VM_LIKELY(res != nullptr)) {
          set_obj(RA(i), res);
          NEXT();
        }
      }
      Protect(vm_index_get(L, rb, rc, RA(i)));
      NEXT();
    }
    VMCASE(SETGLOBAL) {
      TableObject* env = cl->env;
      const TValue* key = KBX(i);
      StkId ra = RA(i);
      if (VM_LIKELY(val_isstring(key))) {
        TValue* slot = const_cast<TValue*>(fast_get_string(env, val_str(key)));
        if (slot != obj_nil &&
            (!val_isnil(slot) || env->metatable == nullptr)) {
          set_obj(slot, ra);
          env->flags = 0;
          gc_barrier_table(L, env, ra);
          NEXT();
        }
      }
      TValue g;
      set_table(&g, env);
      Protect(vm_index_set(L, &g, key, ra));
      NEXT();
    }
    VMCASE(SETUPVAL) {
      UpvalueCell* uv = cl->cells[instr_b(i)];
      StkId ra = RA(i);
      set_obj(uv->target, ra);
      gc_barrier(L, obj2gco(uv), ra);
      NEXT();
    }
    VMCASE(SETTABLE) {
      StkId ra = RA(i);
      const TValue* rb = RKB(i);
      const TValue* rc = RKC(i);
      if (VM_LIKELY(val_istable(ra))) {
        TableObject* h = val_table(ra);
        TValue* slot = nullptr;
        if (val_isstring(rb)) {
          slot = const_cast<TValue*>(fast_get_string(h, val_str(rb)));
          if (slot == obj_nil) slot = nullptr;
        } else if (val_isnumber(rb)) {
          slot = fast_array_slot(h, val_num(rb));
        }
        // An existing entry takes the value directly; a nil one only when
        // there can be no "__newindex" to consult.
        if (slot != nullptr &&
            (VM_LIKELY(!val_isnil(slot)) || h->metatable == nullptr)) {
          if (val_isnumber(rb))
            tab_note_array_store(h, (unsigned)(slot - h->array), slot, rc);
          set_obj(slot, rc);
          h->flags = 0;
          gc_barrier_table(L, h, rc);
          NEXT();
        }
      }
      Protect(vm_index_set(L, ra, rb, rc));
      NEXT();
    }
    VMCASE(NEWTABLE) {
      int b = table_size_hint(instr_b(i));
      int c = table_size_hint(instr_c(i));
      SAVEPC();
      set_table(RA(i), tab_new(L, b, c));
      Protect(gc_check(L));
      NEXT();
    }
    VMCASE(SELF) {
      StkId ra = RA(i);
      StkId rb = RB(i);
      const TValue* rc = RKC(i);
      set_obj(ra + 1, rb);  // rb stays valid: A is written last
      if (VM_LIKELY(val_isstring(rc))) {
        // Method calls on tables, and on strings through the "__index"
        // table of their metatable (s:sub(...)).
        const TValue* res = nullptr;
        if (VM_LIKELY(val_istable(rb))) {
          res = lookup_string_chain(G(L), val_table(rb), val_str(rc));
        } else if (val_isstring(rb)) {
          const TValue* tm =
              fast_meta(G(L), G(L)->type_metatables[LUA_TSTRING], EV_INDEX);
          if (tm != nullptr && val_istable(tm))
            res = lookup_string_chain(G(L), val_table(tm), val_str(rc));
        }
        if (VM_LIKELY(res != nullptr)) {
          set_obj(ra, res);
          NEXT();
        }
      }
      Protect(vm_index_get(L, rb, rc, ra));
      NEXT();
    }
    ARITH_OP(ADD, nb + nc)
    ARITH_OP(SUB, nb - nc)
    ARITH_OP(MUL, nb * nc)
    ARITH_OP(DIV, nb / nc)
    ARITH_OP(MOD, nb - floor(nb / nc) * nc)
    ARITH_OP(POW, pow(nb, nc))
    VMCASE(UNM) {
      StkId rb = RB(i);
      if (VM_LIKELY(val_isnumber(rb))) {
        set_num(RA(i), -val_num(rb));
      } else {
        Protect(vm_arithmetic(L, RA(i), rb, rb, OP_UNM));
      }
      NEXT();
    }
    VMCASE(NOT) {
      set_bool(RA(i), val_isfalse(RB(i)));
      NEXT();
    }
    VMCASE(LEN) {
      StkId rb = RB(i);
      switch (val_tag(rb)) {
        case LUA_TSTRING:
          set_num(RA(i), (lua_Number)val_str(rb)->len);
          break;
        case LUA_TWIDESTRING:
          set_num(RA(i), (lua_Number)val_wstr(rb)->len);
          break;
        case LUA_TTABLE:
          set_num(RA(i), (lua_Number)tab_border(val_table(rb)));
          break;
        default:
          Protect(vm_length(L, RA(i), rb));
          break;
      }
      NEXT();
    }
    VMCASE(CONCAT) {
      int b = instr_b(i);
      int c = instr_c(i);
      // t[a .. b]: the key is made in the register the lookup's result
      // replaces, so it is needed only for the lookup.  A table's string
      // keys are interned, so the key is found by its text, without being
      // made - as long as no __index and no line or count hook could see
      // the key or the lookup.
      const Instruction n = *pc;
      if (instr_op(n) == OP_GETTABLE && instr_c(n) == instr_a(i) &&
          instr_a(n) == instr_a(i) && instr_b(n) != instr_a(i) &&
          val_istable(base + instr_b(n)) &&
          fast_meta(G(L), val_table(base + instr_b(n))->metatable,
                    EV_INDEX) == nullptr &&
          !(L->hook_mask & (LUA_MASKLINE | LUA_MASKCOUNT))) {
        bool looked_up;
        Protect(looked_up = vm_concatenate_lookup(
                    L, c - b + 1, c, val_table(base + instr_b(n)), RA(i)));
        if (looked_up) {
          pc++;  // the lookup is done
          NEXT();
        }
        Protect(gc_check(L));
        set_obj(RA(i), base + b);
        NEXT();
      }
      Protect(vm_concatenate(L, c - b + 1, c); gc_check(L));
      set_obj(RA(i), base + b);
      NEXT();
    }
    VMCASE(JMP) {
      int off = instr_sbx(i);
      if (off < 0) BUDGET_CHARGE(-off);
      pc += off;
      NEXT();
    }
    VMCASE(EQ) {
      const TValue* rb = RKB(i);
      const TValue* rc = RKC(i);
      int res;
      if (val_tag(rb) != val_tag(rc)) {
        res = 0;
      } else if (val_isnumber(rb)) {
        res = val_num(rb) == val_num(rc);
      } else if (val_isstring(rb)) {
        res = val_gc(rb) == val_gc(rc);
      } else if (val_isnil(rb)) {
        res = 1;
      } else if (val_isboolean(rb)) {
        res = val_bool(rb) == val_bool(rc);
      } else if (val_islightuserdata(rb)) {
        res = val_p(rb) == val_p(rc);
      } else if (val_gc(rb) == val_gc(rc)) {
        res = 1;  // the same object
      } else if (val_istable(rb) || val_isuserdata(rb)) {
        Protect(res = vm_equals(L, rb, rc));  // "__eq" may decide
      } else {
        res = 0;  // distinct wide strings, functions or threads
      }
      if (res == instr_a(i))
        TAKE_JUMP();
      else
        SKIP_JUMP();
      NEXT();
    }
    VMCASE(LT) {
      const TValue* rb = RKB(i);
      const TValue* rc = RKC(i);
      int res;
      if (VM_LIKELY(val_isnumber(rb) && val_isnumber(rc)))
        res = val_num(rb) < val_num(rc);
      else
        Protect(res = vm_less(L, rb, rc));
      if (res == instr_a(i))
        TAKE_JUMP();
      else
        SKIP_JUMP();
      NEXT();
    }
    VMCASE(LE) {
      const TValue* rb = RKB(i);
      const TValue* rc = RKC(i);
      int res;
      if (VM_LIKELY(val_isnumber(rb) && val_isnumber(rc)))
        res = val_num(rb) <= val_num(rc);
      else
        Protect(res = vm_less_equal(L, rb, rc));
      if (res == instr_a(i))
        TAKE_JUMP();
      else
        SKIP_JUMP();
      NEXT();
    }
    VMCASE(TEST) {
      if ((int)val_isfalse(RA(i)) != instr_c(i))
        TAKE_JUMP();
      else
        SKIP_JUMP();
      NEXT();
    }
    VMCASE(TESTSET) {
      StkId rb = RB(i);
      if ((int)val_isfalse(rb) != instr_c(i)) {
        set_obj(RA(i), rb);
        TAKE_JUMP();
      } else {
        SKIP_JUMP();
      }
      NEXT();
    }
    VMCASE(CALL) {
      StkId ra = RA(i);
      int b = instr_b(i);
      int nresults = instr_c(i) - 1;
      // Without B the previous open call has set the top.
      StkId top = VM_LIKELY(b != 0) ? ra + b : L->top;
      // A function value, a free frame and no call hook: a script function
      // with fixed parameters gets its frame here, a native function runs
      // from here, as long as the stack has the room they need.  Anything
      // else takes the general route through call_prepare.
      if (VM_LIKELY(val_isfunction(ra))) {
        Closure* ncl = val_closure(ra);
        CallFrame* ci = L->frame;
        ptrdiff_t room = L->stack_limit - top;
        if (VM_LIKELY(ci < L->frames_end && !(L->hook_mask & LUA_MASKCALL))) {
          if (!ncl->c.is_native) {
            Prototype* p = ncl->l.proto;
            int frame_size = p->frame_size;
            if (VM_LIKELY(!(p->vararg_flags & VARARG_ISVARARG) &&
                          room > frame_size)) {
              BUDGET_CHARGE(p->code_count);
              StkId nbase = ra + 1;
              StkId ftop = nbase + frame_size;
              const Instruction* code = p->code;
              if (top > nbase + p->param_count) top = nbase + p->param_count;
              for (; top < ftop; top++) set_nil(top);
              ci->resume_pc = pc;
              L->frame = ++ci;
              ci->func = ra;
              ci->base = nbase;
              ci->top = ftop;
              ci->resume_pc = code;
              ci->nresults = nresults;
              ci->tail_calls = 0;
              L->top = ftop;
              L->base = nbase;
              L->resume_pc = code;
              nexeccalls++;
              // Everything re-entry would load is at hand already.
              cl = &ncl->l;
              k = p->constants;
              base = nbase;
              pc = code;
              NEXT();
            }
          } else if (VM_LIKELY(room > LUA_MINSTACK)) {
            L->top = top;
            SAVEPC();
            if (!run_native(L, ra, ncl->c.f, nresults)) return;  // yielded
            if (nresults >= 0) L->top = L->frame->top;
            base = L->base;
            NEXT();
          }
        }
      }
      L->top = top;
      SAVEPC();
      switch (call_prepare(L, ra, nresults)) {
        case 0:  // a script function: run it in this loop
          nexeccalls++;
          goto reentry;
        case 1:  // a native function has finished
          if (nresults >= 0) L->top = L->frame->top;
          base = L->base;
          NEXT();
        default:  // it yielded
          return;
      }
    }
    VMCASE(TAILCALL) {
      StkId ra = RA(i);
      int b = instr_b(i);
      if (b != 0) L->top = ra + b;
      SAVEPC();
      if (VM_LIKELY(val_isfunction(ra) && !(L->hook_mask & LUA_MASKCALL))) {
        Closure* ncl = val_closure(ra);
        ptrdiff_t room = L->stack_limit - L->top;
        if (!ncl->c.is_native) {
          Prototype* p = ncl->l.proto;
          if (VM_LIKELY(!(p->vararg_flags & VARARG_ISVARARG) &&
                        room > p->frame_size)) {
            // Reuse the running frame: close its upvalues, slide the callee
            // and its arguments down to the frame's function slot and
            // restart.
            BUDGET_CHARGE(p->code_count);
            CallFrame* cf = L->frame;
            if (has_open_cells(L, base)) func_close(L, base);
            StkId func = cf->func;
            StkId top = L->top;
            StkId dst = func;
            for (StkId src = ra; src < top; src++) set_obj(dst++, src);
            StkId nbase = func + 1;
            StkId ftop = nbase + p->frame_size;
            if (dst > nbase + p->param_count) dst = nbase + p->param_count;
            for (; dst < ftop; dst++) set_nil(dst);
            cf->base = nbase;
            cf->top = ftop;
            cf->resume_pc = p->code;
            cf->tail_calls++;
            L->top = ftop;
            cl = &ncl->l;
            k = p->constants;
            base = L->base = nbase;
            pc = p->code;
            L->resume_pc = pc;
            NEXT();
          }
        } else if (VM_LIKELY(L->frame < L->frames_end && room > LUA_MINSTACK)) {
          // A native function runs in a frame of its own; RETURN follows.
          if (!run_native(L, ra, ncl->c.f, LUA_MULTRET)) return;
          base = L->base;
          NEXT();
        }
      }
      switch (call_prepare(L, ra, LUA_MULTRET)) {
        case 0: {
          // The callee got a frame of its own; fold it into the caller's.
          CallFrame* nf = L->frame;
          CallFrame* cf = nf - 1;
          StkId func = cf->func;
          StkId pfunc = nf->func;
          if (has_open_cells(L, cf->base)) func_close(L, cf->base);
          L->base = cf->base = func + (nf->base - pfunc);
          ptrdiff_t aux = 0;
          for (; pfunc + aux < L->top; aux++) set_obj(func + aux, pfunc + aux);
          cf->top = L->top = func + aux;
          cf->resume_pc = nf->resume_pc;
          cf->tail_calls++;
          L->frame = cf;
          goto reentry;
        }
        case 1:  // a native function has finished; RETURN follows
          base = L->base;
          NEXT();
        default:
          return;
      }
    }
    VMCASE(RETURN) {
      StkId ra = RA(i);
      int b = instr_b(i);
      StkId top = VM_LIKELY(b != 0) ? ra + b - 1 : L->top;
      L->top = top;
      if (has_open_cells(L, base)) func_close(L, base);
      if (VM_LIKELY(!(L->hook_mask & LUA_MASKRET))) {
        // Return completion without hooks, inline.
        CallFrame* ci = L->frame;
        StkId res = ci->func;
        int wanted = ci->nresults;
        L->frame = --ci;
        if (wanted == 1) {  // the usual single result
          if (ra < top)
            set_obj(res, ra);
          else
            set_nil(res);
          res++;
        } else {
          int n = wanted;
          for (; n != 0 && ra < top; n--) set_obj(res++, ra++);
          for (; n > 0; n--) set_nil(res++);
        }
        StkId cbase = ci->base;
        const Instruction* cpc = ci->resume_pc;
        L->base = cbase;
        L->resume_pc = cpc;
        if (--nexeccalls == 0) {
          L->top = res;
          return;
        }
        // Back in the caller, a script frame of this loop.
        L->top = wanted >= 0 ? ci->top : res;
        cl = &frame_closure(ci)->l;
        k = cl->proto->constants;
        base = cbase;
        pc = cpc;
        NEXT();
      }
      SAVEPC();
      int wanted = call_finish(L, ra);
      if (--nexeccalls == 0) return;
      if (wanted != 0) L->top = L->frame->top;
      goto reentry;
    }
    VMCASE(FORLOOP) {
      StkId ra = RA(i);
      lua_Number step = val_num(ra + 2);
      lua_Number idx = val_num(ra) + step;
      lua_Number limit = val_num(ra + 1);
      if (step > 0 ? idx <= limit : limit <= idx) {
        BUDGET_CHARGE(-instr_sbx(i));
        pc += instr_sbx(i);
        set_num(ra, idx);
        set_num(ra + 3, idx);
      }
      NEXT();
    }
    VMCASE(FORPREP) {
      StkId ra = RA(i);
      TValue scratch;
      const TValue* v;
      SAVEPC();
      if ((v = vm_tonumber(ra, &scratch)) == nullptr)
        dbg_run_error(L, "'for' initial value must be a number");
      set_num(ra, val_num(v));
      if ((v = vm_tonumber(ra + 1, &scratch)) == nullptr)
        dbg_run_error(L, "'for' limit must be a number");
      set_num(ra + 1, val_num(v));
      if ((v = vm_tonumber(ra + 2, &scratch)) == nullptr)
        dbg_run_error(L, "'for' step must be a number");
      set_num(ra + 2, val_num(v));
      set_num(ra, val_num(ra) - val_num(ra + 2));
      pc += instr_sbx(i);
      NEXT();
    }
    VMCASE(TFORLOOP) {
      StkId ra = RA(i);
      StkId cb = ra + 3;  // call base
      int nresults = instr_c(i);
      set_obj(cb + 2, ra + 2);
      set_obj(cb + 1, ra + 1);
      set_obj(cb, ra);
      L->top = cb + 3;
      SAVEPC();
      // Native iterators (next, the ipairs step, gmatch) run from here with
      // the C-call accounting of call_invoke; everything else goes through
      // call_invoke.
      if (val_isfunction(cb) && val_closure(cb)->c.is_native &&
          L->frame < L->frames_end && !(L->hook_mask & LUA_MASKCALL) &&
          L->stack_limit - L->top > LUA_MINSTACK &&
          L->c_depth + 1 < MAX_C_DEPTH) {
        L->c_depth++;
        run_native(L, cb, val_closure(cb)->c.f, nresults);
        L->c_depth--;
        gc_check(L);
        base = L->base;
      } else {
        Protect(call_invoke(L, cb, nresults));
      }
      L->top = L->frame->top;
      cb = RA(i) + 3;
      if (!val_isnil(cb)) {
        set_obj(cb - 1, cb);  // save the control variable
        TAKE_JUMP();
      } else {
        SKIP_JUMP();
      }
      NEXT();
    }
    VMCASE(SETLIST) {
      StkId ra = RA(i);
      int n = instr_b(i);
      int64_t c = instr_c(i);
      if (n == 0) {
        n = (int)(L->top - ra) - 1;
        L->top = L->frame->top;
      }
      if (c == 0) c = (int64_t)*pc++;  // the block number is the next word
      if (val_istable(ra)) {
        TableObject* h = val_table(ra);
        int64_t last = (c - 1) * FIELDS_PER_FLUSH + n;
        SAVEPC();
        if (last > h->array_size && last <= INT_MAX)
          tab_resize_array(L, h, (int)last);
        for (; n > 0; n--) store_list_item(L, h, last--, ra + n);
        // The items went straight into the array part (top down, so the
        // length is not kept anyway); a resize finds it again.
        tab_forget_border(h);
      }
      NEXT();
    }
    VMCASE(CLOSE) {
      func_close(L, RA(i));
      NEXT();
    }
    VMCASE(CLOSURE) {
      Prototype* p = cl->proto->children[instr_bx(i)];
      int nup = p->nups;
      SAVEPC();
      Closure* ncl = func_new_script(L, nup, cl->env);
      ncl->l.proto = p;
      // One pseudo-instruction per upvalue says where it comes from.
      for (int j = 0; j < nup; j++, pc++) {
        if (instr_op(*pc) == OP_GETUPVAL)
          ncl->l.cells[j] = cl->cells[instr_b(*pc)];
        else
          ncl->l.cells[j] = func_find_cell(L, base + instr_b(*pc));
      }
      set_closure(RA(i), ncl);
      Protect(gc_check(L));
      NEXT();
    }
    VMCASE(VARARG) {
      StkId ra = RA(i);
      int b = instr_b(i) - 1;
      // The extra arguments sit between the function slot and the fixed
      // parameters, which call set-up moved up to the base.
      int n = (int)(base - L->frame->func) - cl->proto->param_count - 1;
      if (n < 0) n = 0;
      if (b < 0) {
        Protect(call_ensure_stack(L, n));
        ra = RA(i);
        b = n;
        L->top = ra + n;
      }
      for (int j = 0; j < b; j++) {
        if (j < n)
          set_obj(ra + j, base - n + j);
        else
          set_nil(ra + j);
      }
      NEXT();
    }
    BIT_OP(BAND, a & b)
    BIT_OP(BOR, a | b)
    BIT_OP(BXOR, a ^ b)
    BIT_OP(BSHL, a << (b & 31))
    BIT_OP(BSHR, a >> (b & 31))

#if !VM_COMPUTED_GOTO
    default:
      goto op_invalid;
  }
#endif

op_invalid:
  SAVEPC();
  dbg_run_error(L, "invalid instruction (opcode %d)", (int)instr_op(i));
}

#undef OPND_OFFSET
#undef REG_AT
#undef CONST_AT
#undef RA
#undef RB
#undef RC
#undef RKB
#undef RKC
#undef KBX
#undef SAVEPC
#undef Protect
#undef BUDGET_CHARGE
#undef TAKE_JUMP
#undef SKIP_JUMP
#undef VMCASE
#undef VM_DISPATCH_OP
#undef NEXT
#undef ARITH_OP
#undef BIT_OP
