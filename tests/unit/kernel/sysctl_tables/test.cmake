# The administrator-only entries: the capability test is wrapped at link
# time, so a test decides whether the writer holds the capability.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
