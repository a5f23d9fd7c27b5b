// The safe library profile of include/brindle_sandbox.h.
//
// What a script in the profile cannot do, and why:
// - dofile, loadfile, io: read the host's files.
// - os.execute, os.exit, os.getenv, os.remove, os.rename, os.tmpname,
//   os.setlocale: run programs, end or reconfigure the host process, see its
//   environment, change its files.
// - package.loadlib and the path and native searchers, module: load native
//   code or files; module writes into the table of globals.  require finds
//   only the modules the host registered with brindle_sandbox_preload.
// - debug: reaches every local, upvalue, metatable and the registry, and
//   its hooks run script code at every instruction, call and line.
// - string.dump and precompiled chunks in load and loadstring: the chunk
//   verifier checks structure, not intent; text is the one safe input.
// - newproxy: userdata with finalizers that run at arbitrary points.
// - collectgarbage "stop", "restart", "setpause", "setstepmul": a stopped
//   or slowed collector would leave later calls without memory;
//   "generational" and "incremental": the collector's mode is the host's.
// - getfenv and setfenv as they are: level 0 and native functions hand out
//   (and let scripts replace) the thread's table of globals, which belongs
//   to the host when the scripts have their own environment.
// - the metatables of strings and wide strings: shared by every script and
//   the host, so getmetatable gives false instead of them.
//
// The library functions are those of the standard openers, which run once
// into a scratch table (the thread's globals and the registry's "_LOADED"
// swapped for fresh tables meanwhile, so the host's own tables stay as they
// were); the profile copies what it keeps into tables of its own.
#include <string.h>

#include "brindle_sandbox.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "core/call.h"

namespace {

struct Library {
  const char* name;
  lua_CFunction open;
};

const Library kProfileLibraries[] = {{"", luaopen_base},
                                     {LUA_TABLIBNAME, luaopen_table},
                                     {LUA_STRLIBNAME, luaopen_string},
                                     {LUA_MATHLIBNAME, luaopen_math},
                                     {LUA_OSLIBNAME, luaopen_os},
                                     {LUA_WSTRLIBNAME, luaopen_wstring},
                                     {nullptr, nullptr}};

const char* const kBaseKept[] = {
    "assert", "error",        "gcinfo",   "getmetatable", "ipairs",    "next",
    "pairs",  "pcall",        "print",    "rawequal",     "rawget",    "rawset",
    "select", "setmetatable", "tonumber", "tostring",     "towstring", "type",
    "unpack", "xpcall",       "_VERSION", nullptr};
const char* const kBaseRestored[] = {"dofile",  "loadfile",   "newproxy",
                                     "load",    "loadstring", "collectgarbage",
                                     "getfenv", "setfenv",    nullptr};
const char* const kOsKept[] = {"clock", "date", "difftime", "time", nullptr};

// Marks a module whose loader is running (require).
char loading_sentinel;

int absolute(lua_State* L, int idx) {
  return idx > 0 || idx <= LUA_REGISTRYINDEX ? idx : lua_gettop(L) + idx + 1;
}

int open_libraries(lua_State* L) {
  const Library* libs = static_cast<const Library*>(lua_touserdata(L, 1));
  for (; libs->name != nullptr; libs++) {
    lua_pushcfunction(L, libs->open);
    lua_pushstring(L, libs->name);
    lua_call(L, 1, 0);
  }
  return 0;
}

// Pushes a table into which the libraries were opened as into the globals.
// With fresh_loaded, the registry's "_LOADED" is a fresh table meanwhile
// too, so that no library table of the host is reused.
void open_into_scratch(lua_State* L, const Library* libs, bool fresh_loaded) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  int saved_loaded = lua_gettop(L);
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  int saved_globals = lua_gettop(L);
  lua_newtable(L);
  int scratch = lua_gettop(L);
  if (fresh_loaded) {
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "_LOADED");
  }
  lua_pushvalue(L, scratch);
  lua_replace(L, LUA_GLOBALSINDEX);
  int status = lua_cpcall(L, open_libraries, const_cast<Library*>(libs));
  // Putting both back allocates nothing: the slots exist.
  lua_pushvalue(L, saved_globals);
  lua_replace(L, LUA_GLOBALSINDEX);
  if (fresh_loaded) {
    lua_pushvalue(L, saved_loaded);
    lua_setfield(L, LUA_REGISTRYINDEX, "_LOADED");
  }
  if (status != 0) {
    lua_replace(L, saved_loaded);
    lua_settop(L, saved_loaded);
    call_raise(L, status);  // the error value is on top
  }
  lua_replace(L, saved_loaded);
  lua_settop(L, saved_loaded);
}

// dst[name] = src[name] for the listed names, or for every field when names
// is null, except the one named `except`.
void copy_fields(lua_State* L, int src, int dst, const char* const* names,
                 const char* except = nullptr) {
  src = absolute(L, src);
  dst = absolute(L, dst);
  if (names != nullptr) {
    for (; *names != nullptr; names++) {
      lua_getfield(L, src, *names);
      lua_setfield(L, dst, *names);
    }
    return;
  }
  lua_pushnil(L);
  while (lua_next(L, src) != 0) {
    if (except != nullptr && lua_type(L, -2) == LUA_TSTRING &&
        strcmp(lua_tostring(L, -2), except) == 0) {
      lua_pop(L, 1);
      continue;
    }
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_settable(L, dst);
  }
}

// Pushes a new table with the fields of the table at src (but `except`).
void push_copy(lua_State* L, int src, const char* except = nullptr) {
  src = absolute(L, src);
  lua_newtable(L);
  copy_fields(L, src, -1, nullptr, except);
}

// ---------------------------------------------------------------------------
// Restricted base functions

int result_of_load(lua_State* L, int status) {
  call_pass_budget(L, status);
  if (status == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

const char kBinaryRefused[] = "attempt to load a binary chunk";

int sandbox_loadstring(lua_State* L) {
  size_t len;
  const char* s = luaL_checklstring(L, 1, &len);
  const char* chunkname = luaL_optstring(L, 2, s);
  if (len > 0 && s[0] == LUA_SIGNATURE[0]) {
    lua_pushnil(L);
    lua_pushstring(L, kBinaryRefused);
    return 2;
  }
  return result_of_load(L, luaL_loadbuffer(L, s, len, chunkname));
}

// Reads the pieces of `load` from the function at index 1 (slot 3 anchors
// the current piece) and refuses a chunk whose first byte marks it as
// precompiled.
const char* text_pieces(lua_State* L, void* ud, size_t* size) {
  bool* first = static_cast<bool*>(ud);
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(L, -1))
    luaL_error(L, "reader function must return a string");
  lua_replace(L, 3);
  const char* piece = lua_tolstring(L, 3, size);
  if (*first && *size > 0) {
    *first = false;
    if (piece[0] == LUA_SIGNATURE[0]) luaL_error(L, "%s", kBinaryRefused);
  }
  return piece;
}

int sandbox_load(lua_State* L) {
  const char* chunkname = luaL_optstring(L, 2, "=(load)");
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 3);
  bool first = true;
  return result_of_load(L, lua_load(L, text_pieces, &first, chunkname));
}

int sandbox_collectgarbage(lua_State* L) {
  static const char* const options[] = {"collect", "count", "step", nullptr};
  int o = luaL_checkoption(L, 1, "collect", options);
  int arg = luaL_optint(L, 2, 0);
  switch (o) {
    case 0:
      lua_pushnumber(L, lua_gc(L, LUA_GCCOLLECT, 0));
      break;
    case 1:
      lua_pushnumber(L, lua_gc(L, LUA_GCCOUNT, 0) +
                            (lua_Number)lua_gc(L, LUA_GCCOUNTB, 0) / 1024);
      break;
    default:
      lua_pushboolean(L, lua_gc(L, LUA_GCSTEP, arg));
      break;
  }
  return 1;
}

// The table of globals is hidden from getfenv and setfenv when it is not
// the environment the functions belong to (their upvalue).
bool is_hidden_globals(lua_State* L, int idx) {
  idx = absolute(L, idx);
  return lua_rawequal(L, idx, LUA_GLOBALSINDEX) &&
         !lua_rawequal(L, idx, lua_upvalueindex(1));
}

bool is_level_zero(lua_State* L) {
  return lua_type(L, 1) == LUA_TNUMBER && lua_tonumber(L, 1) == 0;
}

// Pushes the function argument 1 names: itself, or the one at that level.
void push_function_arg(lua_State* L, bool optional) {
  if (lua_isfunction(L, 1)) {
    lua_pushvalue(L, 1);
    return;
  }
  int level = optional ? luaL_optint(L, 1, 1) : luaL_checkint(L, 1);
  luaL_argcheck(L, level >= 0, 1, "level must be non-negative");
  lua_Debug ar;
  if (lua_getstack(L, level, &ar) == 0) luaL_argerror(L, 1, "invalid level");
  lua_getinfo(L, "f", &ar);
  if (lua_isnil(L, -1))
    luaL_error(L, "no function environment for tail call at level %d", level);
}

// Level 0 and native functions give the sandbox's own environment; a
// function whose environment is the hidden table of globals gives nil.
int sandbox_getfenv(lua_State* L) {
  if (is_level_zero(L)) {
    lua_pushvalue(L, lua_upvalueindex(1));
    return 1;
  }
  push_function_arg(L, true);
  if (lua_iscfunction(L, -1)) {
    lua_pushvalue(L, lua_upvalueindex(1));
    return 1;
  }
  lua_getfenv(L, -1);
  if (is_hidden_globals(L, -1)) lua_pushnil(L);
  return 1;
}

int sandbox_setfenv(lua_State* L) {
  luaL_checktype(L, 2, LUA_TTABLE);
  const char* refused = "'setfenv' cannot change environment of given object";
  if (is_level_zero(L)) return luaL_error(L, "%s", refused);
  push_function_arg(L, false);
  if (lua_iscfunction(L, -1)) return luaL_error(L, "%s", refused);
  lua_getfenv(L, -1);
  bool hidden = is_hidden_globals(L, -1);
  lua_pop(L, 1);
  lua_pushvalue(L, 2);
  if (hidden || lua_setfenv(L, -2) == 0) return luaL_error(L, "%s", refused);
  return 1;
}

// require for the modules in the preload table (upvalue 2); results are
// kept in the loaded table (upvalue 1).
int sandbox_require(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_getfield(L, lua_upvalueindex(1), name);
  if (lua_toboolean(L, -1)) {
    if (lua_touserdata(L, -1) == &loading_sentinel)
      luaL_error(L, "loop or previous error loading module '%s'", name);
    return 1;
  }
  lua_getfield(L, lua_upvalueindex(2), name);
  if (!lua_isfunction(L, -1))
    luaL_error(L, "module '%s' not found:\n\tno field package.preload['%s']",
               name, name);
  lua_pushlightuserdata(L, &loading_sentinel);
  lua_setfield(L, lua_upvalueindex(1), name);
  lua_pushstring(L, name);
  lua_call(L, 1, 1);
  if (!lua_isnil(L, -1)) lua_setfield(L, lua_upvalueindex(1), name);
  lua_getfield(L, lua_upvalueindex(1), name);
  if (lua_touserdata(L, -1) == &loading_sentinel) {
    lua_pushboolean(L, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, lua_upvalueindex(1), name);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Building an environment

// Pushes a value whose type metatable is the one of strings (wide: of wide
// strings).
void push_type_sample(lua_State* L, bool wide) {
  if (wide) {
    static const unsigned short empty[1] = {0};
    lua_pushlwstring(L, empty, 0);
  } else {
    lua_pushliteral(L, "");
  }
}

bool has_protected_metatable(lua_State* L, bool wide) {
  push_type_sample(L, wide);
  bool protected_mt = luaL_getmetafield(L, -1, "__metatable") != 0;
  lua_pop(L, protected_mt ? 2 : 1);
  return protected_mt;
}

// Gives strings (wide strings) a protected metatable whose methods are the
// table at methods.
void protect_type_metatable(lua_State* L, bool wide, int methods) {
  methods = absolute(L, methods);
  push_type_sample(L, wide);
  lua_createtable(L, 0, 2);
  lua_pushvalue(L, methods);
  lua_setfield(L, -2, "__index");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
}

void set_type_metatable(lua_State* L, bool wide, int mt) {
  mt = absolute(L, mt);
  push_type_sample(L, wide);
  lua_pushvalue(L, mt);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
}

void push_type_metatable(lua_State* L, bool wide) {
  push_type_sample(L, wide);
  if (!lua_getmetatable(L, -1)) lua_pushnil(L);
  lua_remove(L, -2);
}

// Fills the table at env with the profile.  shared: env is the thread's
// table of globals (brindle_sandbox_openlibs).
void fill_profile(lua_State* L, int env, bool shared) {
  env = absolute(L, env);
  // The openers replace the type metatables of strings; the ones that were
  // there before matter for a separate environment.
  push_type_metatable(L, false);
  int old_string_mt = lua_gettop(L);
  push_type_metatable(L, true);
  int old_wide_mt = lua_gettop(L);
  bool string_protected = has_protected_metatable(L, false);
  bool wide_protected = has_protected_metatable(L, true);
  open_into_scratch(L, kProfileLibraries, true);
  int scratch = lua_gettop(L);

  copy_fields(L, scratch, env, kBaseKept);
  lua_pushvalue(L, env);
  lua_setfield(L, env, "_G");
  lua_pushcfunction(L, sandbox_load);
  lua_setfield(L, env, "load");
  lua_pushcfunction(L, sandbox_loadstring);
  lua_setfield(L, env, "loadstring");
  lua_pushcfunction(L, sandbox_collectgarbage);
  lua_setfield(L, env, "collectgarbage");
  lua_pushvalue(L, env);
  lua_pushcclosure(L, sandbox_getfenv, 1);
  lua_setfield(L, env, "getfenv");
  lua_pushvalue(L, env);
  lua_pushcclosure(L, sandbox_setfenv, 1);
  lua_setfield(L, env, "setfenv");

  // package.loaded lists the libraries, as it does outside the sandbox.
  lua_newtable(L);
  int loaded = lua_gettop(L);
  lua_pushvalue(L, env);
  lua_setfield(L, loaded, "_G");
  static const char* const kCopied[] = {
      LUA_COLIBNAME, LUA_TABLIBNAME, LUA_MATHLIBNAME, LUA_WSTRLIBNAME, nullptr};
  for (const char* const* lib = kCopied; *lib != nullptr; lib++) {
    lua_getfield(L, scratch, *lib);
    push_copy(L, -1);
    lua_pushvalue(L, -1);
    lua_setfield(L, env, *lib);
    lua_setfield(L, loaded, *lib);
    lua_pop(L, 1);
  }
  lua_getfield(L, scratch, LUA_STRLIBNAME);
  push_copy(L, -1, "dump");
  lua_pushvalue(L, -1);
  lua_setfield(L, env, LUA_STRLIBNAME);
  lua_setfield(L, loaded, LUA_STRLIBNAME);
  lua_pop(L, 1);
  lua_getfield(L, scratch, LUA_OSLIBNAME);
  lua_newtable(L);
  copy_fields(L, -2, -1, kOsKept);
  lua_pushvalue(L, -1);
  lua_setfield(L, env, LUA_OSLIBNAME);
  lua_setfield(L, loaded, LUA_OSLIBNAME);
  lua_pop(L, 1);

  lua_newtable(L);  // package
  lua_pushvalue(L, loaded);
  lua_setfield(L, -2, "loaded");
  lua_newtable(L);
  int preload = lua_gettop(L);
  lua_pushvalue(L, preload);
  lua_setfield(L, -3, "preload");
  lua_pushvalue(L, -2);
  lua_setfield(L, loaded, LUA_LOADLIBNAME);
  lua_pushvalue(L, -2);
  lua_setfield(L, env, LUA_LOADLIBNAME);
  lua_pushvalue(L, loaded);
  lua_pushvalue(L, preload);
  lua_pushcclosure(L, sandbox_require, 2);
  lua_setfield(L, env, "require");
  lua_pop(L, 2);

  // String methods: in a universe of its own the profile's string table, as
  // usual; beside the host's globals a private copy, so that no script can
  // change the methods every other script and the host call.
  for (int w = 0; w < 2; w++) {
    bool wide = w == 1;
    const char* lib = wide ? LUA_WSTRLIBNAME : LUA_STRLIBNAME;
    if (shared) {
      lua_getfield(L, env, lib);
      protect_type_metatable(L, wide, -1);
      lua_pop(L, 1);
    } else if (wide ? wide_protected : string_protected) {
      set_type_metatable(L, wide, wide ? old_wide_mt : old_string_mt);
    } else {
      lua_getfield(L, env, lib);
      push_copy(L, -1);
      protect_type_metatable(L, wide, -1);
      lua_pop(L, 2);
    }
  }
  lua_settop(L, old_string_mt - 1);
}

// What brindle_sandbox_addlib gives back ("base": the omitted base
// functions).
const Library kAddable[] = {{"base", luaopen_base},
                            {LUA_STRLIBNAME, luaopen_string},
                            {LUA_OSLIBNAME, luaopen_os},
                            {LUA_IOLIBNAME, luaopen_io},
                            {LUA_DBLIBNAME, luaopen_debug},
                            {LUA_LOADLIBNAME, luaopen_package},
                            {LUA_TABLIBNAME, luaopen_table},
                            {LUA_MATHLIBNAME, luaopen_math},
                            {LUA_WSTRLIBNAME, luaopen_wstring},
                            {nullptr, nullptr}};

}  // namespace

LUALIB_API void brindle_sandbox_openlibs(lua_State* L) {
  fill_profile(L, LUA_GLOBALSINDEX, true);
}

LUALIB_API void brindle_sandbox_newenv(lua_State* L) {
  lua_newtable(L);
  fill_profile(L, -1, false);
}

LUALIB_API int brindle_sandbox_addlib(lua_State* L, int env, const char* name) {
  const Library* lib = kAddable;
  while (lib->name != nullptr && strcmp(lib->name, name) != 0) lib++;
  if (lib->name == nullptr) return 0;
  env = absolute(L, env);
  bool base = strcmp(name, "base") == 0;
  bool package = strcmp(name, LUA_LOADLIBNAME) == 0;
  // The string openers would replace the protected metatables of strings.
  push_type_metatable(L, false);
  push_type_metatable(L, true);
  const Library libs[] = {{base ? "" : lib->name, lib->open},
                          {nullptr, nullptr}};
  // The package library keeps the registry's table of loaded modules, which
  // its require reads.
  open_into_scratch(L, libs, !package);
  int scratch = lua_gettop(L);
  if (!lua_isnil(L, scratch - 2)) set_type_metatable(L, false, scratch - 2);
  if (!lua_isnil(L, scratch - 1)) set_type_metatable(L, true, scratch - 1);
  if (base) {
    copy_fields(L, scratch, env, kBaseRestored);
  } else if (package) {
    // The modules the profile's require knew stay known.
    lua_getfield(L, env, "require");
    if (lua_tocfunction(L, -1) == sandbox_require) {
      lua_getupvalue(L, -1, 1);
      lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
      lua_pushnil(L);
      while (lua_next(L, -3) != 0) {
        lua_pushvalue(L, -2);
        lua_rawget(L, -4);
        bool known = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (known) {
          lua_pop(L, 1);
        } else {
          lua_pushvalue(L, -2);
          lua_insert(L, -2);
          lua_rawset(L, -4);
        }
      }
      lua_pop(L, 2);
    }
    lua_pop(L, 1);
    static const char* const kPackage[] = {LUA_LOADLIBNAME, "require", "module",
                                           nullptr};
    copy_fields(L, scratch, env, kPackage);
  } else {
    lua_getfield(L, env, name);
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      lua_pushvalue(L, -1);
      lua_setfield(L, env, name);
    }
    lua_getfield(L, scratch, name);
    copy_fields(L, -1, -2, nullptr);
    lua_pop(L, 2);
  }
  lua_pop(L, 3);
  return 1;
}

LUALIB_API int brindle_sandbox_preload(lua_State* L, int env, const char* name,
                                       lua_CFunction loader) {
  env = absolute(L, env);
  lua_getfield(L, env, "require");
  if (lua_tocfunction(L, -1) != sandbox_require) {
    lua_pop(L, 1);
    return 0;
  }
  lua_getupvalue(L, -1, 2);
  lua_pushcfunction(L, loader);
  lua_setfield(L, -2, name);
  lua_pop(L, 2);
  return 1;
}
