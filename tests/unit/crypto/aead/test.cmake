# The templates' answers come from the crypto library's oracle
# (tests/unit/lib/crypto/oracle.py), reached through its bridge.
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_property(SOURCE "${dir}/oracle_bridge.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\""
  "ORVEK_CRYPTO_ORACLE=\"${CMAKE_SOURCE_DIR}/tests/unit/lib/crypto/oracle.py\"")
