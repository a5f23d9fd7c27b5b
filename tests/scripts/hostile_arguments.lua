-- Library functions that build their result in a string buffer keep the
-- pieces on the stack above their arguments.  A format that asks for more
-- arguments than it was given must get the missing-argument error however
-- much text came before, never a piece of its own buffer (a string that
-- is freed when the buffer moves on).
local H = dofile("helper.lua")

local long = string.rep("a", 10000)
local wlong = wstring.rep(L"a", 10000)

local cases = {
  -- what, function, arguments, expected message
  {"format %s", string.format, {long .. "%s"},
   "bad argument #2 to '?' (string expected, got no value)"},
  {"format %q", string.format, {long .. "%q"},
   "bad argument #2 to '?' (string expected, got no value)"},
  {"format %Q", string.format, {long .. "%Q"},
   "bad argument #2 to '?' (string expected, got no value)"},
  {"format %d", string.format, {long .. "%d"},
   "bad argument #2 to '?' (number expected, got no value)"},
  {"format %B", string.format, {long .. "%B"},
   "bad argument #2 to '?' (boolean expected, got no value)"},
  {"format after a used argument", string.format, {"%s" .. long .. "%s", "x"},
   "bad argument #3 to '?' (string expected, got no value)"},
  {"wide format %s", wstring.format, {wlong .. L"%s"},
   "bad argument #2 to '?' (wstring expected, got no value)"},
  {"wide format %q", wstring.format, {wlong .. L"%q"},
   "bad argument #2 to '?' (wstring expected, got no value)"},
  {"pack after a padded field", string.pack, {"@10000A@A", "x"},
   "bad argument #3 to '?' (string expected, got no value)"},
  {"pack after a long string", string.pack, {"AA", long},
   "bad argument #3 to '?' (string expected, got no value)"},
  {"pack of a number after a long string", string.pack, {"Ab", long},
   "bad argument #3 to '?' (number expected, got no value)"},
  {"pack of a wide string after a long one", string.pack, {"wAwA", wlong},
   "bad argument #3 to '?' (wstring expected, got no value)"},
}

for _, c in ipairs(cases) do
  local what, f, args, want = c[1], c[2], c[3], c[4]
  local ok, msg = pcall(f, unpack(args))
  H.ok(not ok, what .. ": expected an error")
  H.eq(msg, want, what)
end
