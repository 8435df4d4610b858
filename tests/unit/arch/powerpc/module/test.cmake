# The board's module relocation built for the host, run on objects the
# cross assembler made; the cross linker's placement of near.o at the
# addresses of near.lds is the expected result of relocating it there. The
# objects are embedded by an assembly file of .incbin directives
# (ppcobj_<name>_start, ppcobj_<name>_end). Instruction stores are the
# test's own (fakes.cpp).
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_module "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/module_32.cpp")
find_program(ORVEK_PPC_AS powerpc-linux-gnu-as REQUIRED)
find_program(ORVEK_PPC_LD powerpc-linux-gnu-ld REQUIRED)
set(ppcobj_dir "${CMAKE_CURRENT_BINARY_DIR}/ppcobj")
file(MAKE_DIRECTORY "${ppcobj_dir}")
foreach(obj near far)
  add_custom_command(OUTPUT "${ppcobj_dir}/${obj}.o"
    COMMAND "${ORVEK_PPC_AS}" -mbig -a32 -me500 "${dir}/${obj}.S" -o "${ppcobj_dir}/${obj}.o"
    DEPENDS "${dir}/${obj}.S" VERBATIM)
endforeach()
add_custom_command(OUTPUT "${ppcobj_dir}/near.elf"
  COMMAND "${ORVEK_PPC_LD}" -T "${dir}/near.lds" "${ppcobj_dir}/near.o" -o "${ppcobj_dir}/near.elf"
  DEPENDS "${ppcobj_dir}/near.o" "${dir}/near.lds" VERBATIM)
set(ppcobj_asm "")
foreach(f near.o far.o near.elf)
  string(REPLACE "." "_" sym "${f}")
  string(APPEND ppcobj_asm "  .globl ppcobj_${sym}_start, ppcobj_${sym}_end\n  .balign 4\n"
    "ppcobj_${sym}_start:\n  .incbin \"${ppcobj_dir}/${f}\"\nppcobj_${sym}_end:\n")
endforeach()
file(WRITE "${ppcobj_dir}/ppcobj.S" "  .section .rodata\n${ppcobj_asm}  .section .note.GNU-stack,\"\",@progbits\n")
set_source_files_properties("${ppcobj_dir}/ppcobj.S" PROPERTIES OBJECT_DEPENDS
  "${ppcobj_dir}/near.o;${ppcobj_dir}/far.o;${ppcobj_dir}/near.elf")
add_library(unit_arch_powerpc_module_objs STATIC "${ppcobj_dir}/ppcobj.S")
set(extra_libs orvek_test_ppc_module unit_arch_powerpc_module_objs)
