class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y
    def move(self, dx, dy):
        self.x = self.x + dx
        self.y = self.y + dy
    def sum(self):
        return self.x + self.y
p = Point(0, 0)
acc = 0
for i in range(5000000):
    p.move(1, 2)
    acc = acc + p.sum() % 3
print(p.x, p.y, acc)
