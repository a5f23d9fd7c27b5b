t, keys = {}, []
for i in range(1, 200001):
    keys.append("key" + str(i))
hits = 0
for rep in range(10):
    for i in range(len(keys)):
        t[keys[i]] = i + 1
    for i in range(len(keys)):
        if t[keys[i]] == i + 1:
            hits = hits + 1
print(hits)
