# The program runs without procfs: its /proc registrations are recorded by
# the wrapper of lib/proc_registrations.h.
set(extra_libs "-Wl,--wrap=_ZN5orvek23proc_create_seq_privateEPKctPNS_14proc_dir_entryEPKNS_14seq_operationsEjPv")
# Its figures follow the pages the image leaves free: a program of its own.
set(own_program TRUE)
# The slow path's reclaim, compaction and OOM killer, replaced while a case
# asks.
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek13out_of_memoryEPNS_11oom_controlE
  -Wl,--wrap=_ZN5orvek17try_to_free_pagesEPNS_8zonelistEiNS_5gfp_tEPv
  -Wl,--wrap=_ZN5orvek20try_to_compact_pagesENS_5gfp_tEjjPviPPNS_4pageE)
