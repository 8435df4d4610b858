# The calendar arithmetic is checked against python3's datetime and calendar.
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_property(SOURCE "${dir}/lib_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\"" "ORVEK_CALENDAR_ORACLE=\"${dir}/calendar_oracle.py\"")
# The class tests boot the simulated board with clock nodes, compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(rtc_fixtures "${CMAKE_CURRENT_BINARY_DIR}/rtc_fixtures")
add_custom_command(OUTPUT "${rtc_fixtures}/rtc_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${rtc_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${rtc_fixtures}/rtc_board.dtb"
    "${dir}/rtc_board.dts"
  DEPENDS "${dir}/rtc_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB rtc_test_sources "${dir}/*.cpp")
set_property(SOURCE ${rtc_test_sources} APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_RTC_FIXTURES=\"${rtc_fixtures}\"")
set_property(SOURCE ${rtc_test_sources} APPEND PROPERTY OBJECT_DEPENDS "${rtc_fixtures}/rtc_board.dtb")
set(own_program TRUE)
# The capability and wake-up checks are wrapped, so a test decides whether
# the caller is privileged and whether a clock may wake the system; the
# /proc registration is wrapped to find the show of /proc/driver/rtc.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi" "-Wl,--wrap=_ZN5orvek17device_may_wakeupEPKNS_6deviceE"
  "-Wl,--wrap=_ZN5orvek23proc_create_single_dataEPKctPNS_14proc_dir_entryEPFiPNS_8seq_fileEPvES6_")
