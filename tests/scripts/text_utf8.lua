-- Wide strings meeting UTF-8: wide literals in 8-bit source, the wstring
-- conversions, writing wide strings to files, and the byte-order mark at
-- the start of a script.
local H = dofile("helper.lua")
local W = wstring

local function units(w)
  return {W.byte(w, 1, -1)}
end

-- Compiles `return <literal>` from 8-bit source bytes.
local function literal(src)
  local f, msg = loadstring("return " .. src)
  H.ok(f, msg)
  return f()
end

-- Wide literals: {source of the literal, expected units}
local literals = {
  {'L"\195\169"', {0xE9}},                         -- é, two bytes
  {"L'\226\152\186'", {0x263A}},                   -- three bytes
  {'L"\240\157\132\158"', {0xD834, 0xDD1E}},       -- four bytes: a pair
  {'L"\240\144\128\128"', {0xD800, 0xDC00}},       -- U+10000
  {'L"\244\143\191\191"', {0xDBFF, 0xDFFF}},       -- U+10FFFF
  {'L"\239\191\191\194\128"', {0xFFFF, 0x80}},
  {'L"a\195\169b\226\152\186c"', {97, 0xE9, 98, 0x263A, 99}},
  -- not UTF-8: each byte one unit, as before
  {'L"caf\233"', {99, 97, 102, 0xE9}},             -- Latin-1
  {'L"\255\128"', {0xFF, 0x80}},                   -- no lead byte
  {'L"\226\152x"', {0xE2, 0x98, 120}},             -- cut short
  {'L"\226\152"', {0xE2, 0x98}},                   -- cut by the delimiter
  {'L"\226\195\169"', {0xE2, 0xE9}},               -- broken, then valid
  {'L"\192\128"', {0xC0, 0x80}},                   -- overlong
  {'L"\224\128\128"', {0xE0, 0x80, 0x80}},         -- overlong
  {'L"\237\160\128"', {0xED, 0xA0, 0x80}},         -- an encoded surrogate
  {'L"\244\144\128\128"', {0xF4, 0x90, 0x80, 0x80}},  -- above U+10FFFF
  -- escapes keep their meaning
  {[[L"\xe9"]], {0xE9}},
  {[[L"\195\169"]], {195, 169}},
  {[[L"\x263A\x0041"]], {0x263A, 0x41}},
  {'L"\\\195\169"', {0xE9}},                       -- backslash, é
  {[[L"a\
b"]], {97, 10, 98}},
}
for _, c in ipairs(literals) do
  H.list(units(literal(c[1])), c[2], "literal " .. c[1])
end
-- The test file itself is UTF-8.
H.list(units(L"é☺𝄞"), {0xE9, 0x263A, 0xD834, 0xDD1E}, "literal in this file")
H.eq(#"é", 2, "8-bit literals keep their bytes")
H.eq(L"é", W.char(0xE9), "same as the escape")

-- An unfinished wide literal shows what was typed.
local _, msg = loadstring('x = L"\226\152\186b')
H.eq(msg, '[string "x = L"\226\152\186b"]:1: unfinished string near \'<eof>\'',
     "unfinished at end")
_, msg = loadstring('x = L"\226\152\186b\nx"')
H.eq(msg, '[string "x = L"\226\152\186b..."]:1: unfinished string near ' ..
     "'L\"\226\152\186b'", "unfinished at a newline")

-- Precompiled chunks hold the units.
local f = loadstring('return L"\240\157\132\158\195\169"')
H.eq(loadstring(string.dump(f))(), f(), "dumped wide constant")

-- Conversions --------------------------------------------------------------

-- Reference encoders, written out with arithmetic.
local function utf8_of(c)
  local function cont(v, shift)
    return string.char(0x80 + math.floor(v / 2 ^ shift) % 64)
  end
  if c < 0x80 then return string.char(c) end
  if c < 0x800 then
    return string.char(0xC0 + math.floor(c / 64)) .. cont(c, 0)
  end
  if c < 0x10000 then
    return string.char(0xE0 + math.floor(c / 4096)) .. cont(c, 6) .. cont(c, 0)
  end
  return string.char(0xF0 + math.floor(c / 262144)) .. cont(c, 12) ..
         cont(c, 6) .. cont(c, 0)
end

local function wide_of(c)
  if c < 0x10000 then return W.char(c) end
  c = c - 0x10000
  return W.char(0xD800 + math.floor(c / 1024), 0xDC00 + c % 1024)
end

-- Every plane: its edges and a spread of points in between.
local points = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD}
for plane = 0, 16 do
  for offset = 0, 0xFFFF, 0x0FF1 do
    local c = plane * 0x10000 + offset
    if c < 0xD800 or c > 0xDFFF then points[#points + 1] = c end
  end
  points[#points + 1] = plane * 0x10000 + 0xFFFF
end
local all_utf8, all_wide = {}, L""
for _, c in ipairs(points) do
  local u8, w = utf8_of(c), wide_of(c)
  H.eq(W.toutf8(w), u8, string.format("toutf8 U+%04X", c))
  H.eq(W.fromutf8(u8), w, string.format("fromutf8 U+%04X", c))
  all_utf8[#all_utf8 + 1] = u8
  all_wide = all_wide .. w
end
local text = table.concat(all_utf8)
H.eq(W.toutf8(W.fromutf8(text)), text, "round trip of all points at once")
H.eq(W.fromutf8(text), all_wide, "all points decoded")

local conversions = {
  {W.fromutf8, {""}, {L""}},
  {W.fromutf8, {"a\0b"}, {L"a\x0000b"}},
  {W.toutf8, {L""}, {""}},
  {W.toutf8, {L"a\x0000b"}, {"a\0b"}},
  {W.toutf8, {12.5}, {"12.5"}},
  -- replacement: one U+FFFD per maximal invalid run, one per lone surrogate
  {W.fromutf8, {"a\255b", true}, {L"a\xFFFDb"}},
  {W.fromutf8, {"\226\152x", true}, {L"\xFFFDx"}},
  {W.fromutf8, {"\237\160\128", true}, {L"\xFFFD\xFFFD\xFFFD"}},
  {W.fromutf8, {"\240\157\132", true}, {L"\xFFFD"}},
  {W.toutf8, {L"a\xD800b", true}, {"a\239\191\189b"}},
  {W.toutf8, {L"\xDC00\xD800", true}, {"\239\191\189\239\191\189"}},
}
for i, c in ipairs(conversions) do
  H.list(H.pack(c[1](unpack(c[2]))), c[3], "conversion " .. i)
end
H.eq(type(W.fromutf8("")), "wstring", "empty result is wide")
H.eq((L"é"):toutf8(), "\195\169", "method form")

local refused = {
  {"bad argument #1 to '?' (invalid UTF-8 at byte 3)", W.fromutf8, "ab\255"},
  {"bad argument #1 to '?' (invalid UTF-8 at byte 1)", W.fromutf8, "\226\152"},
  {"bad argument #1 to '?' (invalid UTF-8 at byte 2)", W.fromutf8, "a\192\128"},
  {"bad argument #1 to '?' (invalid UTF-8 at byte 1)", W.fromutf8,
   "\244\144\128\128"},
  {"bad argument #1 to '?' (string expected, got wstring)", W.fromutf8, L"x"},
  {"bad argument #1 to '?' (lone surrogate at position 2)", W.toutf8,
   L"a\xD800b"},
  {"bad argument #1 to '?' (lone surrogate at position 1)", W.toutf8,
   L"\xDC00\xD800"},
  {"bad argument #1 to '?' (lone surrogate at position 3)", W.toutf8,
   L"ab\xD800"},
  {"bad argument #1 to '?' (wstring expected, got string)", W.toutf8, "abc"},
}
for _, c in ipairs(refused) do H.rawerr(c[1], c[2], c[3]) end
H.err("bad argument #1 to 'fromutf8' (invalid UTF-8 at byte 1)", function() return W.fromutf8("\255") end)

-- Writing wide strings ----------------------------------------------------

local name = os.tmpname()
local file = assert(io.open(name, "wb"))
H.eq(file:write(L"é☺", "|", 1, L"𝄞", L"\xD800", L"a\x0000b"), true,
     "file:write of wide strings")
file:close()
local expected = "\195\169\226\152\186|1\240\157\132\158\239\191\189a\0b"
H.eq(io.readall(name), expected, "written as UTF-8")

-- io.write goes through the default output.
local out = io.output()
io.output(name)
io.write(L"ü", "-", L"€")
io.close()
io.output(out)
H.eq(io.readall(name), "\195\188-\226\130\172", "io.write of wide strings")

-- Reading keeps returning bytes; the conversion makes the wide string.
file = assert(io.open(name, "rb"))
local line = file:read("*l")
file:close()
H.eq(type(line), "string", "read gives bytes")
H.eq(W.fromutf8(line), L"ü-€", "read and converted")
H.eq(W.fromutf8(io.readall(name)), L"ü-€", "readall and converted")
H.rawerr("bad argument #2 to '?' (string expected, got table)",
         io.stdout.write, io.stdout, {})

-- The byte-order mark -----------------------------------------------------

local bom = "\239\187\191"
local function write_file(bytes)
  local f = assert(io.open(name, "wb"))
  f:write(bytes)
  f:close()
end

write_file(bom .. "return 1 + 1")
H.eq(dofile(name), 2, "a file starting with the mark")
write_file(bom .. "#!/usr/bin/env brindle\nreturn debug.getinfo(1, 'l').currentline")
H.eq(dofile(name), 2, "mark, then a first line for the shell")
write_file(bom .. "return L'é'")
H.eq(dofile(name), L"é", "mark before a wide literal")
write_file(bom .. "x = = 1")
local _, fmsg = loadfile(name)
H.eq(fmsg, name .. ":1: unexpected symbol near '='", "line numbers after it")
write_file("\239\187return 1")
H.ok(not loadfile(name), "a partial mark is not skipped")
write_file(bom .. bom .. "return 1")
H.ok(not loadfile(name), "only one mark is skipped")
os.remove(name)

H.eq(loadstring(bom .. "return 3")(), 3, "a buffer starting with the mark")
H.ok(not loadstring("return 3" .. bom), "a mark elsewhere is text")
H.ok(not loadstring(" " .. bom .. "return 3"), "only at the very start")

print("text_utf8: ok")
