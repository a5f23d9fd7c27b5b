-- Checks shared by the script tests.  A failed check raises an error that
-- carries the file and line of the check, so the interpreter reports where
-- the test went wrong and exits with status 1.
--
-- Error messages are compared whole.  H.err expects the position prefix of
-- the line it is called from, so write the failing call on that same line;
-- H.rawerr expects the message exactly (errors raised with no script
-- position, e.g. a library function called directly by pcall).

local H = {}

local function show(v)
  if type(v) == "string" then return '"' .. v .. '"' end
  return tostring(v)
end

local function fail(msg)
  error(msg, 4)  -- fail <- check <- H.xxx <- the test
end

local function check(cond, msg)
  if not cond then fail(msg) end
end

function H.eq(got, want, what)
  check(got == want,
        (what or "value") .. ": expected " .. show(want) .. ", got " .. show(got))
end

function H.ok(cond, what)
  check(cond, what or "check failed")
end

-- The position prefix ("chunk:line: ") of the line calling H.where.
function H.where()
  local _, w = pcall(error, "", 3)
  return w
end

local function caller_where()
  local _, w = pcall(error, "", 4)  -- the line that called H.err
  return w
end

function H.err(want, f, ...)
  local ok, msg = pcall(f, ...)
  check(not ok, "expected the error " .. show(want))
  local full = caller_where() .. want
  check(msg == full, "error: expected " .. show(full) .. ", got " .. show(msg))
end

function H.rawerr(want, f, ...)
  local ok, msg = pcall(f, ...)
  check(not ok, "expected the error " .. show(want))
  check(msg == want, "error: expected " .. show(want) .. ", got " .. show(msg))
end

-- Packs results with their count, so trailing nils are kept.
function H.pack(...)
  return {n = select("#", ...), ...}
end

-- Compares two array parts element by element (1 .. n).
function H.list(got, want, what)
  what = what or "list"
  local n = want.n or #want
  check((got.n or #got) == n,
        what .. ": expected " .. n .. " elements, got " .. (got.n or #got))
  for i = 1, n do
    check(got[i] == want[i], what .. "[" .. i .. "]: expected " ..
          show(want[i]) .. ", got " .. show(got[i]))
  end
end

-- For tests that run the command-line tools ------------------------------

-- One shell argument, quoted.
function H.quote(s)
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

function H.exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

-- Absolute paths of the interpreter running this script and of brindlec
-- (the BRINDLEC variable, or the program beside the interpreter); each is
-- nil when it cannot be found.
function H.tools()
  local interpreter = arg and arg[-1]
  local compiler = os.getenv("BRINDLEC")
  if (compiler == nil or compiler == "") and interpreter then
    compiler = interpreter:gsub("brindle$", "brindlec")
  end
  local cwd = io.popen("pwd"):read("*l")
  local function absolute(path)
    if not path or not H.exists(path) then return nil end
    if path:sub(1, 1) == "/" then return path end
    return cwd .. "/" .. path
  end
  return absolute(interpreter), absolute(compiler)
end

return H
