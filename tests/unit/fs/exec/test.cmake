# Module requests are wrapped at link time, so a test sees the names asked
# for and decides whether the request succeeds.
set(extra_libs "-Wl,--wrap=_ZN5orvek14request_moduleEPKcz")
