// vmalloc and vmap: virtually contiguous kernel memory made of pages that
// need not be physically contiguous. An area takes a range from the virtual
// address allocator (vmap_area.cpp), its pages from the page allocator, and
// entries in the kernel page table; vfree undoes it all, deferring to a work
// item when called from interrupt context.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/llist.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/timer.h>
#include <orvek/wait.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>
#include <orvek/arch/tlbflush.h>
#include "vmalloc_internal.h"

namespace orvek {

namespace {

inline bool PAGE_ALIGNED(unsigned long a) { return IS_ALIGNED(a, PAGE_SIZE); }

atomic_t nr_vmalloc_pages;
llist_head vfree_deferred_list;
void delayed_vfree_work(work_struct*);
DECLARE_WORK(vfree_deferred_work, delayed_vfree_work);

inline unsigned long vmalloc_end() { return ioremap_bot; }

// ---- The kernel page table ---------------------------------------------------

inline pte_t* pte_table(unsigned long addr) { return reinterpret_cast<pte_t*>(swapper_pg_dir[pgd_index(addr)]); }

pte_t* kernel_pte_alloc(unsigned long addr)
{
    u32* pgd = &swapper_pg_dir[pgd_index(addr)];
    if (!*pgd) {
        unsigned long table = get_zeroed_page(GFP_KERNEL);
        if (!table)
            return nullptr;
        *pgd = u32(table);
    }
    return reinterpret_cast<pte_t*>(*pgd) + pte_index(addr);
}

// A bad directory entry has low bits set: it is reported, cleared and
// skipped.
pte_t* kernel_pte_lookup(unsigned long addr)
{
    u32* pgd = &swapper_pg_dir[pgd_index(addr)];
    if (!*pgd)
        return nullptr;
    if (*pgd & ~PAGE_MASK) {
        pmd_clear_bad(pgd);
        return nullptr;
    }
    return pte_table(addr) + pte_index(addr);
}

void set_kernel_pte(unsigned long addr, pte_t* ptep, pte_t pte)
{
    *ptep = pte;
    arch_kernel_pte_changed(addr, pte);
}

int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, pte_t prot, page** pages)
{
    BUG_ON(addr >= end);
    for (unsigned i = 0; addr < end; addr += PAGE_SIZE, ++i) {
        pte_t* ptep = kernel_pte_alloc(addr);
        if (!ptep)
            return -ENOMEM;
        if (WARN_ON(*ptep))
            return -EBUSY;
        page* p = pages[i];
        if (WARN_ON(!p))
            return -ENOMEM;
        if (WARN_ON(!pfn_valid(page_to_pfn(p))))
            return -EINVAL;
        set_kernel_pte(addr, ptep, pfn_pte(page_to_pfn(p), prot));
    }
    return 0;
}

}  // namespace

void __vunmap_range_noflush(unsigned long start, unsigned long end)
{
    BUG_ON(start >= end);
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        pte_t* ptep = kernel_pte_lookup(addr);
        if (!ptep) {
            addr = ALIGN_DOWN(addr, 1ul << PGDIR_SHIFT) + (1ul << PGDIR_SHIFT) - PAGE_SIZE;
            if (addr + PAGE_SIZE < addr)
                break;
            continue;
        }
        if (*ptep) {
            WARN_ON(!(*ptep & _PAGE_PRESENT));
            set_kernel_pte(addr, ptep, 0);
        }
        // A voluntary preemption point after each 4 MiB slot.
        if (!((addr + PAGE_SIZE) & ((1ul << PGDIR_SHIFT) - 1)))
            cond_resched();
    }
}

int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pte_t prot, page** pages, unsigned page_shift)
{
    WARN_ON(page_shift < PAGE_SHIFT);
    return vmap_small_pages_range_noflush(addr, end, prot, pages);
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pte_t prot, page** pages, unsigned page_shift)
{
    return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys, pte_t prot)
{
    BUG_ON(addr >= end);
    for (; addr < end; addr += PAGE_SIZE, phys += PAGE_SIZE) {
        pte_t* ptep = kernel_pte_alloc(addr);
        if (!ptep)
            return -ENOMEM;
        BUG_ON(*ptep);
        set_kernel_pte(addr, ptep, pfn_pte(phys >> PAGE_SHIFT, prot));
    }
    return 0;
}

void vunmap_range(unsigned long addr, unsigned long end)
{
    __vunmap_range_noflush(addr, end);
    flush_tlb_kernel_range(addr, end);
}

page* vmalloc_to_page(const void* vmalloc_addr)
{
    unsigned long addr = reinterpret_cast<unsigned long>(vmalloc_addr);
    u32 pgd = swapper_pg_dir[pgd_index(addr)];
    if (!pgd)
        return nullptr;
    if (WARN_ON_ONCE(pgd & 0xfff))
        return nullptr;
    pte_t pte = pte_table(addr)[pte_index(addr)];
    if (!(pte & _PAGE_PRESENT))
        return nullptr;
    return pfn_to_page(pte_pfn(pte));
}

unsigned long vmalloc_to_pfn(const void* addr) { return page_to_pfn(vmalloc_to_page(addr)); }

unsigned long vmalloc_nr_pages() { return unsigned(atomic_read(&nr_vmalloc_pages)); }

// ---- Areas ----------------------------------------------------------------------

namespace {

vm_struct* __get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
                              unsigned long end, int node, gfp_t gfp, const void* caller)
{
    BUG_ON(in_interrupt());
    size = PAGE_ALIGN(size);
    if (!size)
        return nullptr;
    if (flags & AREA_IOREMAP)
        align = 1ul << clamp(unsigned(fls(unsigned(size - 1))), PAGE_SHIFT, 19u);
    auto* area = static_cast<vm_struct*>(kzalloc_node(sizeof(vm_struct), gfp & GFP_VMAP_RECLAIM_MASK, node));
    if (!area)
        return nullptr;
    if (!(flags & AREA_NO_GUARD))
        size += PAGE_SIZE;
    vmap_area* va = alloc_vmap_area(size, align, start, end, node, gfp, 0);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    area->flags = flags;
    area->addr = reinterpret_cast<void*>(va->first_addr);
    area->size = va->end_addr - va->first_addr;
    area->caller = caller;
    va->owner = area;
    return area;
}

}  // namespace

vm_struct* __get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start, unsigned long end,
                                const void* caller)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

vm_struct* get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, flags, vmalloc_window_start(), vmalloc_end(), NUMA_NO_NODE, GFP_KERNEL,
                              __builtin_return_address(0));
}

vm_struct* find_vm_area(const void* addr)
{
    vmap_area* va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
    return va ? va->owner : nullptr;
}

vm_struct* remove_vm_area(const void* addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    if (WARN(!PAGE_ALIGNED(a), "Trying to vfree() bad address (%p)\n", addr))
        return nullptr;
    // An area without a vm_struct (vm_map_ram's) stays where it is: its
    // owner still uses the range.
    vmap_area* va = find_vmap_area(a);
    if (!va || !va->owner)
        return nullptr;
    va = find_unlink_vmap_area(a);
    vm_struct* vm = va->owner;
    __vunmap_range_noflush(va->first_addr, va->end_addr);
    free_vmap_area_noflush(va);
    return vm;
}

void free_vm_area(vm_struct* area)
{
    vm_struct* ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

// ---- vfree ------------------------------------------------------------------------

namespace {

void delayed_vfree_work(work_struct*)
{
    llist_node* t = llist_del_all(&vfree_deferred_list);
    while (t) {
        llist_node* next = t->next;
        vfree(t);
        t = next;
    }
}

}  // namespace

void vfree_atomic(const void* addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    auto* node = static_cast<llist_node*>(const_cast<void*>(addr));
    if (llist_add(node, &vfree_deferred_list))
        schedule_work(&vfree_deferred_work);
}

void vfree(const void* addr)
{
    if (in_interrupt()) {
        vfree_atomic(addr);
        return;
    }
    BUG_ON(in_nmi());
    if (!addr)
        return;
    vm_struct* vm = remove_vm_area(addr);
    if (!vm) {
        pr_err("Trying to vfree() nonexistent vm area (%p)\n", addr);
        dump_stack();
        return;
    }
    if (vm->flags & AREA_FLUSH_RESET_PERMS) {
        unsigned long start = ~0ul, end = 0;
        bool flush = false;
        for (unsigned i = 0; i < vm->nr_pages; ++i) {
            unsigned long a = reinterpret_cast<unsigned long>(page_address(vm->pages[i]));
            start = min(start, a);
            end = max(end, a + PAGE_SIZE);
            flush = true;
        }
        _vm_unmap_aliases(start, end, flush);
    }
    for (unsigned i = 0; i < vm->nr_pages; ++i) {
        BUG_ON(!vm->pages[i]);
        __free_pages(vm->pages[i], 0);
        cond_resched();
    }
    if (!(vm->flags & AREA_MAP_PUT_PAGES))
        atomic_sub(int(vm->nr_pages), &nr_vmalloc_pages);
    kvfree(vm->pages);
    kfree(vm);
}

// ---- vmalloc ------------------------------------------------------------------------

namespace {

unsigned vm_area_alloc_pages(gfp_t gfp, int node, unsigned nr_pages, page** pages)
{
    unsigned nr_allocated = 0;
    gfp |= __GFP_NOWARN;
    if (node == NUMA_NO_NODE)
        node = 0;
    // In bulk first, at most 100 pages a call; the bulk call fills the
    // array's empty entries up to the length asked and returns how many
    // entries are filled.
    while (nr_allocated < nr_pages) {
        unsigned want = min(nr_pages - nr_allocated, 100u);
        unsigned filled = unsigned(__alloc_pages_bulk(gfp & ~__GFP_NOFAIL, node, nullptr, int(nr_allocated + want),
                                                      nullptr, pages));
        unsigned added = filled - nr_allocated;
        nr_allocated = filled;
        cond_resched();
        if (added < want)
            break;
    }
    while (nr_allocated < nr_pages) {
        if (!(gfp & __GFP_NOFAIL) && fatal_signal_pending(current))
            break;
        page* p = __alloc_pages(gfp, 0, node, nullptr);
        if (!p)
            break;
        pages[nr_allocated++] = p;
        cond_resched();
    }
    return nr_allocated;
}

void* __vmalloc_area_node(vm_struct* area, gfp_t gfp_mask, pte_t prot, int node)
{
    const gfp_t nested_gfp = (gfp_mask & GFP_VMAP_RECLAIM_MASK) | __GFP_ZERO;
    unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
    unsigned long size = get_vm_area_size(area);
    unsigned nr_small_pages = unsigned(size >> PAGE_SHIFT);
    unsigned long array_size = static_cast<unsigned long>(nr_small_pages) * sizeof(page*);
    if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
        gfp_mask |= __GFP_HIGHMEM;
    if (array_size > PAGE_SIZE)
        area->pages = static_cast<page**>(__vmalloc_node_range(array_size, 1, vmalloc_window_start(), vmalloc_end(),
                                                               nested_gfp, PAGE_KERNEL, 0, node, area->caller));
    else
        area->pages = static_cast<page**>(kmalloc_node(array_size, nested_gfp, node));
    if (!area->pages) {
        warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu",
                   nr_small_pages * PAGE_SIZE, array_size);
        free_vm_area(area);
        return nullptr;
    }
    area->nr_pages = vm_area_alloc_pages(gfp_mask & ~__GFP_HIGHMEM, node, nr_small_pages, area->pages);
    atomic_add(int(area->nr_pages), &nr_vmalloc_pages);
    if (area->nr_pages != nr_small_pages) {
        if (!fatal_signal_pending(current))
            warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocate pages",
                       area->nr_pages * PAGE_SIZE);
        vfree(area->addr);
        return nullptr;
    }
    // The page tables of the mapping are allocated with GFP_KERNEL; a request
    // that may not enter the file systems or start I/O maps inside the
    // matching scope.
    gfp_t fs_io = gfp_mask & (__GFP_FS | __GFP_IO);
    unsigned int scope = fs_io == __GFP_IO ? PF_MEMALLOC_NOFS : !fs_io ? PF_MEMALLOC_NOIO : 0;
    unsigned int scope_flags = scope ? memalloc_flags_save(scope) : 0;
    int ret;
    do {
        ret = vmap_pages_range_noflush(addr, addr + size, prot, area->pages, PAGE_SHIFT);
        if ((gfp_mask & __GFP_NOFAIL) && ret < 0) {
            // The entries written before the failure are cleared, or the
            // next attempt would find them in use.
            __vunmap_range_noflush(addr, addr + size);
            schedule_timeout_uninterruptible(1);
        }
    } while ((gfp_mask & __GFP_NOFAIL) && ret < 0);
    if (scope)
        memalloc_flags_restore(scope, scope_flags);
    if (ret < 0) {
        warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to map pages", area->nr_pages * PAGE_SIZE);
        vfree(area->addr);
        return nullptr;
    }
    if (gfp_mask & __GFP_ZERO)
        memset(area->addr, 0, size);
    return area->addr;
}

}  // namespace

void* __vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, pte_t prot, unsigned long vm_flags, int node, const void* caller)
{
    unsigned long real_size = size;
    if (WARN_ON_ONCE(!size))
        return nullptr;
    // In 64 bits: a size near 4 GiB would round up to no pages at all.
    if (u64(size) > u64(totalram_pages()) << PAGE_SHIFT) {
        warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, exceeds total pages", real_size);
        return nullptr;
    }
    vm_struct* area;
    for (;;) {
        area = __get_vm_area_node(real_size, align, AREA_ALLOC | AREA_UNINITIALIZED | vm_flags, start, end, node,
                                  gfp_mask, caller);
        if (area)
            break;
        bool nofail = bool(gfp_mask & __GFP_NOFAIL);
        warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", real_size,
                   nofail ? ". Retrying." : "");
        if (!nofail)
            return nullptr;
        schedule_timeout_uninterruptible(1);
    }
    void* addr = __vmalloc_area_node(area, gfp_mask, prot, node);
    if (!addr)
        return nullptr;
    area->flags &= ~AREA_UNINITIALIZED;
    return addr;
}

namespace {

void* vmalloc_wrap(unsigned long size, unsigned long align, gfp_t gfp, unsigned long flags, int node,
                   const void* caller)
{
    return __vmalloc_node_range(size, align, vmalloc_window_start(), vmalloc_end(), gfp, PAGE_KERNEL, flags, node,
                                caller);
}

}  // namespace

#define ORVEK_CALLER __builtin_return_address(0)

void* vmalloc(unsigned long size) { return vmalloc_wrap(size, 1, GFP_KERNEL, 0, NUMA_NO_NODE, ORVEK_CALLER); }
void* vzalloc(unsigned long size)
{
    return vmalloc_wrap(size, 1, GFP_KERNEL | __GFP_ZERO, 0, NUMA_NO_NODE, ORVEK_CALLER);
}
void* __vmalloc(unsigned long size, gfp_t gfp) { return vmalloc_wrap(size, 1, gfp, 0, NUMA_NO_NODE, ORVEK_CALLER); }
void* vmalloc_huge(unsigned long size, gfp_t gfp)
{
    return vmalloc_wrap(size, 1, gfp, AREA_ALLOW_HUGE, NUMA_NO_NODE, ORVEK_CALLER);
}
void* vmalloc_node(unsigned long size, int node) { return vmalloc_wrap(size, 1, GFP_KERNEL, 0, node, ORVEK_CALLER); }
void* vzalloc_node(unsigned long size, int node)
{
    return vmalloc_wrap(size, 1, GFP_KERNEL | __GFP_ZERO, 0, node, ORVEK_CALLER);
}
void* vmalloc_user(unsigned long size)
{
    return vmalloc_wrap(size, PAGE_SIZE, GFP_KERNEL | __GFP_ZERO, AREA_USERMAP, NUMA_NO_NODE, ORVEK_CALLER);
}
void* vmalloc_32(unsigned long size)
{
    return vmalloc_wrap(size, 1, GFP_KERNEL | GFP_DMA32, 0, NUMA_NO_NODE, ORVEK_CALLER);
}
void* vmalloc_32_user(unsigned long size)
{
    return vmalloc_wrap(size, PAGE_SIZE, GFP_KERNEL | __GFP_ZERO | GFP_DMA32, AREA_USERMAP, NUMA_NO_NODE,
                        ORVEK_CALLER);
}
void* vmalloc_node_flags(unsigned long size, gfp_t flags, int node)
{
    return vmalloc_wrap(size, 1, flags, AREA_ALLOW_HUGE, node, ORVEK_CALLER);
}

// ---- vmap and vm_map_ram -------------------------------------------------------------

void* vmap(page** pages, unsigned count, unsigned long flags, pte_t prot)
{
    if (WARN_ON_ONCE(flags & AREA_FLUSH_RESET_PERMS))
        return nullptr;
    if (WARN_ON_ONCE(flags & AREA_NO_GUARD))
        flags &= ~AREA_NO_GUARD;
    if (count > totalram_pages())
        return nullptr;
    unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    vm_struct* area = __get_vm_area_node(size, 1, flags, vmalloc_window_start(), vmalloc_end(), NUMA_NO_NODE,
                                         GFP_KERNEL, ORVEK_CALLER);
    if (!area)
        return nullptr;
    unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
    if (vmap_pages_range_noflush(addr, addr + size, prot, pages, PAGE_SHIFT) < 0) {
        vunmap(area->addr);
        return nullptr;
    }
    if (flags & AREA_MAP_PUT_PAGES) {
        area->pages = pages;
        area->nr_pages = count;
    }
    return area->addr;
}

void vunmap(const void* addr)
{
    BUG_ON(in_interrupt());
    if (!addr)
        return;
    vm_struct* vm = remove_vm_area(addr);
    if (!vm) {
        pr_err("Trying to vunmap() nonexistent vm area (%p)\n", addr);
        dump_stack();
        return;
    }
    kfree(vm);
}

void* vm_map_ram(page** pages, unsigned count, int node)
{
    if (WARN_ON(!count))
        return nullptr;
    unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    unsigned long addr;
    if (count <= VMAP_MAX_ALLOC) {
        void* mem = vb_alloc(size, GFP_KERNEL);
        if (IS_ERR(mem))
            return nullptr;
        addr = reinterpret_cast<unsigned long>(mem);
    } else {
        vmap_area* va = alloc_vmap_area(size, PAGE_SIZE, vmalloc_window_start(), vmalloc_end(), node, GFP_KERNEL,
                                        VA_MAP_RAM);
        if (IS_ERR(va))
            return nullptr;
        addr = va->first_addr;
    }
    if (vmap_pages_range_noflush(addr, addr + size, PAGE_KERNEL, pages, PAGE_SHIFT) < 0) {
        vm_unmap_ram(reinterpret_cast<void*>(addr), count);
        return nullptr;
    }
    return reinterpret_cast<void*>(addr);
}

void vm_unmap_ram(const void* mem, unsigned count)
{
    unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
    unsigned long addr = reinterpret_cast<unsigned long>(mem);
    BUG_ON(!addr);
    BUG_ON(addr < vmalloc_window_start() || addr > vmalloc_end());
    BUG_ON(!PAGE_ALIGNED(addr));
    if (count <= VMAP_MAX_ALLOC) {
        vb_free(addr, size);
        return;
    }
    vmap_area* va = find_unlink_vmap_area(addr);
    if (WARN_ON_ONCE(!va))
        return;
    __vunmap_range_noflush(va->first_addr, va->end_addr);
    free_vmap_area_noflush(va);
}

// ---- Early areas ------------------------------------------------------------------------

vm_struct* vmlist;

void vm_area_add_early(vm_struct* vm)
{
    BUG_ON(vmap_is_ready());
    vm_struct** p;
    vm_struct* tmp;
    unsigned long addr = reinterpret_cast<unsigned long>(vm->addr);
    // Above the window's end lie the early remappings and the fixed mappings.
    BUG_ON(vm->size > vmalloc_end() || addr > vmalloc_end() - vm->size);
    for (p = &vmlist; (tmp = *p); p = &tmp->next) {
        unsigned long taddr = reinterpret_cast<unsigned long>(tmp->addr);
        if (taddr >= addr) {
            BUG_ON(taddr < addr + vm->size);
            break;
        }
        BUG_ON(taddr + tmp->size > addr);
    }
    vm->next = *p;
    *p = vm;
}

void vm_area_register_early(vm_struct* vm, size_t align)
{
    BUG_ON(vmap_is_ready());
    unsigned long addr = ALIGN(vmalloc_window_start(), align);
    vm_struct** p;
    vm_struct* cur;
    for (p = &vmlist; (cur = *p); p = &cur->next) {
        unsigned long caddr = reinterpret_cast<unsigned long>(cur->addr);
        if (caddr >= addr && caddr - addr >= vm->size)
            break;
        addr = ALIGN(caddr + cur->size, align);
    }
    BUG_ON(addr > vmalloc_end() - vm->size);
    vm->addr = reinterpret_cast<void*>(addr);
    vm->next = *p;
    *p = vm;
}

// There is no /proc/vmallocinfo on this build.
int proc_vmalloc_init() { return 0; }
fs_initcall(proc_vmalloc_init);

// ---- Reports ----------------------------------------------------------------------------

bool vmalloc_dump_obj(void* object)
{
    unsigned long addr = PAGE_ALIGN(reinterpret_cast<unsigned long>(object));
    vmap_area* va = find_vmap_area(addr);
    if (!va || !va->owner)
        return false;
    vm_struct* vm = va->owner;
    pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", vm->nr_pages,
            reinterpret_cast<unsigned long>(vm->addr), vm->caller);
    return true;
}

}  // namespace orvek
