-- The brindlec compiler command: listing, parse-only, stripping, byte
-- orders, several inputs in one chunk, standard input and output, and its
-- answers to bad command lines.  Chunks it writes are run with the
-- interpreter running this script.
local H = dofile("helper.lua")

local quote, exists = H.quote, H.exists
local interpreter, compiler = H.tools()
if not interpreter or not compiler then
  print("brindlec_tool: brindlec not found, skipped")
  return
end

local dir = os.tmpname()
os.remove(dir)
assert(os.execute("mkdir " .. quote(dir)) == 0)

local function path(name) return dir .. "/" .. name end

local function write_file(name, bytes)
  local f = assert(io.open(path(name), "wb"))
  f:write(bytes)
  f:close()
end

local function read_file(name)
  local f = io.open(path(name), "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

-- Runs a shell command in the temporary directory; returns its exit
-- status and everything it wrote to standard output and standard error.
local function run(cmd)
  local p = io.popen("cd " .. quote(dir) .. " && { " .. cmd ..
                     " ; } 2>&1; echo \"<exit $?>\"")
  local out = p:read("*a")
  p:close()
  local text, status = out:match("^(.-)<exit (%d+)>\n?$")
  return tonumber(status), text
end

local function brindlec(args) return run(quote(compiler) .. " " .. args) end
local function brindle(args) return run(quote(interpreter) .. " " .. args) end

write_file("a.lua", "first = L'wide'\nprint('a', #first, select('#', ...))\n")
write_file("b.lua", "print('b', first, 1 << 3)\n")
write_file("bad.lua", "x = = 1\n")

-- One file, default options: luac.out in the current directory.
local status, out = brindlec("a.lua")
H.eq(status, 0, "compile: " .. out)
H.eq(out, "", "compile prints nothing")
local chunk = read_file("luac.out")
H.ok(chunk and chunk:sub(1, 4) == "\27Lua", "luac.out is a chunk")
H.eq(chunk:byte(7), 1, "native order is little-endian")
status, out = brindle("luac.out x y")
H.eq(status, 0, "run luac.out: " .. out)
H.eq(out, "a\t4\t2\n", "run luac.out")

-- Several files combine into one chunk that runs them in order.
status, out = brindlec("-o both.out a.lua b.lua")
H.eq(status, 0, "combine: " .. out)
status, out = brindle("both.out")
H.eq(status, 0, "run combined: " .. out)
H.eq(out, "a\t4\t0\nb\twide\t8\n", "combined chunk runs the files in order")

-- Stripping and byte orders.
for _, order in ipairs({"<", "=", ">"}) do
  for _, strip in ipairs({"", "-s "}) do
    local what = "order " .. order .. " " .. strip
    status, out = brindlec(strip .. "-e '" .. order .. "' -o o.out a.lua b.lua")
    H.eq(status, 0, what .. ": " .. out)
    local bytes = read_file("o.out")
    H.eq(bytes:byte(7), order == ">" and 0 or 1, what .. ": order byte")
    H.eq(bytes:find("a.lua", 1, true) == nil, strip ~= "", what .. ": source")
    status, out = brindle("o.out")
    H.eq(out, "a\t4\t0\nb\twide\t8\n", what .. ": run")
  end
end
brindlec("-e '<' -o little.out a.lua")
brindlec("-e '=' -o native.out a.lua")
brindlec("-e '>' -o big.out a.lua")
H.eq(read_file("native.out"), read_file("little.out"), "'=' is '<'")
H.ok(read_file("big.out") ~= read_file("little.out"), "'>' differs")
H.eq(#read_file("big.out"), #read_file("little.out"), "same size")

-- The chunk matches what string.dump writes for the same text.
local same = assert(loadfile(path("a.lua")))
brindlec("-s -e '>' -o s.out a.lua")
H.eq(read_file("s.out"), string.dump(same, 1, ">"), "same bytes as string.dump")

-- Listing.
status, out = brindlec("-l -p a.lua")
H.eq(status, 0, "list: " .. out)
H.ok(out:find("main <a.lua:0,0>", 1, true), "listing header: " .. out)
for _, op in ipairs({"SETGLOBAL", "GETGLOBAL", "LOADK", "VARARG", "CALL",
                     "RETURN"}) do
  H.ok(out:find("\t" .. op .. "\t", 1, true), "listing shows " .. op)
end
H.ok(out:find('L"wide"', 1, true), "listing shows the wide constant")
-- Listing a chunk instead of text.
status, out = brindlec("-l -p big.out")
H.eq(status, 0, "list a chunk: " .. out)
H.ok(out:find("\tVARARG\t", 1, true), "chunk listing")

-- Without input files, -l lists luac.out.
brindlec("-o luac.out b.lua")
status, out = brindlec("-l")
H.eq(status, 0, "list luac.out: " .. out)
H.ok(out:find("main <b.lua:0,0>", 1, true), "lists luac.out: " .. out)

-- Parse only: nothing is written.
os.remove(path("luac.out"))
status, out = brindlec("-p a.lua b.lua")
H.eq(status, 0, "parse only: " .. out)
H.eq(out, "", "parse only prints nothing")
H.eq(read_file("luac.out"), nil, "parse only writes no chunk")

-- Standard input and standard output.
status, out = run("echo 'print(40 + 2)' | " .. quote(compiler) ..
                  " -o stdin.out -")
H.eq(status, 0, "from stdin: " .. out)
status, out = brindle("stdin.out")
H.eq(out, "42\n", "chunk compiled from stdin")
status, out = run(quote(compiler) .. " -o - a.lua > piped.out")
H.eq(status, 0, "to stdout: " .. out)
brindlec("-o file.out a.lua")
H.eq(read_file("piped.out"), read_file("file.out"), "'-o -' writes stdout")

-- Version.
status, out = brindlec("-v")
H.eq(status, 0, "version")
H.ok(out:find("compiler\n$") and out:find("Lua 5.1", 1, true),
     "version text: " .. out)

-- Failures.
local failures = {
  {"-p bad.lua", "bad.lua:1: unexpected symbol near '='"},
  {"missing.lua", "cannot open missing.lua"},
  {"-x a.lua", "unrecognized option '-x'"},
  {"", "no input files given"},
  {"-o", "'-o' needs argument"},
  {"-e a.lua", "'-e' needs '<', '>' or '='"},
  {"-e '<>' a.lua", "'-e' needs '<', '>' or '='"},
  {"-o " .. dir .. "/no/such/dir/x.out a.lua", "cannot open"},
}
for _, c in ipairs(failures) do
  status, out = brindlec(c[1])
  H.ok(status ~= 0, "'" .. c[1] .. "' fails")
  H.ok(out:find(c[2], 1, true), "'" .. c[1] .. "' says " .. c[2] .. ": " .. out)
end

os.execute("rm -rf " .. quote(dir))
print("brindlec_tool: ok")
