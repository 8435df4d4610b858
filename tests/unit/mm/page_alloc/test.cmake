# The program runs without procfs: its /proc registrations are recorded by
# the wrapper of lib/proc_registrations.h.
set(extra_libs "-Wl,--wrap=_ZN5orvek23proc_create_seq_privateEPKctPNS_14proc_dir_entryEPKNS_14seq_operationsEjPv")
# Its figures follow the pages the image leaves free: a program of its own.
set(own_program TRUE)
