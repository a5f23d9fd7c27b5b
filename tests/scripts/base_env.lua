-- Metatables, environments, raw access, iteration, proxies, the collector
-- and the extra globals.
local H = dofile("helper.lua")

-- getmetatable and setmetatable.
local mt = {}
local t = setmetatable({}, mt)
H.eq(getmetatable(t), mt)
H.eq(getmetatable({}), nil)
H.eq(getmetatable(1), nil)
H.eq(setmetatable(t, nil), t, "setmetatable returns its table")
H.eq(getmetatable(t), nil, "metatable removed")
local protected = setmetatable({}, {__metatable = "locked"})
H.eq(getmetatable(protected), "locked")
H.err("cannot change a protected metatable", function() setmetatable(protected, {}) end)
H.err("bad argument #2 to 'setmetatable' (nil or table expected)", function() setmetatable({}, 1) end)
H.err("bad argument #1 to 'setmetatable' (table expected, got number)", function() setmetatable(1, {}) end)
H.err("bad argument #1 to 'getmetatable' (value expected)", function() local x = getmetatable() end)

-- Environments.
local function envf() return x_in_env end
local env = {x_in_env = "from env"}
H.eq(setfenv(envf, env), envf, "setfenv returns the function")
H.eq(envf(), "from env")
H.eq(getfenv(envf), env)
H.eq(getfenv(print), _G, "C functions report the globals")
H.eq(getfenv(), _G, "level 1 is the caller")
H.eq(getfenv(1), _G)
local function level_probe() return getfenv(2) end
H.eq(setfenv(level_probe, {getfenv = getfenv}) and level_probe(), _G, "level 2")
H.err("bad argument #1 to 'getfenv' (level must be non-negative)", function() local x = getfenv(-1) end)
H.err("bad argument #1 to 'getfenv' (invalid level)", function() local x = getfenv(100) end)
H.err("'setfenv' cannot change environment of given object", function() setfenv(print, {}) end)
H.err("bad argument #2 to 'setfenv' (table expected, got no value)", function() setfenv(envf) end)
H.err("bad argument #1 to 'setfenv' (number expected, got string)", function() setfenv("x", {}) end)
local co = coroutine.create(function()
  local newenv = {marker = true}
  H.eq(select("#", setfenv(0, newenv)), 0, "setfenv(0, t) returns nothing")
  H.eq(getfenv(0), newenv, "the thread's environment changed")
end)
local ok, msg = coroutine.resume(co)
H.ok(ok, msg)

-- Raw access.
local logged = {}
local watched = setmetatable({}, {
  __index = function(_, k) return "meta " .. k end,
  __newindex = function(_, k) logged[#logged + 1] = k end,
  __eq = function() return true end,
})
H.eq(watched.a, "meta a")
H.eq(rawget(watched, "a"), nil)
H.eq(rawset(watched, "a", 1), watched, "rawset returns the table")
H.eq(rawget(watched, "a"), 1)
H.eq(#logged, 0, "rawset bypasses __newindex")
local other = setmetatable({}, getmetatable(watched))
H.ok(watched == other, "__eq applies to ==")
H.ok(not rawequal(watched, other), "rawequal ignores __eq")
H.ok(rawequal("a", "a"), "equal strings")
H.err("bad argument #2 to 'rawequal' (value expected)", function() local x = rawequal(1) end)
H.err("bad argument #1 to 'rawget' (table expected, got string)", function() local x = rawget("s", 1) end)
H.err("bad argument #2 to 'rawget' (value expected)", function() local x = rawget({}) end)
H.err("bad argument #3 to 'rawset' (value expected)", function() rawset({}, 1) end)

-- Iteration.
local seen, count = {}, 0
for k, v in pairs({a = 1, b = 2, 3}) do seen[k] = v; count = count + 1 end
H.eq(count, 3, "pairs visits every entry")
H.ok(seen.a == 1 and seen.b == 2 and seen[1] == 3, "pairs keys and values")
local f, s, init = pairs({})
H.eq(type(f), "function", "pairs returns its step function")
H.list(H.pack(f({5})), {1, 5}, "the step function is next")
H.eq(init, nil)
local sum = 0
for i, v in ipairs({10, 20, nil, 40}) do sum = sum + i * v end
H.eq(sum, 10 + 40, "ipairs stops at the first nil")
local step, _, zero = ipairs({})
H.eq(zero, 0)
H.list(H.pack(step({5}, 0)), {1, 5}, "ipairs step")
H.list(H.pack(step({5}, 1)), {n = 0}, "ipairs step at the end")
do  -- pairs and ipairs do not look up the global next
  local saved = next
  next = nil
  local n = 0
  for _ in pairs({1, 2}) do n = n + 1 end
  next = saved
  H.eq(n, 2)
end
H.eq(next({}), nil)
H.list(H.pack(next({7})), {1, 7})
H.err("bad argument #1 to 'next' (table expected, got no value)", function() local x = next() end)
H.err("bad argument #1 to 'pairs' (table expected, got number)", function() local x = pairs(1) end)
H.err("bad argument #1 to 'ipairs' (table expected, got no value)", function() local x = ipairs() end)

-- newproxy.
local p0 = newproxy()
H.eq(type(p0), "userdata")
H.eq(getmetatable(p0), nil, "a plain proxy has no metatable")
H.eq(getmetatable(newproxy(false)), nil)
local p1 = newproxy(true)
local pmt = getmetatable(p1)
H.eq(type(pmt), "table", "newproxy(true) gets a metatable")
H.eq(getmetatable(newproxy(p1)), pmt, "a proxy shares its metatable")
H.ok(getmetatable(newproxy(true)) ~= pmt, "each newproxy(true) has its own")
H.err("bad argument #1 to 'newproxy' (boolean or proxy expected)", function() local x = newproxy({}) end)
H.err("bad argument #1 to 'newproxy' (boolean or proxy expected)", function() local x = newproxy(p0) end)

-- The collector.
local kb = collectgarbage("count")
H.eq(type(kb), "number")
H.ok(kb > 0, "some memory is in use")
H.eq(type(gcinfo()), "number")
H.eq(collectgarbage(), 0, "a full collection")
H.eq(collectgarbage("collect"), 0)
H.eq(type(collectgarbage("step")), "boolean")
local oldpause = collectgarbage("setpause", 150)
H.eq(collectgarbage("setpause", oldpause), 150, "setpause returns the old value")
local oldmul = collectgarbage("setstepmul", 300)
H.eq(collectgarbage("setstepmul", oldmul), 300, "setstepmul returns the old value")
H.eq(collectgarbage("stop"), 0)
H.eq(collectgarbage("restart"), 0)
H.err("bad argument #1 to 'collectgarbage' (invalid option 'bogus')", function() collectgarbage("bogus") end)

-- Globals set by the library opening.
H.eq(_G._G, _G)
H.eq(_VERSION, "Lua 5.1")
local t1 = GetTickCount()
H.eq(type(t1), "number")
H.ok(GetTickCount() >= t1, "the tick counter does not go back")
