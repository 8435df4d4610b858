# The tests unpack into a tmpfs name space and reach the mount internals of
# fs/ for it.
list(APPEND private_dirs fs)
# The root-wait tests answer the block-device look-ups themselves.
set(extra_libs "-Wl,--wrap=_ZN5orvek17early_lookup_bdevEPKcPj" "-Wl,--wrap=_ZN5orvek21printk_all_partitionsEv")
