-- tonumber, tostring, towstring and type.
local H = dofile("helper.lua")

-- tonumber in base 10 and in other bases: {text, base, expected}.
local cases = {
  {"10", nil, 10}, {"  0x1A  ", nil, 26}, {"1e2", nil, 100}, {"abc", nil, nil},
  {"", nil, nil}, {5, nil, 5},
  {"10", 16, 16}, {"ff", 16, 255}, {"FF", 16, 255}, {"0x10", 16, 16},
  {"  7  ", 8, 7}, {"8", 8, nil}, {"777", 8, 511},
  {"-1", 16, 4294967295}, {"-ff", 16, 4294967041}, {"+11", 2, 3},
  {"zz", 36, 1295}, {"Zz", 36, 1295}, {"12", 2, nil},
  {"1 2", 10 + 6, nil}, {"", 16, nil}, {"  ", 16, nil}, {"-", 16, nil},
  {"0x", 16, nil}, {"ffffffff", 16, 4294967295},
  {"100000000", 16, 4294967295},  -- saturates like a 32-bit strtoul
  {"10", 36, 36}, {17, 16, 23},
}
for _, c in ipairs(cases) do
  H.eq(tonumber(c[1], c[2]), c[3],
       "tonumber(" .. tostring(c[1]) .. ", " .. tostring(c[2]) .. ")")
end
H.eq(tonumber(nil), nil, "tonumber(nil)")
H.eq(tonumber({}), nil, "tonumber({})")
H.eq(tonumber(L"12"), 12, "tonumber of a wide string")
H.eq(tonumber(L"x"), nil, "tonumber of a wide string that is no number")
H.rawerr("bad argument #1 to '?' (value expected)", tonumber)
H.err("bad argument #1 to 'tonumber' (value expected)", function() local x = tonumber() end)
H.err("bad argument #2 to 'tonumber' (base out of range)", function() local x = tonumber("1", 1) end)
H.err("bad argument #2 to 'tonumber' (base out of range)", function() local x = tonumber("1", 37) end)
H.err("bad argument #1 to 'tonumber' (string expected, got table)", function() local x = tonumber({}, 16) end)
H.err("bad argument #2 to 'tonumber' (number expected, got string)", function() local x = tonumber("1", "x") end)

-- tostring of each kind of value.
H.eq(tostring(nil), "nil")
H.eq(tostring(true), "true")
H.eq(tostring(false), "false")
H.eq(tostring(12.5), "12.5")
H.eq(tostring(-0.25), "-0.25")
H.eq(tostring(1e100), "1e+100")
H.eq(tostring("abc"), "abc")
H.eq(tostring(L""), "", "empty wide string")
H.eq(tostring(L"abc"), "abc")
H.eq(tostring(L"\x263Aa\x0142"), ":aB", "low bytes of wide characters")
H.eq(tostring(setmetatable({}, {__tostring = function() return "T!" end})), "T!")
H.eq(tostring(setmetatable({}, {__tostring = function() return 42 end})), 42,
     "__tostring result is returned as it is")
H.err("bad argument #1 to 'tostring' (value expected)", function() local x = tostring() end)

-- towstring is the wide twin.
H.eq(type(towstring("x")), "wstring")
H.eq(towstring(L"abc"), L"abc")
H.eq(towstring("abc"), L"abc")
H.eq(towstring(""), L"")
H.ok(towstring("") ~= "", "the empty wide string is not the empty string")
H.eq(towstring("\233\255"), L"\xE9\xFF", "bytes are zero-extended")
H.eq(towstring(12.5), L"12.5")
H.eq(towstring(nil), L"nil")
H.eq(towstring(true), L"true")
H.eq(towstring(false), L"false")
H.eq(towstring(print), towstring(tostring(print)), "type name and address")
H.eq(towstring(setmetatable({}, {__towstring = function() return L"W" end})), L"W")
H.err("bad argument #1 to 'towstring' (value expected)", function() local x = towstring() end)

-- type names.
local types = {
  {nil, "nil"}, {true, "boolean"}, {1, "number"}, {"s", "string"},
  {{}, "table"}, {print, "function"}, {coroutine.create(function() end), "thread"},
  {newproxy(), "userdata"}, {L"w", "wstring"},
}
for _, c in ipairs(types) do H.eq(type(c[1]), c[2], "type") end
H.err("bad argument #1 to 'type' (value expected)", function() local x = type() end)
