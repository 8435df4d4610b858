# The frame-path tests send management frames on a test NIC conduit that
# hands them to the switch model.
list(APPEND private_dirs net/core net/bridge net/dsa)
list(APPEND extra_libs orvek_test_nic)
# Switch nodes for the LED and probe tests, compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(qca8k_fixtures "${CMAKE_CURRENT_BINARY_DIR}/qca8k_fixtures")
add_custom_command(OUTPUT "${qca8k_fixtures}/leds.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${qca8k_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${qca8k_fixtures}/leds.dtb"
    "${CMAKE_SOURCE_DIR}/tests/fixtures/qca8k/leds.dts"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/qca8k/leds.dts" VERBATIM)
set_source_files_properties("${dir}/qca8k_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_QCA8K_FIXTURES=\"${qca8k_fixtures}\""
  OBJECT_DEPENDS "${qca8k_fixtures}/leds.dtb")
add_custom_command(OUTPUT "${qca8k_fixtures}/probe.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${qca8k_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${qca8k_fixtures}/probe.dtb"
    "${CMAKE_SOURCE_DIR}/tests/fixtures/qca8k/probe.dts"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/qca8k/probe.dts" VERBATIM)
# The traffic tests read the tags back with the DSA tests' own decoder.
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_source_files_properties("${dir}/qca8k_probe_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_QCA8K_FIXTURES=\"${qca8k_fixtures}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_DSA_FIXTURES=\"${CMAKE_SOURCE_DIR}/tests/fixtures/dsa\""
  OBJECT_DEPENDS "${qca8k_fixtures}/probe.dtb")
# The DSA-level tests put lwIP hosts on the front ports and read their
# wires with the protocol analyser.
list(APPEND extra_libs orvek_lwip_peer orvek_lwip_peer_b)
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/qca8k_dsa_test.cpp" "${dir}/qca8k_dsa_core_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_QCA8K_FIXTURES=\"${qca8k_fixtures}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_DSA_FIXTURES=\"${CMAKE_SOURCE_DIR}/tests/fixtures/dsa\""
  OBJECT_DEPENDS "${qca8k_fixtures}/probe.dtb")
