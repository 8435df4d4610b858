# The vDSO image, assembled and linked by the board's tool-chain in either
# build tree (the host's tests check the image and map its pages), and the
# kernel's wrapper that embeds it (vdso32_wrapper.S, which finds it through
# the assembler's include path).
find_program(ORVEK_PPC_GCC powerpc-linux-gnu-gcc-12 REQUIRED)
find_program(ORVEK_PPC_LD powerpc-linux-gnu-ld REQUIRED)
set(ORVEK_VDSO32_SRC "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso")
set(ORVEK_VDSO32_DIR "${CMAKE_BINARY_DIR}/arch/powerpc/kernel/vdso")
set(ORVEK_VDSO32 "${ORVEK_VDSO32_DIR}/vdso32.so")
add_custom_command(OUTPUT "${ORVEK_VDSO32}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${ORVEK_VDSO32_DIR}"
  COMMAND "${ORVEK_PPC_GCC}" -B/usr/powerpc-linux-gnu/bin/ -mcpu=8548 -mbig-endian -m32 -nostdinc
    -c -o "${ORVEK_VDSO32_DIR}/vdso32.o" "${ORVEK_VDSO32_SRC}/vdso32.S"
  COMMAND "${ORVEK_PPC_LD}" -shared -soname=orvek-vdso32.so.1 --hash-style=both -z max-page-size=4096
    -z noexecstack --no-undefined -T "${ORVEK_VDSO32_SRC}/vdso32.lds" -o "${ORVEK_VDSO32}"
    "${ORVEK_VDSO32_DIR}/vdso32.o"
  DEPENDS "${ORVEK_VDSO32_SRC}/vdso32.S" "${ORVEK_VDSO32_SRC}/vdso32.lds" VERBATIM)
add_custom_target(orvek_vdso32_image DEPENDS "${ORVEK_VDSO32}")
set_source_files_properties("${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso32_wrapper.S" PROPERTIES
  OBJECT_DEPENDS "${ORVEK_VDSO32}" COMPILE_OPTIONS "-Wa,-I${ORVEK_VDSO32_DIR}")
