# The user-mode helper is wrapped at link time: the uevent tests record the
# helper requests instead of starting programs.
set(extra_libs "-Wl,--wrap=_ZN5orvek24call_usermodehelper_execEPNS_19usermodehelper_infoEi")
