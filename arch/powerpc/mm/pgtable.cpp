// The kernel's page tables and the architecture's page-table operations:
// entries stored for the memory-mapping code (with the execute filter that
// keeps the instruction cache coherent), kernel mappings outside the
// CAM-covered linear map, and protection changes of kernel pages.
#include <orvek/arch/cacheflush.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/arch/tlb_e500.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/arch/ptrace.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/vmalloc.h>

namespace orvek {

alignas(4096) pgd_t swapper_pg_dir[PTRS_PER_PGD];

namespace {

constexpr unsigned long TRAP_INSTRUCTION_STORAGE = 0x400;

bool current_fault_is_exec()
{
    auto* regs = reinterpret_cast<const pt_regs*>(current->thread.user_frame);
    return regs && (regs->trap & ~0xful) == TRAP_INSTRUCTION_STORAGE;
}

// Writes back a folio's data and drops its instruction-cache lines once, so
// that code written through the data cache is what the core fetches.
void folio_make_icache_clean(folio* f)
{
    flush_dcache_icache_folio(f);
    set_page_flag(&f->pg, PG_arch_1);
}

// Executable user pages are entered executable only once their data is
// clean: on an instruction fault the caches are made coherent now, otherwise
// the executable bit is held back until the page is first executed.
pte_t set_pte_filter(pte_t pte)
{
    constexpr pte_t want = _PAGE_PRESENT | _PAGE_EXEC | _PAGE_USER;
    if ((pte & (want | _PAGE_NO_CACHE | _PAGE_SPECIAL)) != want)
        return pte;
    folio* f = reinterpret_cast<folio*>(maybe_pte_to_folio(pte));
    if (!f || page_flag(&f->pg, PG_arch_1))
        return pte;
    if (current_fault_is_exec()) {
        folio_make_icache_clean(f);
        return pte;
    }
    return pte & ~_PAGE_EXEC;
}

pgd_t* kernel_pgd_entry(unsigned long va) { return &swapper_pg_dir[pgd_index(va)]; }

pte_t* kernel_pte(unsigned long va)
{
    pgd_t pgd = *kernel_pgd_entry(va);
    return pgd ? reinterpret_cast<pte_t*>(pgd & PTE_RPN_MASK) + pte_index(va) : nullptr;
}

// The run-time kernel page-table allocation: a zeroed page installed when
// the directory entry is still empty.
pte_t* pte_alloc_kernel(pgd_t* pmdp, unsigned long va)
{
    if (!*pmdp) {
        void* table = pte_fragment_alloc(nullptr, 1);
        if (!table)
            return nullptr;
        if (!*pmdp)
            *pmdp = pgd_t(reinterpret_cast<unsigned long>(table));
        else
            pte_fragment_free(static_cast<unsigned long*>(table), 1);
    }
    return reinterpret_cast<pte_t*>(*pmdp & PTE_RPN_MASK) + pte_index(va);
}

constexpr pte_t protection_map[16] = {
    0x21, 0x23, 0x23, 0x23, 0x33, 0x33, 0x33, 0x33,  // private
    0x21, 0x23, 0x27, 0x27, 0x33, 0x33, 0x37, 0x37,  // shared
};

}  // namespace

pte_t* __find_orvek_pte(pgd_t* pgdir, unsigned long address, bool* is_huge, unsigned* hpage_shift)
{
    if (is_huge)
        *is_huge = false;
    if (hpage_shift)
        *hpage_shift = 0;
    pgd_t pgd = pgdir[pgd_index(address)];
    if (!pgd)
        return nullptr;
    return reinterpret_cast<pte_t*>(pgd & PTE_RPN_MASK) + pte_index(address);
}

void set_ptes(mm_struct*, unsigned long, pte_t* ptep, pte_t pte, unsigned int nr)
{
    pte = set_pte_filter(pte);
    // A fault maps one page: stored at once, without the loop's set-up.
    if (likely(nr == 1)) {
        *ptep = pte;
        return;
    }
    for (unsigned int i = 0; i < nr; ++i)
        ptep[i] = pte + (pte_t(i) << PTE_RPN_SHIFT);
}

int ptep_set_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int dirty)
{
    if (!dirty && !(entry & _PAGE_EXEC) && current_fault_is_exec()) {
        folio* f = reinterpret_cast<folio*>(maybe_pte_to_folio(entry));
        if (f && !page_flag(&f->pg, PG_arch_1))
            folio_make_icache_clean(f);
        entry |= _PAGE_EXEC;
    }
    if (*ptep == entry)
        return 0;
    *ptep |= entry & (_PAGE_RW | _PAGE_DIRTY | _PAGE_EXEC | _PAGE_ACCESSED);
    flush_tlb_page(vma, address);
    return 1;
}

pte_t vm_get_page_prot(unsigned long vm_flags)
{
    return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

pte_t phys_mem_access_prot(file* f, unsigned long pfn, unsigned long size, pte_t prot)
{
    using hook = pte_t (*)(file*, unsigned long, unsigned long, pte_t);
    if (ppc_md.phys_mem_access_prot)
        return reinterpret_cast<hook>(ppc_md.phys_mem_access_prot)(f, pfn, size, prot);
    if (!memblock_is_memory(phys_addr_t(pfn << PAGE_SHIFT)))
        prot = (prot & ~_PAGE_CACHE_CTL) | _PAGE_NO_CACHE | _PAGE_GUARDED;
    return prot;
}

page* maybe_pte_to_folio(pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (!pfn_valid(pfn))
        return nullptr;
    page* p = pfn_to_page(pfn);
    if (PageReserved(p))
        return nullptr;
    return compound_head(p);
}

bool copy_from_kernel_nofault_allowed(const void* unsafe_src, size_t)
{
    return reinterpret_cast<unsigned long>(unsafe_src) >= PAGE_OFFSET;
}

phys_addr_t vmalloc_to_phys(void* addr)
{
    unsigned long va = reinterpret_cast<unsigned long>(addr);
    pte_t* ptep = kernel_pte(va);
    BUG_ON(!ptep || !(*ptep & _PAGE_PRESENT));
    return phys_addr_t((*ptep & PTE_RPN_MASK) | (va & ~PAGE_MASK));
}

__init pte_t* early_pte_alloc_kernel(pgd_t* pmdp, unsigned long va)
{
    if (!*pmdp) {
        void* table = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
        if (!table)
            panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "early_alloc_pgtable", PAGE_SIZE, PAGE_SIZE);
        *pmdp = pgd_t(reinterpret_cast<unsigned long>(table));
    }
    return reinterpret_cast<pte_t*>(*pmdp & PTE_RPN_MASK) + pte_index(va);
}

int map_kernel_page(unsigned long va, phys_addr_t pa, pte_t prot)
{
    pgd_t* pmdp = kernel_pgd_entry(va);
    pte_t* ptep = slab_is_available() ? pte_alloc_kernel(pmdp, va) : early_pte_alloc_kernel(pmdp, va);
    if (!ptep)
        return -ENOMEM;
    BUG_ON((*ptep & _PAGE_PRESENT) && prot);
    set_ptes(&init_mm, va, ptep, pte_t(pa & PTE_RPN_MASK) | prot, 1);
    return 0;
}

void unmap_kernel_page(unsigned long va)
{
    pte_t* ptep = kernel_pte(va);
    if (ptep)
        *ptep = 0;
    flush_tlb_kernel_range(va, va + PAGE_SIZE);
}

int change_page_attr(pte_t* ptep, unsigned long addr, void* data)
{
    long action = reinterpret_cast<long>(data);
    pte_t pte = *ptep;
    switch (action) {
    case SET_MEMORY_RO: pte &= ~_PAGE_RW; break;
    case SET_MEMORY_RW: pte |= _PAGE_RW | _PAGE_DIRTY; break;
    case SET_MEMORY_NX: pte &= ~_PAGE_EXEC; break;
    case SET_MEMORY_X: pte |= _PAGE_EXEC; break;
    case SET_MEMORY_NP: pte &= ~_PAGE_PRESENT; break;
    case SET_MEMORY_P: pte |= _PAGE_PRESENT; break;
    default: WARN_ON_ONCE(1); break;
    }
    *ptep = pte;
    flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
    return 0;
}

// Applies the action to every existing entry of the range, skipping holes;
// returns the first non-zero result.
int change_memory_attr(unsigned long addr, int numpages, long action)
{
    if (numpages <= 0)
        return 0;
    unsigned long start = addr & PAGE_MASK;
    for (unsigned long va = start; va - start < (unsigned long)numpages * PAGE_SIZE; va += PAGE_SIZE) {
        pte_t* ptep = kernel_pte(va);
        if (!ptep || !*ptep)
            continue;
        int ret = change_page_attr(ptep, va, reinterpret_cast<void*>(action));
        if (ret)
            return ret;
    }
    return 0;
}

// The text lies in CAM entries on these boards; those are re-programmed.
void mark_rodata_ro() { mmu_mark_rodata_ro(); }

void mark_initmem_nx() { mmu_mark_initmem_nx(); }

}  // namespace orvek
