// The package library: require, module, search paths with the '!'
// directory mark, and native modules loaded as shared libraries.
//
// All functions here run with the `package` table as their environment
// and read its fields (path, cpath, loaders, preload) at call time.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "libs/tagged_block.h"
#include "platform/platform.h"

namespace {

// Prefix of the registry keys that hold loaded libraries.
const char* const LIBPREFIX = "LOADLIB: ";
const char* const LOADLIB_META = "_LOADLIB";
// Results of loading a library function.
enum { ERR_LIB = 1, ERR_FUNC = 2 };

// The compatibility libraries are loaded once per process.
bool compat_libraries_loaded = false;

// The address of this variable marks a module whose main function runs.
char loading_sentinel;

const char* const AUXMARK = "\1";

void load_compat_libraries(const std::string& dir) {
  if (compat_libraries_loaded) return;
  compat_libraries_loaded = true;
  // Failures are ignored and the libraries are never unloaded.
  plat_dlopen((dir + "/lua51.so").c_str());
  plat_dlopen((dir + "/lua5.1.so").c_str());
}

// Replaces every '!' of the path on the top of the stack by the runtime's
// directory.
void set_progdir(lua_State* L) {
  std::string dir;
  if (!plat_runtime_dir(&dir)) {
    luaL_error(L, "unable to get ModuleFileName");
    return;
  }
  load_compat_libraries(dir);
  luaL_gsub(L, lua_tostring(L, -1), LUA_EXECDIR, dir.c_str());
  lua_remove(L, -2);  // the path with the mark
}

// The block of a library handle: the system's handle (null until loaded)
// and a tag telling these blocks from other userdata.
struct LibHandle {
  void* lib;
  const void* tag;  // &lib_tag
};

const char lib_tag = 0;  // its address marks the blocks of this library

LibHandle* to_library(lua_State* L, int idx) {
  return to_tagged_block<LibHandle>(L, idx, &lib_tag);
}

// Holds a library handle: a userdata with the "_LOADLIB" metatable whose
// __gc unloads it.  A registry entry that is not such a handle (a script
// can replace it) is replaced by a new one.
LibHandle* registry_library(lua_State* L, const char* path) {
  lua_pushfstring(L, "%s%s", LIBPREFIX, path);
  lua_gettable(L, LUA_REGISTRYINDEX);
  if (LibHandle* h = to_library(L, -1)) return h;
  lua_pop(L, 1);
  LibHandle* h = new_tagged_block<LibHandle>(L, &lib_tag, LOADLIB_META);
  lua_pushfstring(L, "%s%s", LIBPREFIX, path);
  lua_pushvalue(L, -2);
  lua_settable(L, LUA_REGISTRYINDEX);
  return h;
}

// Finalizer of library handles; other userdata are left alone.
int gctm(lua_State* L) {
  LibHandle* h = to_library(L, 1);
  if (h == nullptr) return 0;
  if (h->lib) plat_dlclose(h->lib);
  h->lib = nullptr;
  return 0;
}

// The file name actually loaded: ".dll" (any case) becomes ".so", and a
// path without any '.' gets ".so" appended.
std::string native_name(const char* path) {
  std::string p(path);
  size_t dot = p.rfind('.');
  if (dot == std::string::npos) return p + ".so";
  std::string ext = p.substr(dot);
  for (char& c : ext) c = (char)tolower((unsigned char)c);
  if (ext == ".dll") return p.substr(0, dot) + ".so";
  return p;
}

// Loads the library (once per state) and pushes the function sym, or
// pushes the system message and returns ERR_LIB / ERR_FUNC.
int load_function(lua_State* L, const char* path, const char* sym) {
  LibHandle* reg = registry_library(L, path);
  if (reg->lib == nullptr) {
    reg->lib = plat_dlopen(native_name(path).c_str());
    if (reg->lib == nullptr) {
      lua_pushstring(L, plat_dlerror().c_str());
      return ERR_LIB;
    }
  }
  lua_CFunction f = reinterpret_cast<lua_CFunction>(plat_dlsym(reg->lib, sym));
  if (f == nullptr) {
    lua_pushstring(L, plat_dlerror().c_str());
    return ERR_FUNC;
  }
  lua_pushcfunction(L, f);
  return 0;
}

int ll_loadlib(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  const char* init = luaL_checkstring(L, 2);
  int stat = load_function(L, path, init);
  if (stat == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  lua_pushstring(L, (stat == ERR_LIB) ? "open" : "init");
  return 3;  // nil, message, where
}

// ---------------------------------------------------------------------------
// Searchers

bool readable(const char* filename) {
  FILE* f = fopen(filename, "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

const char* push_next_template(lua_State* L, const char* path) {
  while (*path == *LUA_PATHSEP) path++;  // skip separators
  if (*path == '\0') return nullptr;
  const char* l = strchr(path, *LUA_PATHSEP);
  if (l == nullptr) l = path + strlen(path);
  lua_pushlstring(L, path, (size_t)(l - path));
  return l;
}

// Searches the path field pname for the module name; pushes the file name,
// or nothing (returning null) with the accumulated error text pushed.
const char* find_file(lua_State* L, const char* name, const char* pname) {
  name = luaL_gsub(L, name, ".", LUA_DIRSEP);
  lua_getfield(L, LUA_ENVIRONINDEX, pname);
  const char* path = lua_tostring(L, -1);
  if (path == nullptr) luaL_error(L, "'package.%s' must be a string", pname);
  lua_pushliteral(L, "");  // error accumulator
  while ((path = push_next_template(L, path)) != nullptr) {
    const char* filename =
        luaL_gsub(L, lua_tostring(L, -1), LUA_PATH_MARK, name);
    lua_remove(L, -2);  // the template
    if (readable(filename)) return filename;
    lua_pushfstring(L, "\n\tno file '%s'", filename);
    lua_remove(L, -2);  // the file name
    lua_concat(L, 2);   // onto the accumulator
  }
  return nullptr;
}

[[noreturn]] void loader_error(lua_State* L, const char* filename) {
  luaL_error(L, "error loading module '%s' from file '%s':\n\t%s",
             lua_tostring(L, 1), filename, lua_tostring(L, -1));
  abort();  // not reached
}

int loader_lua(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* filename = find_file(L, name, "path");
  if (filename == nullptr) return 1;  // the error text
  if (luaL_loadfile(L, filename) != 0) loader_error(L, filename);
  return 1;
}

// The entry point of a native module: luaopen_ and the name after its
// first '-', with dots as underscores.
const char* make_funcname(lua_State* L, const char* modname) {
  const char* mark = strchr(modname, *LUA_IGMARK);
  if (mark) modname = mark + 1;
  const char* funcname = luaL_gsub(L, modname, ".", "_");
  funcname = lua_pushfstring(L, "luaopen_%s", funcname);
  lua_remove(L, -2);
  return funcname;
}

int loader_c(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* filename = find_file(L, name, "cpath");
  if (filename == nullptr) return 1;
  const char* funcname = make_funcname(L, name);
  if (load_function(L, filename, funcname) != 0) loader_error(L, filename);
  return 1;
}

int loader_croot(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* p = strchr(name, '.');
  if (p == nullptr) return 0;  // a plain name has no root
  lua_pushlstring(L, name, (size_t)(p - name));
  const char* filename = find_file(L, lua_tostring(L, -1), "cpath");
  if (filename == nullptr) return 1;
  const char* funcname = make_funcname(L, name);
  int stat = load_function(L, filename, funcname);
  if (stat != 0) {
    if (stat != ERR_FUNC) loader_error(L, filename);
    lua_pushfstring(L, "\n\tno module '%s' in file '%s'", name, filename);
    return 1;
  }
  return 1;
}

int loader_preload(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, LUA_ENVIRONINDEX, "preload");
  if (!lua_istable(L, -1)) luaL_error(L, "'package.preload' must be a table");
  lua_getfield(L, -1, name);
  if (lua_isnil(L, -1))
    lua_pushfstring(L, "\n\tno field package.preload['%s']", name);
  return 1;
}

// ---------------------------------------------------------------------------
// require and module

int ll_require(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);  // _LOADED will be at index 2
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, 2, name);
  if (lua_toboolean(L, -1)) {
    if (lua_touserdata(L, -1) == &loading_sentinel)
      luaL_error(L, "loop or previous error loading module '%s'", name);
    return 1;  // already loaded
  }
  lua_getfield(L, LUA_ENVIRONINDEX, "loaders");
  if (!lua_istable(L, -1)) luaL_error(L, "'package.loaders' must be a table");
  lua_pushliteral(L, "");  // error text
  for (int i = 1;; i++) {
    lua_rawgeti(L, -2, i);
    if (lua_isnil(L, -1))
      luaL_error(L, "module '%s' not found:%s", name, lua_tostring(L, -2));
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
    if (lua_isfunction(L, -1)) break;  // found a loader
    if (lua_isstring(L, -1))
      lua_concat(L, 2);  // add the searcher's text
    else
      lua_pop(L, 1);
  }
  lua_pushlightuserdata(L, &loading_sentinel);
  lua_setfield(L, 2, name);  // _LOADED[name] = sentinel
  lua_pushstring(L, name);
  lua_call(L, 1, 1);
  if (!lua_isnil(L, -1)) lua_setfield(L, 2, name);
  lua_getfield(L, 2, name);
  if (lua_touserdata(L, -1) == &loading_sentinel) {
    lua_pushboolean(L, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, 2, name);
  }
  return 1;
}

void set_caller_env(lua_State* L) {
  lua_Debug ar;
  if (lua_getstack(L, 1, &ar) == 0 || lua_getinfo(L, "f", &ar) == 0 ||
      lua_iscfunction(L, -1))
    luaL_error(L, "'module' not called from a Lua function");
  lua_pushvalue(L, -2);
  lua_setfenv(L, -2);
  lua_pop(L, 1);
}

void dooptions(lua_State* L, int n) {
  for (int i = 2; i <= n; i++) {
    lua_pushvalue(L, i);   // the option
    lua_pushvalue(L, -2);  // the module
    lua_call(L, 1, 0);
  }
}

void modinit(lua_State* L, const char* modname) {
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "_M");
  lua_pushstring(L, modname);
  lua_setfield(L, -2, "_NAME");
  const char* dot = strrchr(modname, '.');
  dot = (dot == nullptr) ? modname : dot + 1;
  lua_pushlstring(L, modname, (size_t)(dot - modname));
  lua_setfield(L, -2, "_PACKAGE");
}

int ll_module(lua_State* L) {
  const char* modname = luaL_checkstring(L, 1);
  int loaded = lua_gettop(L) + 1;  // index of _LOADED
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, loaded, modname);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    if (luaL_findtable(L, LUA_GLOBALSINDEX, modname, 1) != nullptr)
      return luaL_error(L, "name conflict for module '%s'", modname);
    lua_pushvalue(L, -1);
    lua_setfield(L, loaded, modname);
  }
  lua_getfield(L, -1, "_NAME");
  if (!lua_isnil(L, -1)) {
    lua_pop(L, 1);
  } else {
    lua_pop(L, 1);
    modinit(L, modname);
  }
  lua_pushvalue(L, -1);
  set_caller_env(L);
  dooptions(L, loaded - 1);
  return 0;
}

int ll_seeall(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  if (!lua_getmetatable(L, 1)) {
    lua_createtable(L, 0, 1);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, 1);
  }
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_setfield(L, -2, "__index");
  return 0;
}

#if defined(BRINDLE_INSTALL_PREFIX)
// The prefix the runtime was installed to: the runtime's directory without
// its install folder (bin for a program linked with the static library,
// lib for the shared library), else the prefix configured at build time.
std::string install_prefix() {
  std::string dir;
  if (plat_runtime_dir(&dir)) {
    for (const char* sub : {BRINDLE_INSTALL_LIBDIR, BRINDLE_INSTALL_BINDIR}) {
      size_t n = strlen(sub) + 1;
      if (*sub != '\0' && dir.size() > n &&
          dir.compare(dir.size() - n, n, std::string("/") + sub) == 0)
        return dir.substr(0, dir.size() - n);
    }
  }
  return BRINDLE_INSTALL_PREFIX;
}

// The default path followed by the module folders of the install.
std::string default_path(const char* def, bool native) {
  std::string prefix = install_prefix();
  std::string lmod = prefix + "/" BRINDLE_INSTALL_DATADIR "/brindle/5.1/";
  std::string cmod = prefix + "/" BRINDLE_INSTALL_LIBDIR "/brindle/5.1/";
  std::string path = def;
  if (native) {
    path += ";" + cmod + "?.so;" + cmod + "loadall.so";
  } else {
    path += ";" + lmod + "?.lua;" + lmod + "?/init.lua;" + cmod + "?.lua;" +
            cmod + "?/init.lua";
  }
  return path;
}
#else
std::string default_path(const char* def, bool) { return def; }
#endif

// Sets package[fieldname] from the environment variable envname or the
// default path; ";;" in the variable inserts the default.
void set_path(lua_State* L, const char* fieldname, const char* envname,
              const char* builtin, bool native) {
  std::string def = default_path(builtin, native);
  const char* path = getenv(envname);
  if (path == nullptr) {
    lua_pushlstring(L, def.data(), def.size());
  } else {
    path = luaL_gsub(L, path, LUA_PATHSEP LUA_PATHSEP,
                     LUA_PATHSEP "\1" LUA_PATHSEP);
    luaL_gsub(L, path, AUXMARK, def.c_str());
    lua_remove(L, -2);
  }
  set_progdir(L);
  lua_setfield(L, -2, fieldname);
}

const luaL_Reg pk_funcs[] = {
    {"loadlib", ll_loadlib},
    {"seeall", ll_seeall},
    {nullptr, nullptr},
};

const luaL_Reg ll_funcs[] = {
    {"module", ll_module},
    {"require", ll_require},
    {nullptr, nullptr},
};

const lua_CFunction loaders[] = {loader_preload, loader_lua, loader_c,
                                 loader_croot, nullptr};

}  // namespace

int luaopen_package(lua_State* L) {
  luaL_newmetatable(L, LOADLIB_META);
  lua_pushcfunction(L, gctm);
  lua_setfield(L, -2, "__gc");
  luaL_register(L, LUA_LOADLIBNAME, pk_funcs);
  lua_pushvalue(L, -1);
  lua_replace(L, LUA_ENVIRONINDEX);
  lua_createtable(L, 0, (int)(sizeof(loaders) / sizeof(loaders[0]) - 1));
  for (int i = 0; loaders[i] != nullptr; i++) {
    lua_pushcfunction(L, loaders[i]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setfield(L, -2, "loaders");
  set_path(L, "path", LUA_PATH, LUA_PATH_DEFAULT, false);
  set_path(L, "cpath", LUA_CPATH, LUA_CPATH_DEFAULT, true);
  lua_pushliteral(L, LUA_DIRSEP "\n" LUA_PATHSEP "\n" LUA_PATH_MARK
                     "\n" LUA_EXECDIR "\n" LUA_IGMARK);
  lua_setfield(L, -2, "config");
  luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 2);
  lua_setfield(L, -2, "loaded");
  lua_newtable(L);
  lua_setfield(L, -2, "preload");
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  luaL_register(L, nullptr, ll_funcs);  // open lib into global table
  lua_pop(L, 1);
  return 1;
}
