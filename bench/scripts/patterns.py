import re
lines = []
for i in range(1, 100001):
    lines.append("2026-12-%02d 10:%02d:%02d host%d GET /path/item%d?id=%d status=%d" % (
        i % 28 + 1, i % 60, (i * 7) % 60, i % 17, i % 1000, i, 200 + (i % 3) * 100))
counts, nbytes, statuses = {}, 0, 0
head = re.compile(r"^(\d+-\d+-\d+) \S+ (\w+) GET (\S+)")
words = re.compile(r"[A-Za-z]+")
item = re.compile(r"item(\d+)")
for line in lines:
    m = head.match(line)
    host = m.group(2)
    counts[host] = counts.get(host, 0) + 1
    for w in words.findall(line):
        nbytes += len(w)
    if line.find("status=5") >= 0:
        statuses += 1
    rewritten = item.sub(r"thing\1", line)
    nbytes += len(rewritten)
print(counts["host3"], nbytes, statuses)
