# The machine's final steps are wrapped at link time: in a death test they
# report what was asked and end the process, so a restart, halt or power-off
# can be checked without ending the test run. Program execution is the test's
# own loader.
set(extra_libs
  "-Wl,--wrap=_ZN5orvek15machine_restartEPc"
  "-Wl,--wrap=_ZN5orvek12machine_haltEv"
  "-Wl,--wrap=_ZN5orvek17machine_power_offEv"
  "-Wl,--wrap=_ZN5orvek13kernel_execveEPKcPKS1_S3_")
