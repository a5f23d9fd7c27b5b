-- Traversals of one table that interleave, restart from an earlier key or
-- clear fields as they go all see every key once.
local H = require("helper")

local t = {}
for i = 1, 200 do t["s" .. i] = i end
for i = 1, 50 do t[i] = i end
t[{}] = true
t[3.5] = "x"

local function keys_of(tab)
  local seen, n = {}, 0
  for k in pairs(tab) do
    H.ok(not seen[k], "a key seen twice")
    seen[k] = true
    n = n + 1
  end
  return seen, n
end
local all, count = keys_of(t)
H.eq(count, 252, "keys in the table")

-- Two traversals side by side, each passing back its own last key.
local k1, k2 = next(t), next(t)
local n1, n2 = 0, 0
while k1 ~= nil or k2 ~= nil do
  if k1 ~= nil then n1 = n1 + 1; k1 = next(t, k1) end
  if k2 ~= nil then n2 = n2 + 1; k2 = next(t, k2) end
  if k2 ~= nil then n2 = n2 + 1; k2 = next(t, k2) end
end
H.eq(n1, count, "first traversal")
H.eq(n2, count, "second traversal")

-- Going back to a key returned earlier continues from there.
local order = {}
for k in pairs(t) do order[#order + 1] = k end
for i = 1, #order - 1, 37 do
  H.eq(next(t, order[i]), order[i + 1], "restart after key " .. i)
end

-- Clearing each field while traversing.
local cleared = 0
for k in pairs(t) do
  t[k] = nil
  cleared = cleared + 1
end
H.eq(cleared, count, "fields cleared")
H.eq(next(t), nil, "table empty")
H.ok(all["s1"] and all[50] and all[3.5], "kinds of keys")
print("ok")
