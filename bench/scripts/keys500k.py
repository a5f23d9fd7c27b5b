N = 500000
t = {}
for i in range(1, N + 1):
    t["k" + str(i)] = i
hits = misses = 0
for i in range(1, N + 1):
    if t.get("k" + str(i)) == i:
        hits += 1
    if t.get("m" + str(i)) is None:
        misses += 1
n = total = 0
for _, v in t.items():
    n += 1
    total += v
print(hits, misses, n, total)
