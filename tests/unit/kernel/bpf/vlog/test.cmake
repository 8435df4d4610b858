# The log's user buffer is plain test memory: the copies to and from user
# memory, with the checked forms of a run-time length, are wrapped at link
# time (main.cpp), and a test may make every address from a chosen one on
# fault.
set(own_start_up TRUE)
set(own_program TRUE)
set(extra_libs "-Wl,--wrap=_ZN5orvek13_copy_to_userEPvPKvm" "-Wl,--wrap=_ZN5orvek15_copy_from_userEPvPKvm"
  "-Wl,--wrap=_ZN5orvek22_copy_to_user_hardenedEPvPKvm" "-Wl,--wrap=_ZN5orvek24_copy_from_user_hardenedEPvPKvm")
