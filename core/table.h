// Tables: an array part for keys 1..array_size and a hash part of chained
// scatter nodes with Brent's variation.
#ifndef BRINDLE_CORE_TABLE_H
#define BRINDLE_CORE_TABLE_H

#include <string.h>

#include "state.h"

// Largest log2 of the array and hash parts.
#define TAB_MAX_BITS 26

// A hash part is one block: this header, then the nodes.  t->node points
// at the first node.
struct TableNodeHeader {
  uint32_t free_index;  // every free node is below this one
  uint32_t next_hint;   // node of the key tab_next returned last
};
struct TableNodePart {
  TableNodeHeader header;
  TableNode first;  // followed by the other nodes
};
static_assert(sizeof(TableNodeHeader) % alignof(TableNode) == 0,
              "nodes follow the header");

// The shared node of every table with an empty hash part: no free node,
// never written.
extern TableNodePart tab_empty_part;
#define tab_empty_node (&tab_empty_part.first)

inline TableNode* tab_node(const TableObject* t, int i) { return &t->node[i]; }
inline int tab_node_count(const TableObject* t) { return 1 << t->node_log2; }
inline TValue* tab_key(TableNode* n) { return &n->key.tvk; }

TableObject* tab_new(lua_State* L, int narray, int nhash);
void tab_free(lua_State* L, TableObject* t);
const TValue* tab_get_int(TableObject* t, int key);
const TValue* tab_get_string(TableObject* t, StringObject* key);
const TValue* tab_get_wstring(TableObject* t, WStringObject* key);
// The value under the 8-bit string key with this text (and its hash,
// strtab_hash), or nil; the string itself need not exist.
const TValue* tab_get_text(const TableObject* t, const char* text, size_t len,
                           uint32_t hash);
const TValue* tab_get(TableObject* t, const TValue* key);
TValue* tab_set(lua_State* L, TableObject* t, const TValue* key);
TValue* tab_set_int(lua_State* L, TableObject* t, int key);
TValue* tab_set_string(lua_State* L, TableObject* t, StringObject* key);
TValue* tab_set_wstring(lua_State* L, TableObject* t, WStringObject* key);
int tab_next(lua_State* L, TableObject* t, StkId key);
int tab_border(TableObject* t);
void tab_resize_array(lua_State* L, TableObject* t, int nasize);
void tab_resize(lua_State* L, TableObject* t, int nasize, int nhsize);
TableNode* tab_home_node(const TableObject* t, const TValue* key);

// ---------------------------------------------------------------------------
// The border of the array part
//
// While t->seq_len is s >= 0, the array slots below s all hold values and
// every slot above s is nil; slot s itself (when s < array_size) may hold
// anything.  The border is then s or s + 1 without a search.  The stores
// of tab_set* keep it; code that writes array slots itself calls
// tab_note_array_store before each store, or tab_forget_border.  A resize
// of the table recomputes it.
#define TAB_SEQ_UNKNOWN (-1)

#if defined(__GNUC__) || defined(__clang__)
#define TAB_LIKELY(x) __builtin_expect(!!(x), 1)
#define TAB_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define TAB_LIKELY(x) (x)
#define TAB_UNLIKELY(x) (x)
#endif

inline void tab_forget_border(TableObject* t) { t->seq_len = TAB_SEQ_UNKNOWN; }

// The rest of tab_note_array_store: slot k turns nil (nil true) or gets a
// value where it had none.
void tab_note_store_slow(TableObject* t, unsigned k, bool nil);

// Called before v is stored over old, array slot k (0-based).  Only a slot
// turning from nil to a value or back can change what is known, and the
// usual one of those, a value stored at the end of the prefix, is handled
// here.
inline void tab_note_array_store(TableObject* t, unsigned k, const TValue* old,
                                 const TValue* v) {
  if (TAB_LIKELY(!val_isnil(old))) {
    if (TAB_UNLIKELY(val_isnil(v)) && t->seq_len >= 0)
      tab_note_store_slow(t, k, true);
    return;
  }
  if (val_isnil(v)) return;
  if (TAB_LIKELY(k == (unsigned)t->seq_len)) {
    t->seq_len = (int)k + 1;
    return;
  }
  if (t->seq_len >= 0) tab_note_store_slow(t, k, false);
}

// table.insert(t, pos, v) and table.remove(t, pos) where e is the border
// (plus one for the insertion) and slots pos..e all lie in the array part:
// the values between move in one step.  False, with nothing done, for any
// other case.
bool tab_array_insert(lua_State* L, TableObject* t, int pos, int e,
                      const TValue* v);
bool tab_array_remove(TableObject* t, int pos, int e);

// Byte size of a table's header, array slots and hash nodes: the work the
// collector counts for traversing it (spare inline slots not included).
size_t tab_size_bytes(const TableObject* t);

// ---------------------------------------------------------------------------
// Inline lookups for the hot paths (interpreter loop, C API, object layer).
// They give exactly the results of tab_get_int and tab_get_string, without
// a call.

// Main position of a number key that is not 0: the two halves of the
// double's bit pattern added, modulo an odd node count.
inline TableNode* tab_number_home(const TableObject* t, lua_Number n) {
  if (n == 0) return &t->node[0];  // both signs of zero
  uint32_t w[2];
  static_assert(sizeof(w) == sizeof(n), "double layout");
  memcpy(w, &n, sizeof(w));
  uint32_t m = (uint32_t)(tab_node_count(t) - 1) | 1u;
  return &t->node[(w[0] + w[1]) % m];
}

inline const TValue* tab_find_int(const TableObject* t, int key) {
  if ((unsigned)key - 1u < (unsigned)t->array_size) return &t->array[key - 1];
  lua_Number nk = (lua_Number)key;
  const TableNode* n = tab_number_home(t, nk);
  do {
    if (n->key.nk.tt == LUA_TNUMBER && n->key.nk.value.n == nk) return &n->val;
    n = n->key.nk.next;
  } while (n != nullptr);
  return obj_nil;
}

inline const TValue* tab_find_string(const TableObject* t,
                                     const StringObject* key) {
  const TableNode* n = &t->node[key->hash & (uint32_t)(tab_node_count(t) - 1)];
  do {
    if (n->key.nk.tt == LUA_TSTRING &&
        n->key.nk.value.gc == reinterpret_cast<const GCObject*>(key))
      return &n->val;
    n = n->key.nk.next;
  } while (n != nullptr);
  return obj_nil;
}

#endif
