# The DSA tests run a tree whose conduit is a test NIC; the module loader's
# alias requests are recorded (tag_test.cpp holds the wrap), and the tagged
# frames are read back by an independent decoder.
list(APPEND private_dirs net/core net/bridge net/8021q)
list(APPEND extra_libs orvek_test_nic)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# Allocation failures for the conduit set-up (master_test.cpp holds the
# wraps).
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
# And the head buffers of frames (small heads come from their own cache).
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek21kmem_cache_alloc_nodeEPNS_10kmem_cacheENS_5gfp_tEi
  -Wl,--wrap=_ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
file(GLOB dsa_sources "${dir}/*.cpp")
set_source_files_properties(${dsa_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_DSA_FIXTURES=\"${CMAKE_SOURCE_DIR}/tests/fixtures/dsa\"")
# The device-tree fixture of the registration tests, compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(dsa_dtb "${CMAKE_CURRENT_BINARY_DIR}/dsa_trees.dtb")
add_custom_command(OUTPUT "${dsa_dtb}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${dsa_dtb}" "${CMAKE_SOURCE_DIR}/tests/fixtures/dsa/trees.dts"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/dsa/trees.dts" VERBATIM)
set_property(SOURCE "${dir}/of_register_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS "ORVEK_DSA_DTB=\"${dsa_dtb}\"")
set_property(SOURCE "${dir}/of_register_test.cpp" APPEND PROPERTY OBJECT_DEPENDS "${dsa_dtb}")
