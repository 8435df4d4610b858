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

# Objects for the shared unit test program check (tools/check-unit-program),
# made by the host's compiler from one source with a property each.
set(unit_program_dir "${CMAKE_CURRENT_BINARY_DIR}/check_unit_program")
set(unit_program_variants same_a:-DSAME_HELPER same_b:-DSAME_HELPER clash_a:-DCLASH=0 clash_b:-DCLASH=1
  table:-DTABLE priority:-DPRIORITY strong_a:-DSTRONG strong_b:-DSTRONG var8_a:-DVARSIZE=8 var8_b:-DVARSIZE=8
  var16:-DVARSIZE=16)
set(unit_program_objects)
foreach(v IN LISTS unit_program_variants)
  string(REPLACE ":" ";" parts "${v}")
  list(GET parts 0 obj)
  list(GET parts 1 define)
  add_custom_command(OUTPUT "${unit_program_dir}/${obj}.o"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${unit_program_dir}"
    COMMAND "${CMAKE_CXX_COMPILER}" -m32 -g1 -O1 -x c++ ${define} -c -o "${unit_program_dir}/${obj}.o"
      "${dir}/unit_program_fixture.cc"
    DEPENDS "${dir}/unit_program_fixture.cc" VERBATIM)
  list(APPEND unit_program_objects "${unit_program_dir}/${obj}.o")
endforeach()
set_source_files_properties("${dir}/check_unit_program_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_CHECK_UNIT_PROGRAM=\"${CMAKE_SOURCE_DIR}/tools/check-unit-program\";ORVEK_UNIT_PROGRAM_OBJECTS=\"${unit_program_dir}\";ORVEK_NM=\"${CMAKE_NM}\""
  OBJECT_DEPENDS "${unit_program_objects}")
