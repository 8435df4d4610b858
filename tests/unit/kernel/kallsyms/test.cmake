# The program carries its own symbol table, made as the board image's is:
# a first link of the same sources without a table, tools/kallsyms over its
# symbols, a second link with that table, tools/kallsyms over the second
# link, and the final link with the second table. A link with a table lays
# out its headers differently from one without (the table's names need no
# dynamic symbols), so only the second link has the final text addresses;
# the final link has the same layout and takes them unchanged. The tests
# compare the table with the host nm's listing of the final program.
find_program(ORVEK_HOST_NM nm REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
file(GLOB kallsyms_test_srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
# The program runs without procfs: its /proc registrations are recorded by
# the wrappers of lib/proc_registrations.h, and the test gives each open its
# sequence-file state (there is no slab cache for it). Every link wraps the
# same functions.
set(kallsyms_wraps "-Wl,--wrap=_ZN5orvek11cap_capableEPKNS_4credEPNS_14user_namespaceEij"
  "-Wl,--wrap=_ZN5orvek23proc_create_seq_privateEPKctPNS_14proc_dir_entryEPKNS_14seq_operationsEjPv"
  "-Wl,--wrap=_ZN5orvek11proc_createEPKctPNS_14proc_dir_entryEPKNS_8proc_opsE"
  "-Wl,--wrap=_ZN5orvek18__seq_open_privateEPNS_4fileEPKNS_14seq_operationsEi")
set(kallsyms_prev ${name}_stage1)
set(kallsyms_table_objs)
foreach(n 1 2)
  add_executable(${name}_stage${n} ${kallsyms_test_srcs} ${ORVEK_UNIT_TEST_SUPPORT_SOURCES} ${kallsyms_table_objs})
  target_compile_options(${name}_stage${n} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers ${ORVEK_UNIT_TEST_OPT} "-iquote${CMAKE_SOURCE_DIR}/tests/unit"
    "-iquote${CMAKE_SOURCE_DIR}/kernel")
  target_compile_definitions(${name}_stage${n} PRIVATE "ORVEK_HOST_DTB=\"${ORVEK_HOST_DTB}\"")
  target_link_libraries(${name}_stage${n} PRIVATE ${kallsyms_wraps} orvek_kernel_whole GTest::gtest_main GTest::gmock)
  target_link_options(${name}_stage${n} PRIVATE ${ORVEK_HOST_WRAP_LINK_OPTIONS})
  set(kallsyms_table "${CMAKE_CURRENT_BINARY_DIR}/${name}_kallsyms${n}.S")
  set(kallsyms_listing "${CMAKE_CURRENT_BINARY_DIR}/${name}_kallsyms${n}.listing")
  add_custom_command(OUTPUT "${kallsyms_table}" "${kallsyms_listing}"
    COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/kallsyms" --end-marker etext
      "${ORVEK_HOST_NM}" "$<TARGET_FILE:${name}_stage${n}>" "${kallsyms_table}" --listing "${kallsyms_listing}"
    DEPENDS ${name}_stage${n} "${CMAKE_SOURCE_DIR}/tools/kallsyms" VERBATIM)
  add_library(${name}_table${n} OBJECT "${kallsyms_table}")
  set(kallsyms_table_objs $<TARGET_OBJECTS:${name}_table${n}>)
endforeach()
# The stages and the final program compile the sources alike, without the
# unit tests' precompiled header, so that every link lays out the same code.
set_source_files_properties(${kallsyms_test_srcs} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_HOST_NM=\"${ORVEK_HOST_NM}\";ORVEK_KALLSYMS_LISTING=\"${kallsyms_listing}\""
  SKIP_PRECOMPILE_HEADERS ON)
set(extra_libs ${name}_table2 ${kallsyms_wraps})
# The final link must keep the second link's layout: a program of its own.
set(own_program TRUE)
# Compiled a source at a time, as the stages are.
set(no_unity TRUE)
