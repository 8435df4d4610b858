# The board sources the host test platform builds, each compiled once into the
# object library orvek_board_objs (after the host's own architecture headers,
# so only headers the host lacks come from the board's tree).
#
# ORVEK_BOARD_ENTRY_SOURCES are the board's system-call and exception-frame
# ABI and the kernel error path of its faults: the simulated board runs them
# as the board does, so they are part of the host's kernel library.
# ORVEK_BOARD_UNIT_SOURCES are board code that unit tests run against the
# host platform's device models or their own fakes of the hardware; a test
# links the ones it runs (orvek_host_board_lib in
# tests/unit/arch/powerpc/host_board_lib.cmake).
set(ORVEK_BOARD_ENTRY_SOURCES
  kernel/ptrace/ptrace-adv.cpp
  kernel/ptrace/ptrace-view.cpp
  kernel/ptrace/ptrace.cpp
  kernel/signal_restart.cpp
  kernel/stack_walk.cpp
  kernel/sys_ppc32.cpp
  kernel/syscall.cpp
  kernel/syscall_table.cpp
  kernel/thread.cpp
  kernel/traps_oops.cpp
  mm/fault_oops.cpp)

set(ORVEK_BOARD_UNIT_SOURCES
  kernel/align.cpp
  kernel/cache_sysfs.cpp
  kernel/cpu_topology.cpp
  kernel/cpuinfo.cpp
  kernel/cputable.cpp
  kernel/dma_swiotlb.cpp
  kernel/emulate.cpp
  kernel/irq_stat.cpp
  kernel/legacy_serial.cpp
  kernel/machine_probe.cpp
  kernel/module_32.cpp
  kernel/pci-common.cpp
  kernel/pci_bases.cpp
  kernel/pci_io.cpp
  kernel/pci_of_scan.cpp
  kernel/mce_port.cpp
  kernel/pmc.cpp
  kernel/prom.cpp
  kernel/speculation.cpp
  kernel/signal_32.cpp
  kernel/time_calibrate.cpp
  kernel/time_math.cpp
  kernel/time_rtc.cpp
  kernel/traps_spe.cpp
  kernel/udbg.cpp
  kernel/udbg_16550.cpp
  kernel/vdso.cpp
  kernel/vdso32_wrapper.S
  lib/branch.cpp
  lib/csum_ipv6.cpp
  lib/feature-fixups.cpp
  lib/sstep.cpp
  math-emu/math_efp.cpp
  mm/fault.cpp
  mm/fsl_booke_mmu.cpp
  mm/ioremap.cpp
  mm/mem_resources.cpp
  mm/mmu_context.cpp
  mm/pgalloc.cpp
  mm/pgtable.cpp
  mm/tlb_miss_table.cpp
  mm/tlb_nohash.cpp
  net/bpf_jit_comp32.cpp
  net/bpf_jit_insn32.cpp
  platforms/85xx/boards.cpp
  sysdev/cpm_common.cpp
  sysdev/fsl_lbc.cpp
  sysdev/fsl_mpic_err.cpp
  sysdev/fsl_pci.cpp
  sysdev/fsl_soc.cpp
  sysdev/indirect_pci.cpp
  sysdev/mpic.cpp
  sysdev/mpic_timer.cpp
  sysdev/rtc_cmos_setup.cpp)

list(TRANSFORM ORVEK_BOARD_ENTRY_SOURCES PREPEND "${CMAKE_CURRENT_LIST_DIR}/")
list(TRANSFORM ORVEK_BOARD_UNIT_SOURCES PREPEND "${CMAKE_CURRENT_LIST_DIR}/")
