local w = L"h\x00e\255llo" .. L'w'
local n = wstring.len(w) + #w
local r = wstring.gsub(w, L"l+", L"L") .. wstring.rep(L"ab", 3)
return n, wstring.find(w, L"l", 1, true), wstring.format(L"%d-%s", 5, r), wstring.byte(w, 1, -1), wstring.upper(w), wstring.lualex(L"\\x41\\n", 0)
