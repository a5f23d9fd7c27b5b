// Copies and merges of nested tables: LuaObject::Clone, LuaObject::DeepClone
// and LuaHelper::MergeObjects.
//
// All three walk nested tables with an explicit work list on the heap
// instead of native recursion, so the nesting depth of the data never
// reaches the C++ stack, and they remember every source table already met:
// a table reached a second time (through a cycle or a shared reference)
// maps to the destination table made for it the first time, so the copy has
// the shape of the original and the walk ends.  Every table involved is
// held by a handle for the whole operation, which also keeps the addresses
// used as map keys from being reused.
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindle/LuaHelper.h"
#include "brindle/LuaTableIterator.h"
#include "core/gc.h"
#include "core/strings.h"
#include "core/table.h"
#include "lualib.h"
#include "objects/handle.h"

namespace Brindle {

namespace {

struct Copy {
  LuaObject source;
  LuaObject dest;
};

// Source table (by address) to the destination table made or chosen for
// it; the pair of handles keeps both alive.
typedef std::unordered_map<const void*, Copy> TableMap;

// Re-creates a plain value (boolean, number, string, wide string) in the
// universe of T; false for every other kind.
bool recreate_plain(lua_State* T, const TValue* v, TValue* out) {
  switch (val_tag(v)) {
    case LUA_TBOOLEAN:
    case LUA_TNUMBER:
      *out = *v;
      return true;
    case LUA_TSTRING: {
      // From the text up to the first zero byte.
      const char* s = str_data(val_str(v));
      set_str(out, strtab_intern(T, s, strlen(s)));
      return true;
    }
    case LUA_TWIDESTRING: {
      const wchar16* s = wstr_data(val_wstr(v));
      set_wstr(out, strtab_intern_wide(T, s, br_wcslen(s)));
      return true;
    }
    default:
      return false;
  }
}

// A new table for a source table in Clone: pre-sized with the source's
// array part, sharing its metatable.
LuaObject new_clone_table(lua_State* L, const LuaObject& src) {
  LuaObject t(L);
  TableObject* s = val_table(hval(src));
  t.AssignNewTable(L, s->array_size, 0);
  if (s->metatable != nullptr) val_table(hval(t))->metatable = s->metatable;
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clone

LuaObject LuaObject::Clone() const {
  if (!IsTable()) return *this;
  TableMap seen;
  std::vector<Copy> work;
  LuaObject root = new_clone_table(L, *this);
  seen.emplace(GetLuaPointer(), Copy{*this, root});
  work.push_back(Copy{*this, root});
  while (!work.empty()) {
    Copy item = std::move(work.back());
    work.pop_back();
    for (LuaTableIterator it(item.source); it; it.Next()) {
      LuaObject& v = it.GetValue();
      if (!v.IsTable()) {
        item.dest.SetObject(it.GetKey(), v);
        continue;
      }
      auto found = seen.find(v.GetLuaPointer());
      if (found == seen.end()) {
        LuaObject copy = new_clone_table(L, v);
        found = seen.emplace(v.GetLuaPointer(), Copy{v, copy}).first;
        work.push_back(Copy{v, copy});
      }
      item.dest.SetObject(it.GetKey(), found->second.dest);
    }
  }
  return root;
}

// ---------------------------------------------------------------------------
// DeepClone

void LuaObject::DeepClone(LuaObject& out) const {
  lua_State* T = hstate(out);
  if (T == nullptr) return;
  if (!IsTable()) {
    gc_check(T);
    TValue v;
    if (recreate_plain(T, hval(*this), &v))
      out.AssignTObject(out.GetState(), &v);
    return;
  }
  TableMap seen;
  std::vector<Copy> work;
  // Taken before out changes: out may be this very handle.
  LuaObject source = *this;
  out.AssignNewTable(out.GetState(), 0, 0);
  seen.emplace(source.GetLuaPointer(), Copy{source, out});
  work.push_back(Copy{source, out});
  LuaObject key(T), value(T);
  while (!work.empty()) {
    Copy item = std::move(work.back());
    work.pop_back();
    for (LuaTableIterator it(item.source); it; it.Next()) {
      // Nothing new is unrooted here: a collection step may run.
      gc_check(T);
      TValue k;
      if (!recreate_plain(T, hval(it.GetKey()), &k)) continue;
      key.AssignTObject(out.GetState(), &k);
      LuaObject& v = it.GetValue();
      if (v.IsTable()) {
        auto found = seen.find(v.GetLuaPointer());
        if (found == seen.end()) {
          LuaObject copy(T);
          copy.AssignNewTable(out.GetState(), 0, 0);
          found = seen.emplace(v.GetLuaPointer(), Copy{v, copy}).first;
          work.push_back(Copy{v, copy});
        }
        item.dest.SetObject(key, found->second.dest);
      } else {
        TValue val;
        if (!recreate_plain(T, hval(v), &val)) continue;
        value.AssignTObject(out.GetState(), &val);
        item.dest.SetObject(key, value);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// MergeObjects

namespace LuaHelper {

void MergeObjects(LuaObject& dest, const LuaObject& src, bool replace) {
  if (!src.IsTable() || !dest.IsTable()) return;
  lua_State* T = dest.GetCState();
  LuaState* TS = dest.GetState();
  bool same = src.GetCState() == T;
  // A source table maps to the first destination table it was merged
  // into; pairs already merged are not merged again.
  TableMap seen;
  struct PairHash {
    size_t operator()(const std::pair<const void*, const void*>& p) const {
      return std::hash<const void*>()(p.first) * 31u +
             std::hash<const void*>()(p.second);
    }
  };
  std::unordered_map<std::pair<const void*, const void*>, Copy, PairHash>
      merged;
  std::vector<Copy> work;
  seen.emplace(src.GetLuaPointer(), Copy{src, dest});
  merged.emplace(std::make_pair(src.GetLuaPointer(), dest.GetLuaPointer()),
                 Copy{src, dest});
  work.push_back(Copy{src, dest});
  LuaObject key(T), value(T);
  while (!work.empty()) {
    Copy item = std::move(work.back());
    work.pop_back();
    for (LuaTableIterator it(item.source); it; it.Next()) {
      LuaObject& v = it.GetValue();
      if (same) {
        key = it.GetKey();
      } else {
        gc_check(T);
        TValue k;
        if (!recreate_plain(T, hval(it.GetKey()), &k)) continue;
        key.AssignTObject(TS, &k);
      }
      LuaObject d = item.dest[key];
      if (v.IsTable()) {
        if (d.IsNil() || replace) {
          auto found = seen.find(v.GetLuaPointer());
          if (found != seen.end()) {
            // Met before: refer to the table it was merged into.
            item.dest.SetObject(key, found->second.dest);
            continue;
          }
          d = item.dest.CreateTable(key, 0, 0);
        }
        if (!d.IsTable()) continue;
        auto pair = std::make_pair(v.GetLuaPointer(), d.GetLuaPointer());
        if (merged.find(pair) != merged.end()) continue;
        merged.emplace(pair, Copy{v, d});
        seen.emplace(v.GetLuaPointer(), Copy{v, d});
        work.push_back(Copy{v, d});
      } else if (d.IsNil() || replace) {
        if (same) {
          item.dest.SetObject(key, v);
        } else {
          gc_check(T);
          TValue val;
          if (!recreate_plain(T, hval(v), &val)) continue;
          value.AssignTObject(TS, &val);
          item.dest.SetObject(key, value);
        }
      }
    }
  }
}

}  // namespace LuaHelper
}  // namespace Brindle
