// Device register mappings. Physical addresses below 16 MB are ISA memory.
// RAM is never remapped once the allocators run (the linear map covers it);
// before that, an address in the CAM-covered RAM gets its linear address.
// Before the slab allocator is up, mappings are taken top-down below
// ioremap_bot, with one unmapped guard page below each, and are permanent;
// afterwards they come from the vmalloc area.
#include <orvek/arch/mmu.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/arch/setup.h>
#include <orvek/arch/tlb_e500.h>
#include <orvek/bug.h>
#include <orvek/early_ioremap.h>
#include <orvek/io.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

namespace orvek {

unsigned long ioremap_bot = IOREMAP_TOP;

namespace {

constexpr phys_addr_t ISA_MEM_END = 0x1000000;

// The two tables of the fixed mappings (directory entries 1022 and 1023).
alignas(4096) pte_t fixmap_ptes[2][PTRS_PER_PTE];

}  // namespace

// A caller's protection: writable mappings are also dirty; user and execute
// rights and everything above the low 12 bits are dropped.
pte_t ioremap_prot_flags(unsigned long flags)
{
    pte_t pte = pte_t(flags);
    if (pte & _PAGE_RW)
        pte |= _PAGE_DIRTY;
    return pte & ~(_PAGE_USER | _PAGE_EXEC) & ~PTE_RPN_MASK;
}

int early_ioremap_range(unsigned long ea, phys_addr_t pa, unsigned long size, pte_t prot)
{
    for (unsigned long i = 0; i < size; i += PAGE_SIZE) {
        int err = map_kernel_page(ea + i, pa + i, prot);
        if (WARN_ON_ONCE(err))
            return err;
    }
    return 0;
}

__init void early_ioremap_init()
{
    swapper_pg_dir[1023] = pgd_t(reinterpret_cast<unsigned long>(fixmap_ptes[1]));
    swapper_pg_dir[1022] = pgd_t(reinterpret_cast<unsigned long>(fixmap_ptes[0]));
    early_ioremap_setup();
}

void __iomem* __ioremap_caller(phys_addr_t addr, unsigned long size, pte_t prot, void* caller)
{
    if (addr < ISA_MEM_END)
        addr += isa_mem_base;
    phys_addr_t p = addr & PTE_RPN_MASK;
    unsigned long offset = addr & ~PAGE_MASK;
    size = PAGE_ALIGN(addr + size) - p;

    if (slab_is_available() && p <= __pa(static_cast<char*>(high_memory) - 1) && memblock_is_memory(p)) {
        pr_warn("%s(): phys addr 0x%llx is RAM lr %ps\n", "__ioremap_caller", (unsigned long long)p, caller);
        return nullptr;
    }
    if (size == 0)
        return nullptr;

    if (unsigned long va = p_block_mapped(p))
        return reinterpret_cast<void __iomem*>(va + offset);

    if (slab_is_available()) {
        void __iomem* va = generic_ioremap_prot(p, size, prot);
        return va ? static_cast<char __iomem*>(va) + offset : nullptr;
    }

    pr_warn("ioremap() called early from %pS. Use early_ioremap() instead\n", caller);
    if (early_ioremap_range(ioremap_bot - size - PAGE_SIZE, p, size, prot))
        return nullptr;
    ioremap_bot -= size + PAGE_SIZE;
    return reinterpret_cast<void __iomem*>(ioremap_bot + offset);
}

}  // namespace orvek
