# The board's branch encoders, feature fix-ups and CPU table, built for the
# host: they only compute and store words. The instruction stores and the
# CPU set-up hook's vector writes are the tests' own (fakes.cpp).
add_library(orvek_test_ppc_branch STATIC
  "${CMAKE_SOURCE_DIR}/arch/powerpc/lib/branch.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/lib/feature-fixups.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/cputable.cpp")
target_compile_options(orvek_test_ppc_branch PRIVATE ${ORVEK_WARNINGS} -fno-exceptions -fno-rtti)
target_compile_definitions(orvek_test_ppc_branch PRIVATE ORVEK_KERNEL=1)
target_include_directories(orvek_test_ppc_branch AFTER PUBLIC "${CMAKE_SOURCE_DIR}/arch/powerpc/include")
target_link_libraries(orvek_test_ppc_branch PUBLIC orvek_kernel)
set(extra_libs orvek_test_ppc_branch)
