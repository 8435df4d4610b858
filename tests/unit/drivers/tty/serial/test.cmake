# Whether a tty device may wake the system is chosen by each test: the
# wrapper of device_may_wakeup answers for the device a test names. The
# tests find tty devices in the "tty" class.
set(extra_libs "-Wl,--wrap=_ZN5orvek17device_may_wakeupEPKNS_6deviceE")
list(APPEND private_dirs drivers/tty)
# The test starts what it tests itself, or sizes the simulated board's memory
# for it alone, in place of the board's full set of initcalls.
set(own_start_up TRUE)
