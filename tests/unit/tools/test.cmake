# An image made by the board's assembler and linker with an unsorted
# exception table, sorted by tools/sort-extable as the board image is.
find_program(ORVEK_PPC_AS powerpc-linux-gnu-as REQUIRED)
find_program(ORVEK_PPC_LD powerpc-linux-gnu-ld REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(extable_dir "${CMAKE_CURRENT_BINARY_DIR}/sort_extable")
add_custom_command(OUTPUT "${extable_dir}/unsorted.elf" "${extable_dir}/sorted.elf"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${extable_dir}"
  COMMAND "${ORVEK_PPC_AS}" -o "${extable_dir}/unsorted.o" "${dir}/unsorted_extable.S"
  COMMAND "${ORVEK_PPC_LD}" -o "${extable_dir}/unsorted.elf" "${extable_dir}/unsorted.o"
  COMMAND "${CMAKE_COMMAND}" -E copy "${extable_dir}/unsorted.elf" "${extable_dir}/sorted.elf"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/sort-extable" "${extable_dir}/sorted.elf"
  DEPENDS "${dir}/unsorted_extable.S" "${CMAKE_SOURCE_DIR}/tools/sort-extable" VERBATIM)
set_source_files_properties("${dir}/sort_extable_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_EXTABLE_FIXTURES=\"${extable_dir}\""
  OBJECT_DEPENDS "${extable_dir}/sorted.elf")

# Kernel libraries for the weak-twin check of tools/check-tree, made by the
# host's compiler and archiver: one holds a name defined both weak and strong,
# the other the strong definition alone.
set(twins_dir "${CMAKE_CURRENT_BINARY_DIR}/check_tree")
add_custom_command(OUTPUT "${twins_dir}/twins/liborvek_kernel.a" "${twins_dir}/strong/liborvek_kernel.a"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${twins_dir}/twins" "${twins_dir}/strong"
  COMMAND "${CMAKE_C_COMPILER}" -m32 -c -o "${twins_dir}/twin_weak.o" "${dir}/twin_weak.c"
  COMMAND "${CMAKE_C_COMPILER}" -m32 -c -o "${twins_dir}/twin_strong.o" "${dir}/twin_strong.c"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${twins_dir}/twins/liborvek_kernel.a" "${twins_dir}/strong/liborvek_kernel.a"
  COMMAND "${CMAKE_AR}" qc "${twins_dir}/twins/liborvek_kernel.a" "${twins_dir}/twin_weak.o" "${twins_dir}/twin_strong.o"
  COMMAND "${CMAKE_AR}" qc "${twins_dir}/strong/liborvek_kernel.a" "${twins_dir}/twin_strong.o"
  DEPENDS "${dir}/twin_weak.c" "${dir}/twin_strong.c" VERBATIM)
set_source_files_properties("${dir}/check_tree_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_CHECK_TREE=\"${CMAKE_SOURCE_DIR}/tools/check-tree\";ORVEK_TWIN_LIBS=\"${twins_dir}\";ORVEK_NM=\"${CMAKE_NM}\""
  OBJECT_DEPENDS "${twins_dir}/twins/liborvek_kernel.a")
set_source_files_properties("${dir}/check_wraps_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_CHECK_WRAPS=\"${CMAKE_SOURCE_DIR}/tools/check-wraps\";ORVEK_TWIN_LIBS=\"${twins_dir}\";ORVEK_NM=\"${CMAKE_NM}\""
  OBJECT_DEPENDS "${twins_dir}/strong/liborvek_kernel.a")
