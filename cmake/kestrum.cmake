# Links the board image from the kernel objects, in three links: the first
# without a symbol table, each later one with the table made from the one
# before it (tools/kallsyms). The table sits in read-only data, ahead of the
# init text, so the second link moves the init text once; the third link has
# the same layout as the second and takes its addresses unchanged.
# Sections nothing in the image refers to are dropped (every object is built
# with a section per function and per datum); the linker script keeps the
# tables found only through their start and stop symbols. The debug sections
# are compressed (the image was some 125 MB, nearly all of it debug
# information). The two symbol-table stages are read only for their symbols,
# so they are linked without debug sections: the layout of what is loaded is
# the same, and each stage is some 8 MB instead of 75.
function(orvek_kestrum_link target)
  add_executable(${target} $<TARGET_OBJECTS:orvek_kernel_objs> ${ARGN})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS "${ORVEK_LDS}")
  target_link_options(${target} PRIVATE -nostdlib -static -Wl,-T,${ORVEK_LDS} -Wl,--build-id=none
    -Wl,--gc-sections -Wl,-Map,${CMAKE_BINARY_DIR}/${target}.map -Wl,--no-undefined
    -Wl,--compress-debug-sections=zlib)
  if(NOT target STREQUAL "kestrum")
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
  target_link_libraries(${target} PRIVATE ${ORVEK_DEPS_PPC_LIBS} "${ORVEK_LIBGCC}")
endfunction()

find_program(ORVEK_PPC_NM powerpc-linux-gnu-nm REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(ORVEK_KALLSYMS "${CMAKE_SOURCE_DIR}/tools/kallsyms")

orvek_kestrum_link(kestrum.stage1)
set(stage_prev kestrum.stage1)
foreach(n 1 2)
  set(table "${CMAKE_BINARY_DIR}/kallsyms${n}.S")
  add_custom_command(OUTPUT "${table}"
    COMMAND "${ORVEK_PYTHON3}" "${ORVEK_KALLSYMS}" "${ORVEK_PPC_NM}" "$<TARGET_FILE:${stage_prev}>" "${table}"
    DEPENDS ${stage_prev} "${ORVEK_KALLSYMS}" VERBATIM)
  if(n EQUAL 1)
    orvek_kestrum_link(kestrum.stage2 "${table}")
    set(stage_prev kestrum.stage2)
  else()
    orvek_kestrum_link(kestrum "${table}")
  endif()
endforeach()

# The exception table is sorted in the image; the image must have no dynamic
# initialisation and no instruction the core cannot execute, its export table
# must be sorted, unique and of plain names, and its symbol table must
# describe it exactly.
add_custom_command(TARGET kestrum POST_BUILD
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/sort-extable" "$<TARGET_FILE:kestrum>"
  COMMAND "${CMAKE_SOURCE_DIR}/tools/check-image" "$<TARGET_FILE:kestrum>"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/check-exports" "${ORVEK_PPC_NM}" "$<TARGET_FILE:kestrum>"
  COMMAND "${ORVEK_PYTHON3}" "${ORVEK_KALLSYMS}" "${ORVEK_PPC_NM}" "$<TARGET_FILE:kestrum>"
    "${CMAKE_BINARY_DIR}/kallsyms.check.S"
  COMMAND "${CMAKE_COMMAND}" -E compare_files "${CMAKE_BINARY_DIR}/kallsyms.check.S" "${CMAKE_BINARY_DIR}/kallsyms2.S"
  VERBATIM)
