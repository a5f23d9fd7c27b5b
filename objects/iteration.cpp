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

LuaTableIterator::LuaTableIterator(const LuaObject& t, bool reset)
    : table(t), done(false) {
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
  done = !BrindleH_next(table.GetState(), &table, &key, &value);
}

bool LuaTableIterator::Next() {
  bool found = table.GetState() != nullptr &&
               BrindleH_next(table.GetState(), &table, &key, &value);
  done = !found;
  return found;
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
