// Bytecode verifier.
//
// Precompiled chunks come from outside, so before a loaded function may run
// we prove that the interpreter can execute it without reading or writing
// outside its frame, its constants, its upvalues or its nested functions,
// and that the instruction patterns the interpreter relies on hold:
//
//  * every jump, skip and step-over lands on a real instruction, never on
//    the block-number word after a two-word SETLIST nor on the capture words
//    after a CLOSURE;
//  * a test is always followed by its JMP;
//  * an instruction that leaves an open stack top (CALL or TAILCALL with
//    C = 0, VARARG with B = 0) is directly followed by one that consumes it
//    (B = 0), and such a consumer is directly preceded by a producer and is
//    never reached by a jump;
//  * a numeric FORLOOP is reached only through its own FORPREP: the pair
//    brackets the loop body, and nothing outside the pair jumps into the
//    body, so the loop registers were checked to be numbers on entry;
//  * the debug information cannot lead the debug interface astray: local
//    variable records lie inside the code, never name more registers than
//    the frame has, and upvalue names are either absent or complete.
//
// The same walk over the code, stopped at a given instruction, also tells
// which instruction last set a given register.  The debug interface uses
// that to name the variable involved in a run-time error; that mode runs
// only the per-instruction checks, on code that has already been accepted
// (or that our own compiler produced).
#include "core/verify.h"

#include <new>

#include "compiler/opcodes.h"

namespace {

inline bool valid_reg(const Prototype* p, int r) { return r < p->frame_size; }

bool check_header(const Prototype* p) {
  if (p->frame_size > REGISTER_LIMIT) return false;
  if (p->param_count + (p->vararg_flags & VARARG_HASARG) > p->frame_size)
    return false;
  if ((p->vararg_flags & VARARG_NEEDSARG) && !(p->vararg_flags & VARARG_HASARG))
    return false;
  if (p->upvalue_name_count > p->nups) return false;
  if (p->line_info_count != p->code_count && p->line_info_count != 0)
    return false;
  if (p->code_count <= 0 || p->code == nullptr) return false;
  return instr_op(p->code[p->code_count - 1]) == OP_RETURN;
}

bool check_operand(const Prototype* p, int r, OperandMode mode) {
  switch (mode) {
    case OPARG_N:
      return r == 0;
    case OPARG_U:
      return true;
    case OPARG_R:
      return valid_reg(p, r);
    case OPARG_K:
      return rk_is_const(r) ? rk_index(r) < p->constant_count : valid_reg(p, r);
  }
  return false;
}

// The instruction after an open producer must consume the open top.
bool check_open_use(const Prototype* p, int pc) {
  if (pc + 1 >= p->code_count) return false;
  Instruction i = p->code[pc + 1];
  switch (instr_op(i)) {
    case OP_CALL:
    case OP_TAILCALL:
    case OP_RETURN:
    case OP_SETLIST:
      return instr_b(i) == 0;
    default:
      return false;
  }
}

inline bool is_two_word_setlist(Instruction i) {
  return instr_op(i) == OP_SETLIST && instr_c(i) == 0;
}

// Producers of an open stack top.
inline bool is_open_producer(Instruction i) {
  switch (instr_op(i)) {
    case OP_CALL:
    case OP_TAILCALL:
      return instr_c(i) == 0;
    case OP_VARARG:
      return instr_b(i) == 0;
    default:
      return false;
  }
}

// Instructions whose B = 0 form reads the open stack top.
inline bool is_open_consumer(Instruction i) {
  switch (instr_op(i)) {
    case OP_CALL:
    case OP_TAILCALL:
    case OP_RETURN:
    case OP_SETLIST:
      return instr_b(i) == 0;
    default:
      return false;
  }
}

// Largest block number whose first array index still fits in an int.
constexpr uint32_t kMaxSetlistBlock = 0x7fffffff / FIELDS_PER_FLUSH + 1;

// ---------------------------------------------------------------------------
// Whole-function structure.
//
// These checks need to know, for every word, whether it starts an
// instruction, and for every jump destination which loop encloses it, so
// they keep one byte and one int per word.  The verifier's interface takes
// only the prototype, so this scratch space comes from the C++ heap for
// large functions (small ones use the native stack); it lives only for the
// duration of the check, and when it cannot be had the code is rejected
// rather than accepted unchecked.

enum : uint8_t {
  WORD_INSTR = 0,    // an instruction
  WORD_CAPTURE = 1,  // capture word consumed by the CLOSURE before it
  WORD_BLOCK = 2,    // block number of the two-word SETLIST before it
  WORD_KIND = 3,
  WORD_TARGET = 4,  // some jump, skip or step-over lands here
};

class Scratch {
 public:
  bool init(int n) {
    if (n <= kSmall) {
      flags_ = small_flags_;
      region_ = small_region_;
      return true;
    }
    size_t count = (size_t)n + 1;
    heap_ = new (std::nothrow) int32_t[count + (count + 3) / 4];
    if (heap_ == nullptr) return false;
    region_ = heap_;
    flags_ = reinterpret_cast<uint8_t*>(heap_ + count);
    return true;
  }
  ~Scratch() { delete[] heap_; }

  uint8_t* flags_ = nullptr;
  int32_t* region_ = nullptr;  // n + 1 entries

 private:
  static constexpr int kSmall = 1024;
  uint8_t small_flags_[kSmall];
  int32_t small_region_[kSmall + 1];
  int32_t* heap_ = nullptr;
};

// Destination of a jump instruction (JMP, FORLOOP, FORPREP).
inline int jump_dest(const Prototype* p, int pc) {
  return pc + 1 + instr_sbx(p->code[pc]);
}

// Marks every word as instruction, capture word or block word, in the one
// way the interpreter can decode the code from its start.
void classify_words(const Prototype* p, uint8_t* flags) {
  const int n = p->code_count;
  int pc = 0;
  while (pc < n) {
    Instruction i = p->code[pc];
    flags[pc++] = WORD_INSTR;
    if (is_two_word_setlist(i)) {
      if (pc < n) flags[pc++] = WORD_BLOCK;
    } else if (instr_op(i) == OP_CLOSURE) {
      int b = instr_bx(i);
      int k = (b < p->child_count && p->children[b] != nullptr)
                  ? p->children[b]->nups
                  : 0;
      for (; k > 0 && pc < n; k--) flags[pc++] = WORD_CAPTURE;
    }
  }
}

// Finds the numeric for loops.  A FORLOOP at q belongs to the FORPREP at p
// when p jumps to q and q jumps back to p + 1 with the same register; the
// loop's region is p + 1 .. q.  Regions must nest.  region[pc] receives the
// FORPREP of the innermost region holding pc, or -1.
bool find_loops(const Prototype* p, const uint8_t* flags, int32_t* region) {
  const int n = p->code_count;
  int top = -1;  // innermost open region, by its FORPREP
  for (int pc = 0; pc < n; pc++) {
    while (top >= 0 && pc > jump_dest(p, top)) top = region[top];
    region[pc] = top;
    if ((flags[pc] & WORD_KIND) != WORD_INSTR) continue;
    Instruction i = p->code[pc];
    if (instr_op(i) == OP_FORPREP) {
      int q = jump_dest(p, pc);
      if (q <= pc || q >= n || (flags[q] & WORD_KIND) != WORD_INSTR) continue;
      Instruction l = p->code[q];
      if (instr_op(l) != OP_FORLOOP || instr_a(l) != instr_a(i) ||
          jump_dest(p, q) != pc + 1)
        continue;
      if (top >= 0 && q > jump_dest(p, top)) return false;  // overlapping
      top = pc;
    } else if (instr_op(i) == OP_FORLOOP) {
      // Only the FORLOOP that closes the innermost open region is paired.
      if (top < 0 || jump_dest(p, top) != pc) return false;
    }
  }
  return true;
}

// Visits every transfer of control other than falling through to the next
// instruction: f(source, destination) returns false to reject.
template <typename F>
bool for_each_transfer(const Prototype* p, const uint8_t* flags, F f) {
  const int n = p->code_count;
  for (int pc = 0; pc < n; pc++) {
    if ((flags[pc] & WORD_KIND) != WORD_INSTR) continue;
    Instruction i = p->code[pc];
    int o = instr_op(i);
    if (o >= NUM_OPCODES) return false;
    if (o == OP_JMP || o == OP_FORLOOP || o == OP_FORPREP) {
      if (!f(pc, jump_dest(p, pc))) return false;
    } else if (op_is_test(o) || (o == OP_LOADBOOL && instr_c(i) != 0)) {
      // The step over the following JMP, or the skip of LOADBOOL.
      if (!f(pc, pc + 2)) return false;
    }
  }
  return true;
}

bool check_structure(const Prototype* p) {
  const int n = p->code_count;
  Scratch s;
  if (!s.init(n)) return false;
  uint8_t* flags = s.flags_;
  int32_t* region = s.region_;
  classify_words(p, flags);
  if (!find_loops(p, flags, region)) return false;

  // Every transfer lands on an instruction and enters a for loop only from
  // inside it (or from its FORPREP).
  bool ok = for_each_transfer(p, flags, [&](int from, int to) {
    if (to < 0 || to >= n) return false;
    if ((flags[to] & WORD_KIND) != WORD_INSTR) return false;
    int r = region[to];
    if (r >= 0 && (from < r || from > jump_dest(p, r))) return false;
    flags[to] |= WORD_TARGET;
    return true;
  });
  if (!ok) return false;

  // Consumers of an open top follow their producer directly.
  for (int pc = 0; pc < n; pc++) {
    if ((flags[pc] & WORD_KIND) != WORD_INSTR) continue;
    if (!is_open_consumer(p->code[pc])) continue;
    if (pc == 0 || (flags[pc] & WORD_TARGET)) return false;
    if ((flags[pc - 1] & WORD_KIND) != WORD_INSTR) return false;
    if (!is_open_producer(p->code[pc - 1])) return false;
  }
  return true;
}

// Constants and nested functions hold what the rest of the runtime
// expects of them.
bool check_objects(const Prototype* p) {
  if (p->constant_count < 0 || p->child_count < 0) return false;
  if (p->constant_count > 0 && p->constants == nullptr) return false;
  for (int k = 0; k < p->constant_count; k++) {
    const TValue* o = &p->constants[k];
    switch (val_tag(o)) {
      case LUA_TNIL:
      case LUA_TBOOLEAN:
      case LUA_TNUMBER:
        break;
      case LUA_TSTRING:
      case LUA_TWIDESTRING:
        if (val_gc(o) == nullptr) return false;
        break;
      default:
        return false;
    }
  }
  if (p->child_count > 0 && p->children == nullptr) return false;
  for (int k = 0; k < p->child_count; k++)
    if (p->children[k] == nullptr) return false;
  return true;
}

// Debug information: the debug interface indexes the frame by the number of
// active locals and the upvalue names by upvalue index.
bool check_debug_info(const Prototype* p) {
  const int n = p->code_count;
  if (p->line_info_count > 0 && p->line_info == nullptr) return false;
  if (p->upvalue_name_count != 0 && p->upvalue_name_count != p->nups)
    return false;
  if (p->upvalue_name_count > 0 && p->upvalue_names == nullptr) return false;
  for (int k = 0; k < p->upvalue_name_count; k++)
    if (p->upvalue_names[k] == nullptr) return false;
  const int m = p->local_var_count;
  if (m < 0) return false;
  if (m == 0) return true;
  if (p->local_vars == nullptr) return false;
  for (int k = 0; k < m; k++) {
    const LocalVarInfo* v = &p->local_vars[k];
    if (v->var_name == nullptr) return false;
    if (v->start_pc < 0 || v->start_pc > n) return false;
    if (v->end_pc < 0 || v->end_pc > n) return false;
  }
  // At no instruction may more variables be active than the frame has
  // registers.  The count at each pc is built from +1/-1 marks at the
  // starts and ends of the records.
  if (m <= p->frame_size) return true;  // cannot exceed it anyway
  Scratch s;
  if (!s.init(n)) return false;
  int32_t* delta = s.region_;
  for (int pc = 0; pc <= n; pc++) delta[pc] = 0;
  for (int k = 0; k < m; k++) {
    const LocalVarInfo* v = &p->local_vars[k];
    if (v->start_pc < v->end_pc) {
      delta[v->start_pc]++;
      delta[v->end_pc]--;
    }
  }
  int active = 0;
  for (int pc = 0; pc < n; pc++) {
    active += delta[pc];
    if (active > p->frame_size) return false;
  }
  return true;
}

}  // namespace

Instruction vrf_trace_register(const Prototype* p, int lastpc, int reg) {
  if (!check_header(p)) return 0;
  const bool full = (reg == REG_NONE);
  if (full && !(check_objects(p) && check_debug_info(p) && check_structure(p)))
    return 0;
  const int n = p->code_count;
  if (lastpc > n) lastpc = n;
  int last = n - 1;  // the final RETURN when nothing set reg
  for (int pc = 0; pc < lastpc; pc++) {
    const Instruction i = p->code[pc];
    const int op = instr_op(i);
    const int a = instr_a(i);
    int b = 0;
    int c = 0;
    if (op >= NUM_OPCODES) return 0;
    if (!valid_reg(p, a)) return 0;
    switch (op_layout(op)) {
      case LAYOUT_ABC:
        b = instr_b(i);
        c = instr_c(i);
        if (!check_operand(p, b, op_b_mode(op))) return 0;
        if (!check_operand(p, c, op_c_mode(op))) return 0;
        break;
      case LAYOUT_ABX:
        b = instr_bx(i);
        if (op_b_mode(op) == OPARG_K && b >= p->constant_count) return 0;
        break;
      case LAYOUT_ASBX:
        b = instr_sbx(i);
        if (op_b_mode(op) == OPARG_R) {
          int dest = pc + 1 + b;
          if (dest < 0 || dest >= n) return 0;
          if (dest > 0) {
            // Not onto the block word of a two-word SETLIST: such words
            // alternate with their SETLIST, so an odd run before dest
            // means dest is a block word.
            int j = 0;
            while (j < dest && is_two_word_setlist(p->code[dest - 1 - j])) j++;
            if (j & 1) return 0;
          }
        }
        break;
    }
    if (op_sets_a(op) && a == reg) last = pc;
    if (op_is_test(op)) {
      if (pc + 2 >= n) return 0;
      if (instr_op(p->code[pc + 1]) != OP_JMP) return 0;
    }
    switch (op) {
      case OP_LOADBOOL:
        // The interpreter skips whenever C is nonzero.
        if (c != 0) {
          if (pc + 2 >= n) return 0;
          if (is_two_word_setlist(p->code[pc + 1])) return 0;
        }
        break;
      case OP_LOADNIL:
        if (a <= reg && reg <= b) last = pc;
        break;
      case OP_GETUPVAL:
      case OP_SETUPVAL:
        if (b >= p->nups) return 0;
        break;
      case OP_GETGLOBAL:
      case OP_SETGLOBAL:
        if (!val_isstring(&p->constants[b])) return 0;
        break;
      case OP_NEWTABLE:
        // Sizes are one-byte floating-point numbers.
        if (b > 0xff || c > 0xff) return 0;
        break;
      case OP_SELF:
        if (!valid_reg(p, a + 1)) return 0;
        if (reg == a + 1) last = pc;
        // The method name, when a constant, is a string.
        if (rk_is_const(c) && !val_isstring(&p->constants[rk_index(c)]))
          return 0;
        break;
      case OP_CONCAT:
        if (b >= c) return 0;
        break;
      case OP_TFORLOOP:
        if (c < 1) return 0;
        if (!valid_reg(p, a + 2 + c)) return 0;
        if (reg >= a + 2) last = pc;
        break;
      case OP_FORLOOP:
      case OP_FORPREP:
        if (!valid_reg(p, a + 3)) return 0;
        [[fallthrough]];
      case OP_JMP: {
        int dest = pc + 1 + b;
        // When tracing, a forward jump skips code that did not run.
        if (reg != REG_NONE && pc < dest && dest <= lastpc) pc += b;
        break;
      }
      case OP_CALL:
      case OP_TAILCALL: {
        if (b != 0 && !valid_reg(p, a + b - 1)) return 0;
        int nres = c - 1;
        if (nres == LUA_MULTRET) {
          if (!check_open_use(p, pc)) return 0;
        } else if (nres > 0 && !valid_reg(p, a + nres - 1)) {
          return 0;
        }
        if (reg >= a) last = pc;
        break;
      }
      case OP_RETURN: {
        int nres = b - 1;
        if (nres > 0 && !valid_reg(p, a + nres - 1)) return 0;
        break;
      }
      case OP_SETLIST:
        if (b > 0 && !valid_reg(p, a + b)) return 0;
        if (c == 0) {
          pc++;
          if (pc >= n - 1) return 0;
          uint32_t block = p->code[pc];
          if (block < 1 || block > kMaxSetlistBlock) return 0;
        }
        break;
      case OP_CLOSURE: {
        if (b >= p->child_count || p->children[b] == nullptr) return 0;
        int nup = p->children[b]->nups;
        if (pc + nup >= n) return 0;
        for (int j = 1; j <= nup; j++) {
          int o = instr_op(p->code[pc + j]);
          if (o != OP_MOVE && o != OP_GETUPVAL) return 0;
        }
        // The capture words are checked as MOVE and GETUPVAL when
        // verifying; when tracing they did not run.
        if (reg != REG_NONE) pc += nup;
        break;
      }
      case OP_VARARG: {
        if (!(p->vararg_flags & VARARG_ISVARARG) ||
            (p->vararg_flags & VARARG_NEEDSARG))
          return 0;
        int nres = b - 1;
        if (nres == LUA_MULTRET) {
          if (!check_open_use(p, pc)) return 0;
        } else if (!valid_reg(p, a + nres - 1)) {
          return 0;
        }
        break;
      }
      default:
        break;
    }
  }
  return p->code[last];
}

int vrf_check_code(const Prototype* p) {
  return vrf_trace_register(p, p->code_count, REG_NONE) != 0;
}
