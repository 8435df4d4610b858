# The program carries its own symbol table, made as the board image's is: a
# first link of the same sources without a table, tools/kallsyms over its
# symbols, and the final link with the table in read-only data (which lies
# after the text, so the text keeps its addresses). The tests compare the
# table with the host nm's listing of the final program.
find_program(ORVEK_HOST_NM nm REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
file(GLOB kallsyms_test_srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
add_executable(${name}_stage1 ${kallsyms_test_srcs})
target_compile_options(${name}_stage1 PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
  -Wno-missing-field-initializers "-iquote${CMAKE_SOURCE_DIR}/tests/unit" "-iquote${CMAKE_SOURCE_DIR}/kernel")
target_compile_definitions(${name}_stage1 PRIVATE "ORVEK_HOST_DTB=\"${ORVEK_HOST_DTB}\""
)
target_link_libraries(${name}_stage1 PRIVATE "-Wl,--wrap=_ZN5orvek11cap_capableEPKNS_4credEPNS_14user_namespaceEij"
  "-Wl,--wrap=_ZN5orvek23proc_create_seq_privateEPKctPNS_14proc_dir_entryEPKNS_14seq_operationsEjPv"
  orvek_kernel GTest::gtest_main GTest::gmock)
target_link_options(${name}_stage1 PRIVATE -no-pie -Wl,-Ttext-segment=0xc0000000)
set(kallsyms_table "${CMAKE_CURRENT_BINARY_DIR}/${name}_kallsyms.S")
add_custom_command(OUTPUT "${kallsyms_table}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/kallsyms" --end-marker etext
    "${ORVEK_HOST_NM}" "$<TARGET_FILE:${name}_stage1>" "${kallsyms_table}"
  DEPENDS ${name}_stage1 "${CMAKE_SOURCE_DIR}/tools/kallsyms" VERBATIM)
add_library(${name}_table OBJECT "${kallsyms_table}")
set_source_files_properties(${kallsyms_test_srcs} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_HOST_NM=\"${ORVEK_HOST_NM}\"")
# The program runs without procfs: its /proc registrations are recorded by
# the wrapper of lib/proc_registrations.h.
set(extra_libs ${name}_table "-Wl,--wrap=_ZN5orvek11cap_capableEPKNS_4credEPNS_14user_namespaceEij"
  "-Wl,--wrap=_ZN5orvek23proc_create_seq_privateEPKctPNS_14proc_dir_entryEPKNS_14seq_operationsEjPv")
