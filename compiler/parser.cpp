// Recursive-descent parser.  Every construct is handed to the code
// generator the moment it is recognised; the only state kept across
// constructs is the per-function FuncState and the chain of BlockScopes on
// the native stack.
//
// Loops are two nested blocks: the loop block (is_loop) collects `break`
// jumps, and the body block directly inside it holds the body's locals and
// collects `continue` jumps.  Leaving a block lands its continue jumps
// before the block's CLOSE and its break jumps after it.
#include "compiler/parser.h"

#include "compiler/codegen.h"
#include "core/call.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/strings.h"
#include "core/table.h"

#define PARSE_MAX_ENTRIES 2147483645
#define UNARY_PRIORITY 8

// Assignment targets, chained on the native stack from the last one back.
struct AssignTarget {
  AssignTarget* prev;
  ExpDesc v;
};

// State of one table constructor.
struct ConsControl {
  ExpDesc v;    // last list item read
  ExpDesc* t;   // the table
  int nh;       // hash items
  int na;       // list items
  int tostore;  // list items waiting for a SETLIST
};

static void statement_list(ScanState* ls);
static void expr(ScanState* ls, ExpDesc* v);
static void parse_constructor(ScanState* ls, ExpDesc* t);

// ---------------------------------------------------------------------------
// Token helpers and errors

static inline LocalVarInfo& local_info(FuncState* fs, int i) {
  return fs->f->local_vars[fs->actvar[i]];
}

[[noreturn]] static void error_expected(ScanState* ls, int token) {
  lex_syntax_error(
      ls, obj_format(ls->L, "'%s' expected", lex_token_text(ls, token)));
}

[[noreturn]] static void error_limit(FuncState* fs, int limit,
                                     const char* what) {
  const char* msg =
      (fs->f->linedefined == 0)
          ? obj_format(fs->L, "main function has more than %d %s", limit, what)
          : obj_format(fs->L, "function at line %d has more than %d %s",
                       fs->f->linedefined, limit, what);
  lex_error(fs->ls, msg, 0);
}

static void check_limit(FuncState* fs, int v, int limit, const char* what) {
  if (v > limit) error_limit(fs, limit, what);
}

static bool test_next(ScanState* ls, int c) {
  if (ls->t.token != c) return false;
  lex_next(ls);
  return true;
}

static void check(ScanState* ls, int c) {
  if (ls->t.token != c) error_expected(ls, c);
}

static void check_next(ScanState* ls, int c) {
  check(ls, c);
  lex_next(ls);
}

static void check_condition(ScanState* ls, bool c, const char* msg) {
  if (!c) lex_syntax_error(ls, msg);
}

// Closing token `what` of a construct opened by `who` on line `where`.
static void check_match(ScanState* ls, int what, int who, int where) {
  if (test_next(ls, what)) return;
  if (where == ls->linenumber) error_expected(ls, what);
  lex_syntax_error(
      ls, obj_format(ls->L, "'%s' expected (to close '%s' at line %d)",
                     lex_token_text(ls, what), lex_token_text(ls, who), where));
}

// `continue` is reserved only as a statement: wherever the grammar needs a
// name, or an expression begins, it is read as an ordinary name, so 5.1
// code that uses it as a variable or field still compiles.
static bool is_name(int token) {
  return token == TK_NAME || token == TK_CONTINUE;
}

static StringObject* check_name(ScanState* ls) {
  if (!is_name(ls->t.token)) error_expected(ls, TK_NAME);
  StringObject* ts = ls->t.seminfo.ts;
  lex_next(ls);
  return ts;
}

static void init_string(ScanState* ls, ExpDesc* e, StringObject* s) {
  exp_init(e, XK_CONST, code_string_constant(ls->fs, s));
}

static void name_constant(ScanState* ls, ExpDesc* e) {
  init_string(ls, e, check_name(ls));
}

static bool block_follow(int token) {
  switch (token) {
    case TK_ELSE:
    case TK_ELSEIF:
    case TK_END:
    case TK_UNTIL:
    case TK_EOS:
      return true;
    default:
      return false;
  }
}

// Nesting of statement lists and expressions counts against the C-call
// depth so that deeply nested text cannot exhaust the native stack.
static void enter_level(ScanState* ls) {
  if (++ls->L->c_depth > MAX_C_DEPTH)
    lex_error(ls, "chunk has too many syntax levels", 0);
}

static void leave_level(ScanState* ls) { ls->L->c_depth--; }

// ---------------------------------------------------------------------------
// Local variables and upvalues

static int register_local(ScanState* ls, StringObject* name) {
  FuncState* fs = ls->fs;
  Prototype* f = fs->f;
  int oldsize = f->local_var_count;
  mem_grow_vector(ls->L, f->local_vars, fs->nlocvars, f->local_var_count,
                  LocalVarInfo, PARSE_MAX_LOCAL_RECORDS,
                  "too many local variables");
  while (oldsize < f->local_var_count)
    f->local_vars[oldsize++].var_name = nullptr;
  f->local_vars[fs->nlocvars].var_name = name;
  gc_barrier_obj(ls->L, obj2gco(f), obj2gco(name));
  return fs->nlocvars++;
}

// Declares the n-th of a group of new locals; it becomes visible with
// adjust_locals.
static void new_local(ScanState* ls, StringObject* name, int n) {
  FuncState* fs = ls->fs;
  check_limit(fs, fs->nactvar + n + 1, PARSE_MAX_LOCALS, "local variables");
  fs->actvar[fs->nactvar + n] = (uint16_t)register_local(ls, name);
}

static void new_local_literal(ScanState* ls, const char* name, size_t len,
                              int n) {
  new_local(ls, lex_new_string(ls, name, len), n);
}
#define NEW_LOCAL_LITERAL(ls, s, n) \
  new_local_literal(ls, "" s, sizeof(s) - 1, n)

static void adjust_locals(ScanState* ls, int nvars) {
  FuncState* fs = ls->fs;
  fs->nactvar = (uint8_t)(fs->nactvar + nvars);
  for (; nvars; nvars--) local_info(fs, fs->nactvar - nvars).start_pc = fs->pc;
}

static void remove_locals(ScanState* ls, int tolevel) {
  FuncState* fs = ls->fs;
  while (fs->nactvar > tolevel) local_info(fs, --fs->nactvar).end_pc = fs->pc;
}

static int index_upvalue(FuncState* fs, StringObject* name, ExpDesc* v) {
  Prototype* f = fs->f;
  for (int i = 0; i < f->nups; i++) {
    if (fs->upvalues[i].k == v->k && fs->upvalues[i].info == v->u.s.info)
      return i;
  }
  check_limit(fs, f->nups + 1, PARSE_MAX_UPVALUES, "upvalues");
  int oldsize = f->upvalue_name_count;
  mem_grow_vector(fs->L, f->upvalue_names, f->nups, f->upvalue_name_count,
                  StringObject*, PARSE_MAX_ENTRIES, "");
  while (oldsize < f->upvalue_name_count) f->upvalue_names[oldsize++] = nullptr;
  f->upvalue_names[f->nups] = name;
  gc_barrier_obj(fs->L, obj2gco(f), obj2gco(name));
  fs->upvalues[f->nups].k = (uint8_t)v->k;
  fs->upvalues[f->nups].info = (uint8_t)v->u.s.info;
  return f->nups++;
}

static int search_local(FuncState* fs, StringObject* n) {
  for (int i = fs->nactvar - 1; i >= 0; i--) {
    if (n == local_info(fs, i).var_name) return i;
  }
  return -1;
}

// Marks the block that declared the local in register `level` as captured.
static void mark_upvalue(FuncState* fs, int level) {
  BlockScope* bl = fs->bl;
  while (bl && bl->nactvar > level) bl = bl->previous;
  if (bl) bl->upval = 1;
}

// A `continue` lands at the start of an `until` condition; locals declared
// after it may not have been initialised there, so naming them is refused.
[[noreturn]] static void error_skipped_local(FuncState* fs, StringObject* n) {
  ScanState* ls = fs->ls;
  int line = 0;
  for (BlockScope* bl = fs->bl; bl; bl = bl->previous) {
    if (bl->continue_list != JUMP_NONE) {
      line = fs->f->line_info[bl->continue_list];
      break;
    }
  }
  ls->linenumber = ls->lastline;
  lex_error(ls,
            obj_format(ls->L,
                       "use of variable '%s' is not permitted in this context "
                       "as its initialisation could have been skipped by the "
                       "'continue' statement on line %d",
                       str_data(n), line),
            0);
}

static ExpKind resolve_aux(FuncState* fs, StringObject* n, ExpDesc* var,
                           bool base) {
  if (fs == nullptr) {  // no function has it: a global
    exp_init(var, XK_GLOBAL, REG_NONE);
    return XK_GLOBAL;
  }
  int v = search_local(fs, n);
  if (v >= 0) {
    if (v >= fs->continue_limit) error_skipped_local(fs, n);
    exp_init(var, XK_LOCAL, v);
    if (!base) mark_upvalue(fs, v);
    return XK_LOCAL;
  }
  if (resolve_aux(fs->prev, n, var, false) == XK_GLOBAL) return XK_GLOBAL;
  var->u.s.info = index_upvalue(fs, n, var);
  var->k = XK_UPVAL;
  return XK_UPVAL;
}

static void resolve_name(ScanState* ls, StringObject* name, ExpDesc* var) {
  FuncState* fs = ls->fs;
  if (resolve_aux(fs, name, var, true) == XK_GLOBAL)
    var->u.s.info = code_string_constant(fs, name);
}

static void parse_resolve_name(ScanState* ls, ExpDesc* var) {
  resolve_name(ls, check_name(ls), var);
}

// Makes nvars targets out of nexps values; e is the last value.
static void adjust_assign(ScanState* ls, int nvars, int nexps, ExpDesc* e) {
  FuncState* fs = ls->fs;
  int extra = nvars - nexps;
  if (exp_has_multret(e->k)) {
    extra++;  // the call itself provides one of them
    if (extra < 0) extra = 0;
    code_set_returns(fs, e, extra);
    if (extra > 1) code_reserve_regs(fs, extra - 1);
  } else {
    if (e->k != XK_VOID) code_exp2nextreg(fs, e);
    if (extra > 0) {
      int reg = fs->freereg;
      code_reserve_regs(fs, extra);
      code_nil(fs, reg, extra);
    }
  }
}

// ---------------------------------------------------------------------------
// Blocks

static void enter_block(FuncState* fs, BlockScope* bl, bool is_loop) {
  bl->break_list = JUMP_NONE;
  bl->continue_list = JUMP_NONE;
  bl->is_loop = is_loop;
  bl->nactvar = fs->nactvar;
  bl->nactvar_continue = fs->nactvar;
  bl->upval = 0;
  bl->previous = fs->bl;
  fs->bl = bl;
}

static void leave_block(FuncState* fs) {
  BlockScope* bl = fs->bl;
  fs->bl = bl->previous;
  remove_locals(fs->ls, bl->nactvar);
  code_patch_to_here(fs, bl->continue_list);
  if (bl->upval) code_abc(fs, OP_CLOSE, bl->nactvar, 0, 0);
  fs->freereg = fs->nactvar;
  code_patch_to_here(fs, bl->break_list);
}

// ---------------------------------------------------------------------------
// Functions

void parse_open_function(ScanState* ls, FuncState* fs) {
  lua_State* L = ls->L;
  Prototype* f = func_new_proto(L);
  fs->f = f;
  f->source = ls->source;
  f->frame_size = 2;  // registers 0 and 1 are always valid
  call_ensure_stack(L, 2);
  set_proto(L->top, f);  // keep the prototype and its constants alive
  L->top++;
  fs->h = tab_new(L, 0, 0);
  set_table(L->top, fs->h);
  L->top++;
  fs->prev = ls->fs;
  fs->ls = ls;
  fs->L = L;
  fs->bl = nullptr;
  fs->pc = 0;
  fs->lasttarget = -1;
  fs->jpc = JUMP_NONE;
  fs->freereg = 0;
  fs->nk = 0;
  fs->np = 0;
  fs->continue_limit = PARSE_NO_CONTINUE_LIMIT;
  fs->nlocvars = 0;
  fs->nactvar = 0;
  ls->fs = fs;
}

void parse_close_function(ScanState* ls) {
  lua_State* L = ls->L;
  FuncState* fs = ls->fs;
  Prototype* f = fs->f;
  remove_locals(ls, 0);
  code_return(fs, 0, 0);  // the final return
  mem_resize_array(L, f->code, f->code_count, fs->pc, Instruction);
  f->code_count = fs->pc;
  mem_resize_array(L, f->line_info, f->line_info_count, fs->pc, int);
  f->line_info_count = fs->pc;
  mem_resize_array(L, f->constants, f->constant_count, fs->nk, TValue);
  f->constant_count = fs->nk;
  mem_resize_array(L, f->children, f->child_count, fs->np, Prototype*);
  f->child_count = fs->np;
  mem_resize_array(L, f->local_vars, f->local_var_count, fs->nlocvars,
                   LocalVarInfo);
  f->local_var_count = fs->nlocvars;
  mem_resize_array(L, f->upvalue_names, f->upvalue_name_count, f->nups,
                   StringObject*);
  f->upvalue_name_count = f->nups;
  ls->fs = fs->prev;
  // Clear the anchors as they are popped: registers of a running script
  // may later read these slots, and a prototype must never be seen there.
  L->top -= 2;
  set_nil(L->top);
  set_nil(L->top + 1);
  // The current token was anchored in the function just finished, whose
  // lookup table is no longer reachable: anchor it in the enclosing one.
  if (ls->fs) {
    if (ls->t.token == TK_NAME || ls->t.token == TK_STRING) {
      StringObject* ts = ls->t.seminfo.ts;
      lex_new_string(ls, str_data(ts), ts->len);
    } else if (ls->t.token == TK_WSTRING) {
      WStringObject* ws = ls->t.seminfo.wts;
      lex_new_wstring(ls, wstr_data(ws), ws->len);
    }
  }
}

// Adds the finished child prototype to the enclosing function while it is
// still anchored on the stack.
static void add_child(ScanState* ls, FuncState* child) {
  FuncState* fs = child->prev;
  Prototype* f = fs->f;
  int oldsize = f->child_count;
  mem_grow_vector(ls->L, f->children, fs->np, f->child_count, Prototype*,
                  PARSE_MAX_CHILDREN, "constant table overflow");
  while (oldsize < f->child_count) f->children[oldsize++] = nullptr;
  f->children[fs->np++] = child->f;
  gc_barrier_obj(ls->L, obj2gco(f), obj2gco(child->f));
}

static void push_closure(ScanState* ls, FuncState* child, ExpDesc* v) {
  FuncState* fs = ls->fs;
  exp_init(v, XK_RELOC, code_abx(fs, OP_CLOSURE, 0, fs->np - 1));
  for (int i = 0; i < child->f->nups; i++) {
    OpCode o = (child->upvalues[i].k == XK_LOCAL) ? OP_MOVE : OP_GETUPVAL;
    code_abc(fs, o, 0, child->upvalues[i].info, 0);
  }
}

static void parameter_list(ScanState* ls) {
  FuncState* fs = ls->fs;
  Prototype* f = fs->f;
  int nparams = 0;
  f->vararg_flags = 0;
  if (ls->t.token != ')') {
    do {
      switch (ls->t.token) {
        case TK_NAME:
        case TK_CONTINUE:
          new_local(ls, check_name(ls), nparams++);
          break;
        case TK_DOTS:
          lex_next(ls);
          // `...` also declares the compatibility table `arg`, built at
          // call time unless the body uses `...` itself.
          NEW_LOCAL_LITERAL(ls, "arg", nparams++);
          f->vararg_flags = VARARG_HASARG | VARARG_NEEDSARG | VARARG_ISVARARG;
          break;
        default:
          lex_syntax_error(ls, "<name> or '...' expected");
      }
    } while (!f->vararg_flags && test_next(ls, ','));
  }
  adjust_locals(ls, nparams);
  f->param_count = (uint8_t)(fs->nactvar - (f->vararg_flags & VARARG_HASARG));
  code_reserve_regs(fs, fs->nactvar);
}

static void body(ScanState* ls, ExpDesc* e, bool needself, int line) {
  FuncState new_fs;
  parse_open_function(ls, &new_fs);
  new_fs.f->linedefined = line;
  check_next(ls, '(');
  if (needself) {
    NEW_LOCAL_LITERAL(ls, "self", 0);
    adjust_locals(ls, 1);
  }
  parameter_list(ls);
  check_next(ls, ')');
  statement_list(ls);
  new_fs.f->lastlinedefined = ls->linenumber;
  check_match(ls, TK_END, TK_FUNCTION, line);
  add_child(ls, &new_fs);
  parse_close_function(ls);
  push_closure(ls, &new_fs, e);
}

// ---------------------------------------------------------------------------
// Expressions

static int expr_list(ScanState* ls, ExpDesc* v) {
  int n = 1;
  expr(ls, v);
  while (test_next(ls, ',')) {
    code_exp2nextreg(ls->fs, v);
    expr(ls, v);
    n++;
  }
  return n;
}

static void func_args(ScanState* ls, ExpDesc* f) {
  FuncState* fs = ls->fs;
  ExpDesc args;
  int line = ls->linenumber;
  switch (ls->t.token) {
    case '(':
      if (line != ls->lastline)
        lex_syntax_error(ls,
                         "ambiguous syntax (function call x new statement)");
      lex_next(ls);
      if (ls->t.token == ')') {
        args.k = XK_VOID;
      } else {
        expr_list(ls, &args);
        code_set_multret(fs, &args);
      }
      check_match(ls, ')', '(', line);
      break;
    case '{':
      parse_constructor(ls, &args);
      break;
    case TK_STRING:
      init_string(ls, &args, ls->t.seminfo.ts);
      lex_next(ls);
      break;
    case TK_WSTRING:
      exp_init(&args, XK_CONST, code_wstring_constant(fs, ls->t.seminfo.wts));
      lex_next(ls);
      break;
    default:
      lex_syntax_error(ls, "function arguments expected");
  }
  int base = f->u.s.info;  // the function's register
  int nparams;
  if (exp_has_multret(args.k)) {
    nparams = CODE_MULTRET;  // arguments run to the stack top
  } else {
    if (args.k != XK_VOID) code_exp2nextreg(fs, &args);
    nparams = fs->freereg - (base + 1);
  }
  exp_init(f, XK_CALL, code_abc(fs, OP_CALL, base, nparams + 1, 2));
  code_fix_line(fs, line);
  fs->freereg = base + 1;  // the call leaves one result unless adjusted
}

static void primary_expr(ScanState* ls, ExpDesc* v) {
  switch (ls->t.token) {
    case '(': {
      int line = ls->linenumber;
      lex_next(ls);
      expr(ls, v);
      check_match(ls, ')', '(', line);
      code_discharge_vars(ls->fs, v);  // a parenthesised call gives one value
      return;
    }
    case TK_NAME:
    case TK_CONTINUE:
      parse_resolve_name(ls, v);
      return;
    default:
      lex_syntax_error(ls, "unexpected symbol");
  }
}

static void field_selector(ScanState* ls, ExpDesc* v) {
  ExpDesc key;
  code_exp2anyreg(ls->fs, v);
  lex_next(ls);  // skip the dot or colon
  name_constant(ls, &key);
  code_indexed(ls->fs, v, &key);
}

static void index_selector(ScanState* ls, ExpDesc* v) {
  lex_next(ls);  // skip '['
  expr(ls, v);
  code_exp2val(ls->fs, v);
  check_next(ls, ']');
}

// The selectors, method calls and calls after a primary expression.
static void expr_suffixes(ScanState* ls, ExpDesc* v) {
  FuncState* fs = ls->fs;
  for (;;) {
    switch (ls->t.token) {
      case '.':
        field_selector(ls, v);
        break;
      case '[': {
        ExpDesc key;
        code_exp2anyreg(fs, v);
        index_selector(ls, &key);
        code_indexed(fs, v, &key);
        break;
      }
      case ':': {
        ExpDesc key;
        lex_next(ls);
        name_constant(ls, &key);
        code_self(fs, v, &key);
        func_args(ls, v);
        break;
      }
      case '(':
      case TK_STRING:
      case TK_WSTRING:
      case '{':
        code_exp2nextreg(fs, v);
        func_args(ls, v);
        break;
      default:
        return;
    }
  }
}

static void suffixed_expr(ScanState* ls, ExpDesc* v) {
  primary_expr(ls, v);
  expr_suffixes(ls, v);
}

// Table constructors

static void hash_field(ScanState* ls, ConsControl* cc) {
  FuncState* fs = ls->fs;
  int reg = fs->freereg;
  ExpDesc key, val;
  if (is_name(ls->t.token)) {
    check_limit(fs, cc->nh, PARSE_MAX_ENTRIES, "items in a constructor");
    name_constant(ls, &key);
  } else {
    index_selector(ls, &key);
  }
  cc->nh++;
  check_next(ls, '=');
  int rkkey = code_exp2rk(fs, &key);
  expr(ls, &val);
  code_abc(fs, OP_SETTABLE, cc->t->u.s.info, rkkey, code_exp2rk(fs, &val));
  fs->freereg = reg;
}

static void close_list_field(FuncState* fs, ConsControl* cc) {
  if (cc->v.k == XK_VOID) return;
  code_exp2nextreg(fs, &cc->v);
  cc->v.k = XK_VOID;
  if (cc->tostore == FIELDS_PER_FLUSH) {
    code_set_list(fs, cc->t->u.s.info, cc->na, cc->tostore);
    cc->tostore = 0;
  }
}

static void last_list_field(FuncState* fs, ConsControl* cc) {
  if (cc->tostore == 0) return;
  if (exp_has_multret(cc->v.k)) {
    code_set_multret(fs, &cc->v);
    code_set_list(fs, cc->t->u.s.info, cc->na, CODE_MULTRET);
    cc->na--;  // the open item's count is only known at run time
  } else {
    if (cc->v.k != XK_VOID) code_exp2nextreg(fs, &cc->v);
    code_set_list(fs, cc->t->u.s.info, cc->na, cc->tostore);
  }
}

static void list_field(ScanState* ls, ConsControl* cc) {
  expr(ls, &cc->v);
  check_limit(ls->fs, cc->na, PARSE_MAX_ENTRIES, "items in a constructor");
  cc->na++;
  cc->tostore++;
}

static void parse_constructor(ScanState* ls, ExpDesc* t) {
  FuncState* fs = ls->fs;
  int line = ls->linenumber;
  int pc = code_abc(fs, OP_NEWTABLE, 0, 0, 0);
  ConsControl cc;
  cc.na = cc.nh = cc.tostore = 0;
  cc.t = t;
  exp_init(t, XK_RELOC, pc);
  exp_init(&cc.v, XK_VOID, 0);
  code_exp2nextreg(fs, t);  // the table sits below its items
  check_next(ls, '{');
  do {
    if (ls->t.token == '}') break;
    close_list_field(fs, &cc);
    switch (ls->t.token) {
      case TK_NAME:  // `name = value` or an expression starting with a name
      case TK_CONTINUE:
        lex_lookahead(ls);
        if (ls->lookahead.token != '=')
          list_field(ls, &cc);
        else
          hash_field(ls, &cc);
        break;
      case '[':
        hash_field(ls, &cc);
        break;
      default:
        list_field(ls, &cc);
        break;
    }
  } while (test_next(ls, ',') || test_next(ls, ';'));
  check_match(ls, '}', '{', line);
  last_list_field(fs, &cc);
  instr_set_b(&fs->f->code[pc], obj_encode_fbyte((unsigned)cc.na));
  instr_set_c(&fs->f->code[pc], obj_encode_fbyte((unsigned)cc.nh));
}

static void simple_expr(ScanState* ls, ExpDesc* v) {
  switch (ls->t.token) {
    case TK_NUMBER:
      exp_init(v, XK_NUMERAL, 0);
      v->u.nval = ls->t.seminfo.r;
      break;
    case TK_STRING:
      init_string(ls, v, ls->t.seminfo.ts);
      break;
    case TK_WSTRING:
      exp_init(v, XK_CONST, code_wstring_constant(ls->fs, ls->t.seminfo.wts));
      break;
    case TK_NIL:
      exp_init(v, XK_NIL, 0);
      break;
    case TK_TRUE:
      exp_init(v, XK_TRUE, 0);
      break;
    case TK_FALSE:
      exp_init(v, XK_FALSE, 0);
      break;
    case TK_DOTS: {
      FuncState* fs = ls->fs;
      check_condition(ls, (fs->f->vararg_flags & VARARG_ISVARARG) != 0,
                      "cannot use '...' outside a vararg function");
      fs->f->vararg_flags &= (uint8_t)~VARARG_NEEDSARG;
      exp_init(v, XK_VARARG, code_abc(fs, OP_VARARG, 0, 1, 0));
      break;
    }
    case '{':
      parse_constructor(ls, v);
      return;
    case TK_FUNCTION: {
      int line = ls->linenumber;
      lex_next(ls);
      body(ls, v, false, line);
      return;
    }
    default:
      suffixed_expr(ls, v);
      return;
  }
  lex_next(ls);
}

static UnOpr unary_operator(int op) {
  switch (op) {
    case TK_NOT:
      return OPR_NOT;
    case '-':
      return OPR_MINUS;
    case '#':
      return OPR_LEN;
    default:
      return OPR_NOUNOPR;
  }
}

static BinOpr binary_operator(int op) {
  switch (op) {
    case '+':
      return OPR_ADD;
    case '-':
      return OPR_SUB;
    case '*':
      return OPR_MUL;
    case '/':
      return OPR_DIV;
    case '%':
      return OPR_MOD;
    case '^':
      return OPR_POW;
    case '&':
      return OPR_BAND;
    case '|':
      return OPR_BOR;
    case TK_BXOR:
      return OPR_BXOR;
    case TK_SHL:
      return OPR_SHL;
    case TK_SHR:
      return OPR_SHR;
    case TK_CONCAT:
      return OPR_CONCAT;
    case TK_NE:
      return OPR_NE;
    case TK_EQ:
      return OPR_EQ;
    case '<':
      return OPR_LT;
    case TK_LE:
      return OPR_LE;
    case '>':
      return OPR_GT;
    case TK_GE:
      return OPR_GE;
    case TK_AND:
      return OPR_AND;
    case TK_OR:
      return OPR_OR;
    default:
      return OPR_NOBINOPR;
  }
}

// Left and right priorities, indexed by BinOpr.  The bitwise operators
// share the unary level: they bind tighter than `*` and looser than `^`,
// and a unary operator applies before them.
static const struct {
  uint8_t left;
  uint8_t right;
} priority[] = {
    {6, 6},  {6, 6}, {7, 7}, {7, 7}, {7, 7},          // + - * / %
    {10, 9},                                          // ^ (right associative)
    {8, 8},  {8, 8}, {8, 8}, {8, 8}, {8, 8},          // & | ^^ << >>
    {5, 4},                                           // .. (right associative)
    {3, 3},  {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3},  // comparisons
    {2, 2},  {1, 1},                                  // and or
};
static_assert(sizeof(priority) / sizeof(priority[0]) == OPR_NOBINOPR,
              "one priority pair per binary operator");

// Parses an expression whose binary operators all have a left priority
// above limit; returns the first operator left untreated.
static BinOpr parse_operator_expr(ScanState* ls, ExpDesc* v, int limit) {
  enter_level(ls);
  UnOpr uop = unary_operator(ls->t.token);
  if (uop != OPR_NOUNOPR) {
    lex_next(ls);
    parse_operator_expr(ls, v, UNARY_PRIORITY);
    code_unop(ls->fs, uop, v);
  } else {
    simple_expr(ls, v);
  }
  BinOpr op = binary_operator(ls->t.token);
  while (op != OPR_NOBINOPR && priority[op].left > limit) {
    ExpDesc v2;
    lex_next(ls);
    code_binop_left(ls->fs, op, v);
    BinOpr nextop = parse_operator_expr(ls, &v2, priority[op].right);
    code_binop_finish(ls->fs, op, v, &v2);
    op = nextop;
  }
  leave_level(ls);
  return op;
}

static void expr(ScanState* ls, ExpDesc* v) { parse_operator_expr(ls, v, 0); }

// ---------------------------------------------------------------------------
// Statements

static void block(ScanState* ls) {
  FuncState* fs = ls->fs;
  BlockScope bl;
  enter_block(fs, &bl, false);
  statement_list(ls);
  leave_block(fs);
}

// When a later target is a local that an earlier indexed target uses as
// table or key, the earlier target must see the local's old value: copy it
// to a fresh register and let the earlier target use the copy.
static void check_conflict(ScanState* ls, AssignTarget* lh, ExpDesc* v) {
  FuncState* fs = ls->fs;
  int extra = fs->freereg;
  bool conflict = false;
  for (; lh; lh = lh->prev) {
    if (lh->v.k == XK_INDEXED) {
      if (lh->v.u.s.info == v->u.s.info) {
        conflict = true;
        lh->v.u.s.info = extra;
      }
      if (lh->v.u.s.aux == v->u.s.info) {
        conflict = true;
        lh->v.u.s.aux = extra;
      }
    }
  }
  if (conflict) {
    code_abc(fs, OP_MOVE, fs->freereg, v->u.s.info, 0);
    code_reserve_regs(fs, 1);
  }
}

static void assignment(ScanState* ls, AssignTarget* lh, int nvars) {
  ExpDesc e;
  check_condition(ls, lh->v.k >= XK_LOCAL && lh->v.k <= XK_INDEXED,
                  "syntax error");
  if (test_next(ls, ',')) {
    AssignTarget nv;
    nv.prev = lh;
    suffixed_expr(ls, &nv.v);
    if (nv.v.k == XK_LOCAL) check_conflict(ls, lh, &nv.v);
    check_limit(ls->fs, nvars, MAX_C_DEPTH - ls->L->c_depth,
                "variables in assignment");
    assignment(ls, &nv, nvars + 1);
  } else {
    check_next(ls, '=');
    int nexps = expr_list(ls, &e);
    if (nexps != nvars) {
      adjust_assign(ls, nvars, nexps, &e);
      if (nexps > nvars) ls->fs->freereg -= nexps - nvars;  // drop extras
    } else {
      code_set_one_ret(ls->fs, &e);
      code_assign(ls->fs, &lh->v, &e);
      return;
    }
  }
  exp_init(&e, XK_NONRELOC, ls->fs->freereg - 1);  // value on the stack top
  code_assign(ls->fs, &lh->v, &e);
}

// Condition of if/while/until; returns its false-exit list.
static int condition(ScanState* ls) {
  ExpDesc v;
  expr(ls, &v);
  if (v.k == XK_NIL) v.k = XK_FALSE;  // all false values behave alike here
  code_go_if_true(ls->fs, &v);
  return v.f;
}

static void break_stat(ScanState* ls) {
  FuncState* fs = ls->fs;
  BlockScope* bl = fs->bl;
  bool upval = false;
  while (bl && !bl->is_loop) {
    upval |= bl->upval != 0;
    bl = bl->previous;
  }
  if (!bl) lex_syntax_error(ls, "no loop to break");
  if (upval) code_abc(fs, OP_CLOSE, bl->nactvar, 0, 0);
  code_concat(fs, &bl->break_list, code_jump(fs));
}

static void parse_continue(ScanState* ls) {
  FuncState* fs = ls->fs;
  BlockScope* bl = fs->bl;
  int active = fs->nactvar;
  bool upval = false;  // an inner block left by the jump has captured locals
  while (bl && !(bl->previous && bl->previous->is_loop)) {
    upval |= bl->upval != 0;
    active = bl->nactvar;
    bl = bl->previous;
  }
  if (!bl) lex_syntax_error(ls, "no loop to continue");
  if (bl->continue_list == JUMP_NONE) bl->nactvar_continue = (uint8_t)active;
  // The jump skips the CLOSE of the inner blocks it leaves; close their
  // captured locals here so that the next iteration gets fresh variables.
  if (upval) code_abc(fs, OP_CLOSE, active, 0, 0);
  code_concat(fs, &bl->continue_list, code_jump(fs));
}

static void while_stat(ScanState* ls, int line) {
  FuncState* fs = ls->fs;
  BlockScope bl;
  lex_next(ls);
  int whileinit = code_get_label(fs);
  int condexit = condition(ls);
  enter_block(fs, &bl, true);
  check_next(ls, TK_DO);
  block(ls);
  code_patch_list(fs, code_jump(fs), whileinit);
  check_match(ls, TK_END, TK_WHILE, line);
  leave_block(fs);
  code_patch_to_here(fs, condexit);  // false conditions end the loop
}

static void repeat_stat(ScanState* ls, int line) {
  FuncState* fs = ls->fs;
  int repeat_init = code_get_label(fs);
  BlockScope bl1, bl2;
  enter_block(fs, &bl1, true);   // loop block
  enter_block(fs, &bl2, false);  // body block
  lex_next(ls);
  statement_list(ls);
  check_match(ls, TK_UNTIL, TK_REPEAT, line);
  int condexit;
  if (bl2.continue_list != JUMP_NONE) {
    // continue lands on the condition; locals declared after the first
    // continue may be uninitialised there and cannot be named.
    code_patch_to_here(fs, bl2.continue_list);
    int saved = fs->continue_limit;
    fs->continue_limit = bl2.nactvar_continue;
    condexit = condition(ls);
    fs->continue_limit = saved;
    bl2.continue_list = JUMP_NONE;
  } else {
    condexit = condition(ls);
  }
  if (!bl2.upval) {
    leave_block(fs);
    code_patch_list(fs, condexit, repeat_init);
  } else {
    // Captured locals must be closed on both exits of the condition.
    break_stat(ls);
    code_patch_to_here(fs, condexit);
    leave_block(fs);
    code_patch_list(fs, code_jump(fs), repeat_init);
  }
  leave_block(fs);
}

static void exp1(ScanState* ls) {
  ExpDesc e;
  expr(ls, &e);
  code_exp2nextreg(ls->fs, &e);
}

static void for_body(ScanState* ls, int base, int line, int nvars, bool isnum) {
  FuncState* fs = ls->fs;
  BlockScope bl;
  adjust_locals(ls, 3);  // control variables
  check_next(ls, TK_DO);
  int prep = isnum ? code_asbx(fs, OP_FORPREP, base, JUMP_NONE) : code_jump(fs);
  enter_block(fs, &bl, false);  // the loop variables
  adjust_locals(ls, nvars);
  code_reserve_regs(fs, nvars);
  block(ls);
  leave_block(fs);
  code_patch_to_here(fs, prep);
  int endfor = isnum ? code_asbx(fs, OP_FORLOOP, base, JUMP_NONE)
                     : code_abc(fs, OP_TFORLOOP, base, 0, nvars);
  code_fix_line(fs, line);
  code_patch_list(fs, isnum ? endfor : code_jump(fs), prep + 1);
}

static void for_num(ScanState* ls, StringObject* varname, int line) {
  FuncState* fs = ls->fs;
  int base = fs->freereg;
  NEW_LOCAL_LITERAL(ls, "(for index)", 0);
  NEW_LOCAL_LITERAL(ls, "(for limit)", 1);
  NEW_LOCAL_LITERAL(ls, "(for step)", 2);
  new_local(ls, varname, 3);
  check_next(ls, '=');
  exp1(ls);  // initial value
  check_next(ls, ',');
  exp1(ls);  // limit
  if (test_next(ls, ',')) {
    exp1(ls);  // step
  } else {
    code_abx(fs, OP_LOADK, fs->freereg, code_number_constant(fs, 1));
    code_reserve_regs(fs, 1);
  }
  for_body(ls, base, line, 1, true);
}

static void for_list(ScanState* ls, StringObject* indexname) {
  FuncState* fs = ls->fs;
  ExpDesc e;
  int nvars = 0;
  int base = fs->freereg;
  NEW_LOCAL_LITERAL(ls, "(for generator)", nvars++);
  NEW_LOCAL_LITERAL(ls, "(for state)", nvars++);
  NEW_LOCAL_LITERAL(ls, "(for control)", nvars++);
  new_local(ls, indexname, nvars++);
  while (test_next(ls, ',')) new_local(ls, check_name(ls), nvars++);
  check_next(ls, TK_IN);
  int line = ls->linenumber;
  adjust_assign(ls, 3, expr_list(ls, &e), &e);
  code_check_stack(fs, 3);  // room to call the generator
  for_body(ls, base, line, nvars - 3, false);
}

static void for_stat(ScanState* ls, int line) {
  FuncState* fs = ls->fs;
  BlockScope bl;
  enter_block(fs, &bl, true);  // loop block with the control variables
  lex_next(ls);
  StringObject* varname = check_name(ls);
  switch (ls->t.token) {
    case '=':
      for_num(ls, varname, line);
      break;
    case ',':
    case TK_IN:
      for_list(ls, varname);
      break;
    default:
      lex_syntax_error(ls, "'=' or 'in' expected");
  }
  check_match(ls, TK_END, TK_FOR, line);
  leave_block(fs);  // break jumps land here
}

static int test_then_block(ScanState* ls) {
  lex_next(ls);  // skip if / elseif
  int condexit = condition(ls);
  check_next(ls, TK_THEN);
  block(ls);
  return condexit;
}

static void if_stat(ScanState* ls, int line) {
  FuncState* fs = ls->fs;
  int escapelist = JUMP_NONE;
  int flist = test_then_block(ls);
  while (ls->t.token == TK_ELSEIF) {
    code_concat(fs, &escapelist, code_jump(fs));
    code_patch_to_here(fs, flist);
    flist = test_then_block(ls);
  }
  if (ls->t.token == TK_ELSE) {
    code_concat(fs, &escapelist, code_jump(fs));
    code_patch_to_here(fs, flist);
    lex_next(ls);  // after the patch, so that the line info is right
    block(ls);
  } else {
    code_concat(fs, &escapelist, flist);
  }
  code_patch_to_here(fs, escapelist);
  check_match(ls, TK_END, TK_IF, line);
}

static void local_function(ScanState* ls, int line) {
  ExpDesc v, b;
  FuncState* fs = ls->fs;
  new_local(ls, check_name(ls), 0);
  exp_init(&v, XK_LOCAL, fs->freereg);
  code_reserve_regs(fs, 1);
  adjust_locals(ls, 1);  // visible inside its own body
  body(ls, &b, false, line);
  code_assign(fs, &v, &b);
  // debug information sees the variable only once it holds the closure
  local_info(fs, fs->nactvar - 1).start_pc = fs->pc;
}

static void local_stat(ScanState* ls) {
  int nvars = 0;
  int nexps;
  ExpDesc e;
  do {
    new_local(ls, check_name(ls), nvars++);
  } while (test_next(ls, ','));
  if (test_next(ls, '=')) {
    nexps = expr_list(ls, &e);
  } else {
    e.k = XK_VOID;
    nexps = 0;
  }
  adjust_assign(ls, nvars, nexps, &e);
  adjust_locals(ls, nvars);
}

static bool func_name(ScanState* ls, ExpDesc* v) {
  bool needself = false;
  parse_resolve_name(ls, v);
  while (ls->t.token == '.') field_selector(ls, v);
  if (ls->t.token == ':') {
    needself = true;
    field_selector(ls, v);
  }
  return needself;
}

static void func_stat(ScanState* ls, int line) {
  ExpDesc v, b;
  lex_next(ls);  // skip `function`
  bool needself = func_name(ls, &v);
  body(ls, &b, needself, line);
  code_assign(ls->fs, &v, &b);
  code_fix_line(ls->fs, line);  // the definition happens on its first line
}

// A call, or an assignment whose first target has been parsed into v->v.
static void finish_expr_stat(ScanState* ls, AssignTarget* v) {
  if (v->v.k == XK_CALL) {
    instr_set_c(&code_at(ls->fs, &v->v), 1);  // a call keeps no result
  } else {
    v->prev = nullptr;
    assignment(ls, v, 1);
  }
}

static void expr_stat(ScanState* ls) {
  AssignTarget v;
  suffixed_expr(ls, &v.v);
  finish_expr_stat(ls, &v);
}

// Tokens that can follow a name at the start of a call or an assignment.
// None of them may follow the `continue` statement, which must end its
// block, so after one of them `continue` can only be a name.
static bool continues_name(int token) {
  switch (token) {
    case '=':
    case ',':
    case '.':
    case ':':
    case '[':
    case '(':
    case '{':
    case TK_STRING:
    case TK_WSTRING:
      return true;
    default:
      return false;
  }
}

// `continue` at the start of a statement: the statement, or the first
// name of a call or assignment.
static bool continue_stat(ScanState* ls) {
  StringObject* name = ls->t.seminfo.ts;
  lex_next(ls);
  if (!continues_name(ls->t.token)) {
    parse_continue(ls);
    return true;
  }
  AssignTarget v;
  resolve_name(ls, name, &v.v);
  expr_suffixes(ls, &v.v);
  finish_expr_stat(ls, &v);
  return false;
}

static void return_stat(ScanState* ls) {
  FuncState* fs = ls->fs;
  ExpDesc e;
  int first, nret;
  lex_next(ls);  // skip `return`
  if (block_follow(ls->t.token) || ls->t.token == ';') {
    first = nret = 0;
  } else {
    nret = expr_list(ls, &e);
    if (exp_has_multret(e.k)) {
      code_set_multret(fs, &e);
      if (e.k == XK_CALL && nret == 1)  // a tail call
        instr_set_op(&code_at(fs, &e), OP_TAILCALL);
      first = fs->nactvar;
      nret = CODE_MULTRET;
    } else if (nret == 1) {
      first = code_exp2anyreg(fs, &e);
    } else {
      code_exp2nextreg(fs, &e);  // the values must be consecutive
      first = fs->nactvar;
    }
  }
  code_return(fs, first, nret);
}

// Returns true for the statements that must end their block.
static bool statement(ScanState* ls) {
  int line = ls->linenumber;
  switch (ls->t.token) {
    case TK_IF:
      if_stat(ls, line);
      return false;
    case TK_WHILE:
      while_stat(ls, line);
      return false;
    case TK_DO:
      lex_next(ls);
      block(ls);
      check_match(ls, TK_END, TK_DO, line);
      return false;
    case TK_FOR:
      for_stat(ls, line);
      return false;
    case TK_REPEAT:
      repeat_stat(ls, line);
      return false;
    case TK_FUNCTION:
      func_stat(ls, line);
      return false;
    case TK_LOCAL:
      lex_next(ls);
      if (ls->t.token == TK_FUNCTION) {
        int fline = ls->linenumber;
        lex_next(ls);
        local_function(ls, fline);
      } else {
        local_stat(ls);
      }
      return false;
    case TK_RETURN:
      return_stat(ls);
      return true;
    case TK_BREAK:
      lex_next(ls);
      break_stat(ls);
      return true;
    case TK_CONTINUE:
      return continue_stat(ls);
    default:
      expr_stat(ls);
      return false;
  }
}

static void statement_list(ScanState* ls) {
  bool last = false;
  enter_level(ls);
  while (!last && !block_follow(ls->t.token)) {
    last = statement(ls);
    test_next(ls, ';');
    ls->fs->freereg = ls->fs->nactvar;
  }
  leave_level(ls);
}

// ---------------------------------------------------------------------------

Prototype* parse_chunk(lua_State* L, InputStream* z, GrowBuffer* buff,
                       const char* name) {
  ScanState ls;
  FuncState fs;
  ls.L = L;
  ls.buff = buff;
  ls.fs = nullptr;
  // The chunk name stays on the stack until the main prototype holds it:
  // reading the first character may call the reader, which may collect.
  StringObject* source = str_new(L, name);
  call_ensure_stack(L, 1);
  set_str(L->top, source);
  L->top++;
  lex_set_input(L, &ls, z, source);
  ls.fs = nullptr;
  parse_open_function(&ls, &fs);
  fs.f->vararg_flags = VARARG_ISVARARG;  // the main function takes `...`
  lex_next(&ls);
  statement_list(&ls);
  check(&ls, TK_EOS);
  parse_close_function(&ls);
  L->top--;  // the chunk name
  return fs.f;
}
