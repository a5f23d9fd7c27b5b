// The string table.  Every 8-bit and wide string of a universe is interned
// here, so string equality everywhere in the runtime is pointer identity.
//
// Both kinds live in the same chains and are told apart by their tag.  The
// lookup touches only the hash, tag and length of each chain element, and
// the bytes only when all three match; an existing string is returned
// without allocating.
#include "core/strings.h"

#include "core/gc.h"
#include "core/memory.h"

// StringObject and WStringObject share their header layout, so chain walks
// can read the hash through either type.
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

// A string found while it still carries the white of the finished mark
// phase would be freed by the running sweep; flipping its whites revives
// it.
static inline void revive_if_dead(SharedState* g, GCObject* o) {
  if (gc_is_dead(g, o)) gc_flip_white(o);
}

// Links a new string at the front of its chain and grows the table when
// the load exceeds one string per chain.
static void strtab_insert(lua_State* L, GCObject* o, uint32_t h) {
  StringTable* tb = &G(L)->strings;
  GCObject** chain = &tb->chains[h & (uint32_t)(tb->size - 1)];
  o->next = *chain;
  *chain = o;
  tb->count++;
  if (tb->count > (size_t)tb->size && tb->size <= 1073741822)
    strtab_resize(L, tb->size * 2);
}

StringObject* strtab_intern(lua_State* L, const char* text, size_t len) {
  SharedState* g = G(L);
  uint32_t h = strtab_hash(text, len);
  for (GCObject* o = g->strings.chains[h & (uint32_t)(g->strings.size - 1)];
       o != nullptr; o = o->next) {
    StringObject* s = gco_str(o);
    if (s->hash == h && o->tag == LUA_TSTRING && s->len == len &&
        (len == 0 || memcmp(text, str_data(s), len) == 0)) {
      revive_if_dead(g, o);
      return s;
    }
  }
  if (len + 1 > MEM_MAX_BLOCK - sizeof(StringObject)) mem_too_big(L);
  StringObject* s =
      static_cast<StringObject*>(mem_alloc(L, str_block_size(len)));
  s->tag = LUA_TSTRING;
  s->marks = gc_white(g);
  s->reserved_index = 0;
  s->hash = h;
  s->len = len;
  if (len > 0) memcpy(str_data(s), text, len);  // text may be null when empty
  str_data(s)[len] = '\0';
  strtab_insert(L, obj2gco(s), h);
  return s;
}

WStringObject* strtab_intern_wide(lua_State* L, const wchar16* text,
                                  size_t len) {
  SharedState* g = G(L);
  uint32_t h = strtab_whash(text, len);
  for (GCObject* o = g->strings.chains[h & (uint32_t)(g->strings.size - 1)];
       o != nullptr; o = o->next) {
    WStringObject* s = gco_wstr(o);
    if (s->hash == h && o->tag == LUA_TWIDESTRING && s->len == len &&
        (len == 0 || memcmp(text, wstr_data(s), len * sizeof(wchar16)) == 0)) {
      revive_if_dead(g, o);
      return s;
    }
  }
  if (len + 1 > (MEM_MAX_BLOCK - sizeof(WStringObject)) / 2) mem_too_big(L);
  WStringObject* s =
      static_cast<WStringObject*>(mem_alloc(L, wstr_block_size(len)));
  s->tag = LUA_TWIDESTRING;
  s->marks = gc_white(g);
  s->reserved_index = 0;
  s->hash = h;
  s->len = len;
  if (len > 0) memcpy(wstr_data(s), text, len * sizeof(wchar16));
  wstr_data(s)[len] = 0;
  strtab_insert(L, obj2gco(s), h);
  return s;
}

// How many chains ahead of the one being moved a rebuild prefetches.
static const int kRehashAhead = 8;

void strtab_resize(lua_State* L, int newsize) {
  SharedState* g = G(L);
  // The string sweep walks the chains by index; rebuilding them under it
  // would make it skip or revisit strings.
  if (g->gc_phase == GC_SWEEP_STRINGS) return;
  StringTable* tb = &g->strings;
  GCObject** chains = mem_new_array(L, (size_t)newsize, GCObject*);
  for (int i = 0; i < newsize; i++) chains[i] = nullptr;
  uint32_t mask = (uint32_t)(newsize - 1);
  for (int i = 0; i < tb->size; i++) {
    // Moving a string reads its hash, a cache miss in a large table; the
    // strings a few chains ahead are requested early.
    if (i + kRehashAhead < tb->size && tb->chains[i + kRehashAhead] != nullptr)
      __builtin_prefetch(tb->chains[i + kRehashAhead], 1);
    GCObject* o = tb->chains[i];
    while (o != nullptr) {
      GCObject* next = o->next;
      GCObject** chain = &chains[gco_str(o)->hash & mask];
      o->next = *chain;
      *chain = o;
      o = next;
    }
  }
  if (tb->chains != nullptr) mem_free_array(L, tb->chains, tb->size, GCObject*);
  tb->chains = chains;
  tb->size = newsize;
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
