// TODO(interim): the memory set-up steps of early start-up, reduced to what
// the boot mapping already gives: the boot entry maps the first 64 MB at the
// kernel base, which holds the image, its data and the device tree.
#include <orvek/early_ioremap.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/types.h>
#include <orvek/arch/setup.h>

namespace orvek {

ORVEK_C_BEGIN
// The kernel's top-level page table (1024 directory entries), named for the
// debugger pointers of the entry code; empty until the page tables exist.
alignas(4096) u32 swapper_pg_dir[1024];

void early_ioremap_init();
void early_init_mmu();
void MMU_init();
ORVEK_C_END

// TODO(interim): no page-table pages: the early slots are TLB1 entries.
__init void early_ioremap_init() { early_ioremap_setup(); }

// TODO(interim): TLB geometry and the CAM map of low memory come with the
// MMU code; the boot entry's 64 MB mapping serves until then.
__init void early_init_mmu() {}
__init void MMU_init() {}

ORVEK_C_BEGIN
void paging_init();
ORVEK_C_END

// TODO(interim): the zones cover the low memory the boot mapping reaches,
// until the CAM map of low memory and the kernel page tables exist.
__init void paging_init()
{
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {};
    // Memory beyond the boot mapping is left out altogether, so the page
    // allocator is handed only what the kernel can reach.
    memblock_enforce_memory_limit(0x04000000);
    phys_addr_t end = memblock_end_of_DRAM();
    max_zone_pfn[ZONE_NORMAL] = end >> 12;
    free_area_init(max_zone_pfn);
}

// TODO(interim): until the CAM map of low memory exists, boot-time
// allocations stay inside the boot entry's 64 MB mapping.
__init void setup_initial_memory_limit(phys_addr_t, phys_addr_t) { memblock_set_current_limit(0x04000000); }

}  // namespace orvek
