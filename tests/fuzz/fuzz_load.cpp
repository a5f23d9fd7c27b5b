// libFuzzer target: compiles arbitrary bytes as script text.
//
// The first input byte chooses how the rest is fed in:
//   bit 0      8-bit text through lua_load, or 16-bit text through lua_wload
//   bits 1-3   reader block size (1 << n bytes, so block boundaries fall
//              everywhere, including inside a 16-bit character)
//   bits 4-7   when nonzero, an allocation budget of (n << 12) bytes after
//              the state is created, so that memory errors hit the parser
//              at arbitrary points
// A load may fail with any status but must never crash, leak or corrupt
// the state; every function it does produce must pass the verifier.  The
// compiled code is never run (arbitrary programs need not terminate).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lua.h"
#include "core/object.h"
#include "core/state.h"
#include "core/verify.h"

namespace {

struct Budget {
  size_t used = 0;
  size_t limit = 0;  // 0: unlimited
};

void* budget_alloc(void* ud, void* ptr, size_t osize, size_t nsize, const char*,
                   unsigned) {
  Budget* b = static_cast<Budget*>(ud);
  if (nsize == 0) {
    free(ptr);
    b->used -= osize;
    return nullptr;
  }
  if (b->limit != 0 && nsize > osize && b->used + (nsize - osize) > b->limit)
    return nullptr;
  void* p = realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  b->used += nsize;
  b->used -= osize;
  return p;
}

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t block;
  const char* prefix;  // sent first, see read_block
  size_t prefix_size;
};

const char* read_block(lua_State*, void* ud, size_t* size) {
  Feed* f = static_cast<Feed*>(ud);
  if (f->prefix_size != 0) {
    // A leading newline (one byte, or one 16-bit unit) keeps the input away
    // from the precompiled-chunk and UTF-16 signatures, which belong to
    // other loaders.
    *size = f->prefix_size;
    f->prefix_size = 0;
    return f->prefix;
  }
  if (f->size == 0) return nullptr;
  size_t n = f->size < f->block ? f->size : f->block;
  const char* p = reinterpret_cast<const char*>(f->data);
  f->data += n;
  f->size -= n;
  *size = n;
  return p;
}

void check_tree(const Prototype* p) {
  if (!vrf_check_code(p)) abort();  // the compiler produced unsafe code
  for (int i = 0; i < p->child_count; i++) check_tree(p->children[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  Budget budget;
  lua_State* L = lua_newstate(budget_alloc, &budget);
  if (L == nullptr) return 0;
  if (mode >> 4) budget.limit = budget.used + ((size_t)(mode >> 4) << 12);

  bool wide = (mode & 1) != 0;
  Feed feed{data + 1, size - 1, (size_t)1 << ((mode >> 1) & 7),
            wide ? "\n\0" : "\n", wide ? (size_t)2 : (size_t)1};
  int status = wide ? lua_wload(L, read_block, &feed, "=fuzz")
                    : lua_load(L, read_block, &feed, "=fuzz");
  budget.limit = 0;  // let the checks and lua_close run freely
  if (status == 0) {
    const TValue* f = L->top - 1;
    check_tree(val_closure(f)->l.proto);
  } else if (status != LUA_ERRSYNTAX && status != LUA_ERRMEM &&
             status != LUA_ERRRUN) {
    abort();  // no other status can come out of the compiler
  } else if (lua_type(L, -1) != LUA_TSTRING) {
    abort();  // every failure leaves its message
  }
  lua_close(L);
  if (budget.used != 0) abort();  // something was not freed
  return 0;
}
