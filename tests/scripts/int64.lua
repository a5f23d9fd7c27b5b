-- Integer arguments beyond 32 bits: formatting, positions, counts, ranges
-- and levels keep their full value (or saturate), and never wrap around to
-- a small or negative number.
local H = dofile("helper.lua")
local W = wstring
local nan, inf = 0 / 0, math.huge

-- {format, arguments, expected}: %d and %i take the truncated 64-bit value
-- (saturating beyond it, 0 for NaN); %o %u %x %X keep their low 32 bits.
local formats = {
  {"%d", {9990000000}, "9990000000"},
  {"%d", {3e9}, "3000000000"},
  {"%i", {-3e9 - 0.5}, "-3000000000"},
  {"%d", {2^53}, "9007199254740992"},
  {"%d", {-2^53}, "-9007199254740992"},
  {"%15d|%-12i|", {2^40, 2^33}, "  1099511627776|8589934592  |"},
  {"%d", {2^63}, "9223372036854775807"},
  {"%d", {-2^63}, "-9223372036854775808"},
  {"%d %d %d", {1e300, -inf, nan}, "9223372036854775807 -9223372036854775808 0"},
  {"%d", {"4294967296"}, "4294967296"},
  {"%x", {-1}, "ffffffff"},
  {"%x", {2^32 + 255}, "ff"},
  {"%X", {2^40}, "0"},
  {"%u", {-1}, "4294967295"},
  {"%o", {2^33 + 8}, "10"},
  {"%x %x", {1e300, nan}, "0 0"},
  {"%c", {2^32 + 65}, "A"},
}
for _, c in ipairs(formats) do
  H.eq(string.format(c[1], unpack(c[2])), c[3], "format " .. c[1])
  H.eq(W.format(W.fromutf8(c[1]), unpack(c[2])), W.fromutf8(c[3]),
       "wide format " .. c[1])
end
H.rawerr("bad argument #2 to '?' (number expected, got string)",
         string.format, "%d", "x")

-- Positions beyond 32 bits stay beyond the subject.
-- {function, arguments, expected results}
local big = 2^32
local positions = {
  {string.sub, {"abcdef", big + 2}, {""}},
  {string.sub, {"abcdef", 2, big}, {"bcdef"}},
  {string.sub, {"abcdef", -big}, {"abcdef"}},
  {string.sub, {"abcdef", -2^63, 2^63}, {"abcdef"}},
  {string.sub, {"abcdef", 3, -big}, {""}},
  {string.byte, {"abc", big + 1}, {}},
  {string.byte, {"abc", -big, 2^63}, {97, 98, 99}},
  {string.find, {"abc", "b", big + 1}, {n = 1}},
  {string.find, {"abc", "b", -big}, {2, 2}},
  {string.match, {"abc", ".", big + 2}, {n = 1}},
  {string.gsub, {"aaa", "a", "b", big}, {"bbb", 3}},
  {string.gsub, {"aaa", "a", "b", -big}, {"aaa", 0}},
  {W.sub, {L"abcdef", big + 2}, {L""}},
  {W.byte, {L"abc", big + 1}, {}},
  {W.find, {L"abc", L"b", big + 1}, {n = 1}},
}
for i, c in ipairs(positions) do
  H.list(H.pack(c[1](unpack(c[2]))), c[3], "position case " .. i)
end

-- Character codes are checked on the whole value.
-- {function, argument}
local codes = {
  {string.char, big + 65}, {string.char, -big + 65}, {string.char, 2^63},
  {W.char, big + 65}, {W.char, -1},
}
for _, c in ipairs(codes) do
  H.rawerr("bad argument #1 to '?' (invalid value)", c[1], c[2])
end

-- Repetition: counts at and beyond the int limits.
-- {function, subject, count, expected}
local reps = {
  {string.rep, "ab", 3, "ababab"},
  {string.rep, "x", -2^31, ""},
  {string.rep, "x", -2^63, ""},
  {string.rep, "x", nan, ""},
  {string.rep, "", 2^62, ""},
  {string.rep, "abc", 0.9, ""},
  {W.rep, L"ab", 2, L"abab"},
  {W.rep, L"x", -2^31, L""},
  {W.rep, L"", 2^62, L""},
}
for _, c in ipairs(reps) do
  H.eq(c[1](c[2], c[3]), c[4], "rep count " .. tostring(c[3]))
end
-- A result larger than the address space is out of memory at once.
H.rawerr("not enough memory", string.rep, "abc", 2^62)
H.rawerr("not enough memory", string.rep, "ab", 2^62)
H.rawerr("not enough memory", W.rep, L"ab", 2^61)
H.eq(#string.rep("abc", 1000), 3000, "a long repetition")
H.eq(string.rep("abc", 1000):sub(-4), "cabc", "its end")

-- select and unpack ranges.
H.eq(select("#", select(big + 1, 1, 2, 3)), 0, "select beyond the count")
H.rawerr("bad argument #1 to '?' (index out of range)", select, -big, 1, 2)
H.rawerr("bad argument #1 to '?' (index out of range)", select, -2^63, 1)
H.eq(select(-1, 1, 2, 3), 3, "select from the end")
-- {table, first, last, expected}
local ranges = {
  {{1, 2, 3}, 2, 3, {2, 3}},
  {{[big] = "a", [big + 1] = "b"}, big, big + 1, {"a", "b"}},
  {{1, 2, 3}, big, 1, {}},
  {{[-big] = "n"}, -big, -big, {"n"}},
  {{1, 2}, 2^63, 2^63, {n = 1}},
}
for i, c in ipairs(ranges) do
  H.list(H.pack(unpack(c[1], c[2], c[3])), c[4], "unpack range " .. i)
end
-- {first, last}
local huge_ranges = {{1, big + 2}, {-big, 1}, {-2^63, 2^63}, {1, 2^31}}
for _, c in ipairs(huge_ranges) do
  H.rawerr("too many results to unpack", unpack, {}, c[1], c[2])
end

-- table.insert at positions beyond the int range and far below 1.
local t = {1, 2, 3}
table.insert(t, big + 1, "x")
H.list(t, {1, 2, 3}, "a wide position leaves the list alone")
H.eq(t[big + 1], "x", "and stores at its own key")
t = {1, 2, 3}
table.insert(t, -2^60, "y")
H.eq(t[-2^60], "y", "a far negative position")
H.list({t[1], t[2], t[3], t[4], n = 4}, {nil, 1, 2, 3, n = 4},
       "the list moved up by one, t[1] takes the empty t[0]")
t = {[0] = "z", [-1] = "m", [-5] = "far", 1, 2}
table.insert(t, -1, "n")
H.list({t[-5], t[-1], t[0], t[1], t[2], t[3], n = 6},
       {"far", "n", "m", "z", 1, 2, n = 6}, "keys from -1 up move by one")
t = {1, 2, 3}
table.insert(t, 2, "m")
H.list(t, {1, "m", 2, 3}, "an ordinary insert")
t = {1, 2, 3}
H.eq(table.remove(t, big + 1), nil, "remove beyond the list")
H.list(t, {1, 2, 3}, "leaves it alone")
H.eq(table.concat({[big] = "a", [big + 1] = "b"}, ",", big, big + 1), "a,b",
     "concat over wide keys")
H.rawerr("invalid value (nil) at index 4294967296 in table for 'concat'",
         table.concat, {1, 2}, ",", big, big + 1)
H.eq(table.concat({1, 2}, ",", big, 1), "", "an empty wide range")

-- ipairs steps past wide keys and stops at the end of the integers.
local step = ipairs({})
H.list(H.pack(step({[big + 1] = "w"}, big)), {big + 1, "w"}, "ipairs step")
H.list(H.pack(step({}, 2^63)), {}, "no step after the last integer")

-- Levels beyond 32 bits are beyond the stack.
H.eq(debug.traceback("m", 2^31), "m\nstack traceback:", "traceback level 2^31")
H.eq(debug.traceback("m", 2^63), "m\nstack traceback:", "traceback level 2^63")
H.eq(debug.traceback("m", -5), "m\nstack traceback:", "negative level")
H.eq(debug.traceback("m", -2^31), "m\nstack traceback:", "level -2^31")
H.eq(debug.getinfo(big + 1), nil, "getinfo beyond the stack")
H.eq(debug.getinfo(-1), nil, "getinfo of a negative level")
H.rawerr("bad argument #1 to '?' (level out of range)", debug.getlocal, big + 1, 1)
H.eq(debug.getlocal(1, big + 1), nil, "a local index beyond 32 bits")
H.eq(debug.getupvalue(function() return H end, big + 1), nil, "upvalue index")
H.eq(select(2, pcall(error, "e", big + 1)), "e", "error level beyond the stack")
H.rawerr("bad argument #1 to '?' (invalid level)", getfenv, big + 1)
H.rawerr("bad argument #2 to '?' (base out of range)", tonumber, "10", big + 10)

-- os.time and os.date at the ends of the calendar.
-- {date table}: fields struct tm cannot hold have no time.
local dates = {
  {year = 2^31 + 1900, month = 1, day = 1},
  {year = -2^31 + 1899, month = 1, day = 1},
  {year = 2^40, month = 1, day = 1},
  {year = 2000, month = 2^31 + 1, day = 1},
  {year = 2000, month = -2^31, day = 1},
  {year = 2000, month = 1, day = 1, sec = big},
  {year = 1e300, month = 1, day = 1},
}
for i, d in ipairs(dates) do
  H.eq(os.time(d), nil, "date table " .. i)
end
H.eq(type(os.time{year = 2^31 - 1 + 1900, month = 1, day = 1}), "number",
     "the last year struct tm holds")
H.eq(os.time{year = 2000, month = 1, day = 1, hour = 0, sec = 2^31 - 1},
     os.time{year = 2000, month = 1, day = 1, hour = 0} + 2^31 - 1,
     "seconds up to the int limit normalise")
-- {time, year or nil}: years near the int limit are whole numbers.
local times = {
  {6.77e16, 2145329566}, {-6.7e16, -2123143510},
  {6.8e16, nil}, {2^63, nil}, {-inf, nil}, {nan, 1970},
}
for _, c in ipairs(times) do
  local d = os.date("!*t", c[1])
  H.eq(d and d.year, c[2], "date of " .. tostring(c[1]))
end
H.eq(os.date("!%Y", 6.77e16), "2145329566", "formatted year")
H.eq(os.difftime(2^40, 0), 2^40, "difftime of wide times")

-- The math functions with integer arguments.
H.eq(math.ldexp(1, big), inf, "ldexp saturates the exponent")
H.eq(math.ldexp(1, -big), 0, "and below")
for _ = 1, 20 do
  local r = math.random(2^40)
  H.ok(r >= 1 and r <= 2^40 and r == math.floor(r), "random over 2^40")
  r = math.random(big, big + 1)
  H.ok(r == big or r == big + 1, "random between wide bounds")
end
H.rawerr("bad argument #1 to '?' (interval is empty)", math.random, -big)
