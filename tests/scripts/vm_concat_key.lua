-- Lookups whose key is made by a concatenation, t[a .. b], which find the
-- key by its text: present, absent and emptied keys, __index, hooks,
-- errors and every other kind of operand behave as for any other key.
local H = dofile("helper.lua")

local T = setmetatable({}, {__concat = function(_, b) return "k" .. b end})
local known = "q7"  -- a string with this text exists, but is no key

-- {description, lookup, expected}
local cases = {
  {"absent key", function() local t = {} return t["m" .. 1] end, nil},
  {"absent key into a local", function()
     local t, v = {}, 1
     v = t["m" .. 2]
     return v
   end, nil},
  {"present key", function() local t = {k5 = "v"} return t["k" .. 5] end, "v"},
  {"present key with false", function() local t = {k1 = false} return t["k" .. 1] end, false},
  {"text interned but no key", function() local t = {} return t["q" .. 7] end, nil},
  {"several operands and numbers",
   function() local t = {a1b2_5 = true, ["a1b2.5"] = 3} return t["a" .. 1 .. "b" .. 2.5] end, 3},
  {"__index function sees the key",
   function()
     local t = setmetatable({}, {__index = function(_, k) return "got " .. k end})
     return t["x" .. 9]
   end, "got x9"},
  {"__index table",
   function() return setmetatable({}, {__index = {z1 = 1}})["z" .. 1] end, 1},
  {"wide-string key", function() local t = {[L"ab"] = 4} return t[L"a" .. L"b"] end, 4},
  {"__concat operand", function() local t = {k5 = 6} return t[T .. 5] end, 6},
  {"string receiver", function() return ("abc")["le" .. "n"] end, string.len},
  {"key kept in a local", function()
     local t = {}
     local k = "p" .. 3
     t[k] = k
     return t["p" .. 3]
   end, "p3"},
}
for _, c in ipairs(cases) do H.eq(c[2](), c[3], c[1]) end
H.eq(known, "q7", "the interned text")

-- An __index added after a lookup found none is seen by the next one.
do
  local mt = {}
  local t = setmetatable({}, mt)
  H.eq(t["a" .. 1], nil, "before __index")
  mt.__index = function(_, k) return k end
  H.eq(t["a" .. 1], "a1", "after __index")
end

-- A key absent at first is found once it has been stored, and is absent
-- again once emptied, also after a collection has let the key go.
do
  local t = {}
  for i = 1, 100 do H.eq(t["n" .. i], nil, "absent " .. i) end
  for i = 1, 100 do t["n" .. i] = i end
  for i = 1, 100 do H.eq(t["n" .. i], i, "stored " .. i) end
  for i = 1, 100, 2 do t["n" .. i] = nil end
  for i = 1, 100 do H.eq(t["n" .. i], i % 2 == 0 and i or nil, "emptied " .. i) end
  collectgarbage()
  for i = 1, 100 do H.eq(t["n" .. i], i % 2 == 0 and i or nil, "collected " .. i) end
end

-- A count hook sees the lookup of an absent key as any other instruction.
do
  local t = {k5 = true}
  local function count(f)
    local n = 0
    debug.sethook(function() n = n + 1 end, "", 1)
    f()
    debug.sethook()
    return n
  end
  -- (t is a local, so that the key is made where the result goes)
  local absent = count(function() local t = t if t["m" .. 1] then end end)
  local present = count(function() local t = t if t["k" .. 5] then end end)
  H.eq(absent, present, "instructions counted")
end

-- Operands that cannot be joined are still reported.
H.err("attempt to concatenate a table value", function() local t = {} return t["a" .. {}] end)
H.err("attempt to concatenate a nil value", function() local t = {} return t[nil .. "a"] end)
H.err("attempt to index local 't' (a nil value)", function() local t return t["a" .. 1] end)
print("ok")
