# A static library of board sources built for the host, over the portable
# kernel library: orvek_host_board_lib(NAME source...).
function(orvek_host_board_lib name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${ORVEK_WARNINGS} -fno-exceptions -fno-rtti)
  target_compile_definitions(${name} PRIVATE ORVEK_KERNEL=1)
  target_include_directories(${name} AFTER PUBLIC "${CMAKE_SOURCE_DIR}/arch/powerpc/include")
  target_link_libraries(${name} PUBLIC orvek_kernel)
endfunction()
