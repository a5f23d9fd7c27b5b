// Handles: construction, the handle list, type queries, conversions,
// accessors, metatables, the Assign family and the value constructors for
// templates.
//
// A handle is a (next, prev, value, thread) record linked into a doubly
// linked list between two sentinels in its universe's SharedState.  The
// collector's user root-marking function walks that list, so an attached
// handle keeps its value alive without any other bookkeeping.  Everything
// here works on the core's data directly; only Push and GetCount touch the
// stack.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include "brindle/LuaObject.h"
#include "brindle/LuaTableIterator.h"
#include "core/call.h"
#include "core/gc.h"
#include "core/strings.h"
#include "core/table.h"
#include "interpreter/meta.h"
#include "lualib.h"
#include "objects/handle.h"

namespace Brindle {

// The handle's public layout must match what the collector walks.
static_assert(sizeof(detail::ValueStorage) == sizeof(TValue),
              "handle value layout");
// Handle methods reinterpret the storage as a TValue in place, so equal size is not enough: a
// weaker alignment would make those reads and writes invalid.
static_assert(alignof(detail::ValueStorage) == alignof(TValue),
              "handle value alignment");
// Several methods here set the tag through value.tt while the core reads it through a TValue
// pointer, so both views must find it at the same offset.
static_assert(offsetof(detail::ValueStorage, tt) == offsetof(TValue, tt),
              "handle value tag");

namespace {

inline void copy_value(LuaObject* o, const TValue* v) {
  set_obj(HandleAccess::value(o), v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and lifetime

LuaObject::LuaObject() : next(nullptr), prev(nullptr), L(nullptr) {
  value.tt = LUA_TNIL;
}

LuaObject::LuaObject(lua_State* S) {
  // The tag is set before linking because from then on the collector can reach the slot and must
  // find a proper value in it.
  value.tt = LUA_TNIL;
  HandleAccess::link(this, S);
}

LuaObject::LuaObject(LuaState* S)
    : LuaObject(reinterpret_cast<lua_State*>(S)) {}

LuaObject::LuaObject(lua_State* S, int stackIndex) {
  // The index is resolved once and the value copied, so later pushes and pops do not change what
  // the handle holds.
  copy_value(this, api_index(S, stackIndex));
  HandleAccess::link(this, S);
}

LuaObject::LuaObject(LuaState* S, int stackIndex)
    : LuaObject(reinterpret_cast<lua_State*>(S), stackIndex) {}

LuaObject::LuaObject(lua_State* S, const lua_TValue* v) {
  set_obj(HandleAccess::value(this), v);
  HandleAccess::link(this, S);
}

LuaObject::LuaObject(LuaState* S, const lua_TValue* v)
    : LuaObject(reinterpret_cast<lua_State*>(S), v) {}

LuaObject::LuaObject(const LuaObject& src) {
  // Only the value is copied. The links describe src's own place in the list, so an attached
  // source gets a second record in front of the list, and each handle then roots the value on its
  // own.
  value = src.value;
  if (src.L != nullptr) {
    HandleAccess::link(this, src.L);
  } else {
    next = prev = nullptr;
    L = nullptr;
  }
}

LuaObject::LuaObject(LuaObject&& src) noexcept {
  if (src.L != nullptr) {
    // The new handle takes over src's neighbours instead of being linked afresh, which leaves src
    // detached and nil, so its destructor has nothing to unlink.
    HandleAccess::take_place(this, &src);
  } else {
    next = prev = nullptr;
    L = nullptr;
    value.tt = LUA_TNIL;
  }
}

LuaObject::LuaObject(const LuaStackObject& src) {
  next = prev = nullptr;
  L = nullptr;
  value.tt = LUA_TNIL;
  if (src.L != nullptr) {
    HandleAccess::link(this, src.L);
    copy_value(this, api_index(src.L, src.index));
  }
}

LuaObject::~LuaObject() {
  // The neighbour in front may be the sentinel inside SharedState, and unlinking writes to it, so
  // that memory must still exist while an attached handle is destroyed. A detached handle has null
  // links and must skip this.
  if (L != nullptr) HandleAccess::unlink(this);
}

LuaObject& LuaObject::operator=(const LuaObject& src) {
  if (this == &src) return *this;
  if (src.L == nullptr) {
    Reset();
  } else {
    // Attaching comes before the store because a move to another universe unlinks the handle and
    // sets its value to nil, which would wipe a value stored earlier.
    HandleAccess::attach(this, src.L);
    value = src.value;
  }
  return *this;
}

LuaObject& LuaObject::operator=(LuaObject&& src) noexcept {
  // Without this test a self-move would reset the handle and lose its value before anything could
  // be taken from it.
  if (this == &src) return *this;
  // take_place overwrites the links without looking at them, so the handle must leave its old list
  // first; otherwise its old neighbours would go on pointing at it.
  Reset();
  if (src.L != nullptr) HandleAccess::take_place(this, &src);
  return *this;
}

LuaObject& LuaObject::operator=(const LuaStackObject& src) {
  if (src.L == nullptr) {
    Reset();
    return *this;
  }
  HandleAccess::attach(this, src.L);
  copy_value(this, api_index(src.L, src.index));
  return *this;
}

void LuaObject::Reset() {
  if (L != nullptr) HandleAccess::unlink(this);
}

// Within one universe the value survives and only the thread changes; a handle that was detached
// or comes from another universe ends up as nil.
void LuaObject::AttachTo(lua_State* S) { HandleAccess::attach(this, S); }

void LuaObject::Unlink() {
  if (L != nullptr) HandleAccess::unlink(this);
}

// ---------------------------------------------------------------------------
// Type queries and conversions

const char* LuaObject::TypeName() const { return obj_typename(value.tt); }

bool LuaObject::IsCFunction() const {
  return val_isnative(HandleAccess::value(this));
}

bool LuaObject::IsConvertibleToNumber() const {
  TValue scratch;
  // A converted string goes into scratch, so the query leaves the handle's own value and type
  // alone.
  return obj_tonumber(HandleAccess::value(this), &scratch) != nullptr;
}

double LuaObject::ToNumber() {
  TValue scratch;
  const TValue* n = obj_tonumber(HandleAccess::value(this), &scratch);
  // Failure also gives 0, so a caller that must tell it from a real zero asks
  // IsConvertibleToNumber first.
  return n != nullptr ? val_num(n) : 0;
}

int LuaObject::ToInteger() { return obj_num2int(ToNumber()); }

const char* LuaObject::ToString() {
  TValue* v = HandleAccess::value(this);
  if (val_isnumber(v)) {
    // The conversion below replaces the number in the handle itself, so afterwards the handle
    // holds a string. The collector gets its turn before the new string exists, not between its
    // creation and its use.
    gc_check(L);
    obj_tostring(L, v);
  }
  return val_isstring(v) ? str_data(val_str(v)) : nullptr;
}

const unsigned short* LuaObject::ToWString() {
  TValue* v = HandleAccess::value(this);
  if (val_isnumber(v)) {
    gc_check(L);
    obj_towstring(L, v);
  }
  return val_iswstring(v) ? wstr_data(val_wstr(v)) : nullptr;
}

unsigned int LuaObject::ToStrLen() {
  TValue* v = HandleAccess::value(this);
  // ToString changes the slot v points to, so the next test sees a string: the number 12 becomes
  // "12" and the result is 2.
  if (val_isnumber(v)) ToString();
  if (val_isstring(v)) return (unsigned int)val_str(v)->len;
  if (val_iswstring(v)) return (unsigned int)val_wstr(v)->len;
  return 0;
}

// ---------------------------------------------------------------------------
// Accessors

int LuaObject::GetInteger() const { return obj_num2int(value.v.n); }

const char* LuaObject::GetString() const {
  const TValue* v = HandleAccess::value(this);
  // Unlike ToString this neither tests the tag nor converts, so the handle must already hold a
  // string.
  return str_data(val_str(v));
}

const unsigned short* LuaObject::GetWString() const {
  // Both string kinds keep their text right behind the same header.
  const TValue* v = HandleAccess::value(this);
  return wstr_data(val_wstr(v));
}

void* LuaObject::GetUserData() const {
  const TValue* v = HandleAccess::value(this);
  if (val_islightuserdata(v)) return val_p(v);
  // For a value made by AssignUserData this is the address of the LuaUserDataBox, and the caller's
  // pointer is the field inside it.
  if (val_isuserdata(v)) return udata_payload(val_udata(v));
  return nullptr;
}

lua_CFunction LuaObject::GetCFunction() const {
  const TValue* v = HandleAccess::value(this);
  // The native part of the closure is read only after the tag test, since a Lua function has no C
  // function pointer there.
  return val_isnative(v) ? val_closure(v)->c.f : nullptr;
}

const void* LuaObject::GetLuaPointer() const {
  const TValue* v = HandleAccess::value(this);
  switch (val_tag(v)) {
    case LUA_TLIGHTUSERDATA:
      return val_p(v);
    case LUA_TUSERDATA:
      return udata_payload(val_udata(v));
    case LUA_TTABLE:
    case LUA_TFUNCTION:
      return val_gc(v);
    default:
      return nullptr;
  }
}

// Converts nothing, so the number 12 gives 0 here while ToStrLen gives 2. For a full userdata the
// result is its length field.
int LuaObject::StrLen() const {
  const TValue* v = HandleAccess::value(this);
  switch (val_tag(v)) {
    case LUA_TSTRING:
      return (int)val_str(v)->len;
    case LUA_TWIDESTRING:
      return (int)val_wstr(v)->len;
    case LUA_TUSERDATA:
      return (int)val_udata(v)->len;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Stack, metatables and sizes

LuaStackObject LuaObject::Push() const {
  // The stack is only asked to grow when the frame is full, and call_ensure_stack is the fallback
  // when lua_checkstack refuses.
  if (L->top >= L->frame->top && !lua_checkstack(L, 1)) call_ensure_stack(L, 1);
  set_obj(L->top, HandleAccess::value(this));
  L->top++;
  // The index is taken after the increment and counts from 1: with three values in the frame, top
  // moves to base + 4 - 1 + 1 and the result is 4.
  return LuaStackObject(L, (int)(L->top - L->base));
}

LuaObject LuaObject::GetMetaTable() const {
  TableObject* mt = meta_metatable_of(L, HandleAccess::value(this));
  // Linking a handle allocates nothing, so mt cannot be collected before it is stored. Without a
  // metatable the result is an attached nil.
  LuaObject result(L);
  if (mt != nullptr) set_table(HandleAccess::value(&result), mt);
  return result;
}

void LuaObject::SetMetaTable(const LuaObject& mt) {
  check_same_universe(L, mt, "a metatable");
  const TValue* v = HandleAccess::value(this);
  const TValue* m = HandleAccess::value(&mt);
  // Anything but a table, nil included, removes the present metatable.
  TableObject* t = val_istable(m) ? val_table(m) : nullptr;
  switch (val_tag(v)) {
    case LUA_TTABLE:
      val_table(v)->metatable = t;
      // The collector may already have finished with this table in the current cycle, so it must
      // be told of the new reference or it could free t while in use. Removing a metatable adds no
      // reference and needs no barrier.
      if (t != nullptr) gc_barrier_table_obj(L, val_table(v), obj2gco(t));
      break;
    case LUA_TUSERDATA:
      val_udata(v)->metatable = t;
      if (t != nullptr) gc_barrier_obj(L, val_gc(v), obj2gco(t));
      break;
    // The remaining types share one metatable per type, so setting it through one number handle
    // changes it for every number in the universe.
    default:
      // The per-type metatables are roots of every cycle: no barrier.
      if ((unsigned)val_tag(v) < BASIC_TYPE_COUNT)
        G(L)->type_metatables[val_tag(v)] = t;
      break;
  }
}

int LuaObject::GetCount() const {
  // The length is taken from a pushed copy, so nothing done to that stack slot can alter the
  // handle, and the pop leaves the stack as it was.
  Push();
  int n = (int)lua_objlen(L, -1);
  L->top--;
  return n;
}

int LuaObject::GetTableCount() const {
  int count = 0;
  // Counts entries that are not nil in both parts of the table: array slots 10, nil, 30 plus a
  // field x give 3. A value that is not a table gives 0.
  for (LuaTableIterator it(*this); it; it.Next()) count++;
  return count;
}

// ---------------------------------------------------------------------------
// Assignment with a thread

void LuaObject::AssignNil(LuaState* S) {
  // The handle stays attached, unlike after Reset, so later calls that need its thread still work.
  HandleAccess::attach(this, reinterpret_cast<lua_State*>(S));
  value.tt = LUA_TNIL;
}

void LuaObject::AssignBoolean(LuaState* S, bool b) {
  HandleAccess::attach(this, reinterpret_cast<lua_State*>(S));
  set_bool(HandleAccess::value(this), b ? 1 : 0);
}

void LuaObject::AssignInteger(LuaState* S, int n) {
  HandleAccess::attach(this, reinterpret_cast<lua_State*>(S));
  set_num(HandleAccess::value(this), (lua_Number)n);
}

void LuaObject::AssignNumber(LuaState* S, double d) {
  HandleAccess::attach(this, reinterpret_cast<lua_State*>(S));
  set_num(HandleAccess::value(this), d);
}

void LuaObject::AssignString(LuaState* S, const char* s, int len) {
  lua_State* T = reinterpret_cast<lua_State*>(S);
  HandleAccess::attach(this, T);
  if (s == nullptr) {
    value.tt = LUA_TNIL;
    return;
  }
  // The collector runs while the handle still roots its old value, so s may be that value's own
  // text if the universe stays the same. Running it after interning could free the new string
  // before it is stored.
  gc_check(T);
  // A negative length means zero-terminated text. With a given length the text is not scanned, so
  // "a\0b" with 3 keeps all three bytes while -1 keeps one.
  size_t n = len < 0 ? strlen(s) : (size_t)len;
  set_str(HandleAccess::value(this), strtab_intern(T, s, n));
}

void LuaObject::AssignWString(LuaState* S, const unsigned short* s, int len) {
  lua_State* T = reinterpret_cast<lua_State*>(S);
  HandleAccess::attach(this, T);
  if (s == nullptr) {
    value.tt = LUA_TNIL;
    return;
  }
  gc_check(T);
  // The length counts 16-bit units, not bytes; a negative one means the text ends at a zero unit.
  size_t n = len < 0 ? br_wcslen(s) : (size_t)len;
  set_wstr(HandleAccess::value(this), strtab_intern_wide(T, s, n));
}

void LuaObject::AssignUserData(LuaState* S, void* p) {
  lua_State* T = reinterpret_cast<lua_State*>(S);
  HandleAccess::attach(this, T);
  gc_check(T);
  // The box is a new collectable object, hence the gc_check before it; AssignLightUserData stores
  // the bare pointer and needs none.
  obj_new_box(T, HandleAccess::value(this), p);
}

void LuaObject::AssignLightUserData(LuaState* S, void* p) {
  HandleAccess::attach(this, reinterpret_cast<lua_State*>(S));
  set_lightud(HandleAccess::value(this), p);
}

void LuaObject::AssignTObject(LuaState* S, const lua_TValue* v) {
  // v may be this handle's own value.
  TValue copy = *v;
  // When S is in another universe this sets the handle to nil, and with it *v if v points here, so
  // only the copy is used below.
  HandleAccess::attach(this, reinterpret_cast<lua_State*>(S));
  set_obj(HandleAccess::value(this), &copy);
}

LuaObject& LuaObject::AssignNewTable(LuaState* S, int narray, int nhash) {
  lua_State* T = reinterpret_cast<lua_State*>(S);
  HandleAccess::attach(this, T);
  gc_check(T);
  // Negative sizes count as 0; both sizes are passed on as hints for the new table's two parts.
  set_table(HandleAccess::value(this),
            tab_new(T, narray > 0 ? narray : 0, nhash > 0 ? nhash : 0));
  return *this;
}

// A detached o detaches this handle too, as the copy assignment does.
void LuaObject::AssignObject(const LuaObject& o) { *this = o; }

// ---------------------------------------------------------------------------
// Shared helpers of the object layer

#ifndef NDEBUG
void obj_foreign_handle(const char* what) {
  fprintf(stderr,
          "brindle: a LuaObject of another universe was used as %s; values "
          "cannot move between universes (use DeepClone or MergeObjects)\n",
          what);
  // abort need not flush open streams, so the message is pushed out first.
  fflush(stderr);
  abort();
}
#endif

StringObject* obj_probe_name(lua_State* L, const char* name, size_t len) {
  return strtab_find(L, name, len);
}

const TValue* obj_raw_get_name(lua_State* L, const TValue* t,
                               const char* name) {
  // This test comes before any use of L, so a detached handle, which holds nil and has a null
  // thread, can be looked up too.
  if (!val_istable(t)) return obj_nil;
  StringObject* key = obj_probe_name(L, name);
  // Keys are interned, so a name the universe has no string for cannot be a key in any of its
  // tables, and the lookup ends without creating one.
  if (key == nullptr) return obj_nil;
  return tab_find_string(val_table(t), key);
}

void obj_new_box(lua_State* L, TValue* out, void* p) {
  // No gc_check happens here, so callers run it first, as AssignUserData does. The pointer is
  // filled in before *out refers to the box.
  UserdataObject* u =
      strtab_new_userdata(L, sizeof(LuaUserDataBox), state_current_env(L));
  static_cast<LuaUserDataBox*>(udata_payload(u))->pointer = p;
  set_udata(out, u);
}

// ---------------------------------------------------------------------------
// StateFunction closures

int StateFunctionThunk(lua_State* L) {
  StateFunction f;
  // Callgate::Push stored the function pointer as raw bytes in the userdata that is upvalue 1, and
  // copying the bytes back avoids reading that memory through another type. The callee's return
  // value is passed on as the number of results.
  memcpy(&f, lua_touserdata(L, lua_upvalueindex(1)), sizeof(f));
  return f(reinterpret_cast<LuaState*>(L));
}

// ---------------------------------------------------------------------------
// Value constructors for templates

namespace detail {

void SetNilValue(lua_State*, lua_TValue* out) { set_nil(out); }
void AssignNewTObject(lua_State*, lua_TValue* out, const LuaArgNil&) {
  set_nil(out);
}
void AssignNewTObject(lua_State*, lua_TValue* out, bool v) {
  set_bool(out, v ? 1 : 0);
}
// Every arithmetic type becomes a number, converted from its own
// signedness and width.
#define BRINDLE_NUMBER_VALUE(T)                             \
  void AssignNewTObject(lua_State*, lua_TValue* out, T v) { \
    set_num(out, (lua_Number)v);                            \
  }
// A char is stored as a number, not as text: 'A' becomes 65. The separate overloads keep an
// unsigned int of 4294967295 from turning into -1.
BRINDLE_NUMBER_VALUE(char)
BRINDLE_NUMBER_VALUE(unsigned char)
BRINDLE_NUMBER_VALUE(short)
BRINDLE_NUMBER_VALUE(unsigned short)
BRINDLE_NUMBER_VALUE(int)
BRINDLE_NUMBER_VALUE(unsigned int)
BRINDLE_NUMBER_VALUE(long)
BRINDLE_NUMBER_VALUE(unsigned long)
BRINDLE_NUMBER_VALUE(long long)
BRINDLE_NUMBER_VALUE(unsigned long long)
BRINDLE_NUMBER_VALUE(float)
BRINDLE_NUMBER_VALUE(double)
#undef BRINDLE_NUMBER_VALUE

void AssignNewTObject(lua_State* L, lua_TValue* out, const char* v) {
  if (v == nullptr) {
    set_nil(out);
    return;
  }
  // No collection step runs here, and only *out refers to the string, so it must be somewhere the
  // collector looks before the next one.
  set_str(out, strtab_intern(L, v, strlen(v)));
}
void AssignNewTObject(lua_State*, lua_TValue* out, const LuaObject& v) {
  // Only the value is copied; *out gets no place in the handle list and does not keep it alive by
  // itself.
  set_obj(out, HandleAccess::value(&v));
}
void AssignNewTObject(lua_State*, lua_TValue* out, void* v) {
  // Other non-const object pointers land here too, since C++ ranks their conversion to void* above
  // the one to bool. No box is made, unlike in AssignUserData.
  set_lightud(out, v);
}

}  // namespace detail
}  // namespace Brindle
