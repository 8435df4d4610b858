// The board's exports: what the e500 platform code offers loadable modules,
// in one list of their own (the portable kernel's exports are written beside
// their definitions). Some are defined in assembly, and most in board
// sources that the host build compiles as well, for the tests of board code:
// this list is compiled for the board alone, so the host's simulated board
// exports none of these.
#include <orvek/arch/cacheflush.h>
#include <orvek/arch/cpu_sysfs.h>
#include <orvek/arch/cputable.h>
#include <orvek/arch/fsl_lbc.h>
#include <orvek/arch/fsl_soc.h>
#include <orvek/arch/io.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/arch/pmc.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/setup.h>
#include <orvek/cpu.h>
#include <orvek/delay.h>
#include <orvek/dma_mapping.h>
#include <orvek/export.h>
#include <orvek/irq_entry.h>
#include <orvek/vmalloc.h>

namespace orvek {

// Start-up, the board records, memory, caches and device I/O.
EXPORT_SYMBOL(abort);
EXPORT_SYMBOL(arch_dma_set_mask);
EXPORT_SYMBOL(arch_match_cpu_phys_id);
EXPORT_SYMBOL(boot_cpuid);
EXPORT_SYMBOL(boot_cpuid_phys);
EXPORT_SYMBOL(copy_page);
EXPORT_SYMBOL(cpu_add_dev_attr);
EXPORT_SYMBOL(cpu_add_dev_attr_group);
EXPORT_SYMBOL(cpu_remove_dev_attr);
EXPORT_SYMBOL(cpu_remove_dev_attr_group);
EXPORT_SYMBOL(cpu_to_chip_id);
EXPORT_SYMBOL(cur_cpu_spec);
EXPORT_SYMBOL(current_stack_frame);
EXPORT_SYMBOL(flush_dcache_icache_folio);
EXPORT_SYMBOL(flush_icache_range);
EXPORT_SYMBOL(fsl_get_sys_freq);
EXPORT_SYMBOL(fsl_lbc_ctrl_dev);
EXPORT_SYMBOL(get_immrbase);
EXPORT_SYMBOL(high_memory);
EXPORT_SYMBOL(_insb);
EXPORT_SYMBOL(_insl_ns);
EXPORT_SYMBOL(_insw_ns);
EXPORT_SYMBOL(ioremap_bot);
EXPORT_SYMBOL(__irq_regs);
EXPORT_SYMBOL(irq_stat);
EXPORT_SYMBOL(kernstart_addr);
EXPORT_SYMBOL(kernstart_virt_addr);
EXPORT_SYMBOL(loops_per_jiffy);
EXPORT_SYMBOL(mach_br200_wp);
EXPORT_SYMBOL(mach_firebox_t10);
EXPORT_SYMBOL(mach_red_15w_rev1);
EXPORT_SYMBOL(mach_tl_wdr4900_v1);
EXPORT_SYMBOL(mach_wsap3715i);
EXPORT_SYMBOL(machine_id);
EXPORT_SYMBOL(_memcpy_fromio);
EXPORT_SYMBOL(_memcpy_toio);
EXPORT_SYMBOL(_memset_io);
EXPORT_SYMBOL(memstart_addr);
EXPORT_SYMBOL(next_tlbcam_idx);
EXPORT_SYMBOL(of_get_ibm_chip_id);
EXPORT_SYMBOL(_outsb);
EXPORT_SYMBOL(_outsl_ns);
EXPORT_SYMBOL(_outsw_ns);
EXPORT_SYMBOL(pgtable_cache);
EXPORT_SYMBOL(ppc_enable_pmcs);
EXPORT_SYMBOL(ppc_md);
EXPORT_SYMBOL(release_pmc_hardware);
EXPORT_SYMBOL(reserve_pmc_hardware);

}  // namespace orvek
