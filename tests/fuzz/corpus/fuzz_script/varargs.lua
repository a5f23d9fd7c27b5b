local function f(...) local a, b = ... return select('#', ...), a, b, {...}, arg end
local function g(...) return ... end
print(f(), f(nil, nil), f(g(1, 2, 3)), (g(4, 5)))
return unpack({1, 2, nil, 4}, 1, 4), math.max(g(3, 9, 1)), string.format("%s", g("z"))
