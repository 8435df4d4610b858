# The TCP-over-IPv6 SYN-cookie tests read the cookie keys as the random
# generator handed them out (every 32-byte draw is kept) and check cookies
# against a Python reference over SipHash-2-4.
list(APPEND private_dirs net/ipv6)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
file(GLOB tcp6_cookie_test_sources "${dir}/*.cpp")
set_source_files_properties(${tcp6_cookie_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_COOKIE6_REF=\"${CMAKE_SOURCE_DIR}/tests/fixtures/tcp6/cookie_reference.py\"")
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek16get_random_bytesEPvj)
