-- String building: pieces collected in a table and joined, plus sub/byte.
local total = 0
for rep = 1, 20 do
  local parts = {}
  for i = 1, 50000 do parts[#parts + 1] = tostring(i) .. "," end
  local s = table.concat(parts)
  for i = 1, #s, 97 do total = total + s:byte(i) + #s:sub(i, i + 3) end
end
print(total)
