# Capability checks are wrapped at link time, so a test decides whether the
# caller holds the capability it asks for.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
