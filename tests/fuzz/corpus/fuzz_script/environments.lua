local env = setmetatable({}, {__index = _G})
local f = loadstring("x = 5 return x + (y or 0)")
setfenv(f, env) env.y = 2
local g = load(function() return nil end)
local d = string.dump(function(a) return a * 2 end)
return f(), env.x, x, getfenv(f) == env, g, loadstring(d)(21), collectgarbage("count") > 0
