# The board's L1 cache geometry, header-only: the board headers come after
# the host's own architecture headers.
if(NOT TARGET orvek_test_ppc_headers)
  add_library(orvek_test_ppc_headers INTERFACE)
  target_include_directories(orvek_test_ppc_headers AFTER INTERFACE "${CMAKE_SOURCE_DIR}/arch/powerpc/include")
endif()
set(extra_libs orvek_test_ppc_headers)
