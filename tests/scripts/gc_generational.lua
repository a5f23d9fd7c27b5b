-- Generational collection: objects created after a collection and stored
-- into older ones must survive the minor collections that follow, weak
-- tables and finalizers see the young die, and the old die in a major
-- collection.  Built with the sanitizers, a lost object is a use after
-- free; otherwise its contents give it away.
local H = dofile("helper.lua")

-- (Testing builds may start generational already.)
local initial = collectgarbage("generational")
H.ok(initial == "incremental" or initial == "generational", "mode before")
H.eq(collectgarbage("generational"), "generational", "mode kept")

-- In generational mode a step is one minor collection.
local function minors(n)
  for _ = 1, n or 3 do H.eq(collectgarbage("step"), true, "step ends") end
end

-- Young garbage, so that the allocation checks run collections too.
local function churn(n)
  local t
  for i = 1, n or 2000 do t = {i, tostring(i)} end
  return t
end

-- Something old: survives a full collection before the case stores into
-- it.  The cases reach it through the old anchor A only, never through a
-- local, so that nothing but the barriers tells a minor collection about
-- what it refers to (a stack is traversed in every collection).
local A
local function aged(v)
  A = {v = v}
  collectgarbage()
end

local function young(n)
  return {n = n, s = "young" .. n}
end

local function intact(t, n, what)
  H.eq(type(t), "table", what)
  H.eq(t.n, n, what)
  H.eq(t.s, "young" .. n, what)
end

local cases = {
  {"table field", function()
    aged({})
    A.v.x = young(1)
    minors() churn()
    intact(A.v.x, 1, "field")
  end},
  {"array slot and rawset", function()
    aged({1, 2, 3})
    A.v[2] = young(2)
    rawset(A.v, 4, young(3))
    table.insert(A.v, 1, young(4))
    minors() churn()
    intact(A.v[3], 2, "slot")
    intact(A.v[5], 3, "rawset")
    intact(A.v[1], 4, "insert")
  end},
  {"table key", function()
    aged({})
    A.v[young(5)] = true
    minors() churn()
    local n = 0
    for key in pairs(A.v) do intact(key, 5, "key") n = n + 1 end
    H.eq(n, 1, "keys")
  end},
  {"string keys and values", function()
    aged({})
    for i = 1, 500 do A.v["key" .. i] = "value" .. i end
    minors(5) churn(5000)
    for i = 1, 500 do H.eq(A.v["key" .. i], "value" .. i, "string " .. i) end
  end},
  {"closed upvalue", function()
    local function make()
      local up
      return {get = function() return up end, set = function(v) up = v end}
    end
    aged(make())
    A.v.set(young(6))
    minors() churn()
    intact(A.v.get(), 6, "upvalue")
  end},
  {"open upvalue of an old coroutine", function()
    aged(coroutine.wrap(function()
      local v = 0
      local function get() return v end
      coroutine.yield(get)
      v = young(7)
      coroutine.yield()
      minors() churn()
      coroutine.yield()
      return get
    end))
    A.get = A.v()
    A.v()
    minors() churn()
    A.v()
    intact(A.v()(), 7, "open upvalue")
  end},
  {"upvalue closed after a collection", function()
    aged(coroutine.wrap(function()
      local v = young(22)
      A.get = function() return v end
      coroutine.yield()
    end))
    A.v()  -- the cell of v is open while the coroutine waits
    collectgarbage()
    A.v()  -- returns: the old cell closes
    minors() churn()
    intact(A.get(), 22, "closed cell")
  end},
  {"coroutine stack", function()
    aged(coroutine.create(function(a)
      local keep = a
      local b = coroutine.yield()
      minors() churn()
      coroutine.yield()
      return keep, b
    end))
    coroutine.resume(A.v, young(8))
    minors() churn()
    coroutine.resume(A.v, young(9))
    local ok, a, b = coroutine.resume(A.v)
    H.ok(ok, "resumed")
    intact(a, 8, "argument")
    intact(b, 9, "resume value")
  end},
  {"metatable and environment of a userdata", function()
    aged(newproxy(true))
    debug.setmetatable(A.v, {__index = young(10)})
    debug.setfenv(A.v, young(11))
    minors() churn()
    intact(getmetatable(A.v).__index, 10, "metatable")
    intact(debug.getfenv(A.v), 11, "environment")
  end},
  {"environment of a function", function()
    aged(loadstring("return marker"))
    setfenv(A.v, {marker = young(12)})
    minors() churn()
    intact(A.v(), 12, "environment")
  end},
  {"metatable of a type", function()
    local saved = debug.getmetatable(true)
    aged(nil)
    debug.setmetatable(true, {__index = young(13)})
    minors() churn()
    intact(debug.getmetatable(true).__index, 13, "type metatable")
    debug.setmetatable(true, saved)
  end},
  {"functions loaded after a collection", function()
    aged({})
    for i = 1, 50 do
      A.v[i] = loadstring("return 'chunk" .. i .. "', {" .. i .. "}")
    end
    minors() churn()
    for i = 1, 50 do
      local s, t = A.v[i]()
      H.eq(s, "chunk" .. i, "constant")
      H.eq(t[1], i, "table")
    end
  end},
  {"weak values", function()
    aged(setmetatable({}, {__mode = "v"}))
    local kept = young(14)
    A.v.kept = kept
    A.v.lost = young(15)
    minors()
    intact(A.v.kept, 14, "reachable young")
    H.eq(A.v.lost, nil, "unreachable young")
    A.v.old = A  -- old, unreachable once A changes: stays until a major
    A = {v = A.v}
    collectgarbage()
    H.eq(A.v.old, nil, "unreachable old after a major")
    intact(A.v.kept, 14, "still reachable")
  end},
  {"weak keys", function()
    aged(setmetatable({}, {__mode = "k"}))
    local kept = young(16)
    A.v[kept] = 1
    A.v[young(17)] = 2
    minors()
    local n = 0
    for k, v in pairs(A.v) do
      intact(k, 16, "key") H.eq(v, 1, "value") n = n + 1
    end
    H.eq(n, 1, "entries")
  end},
  {"finalizers", function()
    local ran = {}
    local function proxy(name)
      local p = newproxy(true)
      getmetatable(p).__gc = function() ran[#ran + 1] = name end
      return p
    end
    aged(proxy("old"))
    proxy("young")
    minors()
    H.list(ran, {"young"}, "young finalized by a minor collection")
    A = nil
    collectgarbage()
    H.list(ran, {"young", "old"}, "old finalized by a major collection")
  end},
  {"resurrection by a finalizer", function()
    aged({})
    do
      local p = newproxy(true)
      getmetatable(p).__gc = function(u) A.v.back = {u, young(18)} end
    end
    minors() churn()
    minors()
    intact(A.v.back[2], 18, "stored by the finalizer")
    H.eq(type(A.v.back[1]), "userdata", "resurrected")
  end},
  -- An object becomes old at its second minor collection; what it was
  -- given while young may stay young then, and the next one must find it.
  {"young child of a table made old", function()
    local t = {}
    minors(1)
    t.child = young(23)
    minors(1)
    minors(2) churn()
    intact(t.child, 23, "child")
  end},
  {"young environment of a function made old", function()
    local f = loadstring("return marker")
    minors(1)
    setfenv(f, {marker = young(24)})
    minors(3) churn()
    intact(f(), 24, "environment")
  end},
  {"old table written to again after a minor collection", function()
    aged({})
    A.v.a = young(25)
    minors(1)
    A.v.b = young(26)
    minors(3) churn()
    intact(A.v.a, 25, "first store")
    intact(A.v.b, 26, "second store")
  end},
  {"young metatable of a userdata", function()
    local u = newproxy(true)
    getmetatable(u).x = young(27)
    minors(3) churn()
    intact(getmetatable(u).x, 27, "metatable field")
  end},
  {"young coroutines and weak tables through minor collections", function()
    local cos = {}
    local weak = setmetatable({}, {__mode = "k"})
    for i = 1, 20 do
      cos[i] = coroutine.wrap(function(v)
        local keep = v
        local w = coroutine.yield()
        return keep, w
      end)
      cos[i](young(100 + i))
      weak[cos[i]] = young(200 + i)
      minors(1)
    end
    minors(3) churn()
    for i = 1, 20 do
      intact(weak[cos[i]], 200 + i, "weak-keyed value")
      local keep, w = cos[i](young(300 + i))
      intact(keep, 100 + i, "stack slot")
      intact(w, 300 + i, "resume value")
    end
  end},
  {"switching modes", function()
    aged({})
    A.v.a = young(19)
    H.eq(collectgarbage("incremental"), "generational", "to incremental")
    A.v.b = young(20)
    churn(20000)
    H.eq(collectgarbage("generational"), "incremental", "back")
    A.v.c = young(21)
    minors() churn()
    intact(A.v.a, 19, "a")
    intact(A.v.b, 20, "b")
    intact(A.v.c, 21, "c")
  end},
}

for _, case in ipairs(cases) do
  local ok, err = pcall(case[2])
  if not ok then error(case[1] .. ": " .. tostring(err), 0) end
end

-- Garbage is reclaimed while allocating: young garbage by minor
-- collections, old garbage by the major ones that growth brings.
collectgarbage()
local base = collectgarbage("count")
local peak = base
local keep = {}
for round = 1, 40 do
  keep[round % 4] = {}
  for i = 1, 2000 do keep[round % 4][i] = {i} end
  churn(3000)
  peak = math.max(peak, collectgarbage("count"))
end
H.ok(peak < base + 8192, "peak " .. peak .. " KB over base " .. base .. " KB")
keep = nil
collectgarbage()
H.ok(collectgarbage("count") < base + 64, "memory back after a major")

H.eq(collectgarbage(initial), "generational", "mode restored")
