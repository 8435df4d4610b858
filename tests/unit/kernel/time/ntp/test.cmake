# The capability test is wrapped at link time, so a test decides whether
# the caller may steer the clock. The copy to the RTC goes through the RTC
# class.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
list(APPEND private_dirs drivers/rtc)
