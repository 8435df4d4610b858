# Generates <generated/asm-offsets.h> for the board's assembly sources from
# asm-offsets.cpp, compiled to assembly with the kernel's flags: every
# "->NAME value" line becomes "#define NAME value".
set(ORVEK_ASM_OFFSETS_SRC "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/asm-offsets.cpp")
set(ORVEK_GENERATED_INCLUDE "${CMAKE_BINARY_DIR}/generated-include")
set(ORVEK_ASM_OFFSETS_H "${ORVEK_GENERATED_INCLUDE}/generated/asm-offsets.h")

add_library(orvek_asm_offsets OBJECT "${ORVEK_ASM_OFFSETS_SRC}")
target_compile_options(orvek_asm_offsets PRIVATE ${ORVEK_WARNINGS} -S)
target_compile_definitions(orvek_asm_offsets PRIVATE ORVEK_KERNEL=1)

add_custom_command(OUTPUT "${ORVEK_ASM_OFFSETS_H}"
  COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_OBJECTS:orvek_asm_offsets> -DOUT=${ORVEK_ASM_OFFSETS_H}
    -P "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/asm-offsets-extract.cmake"
  DEPENDS orvek_asm_offsets $<TARGET_OBJECTS:orvek_asm_offsets>
    "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/asm-offsets-extract.cmake"
  COMMENT "Generating asm-offsets.h"
  VERBATIM)
add_custom_target(orvek_asm_offsets_h DEPENDS "${ORVEK_ASM_OFFSETS_H}")
