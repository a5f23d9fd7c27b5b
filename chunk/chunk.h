// Precompiled chunks: writer and reader.
#ifndef BRINDLE_CHUNK_CHUNK_H
#define BRINDLE_CHUNK_CHUNK_H

#include "core/state.h"

#define CHUNK_VERSION 0x51
#define CHUNK_FORMAT 0
#define CHUNK_HEADER_SIZE 12

// Writes p; endian is '<', '>' or '='.  Returns the writer's status.
int chunk_dump(lua_State* L, const Prototype* p, lua_Writer w, void* data,
               int strip, char endian);
// Reads a chunk from z; raises a syntax error on malformed input.
Prototype* chunk_undump(lua_State* L, InputStream* z, GrowBuffer* buff,
                        const char* name);

#endif
