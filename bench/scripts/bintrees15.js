function bottomUp(depth) {
  if (depth === 0) return [];
  depth--;
  return [bottomUp(depth), bottomUp(depth)];
}
function check(tree) {
  if (tree.length) return 1 + check(tree[0]) + check(tree[1]);
  return 1;
}
var maxdepth = 15;
var longLived = bottomUp(maxdepth);
var total = 0;
for (var depth = 4; depth <= maxdepth; depth++) {
  var iters = 1 << (maxdepth - depth + 4);
  for (var i = 0; i < iters; i++) total += check(bottomUp(depth));
}
print(total + " " + check(longLived));
