# The tests build directories on tmpfs, whose name operations are private to
# mm/; the test file system's helpers reach fs/internal.h from the top of the
# source tree.
if(NOT TARGET orvek_test_fs_private)
  add_library(orvek_test_fs_private INTERFACE)
  target_include_directories(orvek_test_fs_private INTERFACE "${CMAKE_SOURCE_DIR}")
endif()
set(extra_libs orvek_test_fs_private)
list(APPEND private_dirs mm)
