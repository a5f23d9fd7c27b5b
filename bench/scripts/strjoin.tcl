proc main {} {
  set N 800000
  set parts {}
  for {set i 1} {$i <= $N} {incr i} {
    lappend parts [format "%d:%.3f" $i [expr {$i / 7.0}]]
  }
  set s [join $parts ","]
  set buf {}
  for {set i 1} {$i <= $N} {incr i} { lappend buf "<$i>" }
  set s2 [join $buf ""]
  puts "[string length $s] [string length $s2] [string range $s end-11 end] [string range $s2 end-11 end]"
}
main
