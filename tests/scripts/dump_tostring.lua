-- The table dump seen from scripts: tostring of a plain table, LuaDumpObject
-- and its text read back, FormattedWrite, cycles and refused arguments.
local H = dofile("helper.lua")

-- tostring of a plain table is its address followed by its dump.
local t = {a = 1, "x"}
local addr = tostring(t):match("^table: (0x%x+)\r\n")
H.ok(addr, "address before the dump")
H.eq(tostring(t), "table: " .. addr ..
     "\r\n{\r\n\t\"x\", \r\n\ta = 1,\r\n}\r\n\r\n\r\n\r\n")
H.eq(tostring(setmetatable({}, {__tostring = function() return "own" end})), "own")
H.ok(tostring({f = print}):find("\t%-%- f = 'cfunction: 0x%x+',\r\n"),
     "functions appear as comments")

-- The text reads back as the same data.
local data = {
  1, 2.5, -1 / 0, "tab\there", "quote\" and \\ and \0 and \27",
  L"wide \x263A", {nested = {deeper = true}},
  name = "n", [10] = "ten", [-3] = false, ["not a name"] = 1, [true] = "yes",
  [L"wkey"] = 2,
}
local text = LuaDumpObject(data)
local back = assert(loadstring("return " .. text))()
for k, v in pairs(data) do
  if type(v) == "table" then
    H.eq(back[k].nested.deeper, true, "nested table")
  else
    H.eq(back[k], v, "entry " .. tostring(k))
  end
end
local n = 0
for _ in pairs(back) do n = n + 1 end
H.eq(n, 13, "entries read back")

-- An element without a text form keeps the place of the ones after it.
back = loadstring("return " .. LuaDumpObject({1, print, 3}))()
H.eq(back[1], 1) H.eq(back[2], nil) H.eq(back[3], 3)

-- ":string" returns the text of one assignment.
H.eq(LuaDumpObject(":string", "cfg", {w = 640}, true, 0, 1), "cfg = { w = 640,}\r\n")
H.eq(LuaDumpFile(":string", nil, 7), "7\r\n")

-- Cycles end in a marker; deep chains in a bounded one.
local a, b = {}, {}
a.b, b.a = b, a
H.ok(tostring(a):find("a = { --[[ cycle ]] }", 1, true), "cycle marker")
local deep = {}
local cur = deep
for _ = 1, 1000 do cur.next = {} cur = cur.next end
H.ok(LuaDumpObject(deep):find("{ --[[ nesting too deep ]] }", 1, true),
     "depth marker")

-- FormattedWrite writes through the output object it is given, and only
-- while it runs.
local kept
local point = setmetatable({x = 3, y = 4}, {
  FormattedWrite = function(out, self, sort, level)
    kept = out
    LuaFilePrint(out, "point(%d, %d)", self.x, self.y)
  end,
})
H.eq(LuaDumpObject(":string", "p", point), "p = point(3, 4)\r\n")
H.eq(type(LuaFilePrint), "function")
H.eq(type(LuaFileIndent), "function")
local ok, msg = pcall(LuaFilePrint, kept, "late")
H.ok(not ok and msg:find("output object of a running 'FormattedWrite' expected", 1, true),
     "stale output object: " .. tostring(msg))

-- Only open io files are streams.
H.err("bad argument #1 to 'LuaDumpObject' (open file expected)", function() LuaDumpObject(newproxy(), "k", 1) end)
H.err("bad argument #1 to 'LuaDumpGlobals' (open file expected)", function() LuaDumpGlobals(newproxy()) end)
local f = io.tmpfile()
LuaDumpObject(f, "k", {1, 2}, true, 0, 1)
f:seek("set")
H.eq(f:read("*a"), "k = { 1, 2,}\r\n")
f:close()
H.err("bad argument #1 to 'LuaDumpObject' (open file expected)", function() LuaDumpObject(f, "k", 1) end)
