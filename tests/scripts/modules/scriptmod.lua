-- A script module for the require tests.
local M = {}
M.name = ...
function M.double(x) return 2 * x end
loads = (loads or 0) + 1
return M
