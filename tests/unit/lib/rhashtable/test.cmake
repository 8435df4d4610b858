# The tests act where the resize worker yields between buckets and decide
# when a large bucket table may not be allocated without sleeping. Both
# calls are wrapped at link time, so the tests reach them whoever defines them.
set(extra_libs
  "-Wl,--wrap=_ZN5orvek14__cond_reschedEv"
  "-Wl,--wrap=_ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi")
