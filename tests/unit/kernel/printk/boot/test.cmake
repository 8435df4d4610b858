# Boots of the host board whose command line asks for a larger log: copies of
# the board's tree with the option appended to its bootargs by fdtput. Each
# boot runs in a child process of its own (a death-test child), as a process
# boots only once.
find_program(ORVEK_FDTGET fdtget REQUIRED)
find_program(ORVEK_FDTPUT fdtput REQUIRED)
set(log_buf_dtbs)
foreach(pair "huge|log_buf_len=4G panic_on_warn=1" "1m|log_buf_len=1M panic_on_warn=1")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 tree)
  list(GET pair 1 words)
  set(dtb "${CMAKE_CURRENT_BINARY_DIR}/log_buf_${tree}.dtb")
  add_custom_command(OUTPUT "${dtb}"
    COMMAND sh -c "cp \"$1\" \"$2\" && \"$3\" -t s \"$2\" /chosen bootargs \"$(\"$4\" -t s \"$1\" /chosen bootargs) $5\""
      sh "${ORVEK_HOST_DTB}" "${dtb}" "${ORVEK_FDTPUT}" "${ORVEK_FDTGET}" "${words}"
    DEPENDS "${ORVEK_HOST_DTB}"
    COMMENT "Host board tree with \"${words}\""
    VERBATIM)
  list(APPEND log_buf_dtbs "${dtb}")
endforeach()
set_source_files_properties("${dir}/log_buf_boot_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TEST_DTB_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
  OBJECT_DEPENDS "${log_buf_dtbs}")
