# The test processes run on the task fixture, which needs the scheduler's
# private header.
list(APPEND private_dirs kernel/sched)
