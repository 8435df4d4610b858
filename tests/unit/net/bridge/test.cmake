# The bridge tests run on test NICs as ports and reach the bridge's and the
# device core's private headers; the protocol analyser reads the wire.
list(APPEND private_dirs net/core)
list(APPEND extra_libs orvek_test_nic)
set(own_program TRUE)
find_program(ORVEK_TSHARK tshark REQUIRED)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
file(GLOB bridge_sources "${dir}/*.cpp")
set_source_files_properties(${bridge_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_BRIDGE_FIXTURES=\"${CMAKE_SOURCE_DIR}/tests/fixtures/bridge\"")
