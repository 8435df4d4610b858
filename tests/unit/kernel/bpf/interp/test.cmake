# The interpreter and the blinding run the cases tools/gen-bpf-interp-cases
# makes with the reference evaluator: edge cases, random programs and the
# clang objects below, all for the host's byte order.
set(own_program TRUE)
# The clang objects of progs/ are compiled once for the build (the top-level
# CMakeLists.txt), for the host's byte order.
set(unsigned_obj "${orvek_bpf_unsigned_obj}")
set(signed_obj "${orvek_bpf_signed_obj}")
set(cases_dir "${CMAKE_BINARY_DIR}/generated/bpf_interp")
set(cases "${cases_dir}/bpf_interp_cases.h")
add_custom_command(OUTPUT "${cases}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${cases_dir}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/gen-bpf-interp-cases" le "${cases}" "${unsigned_obj}" "${signed_obj}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen-bpf-interp-cases" "${CMAKE_SOURCE_DIR}/tools/bpf_eval.py"
    "${unsigned_obj}" "${signed_obj}"
  COMMENT "Making the BPF interpreter cases"
  VERBATIM)
add_custom_target(bpf_interp_cases DEPENDS "${cases}")
add_library(bpf_interp_cases_inc INTERFACE)
target_include_directories(bpf_interp_cases_inc INTERFACE "${cases_dir}")
add_dependencies(bpf_interp_cases_inc bpf_interp_cases)
set(extra_libs bpf_interp_cases_inc)
