# kcompactd runs as a real kernel thread over virtual time: the task and
# scheduler fixtures reach the scheduler's private records.
list(APPEND private_dirs kernel/sched)
