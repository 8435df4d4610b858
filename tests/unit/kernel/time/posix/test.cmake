# The capability test is wrapped at link time, so a test decides whether
# the caller may set clocks or use wake-up alarms.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
