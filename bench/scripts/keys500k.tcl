proc main {} {
  set N 500000
  for {set i 1} {$i <= $N} {incr i} { set t(k$i) $i }
  set hits 0
  set misses 0
  for {set i 1} {$i <= $N} {incr i} {
    if {[info exists t(k$i)] && $t(k$i) == $i} { incr hits }
    if {![info exists t(m$i)]} { incr misses }
  }
  set n 0
  set sum 0
  foreach {k v} [array get t] { incr n; incr sum $v }
  puts "$hits $misses $n $sum"
}
main
