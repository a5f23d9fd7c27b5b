-- Run-time error messages: the position prefix and the naming of the
-- offending value (global, local, field, method, upvalue) by tracing the
-- code that produced it.

local function run(code)
  local f = assert(loadstring(code, "=t"))
  local ok, msg = pcall(f)
  assert(not ok, "no error from: " .. code)
  return msg
end

local cases = {
  -- call errors
  {"f()", "t:1: attempt to call global 'f' (a nil value)"},
  {"local t = {} t.go()", "t:1: attempt to call field 'go' (a nil value)"},
  {"local s = {} s:m()", "t:1: attempt to call method 'm' (a nil value)"},
  {"local g = 1 g()", "t:1: attempt to call local 'g' (a number value)"},
  {"local u; (function() u() end)()",
   "t:1: attempt to call upvalue 'u' (a nil value)"},
  {"('x')()", "t:1: attempt to call a string value"},
  -- index errors
  {"local t; return t.x", "t:1: attempt to index local 't' (a nil value)"},
  {"local a = {} return a.b.c",
   "t:1: attempt to index field 'b' (a nil value)"},
  {"return undefined_global.x",
   "t:1: attempt to index global 'undefined_global' (a nil value)"},
  {"local u; return (function() return u.x end)()",
   "t:1: attempt to index upvalue 'u' (a nil value)"},
  {"local function f() end return f().x", "t:1: attempt to index a nil value"},
  {"local t = 5; t.x = 1", "t:1: attempt to index local 't' (a number value)"},
  {"local s; s:m()", "t:1: attempt to index local 's' (a nil value)"},
  {"local o = {} o.p:m()", "t:1: attempt to index field 'p' (a nil value)"},
  {"local a = {} a.b.c = 1", "t:1: attempt to index field 'b' (a nil value)"},
  -- arithmetic, length and concatenation
  {"local x = {} return x + 1",
   "t:1: attempt to perform arithmetic on local 'x' (a table value)"},
  {"local x = {} return 1 - x",
   "t:1: attempt to perform arithmetic on local 'x' (a table value)"},
  {"return 'abc' * 2", "t:1: attempt to perform arithmetic on a string value"},
  {"local t = {} return -t.v",
   "t:1: attempt to perform arithmetic on field 'v' (a nil value)"},
  {"local n return #n", "t:1: attempt to get length of local 'n' (a nil value)"},
  {"local n = 5 return #n",
   "t:1: attempt to get length of local 'n' (a number value)"},
  {"local t = {} return 'x' .. t",
   "t:1: attempt to concatenate local 't' (a table value)"},
  {"local t = {} return t .. 'x'",
   "t:1: attempt to concatenate local 't' (a table value)"},
  {"local t = {} return 'a' .. t.k .. 'b'",
   "t:1: attempt to concatenate field 'k' (a nil value)"},
  -- comparisons
  {"return 1 < '2'", "t:1: attempt to compare number with string"},
  {"return {} < {}", "t:1: attempt to compare two table values"},
  {"return {} <= {}", "t:1: attempt to compare two table values"},
  {"return 'a' < coroutine.create(function() end)",
   "t:1: attempt to compare string with thread"},
  {"return nil > 1", "t:1: attempt to compare number with nil"},
  -- numeric for
  {"for i = {}, 2 do end", "t:1: 'for' initial value must be a number"},
  {"for i = 1, {} do end", "t:1: 'for' limit must be a number"},
  {"for i = 1, 2, {} do end", "t:1: 'for' step must be a number"},
  {"for i = {}, {}, {} do end", "t:1: 'for' initial value must be a number"},
  {"for i = 1, 'x' do end", "t:1: 'for' limit must be a number"},
}

for _, case in ipairs(cases) do
  local msg = run(case[1])
  assert(msg == case[2],
         "for: " .. case[1] .. "\n  got:      " .. tostring(msg) ..
         "\n  expected: " .. case[2])
end

-- The line in the prefix is the line of the failing instruction.
do
  local msg = run("local a = 1\nlocal b = 2\n\nreturn a + {}\n")
  assert(msg == "t:4: attempt to perform arithmetic on a table value", msg)
end

-- Messages from a string chunk name carry the chunk text as label.
do
  local ok, msg = pcall(assert(loadstring("x.y = 1")))
  assert(not ok and msg ==
         "[string \"x.y = 1\"]:1: attempt to index global 'x' (a nil value)",
         msg)
end

-- A value that is not in a register of the failing frame has no name.
do
  local mt = {__index = function(t, k) return nil + k end}
  local ok, msg = pcall(function() return setmetatable({}, mt).x end)
  assert(not ok and string.find(msg, "attempt to perform arithmetic on a nil value",
                                1, true), msg)
end

-- Errors inside metamethods propagate unchanged.
do
  local t = setmetatable({}, {__add = function() error("custom", 0) end})
  local ok, msg = pcall(function() return t + 1 end)
  assert(not ok and msg == "custom", msg)
  local ok2, val = pcall(function()
    return setmetatable({}, {__index = function() error({code = 7}) end}).k
  end)
  assert(not ok2 and type(val) == "table" and val.code == 7)
end

print("vm_errors ok")
