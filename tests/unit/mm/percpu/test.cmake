# The voluntary reschedules are seen at link time, so a test can tell where
# the balance work gives the processor up.
set(extra_libs "-Wl,--wrap=_ZN5orvek14__cond_reschedEv")
