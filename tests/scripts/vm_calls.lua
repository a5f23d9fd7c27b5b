-- Calls, returns, tail calls, varargs, closures and table constructors.

local function pack(...) return {n = select("#", ...), ...} end

-- Result adjustment.
do
  local function three() return 1, 2, 3 end
  local function none() end
  local a, b, c, d = three()
  assert(a == 1 and b == 2 and c == 3 and d == nil)
  local t = {three(), three()}
  assert(#t == 4 and t[1] == 1 and t[2] == 1 and t[4] == 3)
  assert(select("#", (three())) == 1)
  assert(select("#", none()) == 0 and select("#", none(), nil) == 2)
  local x, y = none()
  assert(x == nil and y == nil)
  local p = pack(three(), 10)
  assert(p.n == 2 and p[1] == 1 and p[2] == 10)
  -- results of a native function in the middle and at the end
  local s = pack(select(2, "a", "b", "c"))
  assert(s.n == 2 and s[1] == "b" and s[2] == "c")
end

-- Varargs: extra arguments, nils among them, and large counts.
do
  local function f(a, b, ...)
    local n = select("#", ...)
    return n, a, b, ...
  end
  local r = pack(f(1, 2, 3, 4, 5))
  assert(r.n == 6 and r[1] == 3 and r[2] == 1 and r[3] == 2 and r[4] == 3
         and r[6] == 5)
  r = pack(f(1))
  assert(r.n == 3 and r[1] == 0 and r[2] == 1 and r[3] == nil)
  r = pack(f(nil, nil, nil, nil))
  assert(r.n == 5 and r[1] == 2)
  local function first(...) local a = ... return a end
  assert(first() == nil and first(7, 8) == 7)
  local function count(...) return select("#", ...) end
  local function mid(...) return count(..., "end") end
  assert(mid(1, 2, 3) == 2 and mid() == 2)
  local function all(...) return ... end
  local big = {}
  for i = 1, 500 do big[i] = i end
  local back = pack(all(unpack(big)))
  assert(back.n == 500 and back[500] == 500 and back[1] == 1)
  local function fixed(...)
    local a, b, c = ...
    return a, b, c
  end
  local q = pack(fixed(1))
  assert(q.n == 3 and q[1] == 1 and q[2] == nil)
  local function build(...) return {...} end
  assert(#build(1, 2, 3) == 3)
end

-- Tail calls reuse the frame: deep tail recursion runs in constant space,
-- ordinary recursion hits the frame limit.
do
  local function loop(n, acc)
    if n == 0 then return acc end
    return loop(n - 1, acc + 1)
  end
  assert(loop(1000000, 0) == 1000000)

  local is_even, is_odd
  function is_even(n) if n == 0 then return true end return is_odd(n - 1) end
  function is_odd(n) if n == 0 then return false end return is_even(n - 1) end
  assert(is_even(300001) == false and is_odd(300001) == true)

  -- tail calls into varargs functions and native functions
  local function va(...) local n = ... if n == 0 then return "va" end
    return va(n - 1, "pad", "pad") end
  assert(va(100000) == "va")
  local function to_native(...) return select("#", ...) end
  assert(to_native(1, 2, 3) == 3)
  local function tail_native() return tostring(12) end
  assert(tail_native() == "12")

  local function deep(n) if n == 0 then return 0 end return 1 + deep(n - 1) end
  assert(deep(15000) == 15000)
  local ok, msg = pcall(deep, 50000)
  assert(not ok and string.find(msg, "stack overflow", 1, true), msg)
  -- still usable afterwards
  assert(deep(100) == 100)
end

-- Method calls and calls through fields.
do
  local obj = {v = 3}
  function obj:get(k) return self.v * k end
  function obj.static(k) return k + 1 end
  assert(obj:get(2) == 6 and obj.static(1) == 2)
  local counter = {n = 0}
  function counter:inc() self.n = self.n + 1 return self end
  counter:inc():inc():inc()
  assert(counter.n == 3)
end

-- Closures: one variable per loop iteration, shared cells between
-- closures of the same activation, cells surviving their frame.
do
  local fns = {}
  for i = 1, 3 do fns[i] = function() return i end end
  assert(fns[1]() == 1 and fns[2]() == 2 and fns[3]() == 3)

  local gens = {}
  for _, v in ipairs({"a", "b"}) do gens[#gens + 1] = function() return v end end
  assert(gens[1]() == "a" and gens[2]() == "b")

  local ws = {}
  local j = 0
  while j < 3 do
    j = j + 1
    local captured = j * 10
    ws[j] = function() captured = captured + 1 return captured end
  end
  assert(ws[1]() == 11 and ws[1]() == 12 and ws[2]() == 21 and ws[3]() == 31)

  local function make()
    local n = 0
    local function inc() n = n + 1 return n end
    local function get() return n end
    return inc, get
  end
  local inc, get = make()
  inc() inc()
  assert(get() == 2)
  local inc2, get2 = make()
  inc2()
  assert(get2() == 1 and get() == 2)

  -- a closure changing the loop body's copy of the control variable
  local seen = {}
  for i = 1, 3 do
    local bump = function() i = i + 10 end
    bump()
    seen[#seen + 1] = i
  end
  assert(seen[1] == 11 and seen[2] == 12 and seen[3] == 13)

  -- nested capture through an intermediate function
  local function outer()
    local x = 1
    return function()
      return function() x = x + 1 return x end
    end
  end
  local mid = outer()
  local f1, f2 = mid(), mid()
  assert(f1() == 2 and f2() == 3)

  -- upvalue closed on error unwinding keeps its last value
  local keep
  pcall(function()
    local v = "before"
    keep = function() return v end
    v = "after"
    error("x")
  end)
  assert(keep() == "after")
end

-- Table constructors: list parts over several blocks, the long block form
-- and an open call at the end.
do
  local function three() return 1, 2, 3 end
  local t = {three(), three()}
  assert(#t == 4)
  local items = {}
  for i = 1, 120 do items[i] = tostring(i) end
  local t2 = assert(loadstring("return {" .. table.concat(items, ",") .. "}"))()
  assert(#t2 == 120 and t2[120] == 120 and t2[51] == 51)
  local n = 26000  -- more than 511 blocks of 50
  local src = "return {" .. string.rep("7,", n - 1) .. "8}"
  local t3 = assert(loadstring(src))()
  assert(#t3 == n and t3[n] == 8 and t3[n - 1] == 7 and t3[25551] == 7)
  local t4 = {x = 1, 2, y = 3, 4, three()}
  assert(t4.x == 1 and t4.y == 3 and t4[1] == 2 and t4[2] == 4 and t4[5] == 3)
end

-- Coroutines: a yield from a nested script call resumes every frame above.
do
  local co = coroutine.wrap(function(a)
    local function inner(x)
      local got = coroutine.yield(x + 1)
      return got * 2
    end
    local r = inner(a)
    local again = coroutine.yield(r)
    return again .. "!"
  end)
  assert(co(1) == 2)
  assert(co(5) == 10)
  assert(co("end") == "end!")
end

print("vm_calls ok")
