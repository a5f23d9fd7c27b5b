-- A module whose main chunk returns nothing.
noreturn_loaded = true
