-- The table library apart from sort.
local H = dofile("helper.lua")

-- concat: {arguments, expected}.
local concat_cases = {
  {{{1, 2, 3}, ", "}, "1, 2, 3"},
  {{{}, "x"}, ""},
  {{{"a", "b"}}, "ab"},
  {{{"a", "b", "c"}, "-", 2, 2}, "b"},
  {{{"a", "b", "c"}, "", 3, 2}, ""},
  {{{"a", "b", "c"}, 0, 1, 3}, "a0b0c", "a numeric separator"},
  {{{[0] = "z", "a"}, "+", 0, 1}, "z+a"},
  {{{1.5, "x"}, ""}, "1.5x"},
}
for i, c in ipairs(concat_cases) do
  H.eq(table.concat(unpack(c[1], 1, 4)), c[2], c[3] or "concat case " .. i)
end
H.err("invalid value (table) at index 2 in table for 'concat'", function() local x = table.concat({1, {}, 3}) end)
H.err("invalid value (nil) at index 3 in table for 'concat'", function() local x = table.concat({1, 2}, "", 1, 3) end)
H.err("invalid value (wstring) at index 1 in table for 'concat'", function() local x = table.concat({L"w"}) end)
H.err("bad argument #1 to 'concat' (table expected, got no value)", function() local x = table.concat() end)
H.err("bad argument #2 to 'concat' (string expected, got table)", function() local x = table.concat({}, {}) end)

-- Results longer than a buffer's storage, built from few long or many
-- short pieces.
local words = {}
for i = 1, 100 do words[i] = "0123456789" end
local long = table.concat(words)
H.eq(#long, 1000, "100 pieces of 10 bytes")
H.eq(#table.concat(words, "--"), 1000 + 99 * 2, "with separators")
local bytes = {}
for i = 1, 3000 do bytes[i] = i % 10 end
local digits = table.concat(bytes)
H.eq(#digits, 3000, "3000 one-byte pieces")
H.eq(table.concat({digits, "|", long, "|", digits}), digits .. "|" .. long .. "|" .. digits,
     "pieces longer than the storage")
local nested = {}
for i = 1, 40 do nested[i] = long end
H.eq(#table.concat(nested, digits), 40 * 1000 + 39 * 3000, "long separators")

-- insert.
local t = {"a", "b"}
table.insert(t, "c")
H.list(t, {"a", "b", "c"})
table.insert(t, 1, "v")
H.list(t, {"v", "a", "b", "c"})
table.insert(t, 3, "m")
H.list(t, {"v", "a", "m", "b", "c"})
t = {"a", "b"}
table.insert(t, 5, "e")
H.ok(t[3] == nil and t[4] == nil and t[5] == "e", "insert beyond the end leaves a gap")
t = {}
table.insert(t, "only")
H.list(t, {"only"})
H.err("wrong number of arguments to 'insert'", function() table.insert({}) end)
H.err("wrong number of arguments to 'insert'", function() table.insert({}, 1, 2, 3) end)
H.err("bad argument #2 to 'insert' (number expected, got string)", function() table.insert({}, "x", 1) end)
H.err("bad argument #1 to 'insert' (table expected, got nil)", function() table.insert(nil, 1) end)

-- remove.
t = {"a", "b", "c"}
H.eq(table.remove(t, 1), "a")
H.list(t, {"b", "c"})
H.eq(table.remove(t), "c")
H.list(t, {"b"})
H.list(H.pack(table.remove({})), {n = 0}, "remove from an empty table")
H.list(H.pack(table.remove({1, 2}, 0)), {n = 0}, "position 0")
H.list(H.pack(table.remove({1, 2}, 3)), {n = 0}, "position past the end")
t = {1, 2, 3}
H.eq(table.remove(t, 2), 2)
H.list(t, {1, 3})
H.err("bad argument #1 to 'remove' (table expected, got string)", function() table.remove("x") end)

-- getn, setn and maxn.
H.eq(table.getn({1, 2, 3}), 3)
H.eq(table.getn({}), 0)
H.err("'setn' is obsolete", function() table.setn({}, 1) end)
H.err("bad argument #1 to 'setn' (table expected, got no value)", function() table.setn() end)
H.eq(table.maxn({[1.5] = true, [10] = true}), 10)
H.eq(table.maxn({}), 0)
H.eq(table.maxn({[-5] = 1, x = 2}), 0, "only positive numeric keys count")
H.eq(table.maxn({[2.5] = 1}), 2.5)
H.err("bad argument #1 to 'maxn' (table expected, got no value)", function() local x = table.maxn() end)

-- foreach and foreachi.
local sum = 0
H.eq(table.foreach({a = 1, b = 2}, function(k, v) sum = sum + v end), nil)
H.eq(sum, 3, "foreach visits every pair")
H.eq(table.foreach({a = 1}, function(k, v) return k .. v end), "a1",
     "foreach returns the first non-nil result")
local order = {}
table.foreachi({"x", "y", "z"}, function(i, v) order[#order + 1] = i .. v end)
H.list(order, {"1x", "2y", "3z"})
H.eq(table.foreachi({5, 6, 7}, function(i, v) if v == 6 then return i end end), 2)
H.err("bad argument #1 to 'foreachi' (table expected, got nil)", function() table.foreachi(nil, print) end)
H.err("bad argument #2 to 'foreachi' (function expected, got no value)", function() table.foreachi({}) end)
H.err("bad argument #2 to 'foreach' (function expected, got number)", function() table.foreach({}, 1) end)
