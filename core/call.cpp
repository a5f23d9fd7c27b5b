// Calls, errors and coroutines.
//
// The control core of the runtime.  Errors travel as C++ exceptions whose
// payload is the innermost protected-call record (lua_longjmp): call_raise
// stores the status in the record and throws its address, and the catch-all
// of call_run_protected is the only handler, so every native frame between
// the raise and the protected call is unwound.  Foreign exceptions thrown by
// host code through a protected call end up in the same handler and are
// reported as status -1, with a message naming the exception.
//
// A call has two halves.  call_prepare pushes a CallFrame; for a script
// function it only sets up the registers and the caller runs the
// instruction loop, for a native function it runs the function and then
// call_finish moves the results to the called function's slot and pops the
// frame.  The instruction loop uses the same two halves for script-to-script
// calls, so those never recurse on the native stack; call_invoke, used by
// the C API and metamethods, wraps them with the C-call depth accounting.
//
// Coroutines are threads with their own stack and frames.  lua_resume runs
// the thread's body under its own protected run; lua_yield marks the thread
// suspended and unwinds to the resume by ordinary returns (a native
// function returns -1, the instruction loop sees the status and returns).
#include "core/call.h"

#include <stdint.h>
#include <stdlib.h>

#include <exception>

#include "chunk/chunk.h"
#include "compiler/parser.h"
#include "core/budget.h"
#include "core/debug.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/strings.h"
#include "core/table.h"
#include "interpreter/meta.h"
#include "interpreter/vm.h"

// ---------------------------------------------------------------------------
// Raising and protected runs

[[noreturn]] void call_raise(lua_State* L, int status) {
  if (L->catch_record != nullptr) {
    L->catch_record->status = status;
    throw L->catch_record;
  }
  // No protected call anywhere: give the host's panic function a look at
  // a sane thread, then end the process.
  L->status = (int8_t)status;
  if (G(L)->panic != nullptr) {
    call_reset_thread(L, status);
    G(L)->panic(L);
  }
  exit(EXIT_FAILURE);
}

// The error value of a foreign exception: its text for a std::exception,
// a fixed one for anything else.
static void push_foreign_message(lua_State* L, void* ud) {
  const char* what = static_cast<const char*>(ud);
  if (what != nullptr)
    obj_format(L, "C++ exception: %s", what);
  else
    obj_format(L, "C++ exception");
}

static int run_protected(lua_State* L, ProtectedFn f, void* ud, bool describe);

// The status of a foreign exception caught by a protected run.  With
// describe, its message is pushed as the error value while the exception
// (and the text it owns) is still alive.  Building the message can only
// fail for lack of memory, whose error value is fixed.
static int foreign_status(lua_State* L, bool describe, const char* what) {
  if (!describe) return STATUS_FOREIGN;
  if (run_protected(L, push_foreign_message, (void*)what, false) != 0)
    return LUA_ERRMEM;
  return STATUS_FOREIGN;
}

// Runs f under a new record.  Runs whose caller takes an error value off
// the stack describe foreign exceptions; the others (state creation, the
// finalizers of lua_close, the message push itself) only report them.
static int run_protected(lua_State* L, ProtectedFn f, void* ud, bool describe) {
  lua_longjmp record;
  record.status = 0;
  record.previous = L->catch_record;
  L->catch_record = &record;
  try {
    f(L, ud);
  } catch (lua_longjmp*) {
    // A raise aimed at this record has set its status; one aimed at a
    // record of another thread has not and counts as foreign here.
    if (record.status == 0)
      record.status = foreign_status(L, describe, nullptr);
  } catch (const std::exception& e) {
    if (record.status == 0)
      record.status = foreign_status(L, describe, e.what());
  } catch (...) {
    if (record.status == 0)
      record.status = foreign_status(L, describe, nullptr);
  }
  L->catch_record = record.previous;
  return record.status;
}

int call_run_protected(lua_State* L, ProtectedFn f, void* ud) {
  return run_protected(L, f, ud, false);
}

void call_set_error_value(lua_State* L, int status, StkId slot) {
  switch (status) {
    case LUA_ERRMEM:
      // Interned and fixed at state creation, so this allocates nothing.
      set_str(slot, str_literal(L, MEM_ERRMSG));
      break;
    case LUA_ERRERR:
      set_str(slot, str_literal(L, "error in error handling"));
      break;
    case BRINDLE_ERRBUDGET:
      // Fixed when the budget was armed (core/budget.cpp).
      set_str(slot, str_literal(L, BUDGET_ERRMSG));
      break;
    case LUA_ERRSYNTAX:
    case LUA_ERRRUN:
    case STATUS_FOREIGN:
      set_obj(slot, L->top - 1);
      break;
    default:
      break;
  }
  L->top = slot + 1;
}

// After an overflow the frame array is left above the limit; give the
// excess back once the frames in use fit again.
static void restore_frame_limit(lua_State* L) {
  if (L->frame_capacity > MAX_FRAMES) {
    int in_use = (int)(L->frame - L->frames);
    if (in_use + 1 < MAX_FRAMES) call_realloc_frames(L, MAX_FRAMES);
  }
}

void call_reset_thread(lua_State* L, int status) {
  L->frame = L->frames;
  L->base = L->frame->base;
  func_close(L, L->base);
  call_set_error_value(L, status, L->base);
  L->c_depth = L->c_depth_base;
  L->hooks_enabled = 1;
  restore_frame_limit(L);
  L->handler_slot = 0;
  L->catch_record = nullptr;
}

int call_protected(lua_State* L, ProtectedFn f, void* ud, ptrdiff_t oldtop,
                   ptrdiff_t errfunc) {
  uint16_t old_depth = L->c_depth;
  ptrdiff_t old_frame = L->frame - L->frames;
  uint8_t old_hooks = L->hooks_enabled;
  ptrdiff_t old_handler = L->handler_slot;
  L->handler_slot = errfunc;
  int status = run_protected(L, f, ud, true);
  if (status != 0) {
    StkId top = stack_restore(L, oldtop);
    StkId failed_top = L->top;
    func_close(L, top);
    call_set_error_value(L, status, top);
    // Whatever the failed run left above the error value (the parser's
    // prototypes among them) must not stay where registers can read it.
    for (StkId p = L->top; p < failed_top; p++) set_nil(p);
    L->c_depth = old_depth;
    L->frame = L->frames + old_frame;
    L->base = L->frame->base;
    L->resume_pc = L->frame->resume_pc;
    L->hooks_enabled = old_hooks;
    restore_frame_limit(L);
  }
  L->handler_slot = old_handler;
  return status;
}

void call_pass_budget(lua_State* L, int status) {
  if (status == BRINDLE_ERRBUDGET) call_raise(L, status);
}

[[noreturn]] void call_throw_error(lua_State* L) {
  if (L->handler_slot != 0) {
    call_ensure_stack(L, 1);
    StkId handler = stack_restore(L, L->handler_slot);
    if (!val_isfunction(handler)) call_raise(L, LUA_ERRERR);
    // handler(message): the message moves up one slot, the handler goes
    // below it, and its one result becomes the error value.
    set_obj(L->top, L->top - 1);
    set_obj(L->top - 1, handler);
    L->top++;
    call_invoke(L, L->top - 2, 1);
  }
  call_raise(L, LUA_ERRRUN);
}

// ---------------------------------------------------------------------------
// Stack and frame array

static inline StkId relocate(StkId p, uintptr_t old_stack, TValue* stack) {
  return reinterpret_cast<StkId>(reinterpret_cast<char*>(stack) +
                                 (reinterpret_cast<uintptr_t>(p) - old_stack));
}

void call_realloc_stack(lua_State* L, int newsize) {
  if (newsize < 0 || newsize > INT32_MAX - 1 - STACK_RESERVE) mem_too_big(L);
  int realsize = newsize + 1 + STACK_RESERVE;
  // The old address is only used as a number to move the pointers below.
  uintptr_t old = reinterpret_cast<uintptr_t>(L->stack);
  TValue* stack = static_cast<TValue*>(mem_realloc_array(
      L, L->stack, (size_t)L->stack_size, (size_t)realsize, sizeof(TValue)));
  // Fresh slots start as nil so that nothing ever reads garbage above top.
  for (int i = L->stack_size; i < realsize; i++) set_nil(stack + i);
  L->stack = stack;
  L->stack_size = realsize;
  L->stack_limit = stack + newsize;
  L->top = relocate(L->top, old, stack);
  for (GCObject* o = L->open_cells; o != nullptr; o = o->next) {
    UpvalueCell* cell = gco_cell(o);
    cell->target = relocate(cell->target, old, stack);
  }
  for (CallFrame* f = L->frames; f <= L->frame; f++) {
    f->top = relocate(f->top, old, stack);
    f->base = relocate(f->base, old, stack);
    f->func = relocate(f->func, old, stack);
  }
  L->base = relocate(L->base, old, stack);
}

void call_realloc_frames(lua_State* L, int newsize) {
  ptrdiff_t current = L->frame - L->frames;
  L->frames = static_cast<CallFrame*>(
      mem_realloc_array(L, L->frames, (size_t)L->frame_capacity,
                        (size_t)newsize, sizeof(CallFrame)));
  L->frame_capacity = newsize;
  L->frame = L->frames + current;
  L->frames_end = L->frames + newsize - 1;
}

void call_grow_stack(lua_State* L, int n) {
  if (n <= L->stack_size)
    call_realloc_stack(L, 2 * L->stack_size);
  else
    call_realloc_stack(L, L->stack_size + n);
}

static CallFrame* grow_frames(lua_State* L) {
  // Already past the limit: this is an overflow while handling one.
  if (L->frame_capacity > MAX_FRAMES) call_raise(L, LUA_ERRERR);
  call_realloc_frames(L, 2 * L->frame_capacity);
  if (L->frame_capacity > MAX_FRAMES) dbg_run_error(L, "stack overflow");
  return ++L->frame;
}

static inline CallFrame* next_frame(lua_State* L) {
  return L->frame == L->frames_end ? grow_frames(L) : ++L->frame;
}

// ---------------------------------------------------------------------------
// Hooks

void call_run_hook(lua_State* L, int event, int line) {
  lua_Hook hook = L->hook;
  if (hook == nullptr || !L->hooks_enabled) return;
  lua_Debug ar;
  ar.event = event;
  ar.currentline = line;
  ar.i_ci = event == LUA_HOOKTAILRET ? 0 : (int)(L->frame - L->frames);
  call_ensure_stack(L, LUA_MINSTACK);
  ptrdiff_t top = stack_save(L, L->top);
  ptrdiff_t frame_top = stack_save(L, L->frame->top);
  L->frame->top = L->top + LUA_MINSTACK;
  L->hooks_enabled = 0;  // no hooks inside a hook
  hook(L, &ar);
  L->hooks_enabled = 1;
  L->frame->top = stack_restore(L, frame_top);
  L->top = stack_restore(L, top);
}

// ---------------------------------------------------------------------------
// Call set-up and completion

// A non-function value is called through its __call metamethod, with the
// value itself as the first argument.
static StkId try_call_event(lua_State* L, StkId func) {
  const TValue* tm = meta_get_by_object(L, func, EV_CALL);
  if (!val_isfunction(tm)) dbg_type_error(L, func, "call");
  TValue handler = *tm;
  ptrdiff_t funcr = stack_save(L, func);
  call_ensure_stack(L, 1);
  func = stack_restore(L, funcr);
  for (StkId p = L->top; p > func; p--) set_obj(p, p - 1);
  L->top++;
  set_obj(func, &handler);
  return func;
}

// Moves the fixed parameters of a vararg call above the actual arguments,
// so the extra arguments stay below the new base where VARARG finds them.
static StkId adjust_varargs(lua_State* L, Prototype* p, int actual) {
  int nfixed = p->param_count;
  for (; actual < nfixed; actual++) set_nil(L->top++);
  TableObject* arg = nullptr;
  if (p->vararg_flags & VARARG_NEEDSARG) {
    // Old-style vararg: the extra arguments also go into the `arg' table.
    int nextra = actual - nfixed;
    gc_check(L);
    // The collector may shrink the stack; keep the room for the frame.
    call_ensure_stack(L, p->frame_size + nfixed);
    arg = tab_new(L, nextra, 1);
    StkId extra = L->top - nextra;
    for (int i = 0; i < nextra; i++)
      set_obj(tab_set_int(L, arg, i + 1), extra + i);
    set_num(tab_set_string(L, arg, str_literal(L, "n")), (lua_Number)nextra);
  }
  StkId fixed = L->top - actual;
  StkId base = L->top;
  for (int i = 0; i < nfixed; i++) {
    set_obj(L->top++, fixed + i);
    set_nil(fixed + i);
  }
  if (arg != nullptr) set_table(L->top++, arg);
  return base;
}

int call_prepare(lua_State* L, StkId func, int nresults) {
  if (!val_isfunction(func)) func = try_call_event(L, func);
  ptrdiff_t funcr = stack_save(L, func);
  Closure* cl = val_closure(func);
  L->frame->resume_pc = L->resume_pc;
  if (!cl->c.is_native) {
    Prototype* p = cl->l.proto;
    budget_charge(L, p->code_count);
    StkId base;
    if (!(p->vararg_flags & VARARG_ISVARARG)) {
      call_ensure_stack(L, p->frame_size);
      func = stack_restore(L, funcr);
      base = func + 1;
      if (L->top > base + p->param_count) L->top = base + p->param_count;
    } else {
      // The fixed parameters are copied above the arguments, so the frame
      // needs that many slots on top of its registers.
      call_ensure_stack(L, p->frame_size + p->param_count);
      func = stack_restore(L, funcr);
      base = adjust_varargs(L, p, (int)(L->top - func) - 1);
      func = stack_restore(L, funcr);
    }
    CallFrame* ci = next_frame(L);
    ci->func = func;
    L->base = ci->base = base;
    ci->top = base + p->frame_size;
    ci->resume_pc = p->code;
    ci->tail_calls = 0;
    ci->nresults = nresults;
    L->resume_pc = p->code;
    for (StkId st = L->top; st < ci->top; st++) set_nil(st);
    L->top = ci->top;
    if (L->hook_mask & LUA_MASKCALL) {
      // Hooks read the position as "after the current instruction".
      L->resume_pc++;
      call_run_hook(L, LUA_HOOKCALL, -1);
      // A call made by the hook saved the advanced position into this
      // frame; the function starts at its first instruction.
      ci->resume_pc = L->resume_pc = p->code;
    }
    return 0;
  }
  call_ensure_stack(L, LUA_MINSTACK);
  CallFrame* ci = next_frame(L);
  ci->func = stack_restore(L, funcr);
  L->base = ci->base = ci->func + 1;
  ci->top = L->top + LUA_MINSTACK;
  ci->tail_calls = 0;
  ci->nresults = nresults;
  if (L->hook_mask & LUA_MASKCALL) call_run_hook(L, LUA_HOOKCALL, -1);
  int n = val_closure(ci->func)->c.f(L);
  if (n < 0) return 2;  // yielded
  call_finish(L, L->top - n);
  return 1;
}

// Return hook, then one tail-return event per tail call the frame made.
static StkId run_return_hooks(lua_State* L, StkId firstresult) {
  ptrdiff_t fr = stack_save(L, firstresult);
  call_run_hook(L, LUA_HOOKRET, -1);
  if (frame_is_script(L->frame)) {
    while ((L->hook_mask & LUA_MASKRET) && L->frame->tail_calls > 0) {
      L->frame->tail_calls--;
      call_run_hook(L, LUA_HOOKTAILRET, -1);
    }
  }
  return stack_restore(L, fr);
}

int call_finish(lua_State* L, StkId firstresult) {
  if (L->hook_mask & LUA_MASKRET)
    firstresult = run_return_hooks(L, firstresult);
  CallFrame* ci = L->frame--;
  StkId res = ci->func;
  int wanted = ci->nresults;
  L->base = L->frame->base;
  L->resume_pc = L->frame->resume_pc;
  int i = wanted;
  for (; i != 0 && firstresult < L->top; i--) set_obj(res++, firstresult++);
  while (i-- > 0) set_nil(res++);
  L->top = res;
  return wanted - LUA_MULTRET;
}

void call_invoke(lua_State* L, StkId func, int nresults) {
  if (++L->c_depth >= MAX_C_DEPTH) {
    if (L->c_depth == MAX_C_DEPTH)
      dbg_run_error(L, "C stack overflow");
    else if (L->c_depth >= MAX_C_DEPTH + (MAX_C_DEPTH >> 3))
      call_raise(L, LUA_ERRERR);  // overflow while reporting the overflow
  }
  if (call_prepare(L, func, nresults) == 0) vm_run(L, 1);
  L->c_depth--;
  gc_check(L);
}

// ---------------------------------------------------------------------------
// Coroutines

static void resume_step(lua_State* L, void* ud) {
  StkId first_arg = static_cast<StkId>(ud);
  if (L->status == 0) {
    // First resume: the body and its arguments are on the stack.  A native
    // body has already completed or yielded when call_prepare returns.
    if (call_prepare(L, first_arg - 1, LUA_MULTRET) != 0) return;
  } else {
    L->status = 0;
    if (!frame_is_script(L->frame)) {
      // Suspended in lua_yield: the resume arguments are the results of
      // that native call.
      L->hook_yielded = 0;
      if (call_finish(L, first_arg)) L->top = L->frame->top;
    } else {
      // Suspended inside a hook: carry on with the interrupted instruction.
      L->base = L->frame->base;
    }
  }
  // A native body that yielded has now returned into the base frame, and
  // there is no script code left to run.
  if (frame_is_script(L->frame)) vm_run(L, (int)(L->frame - L->frames));
}

static void push_resume_message(lua_State* L, void* ud) {
  set_str(L->top, str_new(L, static_cast<const char*>(ud)));
  L->top++;
}

// Refuses a resume: the message is the thread's only value above its base.
static int resume_error(lua_State* L, const char* msg) {
  L->top = L->frame->base;
  int status = call_run_protected(L, push_resume_message, (void*)msg);
  if (status != 0) {
    L->top = L->frame->base;
    call_set_error_value(L, LUA_ERRMEM, L->top);
    return LUA_ERRMEM;
  }
  return LUA_ERRRUN;
}

LUA_API int lua_resume(lua_State* L, int narg) {
  if (L->status != LUA_YIELD && (L->status != 0 || L->frame != L->frames))
    return resume_error(L, "cannot resume non-suspended coroutine");
  if (L->c_depth >= MAX_C_DEPTH) return resume_error(L, "C stack overflow");
  L->c_depth_base = ++L->c_depth;
  int status = run_protected(L, resume_step, L->top - narg, true);
  if (status != 0) {
    // The coroutine is dead; its error value is left on top of its stack.
    L->status = (int8_t)status;
    call_set_error_value(L, status, L->top);
    L->frame->top = L->top;
  } else {
    status = L->status;
  }
  L->c_depth--;
  return status;
}

LUA_API int lua_yield(lua_State* L, int nresults) {
  if (L->c_depth > L->c_depth_base)
    dbg_run_error(L, "attempt to yield across metamethod/C-call boundary");
  L->base = L->top - nresults;  // the yielded values
  L->status = LUA_YIELD;
  return -1;
}

// ---------------------------------------------------------------------------
// Protected parser

struct ParseJob {
  InputStream* z;
  GrowBuffer buff;
  const char* name;
};

static void parse_step(lua_State* L, void* ud) {
  ParseJob* job = static_cast<ParseJob*>(ud);
  InputStream* z = job->z;
  int c = stream_lookahead(z);
  gc_check(L);
  if (stream_lookahead16(z) == 0xFEFF) {
    // FF FE: UTF-16LE text.  The mark itself is not part of the source.
    stream_getc(z);
    stream_getc(z);
    z->is_wide = 1;
  }
  if (G(L)->loadnotify != nullptr) G(L)->loadnotify(L, job->name);
  Prototype* p = c == LUA_SIGNATURE[0]
                     ? chunk_undump(L, z, &job->buff, job->name)
                     : parse_chunk(L, z, &job->buff, job->name);
  Closure* cl = func_new_script(L, p->nups, state_globals(L));
  cl->l.proto = p;
  for (int i = 0; i < p->nups; i++) cl->l.cells[i] = func_new_cell(L);
  set_closure(L->top, cl);
  call_incr_top(L);
}

int call_protected_parse(lua_State* L, InputStream* z, const char* name) {
  ParseJob job;
  job.z = z;
  job.name = name;
  buffer_init(&job.buff);
  int status = call_protected(L, parse_step, &job, stack_save(L, L->top),
                              L->handler_slot);
  buffer_free(L, &job.buff);
  return status;
}
