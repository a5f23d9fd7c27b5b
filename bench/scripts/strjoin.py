N = 800000
parts = []
for i in range(1, N + 1):
    parts.append("%d:%.3f" % (i, i / 7))
s = ",".join(parts)
buf = []
for i in range(1, N + 1):
    buf.append("<" + str(i) + ">")
s2 = "".join(buf)
print(len(s), len(s2), s[-12:], s2[-12:])
