local s = string.rep("ab", 10, "") .. string.char(0, 255)
local t = {s:byte(1, -1)}
local u = s:gsub("(a)(b)", "%2%1"):upper():sub(-5, -2)
for w in ("one two three"):gmatch("%a+") do u = u .. w end
return string.format("%q %5.1f %d %x %s %c", s, 3.14159, -7, 255, u, 65), s:find("b", 3, true), #t
