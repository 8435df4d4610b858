# Link-time wrapping of the allocator entry points the packet buffers use, so
# that the tests can refuse any allocation and see every object come back.
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE
  -Wl,--wrap=_ZN5orvek21kmem_cache_alloc_nodeEPNS_10kmem_cacheENS_5gfp_tEi
  -Wl,--wrap=_ZN5orvek21kmem_cache_alloc_bulkEPNS_10kmem_cacheENS_5gfp_tEjPPv
  -Wl,--wrap=_ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi
  -Wl,--wrap=_ZN5orvek21page_frag_alloc_alignEPNS_15page_frag_cacheEjNS_5gfp_tEj
  -Wl,--wrap=_ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv
  -Wl,--wrap=_ZN5orvek15kmem_cache_freeEPNS_10kmem_cacheEPv
  -Wl,--wrap=_ZN5orvek20kmem_cache_free_bulkEPNS_10kmem_cacheEjPPv
  -Wl,--wrap=_ZN5orvek5kfreeEPKv
  -Wl,--wrap=_ZN5orvek14page_frag_freeEPv)

# The checksum fixtures: vectors and IP frames with the answers python3
# computes for them.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(skb_frames "${CMAKE_CURRENT_BINARY_DIR}/skb_frames.txt")
add_custom_command(OUTPUT "${skb_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/skb/make_frames.py" > "${skb_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/skb/make_frames.py" VERBATIM)
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/skb_csum_test.cpp" "${dir}/skb_gso_test.cpp" "${dir}/skb_pushpop_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_SKB_FRAMES=\"${skb_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${skb_frames}")
