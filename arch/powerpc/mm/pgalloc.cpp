// Page-table pages: the caches of tables by size, and the allocation and
// release of 4 KB table pages. One page holds exactly one table of 1024
// entries, so each page is a single fragment with a reference count of 1
// (kept in the page record's private word). User tables whose release must
// wait for lock-free walkers are freed after an RCU grace period.
#include <orvek/arch/cacheflush.h>
#include <orvek/arch/mmu_context.h>
#include <orvek/bug.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/vmstat.h>

namespace orvek {

kmem_cache* pgtable_cache[MAX_PGTABLE_INDEX_SIZE + 1];

namespace {

// Constructor n zeroes a table of 2^n pointers.
template <unsigned N>
void ctor(void* addr)
{
    memset(addr, 0, 4u << N);
}

using ctor_t = void (*)(void*);
constexpr ctor_t ctors[MAX_PGTABLE_INDEX_SIZE + 1] = {
    ctor<0>, ctor<1>, ctor<2>,  ctor<3>,  ctor<4>,  ctor<5>,  ctor<6>,  ctor<7>,
    ctor<8>, ctor<9>, ctor<10>, ctor<11>, ctor<12>, ctor<13>, ctor<14>, ctor<15>,
};

// The caches keep their name for their whole life.
char cache_names[MAX_PGTABLE_INDEX_SIZE + 1][16];

long& frag_refcount(page* pg) { return reinterpret_cast<long&>(pg->private_); }

void pte_free_now_page(page* pg)
{
    pg->page_type = ~0u;  // no longer a page-table page
    mod_node_page_state(&contig_page_data, NR_PAGETABLE, -1);
    __free_pages(pg, 0);
}

void pte_free_now(rcu_head* head)
{
    pte_free_now_page(reinterpret_cast<page*>(reinterpret_cast<char*>(head) - __builtin_offsetof(page, list)));
}

}  // namespace

void pgtable_cache_add(unsigned int shift)
{
    BUG_ON(shift > MAX_PGTABLE_INDEX_SIZE);
    if (pgtable_cache[shift])
        return;
    unsigned size = 4u << shift;
    unsigned align = size > 64 ? size : 64;
    snprintf(cache_names[shift], sizeof(cache_names[shift]), "pgtable-2^%d", int(shift));
    pgtable_cache[shift] = kmem_cache_create(cache_names[shift], size, align, 0, ctors[shift]);
    if (!pgtable_cache[shift])
        panic("Could not allocate pgtable cache for order %d\n", int(shift));
}

void pgtable_cache_init() { pgtable_cache_add(10); }

unsigned long* pte_fragment_alloc(mm_struct*, int kernel)
{
    gfp_t gfp = GFP_KERNEL | __GFP_ZERO | __GFP_COMP;
    if (!kernel)
        gfp |= __GFP_ACCOUNT;
    page* pg = alloc_page(gfp);
    if (!pg)
        return nullptr;
    if (!kernel) {
        pg->page_type = ~0u & ~PG_table;  // a page-table page
        mod_node_page_state(&contig_page_data, NR_PAGETABLE, 1);
    }
    frag_refcount(pg) = 1;
    return static_cast<unsigned long*>(page_address(pg));
}

void pte_fragment_free(unsigned long* table, int kernel)
{
    page* pg = virt_to_page(table);
    if (PageReserved(pg)) {
        // A table from the boot-time allocator goes to the page allocator.
        clear_page_flag(pg, PG_reserved);
        atomic_set(&pg->_refcount, 1);
        __free_pages(pg, 0);
        adjust_managed_page_count(pg, 1);
        return;
    }
    BUG_ON(frag_refcount(pg) <= 0);
    if (--frag_refcount(pg))
        return;
    if (kernel) {
        __free_pages(pg, 0);
    } else if (page_flag(pg, PG_active)) {
        clear_page_flag(pg, PG_active);
        call_rcu(reinterpret_cast<rcu_head*>(&pg->list), pte_free_now);
    } else {
        pte_free_now_page(pg);
    }
}


// A user address space's top-level table is one zeroed page, like its PTE
// tables; it holds user entries only, so nothing is copied from the kernel's.
pgd_t* pgd_alloc(mm_struct*)
{
    return reinterpret_cast<pgd_t*>(get_zeroed_page(GFP_KERNEL | __GFP_ACCOUNT));
}

void pgd_free(mm_struct*, pgd_t* pgd)
{
    if (pgd)
        free_page(reinterpret_cast<unsigned long>(pgd));
}

}  // namespace orvek
