// The debug interface of the C API (stack levels, function information,
// local variables, hooks) and the wording of run-time errors.
//
// Error messages name the offending value when they can: the register that
// held it is traced back through the running function's code with the
// verifier's symbolic execution to the instruction that last set it, which
// tells whether it came from a global, a field, a method lookup, an upvalue
// or a local variable.
//
// Everything here may be handed frames of loaded chunks, so indices taken
// from the caller or from debug information are checked against the frame
// and the prototype before any slot is touched.
#include <string.h>

#include "compiler/opcodes.h"
#include "core/call.h"
#include "core/debug.h"
#include "core/func.h"
#include "core/table.h"
#include "core/verify.h"

// ---------------------------------------------------------------------------
// Position of a frame

static inline const Prototype* frame_proto(const CallFrame* ci) {
  return frame_closure(ci)->l.proto;
}

int dbg_current_pc(lua_State* L, CallFrame* ci) {
  if (!frame_is_script(ci)) return -1;
  // The running frame's position lives in the thread until it calls out.
  if (ci == L->frame) ci->resume_pc = L->resume_pc;
  return (int)(ci->resume_pc - frame_proto(ci)->code) - 1;
}

int dbg_current_line(lua_State* L, CallFrame* ci) {
  int pc = dbg_current_pc(L, ci);
  if (pc < 0) return -1;
  const Prototype* p = frame_proto(ci);
  if (pc >= p->line_info_count) return 0;  // no line information
  return p->line_info[pc];
}

static const char* source_of(const Prototype* p) {
  return p->source != nullptr ? str_data(p->source) : "=?";
}

// ---------------------------------------------------------------------------
// Naming values by tracing the code

static const char* constant_name(const Prototype* p, int c) {
  if (rk_is_const(c) && rk_index(c) < p->constant_count) {
    const TValue* o = &p->constants[rk_index(c)];
    if (val_isstring(o)) return str_data(val_str(o));
  }
  return "?";
}

// The kind of name ("local", "global", "field", "upvalue", "method") of the
// value in register reg of script frame ci at its current instruction, with
// the name in *name; null when there is none.
static const char* object_name(lua_State* L, CallFrame* ci, int reg,
                               const char** name) {
  if (!frame_is_script(ci)) return nullptr;
  const Prototype* p = frame_proto(ci);
  int pc = dbg_current_pc(L, ci);
  if (pc < 0 || pc >= p->code_count) return nullptr;
  for (;;) {
    *name = func_local_name(p, reg + 1, pc);
    if (*name != nullptr) return "local";
    Instruction i = vrf_trace_register(p, pc, reg);
    switch (instr_op(i)) {
      case OP_GETGLOBAL: {
        int g = instr_bx(i);
        if (g < p->constant_count && val_isstring(&p->constants[g])) {
          *name = str_data(val_str(&p->constants[g]));
          return "global";
        }
        return nullptr;
      }
      case OP_MOVE: {
        int a = instr_a(i), b = instr_b(i);
        if (b < a) {
          reg = b;  // the value was copied from a lower register
          continue;
        }
        return nullptr;
      }
      case OP_GETTABLE:
        *name = constant_name(p, instr_c(i));
        return "field";
      case OP_GETUPVAL: {
        int b = instr_b(i);
        *name = (p->upvalue_names != nullptr && b < p->upvalue_name_count &&
                 p->upvalue_names[b] != nullptr)
                    ? str_data(p->upvalue_names[b])
                    : "?";
        return "upvalue";
      }
      case OP_SELF:
        *name = constant_name(p, instr_c(i));
        return "method";
      default:
        return nullptr;
    }
  }
}

// The name under which the function of frame ci was called, found from the
// calling instruction of the frame below.
static const char* function_name(lua_State* L, CallFrame* ci,
                                 const char** name) {
  if (frame_is_script(ci) && ci->tail_calls > 0) return nullptr;
  if (ci <= L->frames) return nullptr;
  CallFrame* caller = ci - 1;
  if (!frame_is_script(caller)) return nullptr;
  const Prototype* p = frame_proto(caller);
  int pc = dbg_current_pc(L, caller);
  if (pc < 0 || pc >= p->code_count) return nullptr;
  Instruction i = p->code[pc];
  switch (instr_op(i)) {
    case OP_CALL:
    case OP_TAILCALL:
    case OP_TFORLOOP:
      return object_name(L, caller, instr_a(i), name);
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Run-time errors

void dbg_add_position(lua_State* L, const char* msg) {
  CallFrame* ci = L->frame;
  if (!frame_is_script(ci)) return;
  char label[LUA_IDSIZE];
  obj_chunk_label(label, source_of(frame_proto(ci)), LUA_IDSIZE);
  obj_format(L, "%s:%d: %s", label, dbg_current_line(L, ci), msg);
}

void dbg_error_message(lua_State* L) {
  if (L->handler_slot != 0) {
    StkId errfunc = stack_restore(L, L->handler_slot);
    if (!val_isfunction(errfunc)) call_raise(L, LUA_ERRERR);
    // Call the handler with the message; its result is the error value.
    set_obj(L->top, L->top - 1);
    set_obj(L->top - 1, errfunc);
    call_incr_top(L);
    call_invoke(L, L->top - 2, 1);
  }
  call_raise(L, LUA_ERRRUN);
}

void dbg_run_error(lua_State* L, const char* fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char* msg = obj_formatv(L, fmt, argp);
  va_end(argp);
  dbg_add_position(L, msg);
  dbg_error_message(L);
}

static bool in_running_frame(lua_State* L, const TValue* o) {
  uintptr_t p = reinterpret_cast<uintptr_t>(o);
  return p >= reinterpret_cast<uintptr_t>(L->frame->base) &&
         p < reinterpret_cast<uintptr_t>(L->frame->top);
}

void dbg_type_error(lua_State* L, const TValue* o, const char* op) {
  const char* name = nullptr;
  const char* kind = nullptr;
  const char* type = obj_typename(val_tag(o));
  if (in_running_frame(L, o))
    kind = object_name(L, L->frame, (int)(o - L->frame->base), &name);
  if (kind != nullptr)
    dbg_run_error(L, "attempt to %s %s '%s' (a %s value)", op, kind, name,
                  type);
  dbg_run_error(L, "attempt to %s a %s value", op, type);
}

void dbg_concat_error(lua_State* L, StkId p1, StkId p2) {
  if (val_isstring(p1) || val_isnumber(p1)) p1 = p2;
  dbg_type_error(L, p1, "concatenate");
}

void dbg_arith_error(lua_State* L, const TValue* p1, const TValue* p2) {
  TValue scratch;
  if (obj_tonumber(p1, &scratch) == nullptr) p2 = p1;  // first is the culprit
  dbg_type_error(L, p2, "perform arithmetic on");
}

void dbg_order_error(lua_State* L, const TValue* p1, const TValue* p2) {
  const char* t1 = obj_typename(val_tag(p1));
  const char* t2 = obj_typename(val_tag(p2));
  if (strcmp(t1, t2) == 0)
    dbg_run_error(L, "attempt to compare two %s values", t1);
  dbg_run_error(L, "attempt to compare %s with %s", t1, t2);
}

// ---------------------------------------------------------------------------
// Hooks

LUA_API int lua_sethook(lua_State* L, lua_Hook func, int mask, int count) {
  if (func == nullptr || mask == 0) {
    mask = 0;
    func = nullptr;
  }
  L->hook = func;
  L->hook_interval = count;
  L->hook_countdown = count;
  L->hook_mask = (uint8_t)mask;
  return 1;
}

LUA_API lua_Hook lua_gethook(lua_State* L) { return L->hook; }

LUA_API int lua_gethookmask(lua_State* L) { return L->hook_mask; }

LUA_API int lua_gethookcount(lua_State* L) { return L->hook_interval; }

// ---------------------------------------------------------------------------
// Stack levels and function information

LUA_API int lua_getstack(lua_State* L, int level, lua_Debug* ar) {
  if (level < 0) return 0;  // only the walk below can pass a lost level
  CallFrame* ci = L->frame;
  for (; level > 0 && ci > L->frames; ci--) {
    level--;
    if (frame_is_script(ci)) level -= ci->tail_calls;  // lost levels
  }
  if (level == 0 && ci > L->frames) {
    ar->i_ci = (int)(ci - L->frames);
    return 1;
  }
  if (level < 0) {  // the level was replaced by a tail call
    ar->i_ci = 0;
    return 1;
  }
  return 0;
}

// The frame an activation record designates, or null when it designates
// none (a lost tail call) or no longer exists.
static CallFrame* record_frame(lua_State* L, const lua_Debug* ar) {
  if (ar->i_ci <= 0 || ar->i_ci > L->frame - L->frames) return nullptr;
  return L->frames + ar->i_ci;
}

static void info_tail_call(lua_Debug* ar) {
  ar->name = ar->namewhat = "";
  ar->what = "tail";
  ar->currentline = ar->linedefined = ar->lastlinedefined = -1;
  ar->source = "=(tail call)";
  obj_chunk_label(ar->short_src, ar->source, LUA_IDSIZE);
  ar->nups = 0;
}

static void info_source(lua_Debug* ar, const Closure* f) {
  if (f->c.is_native) {
    ar->source = "=[C]";
    ar->linedefined = -1;
    ar->lastlinedefined = -1;
    ar->what = "C";
  } else {
    const Prototype* p = f->l.proto;
    ar->source = source_of(p);
    ar->linedefined = p->linedefined;
    ar->lastlinedefined = p->lastlinedefined;
    ar->what = p->linedefined == 0 ? "main" : "Lua";
  }
  obj_chunk_label(ar->short_src, ar->source, LUA_IDSIZE);
}

// Pushes a table whose keys are the lines that have code, or nil.
static void push_active_lines(lua_State* L, const Closure* f) {
  call_ensure_stack(L, 1);
  if (f == nullptr || f->c.is_native) {
    set_nil(L->top);
    L->top++;
    return;
  }
  const Prototype* p = f->l.proto;
  TableObject* t = tab_new(L, 0, 0);
  set_table(L->top, t);
  L->top++;  // anchored while it fills
  for (int j = 0; j < p->line_info_count; j++)
    set_bool(tab_set_int(L, t, p->line_info[j]), 1);
}

LUA_API int lua_getinfo(lua_State* L, const char* what, lua_Debug* ar) {
  Closure* f = nullptr;
  CallFrame* ci = nullptr;
  if (*what == '>') {
    StkId func = L->top - 1;
    if (val_isfunction(func)) f = val_closure(func);
    what++;
    L->top--;
  } else {
    ci = record_frame(L, ar);
    if (ci != nullptr && val_isfunction(ci->func)) f = val_closure(ci->func);
  }
  int status = 1;
  if (f == nullptr) {
    info_tail_call(ar);
  } else {
    for (const char* w = what; *w != '\0'; w++) {
      switch (*w) {
        case 'S':
          info_source(ar, f);
          break;
        case 'l':
          ar->currentline = ci != nullptr ? dbg_current_line(L, ci) : -1;
          break;
        case 'u':
          ar->nups = f->c.upvalue_count;
          break;
        case 'n':
          ar->namewhat =
              ci != nullptr ? function_name(L, ci, &ar->name) : nullptr;
          if (ar->namewhat == nullptr) {
            ar->namewhat = "";
            ar->name = nullptr;
          }
          break;
        case 'L':
        case 'f':
          break;
        default:
          status = 0;
      }
    }
  }
  if (strchr(what, 'f') != nullptr) {
    call_ensure_stack(L, 1);
    if (f != nullptr)
      set_closure(L->top, f);
    else
      set_nil(L->top);
    L->top++;
  }
  if (strchr(what, 'L') != nullptr) push_active_lines(L, f);
  return status;
}

// ---------------------------------------------------------------------------
// Local variables

// The name of slot n of frame ci: a named local when the debug information
// has one active there, else "(*temporary)" for any slot the frame owns.
// Named or not, n must lie within the frame's slots.
static const char* find_local(lua_State* L, CallFrame* ci, int n) {
  StkId limit = (ci == L->frame) ? L->top : (ci + 1)->func;
  if (n < 1 || limit - ci->base < n) return nullptr;
  if (frame_is_script(ci)) {
    const char* name =
        func_local_name(frame_proto(ci), n, dbg_current_pc(L, ci));
    if (name != nullptr) return name;
  }
  return "(*temporary)";
}

LUA_API const char* lua_getlocal(lua_State* L, const lua_Debug* ar, int n) {
  CallFrame* ci = record_frame(L, ar);
  if (ci == nullptr) return nullptr;
  const char* name = find_local(L, ci, n);
  if (name != nullptr) {
    set_obj(L->top, ci->base + (n - 1));
    L->top++;
  }
  return name;
}

LUA_API const char* lua_setlocal(lua_State* L, const lua_Debug* ar, int n) {
  CallFrame* ci = record_frame(L, ar);
  const char* name = ci != nullptr ? find_local(L, ci, n) : nullptr;
  L->top--;
  if (name != nullptr) set_obj(ci->base + (n - 1), L->top);
  return name;
}
