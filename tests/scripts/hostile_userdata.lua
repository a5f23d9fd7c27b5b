-- Userdata forged or tampered with through the debug library: zero-size
-- userdata given the metatable of file handles or of loaded libraries,
-- handles of one library passed to the other, replaced registry entries,
-- environments and close functions.  Each case runs in an interpreter of
-- its own, so that a crash fails that case instead of the whole run; a case
-- passes when its interpreter exits with status 0 and prints nothing.
local H = dofile("helper.lua")

local interpreter = arg and arg[-1]
if not interpreter then
  print("hostile_userdata: interpreter not known, skipped")
  return
end

-- Shared by every case: the helper, the registry and a few constructors.
local prelude = [[
local H = dofile("helper.lua")
local reg = debug.getregistry()
local filemeta = debug.getmetatable(io.stdout)
local NOT_FILE = "bad argument #1 to '?' (FILE* expected, got userdata)"
local function forged(meta)
  local p = newproxy()
  debug.setmetatable(p, meta or filemeta)
  return p
end
local function closed_file()
  local f = io.tmpfile()
  f:close()
  return f
end
-- A library handle of the package library (the library stays loaded
-- although the entry point is missing).
local function library()
  local f, msg, where = package.loadlib("libc.so.6", "no_such_entry_point")
  H.eq(where, "init", "libc.so.6 loads: " .. tostring(msg))
  return reg["LOADLIB: libc.so.6"]
end
]]

local cases = {
  {"file methods on a zero-size userdata", [[
    local p = forged()
    for _, m in ipairs({"close", "flush", "lines", "read", "seek", "setvbuf",
                        "write", "__tostring"}) do
      H.rawerr(NOT_FILE, filemeta[m], p)
    end
    H.err("calling 'write' on bad self (FILE* expected, got userdata)", function() p:write("x") end)
    H.rawerr(NOT_FILE, io.close, p)
    H.rawerr(NOT_FILE, io.input, p)
    H.rawerr(NOT_FILE, io.output, p)
    H.eq(io.type(p), nil, "io.type")
    H.eq(select("#", filemeta.__gc(p)), 0, "the finalizer skips it")
    p = nil
    collectgarbage()
  ]]},
  {"a light userdata given the file metatable", [[
    package.preload.probe = function(name)
      local sentinel = package.loaded[name]
      H.eq(type(sentinel), "userdata", "the loading sentinel")
      debug.setmetatable(sentinel, filemeta)
      H.eq(io.type(sentinel), nil, "io.type")
      H.rawerr(NOT_FILE, sentinel.read, sentinel)
      H.rawerr(NOT_FILE, io.output, sentinel)
      debug.setmetatable(sentinel, nil)
      return true
    end
    require("probe")
  ]]},
  {"a library handle used as a file", [[
    local lib = library()
    debug.setmetatable(lib, filemeta)
    H.rawerr(NOT_FILE, filemeta.read, lib)
    H.rawerr(NOT_FILE, io.output, lib)
    H.eq(io.type(lib), nil, "io.type")
    debug.setmetatable(lib, reg._LOADLIB)
  ]]},
  {"the registry's FILE* entry replaced", [[
    local lib = library()
    reg["FILE*"] = reg._LOADLIB
    H.rawerr(NOT_FILE, io.output, lib)
    H.eq(io.write(""), true, "the default output still works")
    H.eq(io.type(lib), nil, "io.type")
    -- The real handles no longer carry the registered metatable.
    H.rawerr(NOT_FILE, filemeta.write, io.stdout, "")
    reg["FILE*"] = debug.getmetatable(newproxy(true))
    H.rawerr(NOT_FILE, io.output, forged(reg["FILE*"]))
    H.eq(io.write(""), true, "the default output still works")
  ]]},
  {"zero-size and file userdata given the library metatable", [[
    local p = forged(reg._LOADLIB)
    local f = io.tmpfile()
    debug.setmetatable(f, reg._LOADLIB)
    H.eq(select("#", reg._LOADLIB.__gc(42)), 0, "the finalizer skips a number")
    p, f = nil, nil
    collectgarbage()
    collectgarbage()
  ]]},
  {"registry library entries replaced", [[
    for _, v in ipairs({newproxy(), 42, io.stdout, forged(reg._LOADLIB)}) do
      reg["LOADLIB: /no/such/library.so"] = v
      local f, _, where = package.loadlib("/no/such/library.so", "f")
      H.ok(f == nil and where == "open", "a missing library with a replaced entry")
      reg["LOADLIB: libc.so.6"] = v
      f, _, where = package.loadlib("libc.so.6", "no_such_entry_point")
      H.ok(f == nil and where == "init", "a loaded library with a replaced entry")
    end
  ]]},
  {"a handle without a close function", [[
    for _, env in ipairs({{}, {__close = 42}, {__close = "fclose"}}) do
      local f = io.tmpfile()
      debug.setfenv(f, env)
      H.rawerr("file has no close function", f.close, f)
      H.rawerr("file has no close function", io.close, f)
      H.eq(io.type(f), "file", "the handle stays open")
      H.eq(f:write("still usable"), true, "write")
    end
    collectgarbage()  -- their finalizers leave them alone
  ]]},
  {"a close function replaced by a script", [[
    local f = io.tmpfile()
    debug.setfenv(f, {__close = function(h) return "by script", io.type(h) end})
    H.list(H.pack(f:close()), {"by script", "file"}, "results")
    debug.setfenv(f, {__close = io.close})
    local ok, msg = pcall(f.close, f)
    H.ok(not ok and msg:find("C stack overflow"), "a close function that recurses: " .. tostring(msg))
    debug.setfenv(f, {__close = function() error("refused", 0) end})
    H.rawerr("refused", f.close, f)
    debug.setfenv(f, debug.getfenv(io.open))
    H.eq(f:close(), true, "closed by the ordinary close function")
  ]]},
  {"close functions called directly", [[
    local fclose = debug.getfenv(io.open).__close
    local pclose = debug.getfenv(io.popen).__close
    for _, close in ipairs({fclose, pclose}) do
      H.rawerr("attempt to use a closed file", close, closed_file())
      H.rawerr(NOT_FILE, close, forged())
      H.rawerr("bad argument #1 to '?' (FILE* expected, got no value)", close)
    end
  ]]},
  {"io functions whose environment was replaced", [[
    debug.setfenv(io.write, {})
    H.rawerr("standard output file is not a file handle", io.write, "x")
    debug.setfenv(io.flush, {[2] = forged()})
    H.rawerr("standard output file is not a file handle", io.flush)
    debug.setfenv(io.read, {[1] = closed_file()})
    H.rawerr("standard input file is closed", io.read)
    debug.setfenv(io.close, {})
    H.rawerr("bad argument #1 to '?' (FILE* expected, got nil)", io.close)
    debug.setfenv(io.lines, {[1] = forged()})
    H.rawerr(NOT_FILE, io.lines)
    debug.setfenv(io.tmpfile, {})
    local f = io.tmpfile()
    H.rawerr("file has no close function", f.close, f)
    f = nil
    collectgarbage()
  ]]},
}

local function quote(s)
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

local file = os.tmpname()
for _, c in ipairs(cases) do
  local name, code = c[1], c[2]
  local out = assert(io.open(file, "w"))
  out:write(prelude, code)
  out:close()
  local p = io.popen(quote(interpreter) .. " " .. quote(file) ..
                     " 2>&1; echo \"<exit $?>\"")
  local text = p:read("*a")
  p:close()
  local shown, status = text:match("^(.-)<exit (%d+)>\n?$")
  H.ok(status == "0" and shown == "",
       name .. ": exit status " .. tostring(status) .. ", output:\n" ..
       tostring(shown or text))
end
os.remove(file)
print("ok")
