// Values and heap objects.
//
// Every script value is a lua_TValue: a 64-bit value word (a double, or a
// pointer / boolean in its first bytes) and a 32-bit type tag, 16 bytes on
// x86-64.  Stack slots, table slots, upvalues, constants and the object
// layer's handles all hold values in this form, so the accessors below are
// the one way the rest of the runtime reads and writes them.
//
// Collectable objects start with the same header (next, tag, marks) so that
// the collector can walk one list of all objects and tell them apart by
// their tag.  Casting between the header and the concrete object is done by
// the gco_* helpers; the library is compiled with -fno-strict-aliasing.
#ifndef BRINDLE_CORE_OBJECT_H
#define BRINDLE_CORE_OBJECT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "lua.h"

typedef uint32_t Instruction;
typedef uint16_t wchar16;  // one unit of a wide string

// Internal type tags (never visible through lua_type).
#define LUA_TPROTOTYPE 10
#define LUA_TUPVALUE 11
#define LUA_TREMOVEDKEY 12

struct GCObject;
struct StringObject;
struct WStringObject;
struct TableObject;
struct Prototype;
struct UpvalueCell;
union Closure;

// Fields every collectable object starts with, in this order.
#define GC_HEADER     \
  GCObject* next;     \
  uint8_t tag;        \
  uint8_t marks

struct GCObject {
  GC_HEADER;
};

// Mark bits of GCObject::marks.
enum : uint8_t {
  MARK_WHITE_A = 0,
  MARK_WHITE_B = 1,
  MARK_BLACK = 2,
  MARK_FINALIZED = 3,  // userdata: finalizer already considered
  MARK_WEAK_KEYS = 3,  // table: keys are weak
  MARK_WEAK_VALUES = 4,
  MARK_FIXED = 5,
  MARK_MAIN_FIXED = 6,
  // Generational mode: survived a minor collection while young, or is to
  // be made old by the next one.
  MARK_AGED = 7,
};
#define MARK_BIT(b) ((uint8_t)(1u << (b)))
#define MARK_WHITE_BITS (MARK_BIT(MARK_WHITE_A) | MARK_BIT(MARK_WHITE_B))

union Value {
  GCObject* gc;
  void* p;
  lua_Number n;
  int b;
};

struct lua_TValue {
  Value value;
  int tt;
};
typedef lua_TValue TValue;
typedef TValue* StkId;  // index of a stack slot

// The one nil value; lookups return its address to mean "absent".
extern const TValue obj_nil_value;
#define obj_nil (&obj_nil_value)

// ---------------------------------------------------------------------------
// Heap objects

struct StringObject {
  GC_HEADER;
  uint8_t reserved_index;  // reserved words: token index + 1; else 0
  uint32_t hash;
  size_t len;  // bytes, not counting the terminating zero
  // followed by len bytes and a zero byte
};

struct WStringObject {
  GC_HEADER;
  uint8_t reserved_index;  // always 0
  uint32_t hash;
  size_t len;  // 16-bit units, not counting the terminating zero
  // followed by len units and a zero unit
};

struct alignas(8) UserdataObject {
  GC_HEADER;
  TableObject* metatable;
  TableObject* env;
  size_t len;
  // followed by the payload, 8-byte aligned
};

struct TableNode;

struct TableObject {
  GC_HEADER;
  uint8_t flags;  // bit e set: event e known absent (used as metatable)
  uint8_t node_log2;
  int array_size;
  TableObject* metatable;
  TValue* array;
  TableNode* node;  // behind a TableNodePart header (table.h)
  GCObject* gray_link;
  int seq_len;           // hole-free prefix of the array part, or -1 (table.h)
  uint8_t inline_slots;  // array slots in the table's own block (table.cpp)
  // Generational mode: traversed by the last minor collection and kept on
  // gray_again for the next one (gc.cpp).
  uint8_t remembered;
};

// A table key is laid out like a TValue followed by the chain link, so the
// key can be read as a value through tvk.
union TableKey {
  struct {
    Value value;
    int tt;
    uint32_t hash;  // string keys: the string's hash (table.cpp)
    TableNode* next;
  } nk;
  TValue tvk;
};

struct TableNode {
  TValue val;
  TableKey key;
};

struct LocalVarInfo {
  StringObject* var_name;
  int start_pc;  // first instruction where the variable is active
  int end_pc;    // first instruction where it is dead
};

// vararg_flags bits
#define VARARG_HASARG 1
#define VARARG_ISVARARG 2
#define VARARG_NEEDSARG 4

struct Prototype {
  GC_HEADER;
  TValue* constants;
  Instruction* code;
  Prototype** children;
  int* line_info;
  LocalVarInfo* local_vars;
  StringObject** upvalue_names;
  StringObject* source;
  int upvalue_name_count;
  int constant_count;
  int code_count;
  int line_info_count;
  int child_count;
  int local_var_count;
  int linedefined;
  int lastlinedefined;
  GCObject* gray_link;
  uint8_t nups;
  uint8_t param_count;
  uint8_t vararg_flags;
  uint8_t frame_size;
};

#define CLOSURE_HEADER    \
  GC_HEADER;              \
  uint8_t is_native;      \
  uint8_t upvalue_count;  \
  GCObject* gray_link;    \
  TableObject* env

struct ScriptClosure {
  CLOSURE_HEADER;
  Prototype* proto;
  UpvalueCell* cells[1];  // upvalue_count entries
};

struct NativeClosure {
  CLOSURE_HEADER;
  lua_CFunction f;
  TValue upvalues[1];  // upvalue_count entries
};

union Closure {
  NativeClosure c;
  ScriptClosure l;
};

// Byte sizes of closures with n upvalues.
#define native_closure_size(n) \
  (sizeof(NativeClosure) + sizeof(TValue) * ((n) > 0 ? (n) - 1 : 0))
#define script_closure_size(n) \
  (sizeof(ScriptClosure) + sizeof(UpvalueCell*) * ((n) > 0 ? (n) - 1 : 0))

struct UpvalueCell {
  GC_HEADER;
  TValue* target;  // stack slot while open, &u.value once closed
  union {
    TValue value;  // the value, once closed
    struct {       // links in the universe's list of open cells
      UpvalueCell* prev;
      UpvalueCell* next;
    } link;
  } u;
};

// ---------------------------------------------------------------------------
// Object casts

#define obj2gco(o) (reinterpret_cast<GCObject*>(o))
inline StringObject* gco_str(GCObject* o) {
  return reinterpret_cast<StringObject*>(o);
}
inline WStringObject* gco_wstr(GCObject* o) {
  return reinterpret_cast<WStringObject*>(o);
}
inline UserdataObject* gco_udata(GCObject* o) {
  return reinterpret_cast<UserdataObject*>(o);
}
inline TableObject* gco_table(GCObject* o) {
  return reinterpret_cast<TableObject*>(o);
}
inline Closure* gco_closure(GCObject* o) {
  return reinterpret_cast<Closure*>(o);
}
inline Prototype* gco_proto(GCObject* o) {
  return reinterpret_cast<Prototype*>(o);
}
inline UpvalueCell* gco_cell(GCObject* o) {
  return reinterpret_cast<UpvalueCell*>(o);
}
inline lua_State* gco_thread(GCObject* o) {
  return reinterpret_cast<lua_State*>(o);
}

inline char* str_data(StringObject* s) {
  return reinterpret_cast<char*>(s + 1);
}
inline const char* str_data(const StringObject* s) {
  return reinterpret_cast<const char*>(s + 1);
}
inline wchar16* wstr_data(WStringObject* s) {
  return reinterpret_cast<wchar16*>(s + 1);
}
inline const wchar16* wstr_data(const WStringObject* s) {
  return reinterpret_cast<const wchar16*>(s + 1);
}
inline void* udata_payload(UserdataObject* u) {
  return reinterpret_cast<void*>(u + 1);
}

// ---------------------------------------------------------------------------
// Value accessors

inline int val_tag(const TValue* o) { return o->tt; }
inline bool val_isnil(const TValue* o) { return o->tt == LUA_TNIL; }
inline bool val_isnumber(const TValue* o) { return o->tt == LUA_TNUMBER; }
inline bool val_isstring(const TValue* o) { return o->tt == LUA_TSTRING; }
inline bool val_iswstring(const TValue* o) {
  return o->tt == LUA_TWIDESTRING;
}
inline bool val_istable(const TValue* o) { return o->tt == LUA_TTABLE; }
inline bool val_isfunction(const TValue* o) {
  return o->tt == LUA_TFUNCTION;
}
inline bool val_isboolean(const TValue* o) { return o->tt == LUA_TBOOLEAN; }
inline bool val_isuserdata(const TValue* o) {
  return o->tt == LUA_TUSERDATA;
}
inline bool val_isthread(const TValue* o) { return o->tt == LUA_TTHREAD; }
inline bool val_islightuserdata(const TValue* o) {
  return o->tt == LUA_TLIGHTUSERDATA;
}
// Collectable means tag above LUA_TNUMBER (3).
inline bool val_iscollectable(const TValue* o) {
  return o->tt >= LUA_TSTRING;
}
// nil and false are the only false values.
inline bool val_isfalse(const TValue* o) {
  return o->tt == LUA_TNIL || (o->tt == LUA_TBOOLEAN && o->value.b == 0);
}

inline GCObject* val_gc(const TValue* o) { return o->value.gc; }
inline void* val_p(const TValue* o) { return o->value.p; }
inline lua_Number val_num(const TValue* o) { return o->value.n; }
inline int val_bool(const TValue* o) { return o->value.b; }
inline StringObject* val_str(const TValue* o) { return gco_str(o->value.gc); }
inline WStringObject* val_wstr(const TValue* o) {
  return gco_wstr(o->value.gc);
}
inline TableObject* val_table(const TValue* o) {
  return gco_table(o->value.gc);
}
inline Closure* val_closure(const TValue* o) {
  return gco_closure(o->value.gc);
}
inline UserdataObject* val_udata(const TValue* o) {
  return gco_udata(o->value.gc);
}
inline lua_State* val_thread(const TValue* o) {
  return gco_thread(o->value.gc);
}
inline Prototype* val_proto(const TValue* o) {
  return gco_proto(o->value.gc);
}
inline bool val_isnative(const TValue* o) {
  return o->tt == LUA_TFUNCTION && val_closure(o)->c.is_native;
}

inline void set_nil(TValue* o) { o->tt = LUA_TNIL; }
inline void set_num(TValue* o, lua_Number x) {
  o->value.n = x;
  o->tt = LUA_TNUMBER;
}
inline void set_bool(TValue* o, int b) {
  o->value.b = b;
  o->tt = LUA_TBOOLEAN;
}
inline void set_lightud(TValue* o, void* p) {
  o->value.p = p;
  o->tt = LUA_TLIGHTUSERDATA;
}
inline void set_gcvalue(TValue* o, GCObject* g, int tag) {
  o->value.gc = g;
  o->tt = tag;
}
inline void set_str(TValue* o, StringObject* s) {
  set_gcvalue(o, obj2gco(s), LUA_TSTRING);
}
inline void set_wstr(TValue* o, WStringObject* s) {
  set_gcvalue(o, obj2gco(s), LUA_TWIDESTRING);
}
inline void set_table(TValue* o, TableObject* t) {
  set_gcvalue(o, obj2gco(t), LUA_TTABLE);
}
inline void set_closure(TValue* o, Closure* c) {
  set_gcvalue(o, obj2gco(c), LUA_TFUNCTION);
}
inline void set_udata(TValue* o, UserdataObject* u) {
  set_gcvalue(o, obj2gco(u), LUA_TUSERDATA);
}
inline void set_thread(TValue* o, lua_State* th) {
  set_gcvalue(o, obj2gco(th), LUA_TTHREAD);
}
inline void set_proto(TValue* o, Prototype* p) {
  set_gcvalue(o, obj2gco(p), LUA_TPROTOTYPE);
}
// Copies a value (value word and tag).
inline void set_obj(TValue* dst, const TValue* src) {
  dst->value = src->value;
  dst->tt = src->tt;
}

// ---------------------------------------------------------------------------
// Operations of this module

extern const char* const obj_type_names[];  // names of tags 0..11
#define obj_typename(tag) \
  ((tag) < 0 ? "no value" : obj_type_names[(tag)])

int obj_rawequal(const TValue* a, const TValue* b);
int obj_str2number(const char* s, lua_Number* result);
int obj_wstr2number(const wchar16* s, lua_Number* result);
// Parses a wide numeral from s; returns the value and stores the stop
// position in *end.
lua_Number obj_wstr_parse(const wchar16* s, const wchar16** end);
const TValue* obj_tonumber(const TValue* obj, TValue* scratch);
int obj_tostring(lua_State* L, StkId slot);
int obj_towstring(lua_State* L, StkId slot);
const char* obj_formatv(lua_State* L, const char* fmt, va_list argp);
const char* obj_format(lua_State* L, const char* fmt, ...);
void obj_chunk_label(char* out, const char* source, size_t size);
int obj_encode_fbyte(unsigned x);
int obj_decode_fbyte(int b);
int obj_log2(unsigned x);
// Ceiling of log2(x) for x >= 1.
#define obj_ceil_log2(x) (obj_log2((x) - 1) + 1)

// Formats a number with "%.14g" into buf (at least LUAI_MAXNUMBER2STR
// bytes); returns the length.
int obj_number2str(char* buf, lua_Number n);
// How many decimal digits u has, and writing them at out (room for 20
// bytes, no terminator; returns how many).
int obj_decimal_digits(unsigned long long u);
int obj_write_decimal(char* out, unsigned long long u);

// The integral test used across the core: converting to int and back
// gives an equal double.
inline bool obj_num_is_int(lua_Number n, int* out) {
  // Out-of-range doubles would make the C conversion undefined, so they
  // are rejected first.
  if (!(n >= -2147483648.0 && n <= 2147483647.0)) return false;
  int i = (int)n;
  if ((lua_Number)i != n) return false;
  *out = i;
  return true;
}

// Truncates a number toward zero into a 32-bit int with defined behaviour
// for values out of range: the result is the low 32 bits of the truncated
// value (NaN and infinities give 0).
int obj_num2int(lua_Number n);

// Truncates a number toward zero into a lua_Integer (64 bits).  Values
// beyond the range saturate at its ends, so a huge count stays huge instead
// of wrapping to a small one; NaN gives 0.
lua_Integer obj_num2integer(lua_Number n);

#endif
