# The board's MMU logic built for the host: CAM sizing, MMU contexts, TLB
# flush choices, the TLB-miss table and the page-fault decisions. The
# hardware primitives are the test's own (fakes.cpp).
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_mm
  "${CMAKE_SOURCE_DIR}/arch/powerpc/mm/fsl_booke_mmu.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/mm/mmu_context.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/mm/tlb_nohash.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/mm/tlb_miss_table.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/mm/fault.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/mm/pgtable.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/mm/ioremap.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_bases.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/mm/pgalloc.cpp")
# Each wrap below replaces a function for the test, which records the calls
# or answers them itself (fakes.cpp):
set(extra_libs orvek_test_ppc_mm
  # the memory-mapping layer's side of a fault
  "-Wl,--wrap=_ZN5orvek21find_fault_vma_lockedEPNS_9mm_structEmPNS_7pt_regsE"
  "-Wl,--wrap=_ZN5orvek15handle_mm_faultEPNS_14vm_area_structEmjPNS_7pt_regsE"
  # the fault path's exception-table search and oops
  "-Wl,--wrap=_ZN5orvek23search_exception_tablesEm"
  "-Wl,--wrap=_ZN5orvek3dieEPKcPNS_7pt_regsEl"
  # the allocator state and the generic I/O remapping the I/O mapping code sees
  "-Wl,--wrap=_ZN5orvek17slab_is_availableEv"
  "-Wl,--wrap=_ZN5orvek18memblock_is_memoryEj"
  "-Wl,--wrap=_ZN5orvek20generic_ioremap_protEjjj"
  "-Wl,--wrap=_ZN5orvek15generic_iounmapEPVv"
  # the page allocator's calls of the page-table pages, while a test asks
  "-Wl,--wrap=_ZN5orvek12__free_pagesEPNS_4pageEj"
  "-Wl,--wrap=_ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv"
  "-Wl,--wrap=_ZN5orvek25adjust_managed_page_countEPNS_4pageEl"
  "-Wl,--wrap=_ZN5orvek15force_sig_faultEiim")
