# The board tree with a node marked as holding UBI, the images ubinize makes
# for the NAND and NOR models, and the header checker.
find_program(ORVEK_DTC dtc REQUIRED)
find_program(ORVEK_UBINIZE ubinize PATHS /usr/sbin REQUIRED)
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(ubi_fixtures "${CMAKE_CURRENT_BINARY_DIR}/ubi_fixtures")
add_custom_command(OUTPUT "${ubi_fixtures}/ubi_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${ubi_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${ubi_fixtures}/ubi_board.dtb"
    "${dir}/ubi_board.dts"
  DEPENDS "${dir}/ubi_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
add_custom_command(OUTPUT "${ubi_fixtures}/index"
  COMMAND "${CMAKE_COMMAND}" -E env "PATH=/usr/sbin:/usr/bin:/bin" "${ORVEK_PYTHON3_SYSTEM}"
    "${dir}/make_images.py" "${ubi_fixtures}"
  DEPENDS "${dir}/make_images.py" VERBATIM)
file(GLOB ubi_test_sources "${dir}/*.cpp")
set_source_files_properties(${ubi_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_UBI_FIXTURES=\"${ubi_fixtures}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\";ORVEK_UBI_CHECKER=\"${dir}/check_headers.py\""
  OBJECT_DEPENDS "${ubi_fixtures}/ubi_board.dtb;${ubi_fixtures}/index")
list(APPEND private_dirs fs drivers/mtd)
# Every program and erase goes through the tests' watch, which can also
# switch the scan's self-check on and plant a difference in what it reads.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek9mtd_writeEPNS_10mtd_deviceExjPjPKh"
  "-Wl,--wrap=_ZN5orvek9mtd_eraseEPNS_10mtd_deviceEPNS_10erase_infoE"
  "-Wl,--wrap=_ZN5orvek17mtd_block_markbadEPNS_10mtd_deviceEx"
  "-Wl,--wrap=_ZN5orvek10ubi_attachEPNS_10ubi_deviceEi"
  "-Wl,--wrap=_ZN5orvek19ubi_io_read_vid_hdrEPNS_10ubi_deviceEiPNS_11ubi_vid_bufEi")
# The allocator calls the attach tests fail one by one.
foreach(sym _ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj _ZN5orvek9__kmallocEjNS_5gfp_tE
    _ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE _ZN5orvek7vmallocEm _ZN5orvek7vzallocEm
    _ZN5orvek5kfreeEPKv _ZN5orvek15kmem_cache_freeEPNS_10kmem_cacheEPv _ZN5orvek5vfreeEPKv)
  list(APPEND extra_libs "-Wl,--wrap=${sym}")
endforeach()
