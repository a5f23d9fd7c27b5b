def counter():
    n = 0
    def inc(k):
        nonlocal n
        n = n + k
        return n
    return inc
total = 0
for i in range(1, 1000001):
    c = counter()
    c(i); c(1)
    total = total + c(0)
print(total)
