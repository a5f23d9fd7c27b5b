local mt = {__index = function(t, k) return k .. "!" end, __add = function(a, b) return 3 end,
  __concat = function(a, b) return "c" end, __call = function(self, x) return x end,
  __eq = function() return true end, __lt = function() return false end, __len = function() return 7 end}
local a, b = setmetatable({}, mt), setmetatable({}, mt)
return a.x, a + b, a .. "s", "s" .. a .. L"w", a(5), a == b, a < b, #a
