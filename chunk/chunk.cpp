// Precompiled chunk writer and reader.
//
// A chunk is untrusted input: the reader checks every count and byte it
// takes, keeps the prototype under construction anchored on the stack so an
// error leaves nothing half-built for the collector, and passes every
// function through the verifier before handing it out.
#include "chunk/chunk.h"

#include <string.h>

#include "core/call.h"
#include "core/func.h"
#include "core/memory.h"
#include "core/strings.h"
#include "core/verify.h"

namespace {

bool host_is_little_endian() {
  const uint16_t probe = 1;
  unsigned char b;
  memcpy(&b, &probe, 1);
  return b == 1;
}

// Reverses the bytes of each element of size `size` in place.
void reverse_elements(char* p, size_t count, size_t size) {
  for (size_t k = 0; k < count; k++, p += size) {
    for (size_t i = 0, j = size - 1; i < j; i++, j--) {
      char t = p[i];
      p[i] = p[j];
      p[j] = t;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

struct DumpState {
  lua_State* L;
  lua_Writer writer;
  void* data;
  int strip;
  int status;
  bool swap;          // reverse multi-byte fields
  char scratch[8];    // one reversed field
  GrowBuffer arrays;  // one reversed array
};

// Gives the array buffer back however the dump ends, a writer that raises
// an error included.
struct DumpBufferGuard {
  DumpState* D;
  ~DumpBufferGuard() { buffer_free(D->L, &D->arrays); }
};

void dump_block(DumpState* D, const void* b, size_t size) {
  if (D->status == 0 && size > 0) D->status = D->writer(D->L, b, size, D->data);
}

// Writes count elements of elemsize bytes in one writer call, each element
// reversed when the output order differs from the host's.
void dump_elements(DumpState* D, const void* b, size_t count, size_t elemsize) {
  if (!D->swap || elemsize == 1 || count == 0) {
    dump_block(D, b, count * elemsize);
    return;
  }
  if (D->status != 0) return;
  const size_t size = count * elemsize;
  char* out = size <= sizeof(D->scratch)
                  ? D->scratch
                  : stream_reserve(D->L, &D->arrays, size);
  memcpy(out, b, size);
  reverse_elements(out, count, elemsize);
  dump_block(D, out, size);
}

void dump_byte(DumpState* D, int x) {
  char c = (char)x;
  dump_block(D, &c, 1);
}

void dump_int(DumpState* D, int32_t x) { dump_elements(D, &x, 1, 4); }

void dump_size(DumpState* D, size_t x) {
  uint32_t v = (uint32_t)x;
  dump_elements(D, &v, 1, 4);
}

void dump_number(DumpState* D, lua_Number x) { dump_elements(D, &x, 1, 8); }

void dump_string(DumpState* D, const StringObject* s) {
  if (s == nullptr) {
    dump_size(D, 0);
  } else {
    dump_size(D, s->len + 1);
    dump_block(D, str_data(s), s->len + 1);
  }
}

void dump_function(DumpState* D, const Prototype* f,
                   const StringObject* psource);

void dump_constants(DumpState* D, const Prototype* f) {
  dump_int(D, f->constant_count);
  for (int i = 0; i < f->constant_count; i++) {
    const TValue* o = &f->constants[i];
    dump_byte(D, val_tag(o));
    switch (val_tag(o)) {
      case LUA_TNIL:
        break;
      case LUA_TBOOLEAN:
        dump_byte(D, val_bool(o));
        break;
      case LUA_TNUMBER:
        dump_number(D, val_num(o));
        break;
      case LUA_TSTRING:
        dump_string(D, val_str(o));
        break;
      case LUA_TWIDESTRING: {
        const WStringObject* ws = val_wstr(o);
        dump_int(D, (int32_t)(ws->len + 1));
        dump_elements(D, wstr_data(ws), ws->len + 1, 2);
        break;
      }
      default:
        break;  // the compiler produces no other constant kinds
    }
  }
  dump_int(D, f->child_count);
  for (int i = 0; i < f->child_count; i++)
    dump_function(D, f->children[i], f->source);
}

void dump_debug(DumpState* D, const Prototype* f) {
  int n = D->strip ? 0 : f->line_info_count;
  dump_int(D, n);
  dump_elements(D, f->line_info, (size_t)n, 4);
  n = D->strip ? 0 : f->local_var_count;
  dump_int(D, n);
  for (int i = 0; i < n; i++) {
    dump_string(D, f->local_vars[i].var_name);
    dump_int(D, f->local_vars[i].start_pc);
    dump_int(D, f->local_vars[i].end_pc);
  }
  n = D->strip ? 0 : f->upvalue_name_count;
  dump_int(D, n);
  for (int i = 0; i < n; i++) dump_string(D, f->upvalue_names[i]);
}

void dump_function(DumpState* D, const Prototype* f,
                   const StringObject* psource) {
  dump_string(D, (f->source == psource || D->strip) ? nullptr : f->source);
  dump_int(D, f->linedefined);
  dump_int(D, f->lastlinedefined);
  dump_byte(D, f->nups);
  dump_byte(D, f->param_count);
  dump_byte(D, f->vararg_flags);
  dump_byte(D, f->frame_size);
  dump_int(D, f->code_count);
  dump_elements(D, f->code, (size_t)f->code_count, 4);
  dump_constants(D, f);
  dump_debug(D, f);
}

// ---------------------------------------------------------------------------
// Reading

struct LoadState {
  lua_State* L;
  InputStream* z;
  GrowBuffer* buff;
  const char* name;  // printable chunk name for messages
  bool swap;
  ptrdiff_t anchors;  // stack offset of the first anchored prototype
  int anchors_used;   // slots from there that have held one
};

// Clears the slots that anchored prototypes, however the load ends.  A
// prototype is no value a script may see, and a slot above the top is
// still readable as a register by code that reads before it writes.
struct AnchorGuard {
  LoadState* S;
  ~AnchorGuard() {
    StkId p = stack_restore(S->L, S->anchors);
    // The error message of a failed load may stand in one of them.
    for (int i = 0; i < S->anchors_used; i++)
      if (val_tag(p + i) == LUA_TPROTOTYPE) set_nil(p + i);
  }
};

[[noreturn]] void load_error(LoadState* S, const char* why) {
  obj_format(S->L, "%s: %s in precompiled chunk", S->name, why);
  call_raise(S->L, LUA_ERRSYNTAX);
}

void load_block(LoadState* S, void* b, size_t size) {
  if (stream_read(S->z, b, size) != 0) load_error(S, "unexpected end");
}

// Reads count elements of elemsize bytes, reversing each when the chunk's
// order is not the host's.
void load_elements(LoadState* S, void* b, size_t count, size_t elemsize) {
  load_block(S, b, count * elemsize);
  if (S->swap) {
    if (elemsize != 1 && elemsize != 2 && elemsize != 4 && elemsize != 8)
      load_error(S, "bad size");
    if (elemsize > 1) reverse_elements(static_cast<char*>(b), count, elemsize);
  }
}

int load_byte(LoadState* S) {
  unsigned char c;
  load_block(S, &c, 1);
  return c;
}

int32_t load_raw_int(LoadState* S) {
  int32_t x;
  load_elements(S, &x, 1, 4);
  return x;
}

// Counts, lines and pcs: never negative.
int load_int(LoadState* S) {
  int32_t x = load_raw_int(S);
  if (x < 0) load_error(S, "bad integer");
  return x;
}

size_t load_size(LoadState* S) {
  uint32_t x;
  load_elements(S, &x, 1, 4);
  return x;
}

lua_Number load_number(LoadState* S) {
  lua_Number x;
  load_elements(S, &x, 1, 8);
  return x;
}

// Reads size bytes into the load buffer.  The stated size comes from the
// chunk and may be forged, so the buffer grows with the bytes actually read
// (doubling from a small first piece) instead of being allocated at that
// size up front: a short chunk claiming a huge string ends with "unexpected
// end" having allocated about twice what it held.
constexpr size_t FIRST_BYTES = 256;

char* load_bytes(LoadState* S, size_t size) {
  for (size_t done = 0; done < size;) {
    size_t piece = done < FIRST_BYTES / 2 ? FIRST_BYTES : done * 2;
    if (piece < S->buff->capacity) piece = S->buff->capacity;  // room already
    if (piece > size) piece = size;
    char* b = stream_reserve(S->L, S->buff, piece);
    load_block(S, b + done, piece - done);
    done = piece;
  }
  return S->buff->buffer;
}

// A stored string; size 0 stands for none and gives null.
StringObject* load_string(LoadState* S) {
  size_t size = load_size(S);
  if (size == 0) return nullptr;
  const char* s = load_bytes(S, size);
  return strtab_intern(S->L, s, size - 1);
}

// The stored wide string: unit count including the terminating zero.
WStringObject* load_wstring(LoadState* S) {
  size_t n = (size_t)load_int(S);
  if (n == 0) return nullptr;
  if (n > MEM_MAX_BLOCK / 2) mem_too_big(S->L);
  char* s = load_bytes(S, n * 2);
  if (S->swap) reverse_elements(s, n, 2);
  return strtab_intern_wide(S->L, reinterpret_cast<const wchar16*>(s), n - 1);
}

// Arrays are sized by counts taken from the chunk, which may be forged.
// They grow with the data actually read (doubling from a small first piece)
// instead of being allocated at the stated size up front, so a short chunk
// claiming a huge count ends with "unexpected end" having allocated little.
// *count always equals the allocated size and every element below it is
// initialised (by init), so the collector and the release of a half-read
// prototype see a consistent array.
constexpr int FIRST_PIECE = 8;

template <typename T, typename Init>
void reserve_elements(LoadState* S, T** arr, int* count, int need, int total,
                      Init init) {
  if (need <= *count) return;
  long long cap = (long long)*count * 2;
  if (cap < FIRST_PIECE) cap = FIRST_PIECE;
  if (cap < need) cap = need;
  if (cap > total) cap = total;
  *arr = static_cast<T*>(
      mem_realloc_array(S->L, *arr, (size_t)*count, (size_t)cap, sizeof(T)));
  for (int i = *count; i < (int)cap; i++) init(&(*arr)[i]);
  *count = (int)cap;
}

// Reads n fixed-size elements (instructions, lines) piece by piece.
template <typename T>
void load_vector(LoadState* S, T** arr, int* count, int n) {
  for (int done = 0; done < n;) {
    reserve_elements(S, arr, count, done + 1, n, [](T*) {});
    load_elements(S, *arr + done, (size_t)(*count - done), sizeof(T));
    done = *count;
  }
}

Prototype* load_function(LoadState* S, StringObject* psource);

void load_constants(LoadState* S, Prototype* f) {
  int n = load_int(S);
  for (int i = 0; i < n; i++) {
    reserve_elements(S, &f->constants, &f->constant_count, i + 1, n,
                     [](TValue* o) { set_nil(o); });
    TValue* o = &f->constants[i];
    int t = load_byte(S);
    switch (t) {
      case LUA_TNIL:
        set_nil(o);
        break;
      case LUA_TBOOLEAN:
        set_bool(o, load_byte(S) != 0);
        break;
      case LUA_TNUMBER:
        set_num(o, load_number(S));
        break;
      case LUA_TSTRING: {
        // A string constant without a value cannot be used by any
        // instruction, so such a chunk is rejected.
        StringObject* s = load_string(S);
        if (s == nullptr) load_error(S, "bad constant");
        set_str(o, s);
        break;
      }
      case LUA_TWIDESTRING: {
        WStringObject* ws = load_wstring(S);
        if (ws == nullptr) load_error(S, "bad constant");
        set_wstr(o, ws);
        break;
      }
      default:
        load_error(S, "bad constant");
    }
  }
  n = load_int(S);
  for (int i = 0; i < n; i++) {
    reserve_elements(S, &f->children, &f->child_count, i + 1, n,
                     [](Prototype** c) { *c = nullptr; });
    f->children[i] = load_function(S, f->source);
  }
}

void load_debug(LoadState* S, Prototype* f) {
  int n = load_int(S);
  load_vector(S, &f->line_info, &f->line_info_count, n);
  for (int i = 0; i < n; i++)
    if (f->line_info[i] < 0) load_error(S, "bad integer");

  n = load_int(S);
  for (int i = 0; i < n; i++) {
    reserve_elements(S, &f->local_vars, &f->local_var_count, i + 1, n,
                     [](LocalVarInfo* v) {
                       v->var_name = nullptr;
                       v->start_pc = v->end_pc = 0;
                     });
    f->local_vars[i].var_name = load_string(S);
    if (f->local_vars[i].var_name == nullptr) load_error(S, "bad constant");
    f->local_vars[i].start_pc = load_int(S);
    f->local_vars[i].end_pc = load_int(S);
  }

  n = load_int(S);
  for (int i = 0; i < n; i++) {
    reserve_elements(S, &f->upvalue_names, &f->upvalue_name_count, i + 1, n,
                     [](StringObject** u) { *u = nullptr; });
    f->upvalue_names[i] = load_string(S);
    if (f->upvalue_names[i] == nullptr) load_error(S, "bad constant");
  }
}

Prototype* load_function(LoadState* S, StringObject* psource) {
  lua_State* L = S->L;
  if (++L->c_depth > MAX_C_DEPTH) load_error(S, "code too deep");
  Prototype* f = func_new_proto(L);
  // Anchor the prototype while it is filled.
  set_proto(L->top, f);
  call_incr_top(L);
  const int used = (int)(L->top - stack_restore(L, S->anchors));
  if (used > S->anchors_used) S->anchors_used = used;
  f->source = load_string(S);
  if (f->source == nullptr) f->source = psource;
  f->linedefined = load_int(S);
  f->lastlinedefined = load_int(S);
  f->nups = (uint8_t)load_byte(S);
  f->param_count = (uint8_t)load_byte(S);
  f->vararg_flags = (uint8_t)load_byte(S);
  f->frame_size = (uint8_t)load_byte(S);
  int n = load_int(S);
  load_vector(S, &f->code, &f->code_count, n);
  load_constants(S, f);
  load_debug(S, f);
  if (!vrf_check_code(f)) load_error(S, "bad code");
  L->top--;
  L->c_depth--;
  return f;
}

void load_header(LoadState* S) {
  char h[CHUNK_HEADER_SIZE];
  char expected[CHUNK_HEADER_SIZE];
  load_block(S, h, CHUNK_HEADER_SIZE);
  // Any order byte other than 1 means big-endian fields.
  const bool chunk_little = (h[6] == 1);
  S->swap = chunk_little != host_is_little_endian();
  h[6] = 1;
  chunk_make_header(expected, '<');
  if (memcmp(h, expected, CHUNK_HEADER_SIZE) != 0) load_error(S, "bad header");
}

}  // namespace

void chunk_make_header(char* h, char endian) {
  memcpy(h, LUA_SIGNATURE, 4);
  h[4] = (char)CHUNK_VERSION;
  h[5] = (char)CHUNK_FORMAT;
  h[6] = (char)(endian == '<' || endian == '=' ? 1 : 0);
  h[7] = 4;   // int
  h[8] = 4;   // size
  h[9] = 4;   // instruction
  h[10] = 8;  // number
  h[11] = 0;  // numbers are floating point
}

int chunk_write(lua_State* L, const Prototype* p, lua_Writer w, void* data,
                int strip, char endian) {
  // Only '>' selects big-endian output; every other character writes the
  // host's little-endian form, so the header always matches the fields.
  const bool big = (endian == '>');
  DumpState D;
  D.L = L;
  D.writer = w;
  D.data = data;
  D.strip = strip;
  D.status = 0;
  D.swap = big == host_is_little_endian();
  buffer_init(&D.arrays);
  DumpBufferGuard guard{&D};
  char h[CHUNK_HEADER_SIZE];
  chunk_make_header(h, big ? '>' : '<');
  dump_block(&D, h, CHUNK_HEADER_SIZE);
  dump_function(&D, p, nullptr);
  return D.status;
}

Prototype* chunk_read(lua_State* L, InputStream* z, GrowBuffer* buff,
                      const char* name) {
  LoadState S;
  if (*name == '@' || *name == '=')
    S.name = name + 1;
  else if (*name == LUA_SIGNATURE[0])
    S.name = "binary string";
  else
    S.name = name;
  S.L = L;
  S.z = z;
  S.buff = buff;
  S.swap = false;
  S.anchors = stack_save(L, L->top);
  S.anchors_used = 0;
  AnchorGuard guard{&S};
  load_header(&S);
  return load_function(&S, str_literal(L, "=?"));
}
