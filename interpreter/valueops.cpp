// Value operations with metamethods: indexing, arithmetic, the bitwise
// operators, comparison and concatenation.
//
// The interpreter loop handles the common cases (plain tables, two numbers)
// inline and comes here for everything else; the C API uses these entry
// points directly.  Every metamethod call goes through call_invoke, so any
// stack pointer held across one must be re-derived from an offset.
#include <math.h>
#include <string.h>

#include "compiler/opcodes.h"
#include "core/call.h"
#include "core/debug.h"
#include "core/gc.h"
#include "core/memory.h"
#include "core/strings.h"
#include "core/table.h"
#include "interpreter/meta.h"
#include "interpreter/vm.h"

// ---------------------------------------------------------------------------
// Metamethod calls

void vm_call_meta_result(lua_State* L, StkId result, const TValue* f,
                         const TValue* p1, const TValue* p2) {
  ptrdiff_t res = stack_save(L, result);
  // The copies go into the reserve above stack_limit before the stack is
  // checked: f, p1 and p2 may point into the stack, which may move.
  set_obj(L->top, f);
  set_obj(L->top + 1, p1);
  set_obj(L->top + 2, p2);
  call_ensure_stack(L, 3);
  L->top += 3;
  call_invoke(L, L->top - 3, 1);
  result = stack_restore(L, res);
  L->top--;
  set_obj(result, L->top);
}

void vm_call_meta(lua_State* L, const TValue* f, const TValue* p1,
                  const TValue* p2, const TValue* p3) {
  set_obj(L->top, f);
  set_obj(L->top + 1, p1);
  set_obj(L->top + 2, p2);
  set_obj(L->top + 3, p3);
  call_ensure_stack(L, 4);
  L->top += 4;
  call_invoke(L, L->top - 4, 0);
}

bool vm_binary_meta(lua_State* L, const TValue* p1, const TValue* p2,
                    StkId result, int e) {
  const TValue* tm = meta_get_by_object(L, p1, (MetaEvent)e);
  if (val_isnil(tm)) tm = meta_get_by_object(L, p2, (MetaEvent)e);
  if (val_isnil(tm)) return false;
  vm_call_meta_result(L, result, tm, p1, p2);
  return true;
}

// ---------------------------------------------------------------------------
// Indexing

void vm_index_get(lua_State* L, const TValue* t, const TValue* key, StkId val) {
  for (int step = 0; step < META_STEP_LIMIT; step++) {
    const TValue* tm;
    if (val_istable(t)) {
      TableObject* h = val_table(t);
      const TValue* res = tab_get(h, key);
      if (!val_isnil(res) ||
          (tm = meta_get_fast(G(L), h->metatable, EV_INDEX)) == nullptr) {
        set_obj(val, res);
        return;
      }
    } else {
      tm = meta_get_by_object(L, t, EV_INDEX);
      if (val_isnil(tm)) dbg_type_error(L, t, "index");
    }
    if (val_isfunction(tm)) {
      vm_call_meta_result(L, val, tm, t, key);
      return;
    }
    t = tm;  // follow the chain with the "__index" value as table
  }
  dbg_run_error(L, "loop in gettable");
}

void vm_index_set(lua_State* L, const TValue* t, const TValue* key,
                  const TValue* val) {
  for (int step = 0; step < META_STEP_LIMIT; step++) {
    const TValue* tm;
    if (val_istable(t)) {
      TableObject* h = val_table(t);
      // The raw set creates the entry even when "__newindex" then takes
      // over; the entry stays nil in that case.
      TValue* slot = tab_set(L, h, key);
      if (!val_isnil(slot) ||
          (tm = meta_get_fast(G(L), h->metatable, EV_NEWINDEX)) == nullptr) {
        set_obj(slot, val);
        gc_barrier_table(L, h, val);
        return;
      }
    } else {
      tm = meta_get_by_object(L, t, EV_NEWINDEX);
      if (val_isnil(tm)) dbg_type_error(L, t, "index");
    }
    if (val_isfunction(tm)) {
      vm_call_meta(L, tm, t, key, val);
      return;
    }
    t = tm;
  }
  dbg_run_error(L, "loop in settable");
}

// ---------------------------------------------------------------------------
// Arithmetic and bitwise operations

void vm_arithmetic(lua_State* L, StkId ra, const TValue* rb, const TValue* rc,
                   int op) {
  TValue tb, tc;
  const TValue* b = obj_tonumber(rb, &tb);
  const TValue* c = b != nullptr ? obj_tonumber(rc, &tc) : nullptr;
  if (c != nullptr) {
    lua_Number x = val_num(b), y = val_num(c), r;
    switch (op) {
      case OP_ADD:
        r = x + y;
        break;
      case OP_SUB:
        r = x - y;
        break;
      case OP_MUL:
        r = x * y;
        break;
      case OP_DIV:
        r = x / y;
        break;
      case OP_MOD:
        r = x - floor(x / y) * y;
        break;
      case OP_POW:
        r = pow(x, y);
        break;
      default:
        r = -x;
        break;  // OP_UNM
    }
    set_num(ra, r);
    return;
  }
  int e = EV_ADD + (op - OP_ADD);
  if (!vm_binary_meta(L, rb, rc, ra, e)) dbg_arith_error(L, rb, rc);
}

void vm_bitwise(lua_State* L, int op, StkId ra, const TValue* rb,
                const TValue* rc) {
  if (!val_isnumber(rb) || !val_isnumber(rc)) {
    // No coercion here, so the culprit is the first operand that is not a
    // number, even when it is a string that reads as one.
    dbg_type_error(L, val_isnumber(rb) ? rc : rb, "perform arithmetic on");
  }
  uint32_t a = vm_trunc32(val_num(rb));
  uint32_t b = vm_trunc32(val_num(rc));
  uint32_t r;
  switch (op) {
    case OP_BAND:
      r = a & b;
      break;
    case OP_BOR:
      r = a | b;
      break;
    case OP_BXOR:
      r = a ^ b;
      break;
    case OP_BSHL:
      r = a << (b & 31);
      break;
    default:
      r = a >> (b & 31);
      break;  // OP_BSHR
  }
  set_num(ra, (lua_Number)r);
}

// ---------------------------------------------------------------------------
// Length

void vm_length(lua_State* L, StkId ra, const TValue* rb) {
  switch (val_tag(rb)) {
    case LUA_TSTRING:
      set_num(ra, (lua_Number)val_str(rb)->len);
      return;
    case LUA_TWIDESTRING:
      set_num(ra, (lua_Number)val_wstr(rb)->len);
      return;
    case LUA_TTABLE:
      set_num(ra, (lua_Number)tab_border(val_table(rb)));
      return;
    default:
      if (!vm_binary_meta(L, rb, obj_nil, ra, EV_LEN))
        dbg_type_error(L, rb, "get length of");
  }
}

// ---------------------------------------------------------------------------
// Comparison

// Orders two 8-bit strings with strcoll, one zero-terminated segment at a
// time, so that embedded zeros take part in the comparison.
static int compare_strings(const StringObject* ls, const StringObject* rs) {
  const char* l = str_data(ls);
  size_t ll = ls->len;
  const char* r = str_data(rs);
  size_t lr = rs->len;
  for (;;) {
    int temp = strcoll(l, r);
    if (temp != 0) return temp;
    // Equal up to a zero byte: the shorter segment sequence is smaller.
    size_t len = strlen(l);
    if (len == lr) return len == ll ? 0 : 1;
    if (len == ll) return -1;
    len++;
    l += len;
    ll -= len;
    r += len;
    lr -= len;
  }
}

static size_t wide_segment_length(const wchar16* s) {
  size_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

// Numeric order of two zero-terminated 16-bit texts.
static int compare_wide_units(const wchar16* a, const wchar16* b) {
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  return (int)*a - (int)*b;
}

static int compare_wide_strings(const WStringObject* ls,
                                const WStringObject* rs) {
  const wchar16* l = wstr_data(ls);
  size_t ll = ls->len;
  const wchar16* r = wstr_data(rs);
  size_t lr = rs->len;
  for (;;) {
    int temp = compare_wide_units(l, r);
    if (temp != 0) return temp;
    size_t len = wide_segment_length(l);
    if (len == lr) return len == ll ? 0 : 1;
    if (len == ll) return -1;
    len++;
    l += len;
    ll -= len;
    r += len;
    lr -= len;
  }
}

// Calls an order metamethod shared by both operands; -1 when there is no
// usable one, else the truth of its result.
static int order_meta(lua_State* L, const TValue* p1, const TValue* p2,
                      MetaEvent e) {
  const TValue* tm1 = meta_get_by_object(L, p1, e);
  if (val_isnil(tm1)) return -1;
  const TValue* tm2 = meta_get_by_object(L, p2, e);
  if (!obj_rawequal(tm1, tm2)) return -1;
  vm_call_meta_result(L, L->top, tm1, p1, p2);
  return !val_isfalse(L->top);
}

int vm_less(lua_State* L, const TValue* l, const TValue* r) {
  if (val_tag(l) != val_tag(r)) dbg_order_error(L, l, r);
  switch (val_tag(l)) {
    case LUA_TNUMBER:
      return val_num(l) < val_num(r);
    case LUA_TSTRING:
      return compare_strings(val_str(l), val_str(r)) < 0;
    case LUA_TWIDESTRING:
      return compare_wide_strings(val_wstr(l), val_wstr(r)) < 0;
    default: {
      int res = order_meta(L, l, r, EV_LT);
      if (res < 0) dbg_order_error(L, l, r);
      return res;
    }
  }
}

int vm_less_equal(lua_State* L, const TValue* l, const TValue* r) {
  if (val_tag(l) != val_tag(r)) dbg_order_error(L, l, r);
  switch (val_tag(l)) {
    case LUA_TNUMBER:
      return val_num(l) <= val_num(r);
    case LUA_TSTRING:
      return compare_strings(val_str(l), val_str(r)) <= 0;
    case LUA_TWIDESTRING:
      return compare_wide_strings(val_wstr(l), val_wstr(r)) <= 0;
    default: {
      int res = order_meta(L, l, r, EV_LE);
      if (res >= 0) return res;
      // a <= b as not (b < a)
      res = order_meta(L, r, l, EV_LT);
      if (res < 0) dbg_order_error(L, l, r);
      return !res;
    }
  }
}

// The "__eq" metamethod two metatables agree on, or null.
static const TValue* eq_meta(lua_State* L, TableObject* mt1, TableObject* mt2) {
  const TValue* tm1 = meta_get_fast(G(L), mt1, EV_EQ);
  if (tm1 == nullptr) return nullptr;
  if (mt1 == mt2) return tm1;
  const TValue* tm2 = meta_get_fast(G(L), mt2, EV_EQ);
  if (tm2 == nullptr) return nullptr;
  return obj_rawequal(tm1, tm2) ? tm1 : nullptr;
}

int vm_equals(lua_State* L, const TValue* t1, const TValue* t2) {
  const TValue* tm;
  switch (val_tag(t1)) {
    case LUA_TNIL:
      return 1;
    case LUA_TNUMBER:
      return val_num(t1) == val_num(t2);
    case LUA_TBOOLEAN:
      return val_bool(t1) == val_bool(t2);
    case LUA_TLIGHTUSERDATA:
      return val_p(t1) == val_p(t2);
    case LUA_TUSERDATA:
      if (val_udata(t1) == val_udata(t2)) return 1;
      tm = eq_meta(L, val_udata(t1)->metatable, val_udata(t2)->metatable);
      break;
    case LUA_TTABLE:
      if (val_table(t1) == val_table(t2)) return 1;
      tm = eq_meta(L, val_table(t1)->metatable, val_table(t2)->metatable);
      break;
    default:
      return val_gc(t1) == val_gc(t2);
  }
  if (tm == nullptr) return 0;
  vm_call_meta_result(L, L->top, tm, t1, t2);
  return !val_isfalse(L->top);
}

// ---------------------------------------------------------------------------
// Concatenation

// An operand can join the current run when it is a string of the run's
// kind or a number; numbers are converted in place.
static bool concat_convert(lua_State* L, StkId o, bool wide) {
  if (wide) return val_iswstring(o) || obj_towstring(L, o);
  return val_isstring(o) || obj_tostring(L, o);
}

static bool concat_acceptable(const TValue* o, bool wide) {
  return val_isnumber(o) || (wide ? val_iswstring(o) : val_isstring(o));
}

static size_t concat_length(const TValue* o, bool wide) {
  return wide ? val_wstr(o)->len : val_str(o)->len;
}

// Reports the operand that cannot join the run.  The value a metamethod
// returned stands in a register that held another operand, so it is shown
// by its type alone instead of by that operand's name.
[[noreturn]] static void concat_error(lua_State* L, StkId p1, StkId p2,
                                      bool wide, bool p2_from_meta) {
  // A wide string on the left is a valid operand of a wide run, so the
  // fault lies with the right-hand one.
  const bool p1_joins = wide && val_iswstring(p1);
  if (p2_from_meta && (p1_joins || val_isstring(p1) || val_isnumber(p1))) {
    TValue unnamed;
    set_obj(&unnamed, p2);
    dbg_type_error(L, &unnamed, "concatenate");
  }
  if (p1_joins) dbg_type_error(L, p2, "concatenate");
  dbg_concat_error(L, p1, p2);
}

// The kind of the result for the `total` operands ending at register
// `last`: that of the last string operand, 8-bit when there is none.
static bool concat_is_wide(lua_State* L, int total, int last) {
  for (int j = last; j > last - total; j--) {
    const TValue* o = L->base + j;
    if (val_isstring(o)) return false;
    if (val_iswstring(o)) return true;
  }
  return false;
}

// Joins the `total` 8-bit strings from `first` on into the first slot: the
// usual concatenation, with no conversion, mode or metamethod to consider.
// The result is the one the general loop below builds.
static void concat_strings(lua_State* L, StkId first, int total) {
  size_t tl = 0;
  for (int j = total - 1; j >= 0; j--) {
    size_t l = val_str(first + j)->len;
    if (l >= MEM_MAX_BLOCK - tl) dbg_run_error(L, "string length overflow");
    tl += l;
  }
  char* buffer = stream_reserve(L, &G(L)->concat_buffer, tl);
  char* out = buffer;
  for (int j = 0; j < total; j++) {
    const StringObject* s = val_str(first + j);
    if (s->len == 0) continue;  // the buffer may not exist yet
    memcpy(out, str_data(s), s->len);
    out += s->len;
  }
  set_str(first, strtab_intern(L, buffer, tl));
}

// Writes the text of the `total` 8-bit strings and numbers from `first` on
// into the concatenation buffer; returns the buffer and sets *len.  A
// number is written as the text the conversion would give it, instead of
// first becoming a string of its own that nothing keeps.
static const char* join_with_numbers(lua_State* L, StkId first, int total,
                                     size_t* len) {
  size_t room = 0;  // the strings' bytes, and the most a number can take
  for (int j = 0; j < total; j++) {
    const TValue* o = first + j;
    size_t l = val_isstring(o) ? val_str(o)->len : LUAI_MAXNUMBER2STR;
    if (l >= MEM_MAX_BLOCK - room) dbg_run_error(L, "string length overflow");
    room += l;
  }
  char* buffer = stream_reserve(L, &G(L)->concat_buffer, room);
  size_t pos = 0;
  for (int j = 0; j < total; j++) {
    const TValue* o = first + j;
    if (val_isstring(o)) {
      const StringObject* s = val_str(o);
      if (s->len == 0) continue;
      memcpy(buffer + pos, str_data(s), s->len);
      pos += s->len;
    } else {
      pos += (size_t)obj_number2str(buffer + pos, val_num(o));
    }
  }
  *len = pos;
  return buffer;
}

// Joins the `total` 8-bit strings and numbers from `first` on into the
// first slot; the result is the one the general loop builds.
static void concat_with_numbers(lua_State* L, StkId first, int total) {
  size_t len;
  const char* text = join_with_numbers(L, first, total, &len);
  set_str(first, strtab_intern(L, text, len));
}

static bool joins_as_8bit(const TValue* o) {
  return val_isstring(o) || val_isnumber(o);
}

// The general concatenation: numbers to convert, wide strings, and
// operands that need "__concat".
static void concat_mixed(lua_State* L, int total, int last) {
  // Wide and 8-bit strings never mix in one run.  The kind is chosen
  // before the first step and again after each metamethod call, whose
  // result joins the operands left of it as if it had been written there.
  bool wide = concat_is_wide(L, total, last);
  bool top_from_meta = false;
  do {
    StkId top = L->base + last + 1;
    int n = 2;  // operands consumed by this step
    const size_t unit = wide ? sizeof(wchar16) : 1;
    if (!concat_acceptable(top - 2, wide) ||
        !concat_convert(L, top - 1, wide)) {
      if (!vm_binary_meta(L, top - 2, top - 1, top - 2, EV_CONCAT))
        concat_error(L, top - 2, top - 1, wide, top_from_meta);
      top_from_meta = true;
      if (total > 2) wide = concat_is_wide(L, total - 1, last - 1);
      total--;
      last--;
      continue;
    }
    top_from_meta = false;
    if (concat_length(top - 1, wide) == 0) {
      concat_convert(L, top - 2, wide);  // the result is the left operand
    } else {
      // Collect as many convertible operands as possible, right to left.
      size_t tl = concat_length(top - 1, wide);
      for (n = 1; n < total && concat_convert(L, top - n - 1, wide); n++) {
        size_t l = concat_length(top - n - 1, wide);
        if (l >= MEM_MAX_BLOCK / unit - tl)
          dbg_run_error(L, "string length overflow");
        tl += l;
      }
      char* buffer = stream_reserve(L, &G(L)->concat_buffer, tl * unit);
      size_t pos = 0;
      for (int j = n; j > 0; j--) {
        const TValue* o = top - j;
        size_t l = concat_length(o, wide);
        if (wide)
          memcpy(buffer + pos, wstr_data(val_wstr(o)), l * unit);
        else
          memcpy(buffer + pos, str_data(val_str(o)), l);
        pos += l * unit;
      }
      if (wide)
        set_wstr(top - n, strtab_intern_wide(
                              L, reinterpret_cast<const wchar16*>(buffer), tl));
      else
        set_str(top - n, strtab_intern(L, buffer, tl));
    }
    total -= n - 1;
    last -= n - 1;
  } while (total > 1);
}

bool vm_concatenate_lookup(lua_State* L, int total, int last,
                           const TableObject* t, StkId res) {
  StkId first = L->base + last - total + 1;
  for (int j = 0; j < total; j++) {
    if (!joins_as_8bit(first + j)) {
      vm_concatenate(L, total, last);
      return false;
    }
  }
  size_t len;
  const char* text = join_with_numbers(L, first, total, &len);
  set_obj(res, tab_get_text(t, text, len, strtab_hash(text, len)));
  return true;
}

void vm_concatenate(lua_State* L, int total, int last) {
  StkId first = L->base + last - total + 1;
  int j = 0;
  while (j < total && val_isstring(first + j)) j++;
  if (j == total) {
    concat_strings(L, first, total);
    return;
  }
  while (j < total && joins_as_8bit(first + j)) j++;
  if (j == total)
    concat_with_numbers(L, first, total);
  else
    concat_mixed(L, total, last);
}
