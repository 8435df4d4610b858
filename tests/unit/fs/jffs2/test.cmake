# Images made by mkfs.jffs2 and sumtool at build time, with what jffs2dump
# lists in them and the attributes of the trees they were made from.
find_program(ORVEK_MKFS_JFFS2 mkfs.jffs2 HINTS /usr/sbin REQUIRED)
find_program(ORVEK_SUMTOOL sumtool HINTS /usr/sbin REQUIRED)
find_program(ORVEK_JFFS2DUMP jffs2dump HINTS /usr/sbin REQUIRED)
set(jffs2_images "${CMAKE_CURRENT_BINARY_DIR}/jffs2_images")
add_custom_command(OUTPUT "${jffs2_images}/stamp"
  COMMAND "${CMAKE_COMMAND}" -E env "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
    "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/jffs2/make_images.py" "${jffs2_images}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/jffs2/make_images.py" "${CMAKE_SOURCE_DIR}/tests/fixtures/jffs2/xattr_table.c"
  VERBATIM)
file(GLOB jffs2_test_sources "${dir}/*.cpp")
set_source_files_properties(${jffs2_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_JFFS2_IMAGES=\"${jffs2_images}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_JFFS2_LZMA_CHECK=\"${CMAKE_SOURCE_DIR}/tests/fixtures/jffs2/lzma_raw_check.py\";ORVEK_JFFS2DUMP_PROGRAM=\"${ORVEK_JFFS2DUMP}\""
  OBJECT_DEPENDS "${jffs2_images}/stamp")
# The write buffer's flush of one inode can be made to fail, for fsync; the
# collector's inode fetch finds none on media mounted without a super block.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek19jffs2_flush_wbuf_gcEPNS_13jffs2_sb_infoEj
  -Wl,--wrap=_ZN5orvek20jffs2_gc_fetch_inodeEPNS_13jffs2_sb_infoEii)
