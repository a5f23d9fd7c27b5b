t, total = [], 0
for rep in range(10):
    t = [0] * 1000000
    for i in range(1000000):
        t[i] = (i + 1) * 2
    for i in range(len(t)):
        total = total + t[i]
print(total)
