# The dissector's frames are built by scapy and decoded by the protocol
# analyser at build time; SipHash is wrapped so that a test can make it
# answer 0.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(flow_frames "${CMAKE_CURRENT_BINARY_DIR}/flow_frames.txt")
add_custom_command(OUTPUT "${flow_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/flow/make_frames.py" "${ORVEK_TSHARK}" > "${flow_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/flow/make_frames.py" VERBATIM)
set_source_files_properties("${dir}/flow_dissector_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_FLOW_FRAMES=\"${flow_frames}\""
  OBJECT_DEPENDS "${flow_frames}")
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek19__siphash_unalignedEPKvjPKNS_10sip_key128E)
# The PTP frames, with the class the analyser's reading gives each.
set(ptp_frames "${CMAKE_CURRENT_BINARY_DIR}/ptp_frames.txt")
add_custom_command(OUTPUT "${ptp_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ptp/make_frames.py" "${ORVEK_TSHARK}" > "${ptp_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ptp/make_frames.py" VERBATIM)
set_source_files_properties("${dir}/ptp_classifier_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PTP_FRAMES=\"${ptp_frames}\""
  OBJECT_DEPENDS "${ptp_frames}")
# The page pool's DMA mappings and bulk page allocations, counted.
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek18dma_map_page_attrsEPNS_6deviceEPNS_4pageEjjNS_18dma_data_directionEm
  -Wl,--wrap=_ZN5orvek20dma_unmap_page_attrsEPNS_6deviceEjjNS_18dma_data_directionEm
  -Wl,--wrap=_ZN5orvek18__alloc_pages_bulkENS_5gfp_tEiPviPNS_9list_headEPPNS_4pageE)
# The XDP bulk returns' hand-over to the page pool, counted; the tests run
# on test NICs.
list(APPEND extra_libs orvek_test_nic -Wl,--wrap=_ZN5orvek23page_pool_put_page_bulkEPNS_9page_poolEPPvi)
