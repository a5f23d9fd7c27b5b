-- string slicing, case, repetition, bytes and the string metatable.
local H = dofile("helper.lua")

-- {function, arguments, expected results}
local cases = {
  {string.sub, {"hello", 2, -2}, {"ell"}},
  {string.sub, {"hello", -100, 2}, {"he"}},
  {string.sub, {"hello", 4, 2}, {""}},
  {string.sub, {"hello", 2}, {"ello"}},
  {string.sub, {"hello", 0, 100}, {"hello"}},
  {string.len, {"a\0b"}, {3}},
  {string.len, {12.5}, {4}},
  {string.reverse, {"abc"}, {"cba"}},
  {string.reverse, {""}, {""}},
  {string.upper, {"aBc1"}, {"ABC1"}},
  {string.lower, {"AbC1"}, {"abc1"}},
  {string.rep, {"ab", 3}, {"ababab"}},
  {string.rep, {"ab", 0}, {""}},
  {string.rep, {"ab", -1}, {""}},
  {string.byte, {"abc", -1}, {99}},
  {string.byte, {"abc", 1, 3}, {97, 98, 99}},
  {string.byte, {""}, {}},
  {string.byte, {"abc", 3, 1}, {}},
  {string.char, {104, 105}, {"hi"}},
  {string.char, {}, {""}},
}
for i, c in ipairs(cases) do
  H.list(H.pack(c[1](unpack(c[2]))), c[3], "case " .. i)
end

H.eq(("x"):rep(3), "xxx", "method call through the string metatable")
H.eq(("%d"):format(7), "7", "format as a method")
H.eq(getmetatable("").__index, string, "string metatable")
H.eq(string.gfind, string.gmatch, "gfind is gmatch")
H.eq(#string.rep("a", 1000), 1000, "long repetition")

H.rawerr("bad argument #1 to '?' (invalid value)", string.char, 256)
H.rawerr("bad argument #2 to '?' (invalid value)", string.char, 1, -1)
H.rawerr("bad argument #1 to '?' (string expected, got table)", string.len, {})

-- dump: a dumped function loads back in both byte orders
local function twice(x) return x * 2 end
for _, order in ipairs({"=", "<", ">"}) do
  local f = assert(loadstring(string.dump(twice, order)))
  H.eq(f(21), 42, "dump with order " .. order)
end
H.eq(string.dump(twice, "="), string.dump(twice, "<"), "'=' and '<' dumps are identical")
H.ok(string.dump(twice, ">") ~= string.dump(twice, "<"), "big-endian dump differs")
H.eq(string.dump(twice):byte(7), 1, "little-endian header byte")
H.eq(string.dump(twice, ">"):byte(7), 0, "big-endian header byte")
H.ok(#string.dump(twice, 1) < #string.dump(twice), "stripped dump is smaller")
H.rawerr("unable to dump given function", string.dump, print)
print("ok")
