# The packet buffers of the packet helpers' tests come from the buffer
# tests' builders (net/core private headers); redirects run on test NICs
# whose wires the protocol analyser reads.
list(APPEND private_dirs net/core tests/unit/net/core)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB filter_pkt_sources "${dir}/*.cpp")
set_source_files_properties(${filter_pkt_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# Its own program: as a member of a shared program it moved the directories
# after it into other programs, where the packet scheduler's tests ran out
# of the simulated board's memory.
set(own_program TRUE)
