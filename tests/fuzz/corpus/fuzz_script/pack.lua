local p = string.pack(">hHiIfdnBbc", -2, 65535, -1, 4294967295, 1.5, 2.25, 1e300, true, 255, -128)
local q = string.pack("wzwpAPa@4:32A@", L"wide", L"p", "abc", "def", "ghi", "x")
return #p, string.unpack(p, ">hHiIfdnBbc"), string.unpack(q, "wzwpA3Pa"), string.unpack("short", "A9")
