# Capability checks are wrapped at link time, so a test decides whether the
# caller holds CAP_SYS_PTRACE; the tests run on the task fixture, which needs
# the scheduler's private header.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
list(APPEND private_dirs kernel/sched)
