-- Concatenation of 8-bit and wide strings, string comparison and length.

local function expect_error(f, text)
  local ok, msg = pcall(f)
  assert(not ok, "expected error: " .. text)
  assert(type(msg) == "string" and string.find(msg, text, 1, true),
         "got: " .. tostring(msg) .. "; expected: " .. text)
end

-- Numbers join either kind of string and take the kind of the result.
do
  assert("a" .. 1 == "a1" and 1 .. 2 == "12" and 1.5 .. "" == "1.5")
  assert(type(1 .. 2) == "string")
  local w = L"a" .. 1
  assert(type(w) == "wstring" and w == L"a1")
  assert(2 .. L"b" .. 3 == L"2b3")
  assert(L"" .. L"" == L"" and "" .. "" == "")
  assert(L"x" .. L"" == L"x" and "" .. "x" == "x")
  local n = 10
  assert(n .. n == "1010")
  -- the 8-bit and wide forms with the same characters are different values
  assert(L"a1" ~= "a1")
end

-- Long runs are joined in one step and keep embedded zeros.
do
  local a, b, c, d = "x", "\0", "yz", 4
  local s = a .. b .. c .. d .. a
  assert(s == "x\0yz4x" and #s == 6)
  local parts = {}
  for i = 1, 300 do parts[i] = "ab" end
  local joined = ""
  for i = 1, #parts do joined = joined .. parts[i] end
  assert(#joined == 600)
end

-- 8-bit and wide strings never mix.
do
  local s, w = "a", L"b"
  expect_error(function() return s .. w end,
               "attempt to concatenate upvalue 'w' (a wstring value)")
  expect_error(function() return w .. s end,
               "attempt to concatenate upvalue 'w' (a wstring value)")
  expect_error(function() return "a" .. L"b" .. "c" end,
               "attempt to concatenate a wstring value")
  expect_error(function() local t = {} return w .. t end,
               "attempt to concatenate local 't' (a table value)")
  expect_error(function() return L"x" .. nil end,
               "attempt to concatenate a nil value")
  expect_error(function() local b = true return b .. "x" end,
               "attempt to concatenate local 'b' (a boolean value)")
end

-- A "__concat" metamethod on the string type applies to mixed operands.
do
  local mt = getmetatable("")
  if mt then
    mt.__concat = function(a, b) return "joined" end
    local ok, r = pcall(function() return "a" .. L"b" end)
    mt.__concat = nil
    assert(ok and r == "joined", tostring(r))
  end
end

-- Order of 8-bit strings respects embedded zeros.
do
  assert("a\0b" < "a\0c")
  assert(not ("a\0c" < "a\0b"))
  assert("a" < "a\0" and not ("a\0" < "a"))
  assert("a\0" <= "a\0" and not ("a\0" < "a\0"))
  assert("a\0\0" > "a\0")
  assert("" < "a" and "" <= "" and not ("" < ""))
  assert("abc" < "abd" and "ab" < "abc" and "b" > "abc")
  assert("abc" <= "abc" and "abc" >= "abc")
end

-- Wide strings order by their 16-bit units.
do
  assert(L"a" < L"b" and L"ab" < L"b" and L"a" < L"ab")
  assert(L"a\0b" < L"a\0c" and L"a" < L"a\0")
  assert(L"abc" <= L"abc" and not (L"abc" < L"abc"))
  expect_error(function() return L"a" < "b" end,
               "attempt to compare wstring with string")
  expect_error(function() return "a" <= L"b" end,
               "attempt to compare string with wstring")
end

-- Coercion of wide numerals in arithmetic.
do
  assert(L"10" + 1 == 11 and L"0x10" * 1 == 16 and L"1.5e1" - 0 == 15)
  expect_error(function() return L"ten" + 1 end,
               "perform arithmetic on a wstring value")
end

print("vm_strings ok")
