# The file-system code's private header (fs/internal.h) is reached from the
# top of the source tree.
if(NOT TARGET orvek_test_fs_private)
  add_library(orvek_test_fs_private INTERFACE)
  target_include_directories(orvek_test_fs_private INTERFACE "${CMAKE_SOURCE_DIR}")
endif()
set(extra_libs orvek_test_fs_private)
# The test file system's helpers reach the mount records of fs/.
list(APPEND private_dirs fs)
