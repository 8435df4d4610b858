# Creating a worker thread can fail on request, and each run of a pool's
# mayday timer can be recorded: both calls are wrapped at link time.
set(extra_libs
  "-Wl,--wrap=_ZN5orvek22kthread_create_on_nodeEPFiPvES0_iPKcz"
  "-Wl,--wrap=_ZN5orvek19pool_mayday_timeoutEPNS_5timerE")
