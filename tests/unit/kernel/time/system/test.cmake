# The privileged paths of setting the time: the capability test is wrapped
# at link time, so a test decides whether the caller holds the capability.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
