// Tables: raw lookup, store, iteration, border and sizing.
//
// A table keeps the values of integer keys 1..array_size in a plain array
// and every other key in a hash part of 2^node_log2 nodes.  Collisions are
// chained through free nodes (chained scatter with Brent's variation): a
// key lives in its main position or in a free node linked from the chain
// that starts there, and a key found squatting in a foreign main position
// is moved out of the way.  When no free node is left the table is rebuilt
// and the split between the two parts is recomputed from the keys in use,
// choosing the largest array size that is more than half full.
//
// The length operator looks for a border (a non-nil t[n] with t[n + 1]
// nil) by a halving search of the array part.  While the array part is a
// run of values followed by nils only, the table knows where the run ends
// (seq_len) and the search is skipped: it would end there.  The stores that
// can change the run keep that up to date or drop it, and a resize looks
// at the array part again.
#include "core/table.h"

#include <math.h>

#include "core/debug.h"
#include "core/gc.h"
#include "core/memory.h"

// Largest integer key ever counted for the array part.
#define TAB_MAX_ARRAY (1 << TAB_MAX_BITS)

TableNodePart tab_empty_part = {
    {0, 0}, {{{nullptr}, LUA_TNIL}, {{{nullptr}, LUA_TNIL, 0, nullptr}}}};

static_assert(sizeof(TValue) == 16, "a value must stay 16 bytes");
static_assert(offsetof(TableKey, nk.value) == offsetof(TValue, value) &&
                  offsetof(TableKey, nk.tt) == offsetof(TValue, tt),
              "a key must read as a value");
static_assert(sizeof(TableNode) == 40, "the key's hash fills padding");
static_assert(sizeof(TableObject) == 56, "a table header stays 56 bytes");

// ---------------------------------------------------------------------------
// Hash part blocks

static inline TableNodeHeader* node_header(const TableObject* t) {
  return reinterpret_cast<TableNodeHeader*>(
      reinterpret_cast<char*>(const_cast<TableNode*>(t->node)) -
      sizeof(TableNodeHeader));
}

static inline size_t node_part_bytes(int count) {
  return sizeof(TableNodeHeader) + sizeof(TableNode) * (size_t)count;
}

// Frees a hash part of count nodes (not the shared empty one).
static void free_node_part(lua_State* L, TableNode* nodes, int count) {
  mem_free(L, reinterpret_cast<char*>(nodes) - sizeof(TableNodeHeader),
           node_part_bytes(count));
}

// ---------------------------------------------------------------------------
// Main positions

static inline TableNode* hash_mod(const TableObject* t, uint32_t h) {
  return &t->node[h % ((uint32_t)(tab_node_count(t) - 1) | 1u)];
}

static inline TableNode* hash_pow2(const TableObject* t, uint32_t h) {
  return &t->node[h & (uint32_t)(tab_node_count(t) - 1)];
}

TableNode* tab_home_node(const TableObject* t, const TValue* key) {
  switch (key->tt) {
    case LUA_TNUMBER:
      return tab_number_home(t, val_num(key));
    case LUA_TSTRING:
    case LUA_TWIDESTRING:
      return hash_pow2(t, val_str(key)->hash);
    case LUA_TBOOLEAN:
      return hash_pow2(t, (uint32_t)val_bool(key));
    default:
      return hash_mod(t, (uint32_t)(uintptr_t)val_p(key));
  }
}

// Main position of the key in node n.  A string key's hash is kept in the
// node, so moving or rehashing entries never reads the key strings.
static inline TableNode* node_home(const TableObject* t, const TableNode* n) {
  int tt = n->key.nk.tt;
  if (tt == LUA_TSTRING || tt == LUA_TWIDESTRING)
    return hash_pow2(t, n->key.nk.hash);
  return tab_home_node(t, &n->key.tvk);
}

// ---------------------------------------------------------------------------
// Lookups

const TValue* tab_get_int(TableObject* t, int key) {
  return tab_find_int(t, key);
}

const TValue* tab_get_string(TableObject* t, StringObject* key) {
  return tab_find_string(t, key);
}

const TValue* tab_get_text(const TableObject* t, const char* text, size_t len,
                           uint32_t hash) {
  const TableNode* n = hash_pow2(t, hash);
  do {
    // Only the key of an entry with a value is sure to be alive: the key
    // of an emptied one is let go at the table's next traversal, and an
    // emptied entry gives nil anyway.
    if (n->key.nk.tt == LUA_TSTRING && n->key.nk.hash == hash &&
        !val_isnil(&n->val)) {
      const StringObject* s = gco_str(n->key.nk.value.gc);
      if (s->len == len && memcmp(str_data(s), text, len) == 0) return &n->val;
    }
    n = n->key.nk.next;
  } while (n != nullptr);
  return obj_nil;
}

const TValue* tab_get_wstring(TableObject* t, WStringObject* key) {
  const TableNode* n = hash_pow2(t, key->hash);
  do {
    if (n->key.nk.tt == LUA_TWIDESTRING && n->key.nk.value.gc == obj2gco(key))
      return &n->val;
    n = n->key.nk.next;
  } while (n != nullptr);
  return obj_nil;
}

const TValue* tab_get(TableObject* t, const TValue* key) {
  switch (key->tt) {
    case LUA_TNIL:
      return obj_nil;
    case LUA_TSTRING:
      return tab_find_string(t, val_str(key));
    case LUA_TWIDESTRING:
      return tab_get_wstring(t, val_wstr(key));
    case LUA_TNUMBER: {
      int k;
      if (obj_num_is_int(val_num(key), &k)) return tab_find_int(t, k);
      break;
    }
    default:
      break;
  }
  const TableNode* n = tab_home_node(t, key);
  do {
    if (obj_rawequal(&n->key.tvk, key)) return &n->val;
    n = n->key.nk.next;
  } while (n != nullptr);
  return obj_nil;
}

// ---------------------------------------------------------------------------
// Table blocks
//
// A table created with a small array size gets its array slots in the same
// block as the TableObject, inline_slots of them right behind it: one
// allocation instead of two, and the slots sit next to the header that the
// collector and the interpreter read anyway.  When the array outgrows them
// it moves to a block of its own, and the inline slots stay unused until
// the table is freed.

static_assert(sizeof(TableObject) % alignof(TValue) == 0, "slot alignment");

// Largest array size hint served from the table's own block.
#define TAB_MAX_INLINE 8

static inline TValue* inline_array(const TableObject* t) {
  return reinterpret_cast<TValue*>(const_cast<TableObject*>(t) + 1);
}

// (Another block may start right where a block without slots ends.)
static inline bool array_is_inline(const TableObject* t) {
  return t->inline_slots != 0 && t->array == inline_array(t);
}

static inline size_t table_block_size(const TableObject* t) {
  return sizeof(TableObject) + sizeof(TValue) * t->inline_slots;
}

// ---------------------------------------------------------------------------
// Sizing

static void set_array_size(lua_State* L, TableObject* t, int size) {
  if (array_is_inline(t)) {
    if (size > t->inline_slots) {
      TValue* a = mem_new_array(L, (size_t)size, TValue);
      memcpy(a, t->array, sizeof(TValue) * (size_t)t->array_size);
      t->array = a;
    }
  } else {
    mem_resize_array(L, t->array, (size_t)t->array_size, (size_t)size, TValue);
  }
  for (int i = t->array_size; i < size; i++) set_nil(&t->array[i]);
  t->array_size = size;
}

// Gives back the slots beyond the first size of an array of oldsize.
static void shrink_array(lua_State* L, TableObject* t, int oldsize, int size) {
  if (!array_is_inline(t))
    mem_resize_array(L, t->array, (size_t)oldsize, (size_t)size, TValue);
}

// Installs a fresh hash part for nhash keys.  Nothing is changed when the
// allocation fails.
static void set_node_part(lua_State* L, TableObject* t, int nhash) {
  if (nhash <= 0) {
    t->node = tab_empty_node;  // no free node: the first insertion rebuilds
    t->node_log2 = 0;
    return;
  }
  int lsize = obj_ceil_log2((unsigned)nhash);
  if (lsize > TAB_MAX_BITS) dbg_run_error(L, "table overflow");
  int count = 1 << lsize;
  char* block = static_cast<char*>(mem_alloc(L, node_part_bytes(count)));
  TableNodeHeader* header = reinterpret_cast<TableNodeHeader*>(block);
  header->free_index = (uint32_t)count;
  header->next_hint = 0;
  TableNode* nodes = reinterpret_cast<TableNode*>(block + sizeof(*header));
  for (int i = 0; i < count; i++) {
    TableNode* n = &nodes[i];
    n->key.nk.next = nullptr;
    n->key.nk.value.p = nullptr;
    n->key.nk.tt = LUA_TNIL;
    n->key.nk.hash = 0;
    set_nil(&n->val);
  }
  t->node = nodes;
  t->node_log2 = (uint8_t)lsize;
}

static TValue* place_key(TableObject* t, const TValue* key, uint32_t hash);
static TValue* insert_key(lua_State* L, TableObject* t, const TValue* key,
                          uint32_t hash);

// Moves an entry of the old hash part into the rebuilt table.  The keys of
// a hash part are distinct and none of them is in the new array part's
// range unless it moves there, so the lookup that a store starts with is
// skipped; a string key's home comes from the hash kept in its node.
// Returns true when the entry went to the array part.
static inline bool reinsert(lua_State* L, TableObject* t,
                            const TableNode* old) {
  const TValue* key = &old->key.tvk;
  int k;
  if (val_isnumber(key) && obj_num_is_int(val_num(key), &k) &&
      (unsigned)k - 1u < (unsigned)t->array_size) {
    set_obj(&t->array[k - 1], &old->val);
    return true;
  }
  // The rebuilt part has room for every entry; and the key was in this
  // table already, so the collector needs no word of it (the barrier would
  // read the key object, a likely cache miss per entry).
  TValue* slot = place_key(t, key, old->key.nk.hash);
  if (slot == nullptr) slot = insert_key(L, t, key, old->key.nk.hash);
  set_obj(slot, &old->val);
  return false;
}

// Recomputes the border bookkeeping from the array part.  A table with weak
// values gets none: the collector clears its slots without telling.
static void scan_border(TableObject* t) {
  t->seq_len = TAB_SEQ_UNKNOWN;
  if (t->marks & (MARK_BIT(MARK_WEAK_KEYS) | MARK_BIT(MARK_WEAK_VALUES)))
    return;
  int n = t->array_size;
  const TValue* a = t->array;
  int s = 0;
  while (s < n && !val_isnil(&a[s])) s++;
  for (int i = s + 1; i < n; i++)
    if (!val_isnil(&a[i])) return;
  t->seq_len = s;
}

void tab_resize(lua_State* L, TableObject* t, int nasize, int nhsize) {
  int oldasize = t->array_size;
  TableNode* oldnode = t->node;
  int oldncount = oldnode == tab_empty_node ? 0 : tab_node_count(t);
  if (nasize > oldasize) set_array_size(L, t, nasize);
  set_node_part(L, t, nhsize);
  if (nasize < oldasize) {
    // Values beyond the new array end move to the (new) hash part.  Until
    // the scan below nothing is known.
    tab_forget_border(t);
    t->array_size = nasize;
    for (int i = nasize; i < oldasize; i++) {
      if (!val_isnil(&t->array[i]))
        set_obj(tab_set_int(L, t, i + 1), &t->array[i]);
    }
    shrink_array(L, t, oldasize, nasize);
  }
  bool moved_in = false;
  for (int i = oldncount - 1; i >= 0; i--) {
    TableNode* old = &oldnode[i];
    if (!val_isnil(&old->val)) moved_in |= reinsert(L, t, old);
  }
  if (oldncount > 0) free_node_part(L, oldnode, oldncount);
  // Slots added at the end are nil, which keeps what was known; entries
  // moved in from the hash part or a cut array are looked at again.
  if (moved_in || nasize < oldasize || (t->seq_len < 0 && nasize != oldasize))
    scan_border(t);
}

void tab_resize_array(lua_State* L, TableObject* t, int nasize) {
  if (nasize < 0) nasize = 0;
  // Growing a table without a hash part only extends the array (the common
  // case of a list constructor whose last item is an open call).
  if (nasize >= t->array_size && t->node == tab_empty_node) {
    set_array_size(L, t, nasize);
    return;
  }
  int nhsize = t->node == tab_empty_node ? 0 : tab_node_count(t);
  if (nasize < t->array_size) {
    // The values beyond the new end move to the hash part.  Without room
    // for them there, moving them would rebuild the table in the middle of
    // the resize, so the hash part is made large enough first.
    int need = 0;
    for (int i = nasize; i < t->array_size; i++)
      if (!val_isnil(&t->array[i])) need++;
    if (t->node != tab_empty_node) {
      for (int i = 0; i < nhsize; i++)
        if (!val_isnil(&t->node[i].val)) need++;
    }
    if (need > nhsize) nhsize = need;
  }
  tab_resize(L, t, nasize, nhsize);
}

// Counts an integer key candidate for the array part: nums[i] counts the
// keys k with 2^(i-1) < k <= 2^i.  Returns 1 when key was counted.
static int count_int_key(const TValue* key, int* nums) {
  int k;
  if (val_isnumber(key) && obj_num_is_int(val_num(key), &k) && k >= 1 &&
      k <= TAB_MAX_ARRAY) {
    nums[obj_ceil_log2((unsigned)k)]++;
    return 1;
  }
  return 0;
}

// Non-nil slots of the array part, counted per power-of-two slice.
static int count_array_part(const TableObject* t, int* nums) {
  int total = 0;
  int i = 1;  // keys are 1-based
  for (int lg = 0, limit = 1; lg <= TAB_MAX_BITS; lg++, limit *= 2) {
    int lim = limit;
    if (lim > t->array_size) {
      lim = t->array_size;
      if (i > lim) break;
    }
    int c = 0;
    for (; i <= lim; i++)
      if (!val_isnil(&t->array[i - 1])) c++;
    nums[lg] += c;
    total += c;
  }
  return total;
}

// The largest power of two n such that more than n/2 of the slots 1..n
// would be in use; *narray becomes n and the result is the number of keys
// that go to the array part.
static int best_array_size(const int* nums, int* narray) {
  int a = 0, inarray = 0, best = 0;
  for (int i = 0, p = 1; p / 2 < *narray; i++, p *= 2) {
    if (nums[i] > 0) {
      a += nums[i];
      if (a > p / 2) {
        best = p;
        inarray = a;
      }
    }
    if (a == *narray) break;
  }
  *narray = best;
  return inarray;
}

static void tab_rehash(lua_State* L, TableObject* t, const TValue* extra) {
  int nums[TAB_MAX_BITS + 1] = {0};
  int na = count_array_part(t, nums);
  int total = na;
  int ncount = tab_node_count(t);
  for (int i = 0; i < ncount; i++) {
    const TableNode* n = &t->node[i];
    if (!val_isnil(&n->val)) {
      total++;
      na += count_int_key(&n->key.tvk, nums);
    }
  }
  na += count_int_key(extra, nums);
  total++;
  int inarray = best_array_size(nums, &na);
  tab_resize(L, t, na, total - inarray);
}

// ---------------------------------------------------------------------------
// Creation and release

TableObject* tab_new(lua_State* L, int narray, int nhash) {
  // A list constructor whose last item is a call or '...' leaves that item
  // out of the size it asks for, then stores the values it produced; one
  // spare slot keeps the common single value in the block.
  int slots = narray > 0 && narray <= TAB_MAX_INLINE ? narray + 1 : 0;
  TableObject* t = static_cast<TableObject*>(
      mem_alloc(L, sizeof(TableObject) + sizeof(TValue) * (size_t)slots));
  t->inline_slots = (uint8_t)slots;
  // Valid empty fields first: the table is on the list of all objects
  // before its other parts are allocated, and those allocations may fail.
  t->flags = 0xFF;
  t->node_log2 = 0;
  t->metatable = nullptr;
  t->array = slots > 0 ? inline_array(t) : nullptr;
  t->node = tab_empty_node;
  t->gray_link = nullptr;
  t->remembered = 0;
  t->array_size = 0;
  // Nothing is known of slots that the caller may fill in directly.
  t->seq_len = narray > 0 ? TAB_SEQ_UNKNOWN : 0;
  gc_link(L, obj2gco(t), LUA_TTABLE);
  if (narray > 0) set_array_size(L, t, narray);
  if (nhash > 0) set_node_part(L, t, nhash);
  return t;
}

void tab_free(lua_State* L, TableObject* t) {
  if (t->node != tab_empty_node) free_node_part(L, t->node, tab_node_count(t));
  if (t->array != nullptr && !array_is_inline(t))
    mem_free_array(L, t->array, t->array_size, TValue);
  mem_free(L, t, table_block_size(t));
}

size_t tab_size_bytes(const TableObject* t) {
  size_t n = sizeof(TableObject) + sizeof(TValue) * (size_t)t->array_size;
  if (t->node != tab_empty_node)
    n += sizeof(TableNode) * (size_t)tab_node_count(t);
  return n;
}

// ---------------------------------------------------------------------------
// Border bookkeeping at stores

// seq_len made exact for slot s: s + 1 when slot s holds a value (the slots
// above it are nil).
static inline int settled_seq_len(const TableObject* t) {
  int s = t->seq_len;
  if (s < t->array_size && !val_isnil(&t->array[s])) s++;
  return s;
}

// Before a store of a value not known here in slot k.
static void note_any_store(TableObject* t, unsigned k) {
  if (t->seq_len < 0) return;
  int s = settled_seq_len(t);
  // Slot s may then hold anything; so may slot s - 1, all above it being
  // nil.  Anywhere else the store may open a hole or fill one beyond.
  t->seq_len =
      (k == (unsigned)s || k + 1 == (unsigned)s) ? (int)k : TAB_SEQ_UNKNOWN;
}

void tab_note_store_slow(TableObject* t, unsigned k, bool nil) {
  if (t->seq_len < 0) return;
  unsigned s = (unsigned)settled_seq_len(t);
  if (!nil) {
    if (k < s) {
      t->seq_len = (int)s;
    } else if (k == s) {
      t->seq_len = (int)s + 1;
    } else {
      t->seq_len = TAB_SEQ_UNKNOWN;
    }
  } else {
    if (k >= s) {
      t->seq_len = (int)s;
    } else if (k + 1 == s) {
      t->seq_len = (int)k;
    } else {
      t->seq_len = TAB_SEQ_UNKNOWN;
    }
  }
}

// ---------------------------------------------------------------------------
// Moves within the array part

bool tab_array_insert(lua_State* L, TableObject* t, int pos, int e,
                      const TValue* v) {
  if (pos < 1 || pos > e || e > t->array_size) return false;
  // What is known holds on when the prefix ended at slot e - 1 and no nil
  // comes in.
  bool keep = t->seq_len >= 0 && settled_seq_len(t) == e - 1;
  TValue* a = t->array;
  memmove(&a[pos], &a[pos - 1], sizeof(TValue) * (size_t)(e - pos));
  if (!keep) {
    tab_forget_border(t);
  } else if (!val_isnil(v)) {
    t->seq_len = e;
  } else if (pos != e) {
    tab_forget_border(t);
  }
  set_obj(&a[pos - 1], v);
  t->flags = 0;
  // The moved values were in the table already; only v is new to it.
  gc_barrier_table(L, t, v);
  return true;
}

bool tab_array_remove(TableObject* t, int pos, int e) {
  if (pos < 1 || pos > e || e > t->array_size) return false;
  bool keep = t->seq_len >= 0 && settled_seq_len(t) == e;
  TValue* a = t->array;
  memmove(&a[pos - 1], &a[pos], sizeof(TValue) * (size_t)(e - pos));
  set_nil(&a[e - 1]);
  t->seq_len = keep ? e - 1 : TAB_SEQ_UNKNOWN;
  t->flags = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Stores

static TableNode* free_node(TableObject* t) {
  TableNodeHeader* h = node_header(t);
  uint32_t i = h->free_index;
  while (i > 0) {
    i--;
    if (val_isnil(&t->node[i].key.tvk)) {
      h->free_index = i;
      return &t->node[i];
    }
  }
  if (h->free_index != 0) h->free_index = 0;  // (the empty part is shared)
  return nullptr;
}

// Places a key that is not in the table and returns its (nil) value slot,
// or null, with nothing changed, when there is no free node for it; hash is
// the hash of a string key (0 for other keys).
static TValue* place_key(TableObject* t, const TValue* key, uint32_t hash) {
  TableNode* mp = val_isstring(key) || val_iswstring(key)
                      ? hash_pow2(t, hash)
                      : tab_home_node(t, key);
  if (!val_isnil(&mp->val) || mp == tab_empty_node) {
    TableNode* f = free_node(t);
    if (f == nullptr) return nullptr;
    TableNode* other = node_home(t, mp);
    if (other != mp) {
      // The occupant is not at home: move it to the free node and take
      // its place.
      while (other->key.nk.next != mp) other = other->key.nk.next;
      other->key.nk.next = f;
      *f = *mp;
      mp->key.nk.next = nullptr;
      set_nil(&mp->val);
    } else {
      // The occupant is at home: chain the new key behind it.
      f->key.nk.next = mp->key.nk.next;
      mp->key.nk.next = f;
      mp = f;
    }
  }
  mp->key.nk.value = key->value;
  mp->key.nk.tt = key->tt;
  mp->key.nk.hash = hash;
  return &mp->val;
}

// place_key for a key new to the table, rebuilding the table when it is
// full.
static TValue* insert_key(lua_State* L, TableObject* t, const TValue* key,
                          uint32_t hash) {
  TValue* slot = place_key(t, key, hash);
  if (slot == nullptr) {
    tab_rehash(L, t, key);
    return tab_set(L, t, key);
  }
  gc_barrier_table(L, t, key);
  return slot;
}

static TValue* tab_insert_key(lua_State* L, TableObject* t, const TValue* key) {
  uint32_t hash =
      val_isstring(key) || val_iswstring(key) ? val_str(key)->hash : 0;
  return insert_key(L, t, key, hash);
}

// Keeps the border bookkeeping for a slot handed out to a caller that will
// store any value in it.
static inline TValue* array_slot_out(TableObject* t, const TValue* p) {
  // (p may be a node's value: compared as addresses, not subtracted.)
  uintptr_t off = (uintptr_t)p - (uintptr_t)t->array;
  if (off < sizeof(TValue) * (uintptr_t)(unsigned)t->array_size) {
    unsigned k = (unsigned)(off / sizeof(TValue));
    if ((int)k != t->seq_len) note_any_store(t, k);
  }
  return const_cast<TValue*>(p);
}

TValue* tab_set(lua_State* L, TableObject* t, const TValue* key) {
  const TValue* p = tab_get(t, key);
  t->flags = 0;
  if (p != obj_nil) return array_slot_out(t, p);
  if (val_isnil(key)) dbg_run_error(L, "table index is nil");
  if (val_isnumber(key) && isnan(val_num(key)))
    dbg_run_error(L, "table index is NaN");
  return tab_insert_key(L, t, key);
}

TValue* tab_set_int(lua_State* L, TableObject* t, int key) {
  const TValue* p = tab_find_int(t, key);
  if (p != obj_nil) return array_slot_out(t, p);
  TValue k;
  set_num(&k, (lua_Number)key);
  return tab_insert_key(L, t, &k);
}

TValue* tab_set_string(lua_State* L, TableObject* t, StringObject* key) {
  const TValue* p = tab_find_string(t, key);
  if (p != obj_nil) return const_cast<TValue*>(p);
  TValue k;
  set_str(&k, key);
  return tab_insert_key(L, t, &k);
}

TValue* tab_set_wstring(lua_State* L, TableObject* t, WStringObject* key) {
  const TValue* p = tab_get_wstring(t, key);
  if (p != obj_nil) return const_cast<TValue*>(p);
  TValue k;
  set_wstr(&k, key);
  return tab_insert_key(L, t, &k);
}

// ---------------------------------------------------------------------------
// Iteration

// Position of a key in traversal order: array slots first, then nodes.
static int traversal_index(lua_State* L, TableObject* t, const TValue* key) {
  if (val_isnil(key)) return -1;
  int k;
  if (val_isnumber(key) && obj_num_is_int(val_num(key), &k) && k >= 1 &&
      k <= t->array_size)
    return k - 1;
  // A traversal passes back the key returned last.  Its node is looked at
  // first, which spares reading the key's hash: a cold string in a long
  // traversal.
  uint32_t hint = node_header(t)->next_hint;
  if (val_iscollectable(key) && hint < (uint32_t)tab_node_count(t)) {
    const TableNode* h = &t->node[hint];
    if (h->key.nk.value.gc == val_gc(key) &&
        (h->key.nk.tt == key->tt || h->key.nk.tt == LUA_TREMOVEDKEY))
      return (int)hint + t->array_size;
  }
  const TableNode* n = tab_home_node(t, key);
  do {
    // A key the collector removed from a weak table is still found by
    // identity, so a traversal holding it can go on.
    if (obj_rawequal(&n->key.tvk, key) ||
        (n->key.nk.tt == LUA_TREMOVEDKEY && val_iscollectable(key) &&
         n->key.nk.value.gc == val_gc(key)))
      return (int)(n - t->node) + t->array_size;
    n = n->key.nk.next;
  } while (n != nullptr);
  dbg_run_error(L, "invalid key to 'next'");
}

int tab_next(lua_State* L, TableObject* t, StkId key) {
  int i = traversal_index(L, t, key) + 1;
  for (; i < t->array_size; i++) {
    if (!val_isnil(&t->array[i])) {
      set_num(key, (lua_Number)(i + 1));
      set_obj(key + 1, &t->array[i]);
      return 1;
    }
  }
  int ncount = tab_node_count(t);
  for (i -= t->array_size; i < ncount; i++) {
    const TableNode* n = &t->node[i];
    if (!val_isnil(&n->val)) {
      set_obj(key, &n->key.tvk);
      set_obj(key + 1, &n->val);
      node_header(t)->next_hint = (uint32_t)i;
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Border

static int unbound_search(TableObject* t, unsigned j) {
  unsigned i = j;
  j++;
  while (!val_isnil(tab_find_int(t, (int)j))) {
    i = j;
    j *= 2;
    if (j > 2147483645u) {
      // Pathological table: fall back to a linear scan.
      int k = 1;
      while (!val_isnil(tab_find_int(t, k))) k++;
      return k - 1;
    }
  }
  while (j - i > 1) {
    unsigned m = (i + j) / 2;
    if (val_isnil(tab_find_int(t, (int)m)))
      j = m;
    else
      i = m;
  }
  return (int)i;
}

// The binary search of the array a of j slots, whose last slot is nil, for
// a border in 0..j - 1.  Each round takes two steps of the plain halving
// search: the probe of the first step and both possible probes of the
// second are loaded together, so the search waits for memory half as often
// and ends exactly where the one-step search would.
static unsigned array_border(const TValue* a, unsigned j) {
  unsigned i = 0;
  while (j - i > 3) {
    unsigned m = (i + j) / 2;
    unsigned ml = (i + m) / 2;
    unsigned mr = (m + j) / 2;
    bool nil_m = val_isnil(&a[m - 1]);
    bool nil_l = val_isnil(&a[ml - 1]);
    bool nil_r = val_isnil(&a[mr - 1]);
    unsigned lo = nil_m ? i : m;
    unsigned hi = nil_m ? m : j;
    unsigned m2 = nil_m ? ml : mr;
    bool nil_2 = nil_m ? nil_l : nil_r;
    i = nil_2 ? lo : m2;
    j = nil_2 ? m2 : hi;
  }
  while (j - i > 1) {
    unsigned m = (i + j) / 2;
    if (val_isnil(&a[m - 1]))
      j = m;
    else
      i = m;
  }
  return i;
}

int tab_border(TableObject* t) {
  unsigned j = (unsigned)t->array_size;
  if (t->seq_len >= 0) {
    if (t->marks & (MARK_BIT(MARK_WEAK_KEYS) | MARK_BIT(MARK_WEAK_VALUES))) {
      // Made weak since the last resize: the collector may clear slots.
      t->seq_len = TAB_SEQ_UNKNOWN;
    } else {
      unsigned s = (unsigned)settled_seq_len(t);
      t->seq_len = (int)s;
      // With slot s nil and nothing above it, every search ends at s.
      if (s < j) return (int)s;
    }
  }
  if (j > 0 && val_isnil(&t->array[j - 1]))
    return (int)array_border(t->array, j);
  if (t->node == tab_empty_node) return (int)j;
  return unbound_search(t, j);
}
