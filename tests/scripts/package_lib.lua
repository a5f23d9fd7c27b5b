-- require, module, the search paths and native modules.
local H = dofile("helper.lua")

H.ok(package.path:find("./modules/?.lua", 1, true), "LUA_PATH is used")
H.ok(package.path:find("/lua/?.lua", 1, true) and not package.path:find(";;", 1, true),
     ";; inserts the default path")
H.ok(not package.path:find("!", 1, true), "the ! mark is replaced")
H.eq(package.config, "/\n;\n?\n!\n-", "config")
H.eq(package.loaded, debug.getregistry()._LOADED, "loaded is _LOADED")
H.eq(#package.loaders, 4, "four searchers")

-- script modules
local m = require("scriptmod")
H.eq(m.name, "scriptmod", "the loader gets the module name")
H.eq(m.double(21), 42, "module function")
H.eq(require("scriptmod"), m, "a second require returns the same value")
H.eq(loads, 1, "the module ran once")
H.eq(require("noreturn"), true, "a module returning nothing stores true")
H.eq(package.loaded.noreturn, true, "stored true")
local ok, msg = pcall(require, "broken")
H.ok(not ok and msg:find("broken module", 1, true), "a failing module raises")
H.rawerr("loop or previous error loading module 'broken'", require, "broken")

-- preload
package.preload.virtual = function(name) return {from = name} end
H.eq(require("virtual").from, "virtual", "preload")

-- not found: every template is listed
ok, msg = pcall(require, "no.such.mod")
H.ok(not ok, "missing module")
H.ok(msg:find("module 'no.such.mod' not found:", 1, true) == 1, "message head")
H.ok(msg:find("\n\tno field package.preload['no.such.mod']", 1, true), "preload line")
H.ok(msg:find("\n\tno file './no/such/mod.lua'", 1, true), "dots become directory separators")
H.ok(msg:find("\n\tno file './modules/no/such/mod.lua'", 1, true), "LUA_PATH template")

-- native modules through LUA_CPATH
local t = require("testmod")
H.eq(t.add(2, 3), 5, "native function")
H.eq(t.greet("you"), "hello, you!", "native buffer")
H.eq(t.counter(), 1, "native upvalue")
H.eq(t.counter(), 2, "native upvalue again")
H.eq(t.version, "Lua 5.1", "the module sees the version constants")
H.eq(testmod, t, "luaL_register made a global")
H.eq(require("testmod.sub").name, "sub", "the root searcher finds a submodule entry")
ok, msg = pcall(require, "testmod.nothing")
H.ok(not ok and msg:find("no module 'testmod.nothing' in file", 1, true), "missing entry: " .. tostring(msg))

-- loadlib
local cdir = os.getenv("LUA_CPATH"):match("^(.-)/%?%.so")
local f = package.loadlib(cdir .. "/testmod.so", "luaopen_testmod")
H.eq(type(f), "function", "loadlib finds the entry")
H.eq(type(package.loadlib(cdir .. "/testmod.dll", "luaopen_testmod")), "function",
     ".dll maps to .so")
local r, err, where = package.loadlib(cdir .. "/missing.so", "x")
H.ok(r == nil and type(err) == "string" and where == "open", "missing library")
r, err, where = package.loadlib(cdir .. "/testmod.so", "no_such_symbol")
H.ok(r == nil and type(err) == "string" and where == "init", "missing symbol")

-- module and seeall
local function def()
  module("x.y", package.seeall)
  value = 10
  return _M, _NAME, _PACKAGE, print
end
local mod, name, pkg, p = def()
H.eq(name, "x.y", "_NAME")
H.eq(pkg, "x.", "_PACKAGE")
H.eq(mod, x.y, "global table created")
H.eq(mod.value, 10, "the module became the caller's environment")
H.eq(p, print, "seeall gives access to globals")
H.eq(package.loaded["x.y"], mod, "stored in loaded")
H.rawerr("'module' not called from a Lua function", module, "z")
H.rawerr("bad argument #1 to '?' (table expected, got no value)", package.seeall)
print("ok")
