-- string.pack and string.unpack.
local H = dofile("helper.lua")

local function bytes(s) return table.concat({s:byte(1, -1)}, " ") end

-- {format, arguments, expected bytes}
local packs = {
  {">H", {258}, "1 2"},
  {"<H", {258}, "2 1"},
  {"H", {258}, "2 1"},
  {"=H", {258}, "2 1"},
  {"b", {-1}, "255"},
  {"c", {200}, "200"},
  {"h", {-2}, "254 255"},
  {"i", {-1}, "255 255 255 255"},
  {"I", {-1}, "255 255 255 255"},
  {">i", {1}, "0 0 0 1"},
  {"B", {true}, "1"},
  {"B", {false}, "0"},
  {"A2", {"ab", "cd"}, "97 98 99 100"},
  {"z", {"ab"}, "97 98 0"},
  {"p", {"ab"}, "2 97 98"},
  {">P", {"ab"}, "0 2 97 98"},
  {"a", {"ab"}, "2 0 0 0 97 98"},
  {"@4:32A@", {"ab"}, "97 98 32 32"},
  {"@2A@", {"abc"}, "97 98 99"},
  {"@3A@@2:1A@", {"a", "b"}, "97 0 0 98 1"},
  {"wz", {L"ab"}, "97 0 98 0 0 0"},
  {">wA", {L"\x0102"}, "1 2"},
  {"b, b", {1, 2}, "1 2"},
}
for i, c in ipairs(packs) do
  H.eq(bytes(string.pack(c[1], unpack(c[2]))), c[3], "pack case " .. i .. " " .. c[1])
end
H.eq(#string.pack("i2", 1, 2), 8, "counts repeat the item")
local p300 = string.pack("p", string.rep("x", 300))
H.eq(p300:byte(1), 44, "length prefix keeps its low byte")
H.eq(#p300, 301, "the whole string follows the prefix")
H.eq(#string.pack("d", 1.5), 8, "double")
H.eq(#string.pack("f", 1.5), 4, "float")

-- {data, format, init, expected results}
local unpacks = {
  {string.pack("h", -2), "h", nil, {3, -2}},
  {string.pack("H", 65534), "H", nil, {3, 65534}},
  {string.pack("i", -5), "i", nil, {5, -5}},
  {string.pack("I", 4000000000), "I", nil, {5, 4000000000}},
  {string.pack(">d", 1.25), ">d", nil, {9, 1.25}},
  {string.pack("f", 0.5), "f", nil, {5, 0.5}},
  {string.pack("B", true), "B", nil, {2, true}},
  {"abc", "A5", nil, {1}},
  {"hello", "A2A2", 2, {6, "el", "lo"}},
  {"ab\0cd\0", "zz", nil, {7, "ab", "cd"}},
  {"\2ab\1c", "p2", nil, {6, "ab", "c"}},
  {"\5ab", "p", nil, {1}},
  {"\1\2\3", "b3", nil, {4, 1, 2, 3}},
  {"\1\2\3", "b5", nil, {4, 1, 2, 3}},
  {"\255", "c", nil, {2, -1}},
}
for i, c in ipairs(unpacks) do
  H.list(H.pack(string.unpack(c[1], c[2], c[3])), c[4], "unpack case " .. i .. " " .. c[2])
end
local n, w = string.unpack(string.pack("wz", L"h\xe9"), "wz")
H.eq(n, 7, "wide z position")
H.eq(w, L"h\xe9", "wide z value")
H.eq(type(select(2, string.unpack(string.pack(">wp", L"ab"), ">wp"))), "wstring", "wide p")

H.rawerr("expected a boolean", string.pack, "B", 1)
H.rawerr("bad argument #1 to '?' (bad code `q')", string.pack, "q")
H.rawerr("bad argument #2 to '?' (bad code `Q')", string.unpack, "x", "Q")
H.rawerr("bad argument #2 to '?' (number expected, got no value)", string.pack, "i")
print("ok")
