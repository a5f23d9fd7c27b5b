// The string table.  Every 8-bit and wide string of a universe is interned
// here, so string equality everywhere in the runtime is pointer identity.
//
// Both kinds share one open-addressed table and are told apart by their
// tag.  A probe compares the 32-bit slot tags first, which sit densely in
// their own array: a lookup that finds nothing reads a cache line or two
// of tags and no string at all, and one that finds the string reads one
// slot pointer and the string it compares.  An existing string is returned
// without allocating.
#include "core/strings.h"

#include "core/gc.h"
#include "core/memory.h"

// StringObject and WStringObject share their header layout, so the sweep
// can read either through one type.
static_assert(offsetof(StringObject, hash) == offsetof(WStringObject, hash),
              "string headers differ");
static_assert(offsetof(StringObject, len) == offsetof(WStringObject, len),
              "string headers differ");
static_assert(sizeof(StringObject) % 8 == 0, "string data alignment");
static_assert(sizeof(UserdataObject) % 8 == 0, "userdata payload alignment");

// Texts longer than 31 units are hashed on a sample of at most 32 units,
// taken from the end backwards.
uint32_t strtab_hash(const char* s, size_t len) {
  uint32_t h = (uint32_t)len;
  size_t step = (len >> 5) + 1;
  for (size_t l = len; l >= step; l -= step)
    h ^= (h << 5) + (h >> 2) + (unsigned char)s[l - 1];
  return h;
}

uint32_t strtab_whash(const wchar16* s, size_t len) {
  uint32_t h = (uint32_t)len;
  size_t step = (len >> 5) + 1;
  for (size_t l = len; l >= step; l -= step)
    h ^= (h << 5) + (h >> 2) + (uint32_t)s[l - 1];
  return h;
}

// ---------------------------------------------------------------------------
// Slots

// The table grows before an insertion would fill more than 7/8 of it.  A
// miss then still ends within a line or two of tags, and the slots take
// little more room per string than chain heads at load 1 did.
static inline bool needs_growth(const StringTable* tb) {
  return tb->count + 1 > (size_t)tb->size - (size_t)tb->size / 8;
}

static inline uint32_t slot_tag(uint32_t h) { return h != 0 ? h : 1u; }

// The home slot of a tag: its low bits.  Texts that differ in their last
// characters (numbered names, say) get neighbouring homes, so a run of such
// lookups walks the tags with few cache misses.
static inline uint32_t tag_home(uint32_t tag, int size) {
  return tag & (uint32_t)(size - 1);
}

static inline size_t slots_block_size(int size) {
  return (size_t)size * (sizeof(GCObject*) + sizeof(uint32_t));
}

// First empty slot of the run that starts at tag's home.
static inline uint32_t empty_slot(const StringTable* tb, uint32_t tag) {
  uint32_t mask = (uint32_t)tb->size - 1;
  uint32_t i = tag_home(tag, tb->size);
  while (tb->tags[i] != 0) i = (i + 1) & mask;
  return i;
}

// Empties slot i, then moves later strings of its run back into the gap
// when their home allows it, so that no probe ever stops short of them.
static void remove_slot(StringTable* tb, uint32_t i) {
  uint32_t mask = (uint32_t)tb->size - 1;
  uint32_t hole = i;
  for (uint32_t j = (i + 1) & mask; tb->tags[j] != 0; j = (j + 1) & mask) {
    uint32_t home = tag_home(tb->tags[j], tb->size);
    // The string at j may fill the hole when its home is not in (hole, j].
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      tb->tags[hole] = tb->tags[j];
      tb->slots[hole] = tb->slots[j];
      hole = j;
    }
  }
  tb->tags[hole] = 0;
  tb->slots[hole] = nullptr;
}

void strtab_resize(lua_State* L, int newsize) {
  SharedState* g = G(L);
  StringTable* tb = &g->strings;
  if (newsize < STRTAB_MIN_SIZE || (size_t)newsize < tb->count + 1) return;
  void* block = mem_alloc(L, slots_block_size(newsize));
  GCObject** slots = static_cast<GCObject**>(block);
  uint32_t* tags = reinterpret_cast<uint32_t*>(slots + newsize);
  memset(block, 0, slots_block_size(newsize));
  StringTable fresh = {slots,           tags,     tb->count, newsize,
                       tb->track_young, tb->young};
  // Moving a string needs only its tag: the strings are not touched.
  for (int i = 0; i < tb->size; i++) {
    uint32_t tag = tb->tags[i];
    if (tag == 0) continue;
    uint32_t k = empty_slot(&fresh, tag);
    tags[k] = tag;
    slots[k] = tb->slots[i];
  }
  if (tb->slots != nullptr) mem_free(L, tb->slots, slots_block_size(tb->size));
  *tb = fresh;
  // A string sweep under way starts over on the new layout: the strings it
  // already repainted survive a second look, and the dead ones it has not
  // reached yet are all still in the table.
  if (g->gc_phase == GC_SWEEP_STRINGS) g->sweep_chain = 0;
}

void strtab_free(lua_State* L) {
  StringTable* tb = &G(L)->strings;
  if (tb->slots != nullptr) mem_free(L, tb->slots, slots_block_size(tb->size));
  tb->slots = nullptr;
  tb->tags = nullptr;
  tb->size = 0;
}

// Frees one string of the table; the caller empties or fixes its slot.
static inline void free_string(lua_State* L, GCObject* o) {
  if (o->tag == LUA_TSTRING)
    mem_free(L, o, str_block_size(gco_str(o)->len));
  else
    mem_free(L, o, wstr_block_size(gco_wstr(o)->len));
}

void strtab_free_strings(lua_State* L) {
  StringTable* tb = &G(L)->strings;
  // Strings in the pool are left to it: it gives all its pages back at
  // once when the universe closes, and skipping them spares reading each
  // string's length, a cache miss per string.
  const MemPool* pool = &G(L)->pool;
  const bool pooled = pool->region_count != 0;
  for (int i = 0; i < tb->size; i++) {
    GCObject* o = tb->slots[i];
    if (o == nullptr) continue;
    if (pooled && pool_owns(pool, o)) {
      tb->slots[i] = nullptr;
      tb->tags[i] = 0;
      continue;
    }
    // The strings a few slots ahead are requested early: freeing reads
    // each one's length, and the allocator the words around the block.
    if (!pooled && i + 32 < tb->size && tb->slots[i + 32] != nullptr) {
      const char* ahead = reinterpret_cast<const char*>(tb->slots[i + 32]);
      __builtin_prefetch(ahead - 8);
      __builtin_prefetch(ahead + 56);
    }
    tb->slots[i] = nullptr;
    tb->tags[i] = 0;
    free_string(L, o);
  }
  tb->count = 0;
  tb->young = nullptr;
}

void strtab_sweep_slot(lua_State* L, int i) {
  SharedState* g = G(L);
  StringTable* tb = &g->strings;
  const uint8_t dead_mask = gc_other_white(g);
  const uint8_t white = gc_white(g);
  // Generational collection leaves a survivor marked: it is old now.
  const bool repaint = !g->gc_generational;
  GCObject* o = tb->slots[i];
  if (o == nullptr) return;
  if ((o->marks ^ MARK_WHITE_BITS) & dead_mask) {
    if (repaint) o->marks = (uint8_t)((o->marks & 0xF8) | white);
    return;
  }
  // A dead string: the rest of its run is swept in the same pass.  Each
  // slot is emptied in turn and its survivor put back at the first empty
  // slot from its home, which is never beyond where it was; removing the
  // dead one by one instead would walk the rest of the run for each.
  // Nothing before slot i moves, and the slots after the run are not
  // reached.
  uint32_t mask = (uint32_t)tb->size - 1;
  for (uint32_t k = (uint32_t)i; tb->tags[k] != 0; k = (k + 1) & mask) {
    GCObject* s = tb->slots[k];
    uint32_t tag = tb->tags[k];
    tb->tags[k] = 0;
    tb->slots[k] = nullptr;
    if (((s->marks ^ MARK_WHITE_BITS) & dead_mask) == 0) {
      tb->count--;
      free_string(L, s);
      continue;
    }
    if (repaint) s->marks = (uint8_t)((s->marks & 0xF8) | white);
    uint32_t d = empty_slot(tb, tag);
    tb->tags[d] = tag;
    tb->slots[d] = s;
  }
}

void strtab_sweep_young(lua_State* L) {
  SharedState* g = G(L);
  StringTable* tb = &g->strings;
  const uint8_t dead_mask = gc_other_white(g);
  const uint8_t white = gc_white(g);
  const uint8_t aged = MARK_BIT(MARK_AGED);
  uint32_t mask = (uint32_t)tb->size - 1;
  GCObject* o = tb->young;
  tb->young = nullptr;
  while (o != nullptr) {
    GCObject* next = o->next;
    o->next = nullptr;
    if (((o->marks ^ MARK_WHITE_BITS) & dead_mask) == 0) {
      uint32_t tag = slot_tag(gco_str(o)->hash);
      uint32_t i = tag_home(tag, tb->size);
      while (tb->slots[i] != o) i = (i + 1) & mask;
      remove_slot(tb, i);
      tb->count--;
      free_string(L, o);
    } else if ((o->marks & aged) == 0) {
      // A first survival: young for one more collection.
      o->marks = (uint8_t)((o->marks & 0xF8) | white | aged);
      o->next = tb->young;
      tb->young = o;
    }
    o = next;
  }
}

void strtab_forget_young(StringTable* tb) {
  GCObject* o = tb->young;
  tb->young = nullptr;
  while (o != nullptr) {
    GCObject* next = o->next;
    o->next = nullptr;
    o = next;
  }
}

// ---------------------------------------------------------------------------
// Interning

// A string found while it still carries the white of the finished mark
// phase would be freed by the running sweep; flipping its whites revives
// it.
static inline void revive_if_dead(SharedState* g, GCObject* o) {
  if (gc_is_dead(g, o)) gc_flip_white(o);
}

static inline StringObject* find_string(SharedState* g, const char* text,
                                        size_t len, uint32_t h) {
  const StringTable* tb = &g->strings;
  uint32_t tag = slot_tag(h);
  uint32_t mask = (uint32_t)tb->size - 1;
  uint32_t home = tag_home(tag, tb->size);
  // The slot pointer is needed next (to compare a match, or to store a new
  // string): it is requested together with the tags.
  __builtin_prefetch(&tb->slots[home], 1);
  for (uint32_t i = home;; i = (i + 1) & mask) {
    uint32_t t = tb->tags[i];
    if (t == 0) return nullptr;
    if (t != tag) continue;
    GCObject* o = tb->slots[i];
    StringObject* s = gco_str(o);
    if (s->hash == h && o->tag == LUA_TSTRING && s->len == len &&
        (len == 0 || memcmp(text, str_data(s), len) == 0)) {
      revive_if_dead(g, o);
      return s;
    }
  }
}

// Puts a new string into the table.  The table has grown beforehand, so
// there is always an empty slot.
static void insert_string(StringTable* tb, GCObject* o, uint32_t h) {
  uint32_t tag = slot_tag(h);
  uint32_t k = empty_slot(tb, tag);
  tb->tags[k] = tag;
  tb->slots[k] = o;
  tb->count++;
  if (tb->track_young) {
    o->next = tb->young;
    tb->young = o;
  }
}

// Fills the header of a new string of either kind.
template <typename S>
static inline void init_header(SharedState* g, S* s, uint8_t tag, uint32_t h,
                               size_t len) {
  s->next = nullptr;
  s->tag = tag;
  s->marks = gc_white(g);
  s->reserved_index = 0;
  s->hash = h;
  s->len = len;
}

// Completes the header of a new 8-bit string whose text is in place and
// puts it into the table, where reserve_slot made room.
static StringObject* add_string(SharedState* g, StringObject* s, uint32_t h,
                                size_t len) {
  init_header(g, s, LUA_TSTRING, h, len);
  str_data(s)[len] = '\0';
  insert_string(&g->strings, obj2gco(s), h);
  return s;
}

// Makes room for one more string; raises a memory error (with the table
// unchanged) when it cannot.
static void reserve_slot(lua_State* L) {
  StringTable* tb = &G(L)->strings;
  if (!needs_growth(tb)) return;
  if (tb->size > (1 << 29)) {
    if (tb->count + 2 >= (size_t)tb->size) mem_too_big(L);
    return;
  }
  strtab_resize(L, tb->size * 2);
}

StringObject* strtab_find(lua_State* L, const char* text, size_t len) {
  return find_string(G(L), text, len, strtab_hash(text, len));
}

StringObject* strtab_intern(lua_State* L, const char* text, size_t len) {
  return strtab_intern_hashed(L, text, len, strtab_hash(text, len));
}

StringObject* strtab_intern_hashed(lua_State* L, const char* text, size_t len,
                                   uint32_t h) {
  SharedState* g = G(L);
  StringObject* found = find_string(g, text, len, h);
  if (found != nullptr) return found;
  if (len + 1 > MEM_MAX_BLOCK - sizeof(StringObject)) mem_too_big(L);
  reserve_slot(L);
  StringObject* s =
      static_cast<StringObject*>(mem_alloc(L, str_block_size(len)));
  if (len > 0) memcpy(str_data(s), text, len);  // text may be null when empty
  return add_string(g, s, h, len);
}

StringObject* strtab_new_block(lua_State* L, size_t len) {
  if (len + 1 > MEM_MAX_BLOCK - sizeof(StringObject)) mem_too_big(L);
  reserve_slot(L);
  StringObject* s =
      static_cast<StringObject*>(mem_alloc(L, str_block_size(len)));
  s->len = len;
  return s;
}

StringObject* strtab_intern_block(lua_State* L, StringObject* block) {
  SharedState* g = G(L);
  size_t len = block->len;
  uint32_t h = strtab_hash(str_data(block), len);
  StringObject* found = find_string(g, str_data(block), len, h);
  if (found != nullptr) {
    mem_free(L, block, str_block_size(len));
    return found;
  }
  return add_string(g, block, h, len);
}

WStringObject* strtab_intern_wide(lua_State* L, const wchar16* text,
                                  size_t len) {
  SharedState* g = G(L);
  uint32_t h = strtab_whash(text, len);
  const StringTable* tb = &g->strings;
  uint32_t tag = slot_tag(h);
  uint32_t mask = (uint32_t)tb->size - 1;
  for (uint32_t i = tag_home(tag, tb->size); tb->tags[i] != 0;
       i = (i + 1) & mask) {
    if (tb->tags[i] != tag) continue;
    GCObject* o = tb->slots[i];
    WStringObject* s = gco_wstr(o);
    if (s->hash == h && o->tag == LUA_TWIDESTRING && s->len == len &&
        (len == 0 || memcmp(text, wstr_data(s), len * sizeof(wchar16)) == 0)) {
      revive_if_dead(g, o);
      return s;
    }
  }
  if (len + 1 > (MEM_MAX_BLOCK - sizeof(WStringObject)) / 2) mem_too_big(L);
  reserve_slot(L);
  WStringObject* s =
      static_cast<WStringObject*>(mem_alloc(L, wstr_block_size(len)));
  init_header(g, s, LUA_TWIDESTRING, h, len);
  if (len > 0) memcpy(wstr_data(s), text, len * sizeof(wchar16));
  wstr_data(s)[len] = 0;
  insert_string(&g->strings, obj2gco(s), h);
  return s;
}

UserdataObject* strtab_new_userdata(lua_State* L, size_t size,
                                    TableObject* env) {
  SharedState* g = G(L);
  if (size > MEM_MAX_BLOCK - sizeof(UserdataObject)) mem_too_big(L);
  UserdataObject* u =
      static_cast<UserdataObject*>(mem_alloc(L, udata_block_size(size)));
  u->tag = LUA_TUSERDATA;
  u->marks = gc_white(g);
  u->metatable = nullptr;
  u->env = env;
  u->len = size;
  // Userdata sit right behind the main thread in the list of all objects,
  // where the separation of finalizable userdata looks for them.
  u->next = g->main_thread->next;
  g->main_thread->next = obj2gco(u);
  return u;
}
