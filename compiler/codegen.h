// The code generator: turns the parser's actions into instruction words for
// one Prototype at a time.
//
// Expressions stay unevaluated in an ExpDesc for as long as possible so that
// their value can be computed straight into the register (or constant
// operand) where it is needed.  Unresolved jumps are threaded through the
// sBx fields of the JMP instructions themselves (see code_concat), so a jump
// list costs no memory besides the instructions.
#ifndef BRINDLE_COMPILER_CODEGEN_H
#define BRINDLE_COMPILER_CODEGEN_H

#include "compiler/parser.h"

// Value count meaning "all results".
#define CODE_MULTRET (-1)

// Binary operators in the order of the parser's priority table.
enum BinOpr {
  OPR_ADD,
  OPR_SUB,
  OPR_MUL,
  OPR_DIV,
  OPR_MOD,
  OPR_POW,
  OPR_BAND,
  OPR_BOR,
  OPR_BXOR,
  OPR_SHL,
  OPR_SHR,
  OPR_CONCAT,
  OPR_NE,
  OPR_EQ,
  OPR_LT,
  OPR_LE,
  OPR_GT,
  OPR_GE,
  OPR_AND,
  OPR_OR,
  OPR_NOBINOPR
};

enum UnOpr { OPR_MINUS, OPR_NOT, OPR_LEN, OPR_NOUNOPR };

inline void exp_init(ExpDesc* e, ExpKind k, int info) {
  e->k = k;
  e->u.s.info = info;
  e->u.s.aux = 0;
  e->t = e->f = JUMP_NONE;
}

inline bool exp_has_multret(ExpKind k) {
  return k == XK_CALL || k == XK_VARARG;
}

inline Instruction& code_at(FuncState* fs, const ExpDesc* e) {
  return fs->f->code[e->u.s.info];
}

// Emission.  Every word gets the line of the last token consumed.
int code_emit(FuncState* fs, Instruction word);
int code_abc(FuncState* fs, OpCode o, int a, int b, int c);
int code_abx(FuncState* fs, OpCode o, int a, int bx);
inline int code_asbx(FuncState* fs, OpCode o, int a, int sbx) {
  return code_abx(fs, o, a, sbx + MAXARG_SBX);
}
void code_fix_line(FuncState* fs, int line);

// Registers.
void code_check_stack(FuncState* fs, int n);
void code_reserve_regs(FuncState* fs, int n);
void code_nil(FuncState* fs, int from, int n);

// Constants; each returns the constant's index.
int code_add_constant(FuncState* fs, const TValue* key, const TValue* v);
int code_string_constant(FuncState* fs, StringObject* s);
int code_wstring_constant(FuncState* fs, WStringObject* s);
int code_number_constant(FuncState* fs, lua_Number r);

// Jumps and jump lists.
int code_jump(FuncState* fs);
int code_get_label(FuncState* fs);
void code_patch_list(FuncState* fs, int list, int target);
void code_patch_to_here(FuncState* fs, int list);
void code_concat(FuncState* fs, int* l1, int l2);
void code_return(FuncState* fs, int first, int nret);

// Expressions.
void code_discharge_vars(FuncState* fs, ExpDesc* e);
void code_exp2nextreg(FuncState* fs, ExpDesc* e);
int code_exp2anyreg(FuncState* fs, ExpDesc* e);
void code_exp2val(FuncState* fs, ExpDesc* e);
int code_exp2rk(FuncState* fs, ExpDesc* e);
void code_set_returns(FuncState* fs, ExpDesc* e, int nresults);
void code_set_one_ret(FuncState* fs, ExpDesc* e);
inline void code_set_multret(FuncState* fs, ExpDesc* e) {
  code_set_returns(fs, e, CODE_MULTRET);
}
void code_assign(FuncState* fs, ExpDesc* var, ExpDesc* value);
void code_self(FuncState* fs, ExpDesc* e, ExpDesc* key);
void code_indexed(FuncState* fs, ExpDesc* t, ExpDesc* k);
void code_go_if_true(FuncState* fs, ExpDesc* e);
void code_go_if_false(FuncState* fs, ExpDesc* e);

// Operators.
void code_unop(FuncState* fs, UnOpr op, ExpDesc* e);
void code_binop_left(FuncState* fs, BinOpr op, ExpDesc* v);
void code_binop_finish(FuncState* fs, BinOpr op, ExpDesc* e1, ExpDesc* e2);
// Folds op over two numerals into e1; false when not folded.
bool code_fold(OpCode op, ExpDesc* e1, const ExpDesc* e2);

// Table constructors: stores `tostore` items (CODE_MULTRET: up to the stack
// top) at block (nelems - 1) / 50 + 1 of the table in register base.
void code_set_list(FuncState* fs, int base, int nelems, int tostore);

#endif
