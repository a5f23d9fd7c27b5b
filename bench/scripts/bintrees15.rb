def bottom_up(depth)
  return [] if depth == 0
  depth -= 1
  [bottom_up(depth), bottom_up(depth)]
end
def check(tree)
  return 1 + check(tree[0]) + check(tree[1]) unless tree.empty?
  1
end
maxdepth = 15
long_lived = bottom_up(maxdepth)
total = 0
depth = 4
while depth <= maxdepth
  iters = 2**(maxdepth - depth + 4)
  i = 0
  while i < iters
    total += check(bottom_up(depth))
    i += 1
  end
  depth += 1
end
puts "#{total} #{check(long_lived)}"
