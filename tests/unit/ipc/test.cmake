# The last put of a user namespace queues its freeing on the system
# workqueue, which these tests do not start: the put is wrapped at link
# time, and a test runs the queued work itself.
set(extra_libs "-Wl,--wrap=_ZN5orvek13__put_user_nsEPNS_14user_namespaceE")
# Its helpers for those frees are the namespace tests' own functions, under
# the same names: a program of its own.
set(own_program TRUE)
# The SHM_INFO test marks pages of a segment's shmem file as swapped out,
# through the shmem code's private record.
list(APPEND private_dirs mm)
