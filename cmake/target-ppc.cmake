# The board image `kestrum`, and `kestrum_selftest`: the same kernel with the
# boot self-tests and benchmarks.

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

# The boot self-tests and benchmarks that boot tests start from the command
# line (every *_selftest and *_bench source) are linked into the self-test
# image `kestrum_selftest` alone; the product image `kestrum` carries none of
# them. The initrd's unpacking figures (init/initramfs_bench.cpp) stay in
# both: the unpack path calls them.
set(ORVEK_PPC_KERNEL_SOURCES ${ORVEK_ARCH_SOURCES} ${ORVEK_PORTABLE_SOURCES})
set(ORVEK_PPC_SELFTEST_SOURCES ${ORVEK_PPC_KERNEL_SOURCES})
list(FILTER ORVEK_PPC_SELFTEST_SOURCES INCLUDE REGEX "_(selftest|bench)\\.(cpp|c|S)$")
list(FILTER ORVEK_PPC_SELFTEST_SOURCES EXCLUDE REGEX "/init/initramfs_bench\\.cpp$")
list(REMOVE_ITEM ORVEK_PPC_KERNEL_SOURCES ${ORVEK_PPC_SELFTEST_SOURCES})
add_library(orvek_kernel_objs OBJECT ${ORVEK_PPC_KERNEL_SOURCES})
add_library(orvek_selftest_objs OBJECT ${ORVEK_PPC_SELFTEST_SOURCES})
# Size or speed, chosen per file by measurement: every kernel object is
# built for size (-Os) except the files below, which stay at -O2. A file was
# first listed when the measured paths ran it: tools/trace-insns --profile
# over each boot benchmark (tests/boot and tests/user, their figures in guest
# instructions under the deterministic count) and over the boot to the first
# program, counting the instructions of each function of the image; 20,000
# or more of a benchmark beyond what its boot ran, or 300,000 or more of the
# boot. That list cost about 451 KB of text over -Os and made the image
# 2,641 KB after lzma -9, so it was pruned by the cost of each file in lzma
# bytes against the figures it moves (boot-figures and the fast-path
# benchmarks, each group of files built for size and compared):
#  - the boot alone no longer lists a file: the files listed for the boot
#    (the console, serial and tty drivers, printk and vsprintf, kernfs,
#    timekeeping, writeback, reclaim and the boot's buffer, vmalloc, idr
#    and radix-tree users) are built for size, about 4 ms more boot;
#  - nor do the files whose benchmarks gained least per byte: the kernel's
#    BPF maps and interpreter, path lookup and the exec path, mprotect, brk
#    and populate, the address and routing configuration of IPv4
#    (addresses, ARP, IP options, route exceptions, rules) and the AF_UNIX
#    address table. With these and the boot's files built for size, /proc
#    reads and listings, System V messages and semaphores, module loading
#    and unloading and console writes cost 6 to 14 per cent more, the
#    initrd's unpacking, exec and O_DIRECT reads 3 to 5, TCP's connection
#    set-up and close 1 to 2;
#  - the BPF compiler is built for size too: compiling a program costs
#    twice as much (a load-time cost; the code it writes is the same), for
#    7 KB after lzma;
#  - a file stays when building it for size moved a benchmark's figure
#    much more: the maple tree with the reverse map (mmap and munmap 18 per
#    cent, fork 4, minor faults 2.5), the file table (pipe and AF_UNIX
#    stream round trips 2 to 3), pids and ucounts (signals to self 2 to 3);
#  - and the other files every fork, exit and wait runs: the PID tree (idr
#    and the radix tree), credentials, the namespace set, the file-system
#    context and its mount references, commit accounting and capability
#    checks, and the softirq thread's loop that frees what an exit leaves to
#    RCU; built for size they cost fork, exit and wait about 900 guest
#    instructions of 50,000 (out-of-line helpers and register restores), for
#    about 13 KB of text (4 KB after lzma);
#  - the benchmarks' own loops stay (their figures subtract a loop overhead
#    measured at -O2), and so do the paths that carry traffic with no
#    benchmark on this board: the page cache, the scheduler core, the eTSEC
#    receive and transmit path, the transmit queues' disciplines, bridge and
#    IPv6 forwarding, and the network stack's data paths (UDP, TCP, ping,
#    IPv4 and IPv6 input and output, socket buffers, the socket core,
#    loopback, softirq).
# The list below costs about 293 KB of text (about 109 KB after lzma) over
# -Os; the image is 2,601 KB after lzma -9.
# Size-conscious -O2 variants: no inlining of functions not declared inline
# with the simple block order saved 8 per cent of the hottest files' text but
# raised the benchmark figures by 3 to 13 per cent; the simple block order
# alone on the listed files saved 19 KB after lzma but made BPF compiling 5
# per cent and NOR reads 6 per cent dearer; -falign-* changes nothing on this
# core (it pads nothing). So the listed files keep plain -O2. A new file is
# built for size until a measurement lists it here. Mind that some figures
# move between builds that change no code on their path: building one file
# the benchmarks never run at -O2 moved the 64-byte socket-buffer pair by 4
# per cent, the UDP round trips by 2 to 3 and the AF_UNIX datagram round
# trips by 6 to 9, either way; compare the figures of several such builds.
set(ORVEK_PPC_SPEED_FILES
  "arch/powerpc/kernel/(exec_bench|external_irq|fastpath_bench|io|process|signal_32|syscall|time|udbg_16550)"
  "arch/powerpc/lib/(string|user_window)"
  "arch/powerpc/mm/(cacheflush|fault|mmu_context|pgalloc|pgtable|tlb_hw)"
  "arch/powerpc/sysdev/(fsl_lbc|mpic)"
  "drivers/char/random"
  "drivers/net/loopback"
  "drivers/net/ethernet/freescale/gianfar_data"
  "drivers/tty/serial/8250/8250_fsl"
  "fs/(file|file_table|fs_struct|namespace|pipe|read_write|read_write_copy)"
  "fs/iomap/buffered-write"
  "fs/notify/fsnotify"
  "kernel/(cred|exit|fork|fork_mm|kthread|nsproxy|pid|signal|signal_deliver|signal_syscalls|smpboot|softirq|task_work|ucount)"
  "kernel/futex/core"
  "kernel/locking/(mutex|rwsem)"
  "kernel/rcu/tiny"
  "kernel/sched/(core|fair|wait|wake)"
  "kernel/time/(hrtimer|timer)"
  "lib/(atomic64|crc32|idr|iov_iter|iov_iter_pages|maple_tree|maple_tree_alloc|maple_tree_gap|maple_tree_rebalance|maple_tree_store|radix-tree|rbtree|siphash|usercopy|xarray)"
  "lib/crypto/(chacha|sha1)"
  "lib/math/div64"
  "mm/(exit_mmap|filemap|filemap_fault|filemap_lock|filemap_read|filemap_write|highmem|lru_gen|memory|memory_fault|memory_map|mmap|mmu_gather|munmap|page-writeback|page-writeback_folio|page_alloc|page_alloc_free|readahead|rmap|shmem|shmem_data|shmem_inode|slab_common|slub|swap|usercopy|util_mmap|vma|vma_merge)"
  "net/(socket|socket_calls|udp_rcv)"
  "net/bridge/(br_device|br_fdb|br_forward|br_input|br_vlan)"
  "net/core/(datagram|dev_forward|dev_napi|dev_rx|dev_tx|dev_validate|dev_xdp|dst|filter_fib|filter_redirect|filter_sk|flow_dissector|neigh_resolve|scm|secure_seq|skbuff|skbuff_csum|skbuff_queue|skbuff_shape|skbuff_walk|skbuff_zerocopy|sock|sock_mem)"
  "net/dsa/tag"
  "net/ethernet/eth"
  "net/ipv4/(af_inet|fib_trie|icmp|inet_connection_sock|inet_hash_connect|inet_hashtables|inet_timewait_sock|ip_cork|ip_forward|ip_input|ip_output|ping|raw|route|route_input|route_output|tcp|tcp_close|tcp_cong|tcp_conn_request|tcp_cubic|tcp_input|tcp_input_ack|tcp_input_data|tcp_input_delack|tcp_input_options|tcp_input_state|tcp_ipv4|tcp_minisocks|tcp_output|tcp_output_ctl|tcp_output_mss|tcp_output_retrans|tcp_output_write|tcp_rate|tcp_recovery|tcp_recv|tcp_send|udp|udp_rcv|udp_read|udp_send)"
  "net/ipv6/(exthdrs_core|ip6_dst_lookup|ip6_fib|ip6_fib_tables|ip6_forward|ip6_input|ip6_output|ip6_route|route_lookup|udp6)"
  "net/l3mdev/l3mdev"
  "net/netfilter/core"
  "net/packet/(packet_rcv|packet_tx)"
  "net/sched/(sch_fifo|sch_fq_codel|sch_generic|sch_mq|sch_pfifo_fast)"
  "net/unix/(af_unix|unix_dgram|unix_stream)"
  "net/xfrm/(xfrm_lookup|xfrm_policy_check)"
  "security/commoncap")
foreach(src IN LISTS ORVEK_PORTABLE_SOURCES ORVEK_ARCH_SOURCES)
  file(RELATIVE_PATH path "${CMAKE_SOURCE_DIR}" "${src}")
  set(for_speed FALSE)
  foreach(files IN LISTS ORVEK_PPC_SPEED_FILES)
    if(path MATCHES "^${files}\\.(cpp|c)$")
      set(for_speed TRUE)
    endif()
  endforeach()
  if(NOT for_speed)
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_OPTIONS -Os)
  endif()
endforeach()
include(arch/powerpc/kernel/asm-offsets.cmake)
foreach(objs orvek_kernel_objs orvek_selftest_objs)
  target_compile_options(${objs} PRIVATE ${ORVEK_WARNINGS})
  target_compile_definitions(${objs} PRIVATE ORVEK_KERNEL=1)
  add_dependencies(${objs} orvek_asm_offsets_h)
  target_include_directories(${objs} PRIVATE "${ORVEK_GENERATED_INCLUDE}")
  # The dependency libraries' headers for the kernel's adapters and callers.
  target_link_libraries(${objs} PRIVATE ${ORVEK_DEPS_LIBS})
endforeach()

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
