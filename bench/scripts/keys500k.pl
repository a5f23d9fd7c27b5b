use strict;
my $N = 500000;
my %t;
for my $i (1 .. $N) { $t{"k$i"} = $i; }
my ($hits, $misses) = (0, 0);
for my $i (1 .. $N) {
  my $v = $t{"k$i"};
  $hits++ if defined $v && $v == $i;
  $misses++ unless exists $t{"m$i"};
}
my ($n, $sum) = (0, 0);
while (my ($k, $v) = each %t) { $n++; $sum += $v; }
print "$hits $misses $n $sum\n";
