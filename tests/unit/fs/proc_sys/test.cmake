# The tests reach the sysctl tree's internals in fs/proc and the mount
# internals of fs/. Allocations and frees are wrapped at link time, so the
# tree tests can tell that nothing it allocated is left behind.
list(APPEND private_dirs fs/proc fs)
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek9__kmallocEjNS_5gfp_tE
  -Wl,--wrap=_ZN5orvek5kfreeEPKv)
