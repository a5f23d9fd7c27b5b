-- Concatenation chains where "__concat" metamethods take part: a value a
-- metamethod returns joins the operands to its left exactly as if it had
-- been written there, so 8-bit and wide strings clash only when they meet.
local H = dofile("helper.lua")

-- A table whose "__concat" returns r and records the operand types.
local seen
local function gives(r)
  return setmetatable({}, {__concat = function(a, b)
    seen[#seen + 1] = type(a) .. "," .. type(b)
    return r
  end})
end
local T, WT, N, TAB = gives("T"), gives(L"T"), gives(7), gives({})

-- {description, chain, expected value, expected metamethod operands}
local results = {
  {"8-bit result left of a wide string", function() return "a" .. T .. L"b" end,
   "aT", {"table,wstring"}},
  {"wide result left of an 8-bit string", function() return L"a" .. WT .. "b" end,
   L"aT", {"table,string"}},
  {"metamethod result alone", function() return T .. L"b" end, "T", {"table,wstring"}},
  {"numbers join the kind of the result", function() return 1 .. 2 .. WT end,
   L"1T", {"number,table"}},
  {"number result", function() return "a" .. N .. L"b" end, "a7", {"table,wstring"}},
  {"two metamethods, each result rejoining",
   function() return "a" .. T .. WT .. L"b" end, "aT", {"table,wstring", "table,wstring"}},
  {"run to the right joined first", function() return "x" .. T .. L"a" .. L"b" end,
   "xT", {"table,wstring"}},
  {"run to the left joined after", function() return L"x" .. L"y" .. WT .. "b" end,
   L"xyT", {"table,string"}},
}
for _, c in ipairs(results) do
  seen = {}
  local ok, v = pcall(c[2])
  H.ok(ok, c[1] .. ": " .. tostring(v))
  H.eq(type(v), type(c[3]), c[1] .. " (type)")
  H.eq(v, c[3], c[1])
  H.list(seen, c[4], c[1] .. " (metamethod operands)")
end

-- A metamethod result that really meets a string of the other kind, or is
-- no string at all, is reported by its own type, never by the name of the
-- operand whose register it took.
H.err("attempt to concatenate a wstring value", function() return "a" .. WT .. "b" end)
H.err("attempt to concatenate a table value", function() return "a" .. TAB .. "b" end)
H.err("attempt to concatenate a wstring value", function() return "a" .. WT .. T end)
local w, s = L"w", "s"
H.err("attempt to concatenate upvalue 'w' (a wstring value)", function() return w .. T .. s end)
H.err("attempt to concatenate a wstring value", function() return s .. WT .. w end)
-- Mixing without any metamethod is still an error.
H.err("attempt to concatenate a wstring value", function() return "a" .. L"b" end)
print("ok")
