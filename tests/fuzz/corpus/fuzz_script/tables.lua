local t = {5, 3, 9, 1, x = 1, [1.5] = 2, [true] = 3}
table.insert(t, 4) table.insert(t, 1, 0) table.remove(t, 2)
table.sort(t, function(a, b) return a > b end)
local keys = 0 for k, v in pairs(t) do keys = keys + 1 end
for i, v in ipairs(t) do keys = keys + v end
return table.concat(t, ","), #t, keys, table.maxn(t), next({}), rawlen and rawlen(t)
