local function counter()
  local n = 0
  return function(k) n = n + k; return n end
end
local total = 0
for i = 1, 1000000 do
  local c = counter()
  c(i); c(1)
  total = total + c(0)
end
print(total)
