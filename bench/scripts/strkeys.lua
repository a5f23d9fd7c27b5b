local t, keys = {}, {}
for i = 1, 200000 do keys[i] = "key" .. i end
local hits = 0
for rep = 1, 10 do
  for i = 1, #keys do t[keys[i]] = i end
  for i = 1, #keys do if t[keys[i]] == i then hits = hits + 1 end end
end
print(hits)
