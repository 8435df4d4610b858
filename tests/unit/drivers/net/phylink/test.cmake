# The phylink and SFP bus tests see the private headers of the PHY layer and
# of ethtool (whose module operations reach the SFP bus). Their
# board is the simulated board with MAC and cage nodes, compiled by dtc; the
# module EEPROM records come from a generator that writes them field by
# field from the SFF-8472 layout.
list(APPEND private_dirs drivers/net/phy net/ethtool)
find_program(ORVEK_DTC dtc REQUIRED)
set(phylink_fixtures "${CMAKE_CURRENT_BINARY_DIR}/phylink_fixtures")
add_custom_command(OUTPUT "${phylink_fixtures}/phylink_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${phylink_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-unit_address_vs_reg -Wno-avoid_unnecessary_addr_size
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${phylink_fixtures}/phylink_board.dtb"
    "${dir}/phylink_board.dts"
  DEPENDS "${dir}/phylink_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
add_custom_command(OUTPUT "${phylink_fixtures}/sfp_eeprom_records.h"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${phylink_fixtures}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/gen_sfp_eeprom.py" "${phylink_fixtures}/sfp_eeprom_records.h"
  DEPENDS "${dir}/gen_sfp_eeprom.py" VERBATIM)
file(GLOB phylink_test_sources "${dir}/*.cpp")
set_source_files_properties(${phylink_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PHYLINK_FIXTURES=\"${phylink_fixtures}\""
  INCLUDE_DIRECTORIES "${phylink_fixtures}"
  OBJECT_DEPENDS "${phylink_fixtures}/phylink_board.dtb;${phylink_fixtures}/sfp_eeprom_records.h")
# Allocation tracking and refusal (alloc_wraps.cpp).
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek9__kmallocEjNS_5gfp_tE
  -Wl,--wrap=_ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj
  -Wl,--wrap=_ZN5orvek5kfreeEPKv)
