-- string.format with every conversion and its limits.
local H = dofile("helper.lua")

-- {format, arguments, expected}
local cases = {
  {"%5.2f|%-3d|%x", {3.14159, 7, 255}, " 3.14|7  |ff"},
  {"%x", {-1}, "ffffffff"},
  {"%X", {255}, "FF"},
  {"%o", {8}, "10"},
  {"%u", {3000000000}, "3000000000"},
  {"%d", {2.9}, "2"},
  {"%d", {-2.9}, "-2"},
  {"%i", {42}, "42"},
  {"%5d|%-5d|%05d", {42, 42, 42}, "   42|42   |00042"},
  {"%+d % d", {5, 5}, "+5  5"},
  {"%c%c", {72, 105}, "Hi"},
  {"%e", {12345.678}, "1.234568e+04"},
  {"%g", {0.1}, "0.1"},
  {"%.3s", {"abcdef"}, "abc"},
  {"%5s|%-5s", {"ab", "ab"}, "   ab|ab   "},
  {"%s %s", {1, 2.5}, "1 2.5"},
  {"%%", {}, "%"},
  {"100%% sure", {}, "100% sure"},
  {"%q", {"a\nb"}, '"a\\\nb"'},
  {"%q", {'say "hi"\\'}, '"say \\"hi\\"\\\\"'},
  {"%q", {"a\0b\r"}, '"a\\000b\\r"'},
  {"%Q", {"a\nb"}, '"a\\nb"'},
  {"%Q", {"\1\t\127"}, '"\\x01\\t\\x7f"'},
  {"%Q", {L"a\x263A"}, 'L"a\\x263a"'},
  {"%B %B", {true, false}, "true false"},
}
for i, c in ipairs(cases) do
  H.eq(string.format(c[1], unpack(c[2])), c[3], "case " .. i .. " " .. c[1])
end
local long = string.rep("x", 150)
H.eq(string.format("%s", long), long, "long strings are kept whole")
H.eq(string.format("%B|%B", nil, true), "false|true", "%B of nil")
H.eq(string.format("%5s", long), long, "width does not cut long strings")
H.eq(#string.format("%.99s", long), 99, "precision still applies")

H.rawerr("bad argument #2 to '?' (boolean expected, got number)", string.format, "%B", 1)
H.rawerr("bad argument #2 to '?' (boolean expected, got no value)", string.format, "%B")
H.rawerr("bad argument #2 to '?' (number expected, got no value)", string.format, "%d")
H.rawerr("bad argument #2 to '?' (number expected, got string)", string.format, "%d", "x")
H.rawerr("invalid format (width or precision too long)", string.format, "%123d", 1)
H.rawerr("invalid format (width or precision too long)", string.format, "%.123d", 1)
H.rawerr("invalid format (repeated flags)", string.format, "%------d", 1)
H.rawerr("invalid option '%y' to 'format'", string.format, "%y", 1)
print("ok")
