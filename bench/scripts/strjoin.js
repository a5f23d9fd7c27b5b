var N = 800000;
var parts = [];
for (var i = 1; i <= N; i++) parts[i - 1] = i + ":" + (i / 7).toFixed(3);
var s = parts.join(",");
var buf = [];
for (var i = 1; i <= N; i++) buf[buf.length] = "<" + i + ">";
var s2 = buf.join("");
print(s.length + " " + s2.length + " " + s.slice(-12) + " " + s2.slice(-12));
