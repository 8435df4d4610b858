# The self-tests run on the test NIC; the protocol analyser reads the frames
# they send.
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
set_property(SOURCE "${dir}/selftests_test.cpp" APPEND PROPERTY
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
