# A test registers watchdogs from an early initcall of its own (before the
# watchdog core and the Book-E watchdog), so the program is its own.
set(own_program TRUE)
