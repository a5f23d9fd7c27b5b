// Tables: an array part for keys 1..array_size and a hash part of chained
// scatter nodes with Brent's variation.
#ifndef BRINDLE_CORE_TABLE_H
#define BRINDLE_CORE_TABLE_H

#include "state.h"

// Largest log2 of the array and hash parts.
#define TAB_MAX_BITS 26

// The shared, read-only node of every table with an empty hash part.
extern TableNode tab_empty_node_storage;
#define tab_empty_node (&tab_empty_node_storage)

inline TableNode* tab_node(const TableObject* t, int i) { return &t->node[i]; }
inline int tab_node_count(const TableObject* t) { return 1 << t->node_log2; }
inline TValue* tab_key(TableNode* n) { return &n->key.tvk; }

TableObject* tab_new(lua_State* L, int narray, int nhash);
void tab_free(lua_State* L, TableObject* t);
const TValue* tab_get_int(TableObject* t, int key);
const TValue* tab_get_string(TableObject* t, StringObject* key);
const TValue* tab_get_wstring(TableObject* t, WStringObject* key);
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

// Byte size of a table's allocations, for the collector.
size_t tab_size_bytes(const TableObject* t);

#endif
