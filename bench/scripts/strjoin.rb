n = 800000
parts = []
i = 1
while i <= n
  parts << format("%d:%.3f", i, i / 7.0)
  i += 1
end
s = parts.join(",")
buf = []
i = 1
while i <= n
  buf << "<" + i.to_s + ">"
  i += 1
end
s2 = buf.join
puts "#{s.size} #{s2.size} #{s[-12, 12]} #{s2[-12, 12]}"
