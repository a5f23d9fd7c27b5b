proc bottom_up {depth} {
  if {$depth == 0} { return {} }
  incr depth -1
  return [list [bottom_up $depth] [bottom_up $depth]]
}
proc check {tree} {
  if {[llength $tree]} {
    return [expr {1 + [check [lindex $tree 0]] + [check [lindex $tree 1]]}]
  }
  return 1
}
proc main {} {
  set maxdepth 15
  set long_lived [bottom_up $maxdepth]
  set total 0
  for {set depth 4} {$depth <= $maxdepth} {incr depth} {
    set iters [expr {1 << ($maxdepth - $depth + 4)}]
    for {set i 0} {$i < $iters} {incr i} { incr total [check [bottom_up $depth]] }
  }
  puts "$total [check $long_lived]"
}
main
