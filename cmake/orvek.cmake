# Shared CMake functions.

# Collects the kernel sources (.cpp, .c, .S) found under the given roots.
function(orvek_collect_sources out)
  set(files)
  foreach(root IN LISTS ARGN)
    if(IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${root}")
      file(GLOB_RECURSE found CONFIGURE_DEPENDS
        "${CMAKE_SOURCE_DIR}/${root}/*.cpp"
        "${CMAKE_SOURCE_DIR}/${root}/*.c"
        "${CMAKE_SOURCE_DIR}/${root}/*.S")
      list(APPEND files ${found})
    endif()
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

set(ORVEK_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)
