# The test module pcitest, its source built into the test as a module (its
# record is the test's).
list(APPEND private_dirs tests/modules)
# The module record and the init and exit code it compiles in are tables
# the kernel reads: a program of its own.
set(own_program TRUE)
