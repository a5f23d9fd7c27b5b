-- The math library.
local H = dofile("helper.lua")

local function near(a, b) return math.abs(a - b) < 1e-9 end
-- {function, arguments, expected results}
local cases = {
  {math.max, {2, 7, 3}, {7}},
  {math.min, {1}, {1}},
  {math.min, {3, -2, 5}, {-2}},
  {math.abs, {-3}, {3}},
  {math.floor, {-3.5}, {-4}},
  {math.ceil, {-3.5}, {-3}},
  {math.frexp, {8}, {0.5, 4}},
  {math.ldexp, {0.5, 4}, {8}},
  {math.fmod, {7, 3}, {1}},
  {math.mod, {7, 3}, {1}},
  {math.pow, {2, 10}, {1024}},
  {math.sqrt, {16}, {4}},
  {math.random, {1}, {1}},
  {math.random, {3, 3}, {3}},
}
for i, c in ipairs(cases) do
  H.list(H.pack(c[1](unpack(c[2]))), c[3], "case " .. i)
end
local ip, fp = math.modf(3.7)
H.ok(ip == 3 and near(fp, 0.7), "modf positive")
ip, fp = math.modf(-3.7)
H.ok(ip == -3 and near(fp, -0.7), "modf negative")
H.ok(near(math.deg(math.pi), 180), "deg")
H.ok(near(math.rad(180), math.pi), "rad")
H.ok(math.huge > 1e308 and -math.huge < -1e308, "huge")
H.eq(math.pi, 3.141592653589793, "pi")
for _ = 1, 100 do
  local r = math.random()
  H.ok(r >= 0 and r < 1, "random in [0, 1)")
  local k = math.random(5, 8)
  H.ok(k >= 5 and k <= 8 and k == math.floor(k), "random integer in range")
end
math.randomseed(42)
local a = math.random(1000)
math.randomseed(42)
H.eq(math.random(1000), a, "randomseed repeats the sequence")
H.rawerr("bad argument #1 to '?' (interval is empty)", math.random, 0)
H.rawerr("bad argument #2 to '?' (interval is empty)", math.random, 2, 1)
H.rawerr("wrong number of arguments", math.random, 1, 2, 3)
H.rawerr("bad argument #1 to '?' (number expected, got no value)", math.min)
H.rawerr("bad argument #1 to '?' (number expected, got string)", math.sin, "x")
print("ok")
