# MLD runs on test NICs with IPv6 device state of its own; received packets
# are built by scapy at build time or sent by lwIP, and every message MLD
# sends is read back by the protocol analyser. The output route of the messages is the tests'
# (wraps.cpp).
list(APPEND extra_libs orvek_test_nic orvek_lwip_peer)
list(APPEND private_dirs fs)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(mld_frames "${CMAKE_CURRENT_BINARY_DIR}/mld_frames.txt")
add_custom_command(OUTPUT "${mld_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/mld/make_frames.py" > "${mld_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/mld/make_frames.py" VERBATIM)
file(GLOB mld_test_sources "${dir}/*.cpp")
set_source_files_properties(${mld_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_MLD_FRAMES=\"${mld_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${mld_frames}")
# Allocation failures for the source filters (membership_test.cpp).
include(${CMAKE_CURRENT_LIST_DIR}/../../../lib/fault_inject.cmake)
foreach(sym
    _ZN5orvek15icmp6_dst_allocEPNS_10net_deviceEPNS_6flowi6E)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
