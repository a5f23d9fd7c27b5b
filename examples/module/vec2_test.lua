-- Loads vec2 with require from the module folder of the install.
local vec2 = require "vec2"
local a = vec2.new(3, 4)
assert(a:length() == 5, "length")
assert(a.x == 3 and a.y == 4, "components")
assert(a + vec2.new(1, 1) == vec2.new(4, 5), "addition and equality")
assert(tostring(a) == "vec2(3, 4)", tostring(a))
assert(not pcall(vec2.new, "x"), "bad argument")
print("vec2 ok: " .. tostring(a + a))
