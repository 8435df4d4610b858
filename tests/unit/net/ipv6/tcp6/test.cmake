# The tests of TCP over IPv6 build on the AF_INET tests' base (sockets, user
# memory, loopback) and TCP's private header; the IPv6 address hash is
# checked against an independent lookup3 written in Python. The offload
# inputs are built by scapy at build time and the segments read back by the
# protocol analyser with its checksum checks on.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet net/core fs net/ipv4 net/ipv6)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(tcp6_frames "${CMAKE_CURRENT_BINARY_DIR}/tcp6_frames.txt")
add_custom_command(OUTPUT "${tcp6_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp6/make_frames.py" > "${tcp6_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp6/make_frames.py" VERBATIM)
file(GLOB tcp6_test_sources "${dir}/*.cpp")
set_source_files_properties(${tcp6_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_TCP6_FRAMES=\"${tcp6_frames}\";ORVEK_PORTADDR_REF=\"${CMAKE_SOURCE_DIR}/tests/fixtures/tcp6/portaddr_hash.py\""
  OBJECT_DEPENDS "${tcp6_frames}")
