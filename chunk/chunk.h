// Precompiled chunks: writer and reader.
//
// The format is a 12-byte header followed by the main function record.
// Every multi-byte field is stored in the byte order recorded in header
// byte 6 (1 little-endian, 0 big-endian), chosen when the chunk is written.
#ifndef BRINDLE_CHUNK_CHUNK_H
#define BRINDLE_CHUNK_CHUNK_H

#include "core/state.h"

#define CHUNK_VERSION 0x51
#define CHUNK_FORMAT 0
#define CHUNK_HEADER_SIZE 12

// Fills the 12 header bytes for the byte order endian ('<', '=', '>').
void chunk_make_header(char* bytes, char endian);

// Writes p through w; strip drops debug information; endian is '<' or '='
// (little-endian) or '>' (big-endian).  Returns the writer's first nonzero
// status, or 0.
int chunk_write(lua_State* L, const Prototype* p, lua_Writer w, void* data,
                int strip, char endian);

// Reads a chunk from z (whose first byte is the signature's 27) and returns
// its verified main function; raises a syntax error on malformed input.
Prototype* chunk_read(lua_State* L, InputStream* z, GrowBuffer* buff,
                      const char* name);

inline int chunk_dump(lua_State* L, const Prototype* p, lua_Writer w,
                      void* data, int strip, char endian) {
  return chunk_write(L, p, w, data, strip, endian);
}
inline Prototype* chunk_undump(lua_State* L, InputStream* z, GrowBuffer* buff,
                               const char* name) {
  return chunk_read(L, z, buff, name);
}

#endif
