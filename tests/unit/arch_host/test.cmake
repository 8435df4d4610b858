# The system-call exit test counts the reschedules the way back to user mode
# asks for: the scheduler's entry is wrapped at link time.
set(extra_libs "-Wl,--wrap=_ZN5orvek8scheduleEv")
