-- find, match, gmatch and gsub.
local H = dofile("helper.lua")

-- {function, arguments, expected results}
local cases = {
  {string.find, {"a.b", ".", 1, true}, {2, 2}},
  {string.find, {"abc", ""}, {1, 0}},
  {string.find, {"abc", "b", 10}, H.pack(nil)},
  {string.find, {"abc", "", 10}, {4, 3}},
  {string.find, {"abc", "", 4}, {4, 3}},
  {string.find, {"hello world", "o w"}, {5, 7}},
  {string.find, {"hello", "l+"}, {3, 4}},
  {string.find, {"hello", "(l)(l)"}, {3, 4, "l", "l"}},
  {string.find, {"hello", "()ll()"}, {3, 4, 3, 5}},
  {string.find, {"a\0b", "\0"}, {2, 2}},
  {string.find, {"abc", "^b"}, H.pack(nil)},
  {string.find, {"abc", "c$"}, {3, 3}},
  {string.find, {"a$c", "$c"}, {2, 3}},
  {string.match, {"key = value", "(%w+)%s*=%s*(%w+)"}, {"key", "value"}},
  {string.match, {"hello", ".-l"}, {"hel"}},
  {string.match, {"hello", ".*l"}, {"hell"}},
  {string.match, {"  trim  ", "^%s*(.-)%s*$"}, {"trim"}},
  {string.match, {"THE (quick) fox", "%((%a+)%)"}, {"quick"}},
  {string.match, {"f(a(b)c)d", "%b()"}, {"(a(b)c)"}},
  {string.match, {"THE quick", "%f[%a]%a+", 4}, {"quick"}},
  {string.match, {"abcabc", "(abc)%1"}, {"abc"}},
  {string.match, {"x=1, y=2", "y=(%d)"}, {"2"}},
  {string.match, {"[]", "[]]"}, {"]"}},
  {string.match, {"a-b", "[a-]+"}, {"a-"}},
  {string.match, {"abc123", "[^%a]+"}, {"123"}},
  {string.match, {"abc", "%u"}, H.pack(nil)},
  {string.match, {"aBc", "%U+"}, {"a"}},
  {string.match, {"2024", "%d?%d?%d%d"}, {"2024"}},
  {string.match, {"hello", "()"}, {1}},
  {string.gsub, {"hello world", "o", "0", 1}, {"hell0 world", 1}},
  {string.gsub, {"abc", "%w", "%0%0"}, {"aabbcc", 3}},
  {string.gsub, {"abc", "", "-"}, {"-a-b-c-", 4}},
  {string.gsub, {"hello", "(l)", "%%"}, {"he%%o", 2}},
  {string.gsub, {"abc", "^.", "X"}, {"Xbc", 1}},
  {string.gsub, {"abc", "b", {b = "B"}}, {"aBc", 1}},
  {string.gsub, {"abc", "b", {}}, {"abc", 1}},
  {string.gsub, {"abc", "%w", function(c) if c == "b" then return false end return c:upper() end}, {"AbC", 3}},
  {string.gsub, {"a b", "(%w)", 5}, {"5 5", 2}},
  {string.gsub, {"x", "x", "%1"}, {"x", 1}},
}
for i, c in ipairs(cases) do
  H.list(H.pack(c[1](unpack(c[2]))), c[3], "case " .. i .. " " .. tostring(c[2][2]))
end

local function collect(s, p)
  local out = {}
  for a, b in string.gmatch(s, p) do out[#out + 1] = b and (a .. "=" .. b) or a end
  return table.concat(out, ",")
end
H.eq(collect("abc", ""), ",,,", "gmatch of the empty pattern yields four empty matches")
H.eq(collect("^a^a", "^a"), "^a,^a", "gmatch takes a leading ^ literally")
H.eq(collect("k1=v1, k2=v2", "(%w+)=(%w+)"), "k1=v1,k2=v2", "gmatch captures")
H.eq(collect("one two  three", "%a+"), "one,two,three", "gmatch words")

-- pattern errors: {pattern, message}
local errors = {
  {"%", "malformed pattern (ends with '%')"},
  {"[a", "malformed pattern (missing ']')"},
  {"%b", "unbalanced pattern"},
  {"%f", "missing '[' after '%f' in pattern"},
  {"%1", "invalid capture index"},
  {"(a)%2", "invalid capture index"},
  {"a)", "invalid pattern capture"},
  {"(a", "unfinished capture"},
  {string.rep("(", 33) .. "a" .. string.rep(")", 33), "too many captures"},
}
for _, e in ipairs(errors) do
  H.rawerr(e[2], string.match, "aaa", e[1])
end

-- A ')' that closes no capture is an error in every searching function of
-- both libraries, also where it is the only special character (a plain
-- search would quietly find nothing); escaped, in a set or in a plain find
-- it is an ordinary character.
local W = wstring
local libs = {
  {"string", string.find, string.match, string.gmatch, string.gsub,
   function(s) return s end},
  {"wstring", W.find, W.wmatch, W.wgmatch, W.gsub,
   function(s) return W.char(string.byte(s, 1, -1)) end},
}
local unopened = {")", "a)", "())", "(a))", "%))"}
for _, lib in ipairs(libs) do
  local name, find, match, gmatch, gsub, text = unpack(lib)
  for _, subject in ipairs({"abc)", ""}) do
    local s = text(subject)
    for _, p in ipairs(unopened) do
      if subject ~= "" or p == ")" then
        local want = "invalid pattern capture"
        p = text(p)
        H.rawerr(want, find, s, p)
        H.rawerr(want, match, s, p)
        H.rawerr(want, gmatch(s, p))
        H.rawerr(want, gsub, s, p, text("x"))
      end
    end
  end
  local what = name .. ": ')' as an ordinary character"
  H.list(H.pack(find(text("a)b"), text(")"), 1, true)), {2, 2}, what)
  H.list(H.pack(find(text("a)b"), text("%)"))), {2, 2}, what)
  H.list(H.pack(find(text("a)b"), text("[)]"))), {2, 2}, what)
  H.list(H.pack(match(text("(a)"), text("%((a)%)"))), {text("a")}, what)
end

H.rawerr("bad argument #3 to '?' (string/function/table expected)", string.gsub, "a", "a", true)
H.rawerr("invalid replacement value (a table)", string.gsub, "a", "a", function() return {} end)

-- a hostile pattern is refused instead of overflowing the native stack
local ok, msg = pcall(string.match, string.rep("a", 10000), string.rep("a?", 5000))
H.ok(not ok and msg:find("pattern too complex", 1, true), "deep pattern: " .. tostring(msg))
print("ok")
