-- The bitwise operators on 32-bit values: truncation toward zero, results
-- read as unsigned, shift counts taken modulo 32.  Each case runs once with
-- operands in registers (the interpreter) and once as literal text (folded
-- by the compiler); both must agree.

local ops = {
  ["&"] = function(a, b) return a & b end,
  ["|"] = function(a, b) return a | b end,
  ["^^"] = function(a, b) return a ^^ b end,
  ["<<"] = function(a, b) return a << b end,
  [">>"] = function(a, b) return a >> b end,
}

-- {left text, operator, right text, expected}
local cases = {
  {"5", "&", "3", 1},
  {"-1", "&", "0xff", 255},
  {"1", "<<", "32", 1},
  {"1", "<<", "31", 2147483648},
  {"1", "<<", "33", 2},
  {"1", "<<", "-1", 2147483648},
  {"-1", ">>", "1", 2147483647},
  {"-1", ">>", "28", 15},
  {"2^40", "|", "0", 0},
  {"2^40 + 7", "|", "0", 7},
  {"2^32 + 5", ">>", "0", 5},
  {"3.7", "|", "0", 3},
  {"-3.7", "|", "0", 4294967293},
  {"2.9", "&", "3", 2},
  {"0xF0", "|", "0x0F", 255},
  {"5", "^^", "3", 6},
  {"-1", "^^", "0", 4294967295},
  {"0x80000000", "|", "0", 2147483648},
  {"-2^63", "|", "1", 1},
  {"2^63", "|", "1", 1},
  {"2^64", "|", "0", 0},
}

for _, c in ipairs(cases) do
  local text = "(" .. c[1] .. ") " .. c[2] .. " (" .. c[3] .. ")"
  local folded = assert(loadstring("return " .. text))()
  local a = assert(loadstring("return " .. c[1]))()
  local b = assert(loadstring("return " .. c[3]))()
  local run = ops[c[2]](a, b)
  assert(run == c[4], text .. " gave " .. tostring(run))
  assert(folded == c[4], text .. " folded to " .. tostring(folded))
end

-- Infinities and NaN truncate to 0.
do
  local inf, nan = 1 / 0, 0 / 0
  assert((inf | 0) == 0 and (-inf | 0) == 0 and (nan | 0) == 0)
  assert((1 << nan) == 1)
end

-- Results are never negative and stay integral.
do
  local x = 0
  for i = 0, 31 do x = x | (1 << i) end
  assert(x == 4294967295 and x > 0)
  assert(((-5) & -1) == 4294967291)
end

-- Operands must be numbers: no string coercion, no metamethods.
do
  local function fails(f, culprit)
    local ok, msg = pcall(f)
    assert(not ok and string.find(msg,
           "attempt to perform arithmetic on " .. culprit, 1, true), msg)
  end
  fails(function() return "10" & 1 end, "a string value")
  fails(function() return 1 | "10" end, "a string value")
  fails(function() local t = {} return t << 1 end, "local 't' (a table value)")
  fails(function() local n return 1 >> n end, "local 'n' (a nil value)")
  local mt = {__add = function() return 0 end}
  fails(function() return setmetatable({}, mt) ^^ 1 end, "a table value")
end

print("vm_bitwise ok")
