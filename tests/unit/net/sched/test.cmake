# The scheduler's tests run on the test NIC's rings and reach the
# scheduler's private headers.
list(APPEND private_dirs net/sched fs)
list(APPEND extra_libs orvek_test_nic)
# The CE-marking frames are built by scapy at build time; the marked frames
# are read back by the protocol analyser.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(ecn_frames "${CMAKE_CURRENT_BINARY_DIR}/sched_ecn_frames.txt")
add_custom_command(OUTPUT "${ecn_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/sched/make_ecn_frames.py" > "${ecn_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/sched/make_ecn_frames.py" VERBATIM)
set_source_files_properties("${dir}/frag_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
set_source_files_properties("${dir}/ecn_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_ECN_FRAMES=\"${ecn_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${ecn_frames}")
# Random size tables and lengths with the accounted length of each, from a
# model of the formula.
set(stab_cases "${CMAKE_CURRENT_BINARY_DIR}/sched_stab_cases.txt")
add_custom_command(OUTPUT "${stab_cases}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/sched/make_stab_cases.py" > "${stab_cases}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/sched/make_stab_cases.py" VERBATIM)
set_source_files_properties("${dir}/table_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_STAB_CASES=\"${stab_cases}\""
  OBJECT_DEPENDS "${stab_cases}")
# fq_codel on a slow link is checked per packet against an independent
# model.
set_source_files_properties("${dir}/fq_codel_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_FQ_CODEL_MODEL=\"${CMAKE_SOURCE_DIR}/tests/fixtures/sched/fq_codel_model.py\"")
