-- Numeric and generic for loops.

local function iterations(a, b, c)
  local seen = {}
  if c == nil then
    for i = a, b do seen[#seen + 1] = i end
  else
    for i = a, b, c do seen[#seen + 1] = i end
  end
  return seen
end

local function same(t, expected)
  if #t ~= #expected then return false end
  for i = 1, #t do if t[i] ~= expected[i] then return false end end
  return true
end

local nan, inf = 0 / 0, 1 / 0
local cases = {
  {1, 3, nil, {1, 2, 3}},
  {1, 0, nil, {}},
  {3, 1, -1, {3, 2, 1}},
  {1, "3", nil, {1, 2, 3}},
  {"1", 2, nil, {1, 2}},
  {1, 2, "0.5", {1, 1.5, 2}},
  {1, 1, nil, {1}},
  {5, 1, nil, {}},
  {1, 5, 2, {1, 3, 5}},
  {1, 6, 2, {1, 3, 5}},
  {-1, -3, -1, {-1, -2, -3}},
  {1, nan, nil, {}},
  {nan, 1, nil, {}},
  {1, 10, nan, {}},
  -- the prepared start is 1 - inf, and -inf + inf is NaN: no iteration
  {1, 3, inf, {}},
  {3, 1, -inf, {}},
  {0.1, 0.35, 0.1, {0.1, 0.2, 0.30000000000000004}},
  {2^31 - 1, 2^31 + 1, nil, {2^31 - 1, 2^31, 2^31 + 1}},
}
for n, c in ipairs(cases) do
  local got = iterations(c[1], c[2], c[3])
  assert(same(got, c[4]), "case " .. n .. ": " .. #got .. " iterations")
end

-- The control variable is a copy: assigning it does not steer the loop.
do
  local count = 0
  for i = 1, 5 do
    i = i * 10
    count = count + 1
  end
  assert(count == 5)
end

-- A loop over a million steps, and nested loops.
do
  local sum = 0
  for i = 1, 1000000 do sum = sum + i end
  assert(sum == 500000500000)
  local cells = 0
  for i = 1, 30 do for j = i, 30 do cells = cells + 1 end end
  assert(cells == 465)
end

-- Errors, in the order initial value, limit, step.
do
  local function msg(f)
    local ok, m = pcall(f)
    assert(not ok)
    return m
  end
  local t = {}
  assert(string.find(msg(function() for i = t, 1 do end end),
                     "'for' initial value must be a number", 1, true))
  assert(string.find(msg(function() for i = 1, t do end end),
                     "'for' limit must be a number", 1, true))
  assert(string.find(msg(function() for i = 1, 2, t do end end),
                     "'for' step must be a number", 1, true))
  assert(string.find(msg(function() for i = "x", t, t do end end),
                     "'for' initial value must be a number", 1, true))
  assert(string.find(msg(function() for i = 1, L"x" do end end),
                     "'for' limit must be a number", 1, true))
end

-- Generic for: iterator functions, state, and early exit.
do
  local function range(n)
    return function(state, ctl)
      if ctl < state then return ctl + 1, ctl * ctl end
    end, n, 0
  end
  local keys, squares = {}, {}
  for k, sq in range(4) do keys[#keys + 1] = k; squares[#squares + 1] = sq end
  assert(same(keys, {1, 2, 3, 4}) and same(squares, {0, 1, 4, 9}))
  local sum = 0
  for _, v in ipairs({5, 6, 7}) do sum = sum + v end
  assert(sum == 18)
  local found
  for k, v in pairs({a = 1, b = 2, c = 3}) do
    if v == 2 then found = k break end
  end
  assert(found == "b")
  -- an iterator that is a callable table
  local calls = 0
  local iter = setmetatable({}, {__call = function(self, s, c)
    calls = calls + 1
    if c < 3 then return c + 1 end
  end})
  local last
  for v in iter, nil, 0 do last = v end
  assert(last == 3 and calls == 4)
end

print("vm_for ok")
