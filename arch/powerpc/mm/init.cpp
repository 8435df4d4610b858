// Bringing memory up on the board: MMU_init sizes low memory and maps it
// (CAM entries first, kernel page tables for what they do not reach) and
// turns on user-access protection; the topology, paging and memory start-up
// steps hand memory to the page allocator and print the kernel's virtual
// layout; initcalls publish RAM in the resource tree.
#include <orvek/arch/cputable.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/arch/setup.h>
#include <orvek/arch/swiotlb.h>
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/kernel.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/of.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/sections.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/swiotlb.h>
#include <orvek/vmalloc.h>

namespace orvek {

ORVEK_C_BEGIN
void mapin_ram();
void setup_kup();
void setup_kuap(bool disabled);
void setup_kuep(bool disabled);
ORVEK_C_END

phys_addr_t lowmem_size;
phys_addr_t memory_size;
phys_addr_t lowmem_end;
// The page-frame bounds of the allocators: the first low frame, and the end
// of the linear map (no high memory, so also the end of RAM).
unsigned long min_low_pfn;
unsigned long lowmem_end_frame;
int next_tlbcam_idx;
bool kuap_disabled;
bool kuep_disabled;

namespace {

void progress(const char* s, unsigned short code)
{
    if (ppc_md.progress)
        ppc_md.progress(s, code);
}

bool is_kernel_text(unsigned long va)
{
    return va >= PAGE_OFFSET && va < reinterpret_cast<unsigned long>(_etext);
}

__init int parse_nosmap(char*)
{
    kuap_disabled = true;
    pr_warn("Disabling Kernel Userspace Access Protection\n");
    return 0;
}
early_param("nosmap", parse_nosmap);

// User pages are never executable in supervisor mode on this core.
__init int parse_nosmep(char*) { return 0; }
early_param("nosmep", parse_nosmep);

}  // namespace

// Points the kernel's address space at the kernel directory.
__init void early_init_mmu() { init_mm.pgd = swapper_pg_dir; }

__init void mapin_ram()
{
    u64 idx = 0;
    phys_addr_t base, end;
    for (__next_mem_range(&idx, NUMA_NO_NODE, 0, &memblock.memory, nullptr, &base, &end, nullptr); idx != ~0ull;
         __next_mem_range(&idx, NUMA_NO_NODE, 0, &memblock.memory, nullptr, &base, &end, nullptr)) {
        phys_addr_t top = min(end, lowmem_size);
        if (base >= top)
            continue;
        for (unsigned long s = mmu_mapin_ram(base, top); s < top; s += PAGE_SIZE) {
            unsigned long v = PAGE_OFFSET + s;
            map_kernel_page(v, memstart_addr + s, is_kernel_text(v) ? PAGE_KERNEL_X : PAGE_KERNEL);
        }
    }
}

__init void MMU_init()
{
    progress("MMU:enter", 0x111);
    lowmem_end = memblock_end_of_DRAM();
    memory_size = lowmem_size = lowmem_end - memstart_addr;

    adjust_total_lowmem();
    if (lowmem_size > lowmem_limit) {
        lowmem_size = memory_size = lowmem_limit;
        lowmem_end = memstart_addr + lowmem_limit;
        memblock_enforce_memory_limit(lowmem_limit);
    }

    progress("MMU:hw init", 0x300);
    MMU_init_hw();
    progress("MMU:mapin", 0x301);
    mapin_ram();
    ioremap_bot = IOREMAP_TOP;
    progress("MMU:exit", 0x211);

    setup_kup();
    update_mmu_feature_fixups(MMU_FTR_KUAP);
    memblock_set_current_limit(lowmem_end);
}

__init void setup_kuap(bool disabled)
{
    if (disabled) {
        mmu_clear_feature(MMU_FTR_KUAP);
        return;
    }
    pr_info("Activating Kernel Userspace Access Protection\n");
    mmu_write_pid(0);
}

__init void setup_kuep(bool disabled)
{
    if (!disabled)
        pr_info("Activating Kernel Userspace Execution Prevention\n");
}

__init void setup_kup()
{
    setup_kuap(kuap_disabled);
    setup_kuep(kuep_disabled);
}

__init void mem_topology_setup()
{
    min_low_pfn = 0;
    lowmem_end_frame = static_cast<unsigned long>(lowmem_end >> PAGE_SHIFT);
    memblock_set_node(0, ~phys_addr_t(0), &memblock.memory, 0);
}

__init void initmem_init() {}

__init void paging_init()
{
    phys_addr_t top = memblock_end_of_DRAM();
    phys_addr_t total = memblock_phys_mem_size();
    pr_debug("Top of RAM: 0x%llx, Total RAM: 0x%llx\n", (unsigned long long)top, (unsigned long long)total);
    pr_debug("Memory hole size: %ldMB\n", long((top - total) >> 20));
    // One zone, Normal, up to the highest low frame; all of it is reachable
    // for DMA (30 address bits cover low memory).
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {};
    max_zone_pfn[ZONE_NORMAL] = static_cast<unsigned long>(lowmem_end >> PAGE_SHIFT);
    free_area_init(max_zone_pfn);
}

__init void mem_init()
{
    memblock.search_upward = true;
    swiotlb_init(platform_bounce_needed != 0, platform_bounce_flags);
    memblock_free_all();
    next_tlbcam_idx = int(mmu_read_tlb1cfg() & 0xfff) - 1;

    pr_info("Kernel virtual memory layout:\n");
    pr_info("  * 0x%08lx..0x%08lx  : fixmap\n", IOREMAP_TOP, FIXADDR_TOP);
    if (ioremap_bot != IOREMAP_TOP)
        pr_info("  * 0x%08lx..0x%08lx  : early ioremap\n", ioremap_bot, IOREMAP_TOP);
    pr_info("  * 0x%08lx..0x%08lx  : vmalloc & ioremap\n", vmalloc_window_start(), ioremap_bot);
}

// The image's sections for the start-up "Memory:" line; the text starts at
// the image's first byte.
// A page or slab request before the memory core is up fails on the board.
void arch_memory_unavailable() {}

// The board's TLB-miss handler reads kernel page-table entries as they are:
// nothing to mirror.
void arch_kernel_pte_changed(unsigned long, pte_t) {}

void arch_kernel_image_sizes(kernel_image_sizes* sizes)
{
    auto span = [](const char* start, const char* end) { return static_cast<unsigned long>(end - start); };
    sizes->code = span(reinterpret_cast<const char*>(PAGE_OFFSET), _etext);
    sizes->rwdata = span(_sdata, _edata);
    sizes->rodata = span(__start_rodata, __end_rodata);
    sizes->init = span(__init_begin, __init_end);
    sizes->bss = span(__bss_start, __bss_stop);
}

void ppc_printk_progress(const char* s, unsigned short) { pr_info("%s", s); }

void free_initmem()
{
    // The early hook is init code itself.
    ppc_md.progress = ppc_printk_progress;
    mark_initmem_nx();
    free_reserved_area(__init_begin, __init_end, 0xcc, "unused kernel image (initmem)");
}

}  // namespace orvek
