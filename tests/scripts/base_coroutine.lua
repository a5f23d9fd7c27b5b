-- The coroutine table: statuses, resume and yield, wrap, and the messages.
local H = dofile("helper.lua")

H.eq(coroutine.running(), nil, "the main thread is not a coroutine")

-- Values travel both ways through resume and yield.
local co = coroutine.create(function(a, b)
  H.eq(coroutine.status(coroutine.running()), "running")
  local c = coroutine.yield(a + b, "first")
  local d, e = coroutine.yield(c * 2)
  return d .. e
end)
H.eq(type(co), "thread")
H.eq(coroutine.status(co), "suspended", "not started")
H.list(H.pack(coroutine.resume(co, 1, 2)), {true, 3, "first"})
H.eq(coroutine.status(co), "suspended", "after a yield")
H.list(H.pack(coroutine.resume(co, 10)), {true, 20})
H.list(H.pack(coroutine.resume(co, "x", "y")), {true, "xy"})
H.eq(coroutine.status(co), "dead", "after returning")
H.list(H.pack(coroutine.resume(co)), {false, "cannot resume dead coroutine"})

-- A coroutine that resumed another is "normal"; neither it nor the running
-- one can be resumed.
local outer
local inner = coroutine.create(function()
  H.eq(coroutine.status(outer), "normal")
  H.list(H.pack(coroutine.resume(outer)), {false, "cannot resume normal coroutine"})
  H.list(H.pack(coroutine.resume(coroutine.running())),
         {false, "cannot resume running coroutine"})
  return "inner done"
end)
outer = coroutine.create(function()
  return coroutine.resume(inner)
end)
H.list(H.pack(coroutine.resume(outer)), {true, true, "inner done"})

-- An error kills the coroutine and comes back as the error value.
local t = {}
co = coroutine.create(function() error(t) end)
H.list(H.pack(coroutine.resume(co)), {false, t})
H.eq(coroutine.status(co), "dead", "after an error")
co = coroutine.create(function() error("oops") end); local ok, msg = coroutine.resume(co); H.eq(msg, H.where() .. "oops", "position inside the coroutine")

-- wrap resumes on every call and raises the errors, with the caller's
-- position in front of text.
local gen = coroutine.wrap(function(n)
  for i = 1, n do coroutine.yield(i) end
  return "end"
end)
H.eq(gen(2), 1)
H.eq(gen(), 2)
H.eq(gen(), "end")
H.err("cannot resume dead coroutine", function() gen() end)
H.err(H.where() .. "bad", function() coroutine.wrap(function() error("bad") end)() end)
local v = {}
ok, msg = pcall(coroutine.wrap(function() error(v) end))
H.ok(not ok and msg == v, "wrap passes a non-text error value unchanged")

-- Argument errors.
H.err("bad argument #1 to 'create' (Lua function expected)", function() local x = coroutine.create(print) end)
H.err("bad argument #1 to 'create' (Lua function expected)", function() local x = coroutine.create(nil) end)
H.err("bad argument #1 to 'resume' (coroutine expected)", function() local x = coroutine.resume({}) end)
H.err("bad argument #1 to 'status' (coroutine expected)", function() local x = coroutine.status(1) end)
H.err("bad argument #1 to 'wrap' (Lua function expected)", function() local x = coroutine.wrap(print) end)

-- Many values through one resume.
co = coroutine.create(function(...) return ... end)
local many = {}
for i = 1, 200 do many[i] = i end
local res = H.pack(coroutine.resume(co, unpack(many)))
H.eq(res.n, 201, "200 values and the status")
H.eq(res[201], 200)
