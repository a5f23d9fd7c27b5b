// The instruction set: word layout, opcodes and their mode bytes.
//
// A word is 32 bits, least significant first: opcode (6), A (8), C (9),
// B (9); Bx overlays C and B (18 bits) and sBx = Bx - 131071.
#ifndef BRINDLE_COMPILER_OPCODES_H
#define BRINDLE_COMPILER_OPCODES_H

#include "core/object.h"

#define SIZE_OP 6
#define SIZE_A 8
#define SIZE_B 9
#define SIZE_C 9
#define SIZE_BX (SIZE_B + SIZE_C)
#define POS_OP 0
#define POS_A (POS_OP + SIZE_OP)
#define POS_C (POS_A + SIZE_A)
#define POS_B (POS_C + SIZE_C)
#define POS_BX POS_C

#define MAXARG_A ((1 << SIZE_A) - 1)
#define MAXARG_B ((1 << SIZE_B) - 1)
#define MAXARG_C ((1 << SIZE_C) - 1)
#define MAXARG_BX ((1 << SIZE_BX) - 1)
#define MAXARG_SBX (MAXARG_BX >> 1)  // 131071

// Registers a function may use: 0..REGISTER_LIMIT - 2.
#define REGISTER_LIMIT 250
// Items stored by one SETLIST block.
#define FIELDS_PER_FLUSH 50

// Operand modes (bits 4-5 for B, 2-3 for C) and layouts (bits 0-1).
enum OperandMode { OPARG_N = 0, OPARG_U = 1, OPARG_R = 2, OPARG_K = 3 };
enum OpLayout { LAYOUT_ABC = 0, LAYOUT_ABX = 1, LAYOUT_ASBX = 2 };

// X-macro: name, mode byte.  The order fixes the opcode numbers.
#define BRINDLE_OPCODES(X) \
  X(MOVE, 0x60)            \
  X(LOADK, 0x71)           \
  X(LOADBOOL, 0x54)        \
  X(LOADNIL, 0x60)         \
  X(GETUPVAL, 0x50)        \
  X(GETGLOBAL, 0x71)       \
  X(GETTABLE, 0x6c)        \
  X(SETGLOBAL, 0x31)       \
  X(SETUPVAL, 0x10)        \
  X(SETTABLE, 0x3c)        \
  X(NEWTABLE, 0x54)        \
  X(SELF, 0x6c)            \
  X(ADD, 0x7c)             \
  X(SUB, 0x7c)             \
  X(MUL, 0x7c)             \
  X(DIV, 0x7c)             \
  X(MOD, 0x7c)             \
  X(POW, 0x7c)             \
  X(UNM, 0x60)             \
  X(NOT, 0x60)             \
  X(LEN, 0x60)             \
  X(CONCAT, 0x68)          \
  X(JMP, 0x22)             \
  X(EQ, 0xbc)              \
  X(LT, 0xbc)              \
  X(LE, 0xbc)              \
  X(TEST, 0xe4)            \
  X(TESTSET, 0xe4)         \
  X(CALL, 0x54)            \
  X(TAILCALL, 0x54)        \
  X(RETURN, 0x10)          \
  X(FORLOOP, 0x62)         \
  X(FORPREP, 0x62)         \
  X(TFORLOOP, 0x84)        \
  X(SETLIST, 0x14)         \
  X(CLOSE, 0x00)           \
  X(CLOSURE, 0x51)         \
  X(VARARG, 0x50)          \
  X(BAND, 0x7c)            \
  X(BOR, 0x7c)             \
  X(BXOR, 0x7c)            \
  X(BSHL, 0x7c)            \
  X(BSHR, 0x7c)

enum OpCode {
#define BRINDLE_OP_ENUM(name, mode) OP_##name,
  BRINDLE_OPCODES(BRINDLE_OP_ENUM)
#undef BRINDLE_OP_ENUM
  NUM_OPCODES
};

extern const uint8_t op_modes[NUM_OPCODES];
extern const char* const op_names[NUM_OPCODES + 1];

inline OpLayout op_layout(int o) { return (OpLayout)(op_modes[o] & 3); }
inline OperandMode op_b_mode(int o) {
  return (OperandMode)((op_modes[o] >> 4) & 3);
}
inline OperandMode op_c_mode(int o) {
  return (OperandMode)((op_modes[o] >> 2) & 3);
}
inline bool op_sets_a(int o) { return (op_modes[o] & (1 << 6)) != 0; }
inline bool op_is_test(int o) { return (op_modes[o] & (1 << 7)) != 0; }

// Field access.
inline OpCode instr_op(Instruction i) { return (OpCode)((i >> POS_OP) & 0x3f); }
inline int instr_a(Instruction i) { return (int)((i >> POS_A) & MAXARG_A); }
inline int instr_b(Instruction i) { return (int)((i >> POS_B) & MAXARG_B); }
inline int instr_c(Instruction i) { return (int)((i >> POS_C) & MAXARG_C); }
inline int instr_bx(Instruction i) { return (int)((i >> POS_BX) & MAXARG_BX); }
inline int instr_sbx(Instruction i) { return instr_bx(i) - MAXARG_SBX; }

inline void instr_set_op(Instruction* i, int o) {
  *i = (*i & ~(Instruction)0x3f) | ((Instruction)o & 0x3f);
}
inline void instr_set_a(Instruction* i, int a) {
  *i = (*i & ~((Instruction)MAXARG_A << POS_A)) |
       (((Instruction)a & MAXARG_A) << POS_A);
}
inline void instr_set_b(Instruction* i, int b) {
  *i = (*i & ~((Instruction)MAXARG_B << POS_B)) |
       (((Instruction)b & MAXARG_B) << POS_B);
}
inline void instr_set_c(Instruction* i, int c) {
  *i = (*i & ~((Instruction)MAXARG_C << POS_C)) |
       (((Instruction)c & MAXARG_C) << POS_C);
}
inline void instr_set_bx(Instruction* i, int bx) {
  *i = (*i & ~((Instruction)MAXARG_BX << POS_BX)) |
       (((Instruction)bx & MAXARG_BX) << POS_BX);
}
inline void instr_set_sbx(Instruction* i, int sbx) {
  instr_set_bx(i, sbx + MAXARG_SBX);
}

inline Instruction instr_abc(int o, int a, int b, int c) {
  return ((Instruction)o << POS_OP) | ((Instruction)a << POS_A) |
         ((Instruction)b << POS_B) | ((Instruction)c << POS_C);
}
inline Instruction instr_abx(int o, int a, int bx) {
  return ((Instruction)o << POS_OP) | ((Instruction)a << POS_A) |
         ((Instruction)bx << POS_BX);
}

// RK operands: bit 8 set means constant (index in the low 8 bits).
#define RK_CONST_BIT (1 << (SIZE_B - 1))
#define RK_MAX_CONST (RK_CONST_BIT - 1)
inline bool rk_is_const(int x) { return (x & RK_CONST_BIT) != 0; }
inline int rk_index(int x) { return x & ~RK_CONST_BIT; }
inline int rk_as_const(int i) { return i | RK_CONST_BIT; }

// Disassembler: writes a listing of p and its children (pc, line, opcode,
// operands, constant values) to out.
#include <stdio.h>
void op_disassemble(FILE* out, const Prototype* p, int with_children);

#endif
