local t, total = {}, 0
for rep = 1, 10 do
  for i = 1, 1000000 do t[i] = i * 2 end
  for i = 1, #t do total = total + t[i] end
end
print(total)
