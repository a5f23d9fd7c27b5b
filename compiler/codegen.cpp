// Code generation for one function at a time.
//
// Registers are allocated as a stack above the active locals; an
// expression's temporary register is released as soon as its value has been
// consumed, so a register is always freed in the reverse order of its
// reservation.  Jumps whose destination is still unknown form lists linked
// through their own offset fields; `jpc` collects the jumps that must land
// on whatever instruction is emitted next.
#include "compiler/codegen.h"

#include <math.h>

#include "core/gc.h"
#include "core/memory.h"
#include "core/table.h"

// Largest count of code words, line entries and upvalue names.
#define CODE_MAX_ENTRIES 2147483645

static bool has_jumps(const ExpDesc* e) { return e->t != e->f; }

static bool is_numeral(const ExpDesc* e) {
  return e->k == XK_NUMERAL && e->t == JUMP_NONE && e->f == JUMP_NONE;
}

// ---------------------------------------------------------------------------
// Jump lists

static int get_jump(FuncState* fs, int pc) {
  int offset = instr_sbx(fs->f->code[pc]);
  if (offset == JUMP_NONE) return JUMP_NONE;  // end of list
  return pc + 1 + offset;
}

static void fix_jump(FuncState* fs, int pc, int dest) {
  Instruction* jmp = &fs->f->code[pc];
  int offset = dest - (pc + 1);
  if (offset > MAXARG_SBX || offset < -MAXARG_SBX)
    lex_syntax_error(fs->ls, "control structure too long");
  instr_set_sbx(jmp, offset);
}

// The instruction that decides whether the jump at pc is taken: the test in
// front of it, or the jump itself when it is unconditional.
static Instruction* jump_control(FuncState* fs, int pc) {
  Instruction* pi = &fs->f->code[pc];
  if (pc >= 1 && op_is_test(instr_op(*(pi - 1)))) return pi - 1;
  return pi;
}

// True when some jump of the list does not produce a value by itself (it is
// not controlled by a TESTSET), so that the expression needs the LOADBOOL
// pair to materialise true or false.
static bool need_value(FuncState* fs, int list) {
  for (; list != JUMP_NONE; list = get_jump(fs, list)) {
    if (instr_op(*jump_control(fs, list)) != OP_TESTSET) return true;
  }
  return false;
}

// Gives a TESTSET-controlled jump its destination register; with REG_NONE,
// or when the value already is in that register, the TESTSET becomes a
// TEST.  Returns false when the jump is not controlled by a TESTSET.
static bool patch_test_reg(FuncState* fs, int node, int reg) {
  Instruction* i = jump_control(fs, node);
  if (instr_op(*i) != OP_TESTSET) return false;
  if (reg != REG_NONE && reg != instr_b(*i)) {
    instr_set_a(i, reg);
  } else {
    *i = instr_abc(OP_TEST, instr_b(*i), 0, instr_c(*i));
  }
  return true;
}

static void remove_values(FuncState* fs, int list) {
  for (; list != JUMP_NONE; list = get_jump(fs, list))
    patch_test_reg(fs, list, REG_NONE);
}

// Value-producing jumps (TESTSET) go to vtarget with their value in reg;
// the others go to dtarget.
static void patch_list_aux(FuncState* fs, int list, int vtarget, int reg,
                           int dtarget) {
  while (list != JUMP_NONE) {
    int next = get_jump(fs, list);
    if (patch_test_reg(fs, list, reg))
      fix_jump(fs, list, vtarget);
    else
      fix_jump(fs, list, dtarget);
    list = next;
  }
}

static void discharge_jpc(FuncState* fs) {
  patch_list_aux(fs, fs->jpc, fs->pc, REG_NONE, fs->pc);
  fs->jpc = JUMP_NONE;
}

void code_concat(FuncState* fs, int* l1, int l2) {
  if (l2 == JUMP_NONE) return;
  if (*l1 == JUMP_NONE) {
    *l1 = l2;
    return;
  }
  int list = *l1;
  int next;
  while ((next = get_jump(fs, list)) != JUMP_NONE) list = next;
  fix_jump(fs, list, l2);
}

int code_get_label(FuncState* fs) {
  fs->lasttarget = fs->pc;
  return fs->pc;
}

void code_patch_to_here(FuncState* fs, int list) {
  code_get_label(fs);
  code_concat(fs, &fs->jpc, list);
}

void code_patch_list(FuncState* fs, int list, int target) {
  if (target == fs->pc) {
    code_patch_to_here(fs, list);
  } else {
    patch_list_aux(fs, list, target, REG_NONE, target);
  }
}

int code_jump(FuncState* fs) {
  // Jumps pending to this position are forwarded through the new jump.
  // They were patched here as plain control flow, so none of them may
  // later receive a value register when the new jump's list is patched:
  // turn their TESTSETs into TESTs now, exactly as emission would have.
  int jpc = fs->jpc;
  fs->jpc = JUMP_NONE;
  remove_values(fs, jpc);
  int j = code_asbx(fs, OP_JMP, 0, JUMP_NONE);
  code_concat(fs, &j, jpc);
  return j;
}

void code_return(FuncState* fs, int first, int nret) {
  code_abc(fs, OP_RETURN, first, nret + 1, 0);
}

static int cond_jump(FuncState* fs, OpCode op, int a, int b, int c) {
  code_abc(fs, op, a, b, c);
  return code_jump(fs);
}

// ---------------------------------------------------------------------------
// Emission

int code_emit(FuncState* fs, Instruction word) {
  Prototype* f = fs->f;
  lua_State* L = fs->L;
  discharge_jpc(fs);
  mem_grow_vector(L, f->code, fs->pc, f->code_count, Instruction,
                  CODE_MAX_ENTRIES, "code size overflow");
  f->code[fs->pc] = word;
  mem_grow_vector(L, f->line_info, fs->pc, f->line_info_count, int,
                  CODE_MAX_ENTRIES, "code size overflow");
  f->line_info[fs->pc] = fs->ls->lastline;
  return fs->pc++;
}

int code_abc(FuncState* fs, OpCode o, int a, int b, int c) {
  return code_emit(fs, instr_abc(o, a, b, c));
}

int code_abx(FuncState* fs, OpCode o, int a, int bx) {
  return code_emit(fs, instr_abx(o, a, bx));
}

void code_fix_line(FuncState* fs, int line) {
  fs->f->line_info[fs->pc - 1] = line;
}

// ---------------------------------------------------------------------------
// Registers

void code_check_stack(FuncState* fs, int n) {
  int newstack = fs->freereg + n;
  if (newstack > fs->f->frame_size) {
    if (newstack >= REGISTER_LIMIT)
      lex_syntax_error(fs->ls, "function or expression too complex");
    fs->f->frame_size = (uint8_t)newstack;
  }
}

void code_reserve_regs(FuncState* fs, int n) {
  code_check_stack(fs, n);
  fs->freereg += n;
}

static void free_reg(FuncState* fs, int reg) {
  if (!rk_is_const(reg) && reg >= fs->nactvar) fs->freereg--;
}

static void free_exp(FuncState* fs, ExpDesc* e) {
  if (e->k == XK_NONRELOC) free_reg(fs, e->u.s.info);
}

void code_nil(FuncState* fs, int from, int n) {
  if (fs->pc > fs->lasttarget) {  // no jump lands here
    if (fs->pc == 0) {
      // Registers above the locals are nil when a function starts.
      if (from >= fs->nactvar) return;
    } else {
      Instruction* previous = &fs->f->code[fs->pc - 1];
      if (instr_op(*previous) == OP_LOADNIL) {
        int pfrom = instr_a(*previous);
        int pto = instr_b(*previous);
        if (pfrom <= from && from <= pto + 1) {  // ranges touch: widen
          if (from + n - 1 > pto) instr_set_b(previous, from + n - 1);
          return;
        }
      }
    }
  }
  code_abc(fs, OP_LOADNIL, from, from + n - 1, 0);
}

// ---------------------------------------------------------------------------
// Constants

int code_add_constant(FuncState* fs, const TValue* key, const TValue* v) {
  lua_State* L = fs->L;
  Prototype* f = fs->f;
  const TValue* found = tab_get(fs->h, key);
  if (val_isnumber(found)) return (int)val_num(found);
  // Not known yet: the lookup table maps the key to the next index (the
  // lexer may already hold the key there, anchored with true).
  TValue index;
  set_num(&index, (lua_Number)fs->nk);
  set_obj(tab_set(L, fs->h, key), &index);
  int oldsize = f->constant_count;
  mem_grow_vector(L, f->constants, fs->nk, f->constant_count, TValue, MAXARG_BX,
                  "constant table overflow");
  while (oldsize < f->constant_count) set_nil(&f->constants[oldsize++]);
  set_obj(&f->constants[fs->nk], v);
  gc_barrier(L, obj2gco(f), v);
  return fs->nk++;
}

int code_string_constant(FuncState* fs, StringObject* s) {
  TValue o;
  set_str(&o, s);
  return code_add_constant(fs, &o, &o);
}

int code_wstring_constant(FuncState* fs, WStringObject* s) {
  TValue o;
  set_wstr(&o, s);
  return code_add_constant(fs, &o, &o);
}

int code_number_constant(FuncState* fs, lua_Number r) {
  TValue o;
  set_num(&o, r);
  TValue key;
  set_num(&key, r == 0 ? 0.0 : r);  // 0 and -0 share one slot
  return code_add_constant(fs, &key, &o);
}

static int bool_constant(FuncState* fs, int b) {
  TValue o;
  set_bool(&o, b);
  return code_add_constant(fs, &o, &o);
}

static int nil_constant(FuncState* fs) {
  // nil cannot be a key: the lookup table itself stands for it.
  TValue k, v;
  set_table(&k, fs->h);
  set_nil(&v);
  return code_add_constant(fs, &k, &v);
}

// ---------------------------------------------------------------------------
// Expressions

void code_set_returns(FuncState* fs, ExpDesc* e, int nresults) {
  if (e->k == XK_CALL) {
    instr_set_c(&code_at(fs, e), nresults + 1);
  } else if (e->k == XK_VARARG) {
    instr_set_b(&code_at(fs, e), nresults + 1);
    instr_set_a(&code_at(fs, e), fs->freereg);
    code_reserve_regs(fs, 1);
  }
}

void code_set_one_ret(FuncState* fs, ExpDesc* e) {
  if (e->k == XK_CALL) {
    e->k = XK_NONRELOC;
    e->u.s.info = instr_a(code_at(fs, e));
  } else if (e->k == XK_VARARG) {
    instr_set_b(&code_at(fs, e), 2);
    e->k = XK_RELOC;
  }
}

void code_discharge_vars(FuncState* fs, ExpDesc* e) {
  switch (e->k) {
    case XK_LOCAL:
      e->k = XK_NONRELOC;
      break;
    case XK_UPVAL:
      e->u.s.info = code_abc(fs, OP_GETUPVAL, 0, e->u.s.info, 0);
      e->k = XK_RELOC;
      break;
    case XK_GLOBAL:
      e->u.s.info = code_abx(fs, OP_GETGLOBAL, 0, e->u.s.info);
      e->k = XK_RELOC;
      break;
    case XK_INDEXED:
      free_reg(fs, e->u.s.aux);
      free_reg(fs, e->u.s.info);
      e->u.s.info = code_abc(fs, OP_GETTABLE, 0, e->u.s.info, e->u.s.aux);
      e->k = XK_RELOC;
      break;
    case XK_VARARG:
    case XK_CALL:
      code_set_one_ret(fs, e);
      break;
    default:
      break;  // no variable to discharge
  }
}

static int code_label(FuncState* fs, int a, int b, int jump) {
  code_get_label(fs);
  return code_abc(fs, OP_LOADBOOL, a, b, jump);
}

static void discharge2reg(FuncState* fs, ExpDesc* e, int reg) {
  code_discharge_vars(fs, e);
  switch (e->k) {
    case XK_NIL:
      code_nil(fs, reg, 1);
      break;
    case XK_FALSE:
    case XK_TRUE:
      code_abc(fs, OP_LOADBOOL, reg, e->k == XK_TRUE, 0);
      break;
    case XK_CONST:
      code_abx(fs, OP_LOADK, reg, e->u.s.info);
      break;
    case XK_NUMERAL:
      code_abx(fs, OP_LOADK, reg, code_number_constant(fs, e->u.nval));
      break;
    case XK_RELOC:
      instr_set_a(&code_at(fs, e), reg);
      break;
    case XK_NONRELOC:
      if (reg != e->u.s.info) code_abc(fs, OP_MOVE, reg, e->u.s.info, 0);
      break;
    default:
      return;  // XK_VOID or XK_JUMP: nothing to put anywhere
  }
  e->u.s.info = reg;
  e->k = XK_NONRELOC;
}

static void discharge2anyreg(FuncState* fs, ExpDesc* e) {
  if (e->k != XK_NONRELOC) {
    code_reserve_regs(fs, 1);
    discharge2reg(fs, e, fs->freereg - 1);
  }
}

static void exp2reg(FuncState* fs, ExpDesc* e, int reg) {
  discharge2reg(fs, e, reg);
  if (e->k == XK_JUMP) code_concat(fs, &e->t, e->u.s.info);
  if (has_jumps(e)) {
    int p_f = JUMP_NONE;  // position of the LOADBOOL false, if needed
    int p_t = JUMP_NONE;  // position of the LOADBOOL true, if needed
    if (need_value(fs, e->t) || need_value(fs, e->f)) {
      int fj = (e->k == XK_JUMP) ? JUMP_NONE : code_jump(fs);
      p_f = code_label(fs, reg, 0, 1);
      p_t = code_label(fs, reg, 1, 0);
      code_patch_to_here(fs, fj);
    }
    int final = code_get_label(fs);
    patch_list_aux(fs, e->f, final, reg, p_f);
    patch_list_aux(fs, e->t, final, reg, p_t);
  }
  e->f = e->t = JUMP_NONE;
  e->u.s.info = reg;
  e->k = XK_NONRELOC;
}

void code_exp2nextreg(FuncState* fs, ExpDesc* e) {
  code_discharge_vars(fs, e);
  free_exp(fs, e);
  code_reserve_regs(fs, 1);
  exp2reg(fs, e, fs->freereg - 1);
}

int code_exp2anyreg(FuncState* fs, ExpDesc* e) {
  code_discharge_vars(fs, e);
  if (e->k == XK_NONRELOC) {
    if (!has_jumps(e)) return e->u.s.info;
    if (e->u.s.info >= fs->nactvar) {  // a temporary: finish it in place
      exp2reg(fs, e, e->u.s.info);
      return e->u.s.info;
    }
  }
  code_exp2nextreg(fs, e);
  return e->u.s.info;
}

void code_exp2val(FuncState* fs, ExpDesc* e) {
  if (has_jumps(e))
    code_exp2anyreg(fs, e);
  else
    code_discharge_vars(fs, e);
}

int code_exp2rk(FuncState* fs, ExpDesc* e) {
  code_exp2val(fs, e);
  switch (e->k) {
    case XK_NUMERAL:
    case XK_TRUE:
    case XK_FALSE:
    case XK_NIL:
      if (fs->nk <= RK_MAX_CONST) {  // the new constant is addressable
        if (e->k == XK_NIL)
          e->u.s.info = nil_constant(fs);
        else if (e->k == XK_NUMERAL)
          e->u.s.info = code_number_constant(fs, e->u.nval);
        else
          e->u.s.info = bool_constant(fs, e->k == XK_TRUE);
        e->k = XK_CONST;
        return rk_as_const(e->u.s.info);
      }
      break;
    case XK_CONST:
      if (e->u.s.info <= RK_MAX_CONST) return rk_as_const(e->u.s.info);
      break;
    default:
      break;
  }
  // Not a constant in reach of an operand: use a register.
  return code_exp2anyreg(fs, e);
}

void code_assign(FuncState* fs, ExpDesc* var, ExpDesc* ex) {
  switch (var->k) {
    case XK_LOCAL:
      free_exp(fs, ex);
      exp2reg(fs, ex, var->u.s.info);
      return;
    case XK_UPVAL: {
      int e = code_exp2anyreg(fs, ex);
      code_abc(fs, OP_SETUPVAL, e, var->u.s.info, 0);
      break;
    }
    case XK_GLOBAL: {
      int e = code_exp2anyreg(fs, ex);
      code_abx(fs, OP_SETGLOBAL, e, var->u.s.info);
      break;
    }
    case XK_INDEXED: {
      int e = code_exp2rk(fs, ex);
      code_abc(fs, OP_SETTABLE, var->u.s.info, var->u.s.aux, e);
      break;
    }
    default:
      break;  // the parser only assigns to variables
  }
  free_exp(fs, ex);
}

void code_self(FuncState* fs, ExpDesc* e, ExpDesc* key) {
  code_exp2anyreg(fs, e);
  free_exp(fs, e);
  int func = fs->freereg;
  code_reserve_regs(fs, 2);
  code_abc(fs, OP_SELF, func, e->u.s.info, code_exp2rk(fs, key));
  free_exp(fs, key);
  e->u.s.info = func;
  e->k = XK_NONRELOC;
}

void code_indexed(FuncState* fs, ExpDesc* t, ExpDesc* k) {
  t->u.s.aux = code_exp2rk(fs, k);
  t->k = XK_INDEXED;
}

// ---------------------------------------------------------------------------
// Conditions

static void invert_jump(FuncState* fs, ExpDesc* e) {
  Instruction* pc = jump_control(fs, e->u.s.info);
  instr_set_a(pc, !instr_a(*pc));
}

static int jump_on_cond(FuncState* fs, ExpDesc* e, int cond) {
  if (e->k == XK_RELOC) {
    Instruction ie = code_at(fs, e);
    if (instr_op(ie) == OP_NOT) {
      fs->pc--;  // drop the NOT and test its operand the other way round
      return cond_jump(fs, OP_TEST, instr_b(ie), 0, !cond);
    }
  }
  discharge2anyreg(fs, e);
  free_exp(fs, e);
  return cond_jump(fs, OP_TESTSET, REG_NONE, e->u.s.info, cond);
}

void code_go_if_true(FuncState* fs, ExpDesc* e) {
  int pc;  // the jump taken when e is false
  code_discharge_vars(fs, e);
  switch (e->k) {
    case XK_CONST:
    case XK_NUMERAL:
    case XK_TRUE:
      pc = JUMP_NONE;  // always true
      break;
    case XK_FALSE:
      pc = code_jump(fs);  // always false
      break;
    case XK_JUMP:
      invert_jump(fs, e);
      pc = e->u.s.info;
      break;
    default:
      pc = jump_on_cond(fs, e, 0);
      break;
  }
  code_concat(fs, &e->f, pc);
  code_patch_to_here(fs, e->t);
  e->t = JUMP_NONE;
}

void code_go_if_false(FuncState* fs, ExpDesc* e) {
  int pc;  // the jump taken when e is true
  code_discharge_vars(fs, e);
  switch (e->k) {
    case XK_NIL:
    case XK_FALSE:
      pc = JUMP_NONE;  // always false
      break;
    case XK_TRUE:
      pc = code_jump(fs);  // always true
      break;
    case XK_JUMP:
      pc = e->u.s.info;
      break;
    default:
      pc = jump_on_cond(fs, e, 1);
      break;
  }
  code_concat(fs, &e->t, pc);
  code_patch_to_here(fs, e->f);
  e->f = JUMP_NONE;
}

static void code_not(FuncState* fs, ExpDesc* e) {
  code_discharge_vars(fs, e);
  switch (e->k) {
    case XK_NIL:
    case XK_FALSE:
      e->k = XK_TRUE;
      break;
    case XK_CONST:
    case XK_NUMERAL:
    case XK_TRUE:
      e->k = XK_FALSE;
      break;
    case XK_JUMP:
      invert_jump(fs, e);
      break;
    case XK_RELOC:
    case XK_NONRELOC:
      discharge2anyreg(fs, e);
      free_exp(fs, e);
      e->u.s.info = code_abc(fs, OP_NOT, 0, e->u.s.info, 0);
      e->k = XK_RELOC;
      break;
    default:
      break;
  }
  int temp = e->f;
  e->f = e->t;
  e->t = temp;
  remove_values(fs, e->f);
  remove_values(fs, e->t);
}

// ---------------------------------------------------------------------------
// Operators

// Truncation toward zero to 64 bits, keeping the low 32; values outside the
// 64-bit range, infinities and NaN give 0.  The interpreter uses the same
// rule, so folding never changes a result.
static uint32_t trunc32(lua_Number v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
  return (uint32_t)(uint64_t)(int64_t)v;
}

bool code_fold(OpCode op, ExpDesc* e1, const ExpDesc* e2) {
  if (!is_numeral(e1) || !is_numeral(e2)) return false;
  lua_Number v1 = e1->u.nval;
  lua_Number v2 = e2->u.nval;
  lua_Number r;
  switch (op) {
    case OP_ADD:
      r = v1 + v2;
      break;
    case OP_SUB:
      r = v1 - v2;
      break;
    case OP_MUL:
      r = v1 * v2;
      break;
    case OP_DIV:
      if (v2 == 0) return false;
      r = v1 / v2;
      break;
    case OP_MOD:
      if (v2 == 0) return false;
      r = v1 - floor(v1 / v2) * v2;
      break;
    case OP_POW:
      r = pow(v1, v2);
      break;
    case OP_UNM:
      r = -v1;
      break;
    case OP_BAND:
      r = (lua_Number)(trunc32(v1) & trunc32(v2));
      break;
    case OP_BOR:
      r = (lua_Number)(trunc32(v1) | trunc32(v2));
      break;
    case OP_BXOR:
      r = (lua_Number)(trunc32(v1) ^ trunc32(v2));
      break;
    case OP_BSHL:
      r = (lua_Number)(uint32_t)(trunc32(v1) << (trunc32(v2) & 31));
      break;
    case OP_BSHR:
      r = (lua_Number)(trunc32(v1) >> (trunc32(v2) & 31));
      break;
    default:  // LEN, CONCAT
      return false;
  }
  if (r != r) return false;  // keep NaN out of the constant table
  e1->u.nval = r;
  return true;
}

static void code_arith(FuncState* fs, OpCode op, ExpDesc* e1, ExpDesc* e2) {
  if (code_fold(op, e1, e2)) return;
  int o2 = (op != OP_UNM && op != OP_LEN) ? code_exp2rk(fs, e2) : 0;
  int o1 = code_exp2rk(fs, e1);
  if (o1 > o2) {  // release the higher register first
    free_exp(fs, e1);
    free_exp(fs, e2);
  } else {
    free_exp(fs, e2);
    free_exp(fs, e1);
  }
  e1->u.s.info = code_abc(fs, op, 0, o1, o2);
  e1->k = XK_RELOC;
}

static void code_compare(FuncState* fs, OpCode op, int cond, ExpDesc* e1,
                         ExpDesc* e2) {
  int o1 = code_exp2rk(fs, e1);
  int o2 = code_exp2rk(fs, e2);
  free_exp(fs, e2);
  free_exp(fs, e1);
  if (cond == 0 && op != OP_EQ) {
    // a > b is b < a, a >= b is b <= a
    int temp = o1;
    o1 = o2;
    o2 = temp;
    cond = 1;
  }
  e1->u.s.info = cond_jump(fs, op, cond, o1, o2);
  e1->k = XK_JUMP;
}

void code_unop(FuncState* fs, UnOpr op, ExpDesc* e) {
  ExpDesc e2;
  exp_init(&e2, XK_NUMERAL, 0);
  e2.u.nval = 0;
  switch (op) {
    case OPR_MINUS:
      if (!is_numeral(e)) code_exp2anyreg(fs, e);  // only numerals fold
      code_arith(fs, OP_UNM, e, &e2);
      break;
    case OPR_NOT:
      code_not(fs, e);
      break;
    case OPR_LEN:
      code_exp2anyreg(fs, e);
      code_arith(fs, OP_LEN, e, &e2);
      break;
    default:
      break;
  }
}

void code_binop_left(FuncState* fs, BinOpr op, ExpDesc* v) {
  switch (op) {
    case OPR_AND:
      code_go_if_true(fs, v);
      break;
    case OPR_OR:
      code_go_if_false(fs, v);
      break;
    case OPR_CONCAT:
      code_exp2nextreg(fs, v);  // operands of CONCAT are consecutive
      break;
    case OPR_ADD:
    case OPR_SUB:
    case OPR_MUL:
    case OPR_DIV:
    case OPR_MOD:
    case OPR_POW:
    case OPR_BAND:
    case OPR_BOR:
    case OPR_BXOR:
    case OPR_SHL:
    case OPR_SHR:
      if (!is_numeral(v)) code_exp2rk(fs, v);  // numerals may still fold
      break;
    default:
      code_exp2rk(fs, v);
      break;
  }
}

void code_binop_finish(FuncState* fs, BinOpr op, ExpDesc* e1, ExpDesc* e2) {
  switch (op) {
    case OPR_AND:
      code_discharge_vars(fs, e2);
      code_concat(fs, &e2->f, e1->f);
      *e1 = *e2;
      break;
    case OPR_OR:
      code_discharge_vars(fs, e2);
      code_concat(fs, &e2->t, e1->t);
      *e1 = *e2;
      break;
    case OPR_CONCAT:
      code_exp2val(fs, e2);
      if (e2->k == XK_RELOC && instr_op(code_at(fs, e2)) == OP_CONCAT) {
        // a .. (b .. c): extend the right CONCAT down to a
        free_exp(fs, e1);
        instr_set_b(&code_at(fs, e2), e1->u.s.info);
        e1->k = XK_RELOC;
        e1->u.s.info = e2->u.s.info;
      } else {
        code_exp2nextreg(fs, e2);
        code_arith(fs, OP_CONCAT, e1, e2);
      }
      break;
    case OPR_ADD:
      code_arith(fs, OP_ADD, e1, e2);
      break;
    case OPR_SUB:
      code_arith(fs, OP_SUB, e1, e2);
      break;
    case OPR_MUL:
      code_arith(fs, OP_MUL, e1, e2);
      break;
    case OPR_DIV:
      code_arith(fs, OP_DIV, e1, e2);
      break;
    case OPR_MOD:
      code_arith(fs, OP_MOD, e1, e2);
      break;
    case OPR_POW:
      code_arith(fs, OP_POW, e1, e2);
      break;
    case OPR_BAND:
      code_arith(fs, OP_BAND, e1, e2);
      break;
    case OPR_BOR:
      code_arith(fs, OP_BOR, e1, e2);
      break;
    case OPR_BXOR:
      code_arith(fs, OP_BXOR, e1, e2);
      break;
    case OPR_SHL:
      code_arith(fs, OP_BSHL, e1, e2);
      break;
    case OPR_SHR:
      code_arith(fs, OP_BSHR, e1, e2);
      break;
    case OPR_EQ:
      code_compare(fs, OP_EQ, 1, e1, e2);
      break;
    case OPR_NE:
      code_compare(fs, OP_EQ, 0, e1, e2);
      break;
    case OPR_LT:
      code_compare(fs, OP_LT, 1, e1, e2);
      break;
    case OPR_LE:
      code_compare(fs, OP_LE, 1, e1, e2);
      break;
    case OPR_GT:
      code_compare(fs, OP_LT, 0, e1, e2);
      break;
    case OPR_GE:
      code_compare(fs, OP_LE, 0, e1, e2);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Table constructors

void code_set_list(FuncState* fs, int base, int nelems, int tostore) {
  int block = (nelems - 1) / FIELDS_PER_FLUSH + 1;
  int b = (tostore == CODE_MULTRET) ? 0 : tostore;
  if (block <= MAXARG_C) {
    code_abc(fs, OP_SETLIST, base, b, block);
  } else {
    // The block number does not fit in C: it follows as a raw word.
    code_abc(fs, OP_SETLIST, base, b, 0);
    code_emit(fs, (Instruction)block);
  }
  fs->freereg = base + 1;  // the items are stored; keep only the table
}
