-- The command lines of brindle and brindlec: --help and -h print the usage
-- to standard output and succeed, an unknown option is named before the
-- usage on standard error, -v writes to standard output, and the options
-- that run code still work.
local H = dofile("helper.lua")

local quote = H.quote
local interpreter, compiler = H.tools()
if not interpreter then
  print("tool_options: interpreter not found, skipped")
  return
end

local out_name, err_name = os.tmpname(), os.tmpname()

-- Runs a command with no input; returns its status, standard output and
-- standard error.
local function run(cmd)
  local p = io.popen("{ " .. cmd .. " ; } </dev/null >" .. out_name .. " 2>" ..
                     err_name .. "; echo $?")
  local status = tonumber(p:read("*l"))
  p:close()
  return status, io.readall(out_name), io.readall(err_name)
end

local function usage_of(text, program)
  return text:match("usage: " .. program:gsub("%p", "%%%0") ..
                    " %[options%]") ~= nil
end

-- {arguments, status, standard output, standard error}; a text starting
-- with "usage" means the usage text, nil means empty.
local cases = {
  {"--help", 0, "usage"},
  {"-h", 0, "usage"},
  {"-x", 1, nil, "unrecognized option '-x'"},
  {"--bogus script.lua", 1, nil, "unrecognized option '--bogus'"},
  {"-ix", 1, nil, "unrecognized option '-ix'"},
  {"-e", 1, nil, "'-e' needs argument"},
  {"-l", 1, nil, "'-l' needs argument"},
  {"-v", 0, "Brindle 1.0.0 (Lua 5.1)  Copyright (C) 2026 The Brindle Authors\n"},
  {"-e 'print(1 + 1)'", 0, "2\n"},
  {"'-eprint(3)'", 0, "3\n"},
  {"-v -e 'print(4)'", 0, "Brindle 1.0.0 (Lua 5.1)  Copyright (C) 2026 The Brindle Authors\n4\n"},
  {"-e 'x = 5' -e 'print(x)'", 0, "5\n"},
  {"-e 'error(\"oops\", 0)'", 1, nil, "oops"},
  {"-- /dev/null", 0, ""},
}
for _, c in ipairs(cases) do
  local status, out, err = run(quote(interpreter) .. " " .. c[1])
  local what = "brindle " .. c[1]
  H.eq(status, c[2], what .. ": status (" .. err .. ")")
  if c[3] == "usage" then
    H.ok(usage_of(out, interpreter), what .. ": usage on stdout: " .. out)
    H.ok(out:find("--help", 1, true) and out:find("-e stat", 1, true),
         what .. ": usage lists the options: " .. out)
  else
    H.eq(out, c[3] or "", what .. ": stdout")
  end
  if c[4] then
    local prefix = interpreter .. ": " .. c[4] .. "\n"
    H.eq(err:sub(1, #prefix), prefix, what .. ": message first")
    if c[4]:find("option") or c[4]:find("argument") then
      H.ok(usage_of(err:sub(#prefix + 1), interpreter),
           what .. ": then the usage: " .. err)
    end
  else
    H.eq(err, "", what .. ": stderr")
  end
end

-- The script's arguments after options.
local script = os.tmpname()
local f = assert(io.open(script, "w"))
f:write("print(select('#', ...), ...)\n")
f:close()
local status, out = run(quote(interpreter) .. " -e 'y = 1' " .. script ..
                        " a b")
H.eq(status, 0, "script after options")
H.eq(out, "2\ta\tb\n", "script arguments")
status, out = run("echo 'print(6)' | " .. quote(interpreter) .. " -")
H.eq(status, 0, "- runs standard input")
H.eq(out, "6\n", "- runs standard input")
status, out = run("cat " .. script .. " | " .. quote(interpreter) .. " - x")
H.eq(out, "1\tx\n", "standard input with arguments")
os.remove(script)

-- brindlec
if compiler then
  for _, a in ipairs({"--help", "-h"}) do
    local st, o, e = run(quote(compiler) .. " " .. a)
    H.eq(st, 0, "brindlec " .. a .. ": status")
    H.ok(usage_of(o, compiler), "brindlec " .. a .. ": usage: " .. o)
    H.eq(e, "", "brindlec " .. a .. ": stderr")
  end
  local st, o, e = run(quote(compiler) .. " -x")
  H.eq(st, 1, "brindlec -x: status")
  H.eq(o, "", "brindlec -x: stdout")
  local prefix = compiler .. ": unrecognized option '-x'\n"
  H.eq(e:sub(1, #prefix), prefix, "brindlec -x: message first")
  H.ok(usage_of(e:sub(#prefix + 1), compiler), "brindlec -x: usage: " .. e)
  st, o, e = run(quote(compiler) .. " -v")
  H.eq(st, 0, "brindlec -v")
  H.ok(o:find("compiler\n$"), "brindlec -v on stdout: " .. o)
  H.eq(e, "", "brindlec -v: stderr")
end

os.remove(out_name)
os.remove(err_name)
print("tool_options: ok")
