-- Errors, protected calls, assert, select, unpack and the loaders.
local H = dofile("helper.lua")

-- error levels: the position of the given level goes in front of strings
-- and numbers only.
local function raise_in_caller() error("up", 2) end
H.err("boom", function() error("boom") end)
H.err("boom", function() error("boom", 1) end)
H.rawerr("boom", function() error("boom", 0) end)
H.err("42", function() error(42) end)
H.err("up", function() raise_in_caller() end)
H.rawerr("plain", error, "plain")  -- level 1 is pcall itself: no position
local t = {}
local ok, e = pcall(error, t)
H.ok(not ok and e == t, "error keeps a table value")
ok, e = pcall(error)
H.ok(not ok and e == nil, "error without a value raises nil")

-- pcall and xpcall.
H.list(H.pack(pcall(function(a, b) return a + b, "x" end, 1, 2)), {true, 3, "x"})
H.list(H.pack(pcall(function() end)), {true})
H.list(H.pack(pcall(error, "e")), {false, "e"})
H.err("bad argument #1 to 'pcall' (value expected)", function() local x = pcall() end)
H.list(H.pack(pcall(pcall, error, "x")), {true, false, "x"}, "nested pcall")
H.list(H.pack(xpcall(function() return 1, 2 end, print)), {true, 1, 2})
H.list(H.pack(xpcall(function() error("m", 0) end,
                     function(m) return "handled " .. m end)),
       {false, "handled m"})
H.err("bad argument #2 to 'xpcall' (value expected)", function() local x = xpcall(print) end)

-- assert returns all its arguments.
H.list(H.pack(assert(1, 2, 3)), {1, 2, 3})
H.err("assertion failed!", function() assert(false) end)
H.err("assertion failed!", function() assert(nil, nil) end)
H.err("custom", function() assert(false, "custom") end)
H.err("bad argument #1 to 'assert' (value expected)", function() assert() end)

-- select.
H.eq(select("#"), 0)
H.eq(select("#", nil, nil), 2)
H.eq(select("#x", 1), 1, "any text starting with #")
H.list(H.pack(select(2, "a", "b", "c")), {"b", "c"})
H.list(H.pack(select(-1, "a", "b")), {"b"})
H.list(H.pack(select(-2, "a", "b")), {"a", "b"})
H.list(H.pack(select(5, "a")), {n = 0})
H.list(H.pack(select("2", "a", "b")), {"b"}, "numeric text")
H.err("bad argument #1 to 'select' (index out of range)", function() local x = select(0, "a") end)
H.err("bad argument #1 to 'select' (index out of range)", function() local x = select(-3, "a", "b") end)
H.err("bad argument #1 to 'select' (number expected, got nil)", function() local x = select(nil) end)

-- unpack: raw reads from i to j.
H.list(H.pack(unpack({1, 2, 3})), {1, 2, 3})
H.list(H.pack(unpack({1, 2, 3}, 2)), {2, 3})
H.list(H.pack(unpack({1, 2, 3}, 2, 5)), {2, 3, nil, nil, n = 4})
H.list(H.pack(unpack({}, 1, 0)), {n = 0})
H.list(H.pack(unpack({[0] = "z"}, 0, 0)), {"z"})
H.list(H.pack(unpack(setmetatable({}, {__index = function() return 1 end}), 1, 2)),
       {nil, nil, n = 2}, "unpack reads raw")
H.err("too many results to unpack", function() local x = unpack({}, 1, 1e8) end)
H.err("too many results to unpack", function() local x = unpack({}, -2147483647, 2147483647) end)
H.err("bad argument #1 to 'unpack' (table expected, got no value)", function() local x = unpack() end)

-- loadstring and load.
local f = loadstring("return 1 + ...")
H.eq(f(2), 3)
local f2, msg = loadstring("return 1 +", "=chunk")
H.ok(f2 == nil, "loadstring of bad text returns nil")
H.eq(msg, "chunk:1: unexpected symbol near '<eof>'")
local pieces, i = {"return ", "'a'", " .. ", "'b'"}, 0
f = load(function() i = i + 1; return pieces[i] end)
H.eq(f(), "ab", "load from pieces")
i = 0
f = load(function() i = i + 1; if i == 1 then return "return 7" end return "" end)
H.eq(f(), 7, "an empty piece ends the chunk")
-- (Run inside pcall: the interpreter's message handler would otherwise also
-- see the reader's error and add a traceback.)
local okp, f3, m3 = pcall(load, function() return {} end)
H.ok(okp and f3 == nil, "a bad piece makes load fail")
H.eq(m3, "reader function must return a string")
okp, m3 = pcall(function() local _, m = load(function() return {} end) return m end); H.eq(m3, H.where() .. "reader function must return a string")
okp, f, msg = pcall(load, function() error("reader broke", 0) end)
H.eq(msg, "reader broke", "errors of the reader are returned")
f, msg = load(function() return nil end, "=empty")
H.eq(type(f), "function", "an empty chunk loads")
H.err("bad argument #1 to 'load' (function expected, got no value)", function() local x = load() end)
f, msg = loadfile("no such file.lua")
H.ok(f == nil and type(msg) == "string", "loadfile of a missing file")
H.ok(not pcall(dofile, "no such file.lua"), "dofile of a missing file raises")

-- dofile runs a chunk and returns its results.
H.eq(type(dofile("helper.lua")), "table")
