// LuaObject: a host-side handle on one script value.
//
// A handle holds a copy of a script value together with the thread it is
// attached to, and keeps that value alive for exactly as long as the handle
// is attached: every attached handle sits in a list owned by its universe,
// and the collector marks the value of every listed handle.  No registry
// references, no stack slots and no reference counts are involved;
// creating, copying, moving and destroying a handle costs a few pointer
// writes and never allocates.
//
// States of a handle:
//   detached  no thread, value nil (default construction, after Reset, after
//             assignment from a detached handle, after being moved from);
//   attached  linked into the handle list of its thread's universe (any
//             construction with a thread, a copy of an attached handle, every
//             read result, every Assign* call).
//
// Ownership and lifetime rules for hosts:
//   - Every handle of a universe must be destroyed or Reset before the
//     universe is closed (lua_close or LuaState::Destroy).  Debug builds of
//     the library stop the process with a message naming the problem when
//     a universe closes with handles still attached; release builds do not
//     check.
//   - A handle does not keep its own thread alive, only its value.  A
//     handle on a coroutine's value must also hold something that keeps the
//     coroutine reachable (LuaState::CreateThread returns such a handle).
//   - Handles, like the whole universe, are used from one thread at a time.
//
// Errors: the type queries, accessors, Push, GetCount and the metatable
// operations raise nothing.  The calls that create a string, userdata box
// or table (ToString/ToWString/ToStrLen on a number, AssignString,
// AssignWString, AssignUserData, AssignNewTable, the string and userdata
// Set*) can raise the memory error and nothing else.  Operations that
// follow the language's indexing rules run metamethods and raise what a
// script would: GetByName, GetByIndex, GetByObject ("__index", or indexing
// a value that cannot be indexed), the Set* family and CreateTable
// ("__newindex"), Register, Clone and LuaHelper::MergeObjects (stores with
// metamethods).  Raw writes raise "table index is nil" / "table index is
// NaN".  A table walk (LuaTableIterator, BrindleH_next) raises "invalid
// key to 'next'" when its current key is no longer in the table.
// Insert, Remove and Sort never raise.  A raised error unwinds to the
// innermost protected call.  Outside every protected
// call it reaches the panic function and the process ends, so hosts run
// handle code that may raise through LuaState::RunProtected (or from inside
// a native function called by a script, which is protected by its caller).
// Handles on the C++ stack are released correctly when an error unwinds
// through them.
#ifndef BRINDLE_LUAOBJECT_H
#define BRINDLE_LUAOBJECT_H

#include <stddef.h>

#include "LuaConfig.h"
#include "LuaStackObject.h"

namespace Brindle {

class LuaTablePairs;

class BRINDLE_API LuaObject {
 public:
  // ---- Construction and lifetime -----------------------------------------

  // Detached nil.
  LuaObject();
  // Attached to L, nil.
  explicit LuaObject(lua_State* L);
  explicit LuaObject(LuaState* L);
  // Attached to L, a copy of the value at a stack index (any acceptable
  // index or pseudo-index of the C API; an index without a value gives nil).
  LuaObject(lua_State* L, int stackIndex);
  LuaObject(LuaState* L, int stackIndex);
  // Attached to L, a copy of *value.
  LuaObject(lua_State* L, const lua_TValue* value);
  LuaObject(LuaState* L, const lua_TValue* value);
  // Attached to the source's thread with its value; detached when the
  // source is detached.
  LuaObject(const LuaObject& src);
  // Takes over the source's place in the handle list; the source becomes
  // detached nil.
  LuaObject(LuaObject&& src) noexcept;
  // The value of the slot, attached to the slot's thread; detached when the
  // stack object has no thread.
  LuaObject(const LuaStackObject& src);
  // Unlinks the handle when attached.
  ~LuaObject();

  // Assignment: this handle leaves its list and then proceeds as the
  // matching constructor.  Self-assignment changes nothing.
  LuaObject& operator=(const LuaObject& src);
  LuaObject& operator=(LuaObject&& src) noexcept;
  LuaObject& operator=(const LuaStackObject& src);

  // Releases the value: the handle becomes detached nil.
  void Reset();

  // The thread the handle is attached to; null when detached.
  LuaState* GetState() const { return reinterpret_cast<LuaState*>(L); }
  lua_State* GetCState() const { return L; }
  // The runtime's value held by the handle (for code that works with the
  // core directly).
  const lua_TValue* GetTObject() const {
    return reinterpret_cast<const lua_TValue*>(&value);
  }

  // ---- Type queries (work on detached handles: they are nil) -------------

  // The type tag: LUA_TNIL .. LUA_TWIDESTRING, LUA_TNONE never occurs for a
  // handle made by this layer.
  int Type() const { return value.tt; }
  // "no value" for LUA_TNONE, else the type's name ("nil", "table", ...).
  const char* TypeName() const;
  bool IsNil() const { return value.tt == LUA_TNIL; }
  bool IsBoolean() const { return value.tt == LUA_TBOOLEAN; }
  bool IsLightUserData() const { return value.tt == LUA_TLIGHTUSERDATA; }
  // IsInteger is the same test as IsNumber (integrality is not checked).
  bool IsNumber() const { return value.tt == LUA_TNUMBER; }
  bool IsInteger() const { return value.tt == LUA_TNUMBER; }
  bool IsString() const { return value.tt == LUA_TSTRING; }
  bool IsTable() const { return value.tt == LUA_TTABLE; }
  // Script and native functions.
  bool IsFunction() const { return value.tt == LUA_TFUNCTION; }
  // Native functions only.
  bool IsCFunction() const;
  // Full and light userdata.
  bool IsUserData() const {
    return value.tt == LUA_TUSERDATA || value.tt == LUA_TLIGHTUSERDATA;
  }
  bool IsThread() const { return value.tt == LUA_TTHREAD; }
  bool IsWString() const { return value.tt == LUA_TWIDESTRING; }
  bool IsNone() const { return value.tt == LUA_TNONE; }
  // A number, or a string or wide string whose text is a numeral.
  bool IsConvertibleToNumber() const;
  bool IsConvertibleToInteger() const { return IsConvertibleToNumber(); }
  // A string (resp. wide string) or a number.
  bool IsConvertibleToString() const {
    return value.tt == LUA_TSTRING || value.tt == LUA_TNUMBER;
  }
  bool IsConvertibleToWString() const {
    return value.tt == LUA_TWIDESTRING || value.tt == LUA_TNUMBER;
  }

  // ---- Conversions --------------------------------------------------------

  // A number: itself; a numeric string or wide string: its value (the
  // handle keeps the string); anything else 0.
  double ToNumber();
  // ToNumber truncated toward zero.
  int ToInteger();
  // A string: its characters.  A number: the handle's value becomes the
  // number's text (as tostring gives it) and its characters are returned.
  // Anything else: null.  Converting a number allocates (memory error).
  const char* ToString();
  // The same for wide strings.
  const unsigned short* ToWString();
  // Length of a string or wide string (bytes or 16-bit units); a number is
  // first converted in place as by ToString; anything else 0.
  unsigned int ToStrLen();

  // ---- Plain accessors (no type test: ask only for what Type says) -------

  double GetNumber() const { return value.v.n; }
  double GetDouble() const { return value.v.n; }
  // Truncated toward zero; values outside the int range wrap to their low
  // 32 bits, NaN gives 0.
  int GetInteger() const;
  float GetFloat() const { return (float)value.v.n; }
  // false for nil and false, true for everything else.
  bool GetBoolean() const {
    return !(value.tt == LUA_TNIL ||
             (value.tt == LUA_TBOOLEAN && value.v.b == 0));
  }
  // The characters of the string (or the 16-bit units of the wide string)
  // held, zero-terminated.  The text lives in the string object: it stays
  // valid while the string is reachable, for instance through this handle.
  const char* GetString() const;
  const unsigned short* GetWString() const;
  void* GetLightUserData() const { return value.v.p; }
  // Light userdata: the pointer; full userdata: the address of its
  // payload; anything else null.
  void* GetUserData() const;
  // The function of a native closure; null for anything else.
  lua_CFunction GetCFunction() const;
  // Light userdata: the pointer; full userdata: the payload address;
  // tables and functions: the object's address; otherwise (threads
  // included) null.
  const void* GetLuaPointer() const;
  // String or wide string: its length; full userdata: its payload size;
  // anything else 0.
  int StrLen() const;

  // ---- Stack, metatables, sizes (need an attached handle) ----------------

  // Pushes a copy of the value on the handle's thread (growing its stack
  // when needed) and returns that slot.
  LuaStackObject Push() const;
  // The metatable of a table or full userdata, or the shared metatable of
  // the value's type; a nil handle when there is none.
  LuaObject GetMetaTable() const;
  // Sets the metatable to mt's table, or removes it when mt holds no
  // table.  For values other than tables and full userdata this sets the
  // metatable shared by every value of that type.
  void SetMetaTable(const LuaObject& mt);
  // The length operator without metamethods (lua_objlen): the border of a
  // table, the length of a string, the payload size of a userdata.
  int GetCount() const;
  // The number of entries an iteration over the table visits.
  int GetTableCount() const;

  // ---- Assignment with a thread -------------------------------------------
  //
  // Each stores a new value and leaves the handle attached to S: a handle
  // that was detached, or attached to another universe, moves into S's
  // universe list first; between threads of one universe only the thread
  // changes.

  void AssignNil(LuaState* S);
  void AssignBoolean(LuaState* S, bool b);
  void AssignInteger(LuaState* S, int n);
  void AssignNumber(LuaState* S, double d);
  // The interned string of len bytes (-1: up to the first zero byte); nil
  // when s is null.  Allocates.
  void AssignString(LuaState* S, const char* s, int len = -1);
  // The interned wide string of len units (-1: up to the first zero unit);
  // nil when s is null.  Allocates.
  void AssignWString(LuaState* S, const unsigned short* s, int len = -1);
  // A new userdata box holding p (see LuaUserDataBox).  Allocates.
  void AssignUserData(LuaState* S, void* p);
  void AssignLightUserData(LuaState* S, void* p);
  void AssignTObject(LuaState* S, const lua_TValue* v);
  // A new table pre-sized for narray array elements and nhash other
  // entries.  Allocates.
  LuaObject& AssignNewTable(LuaState* S, int narray = 0, int nhash = 0);
  // o's value; this handle moves to o's thread, and becomes detached nil
  // when o is detached.  Works across universes.
  void AssignObject(const LuaObject& o);

  // The same with the C API's thread type.
  void AssignNil(lua_State* S) { AssignNil(cast(S)); }
  void AssignBoolean(lua_State* S, bool b) { AssignBoolean(cast(S), b); }
  void AssignInteger(lua_State* S, int n) { AssignInteger(cast(S), n); }
  void AssignNumber(lua_State* S, double d) { AssignNumber(cast(S), d); }
  void AssignString(lua_State* S, const char* s, int len = -1) {
    AssignString(cast(S), s, len);
  }
  void AssignWString(lua_State* S, const unsigned short* s, int len = -1) {
    AssignWString(cast(S), s, len);
  }
  void AssignUserData(lua_State* S, void* p) { AssignUserData(cast(S), p); }
  void AssignLightUserData(lua_State* S, void* p) {
    AssignLightUserData(cast(S), p);
  }
  void AssignTObject(lua_State* S, const lua_TValue* v) {
    AssignTObject(cast(S), v);
  }
  LuaObject& AssignNewTable(lua_State* S, int narray = 0, int nhash = 0) {
    return AssignNewTable(cast(S), narray, nhash);
  }

  // ---- Table reads --------------------------------------------------------
  //
  // GetBy* index with metamethods, as the script expression t[k] does (the
  // handle may hold any indexable value; errors are raised).  operator[] and
  // the RawGetBy* names are the same raw lookups in the table this handle
  // holds, without metamethods.  Name keys are never created by a read: a
  // name that no string of the universe has gives nil at once, without any
  // allocation and without consulting "__index".  Raw reads expect a table
  // and give nil for any other value.  Every read of a detached handle
  // gives a detached nil; the writes and the other table operations need
  // an attached handle.

  LuaObject GetByName(const char* name) const;
  LuaObject GetByIndex(int index) const;
  LuaObject GetByObject(const LuaObject& key) const;
  // The key is the value at that stack index of this handle's thread.
  LuaObject GetByObject(const LuaStackObject& key) const;

  LuaObject operator[](const char* name) const;
  LuaObject operator[](int index) const;
  LuaObject operator[](const LuaObject& key) const;
  LuaObject operator[](const LuaStackObject& key) const;

  LuaObject RawGetByName(const char* name) const { return (*this)[name]; }
  LuaObject RawGetByIndex(int index) const { return (*this)[index]; }
  LuaObject RawGetByObject(const LuaObject& key) const { return (*this)[key]; }
  LuaObject RawGetByObject(const LuaStackObject& key) const {
    return (*this)[key];
  }

  // ---- Table writes -------------------------------------------------------
  //
  // The Set* families assign with metamethods ("__newindex"), as the script
  // statement t[k] = v does, and may raise.  The RawSet* families store
  // directly into the table this handle holds, creating the entry when it
  // is absent; a nil or NaN key raises "table index is nil" / "table index
  // is NaN".  Name keys are interned (created when new).  Each returns this
  // handle.  SetString/SetWString with a null text store nil (remove the
  // key).

  LuaObject& SetNil(const char* key);
  LuaObject& SetNil(int key);
  LuaObject& SetNil(const LuaObject& key);
  LuaObject& SetBoolean(const char* key, bool b);
  LuaObject& SetBoolean(int key, bool b);
  LuaObject& SetBoolean(const LuaObject& key, bool b);
  LuaObject& SetInteger(const char* key, int n);
  LuaObject& SetInteger(int key, int n);
  LuaObject& SetInteger(const LuaObject& key, int n);
  LuaObject& SetNumber(const char* key, double d);
  LuaObject& SetNumber(int key, double d);
  LuaObject& SetNumber(const LuaObject& key, double d);
  LuaObject& SetString(const char* key, const char* s, int len = -1);
  LuaObject& SetString(int key, const char* s, int len = -1);
  LuaObject& SetString(const LuaObject& key, const char* s, int len = -1);
  LuaObject& SetWString(const char* key, const unsigned short* s, int len = -1);
  LuaObject& SetWString(int key, const unsigned short* s, int len = -1);
  LuaObject& SetWString(const LuaObject& key, const unsigned short* s,
                        int len = -1);
  LuaObject& SetUserData(const char* key, void* p);
  LuaObject& SetUserData(int key, void* p);
  LuaObject& SetUserData(const LuaObject& key, void* p);
  LuaObject& SetLightUserData(const char* key, void* p);
  LuaObject& SetLightUserData(int key, void* p);
  LuaObject& SetLightUserData(const LuaObject& key, void* p);
  LuaObject& SetObject(const char* key, const LuaObject& v);
  LuaObject& SetObject(int key, const LuaObject& v);
  LuaObject& SetObject(const LuaObject& key, const LuaObject& v);

  LuaObject& RawSetNil(const char* key);
  LuaObject& RawSetNil(int key);
  LuaObject& RawSetNil(const LuaObject& key);
  LuaObject& RawSetBoolean(const char* key, bool b);
  LuaObject& RawSetBoolean(int key, bool b);
  LuaObject& RawSetBoolean(const LuaObject& key, bool b);
  LuaObject& RawSetInteger(const char* key, int n);
  LuaObject& RawSetInteger(int key, int n);
  LuaObject& RawSetInteger(const LuaObject& key, int n);
  LuaObject& RawSetNumber(const char* key, double d);
  LuaObject& RawSetNumber(int key, double d);
  LuaObject& RawSetNumber(const LuaObject& key, double d);
  LuaObject& RawSetString(const char* key, const char* s, int len = -1);
  LuaObject& RawSetString(int key, const char* s, int len = -1);
  LuaObject& RawSetString(const LuaObject& key, const char* s, int len = -1);
  LuaObject& RawSetWString(const char* key, const unsigned short* s,
                           int len = -1);
  LuaObject& RawSetWString(int key, const unsigned short* s, int len = -1);
  LuaObject& RawSetWString(const LuaObject& key, const unsigned short* s,
                           int len = -1);
  LuaObject& RawSetUserData(const char* key, void* p);
  LuaObject& RawSetUserData(int key, void* p);
  LuaObject& RawSetUserData(const LuaObject& key, void* p);
  LuaObject& RawSetLightUserData(const char* key, void* p);
  LuaObject& RawSetLightUserData(int key, void* p);
  LuaObject& RawSetLightUserData(const LuaObject& key, void* p);
  LuaObject& RawSetObject(const char* key, const LuaObject& v);
  LuaObject& RawSetObject(int key, const LuaObject& v);
  LuaObject& RawSetObject(const LuaObject& key, const LuaObject& v);

  // Generic forms for templates: key and value are anything
  // detail::AssignNewTObject accepts (bool, the arithmetic types,
  // const char*, void* as light userdata, LuaObject, LuaArgNil).
  template <class K, class V>
  LuaObject& Set(const K& key, const V& v);
  template <class K, class V>
  LuaObject& RawSet(const K& key, const V& v);

  // SetNil(name).
  LuaObject& Unregister(const char* name) { return SetNil(name); }

  // ---- Other table operations ---------------------------------------------

  // Creates a table pre-sized with the hints, stores it under the key with
  // metamethods (as Set* does) and returns a handle on it.
  LuaObject CreateTable(const char* key, int narray = 0, int nhash = 0);
  LuaObject CreateTable(int key, int narray = 0, int nhash = 0);
  LuaObject CreateTable(const LuaObject& key, int narray = 0, int nhash = 0);

  // Raw lookup along a dotted path ("config.window.width"), names probed
  // as by operator[].  A segment that is a numeral (as tonumber reads it)
  // is a number key truncated toward zero, never a string key: "list.2"
  // and "list.0x2" read list[2].  Nil as soon as a step gives nil or a
  // value that is not a table.
  LuaObject Lookup(const char* path) const;

  // Stores a new native closure of f under name (with metamethods).  The
  // closure takes nupvalues values from the top of the handle's thread's
  // stack as its upvalues, the earliest pushed becoming upvalue 1.
  void Register(const char* name, lua_CFunction f, int nupvalues = 0);
  // The same for a StateFunction: the closure's upvalue 1 is a userdata
  // holding f, the nupvalues values follow it (upvalue 2 ...).
  void Register(const char* name, StateFunction f, int nupvalues = 0);

  // A copy of the table with every nested table copied too (within the
  // same universe).  Metatables are shared, not copied; keys, functions,
  // userdata and strings are shared.  A table reached twice in the
  // original is one table in the copy, so cycles stay cycles; nesting depth
  // is not limited by the native stack.  A value that is not a table gives
  // a handle on the same value.  Stores use metamethods on the new tables.
  LuaObject Clone() const;
  // Re-creates the plain data (booleans, numbers, strings, wide strings and
  // tables of them) in out's thread, which may belong to another universe;
  // entries whose key or value is of another kind are left out.  Shares
  // and cycles are kept as in Clone.  out must be attached; a value of
  // another kind leaves out unchanged.
  void DeepClone(LuaObject& out) const;

  // table.insert(t, v), table.insert(t, pos, v), table.remove(t, pos) and
  // table.sort(t) with this handle's table, through the global "table" of
  // the handle's thread.  They never raise: an error inside the library
  // function is dropped and the stack height restored.
  void Insert(const LuaObject& v);
  void Insert(int pos, const LuaObject& v);
  void Remove(int pos);
  void Sort();

  // Range-for over the table's entries in iteration order:
  //   for (auto& [key, value] : table.Pairs()) ...
  // key and value are handles owned by the walk.  The table must not get
  // new keys during the walk (as with next()).
  LuaTablePairs Pairs() const;

 protected:
  // Common paths of the write families: the value as a runtime value.
  void SetTableHelper(const char* key, const lua_TValue* v);
  void SetTableHelper(int key, const lua_TValue* v);
  void SetTableHelper(const lua_TValue* key, const lua_TValue* v);
  void SetTableHelper(const LuaObject& key, const lua_TValue* v);
  void RawSetTableHelper(const char* key, const lua_TValue* v);
  void RawSetTableHelper(int key, const lua_TValue* v);
  void RawSetTableHelper(const lua_TValue* key, const lua_TValue* v);
  void RawSetTableHelper(const LuaObject& key, const lua_TValue* v);
  // Common path of both Register forms: a closure of f whose upvalue 1 is
  // a userdata holding block1 followed by block2 (when size2 is not 0),
  // followed by nupvalues values from the stack.
  void RegisterHelper(const char* name, lua_CFunction f, int nupvalues,
                      const void* block1, unsigned int size1,
                      const void* block2, unsigned int size2);

 private:
  static LuaState* cast(lua_State* S) { return reinterpret_cast<LuaState*>(S); }
  // Attaches the handle to S ahead of storing a new value (the old value
  // is dropped when S belongs to another universe).
  void AttachTo(lua_State* S);
  void Unlink();
  friend struct HandleAccess;

  // Field order matters: the collector walks the handle list as (next,
  // prev, value) records.
  void* next;  // next element of the handle list; null while detached
  void* prev;  // previous element; null while detached
  detail::ValueStorage value;
  lua_State* L;  // thread attached to; null while detached
};

// The native function behind every StateFunction closure: calls the
// StateFunction stored in upvalue 1 with the running thread.
BRINDLE_API int StateFunctionThunk(lua_State* L);

namespace detail {

// Value constructors for templates: write v into *out as a script value.
// L is used only to intern strings (which can raise the memory error).
BRINDLE_API void SetNilValue(lua_State* L, lua_TValue* out);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out,
                                  const LuaArgNil& v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, bool v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, char v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out,
                                  unsigned char v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, short v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out,
                                  unsigned short v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, int v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out,
                                  unsigned int v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, long v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out,
                                  unsigned long v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, long long v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out,
                                  unsigned long long v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, float v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, double v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, const char* v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out,
                                  const LuaObject& v);
BRINDLE_API void AssignNewTObject(lua_State* L, lua_TValue* out, void* v);

}  // namespace detail

template <class K, class V>
LuaObject& LuaObject::Set(const K& key, const V& v) {
  // Key and value live in locals only between their creation and the
  // store, during which the collector cannot run.
  detail::ValueStorage k, val;
  detail::AssignNewTObject(L, reinterpret_cast<lua_TValue*>(&k), key);
  detail::AssignNewTObject(L, reinterpret_cast<lua_TValue*>(&val), v);
  SetTableHelper(reinterpret_cast<const lua_TValue*>(&k),
                 reinterpret_cast<const lua_TValue*>(&val));
  return *this;
}

template <class K, class V>
LuaObject& LuaObject::RawSet(const K& key, const V& v) {
  detail::ValueStorage k, val;
  detail::AssignNewTObject(L, reinterpret_cast<lua_TValue*>(&k), key);
  detail::AssignNewTObject(L, reinterpret_cast<lua_TValue*>(&val), v);
  RawSetTableHelper(reinterpret_cast<const lua_TValue*>(&k),
                    reinterpret_cast<const lua_TValue*>(&val));
  return *this;
}

}  // namespace Brindle

// LuaObject::Pairs returns a LuaTablePairs.
#include "LuaTableIterator.h"

#endif
