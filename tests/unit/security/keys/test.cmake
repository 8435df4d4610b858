# The wall clock the keys read is the test's own, so that expiry and the
# collector's delay run in virtual time.
set(extra_libs "-Wl,--wrap=_ZN5orvek22ktime_get_real_secondsEv")
