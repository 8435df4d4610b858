# Offload tests: a fake offload driver on test NICs, programs loaded with
# the packet helpers' loader and instruction builders, and the capability
# test wrapped at link time so that a test can take CAP_SYS_ADMIN away.
list(APPEND private_dirs tests/unit/net/core/filter_pkt)
list(APPEND extra_libs orvek_test_nic "-Wl,--wrap=_ZN5orvek7capableEi")
set(own_program TRUE)
