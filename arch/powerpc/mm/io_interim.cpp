// TODO(interim): device mappings as single TLB1 entries (uncached, guarded,
// supervisor read/write), until the kernel page tables, the TLB-miss handlers
// and the CAM mapping of low memory exist. Early mappings go to the fixed
// slots of <orvek/early_ioremap.h>; ioremap takes addresses top-down below
// ioremap_bot, one guard page below each mapping, and reuses an entry that
// already maps the whole range. TLB1 entries 0-8 stay for the low-memory map
// and the last one for switch_to_as1.
#include <orvek/arch/reg_booke.h>
#include <orvek/bug.h>
#include <orvek/early_ioremap.h>
#include <orvek/io.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>

namespace orvek {

ORVEK_C_BEGIN
unsigned long ioremap_bot = 0xffbdf000;
ORVEK_C_END

namespace {

constexpr int FIRST_IO_ENTRY = 9;
constexpr int MAX_ENTRIES = 64;

struct io_entry {
    unsigned long virt;
    phys_addr_t phys;
    unsigned long size;  // 0 while free
};

io_entry entries[MAX_ENTRIES];

template <int spr>
[[gnu::always_inline]] inline u32 mfspr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(spr));
    return v;
}

template <int spr>
[[gnu::always_inline]] inline void mtspr(u32 v)
{
    __asm__ __volatile__("mtspr %0, %1" ::"i"(spr), "r"(v));
}

int tlb1_entries() { return int(mfspr<SPRN_TLB1CFG>() & 0xfff); }

// The TSIZE of the smallest page (1 KB << TSIZE, even TSIZE from 4 KB) that
// holds [phys, phys + size) when aligned to its own size; 0 if none.
unsigned tsize_for(phys_addr_t phys, unsigned long size)
{
    for (unsigned tsize = BOOK3E_PAGESZ_4K; tsize <= 20; tsize += 2) {
        unsigned long page = 1024ul << tsize;
        unsigned long base = phys & ~(page - 1);
        if (phys - base + size <= page)
            return tsize;
    }
    return 0;
}

void write_entry(int index, unsigned long virt, phys_addr_t phys, unsigned tsize)
{
    unsigned long flags = local_irq_save();
    mtspr<SPRN_MAS0>(MAS0_TLBSEL1 | (u32(index) << 16));
    mtspr<SPRN_MAS1>(tsize ? MAS1_VALID | MAS1_IPROT | (tsize << MAS1_TSIZE_SHIFT) : 0);
    mtspr<SPRN_MAS2>(u32(virt) | MAS2_I | MAS2_G);
    mtspr<SPRN_MAS3>(u32(phys) | MAS3_SW | MAS3_SR);
    mtspr<SPRN_MAS7>(0);
    __asm__ __volatile__("isync; tlbwe; isync" ::: "memory");
    local_irq_restore(flags);
}

int map_range(unsigned long virt, phys_addr_t phys, unsigned long size)
{
    unsigned tsize = tsize_for(phys, size);
    if (!tsize)
        return -1;
    int limit = min(tlb1_entries() - 1, MAX_ENTRIES);
    for (int i = FIRST_IO_ENTRY; i < limit; ++i) {
        if (entries[i].size)
            continue;
        unsigned long page = 1024ul << tsize;
        write_entry(i, virt & ~(page - 1), phys & ~(page - 1), tsize);
        entries[i] = {virt & ~(page - 1), phys & ~(page - 1), page};
        return i;
    }
    return -1;
}

}  // namespace

bool arch_early_ioremap_map(unsigned long virt, phys_addr_t phys, unsigned long size)
{
    // A slot is 256 KB aligned: one entry of up to that size always fits when
    // the physical range sits in one naturally aligned page of that size.
    unsigned tsize = tsize_for(phys, size);
    if (!tsize || (1024ul << tsize) > FIX_BTMAP_SLOT_SIZE)
        return false;
    return map_range(virt, phys, size) >= 0;
}

void arch_early_ioremap_unmap(unsigned long virt, unsigned long)
{
    for (int i = FIRST_IO_ENTRY; i < MAX_ENTRIES; ++i) {
        if (entries[i].size && entries[i].virt == (virt & ~(entries[i].size - 1))) {
            write_entry(i, 0, 0, 0);
            __asm__ __volatile__("tlbivax 0, %0; isync" ::"r"(0xc) : "memory");
            entries[i] = {};
            return;
        }
    }
}

void __iomem* ioremap(phys_addr_t addr, size_t size)
{
    if (!size || addr + (size - 1) < addr)
        return nullptr;
    for (const io_entry& e : entries) {
        if (e.size && e.virt < FIX_BTMAPS_BASE && addr >= e.phys && addr - e.phys + size <= e.size)
            return reinterpret_cast<void*>(e.virt + (addr - e.phys));
    }
    unsigned tsize = tsize_for(addr, size);
    if (!tsize)
        return nullptr;
    unsigned long page = 1024ul << tsize;
    unsigned long virt = (ioremap_bot - page - 4096) & ~(page - 1);
    if (map_range(virt + (addr & (page - 1)), addr, size) < 0) {
        pr_err("ioremap: no TLB1 entry left for 0x%08x\n", addr);
        return nullptr;
    }
    ioremap_bot = virt;
    return reinterpret_cast<void*>(virt + (addr & (page - 1)));
}

// Mappings are permanent until the I/O remapping area exists.
void iounmap(volatile void*) {}

}  // namespace orvek
