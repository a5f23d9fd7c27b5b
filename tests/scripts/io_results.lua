-- The failure triple of the io library: nil, the system's text and the
-- error number.  Only opening a named file or command puts the name in
-- front of the text; whole-file reads and writes and handle operations
-- give the bare text.
local H = dofile("helper.lua")

local function can_write(path)
  local f = io.open(path, "w")
  if f then f:close() end
  return f ~= nil
end

local dir_text = "Is a directory"
local full_text = "No space left on device"
local cases = {
  {"readall of a directory", function() return io.readall("/") end, dir_text},
  {"read of a directory handle", function()
    return assert(io.open("/", "rb")):read("*a", 1) end, dir_text},
  {"open of a directory for writing", function() return io.open("/", "w") end,
   "/: " .. dir_text},
  {"popen with a bad mode", function() return io.popen("true", "x") end,
   "true: Invalid argument"},
}
if can_write("/dev/full") then
  cases[#cases + 1] = {"writeall to a full device", function()
    return io.writeall("/dev/full", "x") end, full_text}
  cases[#cases + 1] = {"flush to a full device", function()
    local f = assert(io.open("/dev/full", "w"))
    f:write("x")
    return f:flush() end, full_text}
end

for _, c in ipairs(cases) do
  local r = H.pack(c[2]())
  H.eq(r.n, 3, c[1] .. ": number of results")
  H.eq(r[1], nil, c[1])
  H.eq(r[2], c[3], c[1] .. ": message")
  H.eq(type(r[3]), "number", c[1] .. ": error number")
end
print("ok")
