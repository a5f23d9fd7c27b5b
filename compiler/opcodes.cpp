// Opcode tables and the instruction listing.
//
// The mode bytes and names are generated from the one opcode list in
// opcodes.h, so the three can never disagree.
//
// Listing format (written by op_disassemble; golden tests compare it, so
// keep it stable).  For every function:
//
//   main <label:linedefined,lastlinedefined> (N instructions)
//   P params, S slots, U upvalues, L locals, K constants, F functions
//   <pc>\t[<line>]\t<OPCODE>\t<operands>[\t; <comment>]
//   ...
//
// The first word is "main" for the main chunk (linedefined 0), otherwise
// "function"; label is the printable chunk name; P is followed by "+" when
// the function is vararg.  Instructions are numbered from 0, the same
// numbering jumps and the verifier use.  The line is "-" when the function
// carries no line information.  Operands appear in the order A, B, C (or
// A, Bx / A, sBx), leaving out those the opcode does not use: registers and
// plain values as decimal numbers, constants as K<index>.  The comment
// shows constant values (strings quoted with C escapes, wide strings as
// L"..." with \xHHHH for units outside printable ASCII, numbers in "%.14g"),
// jump destinations as "to <pc>", upvalue and nested-function indices.  The
// word after a SETLIST with C = 0 is printed as "(block)" with its value;
// the words after a CLOSURE are listed as the MOVE and GETUPVAL words they
// are.  Nested functions follow their parent, depth first, when requested.
#include "compiler/opcodes.h"

#include <stdio.h>
#include <string.h>

const uint8_t op_modes[NUM_OPCODES] = {
#define BRINDLE_OP_MODE(name, mode) mode,
    BRINDLE_OPCODES(BRINDLE_OP_MODE)
#undef BRINDLE_OP_MODE
};

const char* const op_names[NUM_OPCODES + 1] = {
#define BRINDLE_OP_NAME(name, mode) #name,
    BRINDLE_OPCODES(BRINDLE_OP_NAME)
#undef BRINDLE_OP_NAME
        nullptr};

namespace {

// Printable chunk name, the way error messages show it.
void chunk_label(char* out, size_t size, const Prototype* p) {
  if (p->source == nullptr) {
    snprintf(out, size, "?");
    return;
  }
  obj_chunk_label(out, str_data(p->source), size);
}

void print_string(FILE* out, const StringObject* s) {
  const unsigned char* d = reinterpret_cast<const unsigned char*>(str_data(s));
  fputc('"', out);
  for (size_t i = 0; i < s->len; i++) {
    int c = d[i];
    switch (c) {
      case '"':
        fputs("\\\"", out);
        break;
      case '\\':
        fputs("\\\\", out);
        break;
      case '\a':
        fputs("\\a", out);
        break;
      case '\b':
        fputs("\\b", out);
        break;
      case '\f':
        fputs("\\f", out);
        break;
      case '\n':
        fputs("\\n", out);
        break;
      case '\r':
        fputs("\\r", out);
        break;
      case '\t':
        fputs("\\t", out);
        break;
      case '\v':
        fputs("\\v", out);
        break;
      default:
        if (c >= 32 && c < 127)
          fputc(c, out);
        else
          fprintf(out, "\\%03d", c);
    }
  }
  fputc('"', out);
}

void print_wstring(FILE* out, const WStringObject* s) {
  const wchar16* d = wstr_data(s);
  fputs("L\"", out);
  for (size_t i = 0; i < s->len; i++) {
    unsigned c = d[i];
    if (c == '"' || c == '\\')
      fprintf(out, "\\%c", (int)c);
    else if (c >= 32 && c < 127)
      fputc((int)c, out);
    else
      fprintf(out, "\\x%04X", c);
  }
  fputc('"', out);
}

void print_constant(FILE* out, const Prototype* p, int k) {
  if (k < 0 || k >= p->constant_count) {
    fputs("?", out);
    return;
  }
  const TValue* o = &p->constants[k];
  switch (val_tag(o)) {
    case LUA_TNIL:
      fputs("nil", out);
      break;
    case LUA_TBOOLEAN:
      fputs(val_bool(o) ? "true" : "false", out);
      break;
    case LUA_TNUMBER:
      fprintf(out, LUA_NUMBER_FMT, val_num(o));
      break;
    case LUA_TSTRING:
      if (val_gc(o) != nullptr)
        print_string(out, val_str(o));
      else
        fputs("?", out);
      break;
    case LUA_TWIDESTRING:
      if (val_gc(o) != nullptr)
        print_wstring(out, val_wstr(o));
      else
        fputs("?", out);
      break;
    default:
      fprintf(out, "?(tag %d)", val_tag(o));
      break;
  }
}

// Operand text of a B or C field by its mode; nothing for mode N.
void print_operand(FILE* out, int x, OperandMode mode) {
  if (mode == OPARG_N) return;
  if (mode == OPARG_K && rk_is_const(x))
    fprintf(out, " K%d", rk_index(x));
  else
    fprintf(out, " %d", x);
}

// Comment text for the constants an ABC instruction reads.
bool comment_rk(FILE* out, const Prototype* p, int b, OperandMode bm, int c,
                OperandMode cm) {
  bool any = false;
  if (bm == OPARG_K && rk_is_const(b)) {
    fputs("\t; ", out);
    print_constant(out, p, rk_index(b));
    any = true;
  }
  if (cm == OPARG_K && rk_is_const(c)) {
    fputs(any ? " " : "\t; ", out);
    print_constant(out, p, rk_index(c));
    any = true;
  }
  return any;
}

void print_code(FILE* out, const Prototype* p) {
  const int n = p->code_count;
  for (int pc = 0; pc < n; pc++) {
    Instruction i = p->code[pc];
    fprintf(out, "%d\t", pc);
    if (p->line_info_count > 0 && pc < p->line_info_count)
      fprintf(out, "[%d]\t", p->line_info[pc]);
    else
      fputs("[-]\t", out);
    int o = instr_op(i);
    if (o >= NUM_OPCODES) {
      fprintf(out, "(bad)\t0x%08X\n", (unsigned)i);
      continue;
    }
    int a = instr_a(i), b = instr_b(i), c = instr_c(i);
    int bx = instr_bx(i), sbx = instr_sbx(i);
    OperandMode bm = op_b_mode(o), cm = op_c_mode(o);
    fprintf(out, "%s\t%d", op_names[o], a);
    switch (op_layout(o)) {
      case LAYOUT_ABC:
        print_operand(out, b, bm);
        print_operand(out, c, cm);
        break;
      case LAYOUT_ABX:
        if (bm == OPARG_K)
          fprintf(out, " K%d", bx);
        else
          fprintf(out, " %d", bx);
        break;
      case LAYOUT_ASBX:
        fprintf(out, " %d", sbx);
        break;
    }
    switch (o) {
      case OP_LOADK:
      case OP_GETGLOBAL:
      case OP_SETGLOBAL:
        fputs("\t; ", out);
        print_constant(out, p, bx);
        break;
      case OP_GETUPVAL:
      case OP_SETUPVAL:
        fprintf(out, "\t; upvalue %d", b);
        if (b < p->upvalue_name_count && p->upvalue_names[b] != nullptr)
          fprintf(out, " %s", str_data(p->upvalue_names[b]));
        break;
      case OP_JMP:
      case OP_FORLOOP:
      case OP_FORPREP:
        fprintf(out, "\t; to %d", pc + 1 + sbx);
        break;
      case OP_CLOSURE:
        fprintf(out, "\t; function[%d]", bx);
        break;
      case OP_SETLIST:
        if (c == 0 && pc + 1 < n) {
          fprintf(out, "\t; block in next word\n");
          pc++;
          fprintf(out, "%d\t", pc);
          if (p->line_info_count > 0 && pc < p->line_info_count)
            fprintf(out, "[%d]\t", p->line_info[pc]);
          else
            fputs("[-]\t", out);
          fprintf(out, "(block)\t%u", (unsigned)p->code[pc]);
        }
        break;
      default:
        if (op_layout(o) == LAYOUT_ABC) comment_rk(out, p, b, bm, c, cm);
        break;
    }
    fputc('\n', out);
  }
}

void print_function(FILE* out, const Prototype* p, int with_children) {
  char label[LUA_IDSIZE];
  chunk_label(label, sizeof label, p);
  fprintf(out, "%s <%s:%d,%d> (%d instruction%s)\n",
          p->linedefined == 0 ? "main" : "function", label, p->linedefined,
          p->lastlinedefined, p->code_count, p->code_count == 1 ? "" : "s");
  fprintf(out,
          "%d%s param%s, %d slot%s, %d upvalue%s, %d local%s, "
          "%d constant%s, %d function%s\n",
          p->param_count, (p->vararg_flags & VARARG_ISVARARG) ? "+" : "",
          p->param_count == 1 ? "" : "s", p->frame_size,
          p->frame_size == 1 ? "" : "s", p->nups, p->nups == 1 ? "" : "s",
          p->local_var_count, p->local_var_count == 1 ? "" : "s",
          p->constant_count, p->constant_count == 1 ? "" : "s", p->child_count,
          p->child_count == 1 ? "" : "s");
  print_code(out, p);
  if (with_children) {
    for (int k = 0; k < p->child_count; k++) {
      if (p->children[k] == nullptr) continue;
      fputc('\n', out);
      print_function(out, p->children[k], with_children);
    }
  }
}

}  // namespace

void op_disassemble(FILE* out, const Prototype* p, int with_children) {
  print_function(out, p, with_children);
}
