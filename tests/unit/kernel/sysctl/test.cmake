# Random texts with the outcome the number syntax gives them, derived by a
# separate model of the syntax. The capability test is wrapped at link time,
# so a test decides whether the writer holds the capability.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(sysctl_numbers "${CMAKE_CURRENT_BINARY_DIR}/sysctl_numbers.txt")
add_custom_command(OUTPUT "${sysctl_numbers}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/gen_numbers.py" 7 3000 > "${sysctl_numbers}"
  DEPENDS "${dir}/gen_numbers.py" VERBATIM)
set_source_files_properties("${dir}/handlers_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_SYSCTL_NUMBERS=\"${sysctl_numbers}\""
  OBJECT_DEPENDS "${sysctl_numbers}")
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
