# Module requests are wrapped at link time, so a test sees the names asked
# for and decides whether the request succeeds; so is the user-mode helper's
# start, so that a core dump's pipe program runs as a simulated process.
set(extra_libs "-Wl,--wrap=_ZN5orvek14request_moduleEPKcz"
  "-Wl,--wrap=_ZN5orvek24call_usermodehelper_execEPNS_19usermodehelper_infoEi")

# The program loader's fixtures: board programs linked by the board's
# tool-chain (fixed-address, position-independent with and without an
# interpreter, executable and non-executable stacks, and the interpreters
# themselves, one position-independent and one at a fixed address), hand-made broken files from make_malformed.py, and readelf's view
# of each, which the tests take their expectations from.
find_program(ORVEK_PPC_GCC powerpc-linux-gnu-gcc-12 REQUIRED)
find_program(ORVEK_PPC_READELF powerpc-linux-gnu-readelf REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(fx "${CMAKE_CURRENT_BINARY_DIR}/exec_fixtures")
set(prog "${dir}/fixture_prog.c")
set(cc "${ORVEK_PPC_GCC}" -B/usr/powerpc-linux-gnu/bin/ -mcpu=8548 -O1 -nostdlib -ffreestanding
  -fno-stack-protector)
set(built static static_execstack static_pie static_pie_4k pie_interp ld-test.so pie_interp_fixed ld-fixed)
set(malformed little_endian machine_21 phentsize_56 phnum_129 no_stack_flags interp_1_byte
  interp_4097_bytes interp_without_nul interp_not_elf interp_machine_21 interp_relocatable lib_ppc64
  lib_reloc filesz_above_memsz segment_at_task_top segment_on_stack overlapping_segments)
list(TRANSFORM built PREPEND "${fx}/" OUTPUT_VARIABLE built_files)
list(TRANSFORM malformed PREPEND "${fx}/" OUTPUT_VARIABLE malformed_files)
set(views "${fx}/readelf_views.inc")
add_custom_command(OUTPUT ${built_files} ${malformed_files} "${fx}/lib_not_elf" "${views}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${fx}"
  COMMAND ${cc} -static -Wl,-z,noexecstack -o "${fx}/static" "${prog}"
  COMMAND ${cc} -static -Wl,-z,execstack -o "${fx}/static_execstack" "${prog}"
  COMMAND ${cc} -fPIE -static-pie -o "${fx}/static_pie" "${prog}"
  COMMAND ${cc} -fPIE -static-pie -Wl,-z,max-page-size=4096 -o "${fx}/static_pie_4k" "${prog}"
  COMMAND ${cc} -fPIE -pie -Wl,--dynamic-linker=/lib/ld-test.so -o "${fx}/pie_interp" "${prog}"
  COMMAND ${cc} -fPIC -shared -Wl,-e,_start -o "${fx}/ld-test.so" "${prog}"
  COMMAND ${cc} -fPIE -pie -Wl,--dynamic-linker=/lib/ld-fixed -o "${fx}/pie_interp_fixed" "${prog}"
  COMMAND ${cc} -static -Wl,-Ttext-segment=0x30000000 -Wl,-z,noexecstack -o "${fx}/ld-fixed" "${prog}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/make_malformed.py" "${fx}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/describe_fixtures.py" "${ORVEK_PPC_READELF}" "${views}" ${built_files}
    ${malformed_files}
  DEPENDS "${prog}" "${dir}/make_malformed.py" "${dir}/describe_fixtures.py" VERBATIM)
set_source_files_properties("${dir}/elf_test.cpp" "${dir}/script_test.cpp" "${dir}/coredump_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_EXEC_FIXTURES=\"${fx}\";ORVEK_READELF_VIEWS=\"${views}\";ORVEK_PPC_READELF=\"${ORVEK_PPC_READELF}\""
  OBJECT_DEPENDS "${views}")
list(APPEND private_dirs kernel/sched)
