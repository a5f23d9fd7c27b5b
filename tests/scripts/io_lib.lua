-- The io library: handles, formats, default files, whole files and popen.
local H = dofile("helper.lua")

local name = os.tmpname()
local function write_file(text)
  local f = assert(io.open(name, "wb"))
  f:write(text)
  f:close()
end

-- read formats: {file contents, formats, expected results}
local reads = {
  {"12 abc\n", {"*n", "*l"}, {12, " abc"}},
  {"line1\nline2", {"*l", "*l", "*l"}, H.pack("line1", "line2", nil)},
  {"abcdef", {5, 5, 5}, H.pack("abcde", "f", nil)},
  {"", {0}, H.pack(nil)},
  {"x", {0, 1, 0}, H.pack("", "x", nil)},
  {"all of it\n", {"*a", "*a"}, {"all of it\n", ""}},
  {"3.5e2 7", {"*n", "*n", "*n"}, H.pack(350, 7, nil)},
  {"nonumber", {"*n"}, H.pack(nil)},
  {"a\n\nb\n", {}, {"a"}},
}
for i, c in ipairs(reads) do
  write_file(c[1])
  local f = assert(io.open(name, "rb"))
  H.list(H.pack(f:read(unpack(c[2]))), c[3], "read case " .. i)
  f:close()
end

write_file("one\ntwo\nthree")
local lines = {}
for l in io.lines(name) do lines[#lines + 1] = l end
H.eq(table.concat(lines, ","), "one,two,three", "io.lines")
local f = assert(io.open(name))
local n = 0
for _ in f:lines() do n = n + 1 end
H.eq(io.type(f), "file", "file:lines leaves the file open")
H.eq(n, 3, "file:lines")
H.eq(f:seek("set", 4), 4, "seek set")
H.eq(f:read("*l"), "two", "read after seek")
H.eq(f:seek("end"), 13, "seek end gives the size")
H.eq(f:seek(), 13, "seek cur")
H.rawerr("bad argument #2 to '?' (invalid option 'bogus')", f.seek, f, "bogus")
H.eq(f:setvbuf("full", 1024), true, "setvbuf")
H.rawerr("bad argument #2 to '?' (invalid option 'some')", f.setvbuf, f, "some")
H.eq(f:close(), true, "close")
H.eq(io.type(f), "closed file", "closed handle")
H.eq(tostring(f), "file (closed)", "tostring of a closed handle")
H.ok(tostring(io.stdout):find("^file %("), "tostring of an open handle")
H.eq(io.type(42), nil, "io.type of a non-file")
H.rawerr("attempt to use a closed file", f.read, f)
H.rawerr("bad argument #2 to '?' (invalid format)", io.stdin.read, io.stdin, "*x")
H.rawerr("bad argument #2 to '?' (invalid option)", io.stdin.read, io.stdin, {})

-- writing
f = assert(io.open(name, "w"))
H.eq(f:write("a", 1, " ", 2.5), true, "write strings and numbers")
f:close()
H.eq(io.readall(name), "a1 2.5", "readall")
H.rawerr("bad argument #2 to '?' (string expected, got table)", f.write, assert(io.open(name, "a")), {})

-- modes and failures
local r, msg, code = io.open(name, "rw")
H.ok(r == nil and msg == name .. ": Invalid argument" and type(code) == "number", "bad mode gives the failure triple")
r, msg = io.open("/no/such/dir/file")
H.ok(r == nil and msg:find("^/no/such/dir/file: "), "open failure names the file")
for _, mode in ipairs({"r", "rb", "r+", "r+b", "rb+", "a", "w+"}) do
  local h = io.open(name, mode)
  H.ok(h, "mode " .. mode)
  h:close()
end

-- standard files and defaults
local ok, m = io.stdout:close()
H.ok(ok == nil and m == "cannot close standard file", "standard files refuse to close")
H.eq(io.type(io.stdout), "file", "stdout stays open")
io.output(name)
io.write("via default output")
io.close()
H.rawerr("standard output file is closed", io.write, "x")
io.output(io.stdout)
io.input(name)
H.eq(io.read("*a"), "via default output", "default input")
io.input():close()
H.rawerr("standard input file is closed", io.read)
io.input(io.stdin)
H.err("bad argument #1 to 'lines' (/no/such: No such file or directory)", function() io.lines("/no/such") end)

-- whole files
write_file("bin\0ary\r\n")
H.eq(io.readall(name), "bin\0ary\r\n", "readall keeps the bytes")
H.eq(select("#", io.readall("/no/such/file")), 0, "readall of a missing file returns nothing")
H.rawerr("bad argument #2 to '?' (string expected, got table)", io.writeall, name, {})
H.eq(io.readall(name), "bin\0ary\r\n", "a bad writeall leaves the file untouched")
H.eq(io.writeall(name, "new"), true, "writeall")
H.eq(io.readall(name), "new", "writeall content")
H.eq(select("#", io.writeall("/no/such/dir/x", "d")), 0, "writeall that cannot open returns nothing")

-- tmpfile
local t = io.tmpfile()
t:write("temp")
t:seek("set")
H.eq(t:read("*a"), "temp", "tmpfile")
t:close()

-- popen
local p = io.popen("echo hello")
H.eq(p:read("*l"), "hello", "popen read")
H.eq(p:close(), true, "closing a popen handle succeeds")
p = io.popen("echo out; echo err 1>&2 2>&1")
H.eq(p:read("*a"), "out\nerr\n", "2>&1 joins the error output")
p:close()
p = io.popen("echo quiet 1>&2")
H.eq(p:read("*a"), "", "without 2>&1 the error output is discarded")
p:close()
local out = os.tmpname()
p = io.popen("cat > " .. out, "w")
p:write("through a pipe\n")
p:close()
for _ = 1, 200 do  -- the child runs detached; wait for it to finish writing
  if io.readall(out) == "through a pipe\n" then break end
  os.execute("sleep 0.01")
end
H.eq(io.readall(out), "through a pipe\n", "popen write")
os.remove(out)
r, msg = io.popen("true", "x")
H.ok(r == nil and msg:find("^true: "), "bad popen mode")

-- a line iterator after its file was closed
f = assert(io.open(name))
local it = f:lines()
f:close()
H.rawerr("file is already closed", it)
os.remove(name)
print("ok")
