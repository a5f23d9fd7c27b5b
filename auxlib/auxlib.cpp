// The auxiliary library: argument checking, errors with the script position,
// string buffers (8-bit and wide), references, chunk loading from files and
// memory, and the state constructor with the default allocator.
//
// Everything here is written against the public C API, except that
// luaL_newstate hands lua_newstate the core's own allocator.  The library
// keeps no state of its own: buffers live in the caller's memory, references
// in a table the caller names, and loaders only while they run.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/state.h"  // the library's allocator
#include "lauxlib.h"
#include "lua.h"

// Slot 0 of a reference table heads the list of freed references.
static const int kFreeListRef = 0;

// Turns a relative index into an absolute one for functions that push values
// before they use it; pseudo-indices are left alone.
static inline int abs_index(lua_State* L, int idx) {
  return (idx > 0 || idx <= LUA_REGISTRYINDEX) ? idx : lua_gettop(L) + idx + 1;
}

// ---------------------------------------------------------------------------
// Errors

LUALIB_API int luaL_argerror(lua_State* L, int narg, const char* extramsg) {
  lua_Debug ar;
  if (!lua_getstack(L, 0, &ar))  // no running function at all
    return luaL_error(L, "bad argument #%d (%s)", narg, extramsg);
  lua_getinfo(L, "n", &ar);
  if (ar.namewhat != NULL && strcmp(ar.namewhat, "method") == 0) {
    // The receiver of a method call is not counted by the script writer.
    narg--;
    if (narg == 0)
      return luaL_error(L, "calling '%s' on bad self (%s)",
                        ar.name ? ar.name : "?", extramsg);
  }
  if (ar.name == NULL) ar.name = "?";
  return luaL_error(L, "bad argument #%d to '%s' (%s)", narg, ar.name,
                    extramsg);
}

LUALIB_API int luaL_typerror(lua_State* L, int narg, const char* tname) {
  const char* msg =
      lua_pushfstring(L, "%s expected, got %s", tname, luaL_typename(L, narg));
  return luaL_argerror(L, narg, msg);
}

static void tag_error(lua_State* L, int narg, int tag) {
  luaL_typerror(L, narg, lua_typename(L, tag));
}

LUALIB_API void luaL_where(lua_State* L, int level) {
  lua_Debug ar;
  if (lua_getstack(L, level, &ar)) {
    lua_getinfo(L, "Sl", &ar);
    if (ar.currentline > 0) {
      lua_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
      return;
    }
  }
  lua_pushliteral(L, "");
}

LUALIB_API int luaL_error(lua_State* L, const char* fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  luaL_where(L, 1);
  lua_pushvfstring(L, fmt, argp);
  va_end(argp);
  lua_concat(L, 2);
  return lua_error(L);
}

LUALIB_API void luaL_checkstack(lua_State* L, int space, const char* msg) {
  if (!lua_checkstack(L, space)) luaL_error(L, "stack overflow (%s)", msg);
}

// ---------------------------------------------------------------------------
// Argument checks

LUALIB_API void luaL_checktype(lua_State* L, int narg, int t) {
  if (lua_type(L, narg) != t) tag_error(L, narg, t);
}

LUALIB_API void luaL_checkany(lua_State* L, int narg) {
  if (lua_type(L, narg) == LUA_TNONE) luaL_argerror(L, narg, "value expected");
}

LUALIB_API const char* luaL_checklstring(lua_State* L, int narg, size_t* len) {
  const char* s = lua_tolstring(L, narg, len);
  if (!s) tag_error(L, narg, LUA_TSTRING);
  return s;
}

LUALIB_API const char* luaL_optlstring(lua_State* L, int narg, const char* def,
                                       size_t* len) {
  if (lua_isnoneornil(L, narg)) {
    if (len) *len = def ? strlen(def) : 0;
    return def;
  }
  return luaL_checklstring(L, narg, len);
}

LUALIB_API const unsigned short* luaL_checklwstring(lua_State* L, int narg,
                                                    size_t* len) {
  const unsigned short* s = lua_tolwstring(L, narg, len);
  if (!s) luaL_typerror(L, narg, "wstring");
  return s;
}

LUALIB_API lua_Number luaL_checknumber(lua_State* L, int narg) {
  lua_Number d = lua_tonumber(L, narg);
  if (d == 0 && !lua_isnumber(L, narg)) tag_error(L, narg, LUA_TNUMBER);
  return d;
}

LUALIB_API lua_Number luaL_optnumber(lua_State* L, int narg, lua_Number def) {
  return luaL_opt(L, luaL_checknumber, narg, def);
}

LUALIB_API lua_Integer luaL_checkinteger(lua_State* L, int narg) {
  lua_Integer d = lua_tointeger(L, narg);
  if (d == 0 && !lua_isnumber(L, narg)) tag_error(L, narg, LUA_TNUMBER);
  return d;
}

LUALIB_API lua_Integer luaL_optinteger(lua_State* L, int narg,
                                       lua_Integer def) {
  return luaL_opt(L, luaL_checkinteger, narg, def);
}

// Every value except nil counts: false gives 0, anything else 1.
LUALIB_API int luaL_checkboolean(lua_State* L, int narg) {
  if (lua_isnoneornil(L, narg)) tag_error(L, narg, LUA_TBOOLEAN);
  return lua_toboolean(L, narg);
}

LUALIB_API int luaL_optboolean(lua_State* L, int narg, int def) {
  return luaL_opt(L, luaL_checkboolean, narg, def);
}

// Only a full userdata qualifies: a light userdata shares the metatable of
// its whole type, which a script can set to any registered one, and points
// at memory the caller knows nothing about.
LUALIB_API void* luaL_checkudata(lua_State* L, int ud, const char* tname) {
  void* p = lua_touserdata(L, ud);
  if (lua_type(L, ud) == LUA_TUSERDATA && lua_getmetatable(L, ud)) {
    lua_getfield(L, LUA_REGISTRYINDEX, tname);
    if (lua_rawequal(L, -1, -2)) {
      lua_pop(L, 2);
      return p;
    }
    lua_pop(L, 2);
  }
  luaL_typerror(L, ud, tname);
  return NULL;
}

LUALIB_API int luaL_checkoption(lua_State* L, int narg, const char* def,
                                const char* const lst[]) {
  const char* name =
      def ? luaL_optstring(L, narg, def) : luaL_checkstring(L, narg);
  for (int i = 0; lst[i]; i++)
    if (strcmp(lst[i], name) == 0) return i;
  return luaL_argerror(L, narg,
                       lua_pushfstring(L, "invalid option '%s'", name));
}

// ---------------------------------------------------------------------------
// Metatables

LUALIB_API int luaL_newmetatable(lua_State* L, const char* tname) {
  lua_getfield(L, LUA_REGISTRYINDEX, tname);
  if (!lua_isnil(L, -1)) return 0;  // already registered: leave it there
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, tname);
  return 1;
}

LUALIB_API int luaL_getmetafield(lua_State* L, int obj, const char* event) {
  if (!lua_getmetatable(L, obj)) return 0;
  lua_pushstring(L, event);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 2);  // the nil and the metatable
    return 0;
  }
  lua_remove(L, -2);
  return 1;
}

LUALIB_API int luaL_callmeta(lua_State* L, int obj, const char* event) {
  obj = abs_index(L, obj);
  if (!luaL_getmetafield(L, obj, event)) return 0;
  lua_pushvalue(L, obj);
  lua_call(L, 1, 1);
  return 1;
}

// ---------------------------------------------------------------------------
// Modules

static int lib_size(const luaL_Reg* l) {
  int size = 0;
  for (; l->name; l++) size++;
  return size;
}

LUALIB_API void luaL_openlib(lua_State* L, const char* libname,
                             const luaL_Reg* l, int nup) {
  if (libname) {
    int size = lib_size(l);
    // The library table is _LOADED[libname] when that exists.
    luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 1);
    lua_getfield(L, -1, libname);
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      if (luaL_findtable(L, LUA_GLOBALSINDEX, libname, size) != NULL)
        luaL_error(L, "name conflict for module '%s'", libname);
      lua_pushvalue(L, -1);
      lua_setfield(L, -3, libname);  // _LOADED[libname] = new table
    }
    lua_remove(L, -2);          // drop _LOADED
    lua_insert(L, -(nup + 1));  // library table below the upvalues
  }
  for (; l->name; l++) {
    for (int i = 0; i < nup; i++) lua_pushvalue(L, -nup);
    lua_pushcclosure(L, l->func, nup);
    lua_setfield(L, -(nup + 2), l->name);
  }
  lua_pop(L, nup);
}

LUALIB_API void luaL_register(lua_State* L, const char* libname,
                              const luaL_Reg* l) {
  luaL_openlib(L, libname, l, 0);
}

LUALIB_API const char* luaL_findtable(lua_State* L, int idx, const char* fname,
                                      int szhint) {
  const char* e;
  lua_pushvalue(L, idx);
  do {
    e = strchr(fname, '.');
    if (e == NULL) e = fname + strlen(fname);
    lua_pushlstring(L, fname, (size_t)(e - fname));
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_createtable(L, 0, (*e == '.') ? 1 : szhint);
      lua_pushlstring(L, fname, (size_t)(e - fname));
      lua_pushvalue(L, -2);
      lua_settable(L, -4);  // may run __newindex of the enclosing table
    } else if (!lua_istable(L, -1)) {
      lua_pop(L, 2);
      return fname;  // this component is taken by a non-table
    }
    lua_remove(L, -2);
    fname = e + 1;
  } while (*e == '.');
  return NULL;
}

// With LUA_COMPAT_GETN the header declares these as functions.  Lengths are
// always the raw length; there is no separate size record to update.
#undef luaL_getn
#undef luaL_setn
LUALIB_API int(luaL_getn)(lua_State* L, int t) { return (int)lua_objlen(L, t); }
LUALIB_API void(luaL_setn)(lua_State* L, int t, int n) {
  (void)L;
  (void)t;
  (void)n;
}

// ---------------------------------------------------------------------------
// Buffers
//
// Pieces that no longer fit in the storage are pushed on the stack.  After
// each push the top pieces are merged while the one below is not longer than
// everything above it (or when there are many pieces), so the stack holds a
// few pieces of decreasing length: a long build costs few slots and each
// byte is copied a logarithmic number of times.

static const int kMergeLimit = LUA_MINSTACK / 2;

static inline size_t buff_len(const luaL_Buffer* B) {
  return (size_t)(B->p - B->buffer);
}
static inline size_t buff_free(const luaL_Buffer* B) {
  return LUAL_BUFFERSIZE - buff_len(B);
}

// Pushes the storage as one piece; returns 0 when it was empty.
static int empty_buffer(luaL_Buffer* B) {
  size_t l = buff_len(B);
  if (l == 0) return 0;
  if (B->is_wide) {
    lua_pushlwstring(B->L, reinterpret_cast<const unsigned short*>(B->buffer),
                     l / 2);
  } else {
    lua_pushlstring(B->L, B->buffer, l);
  }
  B->p = B->buffer;
  B->lvl++;
  return 1;
}

static void adjust_stack(luaL_Buffer* B) {
  if (B->lvl <= 1) return;
  lua_State* L = B->L;
  int toget = 1;  // number of pieces to concatenate
  size_t toplen = lua_objlen(L, -1);
  do {
    size_t l = lua_objlen(L, -(toget + 1));
    if (B->lvl - toget + 1 >= kMergeLimit || toplen > l) {
      toplen += l;
      toget++;
    } else {
      break;
    }
  } while (toget < B->lvl);
  lua_concat(L, toget);
  B->lvl = B->lvl - toget + 1;
}

LUALIB_API void luaL_buffinit(lua_State* L, luaL_Buffer* B) {
  B->L = L;
  B->p = B->buffer;
  B->lvl = 0;
  B->is_wide = 0;
}

LUALIB_API void luaL_wbuffinit(lua_State* L, luaL_Buffer* B) {
  B->L = L;
  B->p = B->buffer;
  B->lvl = 0;
  B->is_wide = 1;
}

LUALIB_API char* luaL_prepbuffer(luaL_Buffer* B) {
  if (empty_buffer(B)) adjust_stack(B);
  return B->buffer;
}

// Same effect as adding the bytes one at a time with luaL_addchar, copied
// in runs that fill the storage.
LUALIB_API void luaL_addlstring(luaL_Buffer* B, const char* s, size_t l) {
  while (l > 0) {
    size_t room = buff_free(B);
    if (room == 0) {
      luaL_prepbuffer(B);
      room = LUAL_BUFFERSIZE;
    }
    size_t n = l < room ? l : room;
    memcpy(B->p, s, n);
    B->p += n;
    s += n;
    l -= n;
  }
}

LUALIB_API void luaL_addstring(luaL_Buffer* B, const char* s) {
  luaL_addlstring(B, s, strlen(s));
}

// Units are stored in machine order; a unit needs two free bytes.
LUALIB_API void luaL_addlwstring(luaL_Buffer* B, const unsigned short* s,
                                 size_t l) {
  while (l > 0) {
    size_t room = buff_free(B) / 2;
    if (room == 0) {
      luaL_prepbuffer(B);
      room = LUAL_BUFFERSIZE / 2;
    }
    size_t n = l < room ? l : room;
    memcpy(B->p, s, n * sizeof(unsigned short));
    B->p += n * sizeof(unsigned short);
    s += n;
    l -= n;
  }
}

static size_t wide_length(const unsigned short* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

LUALIB_API void luaL_addwstring(luaL_Buffer* B, const unsigned short* s) {
  luaL_addlwstring(B, s, wide_length(s));
}

// Adds the value on top of the stack.  A wide buffer takes wide strings and
// numbers, an 8-bit buffer strings and numbers; other values add nothing.
LUALIB_API void luaL_addvalue(luaL_Buffer* B) {
  lua_State* L = B->L;
  const void* s;
  size_t vl;
  if (B->is_wide) {
    s = lua_tolwstring(L, -1, &vl);
    vl *= sizeof(unsigned short);
  } else {
    s = lua_tolstring(L, -1, &vl);
  }
  if (s == NULL) vl = 0;
  if (vl <= buff_free(B)) {
    if (vl > 0) memcpy(B->p, s, vl);
    B->p += vl;
    lua_pop(L, 1);
  } else {
    if (empty_buffer(B)) lua_insert(L, -2);  // keep the value on top
    B->lvl++;                                // the value itself becomes a piece
    adjust_stack(B);
  }
}

LUALIB_API void luaL_pushresult(luaL_Buffer* B) {
  empty_buffer(B);
  lua_concat(B->L, B->lvl);
  B->lvl = 1;
}

// ---------------------------------------------------------------------------
// References

LUALIB_API int luaL_ref(lua_State* L, int t) {
  t = abs_index(L, t);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return LUA_REFNIL;
  }
  lua_rawgeti(L, t, kFreeListRef);
  int ref = (int)lua_tointeger(L, -1);
  lua_pop(L, 1);
  if (ref != 0) {  // reuse the most recently freed reference
    lua_rawgeti(L, t, ref);
    lua_rawseti(L, t, kFreeListRef);
  } else {
    ref = (int)lua_objlen(L, t) + 1;
  }
  lua_rawseti(L, t, ref);
  return ref;
}

LUALIB_API void luaL_unref(lua_State* L, int t, int ref) {
  if (ref < 0) return;
  t = abs_index(L, t);
  lua_rawgeti(L, t, kFreeListRef);
  lua_rawseti(L, t, ref);  // t[ref] = previous head of the free list
  lua_pushinteger(L, ref);
  lua_rawseti(L, t, kFreeListRef);
}

// ---------------------------------------------------------------------------
// Loading

namespace {

struct FileReader {
  int extraline;  // deliver one "\n" first (the skipped first line)
  FILE* f;
  bool owned;    // closed by us (standard input is left open)
  size_t nkept;  // bytes of a partial byte-order mark, delivered first
  char kept[3];
  char buff[LUAL_BUFFERSIZE];

  FileReader() : extraline(0), f(NULL), owned(false), nkept(0) {}
  // An error raised while the file is open (out of memory while pushing a
  // message) must not leak the handle.
  ~FileReader() {
    if (owned && f) fclose(f);
  }
  void close() {
    if (owned && f) fclose(f);
    f = NULL;
  }
};

struct BlockReader {
  const char* s;
  size_t size;
};

}  // namespace

static const char* read_file(lua_State* L, void* ud, size_t* size) {
  (void)L;
  FileReader* lf = static_cast<FileReader*>(ud);
  if (lf->nkept) {
    *size = lf->nkept;
    lf->nkept = 0;
    return lf->kept;
  }
  if (lf->extraline) {
    lf->extraline = 0;
    *size = 1;
    return "\n";
  }
  if (feof(lf->f)) return NULL;
  *size = fread(lf->buff, 1, sizeof(lf->buff), lf->f);
  return *size > 0 ? lf->buff : NULL;
}

static int file_error(lua_State* L, const char* what, int fnameindex) {
  const char* serr = strerror(errno);
  const char* filename = lua_tostring(L, fnameindex) + 1;  // skip '@' or '='
  lua_pushfstring(L, "cannot %s %s: %s", what, filename, serr);
  lua_remove(L, fnameindex);
  return LUA_ERRFILE;
}

// The UTF-8 byte-order mark that editors may put before 8-bit text.
static const char kUtf8Mark[] = "\xEF\xBB\xBF";

// Skips a byte-order mark at the start of a file, c being its first byte;
// returns the first byte after it.  The bytes of a partial mark are kept
// for the reader, so the text reaches the loader as it is.
static int skip_mark(FileReader* lf, int c) {
  size_t n = 0;
  while (n < 3 && c == (unsigned char)kUtf8Mark[n]) {
    lf->kept[n++] = (char)c;
    c = getc(lf->f);
  }
  lf->nkept = (n == 3) ? 0 : n;
  return c;
}

LUALIB_API int luaL_loadfile(lua_State* L, const char* filename) {
  FileReader lf;
  int fnameindex = lua_gettop(L) + 1;  // index of the chunk name
  if (filename == NULL) {
    lua_pushliteral(L, "=stdin");
    lf.f = stdin;
  } else {
    lua_pushfstring(L, "@%s", filename);
    lf.f = fopen(filename, "r");
    if (lf.f == NULL) return file_error(L, "open", fnameindex);
    lf.owned = true;
  }
  int c = skip_mark(&lf, getc(lf.f));
  if (lf.nkept == 0 && (c == '#' || c == '@')) {
    // A first line for the shell: skip it but keep the line count right.
    lf.extraline = 1;
    while ((c = getc(lf.f)) != EOF && c != '\n') {
    }
    if (c == '\n') c = getc(lf.f);
  }
  if (c == LUA_SIGNATURE[0] && filename) {
    // A precompiled chunk: read it again in binary mode.
    lf.f = freopen(filename, "rb", lf.f);
    if (lf.f == NULL) {
      lf.owned = false;  // freopen closed the old stream
      return file_error(L, "reopen", fnameindex);
    }
    while ((c = getc(lf.f)) != EOF && c != LUA_SIGNATURE[0]) {
    }
    lf.extraline = 0;
    lf.nkept = 0;
  }
  ungetc(c, lf.f);
  int status = lua_load(L, read_file, &lf, lua_tostring(L, -1));
  int readstatus = ferror(lf.f);
  lf.close();
  if (readstatus) {
    lua_settop(L, fnameindex);  // drop the results of lua_load
    return file_error(L, "read", fnameindex);
  }
  lua_remove(L, fnameindex);
  return status;
}

static const char* read_block(lua_State* L, void* ud, size_t* size) {
  (void)L;
  BlockReader* ls = static_cast<BlockReader*>(ud);
  if (ls->size == 0) return NULL;
  *size = ls->size;
  ls->size = 0;
  return ls->s;
}

LUALIB_API int luaL_loadbuffer(lua_State* L, const char* buff, size_t size,
                               const char* name) {
  if (size >= 3 && memcmp(buff, kUtf8Mark, 3) == 0) {
    buff += 3;  // a byte-order mark is not part of the text
    size -= 3;
  }
  BlockReader ls = {buff, size};
  return lua_load(L, read_block, &ls, name);
}

LUALIB_API int luaL_loadstring(lua_State* L, const char* s) {
  return luaL_loadbuffer(L, s, strlen(s), s);
}

LUALIB_API int luaL_loadwbuffer(lua_State* L, const unsigned short* buff,
                                size_t len, const char* name) {
  BlockReader ls = {reinterpret_cast<const char*>(buff),
                    len * sizeof(unsigned short)};
  return lua_wload(L, read_block, &ls, name ? name : "?");
}

LUALIB_API int luaL_loadwstring(lua_State* L, const unsigned short* s) {
  return luaL_loadwbuffer(L, s, wide_length(s), "buffer");
}

// ---------------------------------------------------------------------------
// Strings

LUALIB_API const char* luaL_gsub(lua_State* L, const char* s, const char* p,
                                 const char* r) {
  size_t l = strlen(p);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (l > 0) {  // an empty pattern matches nowhere: s is copied unchanged
    const char* wild;
    while ((wild = strstr(s, p)) != NULL) {
      luaL_addlstring(&b, s, (size_t)(wild - s));
      luaL_addstring(&b, r);
      s = wild + l;
    }
  }
  luaL_addstring(&b, s);
  luaL_pushresult(&b);
  return lua_tostring(L, -1);
}

// ---------------------------------------------------------------------------
// States
//
// luaL_newstate uses the library's own allocator, the one lua_newstate
// callers get from lua_getdefaultallocfunction until a host replaces it.

static int panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
          msg ? msg : "error object is not a string");
  fflush(stderr);
  return 0;
}

LUALIB_API lua_State* luaL_newstate(void) {
  lua_State* L = lua_newstate(state_default_alloc, NULL);
  if (L) lua_atpanic(L, panic);
  return L;
}
