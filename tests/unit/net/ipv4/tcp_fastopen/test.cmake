# The Fast Open tests: kernel TCP sockets in two network namespaces joined
# by a wire between two test NICs (the test moves every frame across and
# may drop some), plus SYNs built by scapy at build time, whose expected
# cookie the script computes; second namespaces come from the namespace
# core (its private header is in net/core).
list(APPEND private_dirs net/core net/ipv4)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(tcp_fastopen_syns "${CMAKE_CURRENT_BINARY_DIR}/tcp_fastopen_syns.txt")
add_custom_command(OUTPUT "${tcp_fastopen_syns}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_fastopen/make_syns.py" > "${tcp_fastopen_syns}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_fastopen/make_syns.py" VERBATIM)
set_source_files_properties("${dir}/syn_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_FASTOPEN_SYNS=\"${tcp_fastopen_syns}\""
  OBJECT_DEPENDS "${tcp_fastopen_syns}")
