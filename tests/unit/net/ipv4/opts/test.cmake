# Packets with options and their replies are built by scapy at build time.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(ipopts_echo "${CMAKE_CURRENT_BINARY_DIR}/ipopts_echo.txt")
add_custom_command(OUTPUT "${ipopts_echo}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipopts/make_echo.py" > "${ipopts_echo}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipopts/make_echo.py" VERBATIM)
file(GLOB ipopts_sources "${dir}/*.cpp")
set_source_files_properties(${ipopts_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_IPOPTS_ECHO=\"${ipopts_echo}\""
  OBJECT_DEPENDS "${ipopts_echo}")
# The ICMP errors the layer asks for are recorded, not sent.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE)
