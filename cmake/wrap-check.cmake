# orvek_check_wraps(TARGET lib-or-option...): after TARGET links, every
# -Wl,--wrap=NAME among the options must name a function that the program,
# the kernel library or one of the given libraries defines
# (tools/check-wraps); a mangled name that no longer resolves fails the build
# instead of silently wrapping nothing.
include_guard(GLOBAL)
find_program(ORVEK_PYTHON3 python3 REQUIRED)

function(orvek_check_wraps target)
  set(wrapped)
  set(files "$<TARGET_FILE:orvek_kernel>")
  foreach(item IN LISTS ARGN)
    if(TARGET "${item}")
      get_target_property(type "${item}" TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND files "$<TARGET_FILE:${item}>")
      elseif(type STREQUAL "OBJECT_LIBRARY")
        list(APPEND files "$<TARGET_OBJECTS:${item}>")
      endif()
    else()
      string(REGEX MATCHALL "--wrap[=,][A-Za-z0-9_.$]+" options "${item}")
      foreach(option IN LISTS options)
        string(REGEX REPLACE "^--wrap[=,]" "" name "${option}")
        list(APPEND wrapped "${name}")
      endforeach()
    endif()
  endforeach()
  if(wrapped)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/check-wraps" "${CMAKE_NM}" "$<TARGET_FILE:${target}>"
              ${files} -- ${wrapped}
      VERBATIM)
  endif()
endfunction()
