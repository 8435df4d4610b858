# The programs of the fuzz targets (tests/fuzz/CMakeLists.txt), and their
# CTest tests.
#
# Each target's sources are an object library, TARGET_fuzz_sources. A target
# that holds the whole kernel library is some 60 MB, so one program per
# target made most of the fuzz tree. Targets that link alike (the whole
# kernel library, nothing but their own source, and the same compile
# definitions) share one program of up to ORVEK_FUZZ_PROGRAM_SIZE targets;
# the program is run through a link named after each target
# (build/fuzz/tests/fuzz/TARGET_fuzz), so the commands, seeds, dictionaries
# and tests of a target are those of a program of its own. Started through
# the link, the program runs that target alone (cmake/fuzz-dispatch.cpp):
# only its static constructors, its LLVMFuzzerInitialize and its
# LLVMFuzzerTestOneInput run; the other targets' code is linked but never
# runs, so libFuzzer's coverage comes from the kernel and that target.
#
# A member's entry points take names of their own (orvek_fuzz_one_TARGET,
# ...), given to its sources as macros; the link script gathers each
# member's static constructors into a range of its own, out of the
# program's start-up. tools/check-unit-program checks before each link that
# no member adds to the kernel's tables (initcalls, parameters, exports:
# those would reach every member's boot), runs constructors of its own
# priority, replaces a default of the kernel library, or defines an inline
# function or variable differently from another member.
#
# Targets that link only what they use of the kernel library, or carry
# sources besides their own (a model, a driver, the board's JIT), keep a
# program of their own, as does every target in ORVEK_FUZZ_OWN_PROGRAM: in a
# shared program what one of them pulls from the library, or adds, would be
# linked into the others.
set(ORVEK_FUZZ_PROGRAM_SIZE 24 CACHE STRING "fuzz targets a shared fuzz program holds at most")
# The check reads the lines of inline functions from the objects' line
# tables, which binutils' nm does and LLVM's does not.
find_program(ORVEK_FUZZ_NM NAMES nm REQUIRED)

# The two tests of target T, run by PROGRAM (the program or its link).
function(orvek_fuzz_register t program)
  set(regressions "${CMAKE_CURRENT_SOURCE_DIR}/regressions/${t}")
  add_test(NAME fuzz_${t}_regressions
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/run-fuzz" --replay "${program}" "${regressions}")
  add_test(NAME fuzz_${t}
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/run-fuzz" --time "${ORVEK_FUZZ_TIME}" --work "${CMAKE_CURRENT_BINARY_DIR}/work"
      "${program}" "${fuzz_seeds}/${t}" "${CMAKE_CURRENT_SOURCE_DIR}/${t}.dict")
  math(EXPR run_timeout "${ORVEK_FUZZ_TIME} + 120")
  set_tests_properties(fuzz_${t}_regressions PROPERTIES LABELS fuzz TIMEOUT 300 COST 1)
  # The inputs of memory/T, run 10,000 times each in turn, so that the
  # memory watch counts between one input's runs and the next's: memory an
  # input leaks, or takes the first time and keeps where the target took
  # its first count too early, shows as a fall.
  set(memory "${CMAKE_CURRENT_SOURCE_DIR}/memory/${t}")
  if(IS_DIRECTORY "${memory}")
    add_test(NAME fuzz_${t}_memory COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/run-fuzz" --repeat 10000 "${program}" "${memory}")
    set_tests_properties(fuzz_${t}_memory PROPERTIES LABELS fuzz TIMEOUT 300 COST 1)
  endif()
  set_tests_properties(fuzz_${t} PROPERTIES LABELS fuzz TIMEOUT ${run_timeout} COST ${ORVEK_FUZZ_TIME})
endfunction()

# The kernel library as target T links it.
function(orvek_fuzz_kernel_lib t out)
  if(t IN_LIST ORVEK_FUZZ_WHOLE)
    set(${out} "$<LINK_LIBRARY:WHOLE_ARCHIVE,orvek_kernel>" PARENT_SCOPE)
  else()
    set(${out} orvek_kernel PARENT_SCOPE)
  endif()
endfunction()

# Linked at the kernel's address, as the unit tests are (see
# cmake/host-link.cmake), so that the image's statics lie in the simulated
# board's linear map.
function(orvek_fuzz_own_program t)
  orvek_fuzz_kernel_lib(${t} kernel_lib)
  add_executable(${t}_fuzz)
  target_link_libraries(${t}_fuzz PRIVATE ${t}_fuzz_sources ${kernel_lib})
  target_link_options(${t}_fuzz PRIVATE -fsanitize=fuzzer ${ORVEK_HOST_PROGRAM_LINK_OPTIONS})
  # Where the target had a shared program's link, the link goes first: a
  # linker that writes through it would overwrite the shared program.
  add_custom_command(TARGET ${t}_fuzz PRE_LINK COMMAND "${CMAKE_COMMAND}" -E rm -f "$<TARGET_FILE:${t}_fuzz>" VERBATIM)
  orvek_fuzz_register(${t} "$<TARGET_FILE:${t}_fuzz>")
endfunction()

# One program shared by the targets MEMBERS, which link alike.
function(orvek_fuzz_shared_program program)
  set(members ${ARGN})
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${program}.members")
  set(table "// The fuzz targets of ${program} (made by cmake/fuzz-programs.cmake).\n")
  set(script "/* Each fuzz target's static constructors, apart from every other's. */\nSECTIONS {\n  .orvek_fuzz_init : {\n")
  set(check_args)
  set(objs)
  foreach(m IN LISTS members)
    string(APPEND table "ORVEK_FUZZ_MEMBER(${m})\n")
    string(APPEND script "    orvek_fuzz_init_${m} = .;\n    KEEP(*/${m}_fuzz_sources.dir/*(.init_array))\n")
    list(APPEND check_args --member ${m} "$<TARGET_OBJECTS:${m}_fuzz_sources>")
    list(APPEND objs ${m}_fuzz_sources)
    target_compile_definitions(${m}_fuzz_sources PRIVATE "LLVMFuzzerTestOneInput=orvek_fuzz_one_${m}"
      "LLVMFuzzerInitialize=orvek_fuzz_initialize_${m}" "test_one_input=orvek_fuzz_test_one_input_${m}")
  endforeach()
  # The dispatcher's one null entry ends the table, so that the section is
  # a table of constructors (and the linker keeps it among the other
  # read-only-after-start sections) even where no member has constructors.
  string(APPEND script "    orvek_fuzz_init_end = .;\n    KEEP(*(.init_array.orvek_fuzz_end))\n  }\n}\n"
    "INSERT BEFORE .init_array;\n")
  file(CONFIGURE OUTPUT "${gen}/fuzz_members.h" CONTENT "${table}")
  file(CONFIGURE OUTPUT "${gen}/fuzz_init.lds" CONTENT "${script}")

  list(GET members 0 first)
  orvek_fuzz_kernel_lib(${first} kernel_lib)
  add_executable(${program} "${CMAKE_SOURCE_DIR}/cmake/fuzz-dispatch.cpp")
  target_include_directories(${program} PRIVATE "${gen}")
  target_compile_options(${program} PRIVATE ${ORVEK_WARNINGS})
  target_link_libraries(${program} PRIVATE ${objs} ${kernel_lib})
  target_link_options(${program} PRIVATE -fsanitize=fuzzer ${ORVEK_HOST_PROGRAM_LINK_OPTIONS}
    "-Wl,-T,${gen}/fuzz_init.lds")
  set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS "${gen}/fuzz_init.lds")
  add_custom_command(TARGET ${program} PRE_LINK
    COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/check-unit-program" --nm "${ORVEK_FUZZ_NM}"
      --defaults "$<TARGET_FILE:orvek_kernel>" --sizes-unplaced ${check_args}
    COMMAND_EXPAND_LISTS VERBATIM)
  foreach(m IN LISTS members)
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE_NAME:${program}>"
        "$<TARGET_FILE_DIR:${program}>/${m}_fuzz"
      VERBATIM)
    add_custom_target(${m}_fuzz)
    add_dependencies(${m}_fuzz ${program})
    orvek_fuzz_register(${m} "$<TARGET_FILE_DIR:${program}>/${m}_fuzz")
  endforeach()
endfunction()

# The programs of every target in ORVEK_FUZZ_TARGETS, once each target's
# sources are declared: those that link alike share programs of up to
# ORVEK_FUZZ_PROGRAM_SIZE targets, in the order of the list.
function(orvek_fuzz_programs)
  set(keys)
  foreach(t IN LISTS ORVEK_FUZZ_TARGETS)
    get_target_property(srcs ${t}_fuzz_sources SOURCES)
    list(LENGTH srcs sources)
    if(NOT t IN_LIST ORVEK_FUZZ_WHOLE OR t IN_LIST ORVEK_FUZZ_OWN_PROGRAM OR NOT sources EQUAL 1)
      orvek_fuzz_own_program(${t})
      continue()
    endif()
    # The definitions a header the targets share may read: only targets
    # given the same ones share a program.
    get_target_property(defs ${t}_fuzz_sources COMPILE_DEFINITIONS)
    if(NOT defs)
      set(defs)
    endif()
    list(SORT defs)
    string(SHA1 key "${defs}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
    endif()
    list(APPEND alike_${key} ${t})
  endforeach()
  foreach(key IN LISTS keys)
    set(alike ${alike_${key}})
    list(LENGTH alike n)
    if(n EQUAL 1)
      orvek_fuzz_own_program(${alike})
      continue()
    endif()
    # As many programs as the size allows, the targets spread evenly.
    math(EXPR programs "(${n} + ${ORVEK_FUZZ_PROGRAM_SIZE} - 1) / ${ORVEK_FUZZ_PROGRAM_SIZE}")
    math(EXPR per "(${n} + ${programs} - 1) / ${programs}")
    while(alike)
      list(LENGTH alike left)
      if(left LESS per)
        set(per ${left})
      endif()
      list(SUBLIST alike 0 ${per} members)
      if(per EQUAL left)
        set(alike)
      else()
        list(SUBLIST alike ${per} -1 alike)
      endif()
      if(per EQUAL 1)
        orvek_fuzz_own_program(${members})
      else()
        list(GET members 0 first)
        orvek_fuzz_shared_program(shared_fuzz_${first} ${members})
      endif()
    endwhile()
  endforeach()
endfunction()
