# The capability check of the text views is wrapped at link time, so a test
# decides whether the reader holds CAP_SYS_ADMIN.
set(extra_libs "-Wl,--wrap=_ZN5orvek11cap_capableEPKNS_4credEPNS_14user_namespaceEij")
# The program runs without procfs: its /proc registrations are recorded by
# the wrapper of lib/proc_registrations.h.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek23proc_create_seq_privateEPKctPNS_14proc_dir_entryEPKNS_14seq_operationsEjPv")
