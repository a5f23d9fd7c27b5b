-- The wide-string library.
local H = dofile("helper.lua")
local W = wstring

H.eq(type(L"abc"), "wstring", "type")
H.eq(W.len(L""), 0, "empty length")
H.eq(W.len(12.5), 4, "a number counts its wide text")
H.eq(W.sub(L"hello", 2, -2), L"ell", "sub")
H.eq(W.sub(L"hello", 4, 2), L"", "empty sub")
H.eq(W.reverse(L"abc"), L"cba", "reverse")
H.eq(W.rep(L"ab", 2), L"abab", "rep")
H.eq(W.rep(L"ab", 0), L"", "rep 0 gives the empty wide string")
H.eq(type(W.rep(L"ab", 0)), "wstring", "empty results stay wide")
H.eq(W.upper(L"abc\xe9"), L"ABC\xc9", "upper knows non-ASCII letters")
H.eq(W.lower(L"\x0391B"), L"\x03b1b", "lower of a Greek capital")
H.eq((L"abc"):upper(), L"ABC", "method call through the wide metatable")
H.list(H.pack(W.byte(L"\x263Ab", 1, 2)), {0x263A, 98}, "byte gives 16-bit codes")
H.eq(W.char(65535), L"\xffff", "char of the largest unit")
H.eq(W.char(), L"", "char without arguments")
H.rawerr("bad argument #1 to '?' (invalid value)", W.char, 65536)
H.rawerr("bad argument #1 to '?' (wstring expected, got string)", W.len, "abc")

-- {function, arguments, expected}
local cases = {
  {W.find, {L"hello", L"ll"}, {3, 4}},
  {W.find, {L"a.b", L".", 1, true}, {2, 2}},
  {W.find, {L"x\x263Ay", L"\x263A"}, {2, 2}},
  {W.find, {L"hello", L"l+"}, {3, 4}},
  {W.wmatch, {L"key=val", L"(%w+)=(%w+)"}, {L"key", L"val"}},
  {W.wmatch, {L"caf\xe9!", L"%a+"}, {L"caf\xe9"}},
  {W.wmatch, {L"hello", L"()ll"}, {3}},
  {W.gsub, {L"hello", L"l", L"L"}, {L"heLLo", 2}},
  {W.gsub, {L"hello", L"(l)", L"<%1>", 1}, {L"he<l>lo", 1}},
  {W.gsub, {L"abc", L"z", true}, {L"abc", 0}},
  {W.gsub, {L"abc", L"%w", {[L"a"] = L"A"}}, {L"Abc", 3}},
  {W.gsub, {L"ab", L"%w", function(c) return 1 end}, {L"11", 2}},
  {W.format, {L"%d", 42.9}, {L"42"}},
  {W.format, {L"%5.1f", 3.14159}, {L"  3.1"}},
  {W.format, {L"%x|%s", 255, L"w"}, {L"ff|w"}},
  {W.format, {L"%c", 200}, {L"\xffc8"}},
  {W.format, {L"%q", L"a\rb"}, {L'"a\\rb"'}},
  {W.format, {L"%-4s|%.2s", L"ab", L"abcd"}, {L"ab  |ab"}},
  {W.format, {L"100%%"}, {L"100%"}},
  {W.lualex, {L"\\x41", 0}, {L"A"}},
  {W.lualex, {L"\\65B", 0}, {L"AB"}},
  {W.lualex, {L"\\1234", 0}, {L"\x007b" .. L"4"}},
  {W.lualex, {L"\\x263A", 1}, {L"\x263A"}},
  {W.lualex, {L"\\x263A", 0}, {L"\x0026" .. L"3A"}},
  {W.lualex, {L"a\\tb\\q\\xz", 0}, {L"a\tbqxz"}},
  {W.lualex, {L"end\\", 0}, {L"end\x0000"}},
}
for i, c in ipairs(cases) do
  H.list(H.pack(c[1](unpack(c[2]))), c[3], "case " .. i)
end
local words = {}
for w in W.wgmatch(L"one two", L"%a+") do words[#words + 1] = w end
H.eq(#words, 2, "wgmatch")
H.eq(words[2], L"two", "wgmatch value")
H.eq(W.gfind, W.wgmatch, "gfind is wgmatch")
H.rawerr("invalid replacement value (a string)", W.gsub, L"a", L"a", function() return "s" end)
H.rawerr("bad argument #3 to '?' (string/wstring/function/table expected)", W.gsub, L"a", L"a", true)
H.rawerr("obsolete `format' option (d$)", W.format, L"%1$d", 1)
H.rawerr("invalid format (repeated flags)", W.format, L"%------d", 1)
print("ok")
