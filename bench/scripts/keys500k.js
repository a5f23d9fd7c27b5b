var N = 500000;
var t = {};
for (var i = 1; i <= N; i++) t["k" + i] = i;
var hits = 0, misses = 0;
for (var i = 1; i <= N; i++) {
  if (t["k" + i] === i) hits++;
  if (t["m" + i] === undefined) misses++;
}
var n = 0, sum = 0;
for (var k in t) { n++; sum += t[k]; }
print(hits + " " + misses + " " + n + " " + sum);
