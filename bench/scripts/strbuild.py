total = 0
for rep in range(20):
    parts = []
    for i in range(1, 50001):
        parts.append(str(i) + ",")
    s = "".join(parts)
    for i in range(0, len(s), 97):
        total += ord(s[i]) + len(s[i:i + 4])
print(total)
