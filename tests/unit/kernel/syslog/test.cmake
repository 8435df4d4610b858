# The log's private header, and the capability test wrapped at link time so
# that a test decides which capabilities the caller holds.
list(APPEND private_dirs kernel/printk)
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
