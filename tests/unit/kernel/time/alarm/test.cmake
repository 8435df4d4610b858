# The capability test is wrapped at link time, so a test decides whether
# the caller may use wake-up alarms; so is the wake-up check, so that a
# test's clocks decide whether their device may wake the system. The fake
# clocks register with the RTC class.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi" "-Wl,--wrap=_ZN5orvek17device_may_wakeupEPKNS_6deviceE")
list(APPEND private_dirs drivers/rtc)
