# The data-path tests run on the test NIC's rings and reach the device
# core's private header; the protocol analyser reads the wire.
list(APPEND private_dirs net/core)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
set_property(SOURCE "${dir}/validate_wire_test.cpp" APPEND PROPERTY
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# The CPU-map tests read the map's private records.
list(APPEND private_dirs kernel/bpf)
