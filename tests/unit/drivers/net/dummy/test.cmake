# The module's source is compiled into the test as a module (its record is
# the test's), and the tests wait for the cleanup work of net/core.
list(APPEND private_dirs net/core)
# The module record, parameters and init and exit code it compiles in are
# tables the kernel reads: a program of its own.
set(own_program TRUE)
