# The Ethernet controller tests see the PHY layer's private headers, and
# boot from the simulated board with the fixture nodes of these tests,
# compiled by dtc.
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale)
# The receive and transmit tables shared with the data-path tests reach the
# device core's private header.
list(APPEND private_dirs net/core)
# VLAN devices are stacked on the eTSEC from the VLAN layer's records.
list(APPEND private_dirs net/8021q)
orvek_eth_board_dtb(eth_board_dtb)
get_filename_component(eth_fixtures "${eth_board_dtb}" DIRECTORY)
file(GLOB eth_test_sources "${dir}/*.cpp")
set_source_files_properties(${eth_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_ETH_FIXTURES=\"${eth_fixtures}\""
  OBJECT_DEPENDS "${eth_board_dtb}")
# The multicast hash positions of the filtering tests come from python3's
# zlib.crc32; the eTSEC data-path tests talk to an lwIP host over the
# controller model's wire.
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(gfar_hash_table "${eth_fixtures}/gfar_hash.txt")
add_custom_command(OUTPUT "${gfar_hash_table}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${eth_fixtures}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/gianfar/make_hash_table.py" > "${gfar_hash_table}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/gianfar/make_hash_table.py" VERBATIM)
set_property(SOURCE ${eth_test_sources} APPEND PROPERTY OBJECT_DEPENDS "${gfar_hash_table}")
list(APPEND extra_libs orvek_lwip_peer)
# The receive ring's page allocations can be refused.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv)
# A transmit mapping can be refused, and the mappings a frame makes and
# undoes are recorded.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek18dma_map_page_attrsEPNS_6deviceEPNS_4pageEjjNS_18dma_data_directionEm
  -Wl,--wrap=_ZN5orvek20dma_unmap_page_attrsEPNS_6deviceEjjNS_18dma_data_directionEm)
