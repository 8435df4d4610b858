# The 32-bit PowerPC BPF JIT built for the host: it only writes PowerPC words
# into its images, which the tests disassemble with the cross objdump and run
# in an emulator (run_image.py, python3-unicorn). The board's JIT replaces
# the host's defaults of the JIT entry points, so the directory has its own
# program.
set(own_program TRUE)
if(NOT TARGET orvek_test_ppc_bpf_jit)
  add_library(orvek_test_ppc_bpf_jit STATIC
    "$<FILTER:$<TARGET_OBJECTS:orvek_board_unit_objs>,INCLUDE,/arch/powerpc/net/bpf_jit_(comp|insn)32\\.cpp\\.o$>")
  set_target_properties(orvek_test_ppc_bpf_jit PROPERTIES LINKER_LANGUAGE CXX)
endif()
# The JIT's private header reads the board's code-patching header (its branch
# reach checks), after the host's own architecture headers.
if(NOT TARGET orvek_test_ppc_headers)
  add_library(orvek_test_ppc_headers INTERFACE)
  target_include_directories(orvek_test_ppc_headers AFTER INTERFACE "${CMAKE_SOURCE_DIR}/arch/powerpc/include")
endif()
set(extra_libs orvek_test_ppc_bpf_jit orvek_test_ppc_headers)
# The subprogram tests catch the verifier's print and can make the JIT's
# second compilation of a function move its image.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek7verboseEPvPKcz" "-Wl,--wrap=_ZN5orvek19bpf_int_jit_compileEPNS_8bpf_progE")
# The subprogram tests run the verifier's JIT passes, declared in its
# private header.
list(APPEND private_dirs kernel/bpf)
