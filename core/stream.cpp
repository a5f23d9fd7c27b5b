// The buffered chunk reader and the growable byte buffer.
//
// An InputStream pulls blocks from a lua_Reader on demand.  Once the reader
// has reported the end, the stream forgets it (reader = null) so that every
// later read reports the end again without calling a reader that may not
// expect to be called twice.
#include <string.h>

#include "core/memory.h"
#include "core/state.h"

void stream_init(lua_State* L, InputStream* z, lua_Reader reader, void* data) {
  z->L = L;
  z->reader = reader;
  z->data = data;
  z->n = 0;
  z->p = nullptr;
  z->is_wide = 0;
}

int stream_fill(InputStream* z) {
  if (z->reader == nullptr) return STREAM_EOS;
  size_t size;
  const char* block = z->reader(z->L, z->data, &size);
  if (block == nullptr || size == 0) {
    z->reader = nullptr;
    z->n = 0;
    return STREAM_EOS;
  }
  z->n = size - 1;
  z->p = block;
  return (unsigned char)*(z->p++);
}

// Makes sure the current block has a byte left; false at the end.
static bool stream_ensure(InputStream* z) {
  if (z->n > 0) return true;
  if (stream_fill(z) == STREAM_EOS) return false;
  z->n++;  // give the byte stream_fill consumed back
  z->p--;
  return true;
}

int stream_lookahead(InputStream* z) {
  if (!stream_ensure(z)) return STREAM_EOS;
  return (unsigned char)*z->p;
}

int stream_lookahead16(InputStream* z) {
  if (!stream_ensure(z)) return STREAM_EOS;
  // Only the current block may be examined; with one byte left the unit
  // is that byte alone (which can never be the FF FE mark).
  if (z->n < 2) return (unsigned char)z->p[0];
  return (unsigned char)z->p[0] | ((unsigned char)z->p[1] << 8);
}

size_t stream_read(InputStream* z, void* dest, size_t count) {
  char* d = static_cast<char*>(dest);
  while (count > 0) {
    if (!stream_ensure(z)) return count;
    size_t m = count <= z->n ? count : z->n;
    memcpy(d, z->p, m);
    z->n -= m;
    z->p += m;
    d += m;
    count -= m;
  }
  return 0;
}

void buffer_resize(lua_State* L, GrowBuffer* buf, size_t size) {
  if (size == buf->capacity) return;
  buf->buffer = static_cast<char*>(
      mem_realloc_array(L, buf->buffer, buf->capacity, size, 1));
  buf->capacity = size;
}

char* stream_reserve(lua_State* L, GrowBuffer* buf, size_t n) {
  if (n > buf->capacity) {
    if (n < 32) n = 32;
    buffer_resize(L, buf, n);
  }
  return buf->buffer;
}
