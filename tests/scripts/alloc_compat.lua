-- Native modules that call the state's allocator themselves: "alloc51" is
-- compiled with the four-argument allocator of the 5.1 API
-- (LUA_COMPAT_ALLOCF), "alloc6" with this runtime's six-argument one.
local H = dofile("helper.lua")

for _, name in ipairs({"alloc51", "alloc6"}) do
  local m = require(name)
  for _, n in ipairs({1, 100, 100000}) do
    H.ok(m.roundtrip(n), name .. ": allocate, grow and free " .. n .. " bytes")
  end
  -- Blocks released by a finalizer through the allocator.
  for i = 1, 50 do m.newblock(i * 10) end
  collectgarbage()
  collectgarbage()
  -- A universe of the module's own with counting allocators.
  local left, used = m.ownstate()
  H.eq(left, 0, name .. ": blocks left after lua_close")
  H.ok(used, name .. ": both allocators used and reported back")
end
