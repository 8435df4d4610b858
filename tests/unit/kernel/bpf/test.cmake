# The capability test and the map type table are wrapped at link time, so
# each test chooses the capabilities the caller holds and may put its own
# map type in place of a number's.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi" "-Wl,--wrap=_ZN5orvek16bpf_map_type_opsEj")
# The file-system tests mount in a namespace of their own (fs/tmpfs_ns.h).
list(APPEND private_dirs fs)
