-- Metamethods reached from the interpreter: indexing chains, arithmetic,
-- comparison, concatenation, length and calls.

local function expect_error(f, text)
  local ok, msg = pcall(f)
  assert(not ok, "expected error: " .. text)
  assert(type(msg) == "string" and string.find(msg, text, 1, true),
         "got: " .. tostring(msg) .. "; expected: " .. text)
end

-- A chain of `hops` tables linked by "__index" (or "__newindex") values;
-- returns the first and the last table.
local function chain(hops, event)
  local first = {}
  local t = first
  for _ = 1, hops do
    local nxt = {}
    setmetatable(t, {[event] = nxt})
    t = nxt
  end
  return first, t
end

-- "__index" and "__newindex" chains: 99 hops work, 100 are a loop.
do
  local first, last = chain(99, "__index")
  last.x = "deep"
  assert(first.x == "deep")
  assert(first.missing == nil)

  first, last = chain(100, "__index")
  last.x = "too deep"
  expect_error(function() return first.x end, "loop in gettable")

  first, last = chain(99, "__newindex")
  first.y = 1
  assert(rawget(first, "y") == nil and rawget(last, "y") == 1)

  first, last = chain(100, "__newindex")
  expect_error(function() first.y = 1 end, "loop in settable")
end

-- Function metamethods for reads and writes, and existing keys bypassing
-- them.
do
  local log = {}
  local t = setmetatable({present = 1}, {
    __index = function(tt, k) log[#log + 1] = "get " .. k; return k .. "!" end,
    __newindex = function(tt, k, v)
      log[#log + 1] = "set " .. k
      rawset(tt, k, v * 2)
    end,
  })
  assert(t.present == 1)
  assert(t.abc == "abc!")
  t.present = 5      -- existing key: stored directly
  t.fresh = 10       -- new key: through __newindex
  assert(t.present == 5 and rawget(t, "fresh") == 20)
  t.fresh = 3        -- now existing
  assert(rawget(t, "fresh") == 3)
  assert(#log == 2 and log[1] == "get abc" and log[2] == "set fresh")
  -- integer keys take the same route
  local arr = setmetatable({10, 20}, {__index = function(_, k) return -k end})
  assert(arr[1] == 10 and arr[2] == 20 and arr[3] == -3 and arr[1.5] == -1.5)
end

-- Adding "__index" to a metatable after a failed lookup takes effect.
do
  local mt = {}
  local t = setmetatable({}, mt)
  assert(t.k == nil)
  mt.__index = {k = "now"}
  assert(t.k == "now")
  mt.__newindex = function(tt, k, v) rawset(tt, k, "via " .. v) end
  t.z = "mm"
  assert(rawget(t, "z") == "via mm")
end

-- Indexing a non-table goes through its type's metatable.
do
  expect_error(function() local n = 5; return n.x end, "attempt to index")
  assert(("abc"):len() == 3)
end

-- Arithmetic metamethods, with the table on either side; the left
-- operand's metamethod wins.
do
  local function tag(name)
    return function(a, b) return {name, a, b} end
  end
  local mt = {}
  for _, e in ipairs({"add", "sub", "mul", "div", "mod", "pow", "unm"}) do
    mt["__" .. e] = tag(e)
  end
  local v = setmetatable({}, mt)
  local ops = {
    {"add", function(a, b) return a + b end},
    {"sub", function(a, b) return a - b end},
    {"mul", function(a, b) return a * b end},
    {"div", function(a, b) return a / b end},
    {"mod", function(a, b) return a % b end},
    {"pow", function(a, b) return a ^ b end},
  }
  for _, op in ipairs(ops) do
    local r = op[2](v, 2)
    assert(r[1] == op[1] and r[2] == v and r[3] == 2, op[1])
    r = op[2]("3", v)
    assert(r[1] == op[1] and r[2] == "3" and r[3] == v, op[1])
  end
  local r = -v
  assert(r[1] == "unm" and r[2] == v and r[3] == v)

  local left = setmetatable({}, {__add = function() return "left" end})
  local right = setmetatable({}, {__add = function() return "right" end})
  assert(left + right == "left" and right + left == "right")
  assert(1 + right == "right")
end

-- Numeric strings are coerced before any metamethod is looked up.
do
  assert("10" + 1 == 11 and "3" * "4" == 12 and 10 - "0x10" == -6)
  assert(L"10" + 1 == 11 and -L"2" == -2)
  assert("7" % 4 == 3 and 2 ^ "3" == 8 and -"2" == -2)
  expect_error(function() return "abc" + 1 end, "perform arithmetic on")
end

-- Equality: identical values never call "__eq"; two tables call it only
-- when their metatables agree on the same function.
do
  local calls = 0
  local function eq() calls = calls + 1; return true end
  local a = setmetatable({}, {__eq = eq})
  local b = setmetatable({}, {__eq = eq})
  local c = setmetatable({}, {__eq = function() calls = calls + 1; return true end})
  assert(a == b and calls == 1)
  assert(not (a == c) and calls == 1)
  assert(a ~= c and calls == 1)
  assert(a == a and calls == 1)
  assert(not (a == 1) and calls == 1)  -- different types: no call
  local plain = setmetatable({}, {})
  assert(not (plain == setmetatable({}, {})))
  -- the result is reduced to a boolean
  local d = setmetatable({}, {__eq = function() return nil end})
  local e = setmetatable({}, getmetatable(d))
  assert((d == e) == false and (d ~= e) == true)
end

-- Order: "__lt", "__le", and "__le" falling back to "not (b < a)".
do
  local mt = {__lt = function(a, b) return a.v < b.v end}
  local function V(x) return setmetatable({v = x}, mt) end
  assert(V(1) < V(2) and not (V(2) < V(1)))
  assert(V(2) > V(1))
  assert(V(1) <= V(1) and V(1) <= V(2) and not (V(3) <= V(2)))
  assert(V(2) >= V(1))
  mt.__le = function() return "yes" end
  assert(V(9) <= V(1))
  -- the two operands must share the metamethod
  local other = setmetatable({v = 0}, {__lt = function() return true end})
  expect_error(function() return V(1) < other end,
               "attempt to compare two table values")
  expect_error(function() return V(1) < 1 end,
               "attempt to compare table with number")
end

-- Concatenation metamethods receive the operands unconverted.
do
  local seen
  local mt = {__concat = function(a, b)
    seen = {type(a), type(b)}
    return "cat"
  end}
  local t = setmetatable({}, mt)
  assert(t .. "x" == "cat" and seen[1] == "table" and seen[2] == "string")
  assert(5 .. t == "cat" and seen[1] == "number" and seen[2] == "table")
  -- in a longer chain the strings to the right are joined first
  assert("a" .. "b" .. t == "acat" and seen[1] == "string")
  assert(t .. 1 .. 2 == "cat" and seen[2] == "string")
end

-- Length: strings and tables are never overridden.
do
  local t = setmetatable({1, 2}, {__len = function() return 99 end})
  assert(#t == 2)
  assert(#"abc" == 3 and #L"abc" == 3 and #"" == 0 and #"a\0b" == 3)
  expect_error(function() local x = 5 return #x end, "get length of")
end

-- Calling a non-function through "__call".
do
  local callable = setmetatable({}, {__call = function(self, a, b)
    return self, a, b
  end})
  local s, a, b = callable(1, 2)
  assert(s == callable and a == 1 and b == 2)
  local function via_tail() return callable("t") end
  local s2, a2 = via_tail()
  assert(s2 == callable and a2 == "t")
  expect_error(function() local x = {} x() end, "attempt to call")
end

-- Reads of keys a table does not have, from tables with no hash part and
-- with one: nil without a metatable, the "__index" result with one.
do
  local echo = {__index = function(_, k) return k end}
  local keys = {3, 0, -1, 1.5, 2 ^ 40, "x", true, print}
  local tables = {
    {"empty", function() return {} end},
    {"array only", function() return {10, 20} end},
    {"array and hash", function() return {10, 20, y = 1} end},
  }
  for _, tc in ipairs(tables) do
    for _, k in ipairs(keys) do
      local t = tc[2]()
      assert(t[k] == nil, tc[1] .. ": raw miss of " .. tostring(k))
      setmetatable(t, echo)
      assert(t[k] == k, tc[1] .. ": __index for " .. tostring(k))
    end
  end
  local t = {10, 20}
  assert(t[1] == 10 and t[2] == 20)
end

print("vm_metamethods ok")
