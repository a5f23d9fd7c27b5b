// Table access through handles: reads and writes by name, integer and
// value, with and without metamethods; sub-table creation, dotted-path
// lookup, function registration and the table-library calls.
//
// Raw reads and writes go straight to the core's tables.  Name keys of
// reads go through the name probe, which only walks one chain of the string
// table: an absent name costs no allocation and, since no string has that
// text, cannot be a key of any table.  Reads and writes with metamethods
// follow the interpreter's indexing rules (vm_index_get / vm_index_set);
// only when a metamethod function has to be called does a read use one
// stack slot for its result.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "brindle/LuaObject.h"
#include "core/call.h"
#include "core/debug.h"
#include "core/func.h"
#include "core/gc.h"
#include "core/strings.h"
#include "core/table.h"
#include "interpreter/meta.h"
#include "interpreter/vm.h"
#include "lualib.h"
#include "objects/handle.h"

namespace Brindle {

namespace {

// t[key] with metamethods, as a handle attached to L.
LuaObject index_get(lua_State* L, const TValue* t, const TValue* key) {
  if (val_istable(t)) {
    TableObject* h = val_table(t);
    const TValue* res = tab_get(h, key);
    if (!val_isnil(res) ||
        meta_get_fast(G(L), h->metatable, EV_INDEX) == nullptr)
      return LuaObject(L, res);
  }
  // A metamethod may run: the result goes to a stack slot, which is the
  // one place the interpreter can write it to across a call.  t and key
  // are copied because the called code could change the handles holding
  // them; the handles keep the originals alive meanwhile.
  TValue tc = *t, kc = *key;
  call_incr_top(L);
  set_nil(L->top - 1);
  ptrdiff_t slot = stack_save(L, L->top - 1);
  vm_index_get(L, &tc, &kc, L->top - 1);
  StkId res = stack_restore(L, slot);
  LuaObject result(L, res);
  L->top = res;
  return result;
}

// Raw read of a table held by t; nil for any other value.
inline const TValue* raw_get(const TValue* t, const TValue* key) {
  return val_istable(t) ? tab_get(val_table(t), key) : obj_nil;
}

inline const TValue* raw_get_int(const TValue* t, int key) {
  return val_istable(t) ? tab_find_int(val_table(t), key) : obj_nil;
}

// The table a raw write goes to; anything else is the type error of an
// indexing operation.
TableObject* write_target(lua_State* L, const TValue* t) {
  if (!val_istable(t)) dbg_type_error(L, t, "index");
  return val_table(t);
}

inline StringObject* intern(lua_State* L, const char* s, int len) {
  return strtab_intern(L, s, len < 0 ? strlen(s) : (size_t)len);
}

inline void make_string(lua_State* L, TValue* out, const char* s, int len) {
  if (s == nullptr)
    set_nil(out);
  else
    set_str(out, intern(L, s, len));
}

inline void make_wstring(lua_State* L, TValue* out, const unsigned short* s,
                         int len) {
  if (s == nullptr)
    set_nil(out);
  else
    set_wstr(out,
             strtab_intern_wide(L, s, len < 0 ? br_wcslen(s) : (size_t)len));
}

}  // namespace

// ---------------------------------------------------------------------------
// Reads

LuaObject LuaObject::GetByName(const char* name) const {
  if (L == nullptr) return LuaObject();  // detached: nil
  StringObject* s = obj_probe_name(L, name);
  if (s == nullptr) return LuaObject(L);
  TValue key;
  set_str(&key, s);
  return index_get(L, hval(*this), &key);
}

LuaObject LuaObject::GetByIndex(int index) const {
  if (L == nullptr) return LuaObject();  // detached: nil
  const TValue* t = hval(*this);
  if (val_istable(t)) {
    TableObject* h = val_table(t);
    const TValue* res = tab_find_int(h, index);
    if (!val_isnil(res) ||
        meta_get_fast(G(L), h->metatable, EV_INDEX) == nullptr)
      return LuaObject(L, res);
  }
  TValue key;
  set_num(&key, (lua_Number)index);
  return index_get(L, t, &key);
}

LuaObject LuaObject::GetByObject(const LuaObject& key) const {
  if (L == nullptr) return LuaObject();  // detached: nil
  check_same_universe(L, key, "a key");
  return index_get(L, hval(*this), hval(key));
}

LuaObject LuaObject::GetByObject(const LuaStackObject& key) const {
  if (L == nullptr) return LuaObject();  // detached: nil
  TValue k = *api_index(L, key.index);
  return index_get(L, hval(*this), &k);
}

LuaObject LuaObject::operator[](const char* name) const {
  if (L == nullptr) return LuaObject();  // detached: nil
  return LuaObject(L, obj_raw_get_name(L, hval(*this), name));
}

LuaObject LuaObject::operator[](int index) const {
  if (L == nullptr) return LuaObject();  // detached: nil
  return LuaObject(L, raw_get_int(hval(*this), index));
}

LuaObject LuaObject::operator[](const LuaObject& key) const {
  if (L == nullptr) return LuaObject();  // detached: nil
  return LuaObject(L, raw_get(hval(*this), hval(key)));
}

LuaObject LuaObject::operator[](const LuaStackObject& key) const {
  if (L == nullptr) return LuaObject();  // detached: nil
  return LuaObject(L, raw_get(hval(*this), api_index(L, key.index)));
}

// ---------------------------------------------------------------------------
// Write helpers

// The value operations read table, key and value before anything can move
// them: handles never move, and a "__newindex" function receives copies on
// the stack.  Neither key nor value ever points into a table's storage,
// which a store could reallocate.
void LuaObject::SetTableHelper(const lua_TValue* key, const lua_TValue* v) {
  vm_index_set(L, hval(*this), key, v);
}

void LuaObject::SetTableHelper(const char* key, const lua_TValue* v) {
  TValue k;
  set_str(&k, intern(L, key, -1));
  vm_index_set(L, hval(*this), &k, v);
}

void LuaObject::SetTableHelper(int key, const lua_TValue* v) {
  TValue k;
  set_num(&k, (lua_Number)key);
  vm_index_set(L, hval(*this), &k, v);
}

void LuaObject::SetTableHelper(const LuaObject& key, const lua_TValue* v) {
  check_same_universe(L, key, "a key");
  SetTableHelper(hval(key), v);
}

void LuaObject::RawSetTableHelper(const lua_TValue* key, const lua_TValue* v) {
  TableObject* t = write_target(L, hval(*this));
  TValue val = *v;
  set_obj(tab_set(L, t, key), &val);
  gc_barrier_table(L, t, &val);
}

void LuaObject::RawSetTableHelper(const char* key, const lua_TValue* v) {
  TableObject* t = write_target(L, hval(*this));
  TValue val = *v;
  StringObject* k = intern(L, key, -1);
  set_obj(tab_set_string(L, t, k), &val);
  t->flags = 0;  // the key may be a metamethod name
  gc_barrier_table(L, t, &val);
}

void LuaObject::RawSetTableHelper(int key, const lua_TValue* v) {
  TableObject* t = write_target(L, hval(*this));
  TValue val = *v;
  set_obj(tab_set_int(L, t, key), &val);
  gc_barrier_table(L, t, &val);
}

void LuaObject::RawSetTableHelper(const LuaObject& key, const lua_TValue* v) {
  check_same_universe(L, key, "a key");
  RawSetTableHelper(hval(key), v);
}

// ---------------------------------------------------------------------------
// Write families.  Keys of the three kinds go to the matching helper; the
// collector may run only before anything new exists (gc_check first), so
// the new key and value strings never meet a collection unrooted.

#define BRINDLE_SETTERS(Name, Helper, KeyType, NeedsCheck)                  \
  LuaObject& LuaObject::Name##Nil(KeyType key) {                            \
    if (NeedsCheck) gc_check(L);                                            \
    Helper(key, obj_nil);                                                   \
    return *this;                                                           \
  }                                                                         \
  LuaObject& LuaObject::Name##Boolean(KeyType key, bool b) {                \
    if (NeedsCheck) gc_check(L);                                            \
    TValue v;                                                               \
    set_bool(&v, b ? 1 : 0);                                                \
    Helper(key, &v);                                                        \
    return *this;                                                           \
  }                                                                         \
  LuaObject& LuaObject::Name##Integer(KeyType key, int n) {                 \
    if (NeedsCheck) gc_check(L);                                            \
    TValue v;                                                               \
    set_num(&v, (lua_Number)n);                                             \
    Helper(key, &v);                                                        \
    return *this;                                                           \
  }                                                                         \
  LuaObject& LuaObject::Name##Number(KeyType key, double d) {               \
    if (NeedsCheck) gc_check(L);                                            \
    TValue v;                                                               \
    set_num(&v, d);                                                         \
    Helper(key, &v);                                                        \
    return *this;                                                           \
  }                                                                         \
  LuaObject& LuaObject::Name##String(KeyType key, const char* s, int len) { \
    gc_check(L);                                                            \
    TValue v;                                                               \
    make_string(L, &v, s, len);                                             \
    Helper(key, &v);                                                        \
    return *this;                                                           \
  }                                                                         \
  LuaObject& LuaObject::Name##WString(KeyType key, const unsigned short* s, \
                                      int len) {                            \
    gc_check(L);                                                            \
    TValue v;                                                               \
    make_wstring(L, &v, s, len);                                            \
    Helper(key, &v);                                                        \
    return *this;                                                           \
  }                                                                         \
  LuaObject& LuaObject::Name##UserData(KeyType key, void* p) {              \
    gc_check(L);                                                            \
    TValue v;                                                               \
    obj_new_box(L, &v, p);                                                  \
    Helper(key, &v);                                                        \
    return *this;                                                           \
  }                                                                         \
  LuaObject& LuaObject::Name##LightUserData(KeyType key, void* p) {         \
    if (NeedsCheck) gc_check(L);                                            \
    TValue v;                                                               \
    set_lightud(&v, p);                                                     \
    Helper(key, &v);                                                        \
    return *this;                                                           \
  }                                                                         \
  LuaObject& LuaObject::Name##Object(KeyType key, const LuaObject& o) {     \
    if (NeedsCheck) gc_check(L);                                            \
    check_same_universe(L, o, "a value");                                   \
    Helper(key, hval(o));                                                   \
    return *this;                                                           \
  }

BRINDLE_SETTERS(Set, SetTableHelper, const char*, true)
BRINDLE_SETTERS(Set, SetTableHelper, int, false)
BRINDLE_SETTERS(Set, SetTableHelper, const LuaObject&, false)
BRINDLE_SETTERS(RawSet, RawSetTableHelper, const char*, true)
BRINDLE_SETTERS(RawSet, RawSetTableHelper, int, false)
BRINDLE_SETTERS(RawSet, RawSetTableHelper, const LuaObject&, false)

#undef BRINDLE_SETTERS

// ---------------------------------------------------------------------------
// Sub-tables

LuaObject LuaObject::CreateTable(const char* key, int narray, int nhash) {
  LuaObject t(L);
  t.AssignNewTable(L, narray, nhash);
  SetTableHelper(key, hval(t));
  return t;
}

LuaObject LuaObject::CreateTable(int key, int narray, int nhash) {
  LuaObject t(L);
  t.AssignNewTable(L, narray, nhash);
  SetTableHelper(key, hval(t));
  return t;
}

LuaObject LuaObject::CreateTable(const LuaObject& key, int narray, int nhash) {
  LuaObject t(L);
  t.AssignNewTable(L, narray, nhash);
  SetTableHelper(key, hval(t));
  return t;
}

// ---------------------------------------------------------------------------
// Dotted paths

namespace {

// Reads one path segment raw from t: a numeral is an integer key, anything
// else a name.  seg is zero-terminated.
const TValue* path_step(lua_State* L, const TValue* t, const char* seg,
                        size_t len) {
  if (!val_istable(t)) return obj_nil;
  lua_Number n;
  if (len > 0 && obj_str2number(seg, &n)) {
    // The numeral truncated toward zero; one beyond the int range stays
    // that number instead of wrapping onto a small key.
    TValue key;
    set_num(&key, trunc(n));
    return tab_get(val_table(t), &key);
  }
  StringObject* key = obj_probe_name(L, seg, len);
  return key != nullptr ? tab_find_string(val_table(t), key) : obj_nil;
}

}  // namespace

LuaObject LuaObject::Lookup(const char* path) const {
  if (L == nullptr) return LuaObject();  // detached: nil
  size_t len = strlen(path);
  // The segments are cut out of a scratch copy of the path.
  char small[256];
  std::string large;
  char* scratch = small;
  if (len >= sizeof(small)) {
    large.assign(path, len);
    scratch = &large[0];
  } else {
    memcpy(small, path, len + 1);
  }
  const TValue* cur = hval(*this);
  char* seg = scratch;
  for (;;) {
    char* dot = strchr(seg, '.');
    if (dot != nullptr) *dot = '\0';
    size_t seglen = dot != nullptr ? (size_t)(dot - seg) : strlen(seg);
    // Every step's value is still reachable from this handle's table.
    cur = path_step(L, cur, seg, seglen);
    if (dot == nullptr || val_isnil(cur)) break;
    seg = dot + 1;
  }
  return LuaObject(L, cur);
}

// ---------------------------------------------------------------------------
// Registration

void LuaObject::RegisterHelper(const char* name, lua_CFunction f, int nupvalues,
                               const void* block1, unsigned int size1,
                               const void* block2, unsigned int size2) {
  gc_check(L);
  call_ensure_stack(L, 2);
  if (size2 != 0) {
    char* data = static_cast<char*>(lua_newuserdata(L, size1 + size2));
    if (size1 != 0) memcpy(data, block1, size1);
    memcpy(data + size1, block2, size2);
    lua_insert(L, -(nupvalues + 1));
    nupvalues++;
  }
  lua_pushcclosure(L, f, nupvalues);
  // The closure stays on the stack, and so reachable, while the name is
  // interned and stored.
  TValue cl = *(L->top - 1);
  SetTableHelper(name, &cl);
  L->top--;
}

void LuaObject::Register(const char* name, lua_CFunction f, int nupvalues) {
  RegisterHelper(name, f, nupvalues, nullptr, 0, nullptr, 0);
}

void LuaObject::Register(const char* name, StateFunction f, int nupvalues) {
  RegisterHelper(name, StateFunctionThunk, nupvalues, nullptr, 0, &f,
                 sizeof(f));
}

// ---------------------------------------------------------------------------
// Table library calls

namespace {

// table.<fname>(t, [pos,] [v]) through the thread's global "table",
// protected, results and errors dropped, stack height restored.
void call_table_library(const LuaObject& self, const char* fname,
                        const int* pos, const LuaObject* v) {
  lua_State* L = hstate(self);
  int top = lua_gettop(L);
  if (!lua_checkstack(L, 4)) return;
  const TValue* lib = obj_raw_get_name(L, &L->globals, "table");
  set_obj(L->top++, obj_raw_get_name(L, lib, fname));
  set_obj(L->top++, hval(self));
  int nargs = 1;
  if (pos != nullptr) {
    lua_pushnumber(L, (lua_Number)*pos);
    nargs++;
  }
  if (v != nullptr) {
    check_same_universe(L, *v, "a value");
    set_obj(L->top++, hval(*v));
    nargs++;
  }
  lua_pcall(L, nargs, LUA_MULTRET, 0);
  lua_settop(L, top);
}

}  // namespace

void LuaObject::Insert(const LuaObject& v) {
  call_table_library(*this, "insert", nullptr, &v);
}

void LuaObject::Insert(int pos, const LuaObject& v) {
  call_table_library(*this, "insert", &pos, &v);
}

void LuaObject::Remove(int pos) {
  call_table_library(*this, "remove", &pos, nullptr);
}

void LuaObject::Sort() { call_table_library(*this, "sort", nullptr, nullptr); }

}  // namespace Brindle
