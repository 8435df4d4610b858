# Source selection runs over address records the tests make on test NICs,
# against a model of the selection rules; the label table is driven over
# the routing-netlink tests' sockets, every message read back by the
# protocol analyser.
list(APPEND private_dirs net/core)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
file(GLOB saddr_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${saddr_test_sources} PROPERTIES COMPILE_DEFINITIONS
  "ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_SADDR_MODEL=\"${dir}/saddr_model.py\"")
# The label table and its handlers are registered by the tests themselves.
set(own_program TRUE)
