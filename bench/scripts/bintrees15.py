def bottom_up(depth):
    if depth == 0:
        return []
    depth -= 1
    return [bottom_up(depth), bottom_up(depth)]
def check(tree):
    if tree:
        return 1 + check(tree[0]) + check(tree[1])
    return 1
maxdepth = 15
long_lived = bottom_up(maxdepth)
total = 0
for depth in range(4, maxdepth + 1):
    for i in range(2 ** (maxdepth - depth + 4)):
        total += check(bottom_up(depth))
print(total, check(long_lived))
