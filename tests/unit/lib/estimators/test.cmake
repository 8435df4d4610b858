# The moderation estimators read the monotonic clock; the tests drive it from
# the tick counter they advance, so ktime_get is wrapped at link time.
set(extra_libs "-Wl,--wrap=_ZN5orvek9ktime_getEv")
