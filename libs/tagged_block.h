// Userdata that a library recognises as its own.  A script can give any
// userdata any metatable (through the debug library), so a library that
// keeps native state in a block checks the block itself: its size and a
// `tag` member holding the address of an object of that library, which no
// script can write.
#ifndef BRINDLE_LIBS_TAGGED_BLOCK_H
#define BRINDLE_LIBS_TAGGED_BLOCK_H

#include "lauxlib.h"
#include "lua.h"

// The Block at idx, or null unless the value is a full userdata of exactly
// that size carrying the tag.
template <typename Block>
Block* to_tagged_block(lua_State* L, int idx, const void* tag) {
  if (lua_type(L, idx) != LUA_TUSERDATA || lua_objlen(L, idx) != sizeof(Block))
    return nullptr;
  Block* b = static_cast<Block*>(lua_touserdata(L, idx));
  return (b->tag == tag) ? b : nullptr;
}

// Pushes a new zero-filled Block carrying the tag, with the registry
// metatable named meta.
template <typename Block>
Block* new_tagged_block(lua_State* L, const void* tag, const char* meta) {
  Block* b = static_cast<Block*>(lua_newuserdata(L, sizeof(Block)));
  *b = Block{};
  b->tag = tag;
  luaL_getmetatable(L, meta);
  lua_setmetatable(L, -2);
  return b;
}

#endif  // BRINDLE_LIBS_TAGGED_BLOCK_H
