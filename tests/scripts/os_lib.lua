-- The os library (fixed times and UTC formats only, so the machine's time
-- zone does not matter).
local H = dofile("helper.lua")

local t = os.date("!*t", 0)
H.list({t.year, t.month, t.day, t.hour, t.min, t.sec, t.wday, t.yday},
       {1970, 1, 1, 0, 0, 0, 5, 1}, "the epoch in UTC")
H.eq(os.date("!%d", 24 * 3600), "02", "one day after the epoch")
H.eq(os.date("!%Y-%m-%d %H:%M:%S", 86400 * 365), "1971-01-01 00:00:00", "a year later")
H.eq(os.date("%"), "%", "a trailing percent")
H.eq(os.date("abc"), "abc", "plain text")
H.eq(os.date("!%%", 0), "%", "escaped percent")
H.eq(type(os.date()), "string", "default format")
H.eq(type(os.date("*t").isdst), "boolean", "isdst")
H.rawerr("invalid conversion specifier '%E' to 'date'", os.date, "%Ez")
H.rawerr("invalid conversion specifier '%q' to 'date'", os.date, "!%q", 0)

-- time: a table round trip through local time
local noon = os.time({year = 2020, month = 6, day = 15})
local back = os.date("*t", noon)
H.list({back.year, back.month, back.day, back.hour, back.min, back.sec},
       {2020, 6, 15, 12, 0, 0}, "time defaults to noon")
local jan = os.date("*t", os.time({year = 2020, month = 13, day = 1}))
H.list({jan.year, jan.month}, {2021, 1}, "month 13 normalises")
H.err("field 'day' missing in date table", function() return os.time({year = 2020, month = 1}) end)
H.eq(type(os.time()), "number", "current time")
H.eq(os.difftime(10, 4), 6, "difftime")
H.eq(os.difftime(5), 5, "difftime with one argument")
H.ok(os.clock() >= 0, "clock")

H.eq(type(os.getenv("PATH")), "string", "getenv")
H.eq(os.getenv("BRINDLE_SURELY_UNSET_VARIABLE"), nil, "getenv of an unset variable")
H.rawerr("bad argument #2 to '?' (invalid option 'bogus')", os.setlocale, nil, "bogus")
H.eq(type(os.setlocale()), "string", "query the locale")
H.eq(os.setlocale("C", "numeric"), "C", "set one category")

local name = os.tmpname()
H.eq(type(name), "string", "tmpname")
local f = assert(io.open(name, "w"))
f:write("x")
f:close()
local moved = name .. ".moved"
H.eq(os.rename(name, moved), true, "rename")
H.eq(os.remove(moved), true, "remove")
local r, msg, code = os.remove(moved)
H.eq(r, nil, "remove of a missing file")
H.eq(msg:sub(1, #moved + 1), moved .. ":", "message starts with the name")
H.eq(type(code), "number", "error number")
local r2, msg2 = os.rename(moved, name)
H.ok(r2 == nil and msg2:find(moved, 1, true) == 1, "rename failure names the old file")
H.eq(os.execute("exit 3") ~= 0, true, "execute returns the status")
print("ok")
