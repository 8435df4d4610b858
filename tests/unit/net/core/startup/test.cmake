# The board boots with a command line asking for backlog threads, from a
# tree compiled by dtc at build time. The backlog thread's body is counted.
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_BACKLOG_DTB "${CMAKE_CURRENT_BINARY_DIR}/backlog_threads.dtb")
add_custom_command(OUTPUT "${ORVEK_BACKLOG_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${ORVEK_BACKLOG_DTB}" "${dir}/backlog_threads.dts"
  DEPENDS "${dir}/backlog_threads.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
set_source_files_properties("${dir}/main.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_BACKLOG_DTB=\"${ORVEK_BACKLOG_DTB}\""
  OBJECT_DEPENDS "${ORVEK_BACKLOG_DTB}")
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek16run_backlog_napiEj)
list(APPEND extra_libs orvek_test_nic)
