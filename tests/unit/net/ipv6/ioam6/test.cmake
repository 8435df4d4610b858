# The "IOAM6" family is driven through netlink sockets of the netlink tests'
# fixture (simulated user memory). Trace options are built by scapy at build
# time, filled on test NICs and read back by the protocol analyser.
list(APPEND private_dirs tests/unit/net/netlink tests/unit/net/ipv6 net/netlink net/core)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(ioam6_frames "${CMAKE_CURRENT_BINARY_DIR}/ioam6_frames.txt")
add_custom_command(OUTPUT "${ioam6_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_ioam6_frames.py" > "${ioam6_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_ioam6_frames.py" VERBATIM)
file(GLOB ioam6_test_sources "${dir}/*.cpp")
set_source_files_properties(${ioam6_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_IOAM6_FRAMES=\"${ioam6_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${ioam6_frames}")
set(own_program TRUE)
