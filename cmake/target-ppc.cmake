# The board image `kestrum`.

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE ORVEK_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -mcpu=8548 -msoft-float -print-libgcc-file-name
  OUTPUT_VARIABLE ORVEK_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ORVEK_CXX_INCLUDE "${ORVEK_TOOLCHAIN_ROOT}/usr/powerpc-linux-gnu/include/c++/12")
set(ORVEK_FREESTANDING_INCLUDE "${CMAKE_SOURCE_DIR}/arch/powerpc/include/freestanding")

# The only header directories a board object may read: the project's own, GCC's
# own include directory and the freestanding C++ headers (tools/check-ppc-headers
# enforces it after every build).
set(ORVEK_PPC_INCLUDE_DIRS
  "${CMAKE_SOURCE_DIR}/include"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/include"
  "${ORVEK_FREESTANDING_INCLUDE}"
  "${ORVEK_GCC_INCLUDE}"
  "${ORVEK_CXX_INCLUDE}"
  "${ORVEK_CXX_INCLUDE}/powerpc-linux-gnu")

set(ORVEK_PPC_MACHINE_FLAGS -mcpu=8548 -msoft-float -mbig-endian -m32 -ffreestanding -fno-pic
  -msdata=none -ffixed-r2 -fno-stack-protector -fno-builtin-printf -fno-common
  -ffunction-sections -fdata-sections)
set(ORVEK_PPC_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-asynchronous-unwind-tables -fno-unwind-tables)

add_compile_options(-nostdinc ${ORVEK_PPC_MACHINE_FLAGS} -O2 -g)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${ORVEK_PPC_CXX_FLAGS}>")
add_compile_definitions(ORVEK_PPC=1)
# Given as plain flags: CMake drops include directories it believes the compiler
# searches anyway, and with -nostdinc it searches none.
foreach(dir "${ORVEK_FREESTANDING_INCLUDE}" "${ORVEK_GCC_INCLUDE}" "${ORVEK_CXX_INCLUDE}"
    "${ORVEK_CXX_INCLUDE}/powerpc-linux-gnu")
  add_compile_options("SHELL:-isystem ${dir}")
endforeach()
include_directories(BEFORE "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/arch/powerpc/include")

include(cmake/deps.cmake OPTIONAL)
# User space: the board's C library, soft-float routines, shell, user
# programs and initramfs images (for boot tests only; never in the image).
include(cmake/user.cmake)
include(usr/initramfs.cmake)

orvek_collect_sources(ORVEK_ARCH_SOURCES arch/powerpc)
list(FILTER ORVEK_ARCH_SOURCES EXCLUDE REGEX "/arch/powerpc/boot/")
# Compiled to assembly only, for the generated offsets header.
list(FILTER ORVEK_ARCH_SOURCES EXCLUDE REGEX "/arch/powerpc/kernel/asm-offsets.cpp$")
# The vDSO is linked on its own and embedded by vdso32_wrapper.S.
list(FILTER ORVEK_ARCH_SOURCES EXCLUDE REGEX "/arch/powerpc/kernel/vdso/")
include(arch/powerpc/kernel/vdso/vdso.cmake)

add_library(orvek_kernel_objs OBJECT ${ORVEK_ARCH_SOURCES} ${ORVEK_PORTABLE_SOURCES})
# Size or speed, chosen by measurement (tests/boot/boot-figures and the
# boot benchmarks under the deterministic instruction count): the receive,
# transmit and forwarding paths, the page cache, the allocators, the
# scheduler, the timers, the system-call, fault and exception paths and
# what the boot runs most stay at -O2, and so does the BPF JIT, whose
# compile cost bench/ measures; the cold set-up, netlink, sysfs and ioctl
# code, the flash stacks, the crypto API, the board set-up, the BPF loader,
# verifier and type checker, devlink, PCI, System V IPC, /proc, the DSA and
# switch set-up and the bridge's and IPv6's control planes (STP, multicast
# snooping, address configuration, neighbour discovery) are built for size. A directory is built for size as a whole, or, where it
# holds a data path beside its control plane, only the files of the control
# plane.
set(ORVEK_PPC_SIZE_DIRS
  arch/powerpc/math-emu arch/powerpc/platforms block crypto
  drivers/base drivers/block drivers/bus drivers/edac drivers/extcon drivers/gpio drivers/ras drivers/thermal drivers/usb drivers/leds drivers/power/supply drivers/mtd drivers/net/phy
  drivers/i2c drivers/nvmem drivers/of drivers/regulator drivers/rtc drivers/soc drivers/spi drivers/watchdog
  fs/debugfs fs/devpts fs/exportfs fs/jffs2 fs/nfs_common fs/nls fs/ramfs fs/sysfs fs/ubifs
  init ipc kernel/module kernel/power lib/crypto/mpi net/devlink net/ethtool net/handshake net/netlink security
  drivers/net/dsa drivers/pci fs/proc)
set(ORVEK_PPC_SIZE_FILES
  "arch/powerpc/kernel/(cacheinfo|cache_sysfs|cputable|legacy_serial|machine_probe|prom|setup-common|setup_32|sysfs|topology)"
  "drivers/net/ethernet/freescale/gianfar"
  "drivers/net/ethernet/.*_ethtool"
  "fs/(binfmt_elf_core|coredump|drop_caches|filesystems|fs_context|fs_parser|fsopen|init|kernel_read_file|locks|locks_lease|mnt_idmapping|namespace.*|nsfs|pnode|posix_acl|proc_namespace|remap_range|statfs|super.*|utimes|xattr)"
  "fs/overlayfs/(params|super)"
  "kernel/bpf/(bpf_iter|bpf_netns|bpf_struct_ops|blinding|btf.*|disasm|inode|jit_bench|jit_selftest|kern_bpf|ksym|link|log|map|map_types|mprog|obj_ids|obj_iter|offload|prog_load|relo_core|runtime|syscall|task_iter|tcx|tnum|trampoline|verifier.*)"
  "kernel/rcu/tasks"
  "kernel/time/(alarmtimer|itimer|ntp|posix_clock|posix_cpu_timers|posix_timers|timer_list)"
  "kernel/(capability|cpu|exec_domain|groups|kallsyms|kmod.*|ksysfs|nsproxy|panic|params|pid_namespace|ptrace.*|reboot|regset|relay|resource|sys|sys_prctl|sys_prio|sys_rlimit|sysctl.*|user_namespace|utsname.*|workqueue_(attrs|create|show|sysfs))"
  "net/bridge/(br_if|br_ioctl|br_mdb|br_mst|br_multicast|br_netlink|br_stp.*|br_sysfs_br|br_sysfs_if|br_vlan_options|br_vlan_rtnl)"
  "net/dsa/(dsa|link_kind|master_link|port|port_link|setup|slave_ethtool|slave_events|slave_fdb|slave_standalone|slave_tc|switch|switch_devlink|tree)"
  "net/ipv6/(addrconf_.*|addrlabel|af_inet6_init|anycast|fib6_rules|ioam6|ip6_fib_dump|ip6_flowlabel|ipv6_sockglue.*|mcast.*|ndisc.*|proc|route_del|route_dev|route_init|route_netlink|route_ra|route_redirect|rpl|seg6|sysctl_net_ipv6)"
  "net/sched/(act_api|act_netlink|act_offload|cls_api|cls_netlink|cls_offload|sch_activate|sch_api|sch_netlink|sch_table)"
  "net/unix/garbage"
  "lib/lzo/lzo1x_compress"
  "lib/(argv_split|asn1_decoder|assoc_array|base64|bitmap-str|bug|cmdline|dump_stack|errname|glob|group_cpus|hexdump|kobject_uevent|kstrtox|linear_ranges|logic_pio|memcat_p|nlattr|parser|pci_iomap|seq_buf|string_helpers|textsearch|uuid|vsscanf)"
  "mm/(backing-dev|compaction.*|debug|early_ioremap|ioremap.*|kcompactd|lru_gen_controls|madvise|memblock|migrate|mincore|mlock|mremap|msync|oom_kill|slub_sysfs|vmstat)"
  "net/core/(dev_addr_lists|dev_attrs|dev_ioctl|dev_names|dev_notifier|dev_register|fib_notifier|fib_rules|flow_offload|neigh_netlink|neigh_sysctl|net-procfs|net-sysfs|net_namespace|net_nsid|netdev-genl|of_net|rtnetlink.*|sock_diag|sysctl_net_core)"
  "net/ipv4/(af_inet_init|arp_ioctl|devinet_conf|devinet_msg|fib_addr|fib_ioctl|fib_netlink|fib_notifier|fib_proc|fib_rtmsg|fib_validate|igmp_proc|igmp_report|inet_csk_bind|ip_sockglue|metrics|nexthop|nexthop_netlink|nexthop_res|route_netlink|sysctl_net_ipv4|tcp_ipv4_proc|tcp_metrics|tcp_sockopt|udp_init|udp_proc)")
list(JOIN ORVEK_PPC_SIZE_DIRS "|" size_dirs)
foreach(src IN LISTS ORVEK_PORTABLE_SOURCES ORVEK_ARCH_SOURCES)
  file(RELATIVE_PATH path "${CMAKE_SOURCE_DIR}" "${src}")
  set(for_size FALSE)
  if(path MATCHES "^(${size_dirs})/")
    set(for_size TRUE)
  endif()
  foreach(files IN LISTS ORVEK_PPC_SIZE_FILES)
    if(path MATCHES "^${files}\\.(cpp|c)$")
      set(for_size TRUE)
    endif()
  endforeach()
  if(for_size)
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_OPTIONS -Os)
  endif()
endforeach()
target_compile_options(orvek_kernel_objs PRIVATE ${ORVEK_WARNINGS})
target_compile_definitions(orvek_kernel_objs PRIVATE ORVEK_KERNEL=1)
include(arch/powerpc/kernel/asm-offsets.cmake)
# The dependency libraries' headers for the kernel's adapters and callers.
target_link_libraries(orvek_kernel_objs PRIVATE ${ORVEK_DEPS_LIBS})

set(ORVEK_LDS "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/kestrum.lds")
if(EXISTS "${ORVEK_LDS}")
  include(cmake/kestrum.cmake)
endif()
include(cmake/kernel-module.cmake)
include(cmake/test-cost.cmake)
foreach(sub arch/powerpc/boot/dts ${ORVEK_MODULE_DIRS} tests/modules tests/boot tests/user)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${sub}/CMakeLists.txt")
    add_subdirectory(${sub})
  endif()
endforeach()
