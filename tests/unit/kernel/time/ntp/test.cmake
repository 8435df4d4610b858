# The capability test is wrapped at link time, so a test decides whether
# the caller may steer the clock.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
