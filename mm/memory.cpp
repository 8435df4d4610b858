// User page tables below the VMA level: PTE-table allocation, the test of
// whether a PTE maps an ordinary page, the copy of a VMA's tables into a
// fork child, the zaps that clear PTEs through a TLB gather, the release of
// tables no VMA needs any more, and the report of corrupt entries.
//
// The tables have two levels: a root of 1024 entries of 4 MiB, each 0, the
// kernel address of a PTE table, or bad (any of its low 12 bits set), and PTE
// tables of 1024 entries of 4 KiB.
#include <orvek/arch/barrier.h>
#include <orvek/arch/mmu_context.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/pte.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/stacktrace.h>
#include <orvek/swap.h>
#include <orvek/tlb.h>
#include <orvek/wait.h>

#include "vma_internal.h"

namespace orvek {

unsigned long highest_memmap_pfn;
bad_pte_ratelimit bad_pte_state;

namespace {

// vm_normal_page for an entry that is special or whose frame has no page
// record: the special mappings' own pages, the zero page, or a report.
[[gnu::noinline]] page* special_or_bad_page(vm_area_struct* vma, unsigned long addr, pte_t pte)
{
    if (pte & _PAGE_SPECIAL) {
        if (vma->vm_ops && vma->vm_ops->find_special_page)
            return vma->vm_ops->find_special_page(vma, addr);
        if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
            return nullptr;
        if (is_zero_pfn(pte_pfn(pte)))
            return nullptr;
    }
    print_bad_pte(vma, addr, pte, nullptr);
    return nullptr;
}

// vm_normal_page, in line in the per-PTE loops of the fork copy and the
// zap: an entry that is not special and whose frame has a page record
// gives that record; every other entry is looked at out of line.
[[gnu::always_inline]] inline page* pte_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte)
{
    const unsigned long pfn = pte_pfn(pte);
    if (likely(!(pte & _PAGE_SPECIAL) && pfn <= highest_memmap_pfn))
        return pfn_to_page(pfn);
    return special_or_bad_page(vma, addr, pte);
}

constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);

inline pgd_t* pgd_offset(mm_struct* mm, unsigned long addr) { return &mm->pgd[pgd_index(addr)]; }
inline bool pmd_none(pgd_t v) { return v == 0; }

inline bool pte_dirty(pte_t pte) { return pte & _PAGE_DIRTY; }
inline bool pte_young(pte_t pte) { return pte & _PAGE_ACCESSED; }

// The counter a mapping of a page that is not anonymous belongs to.
inline int mm_counter_file(page* pg)
{
    return page_flag(compound_head(pg), PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

// The counter a page's mapping belongs to.
int mm_counter(page* pg)
{
    if (PageAnon(pg))
        return MM_ANONPAGES;
    return mm_counter_file(pg);
}

void add_mm_rss_vec(mm_struct* mm, int* rss)
{
    for (int i = 0; i < NR_MM_COUNTERS; ++i)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
}

// ---- Copy at fork ----

enum class copy_result { done, need_page, again };

struct copy_state {
    vm_area_struct* dst_vma;
    vm_area_struct* src_vma;
    int rss[NR_MM_COUNTERS];
    page* prealloc;
    fork_wp_state* wp;
};

// The parent's PTE of addr has just lost its write permission: the
// translation the TLB may hold for it, writable, goes now, or with the flush
// of the whole address space once there are too many.
void fork_wp_invalidate(copy_state* cs, unsigned long addr)
{
    fork_wp_state* wp = cs->wp;
    if (wp->flush_mm)
        return;
    if (++wp->pages > fork_wp_state::FORK_WP_PAGE_FLUSHES) {
        wp->flush_mm = true;
        return;
    }
    flush_tlb_page(cs->src_vma, addr);
}

// Copies a pinned exclusive page into the preallocated page for the child.
void copy_present_page(copy_state* cs, pte_t* dst_pte, unsigned long addr, page* src)
{
    page* np = cs->prealloc;
    cs->prealloc = nullptr;
    copy_user_page(page_address(np), page_address(src), addr, np);
    set_page_flag(np, PG_uptodate);
    folio_add_new_anon_rmap(page_folio(np), cs->dst_vma, addr);
    folio_add_lru_vma(page_folio(np), cs->dst_vma);
    cs->rss[MM_ANONPAGES]++;
    pte_t pte = pfn_pte(page_to_pfn(np), cs->dst_vma->vm_page_prot) | _PAGE_DIRTY;
    if (cs->dst_vma->vm_flags & VM_WRITE)
        pte |= _PAGE_RW;
    *dst_pte = pte;
}

copy_result copy_present_pte(copy_state* cs, pte_t* dst_pte, pte_t* src_pte, unsigned long addr)
{
    vm_area_struct* src_vma = cs->src_vma;
    mm_struct* src_mm = src_vma->vm_mm;
    unsigned long vm_flags = src_vma->vm_flags;
    pte_t pte = *src_pte;
    page* pg = pte_normal_page(src_vma, addr, pte);
    if (pg && PageAnon(pg)) {
        folio* f = page_folio(pg);
        get_page(pg);
        if (PageAnonExclusive(pg)) {
            if (test_bit(MMF_HAS_PINNED, &src_mm->mm_flags) && folio_maybe_dma_pinned(f)) {
                put_page(pg);
                if (!cs->prealloc)
                    return copy_result::need_page;
                copy_present_page(cs, dst_pte, addr, pg);
                return copy_result::done;
            }
            ClearPageAnonExclusive(pg);
        }
        atomic_inc(&pg->_mapcount);
        cs->rss[MM_ANONPAGES]++;
    } else if (pg) {
        get_page(pg);
        atomic_inc(&pg->_mapcount);
        cs->rss[mm_counter(pg)]++;
    }
    if (is_cow_mapping(vm_flags) && pte_write(pte)) {
        *src_pte &= ~_PAGE_RW;
        pte &= ~_PAGE_RW;
        fork_wp_invalidate(cs, addr);
    }
    if (vm_flags & VM_SHARED)
        pte &= ~_PAGE_DIRTY;
    pte &= ~_PAGE_ACCESSED;
    *dst_pte = pte;
    return copy_result::done;
}

void copy_nonpresent_pte(copy_state* cs, pte_t* dst_pte, pte_t* src_pte)
{
    pte_t pte = *src_pte;
    unsigned type = swp_type(pte);
    if (type >= SWP_MIGRATION_READ && type <= SWP_MIGRATION_WRITE) {
        unsigned long pfn = swp_offset(pte) & 0xfffff;
        if (pfn_valid(pfn))
            cs->rss[mm_counter(pfn_to_page(pfn))]++;
        if (is_cow_mapping(cs->src_vma->vm_flags) && type != SWP_MIGRATION_READ) {
            pte = swp_entry_pte(SWP_MIGRATION_READ, swp_offset(pte));
            *src_pte = pte;
        }
        *dst_pte = pte;
    } else if (type == SWP_PTE_MARKER) {
        if (swp_offset(pte) & PTE_MARKER_POISONED)
            *dst_pte = swp_entry_pte(SWP_PTE_MARKER, PTE_MARKER_POISONED);
    }
}

int copy_pte_range(copy_state* cs, pgd_t* dst_pmd, pgd_t* src_pmd, unsigned long addr, unsigned long end)
{
    mm_struct* dst_mm = cs->dst_vma->vm_mm;
    mm_struct* src_mm = cs->src_vma->vm_mm;
    int ret = 0;
again:
    if (pmd_none(*dst_pmd) && __pte_alloc(dst_mm, dst_pmd))
        return -ENOMEM;
    for (int& r : cs->rss)
        r = 0;
    {
        spinlock_t* dst_ptl;
        pte_t* dst_pte = __pte_offset_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
        if (!dst_pte)
            return -ENOMEM;
        pte_t* src_pte = __pte_offset_map(src_pmd, addr, nullptr);
        if (!src_pte) {
            pte_unmap_unlock(dst_pte, dst_ptl);
            return 0;
        }
        int progress = 0;
        copy_result result = copy_result::done;
        // Empty entries are stepped over by the source pointer alone; the
        // address and the destination entry are worked out from its place
        // when they are needed (and for a restart).
        pte_t* const src_start = src_pte;
        pte_t* const dst_start = dst_pte;
        pte_t* const src_end = src_pte + ((end - addr) >> PAGE_SHIFT);
        const unsigned long first = addr;
        for (; src_pte != src_end; src_pte++) {
            // Pause for a pending reschedule every 32 units of work.
            if (progress >= 32) {
                progress = 0;
                if (need_resched()) {
                    result = copy_result::again;
                    break;
                }
            }
            if (pte_none(*src_pte)) {
                progress++;
                continue;
            }
            dst_pte = dst_start + (src_pte - src_start);
            if (!pte_present(*src_pte)) {
                copy_nonpresent_pte(cs, dst_pte, src_pte);
                progress += 8;
                continue;
            }
            const unsigned long at = first + static_cast<unsigned long>(src_pte - src_start) * PAGE_SIZE;
            result = copy_present_pte(cs, dst_pte, src_pte, at);
            if (result != copy_result::done)
                break;
            progress += 8;
        }
        addr = first + static_cast<unsigned long>(src_pte - src_start) * PAGE_SIZE;
        dst_pte = dst_start + (src_pte - src_start);
        add_mm_rss_vec(dst_mm, cs->rss);
        pte_unmap_unlock(dst_pte, dst_ptl);
        (void)src_mm;
        cond_resched();
        if (result == copy_result::need_page) {
            cs->prealloc = alloc_page(GFP_HIGHUSER_MOVABLE);
            if (!cs->prealloc)
                return -ENOMEM;
            goto again;
        }
        if (result == copy_result::again)
            goto again;
    }
    return ret;
}

// ---- Zap ----

unsigned long zap_pte_range(mmu_gather* tlb, vm_area_struct* vma, pgd_t* pmd, unsigned long addr,
                            unsigned long end, zap_details* details)
{
    mm_struct* mm = tlb->mm;
    bool force_flush = false;
    int rss[NR_MM_COUNTERS] = {};
    bool keep_anon = details && !details->even_cows;
    tlb_change_page_size(tlb, PAGE_SIZE);
    spinlock_t* ptl;
    pte_t* start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return addr;
    // The VMA's read-ahead hints and its file's no-reuse mode, the same for
    // the whole range: a young file page is marked accessed only without
    // them.
    const bool mark_young = !(vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) &&
                            !(vma->vm_file && (vma->vm_file->f_mode & FMODE_NOREUSE));
    // The gather's flush range grows by each present entry cleared. The
    // addresses rise through the loop, so the growth is that of one range
    // from the first such entry to the end of the last, added once after the
    // loop (flush_end 0: none cleared).
    unsigned long flush_start = ~0ul, flush_end = 0;
    // Empty entries are stepped over by the table pointer alone; the address
    // of an entry is worked out from its place when it is not empty.
    const unsigned long first = addr;
    pte_t* const end_pte = start_pte + ((end - addr) >> PAGE_SHIFT);
    for (pte_t* pte = start_pte;; pte++) {
        if (pte == end_pte) {
            addr = end;
            break;
        }
        pte_t ptent = *pte;
        if (pte_none(ptent))
            continue;
        addr = first + static_cast<unsigned long>(pte - start_pte) * PAGE_SIZE;
        if (need_resched())
            break;
        if (pte_present(ptent)) {
            page* pg = pte_normal_page(vma, addr, ptent);
            // Read once: nothing below changes whether a mapped page is
            // anonymous.
            const bool anon = pg && PageAnon(pg);
            if (keep_anon && anon)
                continue;
            *pte = 0;
            if (addr < flush_start)
                flush_start = addr;
            flush_end = addr + PAGE_SIZE;
            if (!pg)
                continue;
            if (!anon) {
                if (pte_dirty(ptent))
                    set_page_dirty(pg);
                if (pte_young(ptent) && mark_young)
                    folio_mark_accessed(page_folio(pg));
            }
            rss[anon ? MM_ANONPAGES : mm_counter_file(pg)]--;
            page_remove_rmap(pg, vma, false);
            if (atomic_read(&pg->_mapcount) < -1)
                print_bad_pte(vma, addr, ptent, pg);
            if (__tlb_remove_page_size(tlb, pg, PAGE_SIZE)) {
                force_flush = true;
                addr += PAGE_SIZE;
                break;
            }
            continue;
        }
        unsigned type = swp_type(ptent);
        if (type <= 27) {
            if (keep_anon)
                continue;
            rss[MM_SWAPENTS]--;
            print_bad_pte(vma, addr, ptent, nullptr);
        } else if (type <= SWP_MIGRATION_WRITE) {
            unsigned long pfn = swp_offset(ptent) & 0xfffff;
            page* pg = pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
            if (pg && keep_anon && PageAnon(pg))
                continue;
            if (pg)
                rss[mm_counter(pg)]--;
        } else if (swp_offset(ptent) & PTE_MARKER_POISONED) {
            if (keep_anon)
                continue;
        } else {
            WARN_ON_ONCE(1);
        }
        *pte = 0;
    }
    if (flush_end) {
        __tlb_adjust_range(tlb, flush_start, flush_end - flush_start);
        tlb->cleared_ptes = 1;
    }
    add_mm_rss_vec(mm, rss);
    if (force_flush) {
        tlb_flush_mmu_tlbonly(tlb);
        pte_unmap_unlock(start_pte, ptl);
        tlb_flush_mmu(tlb);
    } else {
        pte_unmap_unlock(start_pte, ptl);
    }
    return addr;
}

}  // namespace

// ---- Tables ----

constinit spinlock_t pte_table_lock = {};

void pmd_install(mm_struct* mm, pgd_t* pmd, unsigned long** pte)
{
    spinlock_t* ptl = pte_lockptr(mm);
    spin_guard guard(ptl);
    if (pmd_none(*pmd)) {
        atomic_add(PAGE_SIZE, &mm->pgtables_bytes);
        wmb();
        *pmd = pgd_t(reinterpret_cast<uintptr_t>(*pte));
        *pte = nullptr;
    }
}

int __pte_alloc(mm_struct* mm, pgd_t* pmd)
{
    unsigned long* table = pte_fragment_alloc(mm, 0);
    if (!table)
        return -ENOMEM;
    pmd_install(mm, pmd, &table);
    if (table)
        pte_fragment_free(table, 0);
    return 0;
}

int __pte_alloc_kernel(pgd_t* pmd)
{
    unsigned long* table = pte_fragment_alloc(&init_mm, 1);
    if (!table)
        return -ENOMEM;
    if (pmd_none(*pmd)) {
        wmb();
        *pmd = pgd_t(reinterpret_cast<uintptr_t>(table));
        table = nullptr;
    }
    if (table)
        pte_fragment_free(table, 1);
    return 0;
}

page* vm_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte) { return pte_normal_page(vma, addr, pte); }

folio* vm_normal_folio(vm_area_struct* vma, unsigned long addr, pte_t pte)
{
    page* pg = vm_normal_page(vma, addr, pte);
    return pg ? page_folio(pg) : nullptr;
}

int copy_page_range(vm_area_struct* dst_vma, vm_area_struct* src_vma, fork_wp_state* wp)
{
    // Pages faults can refill are left to faults in the child.
    if (!(src_vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !src_vma->anon_vma)
        return 0;
    mm_struct* src_mm = src_vma->vm_mm;
    mm_struct* dst_mm = dst_vma->vm_mm;
    bool cow = is_cow_mapping(src_vma->vm_flags);
    if (cow)
        write_seqcount_begin(&src_mm->wp_seq);
    copy_state cs = {dst_vma, src_vma, {}, nullptr, wp};
    int ret = 0;
    unsigned long addr = src_vma->vm_start, end = src_vma->vm_end;
    do {
        pgd_t* src_pmd = pgd_offset(src_mm, addr);
        if (pmd_none(*src_pmd))
            continue;
        if (pgd_bad(*src_pmd)) {
            pmd_clear_bad(src_pmd);
            wp->flush_mm = true;
            continue;
        }
        if (copy_pte_range(&cs, pgd_offset(dst_mm, addr), src_pmd, addr, pgd_addr_end(addr, end))) {
            ret = -ENOMEM;
            break;
        }
    } while (addr = pgd_addr_end(addr, end), addr != end);
    if (cs.prealloc)
        put_page(cs.prealloc);
    if (cow)
        write_seqcount_end(&src_mm->wp_seq);
    return ret;
}

void unmap_page_range(mmu_gather* tlb, vm_area_struct* vma, unsigned long addr, unsigned long end,
                      zap_details* details)
{
    BUG_ON(addr >= end);
    tlb_start_vma(tlb, vma);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t* pmd = pgd_offset(vma->vm_mm, addr);
        unsigned long a = addr;
        while (!pmd_none(*pmd)) {
            a = zap_pte_range(tlb, vma, pmd, a, next, details);
            if (a == next)
                break;
            cond_resched();
        }
        cond_resched();
        addr = next;
    } while (addr != end);
    tlb_end_vma(tlb, vma);
}

namespace {

void unmap_single_vma(mmu_gather* tlb, vm_area_struct* vma, unsigned long start_addr, unsigned long end_addr,
                      zap_details* details)
{
    unsigned long start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
    unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
    if (start >= end)
        return;
    unmap_page_range(tlb, vma, start, end, details);
}

}  // namespace

void unmap_vmas(mmu_gather* tlb, vma_iterator* vmi, vm_area_struct* vma, unsigned long start_addr,
                unsigned long end_addr, unsigned long tree_end, bool)
{
    zap_details details = {nullptr, true};
    do {
        unmap_single_vma(tlb, vma, start_addr, end_addr, &details);
        vma = vma_find(vmi, tree_end);
    } while (vma);
}

namespace {

struct unmap_all_state {
    mmu_gather* tlb;
    zap_details details;
};

void unmap_visited_vma(void* entry, void* data)
{
    auto* st = static_cast<unmap_all_state*>(data);
    unmap_single_vma(st->tlb, static_cast<vm_area_struct*>(entry), 0, ULONG_MAX, &st->details);
}

}  // namespace

void unmap_all_vmas(mmu_gather* tlb, mm_struct* mm)
{
    unmap_all_state st = {tlb, {nullptr, true}};
    mt_visit_entries(&mm->vma_tree, unmap_visited_vma, &st);
}

void zap_page_range_single(vm_area_struct* vma, unsigned long address, unsigned long size, zap_details* details)
{
    mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm);
    update_hiwater_rss(vma->vm_mm);
    unmap_single_vma(&tlb, vma, address, address + size, details);
    tlb_finish_mmu(&tlb);
}

void free_pgd_range(mmu_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling)
{
    addr &= PGDIR_MASK;
    if (addr < floor) {
        addr += PGDIR_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PGDIR_MASK;
        if (!ceiling)
            return;
    }
    if (end - 1 > ceiling - 1)
        end -= PGDIR_SIZE;
    if (addr > end - 1)
        return;
    tlb_change_page_size(tlb, PAGE_SIZE);
    mm_struct* mm = tlb->mm;
    do {
        pgd_t* pmd = pgd_offset(mm, addr);
        if (pmd_none(*pmd))
            continue;
        if (pgd_bad(*pmd)) {
            pmd_clear_bad(pmd);
            continue;
        }
        pte_t* table = pmd_table(*pmd);
        *pmd = 0;
        pte_free_tlb(tlb, addr);
        tlb_remove_table(tlb, table);
        atomic_sub(PAGE_SIZE, &mm->pgtables_bytes);
    } while (addr = pgd_addr_end(addr, end), addr != end);
}

void free_pgtables(mmu_gather* tlb, vma_iterator* vmi, vm_area_struct* vma, unsigned long floor,
                   unsigned long ceiling, bool)
{
    do {
        unsigned long addr = vma->vm_start;
        vm_area_struct* next = vma_find(vmi, ceiling);
        unlink_anon_vmas(vma);
        unlink_file_vma(vma);
        // Neighbours up to 4 MiB apart share one call.
        while (next && next->vm_start <= vma->vm_end + PGDIR_SIZE) {
            vma = next;
            next = vma_find(vmi, ceiling);
            unlink_anon_vmas(vma);
            unlink_file_vma(vma);
        }
        free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        vma = next;
    } while (vma);
}

namespace {

// The VMAs of one free_pgd_range call: neighbours up to 4 MiB apart, from
// the start of the first to the end of the last.
struct free_all_state {
    mmu_gather* tlb;
    unsigned long addr;
    unsigned long end;
    bool pending;
};

void free_visited_vma(void* entry, void* data)
{
    auto* vma = static_cast<vm_area_struct*>(entry);
    auto* st = static_cast<free_all_state*>(data);
    if (st->pending && vma->vm_start > st->end + PGDIR_SIZE) {
        free_pgd_range(st->tlb, st->addr, st->end, 0, vma->vm_start);
        st->pending = false;
    }
    if (!st->pending) {
        st->addr = vma->vm_start;
        st->pending = true;
    }
    st->end = vma->vm_end;
    unlink_anon_vmas(vma);
    unlink_file_vma(vma);
}

}  // namespace

void free_all_pgtables(mmu_gather* tlb, mm_struct* mm)
{
    free_all_state st = {tlb, 0, 0, false};
    mt_visit_entries(&mm->vma_tree, free_visited_vma, &st);
    if (st.pending)
        free_pgd_range(tlb, st.addr, st.end, 0, 0);
}

// ---- Reports ----

void print_bad_pte(vm_area_struct* vma, unsigned long addr, pte_t pte, page* pg)
{
    bad_pte_ratelimit& st = bad_pte_state;
    // A burst of 60 reports, then quiet until a minute after the burst began.
    if (st.nr_shown == 60) {
        if (time_before(jiffies, st.resume)) {
            st.nr_unshown++;
            return;
        }
        if (st.nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", st.nr_unshown);
            st.nr_unshown = 0;
        }
        st.nr_shown = 0;
    }
    if (st.nr_shown++ == 0)
        st.resume = jiffies + 60 * HZ;
    pgd_t pmdval = vma->vm_mm && vma->vm_mm->pgd ? vma->vm_mm->pgd[pgd_index(addr)] : 0;
    address_space* mapping = file_mapping_of(vma->vm_file);
    unsigned long index = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
           static_cast<unsigned long long>(pte), static_cast<unsigned long long>(pmdval));
    if (pg)
        dump_page(pg, "bad pte");
    printk(KERN_ALERT "addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", reinterpret_cast<void*>(addr),
           vma->vm_flags, static_cast<void*>(vma->anon_vma), static_cast<void*>(mapping), index);
    printk(KERN_ALERT "file:%pD fault:%ps mmap:%ps read_folio:%ps\n", static_cast<void*>(vma->vm_file),
           vma->vm_ops ? reinterpret_cast<void*>(vma->vm_ops->fault) : nullptr,
           vma->vm_file && vma->vm_file->f_op ? reinterpret_cast<void*>(vma->vm_file->f_op->mmap) : nullptr,
           mapping && mapping->ops ? reinterpret_cast<void*>(mapping->ops->read_folio) : nullptr);
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

}  // namespace orvek
