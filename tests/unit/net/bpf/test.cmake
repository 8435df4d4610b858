# The capability test is wrapped at link time, so each test chooses the
# capabilities the calling task holds (main.cpp).
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
# The clang programs of progs/test_run.c for the host's byte order, one per
# section, taken out by tools/gen-bpf-verifier-corpus; the frames they run
# on and the frames they should leave, built by scapy.
orvek_bpf_object(test_run_obj "${dir}/progs/test_run.c" bpfel)
set(test_run_gen "${CMAKE_BINARY_DIR}/generated/bpf_test_run")
set(test_run_corpus "${test_run_gen}/test_run_corpus.h")
set(test_run_frames "${test_run_gen}/test_run_frames.h")
add_custom_command(OUTPUT "${test_run_corpus}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${test_run_gen}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${test_run_obj}" "${test_run_corpus}"
    tc socket xdp flow_dissector sk_lookup
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${test_run_obj}"
  COMMENT "Making the test-run clang programs"
  VERBATIM)
add_custom_command(OUTPUT "${test_run_frames}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${test_run_gen}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/fixtures/bpf_test_run/make_frames.py" "${test_run_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/bpf_test_run/make_frames.py"
  COMMENT "Making the test-run frames"
  VERBATIM)
add_custom_target(bpf_test_run_gen DEPENDS "${test_run_corpus}" "${test_run_frames}")
add_library(bpf_test_run_gen_inc INTERFACE)
target_include_directories(bpf_test_run_gen_inc INTERFACE "${test_run_gen}")
add_dependencies(bpf_test_run_gen_inc bpf_test_run_gen)
list(APPEND extra_libs bpf_test_run_gen_inc)
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/skb_run_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
