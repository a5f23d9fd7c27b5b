-- The debug library.
local H = dofile("helper.lua")

local function here() return debug.getinfo(1) end
local info = here()
H.eq(info.what, "Lua", "getinfo(1) describes the running function")
H.ok(info.short_src:find("debug_lib.lua$"), "short_src")
H.eq(info.func, here, "func field")
H.eq(info.currentline, 4, "currentline")
H.eq(info.linedefined, 4, "linedefined")
H.eq(debug.getinfo(100), nil, "a level beyond the stack")
local p = debug.getinfo(print)
H.eq(p.what, "C", "native function")
H.eq(p.short_src, "[C]", "native short_src")
H.eq(p.currentline, -1, "native currentline")
H.eq(debug.getinfo(1, "l").source, nil, "only the asked fields")
H.ok(debug.getinfo(here, "S").source:find("^@.*debug_lib.lua$"), "function source")
local lines = debug.getinfo(here, "L").activelines
H.eq(lines[4], true, "activelines")
H.rawerr("bad argument #2 to '?' (invalid option)", debug.getinfo, 1, "x")
H.rawerr("bad argument #2 to '?' (invalid option)", debug.getinfo, 1, ">S")
H.rawerr("bad argument #1 to '?' (function or level expected)", debug.getinfo, {})
local function named() return debug.getinfo(1, "n") end
local n = named()
H.eq(n.name, "named", "name of a local function")
H.eq(n.namewhat, "local", "namewhat")

-- locals
local function locals(a, b)
  local c = a + b
  local names = {}
  local i = 1
  while true do
    local name, value = debug.getlocal(1, i)
    if not name then break end
    names[#names + 1] = name .. "=" .. tostring(value)
    i = i + 1
  end
  return table.concat(names, " ")
end
H.ok(locals(1, 2):find("^a=1 b=2 c=3 names=table"), "getlocal names and values")
local function setter()
  local x = 1
  H.eq(debug.setlocal(1, 1, 42), "x", "setlocal returns the name")
  return x
end
H.eq(setter(), 42, "setlocal changes the variable")
H.eq(debug.getlocal(1, 1000), nil, "a local index out of range")
H.eq(debug.setlocal(1, 1000, 1), nil, "setlocal out of range")
H.rawerr("bad argument #1 to '?' (level out of range)", debug.getlocal, 100, 1)
H.rawerr("bad argument #1 to '?' (level out of range)", debug.setlocal, 100, 1, 0)

-- upvalues
local up1, up2 = 10, 20
local function uses() return up1 + up2 end
local name, value = debug.getupvalue(uses, 1)
H.eq(name, "up1", "upvalue name")
H.eq(value, 10, "upvalue value")
H.eq(debug.setupvalue(uses, 2, 5), "up2", "setupvalue")
H.eq(uses(), 15, "setupvalue changed it")
H.eq(select("#", debug.getupvalue(print, 1)), 0, "native upvalues give nothing")
H.eq(select("#", debug.getupvalue(uses, 3)), 0, "no such upvalue")

-- metatables and environments
local t = {}
H.eq(debug.setmetatable(t, {__index = {k = 1}}), true, "setmetatable")
H.eq(t.k, 1, "metatable set")
H.eq(debug.getmetatable("").__index, string, "getmetatable of a string")
H.rawerr("bad argument #2 to '?' (nil or table expected)", debug.setmetatable, t, 1)
local f = function() return x end
H.eq(debug.setfenv(f, {x = "env"}), f, "setfenv returns the object")
H.eq(f(), "env", "setfenv")
H.eq(debug.getfenv(f).x, "env", "getfenv")
H.rawerr("'setfenv' cannot change environment of given object", debug.setfenv, 1, {})
H.eq(type(debug.getregistry()), "table", "getregistry")

-- hooks
local events = {}
local function hook(ev, line) events[#events + 1] = ev end
debug.sethook(hook, "c")
local function callee() end
callee()
debug.sethook()
H.ok(#events >= 1 and events[1] == "call", "call hook")
local fn, mask, count = debug.gethook()
H.ok(fn == nil and mask == "" and count == 0, "sethook() removes the hook")
local counted = 0
debug.sethook(function(ev) if ev == "count" then counted = counted + 1 end end, "", 1000)
for i = 1, 100000 do end
debug.sethook()
H.ok(counted >= 100 and counted <= 400, "count hook every 1000 instructions: " .. counted)
local seen = {}
debug.sethook(function(ev, line) seen[#seen + 1] = line end, "l")
local a = 1
local b = 2
debug.sethook()
H.ok(#seen >= 2 and type(seen[1]) == "number", "line hook gets lines")
debug.sethook(hook, "crl", 5)
local hf, hm, hc = debug.gethook()
debug.sethook()
H.ok(hf == hook and hm == "crl" and hc == 5, "gethook reports the hook")

-- traceback
local function deep(k) if k == 0 then return debug.traceback("tb") end return (deep(k - 1)) end
local tb = deep(30)
local _, levels = tb:gsub("\n\t", "")
H.eq(levels, 22, "11 levels, the elision line and 10 levels")
H.ok(tb:find("\n\t...", 1, true), "elision line")
H.ok(tb:find("^tb\nstack traceback:\n\t"), "message first")
local tab = {}
H.eq(debug.traceback(tab), tab, "a table message is returned unchanged")
H.ok(debug.traceback(12):find("^12\nstack traceback:"), "a number message")
H.ok(debug.traceback():find("^stack traceback:"), "no message")
local co = coroutine.create(function() coroutine.yield() end)
coroutine.resume(co)
H.ok(debug.traceback(co):find("^stack traceback:\n\t%[C%]: in function 'yield'"), "traceback of another thread: " .. debug.traceback(co))

-- a native function's slots cannot be rewritten from a callback: sort keeps
-- its table, and setlocal names no variable
do
  local names = {}
  local t = {3, 1, 2}
  table.sort(t, function(a, b)
    names[#names + 1] = tostring(debug.setlocal(2, 1, 42))
    return a < b
  end)
  H.eq(table.concat(t, ","), "1,2,3", "sort finished on its own table")
  H.eq(names[1], "nil", "setlocal on a native frame sets nothing")
  local function f(x) debug.setlocal(1, 1, x * 2) return x end
  H.eq(f(21), 42, "script locals stay settable")
end
print("ok")
