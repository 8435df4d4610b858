# The module's source is compiled into the test as a module (its record is
# the test's), and the tests wait for the cleanup work of net/core.
list(APPEND private_dirs net/core)
