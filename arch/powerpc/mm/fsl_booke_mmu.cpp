// The TLB1 ("CAM") map of low memory: up to nine protected entries cover RAM
// from the linear-map base, each as large as the alignment of its addresses,
// the RAM left and the core's largest page allow. The entries are computed
// here and written by the hardware primitives.
#include <orvek/arch/mmu.h>
#include <orvek/pte.h>
#include <orvek/arch/setup.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/kernel.h>
#include <orvek/memblock.h>
#include <orvek/printk.h>
#include <orvek/start.h>

namespace orvek {

cam_entry cam_entries[NUM_TLBCAMS];
cam_range cam_ranges[NUM_TLBCAMS];
int cam_count;
phys_addr_t lowmem_limit = 0x30000000;

namespace {

constexpr u32 MAS0_TLBSEL1_BIT = 0x10000000;
constexpr u32 MAS1_VALID_BIT = 0x80000000;
constexpr u32 MAS1_IPROT_BIT = 0x40000000;
constexpr unsigned MAS1_TSIZE_SHIFT_BITS = 7;

unsigned long cam_size(int index) { return cam_ranges[index].limit - cam_ranges[index].start + 1; }

unsigned long map_range(int* index, int max_cam_idx, unsigned long* virt, phys_addr_t* phys, unsigned long len,
                        pte_t prot, bool dryrun)
{
    unsigned long done = 0;
    while (len && *index < max_cam_idx) {
        unsigned long sz = calc_cam_sz(len, *virt, *phys);
        if (!dryrun)
            settlbcam(*index, *virt, *phys, sz, prot);
        len -= sz;
        done += sz;
        *virt += sz;
        *phys += sz;
        ++*index;
    }
    return done;
}

}  // namespace

// Text and read-only data get entries of their own, read-only after
// start-up, unless the "rodata" option turned the protection off (it is
// parsed with the early options, before the CAMs are set up). The link
// puts everything the kernel writes at 16 MB or above.
bool strict_kernel_rwx_enabled() { return ro_protection_enabled; }

unsigned long calc_cam_sz(unsigned long ram, unsigned long virt, phys_addr_t phys)
{
    unsigned align = unsigned(__ffs(virt | phys));
    unsigned ramshift = unsigned(ilog2(ram));
    unsigned limit;
    if ((mmu_read_mmucfg() & 0x3) == 0) {
        // Version 1 MMU: power-of-4 sizes only.
        limit = ((mmu_read_tlb1cfg() >> 16) & 0xf) * 2 + 10;
        align &= ~1u;
        ramshift &= ~1u;
    } else {
        limit = unsigned(__fls(mmu_read_tlb1ps())) + 10;
    }
    return 1ul << min(min(align, ramshift), limit);
}

void settlbcam(int index, unsigned long virt, phys_addr_t phys, unsigned long size, unsigned long flags)
{
    unsigned tsize = unsigned(ilog2(size)) - 10;
    cam_entry& e = cam_entries[index];
    e.MAS0 = MAS0_TLBSEL1_BIT | (u32(index) << 16) | (u32(index + 1) & 0xfff);
    e.MAS1 = MAS1_VALID_BIT | MAS1_IPROT_BIT | (tsize << MAS1_TSIZE_SHIFT_BITS);
    e.MAS2 = u32(virt) & PTE_RPN_MASK;
    u32 mas3 = (u32(phys) & PTE_RPN_MASK) | TLB_PERM_SR;
    if (flags & _PAGE_RW)
        mas3 |= TLB_PERM_SW;
    if (flags & _PAGE_USER) {
        mas3 |= TLB_PERM_UR;
        if (flags & _PAGE_RW)
            mas3 |= TLB_PERM_UW;
        if (flags & _PAGE_EXEC)
            mas3 |= TLB_PERM_UX;
    } else if (flags & _PAGE_EXEC) {
        mas3 |= TLB_PERM_SX;
    }
    e.MAS3 = mas3;
    if (mmu_has_feature(MMU_FTR_BIG_PHYS))
        e.MAS7 = 0;
    cam_ranges[index] = {u32(virt), u32(virt + size - 1), u32(phys)};
}

unsigned long map_mem_in_cams_addr(phys_addr_t phys, unsigned long ram, int max_cam_idx, bool dryrun, bool init)
{
    unsigned long virt = CAM_VIRT_BASE;
    int i = 0;
    unsigned long boundary = strict_kernel_rwx_enabled() ? min(ram, KERNEL_TEXT_SIZE) : ram;
    unsigned long amount = map_range(&i, max_cam_idx, &virt, &phys, boundary, init ? PAGE_KERNEL_X : PAGE_KERNEL_ROX,
                                     dryrun);
    amount += map_range(&i, max_cam_idx, &virt, &phys, ram - amount, init ? PAGE_KERNEL_X : PAGE_KERNEL, dryrun);
    if (dryrun)
        return amount;
    if (init) {
        loadcam_multi(0, i, max_cam_idx);
        cam_count = i;
    } else {
        loadcam_multi(0, i, 0);
        WARN_ON(i > cam_count);
    }
    return amount;
}

__init void adjust_total_lowmem()
{
    unsigned long ram = min(lowmem_limit, lowmem_size);
    int esel = switch_to_as1();
    lowmem_limit = map_mem_in_cams_addr(memstart_addr, ram, CAM_MAX_LOWMEM, false, true);
    restore_to_as0(esel, 0, nullptr, 1);

    pr_info("Memory CAM mapping: ");
    for (int i = 0; i < cam_count - 1; ++i)
        pr_cont("%lu/", cam_size(i) >> 20);
    pr_cont("%lu Mb, residual: %dMb\n", cam_count ? cam_size(cam_count - 1) >> 20 : 0ul,
            int((lowmem_size - lowmem_limit) >> 20));
    memblock_set_current_limit(memstart_addr + lowmem_limit);
}

unsigned long mmu_mapin_ram(unsigned long, unsigned long)
{
    return cam_count ? cam_ranges[cam_count - 1].limit - CAM_VIRT_BASE + 1 : 0;
}

// The final rights: text and read-only data read-only and executable, the
// rest of low memory read-write and not executable.
void mmu_mark_rodata_ro()
{
    WARN_ON(map_mem_in_cams_addr(memstart_addr, lowmem_limit, CAM_MAX_LOWMEM, false, false) != lowmem_limit);
}

void mmu_mark_initmem_nx() {}

phys_addr_t v_block_mapped(unsigned long va)
{
    for (int b = 0; b < cam_count; ++b)
        if (va >= cam_ranges[b].start && va <= cam_ranges[b].limit)
            return phys_addr_t(cam_ranges[b].phys + (va - cam_ranges[b].start));
    return 0;
}

unsigned long p_block_mapped(phys_addr_t pa)
{
    for (int b = 0; b < cam_count; ++b) {
        const cam_range& r = cam_ranges[b];
        if (pa >= r.phys && pa - r.phys <= r.limit - r.start)
            return r.start + (pa - r.phys);
    }
    return 0;
}

// The boot entry maps the first 64 MB; allocations stay there until the
// CAMs cover more.
__init void setup_initial_memory_limit(phys_addr_t first_memblock_base, phys_addr_t first_memblock_size)
{
    phys_addr_t limit = first_memblock_base + first_memblock_size;
    memblock_set_current_limit(min(limit, phys_addr_t(0x4000000)));
}

__init void MMU_init_hw() { mmu_flash_invalidate_icache(); }

}  // namespace orvek
