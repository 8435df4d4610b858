# The images mkfs.ubifs and ubinize make of a generated tree, and the watch
# on the UBI volume calls UBIFS makes (ubi_leb_write and ubi_leb_change are
# wrapped: the tests see every write and can make one fail).
find_program(ORVEK_UBINIZE ubinize PATHS /usr/sbin REQUIRED)
find_program(ORVEK_MKFS_UBIFS mkfs.ubifs PATHS /usr/sbin REQUIRED)
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(ubifs_fixtures "${CMAKE_CURRENT_BINARY_DIR}/ubifs_fixtures")
add_custom_command(OUTPUT "${ubifs_fixtures}/index"
  COMMAND "${CMAKE_COMMAND}" -E env "PATH=/usr/sbin:/usr/bin:/bin" "${ORVEK_PYTHON3_SYSTEM}"
    "${dir}/make_images.py" "${ubifs_fixtures}"
  DEPENDS "${dir}/make_images.py" VERBATIM)
# The tree-check tree of the user tests imaged by mkfs.ubifs with each
# compressor, owners and device nodes made under fakeroot.
find_program(ORVEK_UBIFS_FAKEROOT fakeroot REQUIRED)
set(ubifs_tree_fixtures "${CMAKE_CURRENT_BINARY_DIR}/ubifs_tree_fixtures")
add_custom_command(OUTPUT "${ubifs_tree_fixtures}/index"
  COMMAND "${CMAKE_COMMAND}" -E env "PATH=/usr/sbin:/usr/bin:/bin" "${ORVEK_UBIFS_FAKEROOT}"
    "${ORVEK_PYTHON3_SYSTEM}" "${dir}/make_tree_images.py" "${CMAKE_SOURCE_DIR}/tests/user/make-tree-archive"
    "${ubifs_tree_fixtures}"
  DEPENDS "${dir}/make_tree_images.py" "${CMAKE_SOURCE_DIR}/tests/user/make-tree-archive" VERBATIM)
file(GLOB ubifs_test_sources "${dir}/*.cpp")
set_source_files_properties(${ubifs_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_UBIFS_FIXTURES=\"${ubifs_fixtures}\";ORVEK_UBI_FIXTURES=\"${ubifs_fixtures}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\";ORVEK_UBI_CHECKER=\"\""
  OBJECT_DEPENDS "${ubifs_fixtures}/index")
set_property(SOURCE "${dir}/tree_image_test.cpp" APPEND PROPERTY
  COMPILE_DEFINITIONS "ORVEK_UBIFS_TREE_FIXTURES=\"${ubifs_tree_fixtures}\"")
set_property(SOURCE "${dir}/tree_image_test.cpp" APPEND PROPERTY OBJECT_DEPENDS "${ubifs_tree_fixtures}/index")
list(APPEND private_dirs fs/ubifs drivers/mtd/ubi)
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek13ubi_leb_writeEPNS_15ubi_volume_descEiPKvii"
  "-Wl,--wrap=_ZN5orvek14ubi_leb_changeEPNS_15ubi_volume_descEiPKvi")
# The compression tests make the crypto layer's compressors fail.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek20crypto_comp_compressEPNS_10crypto_tfmEPKhjPhPj"
  "-Wl,--wrap=_ZN5orvek17crypto_alloc_baseEPKcjj" "-Wl,--wrap=_ZN5orvek18crypto_destroy_tfmEPvPNS_10crypto_tfmE")
# The tree tests see the dirt the tree reports, set the clock it reads and
# act while a volume read runs.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek19ubifs_update_one_lpEPNS_10ubifs_infoEiiiii"
  "-Wl,--wrap=_ZN5orvek17ktime_get_secondsEv"
  "-Wl,--wrap=_ZN5orvek12ubi_leb_readEPNS_15ubi_volume_descEiPciii")
# The commit tests force the random byte that selects the index commit's gap
# method.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek13get_random_u8Ev")
# The power-cut tests script the random numbers the emulation draws.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek22__get_random_u32_belowEj")
