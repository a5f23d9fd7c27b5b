-- The script run by script_host.c.

host.log("script loaded by " .. brindle.release)

-- Adds up an array of numbers; returns the total and the count.
function summarize(values, label)
  local total = 0
  for _, v in ipairs(values) do total = total + v end
  host.log(("%s: %g"):format(label, total))
  local doubled, halved = host.scale(total)
  host.log(("doubled %g, halved %g"):format(doubled, halved))
  return total, #values
end

local function ratio(a, b)
  if b == 0 then error("division by zero in ratio(" .. a .. ", " .. b .. ")") end
  return a / b
end

-- Calls through a local function so that the traceback has two levels.
function check_ratio(a, b)
  return ratio(a, b) > 1
end
