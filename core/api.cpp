// The stack-based C API.
//
// Every function here works on the running frame of a thread: positive
// indices count up from the frame's base, negative ones down from the top,
// and a handful of pseudo-indices name the registry, the running function's
// environment, the table of globals and the running C function's upvalues.
// index_slot turns any of them into a value slot; an acceptable index that
// holds no value comes back as obj_nil, which the access functions treat as
// "empty" and never write through.
//
// The API does not validate its arguments beyond what the index translation
// gives for free: a wrong index or too few values on the stack is the
// caller's fault.  Push functions do not grow the stack either; a C function
// has LUA_MINSTACK free slots on entry and can ask for more through
// lua_checkstack.
#include <string.h>

#include "lua.h"
#include "chunk/chunk.h"
#include "core/call.h"
#include "core/debug.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/table.h"
#include "interpreter/meta.h"
#include "interpreter/vm.h"

// ---------------------------------------------------------------------------
// Index translation

// The closure of the running function.  Only meaningful above the base
// frame: the base frame's func slot holds nil.
static inline Closure* current_closure(lua_State* L) {
  return frame_closure(L->frame);
}

static inline bool no_function_running(lua_State* L) {
  return L->frame == L->frames;
}

static inline TValue* index_slot(lua_State* L, int idx) {
  if (idx > 0) {
    TValue* o = L->base + (idx - 1);
    return o >= L->top ? const_cast<TValue*>(obj_nil) : o;
  }
  if (idx > LUA_REGISTRYINDEX) return L->top + idx;
  switch (idx) {
    case LUA_REGISTRYINDEX:
      return &G(L)->registry;
    case LUA_ENVIRONINDEX:
      // Handed out through the thread's scratch slot so that callers get a
      // TValue like for any other index.
      set_table(&L->env, state_current_env(L));
      return &L->env;
    case LUA_GLOBALSINDEX:
      return &L->globals;
    default: {
      // Upvalues exist only for a running C function; anything else (or an
      // upvalue beyond the closure's count) is an empty slot.
      int i = LUA_GLOBALSINDEX - idx;
      if (no_function_running(L)) return const_cast<TValue*>(obj_nil);
      Closure* f = current_closure(L);
      if (!f->c.is_native || i > f->c.upvalue_count)
        return const_cast<TValue*>(obj_nil);
      return &f->c.upvalues[i - 1];
    }
  }
}

// The same for the wide-string functions of wide_api.cpp; inside this file
// the inline form keeps the translation on every API call free of a call.
TValue* api_index(lua_State* L, int idx) { return index_slot(L, idx); }

static inline void api_incr_top(lua_State* L) { L->top++; }

// ---------------------------------------------------------------------------
// Stack manipulation

LUA_API int lua_gettop(lua_State* L) { return (int)(L->top - L->base); }

LUA_API void lua_settop(lua_State* L, int idx) {
  if (idx >= 0) {
    StkId newtop = L->base + idx;
    while (L->top < newtop) set_nil(L->top++);
    L->top = newtop;
  } else {
    L->top += idx + 1;
  }
}

LUA_API void lua_pushvalue(lua_State* L, int idx) {
  set_obj(L->top, index_slot(L, idx));
  api_incr_top(L);
}

LUA_API void lua_remove(lua_State* L, int idx) {
  StkId p = index_slot(L, idx);
  while (++p < L->top) set_obj(p - 1, p);
  L->top--;
}

LUA_API void lua_insert(lua_State* L, int idx) {
  StkId p = index_slot(L, idx);
  for (StkId q = L->top; q > p; q--) set_obj(q, q - 1);
  set_obj(p, L->top);
}

LUA_API void lua_replace(lua_State* L, int idx) {
  if (idx == LUA_ENVIRONINDEX && no_function_running(L))
    dbg_run_error(L, "no calling environment");
  const TValue* v = L->top - 1;
  if (idx == LUA_ENVIRONINDEX) {
    Closure* f = current_closure(L);
    f->c.env = val_table(v);
    gc_barrier(L, obj2gco(f), v);
  } else {
    TValue* o = index_slot(L, idx);
    set_obj(o, v);
    // An upvalue lives inside the running closure, which may be black.
    if (idx < LUA_GLOBALSINDEX) gc_barrier(L, obj2gco(current_closure(L)), v);
  }
  L->top--;
}

static void grow_stack_for_api(lua_State* L, void* ud) {
  call_ensure_stack(L, *static_cast<int*>(ud));
}

LUA_API int lua_checkstack(lua_State* L, int n) {
  if (n > MAX_API_STACK || (L->top - L->base) + n > MAX_API_STACK) return 0;
  if (n > 0) {
    if (L->catch_record != nullptr) {
      call_ensure_stack(L, n);  // a memory error goes to the running call
    } else if (call_run_protected(L, grow_stack_for_api, &n) != 0) {
      // A thread outside every protected call (a coroutine about to be
      // resumed) has no handler for the memory error: refuse instead.
      return 0;
    }
    if (L->frame->top < L->top + n) L->frame->top = L->top + n;
  }
  return 1;
}

LUA_API void lua_xmove(lua_State* from, lua_State* to, int n) {
  if (from == to) return;
  from->top -= n;
  for (int i = 0; i < n; i++) set_obj(to->top++, from->top + i);
}

// ---------------------------------------------------------------------------
// Access functions

LUA_API int lua_type(lua_State* L, int idx) {
  const TValue* o = index_slot(L, idx);
  return o == obj_nil ? LUA_TNONE : val_tag(o);
}

LUA_API const char* lua_typename(lua_State*, int tag) {
  return obj_typename(tag);
}

LUA_API int lua_iscfunction(lua_State* L, int idx) {
  return val_isnative(index_slot(L, idx));
}

LUA_API int lua_isnumber(lua_State* L, int idx) {
  TValue n;
  return vm_tonumber(index_slot(L, idx), &n) != nullptr;
}

LUA_API int lua_isstring(lua_State* L, int idx) {
  int t = lua_type(L, idx);
  return t == LUA_TSTRING || t == LUA_TNUMBER;
}

LUA_API int lua_isuserdata(lua_State* L, int idx) {
  const TValue* o = index_slot(L, idx);
  return val_isuserdata(o) || val_islightuserdata(o);
}

LUA_API int lua_rawequal(lua_State* L, int index1, int index2) {
  const TValue* a = index_slot(L, index1);
  const TValue* b = index_slot(L, index2);
  return (a == obj_nil || b == obj_nil) ? 0 : obj_rawequal(a, b);
}

LUA_API int lua_equal(lua_State* L, int index1, int index2) {
  const TValue* a = index_slot(L, index1);
  const TValue* b = index_slot(L, index2);
  return (a == obj_nil || b == obj_nil) ? 0 : vm_equal_values(L, a, b);
}

LUA_API int lua_lessthan(lua_State* L, int index1, int index2) {
  const TValue* a = index_slot(L, index1);
  const TValue* b = index_slot(L, index2);
  return (a == obj_nil || b == obj_nil) ? 0 : vm_less(L, a, b);
}

LUA_API lua_Number lua_tonumber(lua_State* L, int idx) {
  TValue n;
  const TValue* o = vm_tonumber(index_slot(L, idx), &n);
  return o != nullptr ? val_num(o) : 0;
}

LUA_API lua_Integer lua_tointeger(lua_State* L, int idx) {
  TValue n;
  const TValue* o = vm_tonumber(index_slot(L, idx), &n);
  return o != nullptr ? obj_num2integer(val_num(o)) : 0;
}

LUA_API int lua_toboolean(lua_State* L, int idx) {
  return !val_isfalse(index_slot(L, idx));
}

LUA_API const char* lua_tolstring(lua_State* L, int idx, size_t* len) {
  StkId o = index_slot(L, idx);
  if (!val_isstring(o)) {
    if (!obj_tostring(L, o)) {
      if (len != nullptr) *len = 0;
      return nullptr;
    }
    // The conversion allocated; a step may move the stack, so the slot is
    // looked up again afterwards.
    gc_check(L);
    o = index_slot(L, idx);
  }
  if (len != nullptr) *len = val_str(o)->len;
  return str_data(val_str(o));
}

LUA_API size_t lua_objlen(lua_State* L, int idx) {
  StkId o = index_slot(L, idx);
  switch (val_tag(o)) {
    case LUA_TSTRING:
      return val_str(o)->len;
    case LUA_TWIDESTRING:
      return val_wstr(o)->len;
    case LUA_TUSERDATA:
      return val_udata(o)->len;
    case LUA_TTABLE:
      return (size_t)tab_border(val_table(o));
    case LUA_TNUMBER:
      return obj_tostring(L, o) ? val_str(o)->len : 0;
    default:
      return 0;
  }
}

LUA_API lua_CFunction lua_tocfunction(lua_State* L, int idx) {
  const TValue* o = index_slot(L, idx);
  return val_isnative(o) ? val_closure(o)->c.f : nullptr;
}

LUA_API void* lua_touserdata(lua_State* L, int idx) {
  const TValue* o = index_slot(L, idx);
  switch (val_tag(o)) {
    case LUA_TUSERDATA:
      return udata_payload(val_udata(o));
    case LUA_TLIGHTUSERDATA:
      return val_p(o);
    default:
      return nullptr;
  }
}

LUA_API lua_State* lua_tothread(lua_State* L, int idx) {
  const TValue* o = index_slot(L, idx);
  return val_isthread(o) ? val_thread(o) : nullptr;
}

LUA_API const void* lua_topointer(lua_State* L, int idx) {
  const TValue* o = index_slot(L, idx);
  switch (val_tag(o)) {
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TTHREAD:
      return val_gc(o);
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
      return lua_touserdata(L, idx);
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Push functions

LUA_API void lua_pushnil(lua_State* L) {
  set_nil(L->top);
  api_incr_top(L);
}

LUA_API void lua_pushnumber(lua_State* L, lua_Number n) {
  set_num(L->top, n);
  api_incr_top(L);
}

LUA_API void lua_pushinteger(lua_State* L, lua_Integer n) {
  set_num(L->top, (lua_Number)n);
  api_incr_top(L);
}

LUA_API void lua_pushlstring(lua_State* L, const char* s, size_t len) {
  gc_check(L);
  set_str(L->top, strtab_intern(L, s, len));
  api_incr_top(L);
}

LUA_API void lua_pushstring(lua_State* L, const char* s) {
  if (s == nullptr)
    lua_pushnil(L);
  else
    lua_pushlstring(L, s, strlen(s));
}

LUA_API const char* lua_pushvfstring(lua_State* L, const char* fmt,
                                     va_list argp) {
  gc_check(L);
  return obj_formatv(L, fmt, argp);
}

LUA_API const char* lua_pushfstring(lua_State* L, const char* fmt, ...) {
  gc_check(L);
  va_list argp;
  va_start(argp, fmt);
  const char* s = obj_formatv(L, fmt, argp);
  va_end(argp);
  return s;
}

LUA_API void lua_pushcclosure(lua_State* L, lua_CFunction fn, int n) {
  gc_check(L);
  Closure* cl = func_new_native(L, n, state_current_env(L));
  cl->c.f = fn;
  // The upvalues stay on the stack (and so reachable) until the closure
  // holds them; the deepest value becomes upvalue 1.
  L->top -= n;
  while (n-- > 0) set_obj(&cl->c.upvalues[n], L->top + n);
  set_closure(L->top, cl);
  api_incr_top(L);
}

LUA_API void lua_pushboolean(lua_State* L, int b) {
  set_bool(L->top, b != 0);
  api_incr_top(L);
}

LUA_API void lua_pushlightuserdata(lua_State* L, void* p) {
  set_lightud(L->top, p);
  api_incr_top(L);
}

LUA_API int lua_pushthread(lua_State* L) {
  set_thread(L->top, L);
  api_incr_top(L);
  return G(L)->main_thread == L;
}

// ---------------------------------------------------------------------------
// Get functions

LUA_API void lua_gettable(lua_State* L, int idx) {
  const TValue* t = index_slot(L, idx);
  vm_index_get(L, t, L->top - 1, L->top - 1);
}

// A field name, measured and hashed once: a table's field is found by the
// text, and the name is interned only when that is not enough.
struct FieldName {
  const char* text;
  size_t len;
  uint32_t hash;
  explicit FieldName(const char* k)
      : text(k), len(strlen(k)), hash(strtab_hash(k, len)) {}
  // The raw slot of the field when t is a table (nil when it has no such
  // field); null otherwise.
  const TValue* in(const TValue* t) const {
    return val_istable(t) ? tab_get_text(val_table(t), text, len, hash)
                          : nullptr;
  }
  StringObject* intern(lua_State* L) const {
    return strtab_intern_hashed(L, text, len, hash);
  }
};

LUA_API void lua_getfield(lua_State* L, int idx, const char* k) {
  const TValue* t = index_slot(L, idx);
  const FieldName name(k);
  // Unless the metatable has a say, a table's field is read as it is.
  const TValue* res = name.in(t);
  if (res != nullptr &&
      (!val_isnil(res) || val_table(t)->metatable == nullptr)) {
    set_obj(L->top, res);
    api_incr_top(L);
    return;
  }
  TValue key;
  set_str(&key, name.intern(L));
  vm_index_get(L, t, &key, L->top);
  api_incr_top(L);
}

LUA_API void lua_rawget(lua_State* L, int idx) {
  const TValue* t = index_slot(L, idx);
  set_obj(L->top - 1, tab_get(val_table(t), L->top - 1));
}

LUA_API void lua_rawgeti(lua_State* L, int idx, int n) {
  const TValue* t = index_slot(L, idx);
  set_obj(L->top, tab_find_int(val_table(t), n));
  api_incr_top(L);
}

LUA_API void lua_createtable(lua_State* L, int narr, int nrec) {
  gc_check(L);
  set_table(L->top, tab_new(L, narr, nrec));
  api_incr_top(L);
}

LUA_API int lua_getmetatable(lua_State* L, int objindex) {
  TableObject* mt = meta_metatable_of(L, index_slot(L, objindex));
  if (mt == nullptr) return 0;
  set_table(L->top, mt);
  api_incr_top(L);
  return 1;
}

LUA_API void lua_getfenv(lua_State* L, int idx) {
  const TValue* o = index_slot(L, idx);
  switch (val_tag(o)) {
    case LUA_TFUNCTION:
      set_table(L->top, val_closure(o)->c.env);
      break;
    case LUA_TUSERDATA:
      set_table(L->top, val_udata(o)->env);
      break;
    case LUA_TTHREAD:
      set_obj(L->top, &val_thread(o)->globals);
      break;
    default:
      set_nil(L->top);
      break;
  }
  api_incr_top(L);
}

// ---------------------------------------------------------------------------
// Set functions

LUA_API void lua_settable(lua_State* L, int idx) {
  const TValue* t = index_slot(L, idx);
  vm_index_set(L, t, L->top - 2, L->top - 1);
  L->top -= 2;
}

LUA_API void lua_setfield(lua_State* L, int idx, const char* k) {
  const TValue* t = index_slot(L, idx);
  const FieldName name(k);
  // A field the table has is replaced in place; a new one (which may meet
  // __newindex) takes the general path.
  const TValue* res = name.in(t);
  if (res != nullptr && !val_isnil(res)) {
    TableObject* h = val_table(t);
    set_obj(const_cast<TValue*>(res), L->top - 1);
    h->flags = 0;  // it may be a metatable: forget what it was known to lack
    gc_barrier_table(L, h, L->top - 1);
    L->top--;
    return;
  }
  TValue key;
  set_str(&key, name.intern(L));
  vm_index_set(L, t, &key, L->top - 1);
  L->top--;
}

LUA_API void lua_rawset(lua_State* L, int idx) {
  TableObject* t = val_table(index_slot(L, idx));
  set_obj(tab_set(L, t, L->top - 2), L->top - 1);
  gc_barrier_table(L, t, L->top - 1);
  L->top -= 2;
}

LUA_API void lua_rawseti(lua_State* L, int idx, int n) {
  TableObject* t = val_table(index_slot(L, idx));
  set_obj(tab_set_int(L, t, n), L->top - 1);
  gc_barrier_table(L, t, L->top - 1);
  L->top--;
}

LUA_API int lua_setmetatable(lua_State* L, int objindex) {
  const TValue* o = index_slot(L, objindex);
  const TValue* v = L->top - 1;
  TableObject* mt = val_isnil(v) ? nullptr : val_table(v);
  switch (val_tag(o)) {
    case LUA_TTABLE:
      val_table(o)->metatable = mt;
      if (mt != nullptr) gc_barrier_table_obj(L, val_table(o), obj2gco(mt));
      break;
    case LUA_TUSERDATA:
      val_udata(o)->metatable = mt;
      if (mt != nullptr) gc_barrier_obj(L, val_gc(o), obj2gco(mt));
      break;
    default:
      // Every other type shares one metatable per tag; the collector marks
      // these as roots, so no barrier is needed.
      if ((unsigned)val_tag(o) < BASIC_TYPE_COUNT)
        G(L)->type_metatables[val_tag(o)] = mt;
      break;
  }
  L->top--;
  return 1;
}

LUA_API int lua_setfenv(lua_State* L, int idx) {
  const TValue* o = index_slot(L, idx);
  TableObject* env = val_table(L->top - 1);
  int res = 1;
  switch (val_tag(o)) {
    case LUA_TFUNCTION:
      val_closure(o)->c.env = env;
      break;
    case LUA_TUSERDATA:
      val_udata(o)->env = env;
      break;
    case LUA_TTHREAD:
      set_table(&val_thread(o)->globals, env);
      break;
    default:
      res = 0;
      break;
  }
  if (res) gc_barrier_obj(L, val_gc(o), obj2gco(env));
  L->top--;
  return res;
}

// ---------------------------------------------------------------------------
// Calls and chunks

// With LUA_MULTRET the results may reach above the frame's limit; the
// limit follows so that the caller can read them all.
static inline void adjust_results(lua_State* L, int nresults) {
  if (nresults == LUA_MULTRET && L->top >= L->frame->top)
    L->frame->top = L->top;
}

LUA_API void lua_call(lua_State* L, int nargs, int nresults) {
  StkId func = L->top - (nargs + 1);
  call_invoke(L, func, nresults);
  adjust_results(L, nresults);
}

namespace {

struct CallArgs {
  StkId func;
  int nresults;
};

void protected_call(lua_State* L, void* ud) {
  CallArgs* c = static_cast<CallArgs*>(ud);
  call_invoke(L, c->func, c->nresults);
}

struct CCallArgs {
  lua_CFunction func;
  void* ud;
};

void protected_ccall(lua_State* L, void* ud) {
  CCallArgs* c = static_cast<CCallArgs*>(ud);
  // The caller cannot know that two slots are used here.
  call_ensure_stack(L, 2);
  Closure* cl = func_new_native(L, 0, state_current_env(L));
  cl->c.f = c->func;
  set_closure(L->top, cl);
  api_incr_top(L);
  set_lightud(L->top, c->ud);
  api_incr_top(L);
  call_invoke(L, L->top - 2, 0);
}

}  // namespace

LUA_API int lua_pcall(lua_State* L, int nargs, int nresults, int errfunc) {
  ptrdiff_t handler = 0;
  if (errfunc != 0) handler = stack_save(L, index_slot(L, errfunc));
  CallArgs c;
  c.func = L->top - (nargs + 1);
  c.nresults = nresults;
  int status =
      call_protected(L, protected_call, &c, stack_save(L, c.func), handler);
  adjust_results(L, nresults);
  return status;
}

LUA_API int lua_cpcall(lua_State* L, lua_CFunction func, void* ud) {
  CCallArgs c;
  c.func = func;
  c.ud = ud;
  return call_protected(L, protected_ccall, &c, stack_save(L, L->top), 0);
}

LUA_API int lua_load(lua_State* L, lua_Reader reader, void* data,
                     const char* chunkname) {
  if (chunkname == nullptr) chunkname = "?";
  InputStream z;
  stream_init(L, &z, reader, data);
  return call_protected_parse(L, &z, chunkname);
}

LUA_API int lua_dumpendian(lua_State* L, lua_Writer writer, void* data,
                           int strip, char endian) {
  const TValue* o = L->top - 1;
  if (!val_isfunction(o) || val_closure(o)->c.is_native) return 1;
  return chunk_dump(L, val_closure(o)->l.proto, writer, data, strip, endian);
}

LUA_API int lua_dump(lua_State* L, lua_Writer writer, void* data) {
  return lua_dumpendian(L, writer, data, 0, '=');
}

LUA_API int lua_error(lua_State* L) { call_throw_error(L); }

LUA_API int lua_status(lua_State* L) { return L->status; }

// ---------------------------------------------------------------------------
// Miscellaneous

LUA_API int lua_next(lua_State* L, int idx) {
  TableObject* t = val_table(index_slot(L, idx));
  if (tab_next(L, t, L->top - 1)) {
    api_incr_top(L);
    return 1;
  }
  L->top--;
  return 0;
}

LUA_API void lua_concat(lua_State* L, int n) {
  if (n >= 2) {
    gc_check(L);
    vm_concatenate(L, n, (int)(L->top - L->base) - 1);
    L->top -= n - 1;
  } else if (n == 0) {
    set_str(L->top, str_literal(L, ""));
    api_incr_top(L);
  }
  // n == 1: the value is its own concatenation.
}

LUA_API void* lua_newuserdata(lua_State* L, size_t size) {
  gc_check(L);
  UserdataObject* u = strtab_new_userdata(L, size, state_current_env(L));
  set_udata(L->top, u);
  api_incr_top(L);
  return udata_payload(u);
}

// Selects upvalue n of the function at funcindex: its slot in *val, and in
// *owner the object the slot lives in (the closure for C functions, the
// cell for script functions) for the write barrier.  Returns the name, or
// null when there is no such upvalue.
static const char* select_upvalue(lua_State* L, int funcindex, int n,
                                  TValue** val, GCObject** owner) {
  const TValue* fi = index_slot(L, funcindex);
  if (!val_isfunction(fi)) return nullptr;
  Closure* f = val_closure(fi);
  if (f->c.is_native) {
    if (n < 1 || n > f->c.upvalue_count) return nullptr;
    *val = &f->c.upvalues[n - 1];
    *owner = obj2gco(f);
    return "";
  }
  const Prototype* p = f->l.proto;
  if (n < 1 || n > p->upvalue_name_count) return nullptr;
  UpvalueCell* cell = f->l.cells[n - 1];
  *val = cell->target;
  *owner = obj2gco(cell);
  return str_data(p->upvalue_names[n - 1]);
}

LUA_API const char* lua_getupvalue(lua_State* L, int funcindex, int n) {
  TValue* val = nullptr;
  GCObject* owner = nullptr;
  const char* name = select_upvalue(L, funcindex, n, &val, &owner);
  if (name != nullptr) {
    set_obj(L->top, val);
    api_incr_top(L);
  }
  return name;
}

LUA_API const char* lua_setupvalue(lua_State* L, int funcindex, int n) {
  TValue* val = nullptr;
  GCObject* owner = nullptr;
  const char* name = select_upvalue(L, funcindex, n, &val, &owner);
  if (name != nullptr) {
    L->top--;
    set_obj(val, L->top);
    // A closed cell may be black while the closure that names it is still
    // white, so a script upvalue is guarded on its cell.  An open cell is
    // never black and its value lives on a stack, which the collector
    // traverses again before the sweep.
    gc_barrier(L, owner, L->top);
  }
  return name;
}

LUA_API int lua_gc(lua_State* L, int what, int data) {
  SharedState* g = G(L);
  switch (what) {
    case LUA_GCSTOP:
      g->gc_threshold = GC_THRESHOLD_STOPPED;
      return 0;
    case LUA_GCRESTART:
      g->gc_threshold = g->total_bytes;
      return 0;
    case LUA_GCCOLLECT:
      gc_full_cycle(L);
      return 0;
    case LUA_GCCOUNT:
      return (int)(g->total_bytes >> 10);
    case LUA_GCCOUNTB:
      return (int)(g->total_bytes & 0x3ff);
    case LUA_GCSTEP: {
      // A negative request converts to a huge amount: a step until the
      // cycle ends.
      size_t a = (size_t)data << 10;
      g->gc_threshold = a <= g->total_bytes ? g->total_bytes - a : 0;
      while (g->gc_threshold <= g->total_bytes) {
        gc_step(L);
        if (g->gc_phase == GC_PAUSE) return 1;  // the cycle finished
      }
      return 0;
    }
    case LUA_GCSETPAUSE: {
      int old = g->gc_pause;
      g->gc_pause = data;
      return old;
    }
    case LUA_GCSETSTEPMUL: {
      int old = g->gc_stepmul;
      g->gc_stepmul = data;
      return old;
    }
    case LUA_GCGEN:
      if (data > 0) g->gc_minormul = data;
      return gc_set_mode(L, true) ? LUA_GCGEN : LUA_GCINC;
    case LUA_GCINC:
      return gc_set_mode(L, false) ? LUA_GCGEN : LUA_GCINC;
    default:
      return -1;
  }
}
