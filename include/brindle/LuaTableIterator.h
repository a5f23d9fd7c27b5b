// Walking a table from host code without the stack.
//
//   LuaTableIterator it(table);          // positioned on the first entry
//   for (; it; it.Next())
//     use(it.GetKey(), it.GetValue());
//
//   for (auto& [key, value] : table.Pairs())   // the same walk, range-for
//     use(key, value);
//
// The walk follows the table's storage order: the array part by index, then
// the hash part by slot.  The current key, the current value and the table
// are held by handles, so they stay alive during the walk, and a step never
// allocates or touches the stack.  As with next(), assigning to existing
// fields during a walk is allowed, but adding new keys is not: a step from a
// key that is no longer in the table raises "invalid key to 'next'".
#ifndef BRINDLE_LUATABLEITERATOR_H
#define BRINDLE_LUATABLEITERATOR_H

#include "LuaObject.h"

namespace Brindle {

// One step of a walk.  With key holding nil it finds the first entry;
// otherwise the entry after key.  On success stores the entry's key and
// value in key and value (attached to L) and returns true; at the end
// returns false and leaves both unchanged.  Raises "invalid key to 'next'"
// for a key that is not in the table.
BRINDLE_API bool BrindleH_next(LuaState* L, const LuaObject* table,
                               LuaObject* key, LuaObject* value);

class BRINDLE_API LuaTableIterator {
 public:
  // Key and value start as nil handles on the table's thread; with reset
  // true the iterator is positioned on the first entry at once.  With reset
  // false it stands before the first entry and reports itself valid until
  // a step says otherwise, so walk it as `while (it.Next()) ...`.  A handle
  // that holds no table gives an empty walk.
  explicit LuaTableIterator(const LuaObject& table, bool reset = true);
  ~LuaTableIterator();

  // Starts the walk again from the first entry.
  void Reset();
  // Moves to the next entry; false (and the iterator invalid) at the end.
  bool Next();
  LuaTableIterator& operator++() {
    Next();
    return *this;
  }
  // True while the iterator stands on an entry.
  bool IsValid() const { return !done; }
  explicit operator bool() const { return !done; }
  // Handles on the current entry (owned by the iterator; after the end
  // they keep the last entry).
  LuaObject& GetKey() { return key; }
  LuaObject& GetValue() { return value; }
  const LuaObject& GetTable() const { return table; }
  // Sets key and value to nil without ending the walk: the next step starts
  // again from the first entry.
  void Invalidate();

 private:
  LuaObject key;
  LuaObject value;
  LuaObject table;
  bool done;
  // Slot of the current key (array part first, then hash part), so that a
  // step need not search for the key; -1 when unknown.  A step checks that
  // the slot still holds the key before using it.
  int position;
};

// The range returned by LuaObject::Pairs.  Not copyable: range-for binds it
// once, and the entries refer into it.
class BRINDLE_API LuaTablePairs {
 public:
  // What the loop variable binds to: references to the walk's own handles.
  struct Entry {
    LuaObject& key;
    LuaObject& value;
  };
  struct Sentinel {};
  class Iterator {
   public:
    explicit Iterator(LuaTablePairs* pairs) : pairs_(pairs) {}
    Entry& operator*() const { return pairs_->entry_; }
    Entry* operator->() const { return &pairs_->entry_; }
    Iterator& operator++() {
      pairs_->it_.Next();
      return *this;
    }
    bool operator!=(Sentinel) const { return pairs_->it_.IsValid(); }
    bool operator==(Sentinel) const { return !pairs_->it_.IsValid(); }

   private:
    LuaTablePairs* pairs_;
  };

  explicit LuaTablePairs(const LuaObject& table)
      : it_(table, false), entry_{it_.GetKey(), it_.GetValue()} {}
  LuaTablePairs(const LuaTablePairs&) = delete;
  LuaTablePairs& operator=(const LuaTablePairs&) = delete;

  // Positions the walk on the first entry.
  Iterator begin() {
    it_.Reset();
    return Iterator(this);
  }
  Sentinel end() const { return Sentinel(); }

 private:
  LuaTableIterator it_;
  Entry entry_;
};

inline LuaTablePairs LuaObject::Pairs() const { return LuaTablePairs(*this); }

}  // namespace Brindle

#endif
