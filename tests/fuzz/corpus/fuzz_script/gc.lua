local weak = setmetatable({}, {__mode = "k"})
for i = 1, 200 do weak[{}] = i end
local p = newproxy(true) getmetatable(p).__gc = function() end
collectgarbage() collectgarbage("step", 10) collectgarbage("setpause", 100)
local n = 0 for k in pairs(weak) do n = n + 1 end
return n, gcinfo(), tostring(p):sub(1, 8)
