-- table.sort: orders, comparators and their errors.
local H = dofile("helper.lua")

local function sorted(t, comp)
  table.sort(t, comp)
  return t
end

H.list(sorted({3, 1, 2}), {1, 2, 3})
H.list(sorted({}), {})
H.list(sorted({1}), {1})
H.list(sorted({2, 1}), {1, 2})
H.list(sorted({"b", "c", "a"}), {"a", "b", "c"})
H.list(sorted({3, 1, 2}, function(a, b) return a > b end), {3, 2, 1}, "descending")
H.list(sorted({5, 5, 1, 5, 1}), {1, 1, 5, 5, 5}, "duplicates")

-- Larger inputs in several shapes, checked for order and for keeping every
-- element.
local function check_sorted(t, n, what)
  H.eq(#t, n, what .. " length")
  for i = 2, n do H.ok(not (t[i] < t[i - 1]), what .. " order at " .. i) end
end
local shapes = {
  ascending = function(i, n) return i end,
  descending = function(i, n) return n - i end,
  constant = function() return 7 end,
  sawtooth = function(i) return i % 17 end,
  scrambled = function(i, n) return (i * 7919) % n end,
}
for name, gen in pairs(shapes) do
  local n, t, sum = 500, {}, 0
  for i = 1, n do t[i] = gen(i, n); sum = sum + t[i] end
  table.sort(t)
  check_sorted(t, n, name)
  local after = 0
  for i = 1, n do after = after + t[i] end
  H.eq(after, sum, name .. " keeps its elements")
end

-- Metamethods take part when there is no comparator.
local mt = {__lt = function(a, b) return a.v < b.v end}
local objs = {}
for i, v in ipairs({4, 2, 9, 1}) do objs[i] = setmetatable({v = v}, mt) end
table.sort(objs)
H.list({objs[1].v, objs[2].v, objs[3].v, objs[4].v}, {1, 2, 4, 9}, "__lt")

-- An inconsistent comparator is detected.
H.err("invalid order function for sorting", function() table.sort({1, 2, 3, 4, 5}, function() return true end) end)
H.err("invalid order function for sorting", function() table.sort({4, 3, 2, 1}, function() return true end) end)

-- Comparison errors and errors of the comparator propagate.
H.rawerr("attempt to compare string with number", table.sort, {1, "x"})
H.rawerr("attempt to compare two table values", table.sort, {{}, {}})
H.err("from comp", function() table.sort({1, 2, 3}, function() error("from comp") end) end)

H.err("bad argument #2 to 'sort' (function expected, got number)", function() table.sort({}, 1) end)
H.err("bad argument #1 to 'sort' (table expected, got no value)", function() table.sort() end)
