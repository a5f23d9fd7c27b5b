// String interning (8-bit and wide strings share one table) and creation of
// full userdata.
#ifndef BRINDLE_CORE_STRINGS_H
#define BRINDLE_CORE_STRINGS_H

#include <string.h>

#include "state.h"

#define STRTAB_MIN_SIZE 32

uint32_t strtab_hash(const char* s, size_t len);
uint32_t strtab_whash(const wchar16* s, size_t len);
StringObject* strtab_intern(lua_State* L, const char* text, size_t len);
// strtab_intern for a text whose strtab_hash the caller has already.
StringObject* strtab_intern_hashed(lua_State* L, const char* text, size_t len,
                                   uint32_t h);
WStringObject* strtab_intern_wide(lua_State* L, const wchar16* text,
                                  size_t len);
// A string built in place: strtab_new_block allocates the block of a
// string of len bytes (and the table room for it) without interning it;
// the caller writes the len bytes at str_data and hands the block to
// strtab_intern_block before it allocates or interns anything else.  That
// returns the interned string with the text: the block itself, or an
// existing string, in which case the block is freed.
StringObject* strtab_new_block(lua_State* L, size_t len);
StringObject* strtab_intern_block(lua_State* L, StringObject* block);
// The interned 8-bit string with this text, or null; never allocates.
StringObject* strtab_find(lua_State* L, const char* text, size_t len);
void strtab_resize(lua_State* L, int newsize);
// Frees every string, fixed ones included (lua_close); strings in the pool
// are left to it, as it goes as a whole right after.
void strtab_free_strings(lua_State* L);
// Releases the slot arrays (lua_close, after the strings are gone).
void strtab_free(lua_State* L);
// Sweeps slot i: repaints a survivor, or, when the string there is dead,
// sweeps the rest of its run (the slots up to the next empty one) in one
// pass, freeing the dead and moving the survivors back towards their homes.
// Dead and survivor are told apart as in the sweep of the list of all
// objects.
void strtab_sweep_slot(lua_State* L, int i);
// Generational collection: sweeps only the young strings (the young list),
// freeing the dead ones.  A survivor that had survived a collection before
// keeps its mark and leaves the list (it is old); the others stay on it,
// repainted white and aged.
void strtab_sweep_young(lua_State* L);
// Empties the young list without freeing anything (a full sweep looks at
// every string anyway).
void strtab_forget_young(StringTable* tb);
inline void strtab_pin(GCObject* s) { s->marks |= MARK_BIT(MARK_FIXED); }
UserdataObject* strtab_new_userdata(lua_State* L, size_t size,
                                    TableObject* env);

// Block sizes, for the collector.
inline size_t str_block_size(size_t len) {
  return sizeof(StringObject) + len + 1;
}
inline size_t wstr_block_size(size_t len) {
  return sizeof(WStringObject) + 2 * (len + 1);
}
inline size_t udata_block_size(size_t len) {
  return sizeof(UserdataObject) + len;
}

inline StringObject* str_new(lua_State* L, const char* s) {
  return strtab_intern(L, s, strlen(s));
}
#define str_literal(L, s) (strtab_intern(L, "" s, sizeof(s) - 1))

#endif
