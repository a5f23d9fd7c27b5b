-- Precompiled chunks from scripts: string.dump in both byte orders, loading
-- the results with loadstring, load and loadfile, and the messages for
-- damaged chunks.
local H = dofile("helper.lua")

local function sample(...)
  local t = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    t[#t + 1] = type(v) == "number" and v * 2 or tostring(v)
  end
  local w = L"wide"
  return table.concat(t, ","), #w, type(w), 0x0F0F & 0xFF, 3 << 2
end
local want = H.pack(sample(1, "x", 2.5))

-- Dumps with every combination of strip flag and byte order.
local dumps = {
  {string.dump(sample), "default"},
  {string.dump(sample, "<"), "order only"},
  {string.dump(sample, 0, "<"), "little"},
  {string.dump(sample, 0, ">"), "big"},
  {string.dump(sample, 1, "<"), "stripped little"},
  {string.dump(sample, 1, ">"), "stripped big"},
  {string.dump(sample, 1, "="), "stripped native"},
}
for _, d in ipairs(dumps) do
  local chunk, what = d[1], d[2]
  H.eq(chunk:sub(1, 4), "\27Lua", what .. ": signature")
  local f = assert(loadstring(chunk))
  H.list(H.pack(f(1, "x", 2.5)), want, what)
end

local little, big = string.dump(sample, 0, "<"), string.dump(sample, 0, ">")
H.eq(string.dump(sample), little, "'=' and the default are little-endian")
H.eq(string.dump(sample, 0, "="), little, "'=' is little-endian")
H.eq(little:byte(7), 1, "little-endian order byte")
H.eq(big:byte(7), 0, "big-endian order byte")
H.eq(#big, #little, "both orders have the same size")
H.ok(big ~= little, "big-endian fields differ")
H.eq(little:sub(8, 12), big:sub(8, 12), "the rest of the header agrees")
H.eq(string.dump(sample, 1, ""), string.dump(sample, 1, "<"),
     "an empty order string writes little-endian")

-- Stripping drops the source and the debug information.
local stripped = string.dump(sample, 1)
H.ok(#stripped < #little, "stripped chunks are smaller")
H.ok(not stripped:find("chunk_load", 1, true), "no source in a stripped chunk")
H.eq(debug.getinfo(loadstring(stripped), "S").source, "=?",
     "stripped source")
H.eq(debug.getinfo(loadstring(little), "S").source,
     debug.getinfo(1, "S").source, "kept source")

-- Chunks from loaded chunks: dumping again gives the same bytes.
H.eq(string.dump(loadstring(big), 0, ">"), big, "dump of a loaded chunk")

-- load() with a reader handing out one byte at a time.
local pos = 0
local f = assert(load(function()
  pos = pos + 1
  return big:sub(pos, pos)
end, "=bytewise"))
H.list(H.pack(f(1, "x", 2.5)), want, "read byte by byte")

-- Damaged chunks are refused with the chunk name in the message.
local msg = select(2, loadstring(little:sub(1, #little - 1)))
H.eq(msg, "binary string: unexpected end in precompiled chunk",
     "truncated, default name")
msg = select(2, loadstring(big:sub(1, 20), "=mine"))
H.eq(msg, "mine: unexpected end in precompiled chunk", "truncated, '=' name")
msg = select(2, loadstring(big:sub(1, 20), "@file.out"))
H.eq(msg, "file.out: unexpected end in precompiled chunk", "'@' name")
for len = 1, #big - 1, 7 do
  local ok, m = loadstring(big:sub(1, len))
  H.eq(ok, nil, "truncated at " .. len)
  H.eq(m, "binary string: unexpected end in precompiled chunk",
       "truncated at " .. len)
end
msg = select(2, loadstring(little:sub(1, 7) .. "\8" .. little:sub(9)))
H.eq(msg, "binary string: bad header in precompiled chunk", "int size 8")
local f2 = assert(loadstring(big:sub(1, 6) .. "\2" .. big:sub(8)))
H.list(H.pack(f2(1, "x", 2.5)), want, "order byte 2 reads big-endian")

H.rawerr("unable to dump given function", string.dump, print)

-- Chunks written to files and read back with loadfile and dofile.
local name = os.tmpname()
local function write_file(bytes)
  local out = assert(io.open(name, "wb"))
  out:write(bytes)
  out:close()
end
local program = [[
local n = 0
for i = 1, 10 do
  if i % 2 == 0 then continue end
  n = n + i
end
return n, L"ok", ...
]]
local main = assert(loadstring(program, "=program"))
for _, order in ipairs({"<", ">"}) do
  for strip = 0, 1 do
    local what = "file, order " .. order .. ", strip " .. strip
    write_file(string.dump(main, strip, order))
    local g = assert(loadfile(name))
    H.list(H.pack(g("extra")), H.pack(25, L"ok", "extra"), what)
    H.list(H.pack(dofile(name)), H.pack(25, L"ok"), what .. " (dofile)")
  end
end
write_file(string.dump(main, 0, ">"):sub(1, 30))
local ok, fmsg = loadfile(name)
H.eq(ok, nil, "truncated file")
H.eq(fmsg, name .. ": unexpected end in precompiled chunk", "truncated file")
os.remove(name)

print("chunk_load: ok")
