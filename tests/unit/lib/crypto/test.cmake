# The library's hash and stream primitives against Python's implementations
# (hashlib and the cryptography package), run by oracle.py. The system's
# python3 is the one the set-up script gives the cryptography package, so it
# is taken ahead of any other on the path.
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_property(SOURCE "${dir}/oracle_support.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\"" "ORVEK_CRYPTO_ORACLE=\"${dir}/oracle.py\"")
# The GF(2^128) tests refuse chosen allocations and watch the wiping frees.
include("${CMAKE_SOURCE_DIR}/tests/unit/lib/fault_inject.cmake")
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek15kfree_sensitiveEPKv)
