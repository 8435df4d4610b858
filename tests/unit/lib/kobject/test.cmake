# The user-mode helper is wrapped at link time: the uevent tests record the
# helper requests instead of starting programs.
set(extra_libs "-Wl,--wrap=_ZN5orvek24call_usermodehelper_execEPNS_19usermodehelper_infoEi")
# The uevent broadcast is wrapped too, so that a test can make it report a
# failure.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek17netlink_broadcastEPNS_4sockEPNS_7sk_buffEjjNS_5gfp_tE")
