# Shared by the compression tests: the fixtures made by tests/unit/deps/
# make-fixtures at build time, in the directory ORVEK_TEST_FIXTURES names.
# Sets extra_libs for the including test directory.
set(fixtures_dir "${CMAKE_BINARY_DIR}/tests/unit/deps/fixtures")
if(NOT TARGET orvek_deps_fixtures)
  find_program(ORVEK_PYTHON3 python3 REQUIRED)
  set(stamp "${fixtures_dir}/.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/unit/deps/make-fixtures" "${fixtures_dir}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/unit/deps/make-fixtures" VERBATIM)
  add_custom_target(orvek_deps_fixtures_files DEPENDS "${stamp}")
  add_library(orvek_deps_fixtures INTERFACE)
  target_compile_definitions(orvek_deps_fixtures INTERFACE ORVEK_TEST_FIXTURES="${fixtures_dir}")
  target_include_directories(orvek_deps_fixtures INTERFACE "${CMAKE_SOURCE_DIR}/tests/unit/deps")
  add_dependencies(orvek_deps_fixtures orvek_deps_fixtures_files)
endif()
set(extra_libs orvek_deps_fixtures)
