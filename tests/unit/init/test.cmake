# The first-program test ends where the boot task would go idle: the boot
# task's first schedule and the idle loop's entry are wrapped at link time, so
# the test runs PID 1's function there (its tasks are the test's stand-ins,
# unknown to the scheduler).
set(extra_libs
  "-Wl,--wrap=_ZN5orvek17cpu_startup_entryEi"
  "-Wl,--wrap=_ZN5orvek25schedule_preempt_disabledEv")
