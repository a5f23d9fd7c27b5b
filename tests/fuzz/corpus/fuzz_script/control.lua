local s = 0
for i = 1, 100 do if i % 3 == 0 then continue end s = s + i end
local i = 10 while i > 0 do i = i - 3 if i == 4 then break end end
repeat local j = i i = i + 1 until j >= 5
for k = 10, 1, -2.5 do s = s - k end
goto = nil
return s, i, 7 & 3, 7 | 8, 5 ^^ 1, 1 << 31, -1 >> 28, 2^10, 7 % -3
