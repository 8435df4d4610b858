# The capability test is wrapped at link time, so each test chooses the
# capabilities the caller holds.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
