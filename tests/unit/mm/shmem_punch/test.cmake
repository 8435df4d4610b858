# Faults waiting on a hole punch run on real kernel threads: the task and
# scheduler fixtures reach the scheduler's private records.
list(APPEND private_dirs kernel/sched)
