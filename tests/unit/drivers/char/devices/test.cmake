# /proc/misc is read through the seq operations its registration hands over:
# the wrapper of lib/proc_registrations.h records them.
set(extra_libs "-Wl,--wrap=_ZN5orvek23proc_create_seq_privateEPKctPNS_14proc_dir_entryEPKNS_14seq_operationsEjPv")
