// The one-pass parser: reads tokens and drives the code generator directly,
// producing one Prototype per function with no syntax tree in between.
//
// FuncState is the per-function compile state shared with the code
// generator (codegen.h); ExpDesc is an expression kept unevaluated until
// the code generator knows where its value must go.
#ifndef BRINDLE_COMPILER_PARSER_H
#define BRINDLE_COMPILER_PARSER_H

#include "compiler/lexer.h"
#include "compiler/opcodes.h"

// Per-function limits.
#define PARSE_MAX_LOCALS 200   // active locals in one function
#define PARSE_MAX_UPVALUES 60  // upvalues of one function
#define PARSE_MAX_LOCAL_RECORDS 32767
#define PARSE_MAX_CHILDREN 262143
#define PARSE_NO_CONTINUE_LIMIT 201  // continue limit when unrestricted

// Empty jump list.
#define JUMP_NONE (-1)
// "No destination register" for TESTSET patching.
#define REG_NONE 255

// Kinds of ExpDesc.
enum ExpKind {
  XK_VOID = 0,  // no value (empty expression list)
  XK_NIL,
  XK_TRUE,
  XK_FALSE,
  XK_CONST,     // info = constant index
  XK_NUMERAL,   // nval = value
  XK_LOCAL,     // info = register
  XK_UPVAL,     // info = upvalue index
  XK_GLOBAL,    // info = name constant
  XK_INDEXED,   // info = table register, aux = key RK operand
  XK_JUMP,      // info = index of the comparison's JMP
  XK_RELOC,     // info = instruction whose A is still open
  XK_NONRELOC,  // info = register holding the value
  XK_CALL,      // info = index of the CALL instruction
  XK_VARARG     // info = index of the VARARG instruction
};

struct ExpDesc {
  ExpKind k;
  union {
    struct {
      int info;
      int aux;
    } s;
    lua_Number nval;
  } u;
  int t;  // jumps taken when the expression is true
  int f;  // jumps taken when the expression is false
};

struct UpvalDesc {
  uint8_t k;  // XK_LOCAL or XK_UPVAL of the enclosing function
  uint8_t info;
};

// One lexical block; lives on the parser's native stack.
struct BlockScope {
  BlockScope* previous;
  int break_list;
  int continue_list;
  uint8_t nactvar;  // active locals when the block began
  uint8_t upval;    // a local of this block is captured by an inner function
  uint8_t is_loop;
  uint8_t nactvar_continue;  // active locals at the first continue
};

struct FuncState {
  Prototype* f;     // function under construction
  TableObject* h;   // constant -> index; also anchors the lexer's strings
  FuncState* prev;  // enclosing function
  ScanState* ls;
  lua_State* L;
  BlockScope* bl;      // innermost block
  int pc;              // next instruction index
  int lasttarget;      // pc of the last jump target
  int jpc;             // jumps pending to the next instruction
  int freereg;         // first free register
  int nk;              // constants used
  int np;              // nested prototypes used
  int continue_limit;  // locals at or above it may not be named
  int16_t nlocvars;    // local records used
  uint8_t nactvar;     // active locals
  UpvalDesc upvalues[PARSE_MAX_UPVALUES];
  uint16_t actvar[PARSE_MAX_LOCALS];  // local records of the active locals
};

// Compiles a text chunk; the result is the main function (vararg, no
// parameters).  Raises syntax errors (status 3) through the lexer.
Prototype* parse_chunk(lua_State* L, InputStream* z, GrowBuffer* buff,
                       const char* name);

void parse_open_function(ScanState* ls, FuncState* fs);
void parse_close_function(ScanState* ls);

#endif
