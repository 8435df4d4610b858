# The module files the loader tests load: C sources compiled for the
# simulated board (32-bit x86) by the host's compiler, their REL sections
# rewritten as RELA (fixtures/rel2rela.py), and embedded in the test
# program by an assembly file of .incbin directives (modfix_<name>_start,
# modfix_<name>_end).
set(modfix_dir "${CMAKE_CURRENT_BINARY_DIR}/modfix")
file(MAKE_DIRECTORY "${modfix_dir}")
set(modfix_cflags -m32 -O1 -fno-pic -fno-pie -ffreestanding -fno-common -fno-asynchronous-unwind-tables
  -fno-stack-protector -fno-builtin -Wall -Werror)
set(modfix_outputs)
set(modfix_asm "")
foreach(fix moda modb modperm modfail modweak modns modns_import modcipher modcipher_import modunknown modslow modslowuser
    modparm modarray modexports modexports_import)
  set(src "${dir}/fixtures/${fix}.c")
  set(defs)
  if(fix STREQUAL "modns_import")
    set(src "${dir}/fixtures/modns.c")
    set(defs -DMODNS_IMPORT)
  elseif(fix STREQUAL "modcipher_import")
    set(src "${dir}/fixtures/modcipher.c")
    set(defs -DMODCIPHER_IMPORT)
  elseif(fix STREQUAL "modexports_import")
    set(src "${dir}/fixtures/modexports.c")
    set(defs -DMODEXPORTS_IMPORT)
  endif()
  add_custom_command(OUTPUT "${modfix_dir}/${fix}.ko"
    COMMAND gcc ${modfix_cflags} ${defs} -c "${src}" -o "${modfix_dir}/${fix}.o"
    COMMAND ld -m elf_i386 -r -T "${CMAKE_SOURCE_DIR}/cmake/module.lds" "${modfix_dir}/${fix}.o"
      -o "${modfix_dir}/${fix}.r.o"
    COMMAND "${ORVEK_PYTHON3}" "${dir}/fixtures/rel2rela.py" "${modfix_dir}/${fix}.r.o" "${modfix_dir}/${fix}.ko"
    DEPENDS "${src}" "${dir}/fixtures/modfix.h" "${dir}/fixtures/rel2rela.py" "${CMAKE_SOURCE_DIR}/cmake/module.lds"
    VERBATIM)
  list(APPEND modfix_outputs "${modfix_dir}/${fix}.ko")
  string(APPEND modfix_asm "  .globl modfix_${fix}_start, modfix_${fix}_end\n"
    "  .balign 32\nmodfix_${fix}_start:\n  .incbin \"${modfix_dir}/${fix}.ko\"\nmodfix_${fix}_end:\n")
endforeach()
file(WRITE "${modfix_dir}/modfix.S" "  .section .rodata\n${modfix_asm}  .section .note.GNU-stack,\"\",@progbits\n")
set_source_files_properties("${modfix_dir}/modfix.S" PROPERTIES OBJECT_DEPENDS "${modfix_outputs}")
add_library(unit_kernel_module_fixtures STATIC "${modfix_dir}/modfix.S")
# Program execution is the test's own module loader.
set(extra_libs unit_kernel_module_fixtures "-Wl,--wrap=_ZN5orvek13kernel_execveEPKcPKS1_S3_")
