# The verifier's passes are run on environments the tests build; its
# messages are caught by wrapping its print at link time.
set(own_program TRUE)
set(extra_libs "-Wl,--wrap=_ZN5orvek7verboseEPvPKcz")
