# Compressed headers are put into IPv6 frames and read back by the protocol
# analyser, which expands the addresses against the frame's destination.
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB rpl_test_sources "${dir}/*.cpp")
set_source_files_properties(${rpl_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
