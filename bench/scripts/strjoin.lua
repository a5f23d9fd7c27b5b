-- String building: formatted pieces joined, then pieces appended at the
-- border and joined.
local N = 800000
local parts = {}
for i = 1, N do parts[i] = string.format("%d:%.3f", i, i / 7) end
local s = table.concat(parts, ",")
local buf = {}
for i = 1, N do buf[#buf + 1] = "<" .. i .. ">" end
local s2 = table.concat(buf)
print(#s, #s2, s:sub(-12), s2:sub(-12))
