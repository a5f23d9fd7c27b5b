-- A text job: split generated log lines into fields, count words, rewrite.
local lines = {}
for i = 1, 100000 do
  lines[i] = string.format("2026-12-%02d 10:%02d:%02d host%d GET /path/item%d?id=%d status=%d",
    i % 28 + 1, i % 60, (i * 7) % 60, i % 17, i % 1000, i, 200 + (i % 3) * 100)
end
local counts, bytes, statuses = {}, 0, 0
for _, line in ipairs(lines) do
  local date, host, path = line:match("^(%d+%-%d+%-%d+) %S+ (%w+) GET (%S+)")
  counts[host] = (counts[host] or 0) + 1
  for word in line:gmatch("%a+") do bytes = bytes + #word end
  local s = line:find("status=5", 1, true)
  if s then statuses = statuses + 1 end
  local rewritten = line:gsub("item(%d+)", "thing%1")
  bytes = bytes + #rewritten
end
print(counts.host3, bytes, statuses)
