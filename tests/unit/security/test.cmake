# Whether a mount honours set-id bits is wrapped at link time, so a test
# decides it without a mount namespace.
set(extra_libs "-Wl,--wrap=_ZN5orvek12mnt_may_suidEPKNS_8vfsmountE")
