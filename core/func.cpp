// Closures, prototypes and upvalue cells.
//
// A script closure reaches the variables of its enclosing functions through
// UpvalueCells.  While the enclosing activation is alive a cell is "open":
// its target is the variable's stack slot, and every closure that captured
// that slot shares the one cell.  When the slot goes out of scope the cell
// is "closed": the value is copied into the cell and target is pointed at
// that copy, so the sharing survives.
//
// Open cells sit on two lists and on no other: the owning thread's
// open_cells list (single links through the header, highest slot first, so
// both lookup and closing stop early), and the universe-wide doubly linked
// ring headed by SharedState::open_cells_head, which the collector walks to
// mark the values of open cells of every thread.  Closing a cell takes it
// off both and hands it to the collector as an ordinary object.
#include "core/func.h"

#include "core/gc.h"
#include "core/memory.h"

Closure* func_new_native(lua_State* L, int nups, TableObject* env) {
  Closure* c = static_cast<Closure*>(mem_alloc(L, native_closure_size(nups)));
  gc_link(L, obj2gco(c), LUA_TFUNCTION);
  c->c.is_native = 1;
  c->c.upvalue_count = (uint8_t)nups;
  c->c.gray_link = nullptr;
  c->c.env = env;
  c->c.f = nullptr;
  return c;
}

Closure* func_new_script(lua_State* L, int nups, TableObject* env) {
  Closure* c = static_cast<Closure*>(mem_alloc(L, script_closure_size(nups)));
  gc_link(L, obj2gco(c), LUA_TFUNCTION);
  c->l.is_native = 0;
  c->l.upvalue_count = (uint8_t)nups;
  c->l.gray_link = nullptr;
  c->l.env = env;
  c->l.proto = nullptr;
  for (int i = 0; i < nups; i++) c->l.cells[i] = nullptr;
  return c;
}

UpvalueCell* func_new_cell(lua_State* L) {
  UpvalueCell* cell = mem_new(L, UpvalueCell);
  gc_link(L, obj2gco(cell), LUA_TUPVALUE);
  cell->target = &cell->u.value;
  set_nil(cell->target);
  return cell;
}

UpvalueCell* func_find_cell(lua_State* L, StkId slot) {
  SharedState* g = G(L);
  GCObject** pp = &L->open_cells;
  UpvalueCell* p;
  while (*pp != nullptr && (p = gco_cell(*pp))->target >= slot) {
    if (p->target == slot) {
      // A cell the sweep is about to free may still be found here when
      // its closures died in this cycle; giving it the current white lets
      // the new closure share it safely.
      if (gc_is_dead(g, obj2gco(p))) gc_flip_white(obj2gco(p));
      return p;
    }
    pp = &p->next;
  }
  UpvalueCell* cell = mem_new(L, UpvalueCell);
  cell->tag = LUA_TUPVALUE;
  cell->marks = gc_white(g);
  cell->target = slot;
  // Keep the thread's list sorted: insert before the first lower slot.
  cell->next = *pp;
  *pp = obj2gco(cell);
  // And at the front of the universe-wide ring.
  UpvalueCell* head = &g->open_cells_head;
  cell->u.link.prev = head;
  cell->u.link.next = head->u.link.next;
  cell->u.link.next->u.link.prev = cell;
  head->u.link.next = cell;
  return cell;
}

static inline void unlink_open_cell(UpvalueCell* cell) {
  cell->u.link.next->u.link.prev = cell->u.link.prev;
  cell->u.link.prev->u.link.next = cell->u.link.next;
}

void func_close(lua_State* L, StkId level) {
  SharedState* g = G(L);
  UpvalueCell* cell;
  while (L->open_cells != nullptr &&
         (cell = gco_cell(L->open_cells))->target >= level) {
    GCObject* o = obj2gco(cell);
    L->open_cells = cell->next;
    if (gc_is_dead(g, o)) {
      func_free_cell(L, cell);
    } else {
      unlink_open_cell(cell);
      set_obj(&cell->u.value, cell->target);
      cell->target = &cell->u.value;
      gc_link_cell(L, cell);
    }
  }
}

void func_free_cell(lua_State* L, UpvalueCell* cell) {
  if (!cell_is_closed(cell)) unlink_open_cell(cell);
  mem_free(L, cell, sizeof(UpvalueCell));
}

Prototype* func_new_proto(lua_State* L) {
  Prototype* p = mem_new(L, Prototype);
  gc_link(L, obj2gco(p), LUA_TPROTOTYPE);
  p->constants = nullptr;
  p->code = nullptr;
  p->children = nullptr;
  p->line_info = nullptr;
  p->local_vars = nullptr;
  p->upvalue_names = nullptr;
  p->source = nullptr;
  p->upvalue_name_count = 0;
  p->constant_count = 0;
  p->code_count = 0;
  p->line_info_count = 0;
  p->child_count = 0;
  p->local_var_count = 0;
  p->linedefined = 0;
  p->lastlinedefined = 0;
  p->gray_link = nullptr;
  p->nups = 0;
  p->param_count = 0;
  p->vararg_flags = 0;
  p->frame_size = 0;
  return p;
}

void func_free_proto(lua_State* L, Prototype* p) {
  mem_free_array(L, p->code, p->code_count, Instruction);
  mem_free_array(L, p->children, p->child_count, Prototype*);
  mem_free_array(L, p->constants, p->constant_count, TValue);
  mem_free_array(L, p->line_info, p->line_info_count, int);
  mem_free_array(L, p->local_vars, p->local_var_count, LocalVarInfo);
  mem_free_array(L, p->upvalue_names, p->upvalue_name_count, StringObject*);
  mem_free(L, p, sizeof(Prototype));
}

void func_free_closure(lua_State* L, Closure* c) {
  size_t size = c->c.is_native ? native_closure_size(c->c.upvalue_count)
                               : script_closure_size(c->l.upvalue_count);
  mem_free(L, c, size);
}

const char* func_local_name(const Prototype* p, int n, int pc) {
  // Records are ordered by start_pc, so the first record that starts after
  // pc ends the search.
  for (int i = 0; i < p->local_var_count && p->local_vars[i].start_pc <= pc;
       i++) {
    if (pc < p->local_vars[i].end_pc) {
      n--;
      if (n == 0) return str_data(p->local_vars[i].var_name);
    }
  }
  return nullptr;
}
