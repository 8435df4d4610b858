# Initramfs images for boot tests, made at build time by usr/gen-initramfs
# (the real cpio, "newc" format) with the device tree that places each one.
#
#   orvek_initramfs(NAME
#     [COMPRESS none|gzip|xz|zstd|lzma]     (default none)
#     [INIT program-target]                 the program at /init
#     [PROGRAMS dest program-target ...]    more user programs, at dest
#     [FILES dest source mode ...]          plain files (scripts, data)
#     [SHELL]                               the shell at /bin/sh
#     [STRIP]                               programs and shell without their
#                                           symbols and debugging sections, as
#                                           a board's image carries them
#     [ADDRESS 0x...]                       where QEMU loads it (default
#                                           ORVEK_INITRAMFS_ADDRESS)
#     [BOOTARGS words])                     appended to the command line
#
# Every image has /dev/console (character device 5:1) and /dev, /proc, /sys
# and /tmp. The target NAME has the properties ORVEK_INITRAMFS (the archive),
# ORVEK_INITRAMFS_DTB (the reference board's tree with the image's
# "orvek,initrd-start"/"orvek,initrd-end") and ORVEK_INITRAMFS_ADDRESS.

# Clear of the image (loaded from 0) and of the tree QEMU places 24 MB above
# the image's end, for images up to 24 MB; inside the 128 MB of the board.
set(ORVEK_INITRAMFS_ADDRESS 0x03000000)
set(ORVEK_GEN_INITRAMFS "${CMAKE_SOURCE_DIR}/usr/gen-initramfs")
set(ORVEK_INITRD_TREE "${CMAKE_SOURCE_DIR}/usr/initrd-tree")
set(ORVEK_INITRAMFS_TREE "${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts/mpc8544ds.dts")
find_program(ORVEK_DTC dtc REQUIRED)
find_program(ORVEK_CPIO cpio REQUIRED)
find_program(ORVEK_FAKEROOT fakeroot REQUIRED)

# orvek_stripped_program(VAR FILE): a copy of the program FILE without its
# symbol table and debugging sections, made once however many images take it;
# its path in VAR.
function(orvek_stripped_program var file)
  get_filename_component(base "${file}" NAME)
  string(MD5 key "${file}")
  string(SUBSTRING "${key}" 0 8 key)
  set(out "${CMAKE_BINARY_DIR}/stripped/${key}/${base}")
  get_property(made GLOBAL PROPERTY ORVEK_STRIPPED_${key})
  if(NOT made)
    add_custom_command(OUTPUT "${out}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/stripped/${key}"
      COMMAND "${CMAKE_OBJCOPY}" --strip-all "${file}" "${out}"
      DEPENDS "${file}"
      COMMENT "Stripping ${base}"
      VERBATIM)
    set_property(GLOBAL PROPERTY ORVEK_STRIPPED_${key} TRUE)
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

function(orvek_initramfs name)
  cmake_parse_arguments(I "SHELL;STRIP" "COMPRESS;INIT;ADDRESS;BOOTARGS" "PROGRAMS;FILES" ${ARGN})
  if(NOT I_COMPRESS)
    set(I_COMPRESS none)
  endif()
  if(NOT I_ADDRESS)
    set(I_ADDRESS ${ORVEK_INITRAMFS_ADDRESS})
  endif()
  set(suffix_none .cpio)
  set(suffix_gzip .cpio.gz)
  set(suffix_xz .cpio.xz)
  set(suffix_zstd .cpio.zst)
  set(suffix_lzma .cpio.lzma)
  if(NOT DEFINED suffix_${I_COMPRESS})
    message(FATAL_ERROR "orvek_initramfs(${name}): unknown compression ${I_COMPRESS}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}${suffix_${I_COMPRESS}}")
  set(dtb "${CMAKE_CURRENT_BINARY_DIR}/${name}.dtb")

  set(entries dir /dev 0755 nod /dev/console 0600 c 5 1 dir /proc 0555 dir /sys 0555 dir /tmp 1777)
  set(deps "${ORVEK_GEN_INITRAMFS}")
  set(targets)
  if(I_INIT)
    list(PREPEND I_PROGRAMS /init ${I_INIT})
  endif()
  list(LENGTH I_PROGRAMS n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "orvek_initramfs(${name}): PROGRAMS takes pairs of a path and a target")
  endif()
  while(I_PROGRAMS)
    list(POP_FRONT I_PROGRAMS dest target)
    get_target_property(file ${target} ORVEK_PROGRAM)
    if(NOT file)
      message(FATAL_ERROR "orvek_initramfs(${name}): ${target} is no user program")
    endif()
    if(I_STRIP)
      orvek_stripped_program(file "${file}")
    endif()
    list(APPEND entries file ${dest} "${file}" 0755)
    list(APPEND deps "${file}")
    list(APPEND targets ${target})
  endwhile()
  if(I_SHELL)
    set(shell "${ORVEK_DASH}")
    if(I_STRIP)
      orvek_stripped_program(shell "${shell}")
    endif()
    list(APPEND entries file /bin/sh "${shell}" 0755)
    list(APPEND deps "${shell}")
    list(APPEND targets orvek_dash)
  endif()
  list(LENGTH I_FILES n)
  math(EXPR rest "${n} % 3")
  if(rest)
    message(FATAL_ERROR "orvek_initramfs(${name}): FILES takes triples of a path, a source and a mode")
  endif()
  while(I_FILES)
    list(POP_FRONT I_FILES dest src mode)
    get_filename_component(src "${src}" ABSOLUTE)
    list(APPEND entries file ${dest} "${src}" ${mode})
    list(APPEND deps "${src}")
  endwhile()

  add_custom_command(OUTPUT "${out}"
    COMMAND "${ORVEK_GEN_INITRAMFS}" -o "${out}" -c ${I_COMPRESS} ${entries}
    DEPENDS ${deps} ${targets}
    COMMENT "Making the initramfs ${name}${suffix_${I_COMPRESS}}"
    VERBATIM)
  add_custom_command(OUTPUT "${dtb}"
    COMMAND "${ORVEK_INITRD_TREE}" "${ORVEK_DTC}" "${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts"
      "${ORVEK_INITRAMFS_TREE}" "${out}" ${I_ADDRESS} "${dtb}" "${I_BOOTARGS}"
    DEPENDS "${out}" "${ORVEK_INITRD_TREE}" "${ORVEK_INITRAMFS_TREE}"
      "${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts/mpc8544ds-soc.dtsi"
    COMMENT "Device tree for the initramfs ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${out}" "${dtb}")
  set_target_properties(${name} PROPERTIES ORVEK_INITRAMFS "${out}" ORVEK_INITRAMFS_DTB "${dtb}"
    ORVEK_INITRAMFS_ADDRESS ${I_ADDRESS})
endfunction()

# orvek_initramfs_tree(VAR INITRAMFS TREE.dts): another board's tree for the
# image, with its place in /chosen as the image's own tree has it; the
# compiled tree's path in VAR.
function(orvek_initramfs_tree var initramfs tree)
  get_target_property(img ${initramfs} ORVEK_INITRAMFS)
  get_target_property(addr ${initramfs} ORVEK_INITRAMFS_ADDRESS)
  get_filename_component(tree_name "${tree}" NAME_WE)
  set(dtb "${CMAKE_CURRENT_BINARY_DIR}/${initramfs}.${tree_name}.dtb")
  file(GLOB includes "${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts/*.dtsi")
  add_custom_command(OUTPUT "${dtb}"
    COMMAND "${ORVEK_INITRD_TREE}" "${ORVEK_DTC}" "${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts"
      "${tree}" "${img}" ${addr} "${dtb}"
    DEPENDS "${img}" "${ORVEK_INITRD_TREE}" "${tree}" ${includes}
    COMMENT "Device tree ${tree_name} for the initramfs ${initramfs}"
    VERBATIM)
  add_custom_target(${initramfs}.${tree_name} ALL DEPENDS "${dtb}")
  add_dependencies(${initramfs}.${tree_name} ${initramfs})
  set(${var} "${dtb}" PARENT_SCOPE)
endfunction()

# orvek_initramfs_boot_test(NAME INITRAMFS TIMEOUT [DTB tree] [RESTARTS]
#                           [LABELS labels...] [ARGS run-qemu args...]):
# boots the image with the initramfs and its tree (or DTB), reads the console
# as a TAP stream, and expects the run to end as init's exit with status 0
# ends it (the kernel's panic, after which the board restarts), or with
# RESTARTS as a restart that user space asks for. Labels "boot" and LABELS;
# ctest ends it after TIMEOUT seconds plus a margin.
function(orvek_initramfs_boot_test name initramfs timeout)
  cmake_parse_arguments(T "RESTARTS" "DTB" "LABELS;ARGS" ${ARGN})
  get_target_property(img ${initramfs} ORVEK_INITRAMFS)
  get_target_property(dtb ${initramfs} ORVEK_INITRAMFS_DTB)
  get_target_property(addr ${initramfs} ORVEK_INITRAMFS_ADDRESS)
  if(T_DTB)
    set(dtb "${T_DTB}")
  endif()
  if(T_RESTARTS)
    set(end --expect "reboot: Restarting system")
  else()
    set(end --end-panic "Attempted to kill init! exitcode=0x00000000")
  endif()
  add_test(NAME ${name}
    COMMAND "${CMAKE_SOURCE_DIR}/tests/boot/run-qemu" --image "$<TARGET_FILE:kestrum>" --dtb "${dtb}"
      --initramfs "${img}" --initramfs-addr ${addr} --timeout ${timeout} --tap
      --log "${CMAKE_CURRENT_BINARY_DIR}/${name}.serial.log"
      ${T_ARGS} ${end})
  math(EXPR limit "${timeout} + 60")
  set_tests_properties(${name} PROPERTIES LABELS "boot;${T_LABELS}" TIMEOUT ${limit})
endfunction()
