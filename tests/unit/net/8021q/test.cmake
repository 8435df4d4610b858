# The VLAN layer's records are in net/8021q; the status files are read
# through the proc internals, and the feature names from the ethtool table.
list(APPEND private_dirs fs net/ethtool)
# The tagged frames are built by scapy at build time; the frames sent are
# read back by the protocol analyser.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(vlan_frames "${CMAKE_CURRENT_BINARY_DIR}/vlan_frames.txt")
add_custom_command(OUTPUT "${vlan_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/vlan/make_frames.py" > "${vlan_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/vlan/make_frames.py" VERBATIM)
set_source_files_properties("${dir}/datapath_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_VLAN_FRAMES=\"${vlan_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${vlan_frames}")
