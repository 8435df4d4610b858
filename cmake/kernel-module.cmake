# orvek_kernel_module(NAME SOURCES src... [INFO "key=value"...]): the
# loadable module NAME.ko for the board, built with the kernel's own
# compiler settings. A generated source adds the module record (its name,
# and init_module/cleanup_module when module_init/module_exit define them),
# the ".modinfo" name and INFO strings, and the empty trampoline sections
# the loader sizes; the objects are partly linked into one relocatable file
# (cmake/module.lds gathers the export arrays sorted). The module's file is
# the target's ORVEK_MODULE property; the image's export table must hold
# every symbol it leaves undefined (tools/check-exports, after the build).
find_program(ORVEK_PPC_LD powerpc-linux-gnu-ld REQUIRED)
find_program(ORVEK_PPC_NM powerpc-linux-gnu-nm REQUIRED)
set(ORVEK_MODULES "" CACHE INTERNAL "")

function(orvek_kernel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;INFO" ${ARGN})
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/${name}.mod.cpp")
  # The strings in one array, so that they stay in the order given, each
  # ended by its NUL (the array's own ends the last); the name comes first
  # unless INFO places it.
  set(entries ${M_INFO})
  list(FILTER entries INCLUDE REGEX "^name=")
  set(strings ${M_INFO})
  if(NOT entries)
    list(PREPEND strings "name=${name}")
  endif()
  list(JOIN strings "\\0\"\n    \"" info)
  set(info "[[gnu::used, gnu::section(\".modinfo\"), gnu::aligned(1)]] static const char modinfo_strings[] =\n    \"${info}\";\n")
  file(GENERATE OUTPUT "${gen}" CONTENT "// The record of module ${name}, made by the build.
#include <orvek/module.h>

namespace orvek {

extern \"C\" [[gnu::weak]] int init_module();
extern \"C\" [[gnu::weak]] void cleanup_module();

[[gnu::used, gnu::section(\".gnu.linkonce.this_module\"), gnu::aligned(32)]] constinit module __this_module = {
    .state = 0, .list = {}, .name = \"${name}\", .init = init_module, .exit = cleanup_module};

${info}
// Room for the far-call trampolines, sized at load time.
asm(\".section .plt,\\\"ax\\\",@nobits\\n.section .init.plt,\\\"ax\\\",@nobits\\n.previous\");

}  // namespace orvek
")
  add_library(${name}_objs OBJECT ${M_SOURCES} "${gen}")
  target_compile_options(${name}_objs PRIVATE ${ORVEK_WARNINGS})
  target_compile_definitions(${name}_objs PRIVATE ORVEK_KERNEL=1 ORVEK_MODULE=1)
  set(ko "${CMAKE_CURRENT_BINARY_DIR}/${name}.ko")
  add_custom_command(OUTPUT "${ko}"
    COMMAND "${ORVEK_PPC_LD}" -r -T "${CMAKE_SOURCE_DIR}/cmake/module.lds" -o "${ko}" $<TARGET_OBJECTS:${name}_objs>
    DEPENDS ${name}_objs $<TARGET_OBJECTS:${name}_objs> "${CMAKE_SOURCE_DIR}/cmake/module.lds"
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking the module ${name}.ko")
  add_custom_target(${name} ALL DEPENDS "${ko}")
  set_target_properties(${name} PROPERTIES ORVEK_MODULE "${ko}")
  set(ORVEK_MODULES "${ORVEK_MODULES};${ko}" CACHE INTERNAL "")
endfunction()
