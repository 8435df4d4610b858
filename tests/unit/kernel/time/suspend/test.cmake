# The board's battery-backed clock is wrapped at link time, so a test
# decides what the persistent clock reads across a suspend.
set(extra_libs "-Wl,--wrap=_ZN5orvek23read_persistent_clock64EPNS_10timespec64E")
