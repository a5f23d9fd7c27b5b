use strict;
my $N = 800000;
my @parts;
for my $i (1 .. $N) { $parts[$i - 1] = sprintf("%d:%.3f", $i, $i / 7); }
my $s = join(",", @parts);
my @buf;
for my $i (1 .. $N) { push @buf, "<" . $i . ">"; }
my $s2 = join("", @buf);
print length($s), " ", length($s2), " ", substr($s, -12), " ", substr($s2, -12), "\n";
