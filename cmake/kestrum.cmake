# Links the board images from the kernel objects: `kestrum`, the product
# image, and `kestrum_selftest`, the same objects with the boot self-tests
# and benchmarks added (each object is compiled once; only the links
# differ). Each image is made in three links: the first without a symbol
# table, each later one with the table made from the one before it
# (tools/kallsyms). The table sits in read-only data, ahead of the init text,
# so the second link moves the init text once; the third link has the same
# layout as the second and takes its addresses unchanged.
# The linker writes a build id (SHA-1) into the image's notes.
# Sections nothing in the image refers to are dropped (every object is built
# with a section per function and per datum); the linker script keeps the
# tables found only through their start and stop symbols. The debug sections
# are compressed (the image was some 125 MB, nearly all of it debug
# information). The two symbol-table stages are read only for their symbols,
# so they are linked without debug sections: the layout of what is loaded is
# the same, and each stage is some 8 MB instead of 75.
function(orvek_kestrum_link target objects stage)
  add_executable(${target} ${objects} ${ARGN})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS "${ORVEK_LDS}")
  target_link_options(${target} PRIVATE -nostdlib -static -Wl,-T,${ORVEK_LDS} -Wl,--build-id=sha1
    -Wl,--gc-sections -Wl,-Map,${CMAKE_BINARY_DIR}/${target}.map -Wl,--no-undefined
    -Wl,--compress-debug-sections=zlib)
  if(stage)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
  target_link_libraries(${target} PRIVATE ${ORVEK_DEPS_PPC_LIBS} "${ORVEK_LIBGCC}")
endfunction()

find_program(ORVEK_PPC_NM powerpc-linux-gnu-nm REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(ORVEK_KALLSYMS "${CMAKE_SOURCE_DIR}/tools/kallsyms")

# orvek_kestrum_image(NAME TABLE_DIR OBJECT_LIBRARY...): the image NAME from
# the objects of the libraries given, its stages NAME.stage1 and NAME.stage2,
# its map NAME.map, and its symbol tables kallsyms1.S and kallsyms2.S in
# TABLE_DIR.
function(orvek_kestrum_image name table_dir)
  set(objects)
  foreach(lib IN LISTS ARGN)
    list(APPEND objects "$<TARGET_OBJECTS:${lib}>")
  endforeach()
  file(MAKE_DIRECTORY "${table_dir}")
  orvek_kestrum_link(${name}.stage1 "${objects}" TRUE)
  set(stage_prev ${name}.stage1)
  foreach(n 1 2)
    set(table "${table_dir}/kallsyms${n}.S")
    add_custom_command(OUTPUT "${table}"
      COMMAND "${ORVEK_PYTHON3}" "${ORVEK_KALLSYMS}" "${ORVEK_PPC_NM}" "$<TARGET_FILE:${stage_prev}>" "${table}"
      DEPENDS ${stage_prev} "${ORVEK_KALLSYMS}" VERBATIM)
    if(n EQUAL 1)
      orvek_kestrum_link(${name}.stage2 "${objects}" TRUE "${table}")
      set(stage_prev ${name}.stage2)
    else()
      orvek_kestrum_link(${name} "${objects}" FALSE "${table}")
    endif()
  endforeach()

  # The exception table is sorted in the image; the image must have no
  # dynamic initialisation and no instruction the core cannot execute, its
  # export table must be sorted, unique and of plain names, its PCI fixup
  # rows must stand in pass order, and its symbol table must describe it
  # exactly.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/sort-extable" "$<TARGET_FILE:${name}>"
    COMMAND "${CMAKE_SOURCE_DIR}/tools/check-image" "$<TARGET_FILE:${name}>"
    COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/check-exports" "${ORVEK_PPC_NM}" "$<TARGET_FILE:${name}>"
    COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/check-pci-fixups" "${ORVEK_PPC_NM}" "$<TARGET_FILE:${name}>"
    COMMAND "${ORVEK_PYTHON3}" "${ORVEK_KALLSYMS}" "${ORVEK_PPC_NM}" "$<TARGET_FILE:${name}>"
      "${table_dir}/kallsyms.check.S"
    COMMAND "${CMAKE_COMMAND}" -E compare_files "${table_dir}/kallsyms.check.S" "${table_dir}/kallsyms2.S"
    VERBATIM)
endfunction()

orvek_kestrum_image(kestrum "${CMAKE_BINARY_DIR}" orvek_kernel_objs)
orvek_kestrum_image(kestrum_selftest "${CMAKE_BINARY_DIR}/kestrum_selftest.kallsyms" orvek_kernel_objs orvek_selftest_objs)

# The images boot tests run: the product image, and the self-test image for
# the tests that start a boot self-test or benchmark from the command line.
set(ORVEK_IMAGE "$<TARGET_FILE:kestrum>")
set(ORVEK_SELFTEST_IMAGE "$<TARGET_FILE:kestrum_selftest>")
