-- 500k distinct string keys: insert, look up hits and misses, iterate.
local N = 500000
local t = {}
for i = 1, N do t["k" .. i] = i end
local hits, misses = 0, 0
for i = 1, N do
  if t["k" .. i] == i then hits = hits + 1 end
  if t["m" .. i] == nil then misses = misses + 1 end
end
local n, sum = 0, 0
for _, v in pairs(t) do
  n = n + 1
  sum = sum + v
end
print(hits, misses, n, sum)
