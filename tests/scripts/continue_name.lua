-- `continue` is a statement only where the statement can stand (followed
-- by ';', a block end or the end of the chunk); wherever the grammar needs
-- a name, or an expression begins, it is an ordinary name.
local H = dofile("helper.lua")

local function run(src)
  local f, msg = loadstring(src, "=t")
  H.ok(f, src .. ": " .. tostring(msg))
  return f()
end

-- {source, expected result}
local names = {
  {"local value, continue = 1, 2 return value + continue", 3},
  {"local continue = 5; return continue * 2 + 1", 11},
  {"local function continue() return 7 end return continue()", 7},
  {"local function f(a, continue) return continue end return f(1, 2)", 2},
  {"return (function(continue, ...) return continue end)(4)", 4},
  {"local t = {continue = 4} return t.continue", 4},
  {"local t = {} t.continue = 6 return t['continue']", 6},
  {"local t = {continue = function(self, x) return x end} return t:continue(8)", 8},
  {"local t = {} function t.continue() return 10 end return t.continue()", 10},
  {"local t = {v = 11} function t:continue() return self.v end return t:continue()", 11},
  {"local continue = 3 return ({continue})[1]", 3},
  {"local continue = 3 return ({continue, continue = 1}).continue", 1},
  {"local t = {} for continue = 1, 2 do t[#t + 1] = continue end return #t", 2},
  {"for k, continue in pairs({a = 12}) do return continue end", 12},
  -- statements starting with the name: assignments and calls
  {"continue = 9 return continue", 9},
  {"continue, x = 1, 2 return continue + x", 3},
  {"continue = {} continue.x = 13 return continue.x", 13},
  {"continue = {} continue[1] = 14 return continue[1]", 14},
  {"function continue(x) return x end return continue(15)", 15},
  {"local r continue = function(s) r = s end continue 'str' return r", "str"},
  {"local r continue = function(s) r = s end continue {16} return r[1]", 16},
  {"local r continue = function(s) r = s end continue L'w' return r", L"w"},
  {"local r continue = function(s) r = s end continue(17) return r", 17},
  {"local r continue = {m = function(_, v) r = v end} continue:m(18) return r", 18},
  -- the name and the statement in one loop
  {[[local n = 0
     for i = 1, 4 do
       local continue = i
       if continue == 2 then continue end
       n = n + continue
     end
     return n]], 8},
  {[[local i, seen = 0, 0
     repeat
       local continue = i
       i = i + 1
       if continue == 1 then continue end
       seen = seen + 1
     until i >= 3
     return seen]], 2},
  {"local n = 0 while n < 3 do n = n + 1 continue = n end return continue", 3},
}
for _, c in ipairs(names) do
  H.eq(run(c[1]), c[2], c[1])
end

-- The statement keeps its meaning.
local out = {}
for i = 1, 3 do
  if i == 2 then continue end
  out[#out + 1] = i
end
H.eq(table.concat(out, ","), "1,3", "continue in a numeric for")
local n, calls = 0, 0
while n < 4 do
  n = n + 1
  if n % 2 == 0 then continue; end
  calls = calls + 1
end
H.eq(calls, 2, "continue; in a while loop")

-- Programs rejected before are still rejected: {source, message}
local errors = {
  {"continue", "t:1: no loop to continue near '<eof>'"},
  {"do continue end", "t:1: no loop to continue near 'end'"},
  {"continue + 1", "t:1: no loop to continue near '+'"},
  {"while x do continue; x = 1 end", "t:1: 'end' expected near 'x'"},
  {"while x do continue x = 1 end", "t:1: 'end' expected near 'x'"},
  {"while x do continue local y end", "t:1: 'end' expected near 'local'"},
  {"repeat continue x = 1 until x", "t:1: 'until' expected near 'x'"},
  {"while x do\ncontinue\n(f)() end",
   "t:3: ambiguous syntax (function call x new statement) near '('"},
  {"local continue.x = 1", "t:1: unexpected symbol near '.'"},
  {"return continue continue", "t:1: '<eof>' expected near 'continue'"},
}
for _, c in ipairs(errors) do
  local f, msg = loadstring(c[1], "=t")
  H.eq(f, nil, c[1] .. " compiles")
  H.eq(msg, c[2], c[1])
end

print("continue_name: ok")
