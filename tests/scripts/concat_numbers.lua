-- Numbers joined by concatenation give the text tostring gives them, in
-- every position of a run of operands and next to strings of any length.
local H = require("helper")

local values = {0, -0, 1, -1, 7, 123456, -2147483648, 1e14 - 1, 1e14, 1e15,
  2^53, 0.1, 1 / 3, -2.5, 1e-300, -1e300, 1 / 0, -1 / 0, 0 / 0}
local long = string.rep("x", 1000)
for _, v in ipairs(values) do
  local t = tostring(v)
  H.eq(v .. "", t, "number then empty string")
  H.eq("" .. v, t, "empty string then number")
  H.eq("<" .. v .. ">", "<" .. t .. ">", "number between strings")
  H.eq(v .. v .. v, t .. t .. t, "numbers only")
  H.eq(long .. v .. long, long .. t .. long, "number between long strings")
end

-- A run of many operands, numbers and strings alternating.
local a, b, c, d = 1, "b", 2.5, "d"
H.eq(a .. b .. c .. d .. a .. b .. c .. d .. -0 .. 1e100,
     "1b2.5d1b2.5d" .. tostring(-0) .. "1e+100", "long mixed run")

-- The interned result is the same string as the one built from tostring.
local t = {}
for i = 1, 100 do t["k" .. i] = i end
for i = 1, 100 do H.eq(t["k" .. tostring(i)], i, "key built from a number") end
print("ok")
