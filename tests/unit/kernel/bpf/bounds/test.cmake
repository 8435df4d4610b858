# The verifier's messages are caught by wrapping its print at link time, and
# the branches a jump pushes by wrapping the branch stack.
set(own_program TRUE)
set(extra_libs "-Wl,--wrap=_ZN5orvek7verboseEPvPKcz" "-Wl,--wrap=_ZN5orvek10push_stackEPNS_16bpf_verifier_envEiib")
