n_keys = 500000
t = {}
i = 1
while i <= n_keys
  t["k#{i}"] = i
  i += 1
end
hits = 0
misses = 0
i = 1
while i <= n_keys
  hits += 1 if t["k#{i}"] == i
  misses += 1 if t["m#{i}"].nil?
  i += 1
end
n = 0
sum = 0
t.each_value { |v| n += 1; sum += v }
puts "#{hits} #{misses} #{n} #{sum}"
