// Table walks without the stack (BrindleH_next, LuaTableIterator), the
// lookup-with-default helpers and the Callgate functions.
#include <string.h>

#include "brindle/LuaCallgate.h"
#include "brindle/LuaHelper.h"
#include "brindle/LuaTableIterator.h"
#include "core/call.h"
#include "core/table.h"
#include "objects/handle.h"

namespace Brindle {

// ---------------------------------------------------------------------------
// Walking

bool BrindleH_next(LuaState* S, const LuaObject* table, LuaObject* key,
                   LuaObject* value) {
  lua_State* L = reinterpret_cast<lua_State*>(S);
  const TValue* t = hval(*table);
  if (!val_istable(t)) return false;
  // tab_next reads the key from and writes the entry to two consecutive
  // values; the table (held by a handle) keeps what they refer to alive.
  TValue kv[2];
  kv[0] = *hval(*key);
  if (!tab_next(L, val_table(t), kv)) return false;
  HandleAccess::attach(key, L);
  set_obj(hval(*key), &kv[0]);
  HandleAccess::attach(value, L);
  set_obj(hval(*value), &kv[1]);
  return true;
}

namespace {

// True when slot pos of t (array slots first, then nodes) holds key.  A
// key the collector removed from a weak table still matches by identity,
// as in the core's traversal.
bool slot_holds(const TableObject* t, int pos, const TValue* key) {
  if (pos < 0) return false;
  if (pos < t->array_size)
    return val_isnumber(key) && val_num(key) == (lua_Number)(pos + 1);
  int j = pos - t->array_size;
  if (j >= tab_node_count(t)) return false;
  const TableNode* n = &t->node[j];
  return obj_rawequal(&n->key.tvk, key) ||
         (n->key.nk.tt == LUA_TREMOVEDKEY && val_iscollectable(key) &&
          n->key.nk.value.gc == val_gc(key));
}

// The first entry at slot from or later: stores its key and value in the
// handles (attached to L) and returns its slot; -1 at the end, leaving the
// handles unchanged.
int scan_from(lua_State* L, const TableObject* t, int from, LuaObject* key,
              LuaObject* value) {
  int i = from;
  for (; i < t->array_size; i++) {
    if (!val_isnil(&t->array[i])) {
      HandleAccess::attach(key, L);
      set_num(hval(*key), (lua_Number)(i + 1));
      HandleAccess::attach(value, L);
      set_obj(hval(*value), &t->array[i]);
      return i;
    }
  }
  int nodes = tab_node_count(t);
  for (int j = i - t->array_size; j < nodes; j++) {
    const TableNode* n = &t->node[j];
    if (!val_isnil(&n->val)) {
      HandleAccess::attach(key, L);
      set_obj(hval(*key), &n->key.tvk);
      HandleAccess::attach(value, L);
      set_obj(hval(*value), &n->val);
      return t->array_size + j;
    }
  }
  return -1;
}

}  // namespace

LuaTableIterator::LuaTableIterator(const LuaObject& t, bool reset)
    : table(t), done(false), position(-1) {
  if (table.GetState() != nullptr) {
    key.AssignNil(table.GetState());
    value.AssignNil(table.GetState());
  }
  if (reset) Reset();
}

LuaTableIterator::~LuaTableIterator() {}

void LuaTableIterator::Reset() {
  if (table.GetState() == nullptr) {
    done = true;  // a detached handle holds nil: nothing to walk
    return;
  }
  key.AssignNil(table.GetState());
  position = -1;
  Next();
}

bool LuaTableIterator::Next() {
  lua_State* L = hstate(table);
  const TValue* t = hval(table);
  if (L == nullptr || !val_istable(t)) {
    done = true;
    return false;
  }
  const TableObject* h = val_table(t);
  const TValue* k = hval(key);
  int from;
  if (val_isnil(k)) {
    from = 0;
  } else if (slot_holds(h, position, k)) {
    from = position + 1;
  } else {
    // The table was reorganised (or the key changed): search for the key
    // the general way, which also reports a key that is not in the table.
    position = -1;
    done = !BrindleH_next(table.GetState(), &table, &key, &value);
    return !done;
  }
  position = scan_from(L, h, from, &key, &value);
  done = position < 0;
  return !done;
}

void LuaTableIterator::Invalidate() {
  if (table.GetState() == nullptr) return;
  key.AssignNil(table.GetState());
  value.AssignNil(table.GetState());
}

// ---------------------------------------------------------------------------
// Lookups with defaults

namespace LuaHelper {

namespace {

inline const TValue* entry(const LuaObject& obj, int key) {
  const TValue* t = hval(obj);
  return val_istable(t) ? tab_find_int(val_table(t), key) : obj_nil;
}

inline const TValue* entry(const LuaObject& obj, const char* key) {
  return obj_raw_get_name(hstate(obj), hval(obj), key);
}

template <class K>
bool get_boolean(const LuaObject& obj, K key, bool def) {
  const TValue* v = entry(obj, key);
  return val_isboolean(v) ? val_bool(v) != 0 : def;
}

template <class K>
int get_integer(const LuaObject& obj, K key, int def) {
  const TValue* v = entry(obj, key);
  return val_isnumber(v) ? obj_num2int(val_num(v)) : def;
}

template <class K>
float get_float(const LuaObject& obj, K key, float def) {
  const TValue* v = entry(obj, key);
  return val_isnumber(v) ? (float)val_num(v) : def;
}

template <class K>
void* get_light(const LuaObject& obj, K key, void* def) {
  const TValue* v = entry(obj, key);
  return val_islightuserdata(v) ? val_p(v) : def;
}

template <class K>
const char* get_string(const LuaObject& obj, K key, const char* def) {
  const TValue* v = entry(obj, key);
  return val_isstring(v) ? str_data(val_str(v)) : def;
}

}  // namespace

bool GetBoolean(const LuaObject& obj, int key, bool, bool def) {
  return get_boolean(obj, key, def);
}
bool GetBoolean(const LuaObject& obj, const char* key, bool, bool def) {
  return get_boolean(obj, key, def);
}
int GetInteger(const LuaObject& obj, int key, bool, int def) {
  return get_integer(obj, key, def);
}
int GetInteger(const LuaObject& obj, const char* key, bool, int def) {
  return get_integer(obj, key, def);
}
float GetFloat(const LuaObject& obj, int key, bool, float def) {
  return get_float(obj, key, def);
}
float GetFloat(const LuaObject& obj, const char* key, bool, float def) {
  return get_float(obj, key, def);
}
void* GetLightUserData(const LuaObject& obj, int key, bool, void* def) {
  return get_light(obj, key, def);
}
void* GetLightUserData(const LuaObject& obj, const char* key, bool, void* def) {
  return get_light(obj, key, def);
}
const char* GetString(const LuaObject& obj, int key, bool, const char* def) {
  return get_string(obj, key, def);
}
const char* GetString(const LuaObject& obj, const char* key, bool,
                      const char* def) {
  return get_string(obj, key, def);
}
LuaObject GetTable(const LuaObject& obj, int key, bool) {
  if (hstate(obj) == nullptr) return LuaObject();
  return LuaObject(hstate(obj), entry(obj, key));
}
LuaObject GetTable(const LuaObject& obj, const char* key, bool) {
  if (hstate(obj) == nullptr) return LuaObject();
  return LuaObject(hstate(obj), entry(obj, key));
}

}  // namespace LuaHelper
}  // namespace Brindle

// ---------------------------------------------------------------------------
// Callgate

namespace Callgate {

// The value goes to the object's own thread, which callers pass as L.
void Push(lua_State*, const Brindle::LuaObject& object) { object.Push(); }

void Push(lua_State* L, Brindle::StateFunction f) {
  call_ensure_stack(L, 2);
  memcpy(lua_newuserdata(L, sizeof(f)), &f, sizeof(f));
  lua_pushcclosure(L, Brindle::StateFunctionThunk, 1);
}

Brindle::LuaObject Get(TypeWrapper<Brindle::LuaObject>, lua_State* L,
                       int index) {
  return Brindle::LuaObject(L, index);
}

}  // namespace Callgate
