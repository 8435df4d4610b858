list(APPEND private_dirs fs)
# The test starts what it tests itself, or sizes the simulated board's memory
# for it alone, in place of the board's full set of initcalls.
set(own_start_up TRUE)
