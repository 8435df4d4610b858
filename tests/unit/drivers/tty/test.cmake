# Every removal of a class device is recorded, so that a test can check the
# order in which a failed driver registration undoes its line devices.
set(extra_libs "-Wl,--wrap=_ZN5orvek14device_destroyEPKNS_12device_classEj")
# The test starts what it tests itself, or sizes the simulated board's memory
# for it alone, in place of the board's full set of initcalls.
set(own_start_up TRUE)
