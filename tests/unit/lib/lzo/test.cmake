# The LZO library against liblzo2, reached through its python binding by
# lzo_oracle.py under the system's python3 (the one the binding is
# installed for).
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_property(SOURCE "${dir}/oracle_bridge.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\"" "ORVEK_LZO_ORACLE=\"${dir}/lzo_oracle.py\"")
