-- A small tour of the language, run by `make run`.
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end

print("Hello from " .. _VERSION .. "!")
print("fib(20) =", fib(20))

local squares = {}
for i = 1, 10 do
  if i % 2 == 0 then continue end
  squares[#squares + 1] = i * i
end
print("odd squares:", table.concat(squares, " "))
print("bitwise: 0xF0 | 0x0F =", 0xF0 | 0x0F, " 1 << 4 =", 1 << 4)
print("wide string:", L"wide \x263A text", type(L"x"))
