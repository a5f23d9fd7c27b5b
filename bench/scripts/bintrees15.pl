use strict;
sub bottom_up {
  my $depth = shift;
  return [] if $depth == 0;
  $depth--;
  return [bottom_up($depth), bottom_up($depth)];
}
sub check {
  my $tree = shift;
  return 1 + check($tree->[0]) + check($tree->[1]) if @$tree;
  return 1;
}
my $maxdepth = 15;
my $long_lived = bottom_up($maxdepth);
my $total = 0;
for my $depth (4 .. $maxdepth) {
  my $iters = 2 ** ($maxdepth - $depth + 4);
  for my $i (1 .. $iters) { $total += check(bottom_up($depth)); }
}
print "$total ", check($long_lived), "\n";
