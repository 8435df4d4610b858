# The test module pcitest, its source built into the test as a module (its
# record is the test's).
list(APPEND private_dirs tests/modules)
