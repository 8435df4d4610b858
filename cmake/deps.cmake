# Targets: orvek_fdt, orvek_zlib, orvek_zstd, orvek_lzma (both targets; ORVEK_DEPS_PPC_LIBS on ppc), orvek_benchmark (host, EXCLUDE_FROM_ALL) orvek_lwip_peer, orvek_lwip_peer_b and orvek_lwip_peer_c/_d/_e (host).
#
# The dependency libraries, compiled from the Debian source trees that
# tools/setup unpacks into ORVEK_DEPS_SRC, with our own source lists: only the
# files the kernel's interfaces need. On the board they are freestanding and
# see only cmake/deps/include-ppc for their C library needs (the kernel's
# memory and string primitives; no allocation of their own). On the host they
# are built with the host flags (-m32, AddressSanitizer and UBSan: the tests
# rely on the sanitizers to catch a library reading past a buffer the adapters
# hand it).

set(ORVEK_DEPS_DIR "${CMAKE_SOURCE_DIR}/cmake/deps")
# ORVEK_DEPS_LIBS: every dependency library of this target (the kernel links
# them; tests get them through it). ORVEK_DEPS_PPC_LIBS: the same on ppc, for
# the image.
set(ORVEK_DEPS_PPC_LIBS)
set(ORVEK_DEPS_LIBS)

foreach(tree libfdt/libfdt zlib libzstd/lib xz-utils/src/liblzma)
  if(NOT IS_DIRECTORY "${ORVEK_DEPS_SRC}/${tree}")
    message(FATAL_ERROR "dependency source ${ORVEK_DEPS_SRC}/${tree} missing: run tools/setup")
  endif()
endforeach()

# orvek_dep_library(NAME SRCDIR FILES files... [PUBLIC_INCLUDES dirs]
#                   [PRIVATE_INCLUDES dirs] [DEFINES defs] [OPTIONS flags])
function(orvek_dep_library name srcdir)
  cmake_parse_arguments(D "" "" "FILES;PUBLIC_INCLUDES;PRIVATE_INCLUDES;DEFINES;OPTIONS" ${ARGN})
  set(srcs)
  foreach(f IN LISTS D_FILES)
    list(APPEND srcs "${srcdir}/${f}")
  endforeach()
  add_library(${name} STATIC ${srcs})
  # The libraries' own code, not ours: no project warnings, no -Werror.
  target_compile_options(${name} PRIVATE -w ${D_OPTIONS})
  target_compile_definitions(${name} PUBLIC ${D_DEFINES})
  target_include_directories(${name} SYSTEM PUBLIC ${D_PUBLIC_INCLUDES})
  target_include_directories(${name} PRIVATE ${D_PRIVATE_INCLUDES})
  if(ORVEK_TARGET STREQUAL "ppc")
    # The C library stand-ins come before GCC's own directory (whose
    # limits.h would look for a C library's).
    target_include_directories(${name} BEFORE PUBLIC "${ORVEK_DEPS_DIR}/include-ppc")
    set(ORVEK_DEPS_PPC_LIBS ${ORVEK_DEPS_PPC_LIBS} ${name} PARENT_SCOPE)
  endif()
  set(ORVEK_DEPS_LIBS ${ORVEK_DEPS_LIBS} ${name} PARENT_SCOPE)
endfunction()

# libfdt: header check, node and property walk, path lookup, in-place and
# growing property updates.
set(ORVEK_FDT_SRC "${ORVEK_DEPS_SRC}/libfdt/libfdt")
orvek_dep_library(orvek_fdt "${ORVEK_FDT_SRC}"
  FILES fdt.c fdt_ro.c fdt_wip.c fdt_rw.c fdt_sw.c fdt_strerror.c fdt_addresses.c fdt_empty_tree.c
  PUBLIC_INCLUDES "${ORVEK_FDT_SRC}")

# zlib: DEFLATE with caller-provided workspaces (Z_SOLO: no allocator, no
# file or gzip-file interface); every symbol carries the z_ prefix so that
# names such as crc32 and adler32 stay free for the kernel.
set(ORVEK_ZLIB_SRC "${ORVEK_DEPS_SRC}/zlib")
orvek_dep_library(orvek_zlib "${ORVEK_ZLIB_SRC}"
  FILES adler32.c crc32.c deflate.c inffast.c inflate.c inftrees.c trees.c zutil.c
  PUBLIC_INCLUDES "${ORVEK_ZLIB_SRC}"
  DEFINES Z_SOLO Z_PREFIX)

# zstd: single-shot and streaming compression and decompression into static
# contexts (no dictionary builder, no legacy formats, no threads, no assembly),
# with xxHash (XXH32/XXH64, in the ZSTD_ namespace), and every block
# compressor the library has (fast, double fast, the lazy family and the
# optimal parser).
set(ORVEK_ZSTD_SRC "${ORVEK_DEPS_SRC}/libzstd/lib")
orvek_dep_library(orvek_zstd "${ORVEK_ZSTD_SRC}"
  FILES common/entropy_common.c common/error_private.c common/fse_decompress.c
    common/xxhash.c common/zstd_common.c
    compress/fse_compress.c compress/hist.c compress/huf_compress.c compress/zstd_compress.c
    compress/zstd_compress_literals.c compress/zstd_compress_sequences.c
    compress/zstd_compress_superblock.c compress/zstd_double_fast.c compress/zstd_fast.c
    compress/zstd_lazy.c compress/zstd_ldm.c compress/zstd_opt.c
    decompress/huf_decompress.c decompress/zstd_ddict.c decompress/zstd_decompress.c
    decompress/zstd_decompress_block.c
  PUBLIC_INCLUDES "${ORVEK_ZSTD_SRC}"
  DEFINES ZSTD_DISABLE_ASM=1 ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_TRACE=1 ZSTD_NO_UNUSED_FUNCTIONS=1
    ZSTD_STATIC_LINKING_ONLY)

# liblzma: the XZ stream decoder (LZMA2 and the branch/call/jump filters) and
# the raw LZMA1 encoder and decoder; configuration in cmake/deps/lzma.
set(ORVEK_LZMA_SRC "${ORVEK_DEPS_SRC}/xz-utils/src")
orvek_dep_library(orvek_lzma "${ORVEK_LZMA_SRC}/liblzma"
  FILES common/common.c common/block_util.c common/block_decoder.c
    common/block_header_decoder.c common/filter_common.c common/filter_decoder.c
    common/filter_encoder.c common/filter_flags_decoder.c common/index_hash.c
    common/stream_decoder.c common/stream_flags_common.c common/stream_flags_decoder.c
    common/vli_decoder.c common/vli_size.c
    check/check.c check/crc32_fast.c check/crc32_table.c check/crc64_fast.c
    check/crc64_table.c check/sha256.c
    lz/lz_decoder.c lz/lz_encoder.c lz/lz_encoder_mf.c
    lzma/fastpos_table.c lzma/lzma_decoder.c lzma/lzma2_decoder.c lzma/lzma_encoder.c
    lzma/lzma_encoder_presets.c lzma/lzma_encoder_optimum_fast.c
    lzma/lzma_encoder_optimum_normal.c
    rangecoder/price_table.c
    simple/simple_coder.c simple/simple_decoder.c simple/x86.c simple/powerpc.c simple/ia64.c
    simple/arm.c simple/armthumb.c simple/arm64.c simple/sparc.c
  PUBLIC_INCLUDES "${ORVEK_LZMA_SRC}/liblzma/api"
  PRIVATE_INCLUDES "${ORVEK_DEPS_DIR}/lzma" "${ORVEK_LZMA_SRC}/common"
    "${ORVEK_LZMA_SRC}/liblzma/common" "${ORVEK_LZMA_SRC}/liblzma/check"
    "${ORVEK_LZMA_SRC}/liblzma/lz" "${ORVEK_LZMA_SRC}/liblzma/lzma"
    "${ORVEK_LZMA_SRC}/liblzma/rangecoder" "${ORVEK_LZMA_SRC}/liblzma/simple"
    "${ORVEK_LZMA_SRC}/liblzma/delta"
  DEFINES LZMA_API_STATIC)
target_compile_definitions(orvek_lzma PRIVATE HAVE_CONFIG_H)

# On the board, the compressors are built for size: only the flash file
# systems' writes and the crypto API's compression transforms run them, and
# zstd at -O2 is three quarters of the libraries' code. The decoders of zlib
# and XZ stay at -O2 (XZ reads every block of the SquashFS root).
if(ORVEK_TARGET STREQUAL "ppc")
  target_compile_options(orvek_zstd PRIVATE -Os)
  set_source_files_properties("${ORVEK_ZLIB_SRC}/deflate.c" "${ORVEK_ZLIB_SRC}/trees.c"
    "${ORVEK_LZMA_SRC}/liblzma/common/filter_encoder.c" "${ORVEK_LZMA_SRC}/liblzma/lz/lz_encoder.c"
    "${ORVEK_LZMA_SRC}/liblzma/lz/lz_encoder_mf.c" "${ORVEK_LZMA_SRC}/liblzma/lzma/lzma_encoder.c"
    "${ORVEK_LZMA_SRC}/liblzma/lzma/lzma_encoder_presets.c"
    "${ORVEK_LZMA_SRC}/liblzma/lzma/lzma_encoder_optimum_fast.c"
    "${ORVEK_LZMA_SRC}/liblzma/lzma/lzma_encoder_optimum_normal.c"
    "${ORVEK_LZMA_SRC}/liblzma/lzma/fastpos_table.c" "${ORVEK_LZMA_SRC}/liblzma/rangecoder/price_table.c"
    PROPERTIES COMPILE_OPTIONS -Os)
  # The lazy and optimal-parser block compressors (the strategies above
  # double fast, which only modules ask for: the kernel's own callers
  # compress at level 3) are built with the library's own size setting,
  # ZSTD_NO_INLINE. At -Os alone their forced inlining of each match search
  # into every strategy and dictionary mode made them 160 KB; without it
  # they are 31 KB and give the same frames, 10 to 25 per cent slower. The
  # fast and double-fast compressors keep their inlining.
  set_source_files_properties("${ORVEK_ZSTD_SRC}/compress/zstd_lazy.c" "${ORVEK_ZSTD_SRC}/compress/zstd_opt.c"
    PROPERTIES COMPILE_DEFINITIONS ZSTD_NO_INLINE)
endif()


# Google Benchmark for bench/ (host only, never part of the default build).
if(NOT ORVEK_TARGET STREQUAL "ppc")
  set(ORVEK_BENCHMARK_SRC "${ORVEK_DEPS_SRC}/benchmark")
  file(GLOB bench_srcs "${ORVEK_BENCHMARK_SRC}/src/*.cc")
  list(FILTER bench_srcs EXCLUDE REGEX "/benchmark_main\\.cc$")
  add_library(orvek_benchmark STATIC EXCLUDE_FROM_ALL ${bench_srcs})
  target_include_directories(orvek_benchmark SYSTEM PUBLIC "${ORVEK_BENCHMARK_SRC}/include")
  target_compile_definitions(orvek_benchmark PUBLIC BENCHMARK_STATIC_DEFINE
    PRIVATE HAVE_STD_REGEX HAVE_STEADY_CLOCK HAVE_PTHREAD_AFFINITY)
  # Measurements are taken without the sanitizers.
  get_target_property(bench_opts orvek_benchmark COMPILE_OPTIONS)
  list(REMOVE_ITEM bench_opts ${ORVEK_SANITIZE})
  set_target_properties(orvek_benchmark PROPERTIES COMPILE_OPTIONS "${bench_opts}")
  target_compile_options(orvek_benchmark PRIVATE -w -O2)
  find_package(Threads REQUIRED)
  target_link_libraries(orvek_benchmark PUBLIC Threads::Threads)
  add_library(orvek_benchmark_main STATIC EXCLUDE_FROM_ALL "${ORVEK_BENCHMARK_SRC}/src/benchmark_main.cc")
  target_link_libraries(orvek_benchmark_main PUBLIC orvek_benchmark)
endif()

# orvek_lwip_library(NAME [RENAME PREFIX] [DEFINES ...]): lwIP and the
# adapter as the imported archive NAME, compiled with the options of the
# calling directory (the tests' sanitizers, or the benchmarks'
# optimisation). DEFINES are the copy's own settings of the options that
# tests/unit/support/lwip/lwipopts.h leaves open (ORVEK_LWIP_SACK_OUT=0: a
# TCP that sends no selective acknowledgements).
#
# lwIP keeps its state in globals, so one archive is one host. A program
# that needs several independent lwIP hosts links several archives, each
# made with its own RENAME: that copy exports every adapter function
# lwpeer_NAME as PREFIXNAME instead (RENAME lwpeer_b_ gives lwpeer_b_new,
# lwpeer_b_input, ...), and the program declares it through
# lwip_peer_api.h with LWPEER(name) defined as PREFIX##name. The names are
# the functions the API header declares, read from it here.
function(orvek_lwip_library name)
  cmake_parse_arguments(L "" "RENAME" "DEFINES" ${ARGN})
  add_library(${name}_objs OBJECT ${ORVEK_LWIP_SOURCES} ${ORVEK_LWIP_PEER_SOURCES})
  target_include_directories(${name}_objs PRIVATE "${ORVEK_LWIP_PEER_DIR}" "${ORVEK_LWIP_SRC}/src/include")
  # lwIP's TCP reads a timestamp option by shifting option bytes, promoted
  # to int, by 24 places: well defined on the compilers used here, so the
  # sanitizer's check of such shifts is off for lwIP's own code.
  target_compile_options(${name}_objs PRIVATE -w -fno-sanitize=shift-base)
  if(L_DEFINES)
    target_compile_definitions(${name}_objs PRIVATE ${L_DEFINES})
  endif()
  set(lwip_all "${CMAKE_CURRENT_BINARY_DIR}/${name}_all.o")
  set(lwip_local "${CMAKE_CURRENT_BINARY_DIR}/${name}_local.o")
  set(lwip_obj "${CMAKE_CURRENT_BINARY_DIR}/${name}.o")
  set(lwip_lib "${CMAKE_CURRENT_BINARY_DIR}/lib${name}.a")
  set(rename_cmds)
  if(L_RENAME)
    set(api "${ORVEK_LWIP_PEER_DIR}/lwip_peer_api.h")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${api}")
    file(READ "${api}" api_text)
    string(REGEX MATCHALL "LWPEER\\([a-z0-9_]+\\)\\(" calls "${api_text}")
    list(REMOVE_DUPLICATES calls)
    set(map "")
    foreach(call IN LISTS calls)
      string(REGEX REPLACE "LWPEER\\(([a-z0-9_]+)\\)\\(" "\\1" fn "${call}")
      string(APPEND map "lwpeer_${fn} ${L_RENAME}${fn}\n")
    endforeach()
    set(map_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_names.txt")
    file(WRITE "${map_file}" "${map}")
    set(rename_cmds COMMAND "${CMAKE_OBJCOPY}" "--redefine-syms=${map_file}" "${lwip_local}" "${lwip_obj}")
  else()
    set(rename_cmds COMMAND "${CMAKE_COMMAND}" -E copy "${lwip_local}" "${lwip_obj}")
  endif()
  add_custom_command(OUTPUT "${lwip_lib}"
    COMMAND "${CMAKE_C_COMPILER}" -m32 -r -nostdlib -o "${lwip_all}" "$<TARGET_OBJECTS:${name}_objs>"
    COMMAND "${CMAKE_OBJCOPY}" --wildcard "--keep-global-symbol=lwpeer_*"
      "--keep-global-symbol=__x86.get_pc_thunk.*" "${lwip_all}" "${lwip_local}"
    ${rename_cmds}
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${lwip_lib}"
    COMMAND "${CMAKE_AR}" rcs "${lwip_lib}" "${lwip_obj}"
    DEPENDS ${name}_objs "$<TARGET_OBJECTS:${name}_objs>"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_archive DEPENDS "${lwip_lib}")
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${lwip_lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${ORVEK_LWIP_PEER_DIR}")
  add_dependencies(${name} ${name}_archive)
endfunction()

# lwIP, the network tests' independent peer (host only): its IPv4 and IPv6
# cores, TCP and Ethernet layer with tests/unit/support/lwip's options and
# adapter, folded
# into one object whose only global names are the adapter's lwpeer_*
# functions, so that none of lwIP's names (netif_*, udp_*, ip4_*, ...) can
# meet a kernel symbol of the same name in a test program. (The compiler's
# shared position thunks stay global: every object carries its own copy and
# the link keeps one.)
if(ORVEK_TARGET STREQUAL "host")
  set(ORVEK_LWIP_SRC "${ORVEK_DEPS_SRC}/lwip" CACHE INTERNAL "lwIP's source tree")
  if(NOT IS_DIRECTORY "${ORVEK_LWIP_SRC}/src/core")
    message(FATAL_ERROR "dependency source ${ORVEK_LWIP_SRC} missing: run tools/setup")
  endif()
  set(ORVEK_LWIP_PEER_DIR "${CMAKE_SOURCE_DIR}/tests/unit/support/lwip" CACHE INTERNAL "the lwIP peer adapter")
  set(lwip_srcs)
  foreach(f core/init.c core/def.c core/inet_chksum.c core/ip.c core/mem.c core/memp.c
      core/netif.c core/pbuf.c core/raw.c core/stats.c core/sys.c core/timeouts.c core/udp.c
      core/tcp.c core/tcp_in.c core/tcp_out.c
      core/ipv4/etharp.c core/ipv4/icmp.c core/ipv4/igmp.c core/ipv4/ip4.c core/ipv4/ip4_addr.c
      core/ipv4/ip4_frag.c netif/ethernet.c)
    list(APPEND lwip_srcs "${ORVEK_LWIP_SRC}/src/${f}")
  endforeach()
  file(GLOB lwip_ip6_srcs "${ORVEK_LWIP_SRC}/src/core/ipv6/*.c")
  list(SORT lwip_ip6_srcs)
  list(APPEND lwip_srcs ${lwip_ip6_srcs})
  set(ORVEK_LWIP_SOURCES ${lwip_srcs} CACHE INTERNAL "lwIP's sources the peer builds")
  set(ORVEK_LWIP_PEER_SOURCES "${ORVEK_LWIP_PEER_DIR}/lwip_peer.c" "${ORVEK_LWIP_PEER_DIR}/lwip_peer_ip6.c"
    "${ORVEK_LWIP_PEER_DIR}/lwip_peer_tcp.c" CACHE INTERNAL "the lwIP peer adapter's sources")
  orvek_lwip_library(orvek_lwip_peer)
  # A second, independent lwIP host for tests that put one on each of two
  # wires: its adapter functions are lwpeer_b_*. Its TCP sends no selective
  # acknowledgements, so that a test can meet a TCP with them and one
  # without.
  orvek_lwip_library(orvek_lwip_peer_b RENAME lwpeer_b_ DEFINES ORVEK_LWIP_SACK_OUT=0)
  # Three more independent hosts for tests that need a host on each of
  # several ports of one subnet (a switch's LAN ports and an upstream host):
  # lwpeer_c_*, lwpeer_d_* and lwpeer_e_*, built only for the programs that
  # link them.
  foreach(copy c d e)
    orvek_lwip_library(orvek_lwip_peer_${copy} RENAME lwpeer_${copy}_)
  endforeach()
endif()
