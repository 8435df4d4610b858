# The library's hash and stream primitives against Python's implementations
# (hashlib and the cryptography package), run by oracle.py.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set_property(SOURCE "${dir}/oracle_support.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\"" "ORVEK_CRYPTO_ORACLE=\"${dir}/oracle.py\"")
