# The uevents of the disks are recorded on their way out.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek18kobject_uevent_envEPNS_7kobjectENS_14kobject_actionEPPc)
