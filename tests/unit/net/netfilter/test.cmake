# The hooks run on test NICs; /proc listings are read through procfs's
# private records and the file-system tests' mount helpers.
list(APPEND private_dirs fs)
list(APPEND extra_libs orvek_test_nic)
# The checksum helpers read IP packets scapy built; the protocol analyser
# judges their sums independently.
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(nf_frames "${CMAKE_CURRENT_BINARY_DIR}/nf_frames.txt")
add_custom_command(OUTPUT "${nf_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/netfilter/make_frames.py" > "${nf_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/netfilter/make_frames.py" VERBATIM)
set_source_files_properties("${dir}/utils_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_NF_FRAMES=\"${nf_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${nf_frames}")
