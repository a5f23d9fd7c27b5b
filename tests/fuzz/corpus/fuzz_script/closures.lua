local function counter() local n = 0 return function() n = n + 1 return n end end
local c = counter() c() assert(c() == 2)
local t = {} for i = 1, 10 do t[i] = function() return i end end
return t[3](), select('#', unpack(t))
