// get_user_pages: references and pins on the pages behind user addresses,
// faulting them in as needed. A pin marks a page as possibly under DMA: on
// a small folio it adds GUP_PIN_COUNTING_BIAS to the reference count, on a
// large one it counts in the folio's own pin count, so fork and the COW
// reuse rules can tell pinned pages apart. A lockless fast path serves the
// current address space without the mmap lock.
#include <orvek/arch/mmu_context.h>
#include <orvek/arch/pgtable.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/migrate.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/wait.h>
#include <orvek/sched/mm.h>
#include <orvek/signal.h>
#include <orvek/stacktrace.h>
#include <orvek/swap.h>
#include <orvek/uaccess.h>
#include <orvek/vmstat.h>

#include "gup_internal.h"

namespace orvek {

namespace {

// Distance in bytes below a stack mapping within which gup_vma_lookup reports a failed lookup.
constexpr unsigned long STACK_REPORT_DISTANCE = 65536;
// Least time between two such reports, in jiffies.
constexpr unsigned long STACK_REPORT_INTERVAL = 360000;

bool is_zero_folio(folio* f) { return page_to_pfn(&f->pg) == zero_pfn; }

// A large folio's pin count changes in one atomic step: an unpin may come
// from I/O completion in interrupt context, in the middle of a pin here.
void folio_pincount_add(folio* f, int refs) { fetch_add(&folio_pincount(f), static_cast<unsigned long>(refs)); }

void node_stat_add(node_stat_item item, long n) { mod_node_page_state(&contig_page_data, item, n); }

// Drops refs references of the kind the flags name (the folio is freed with
// its last reference).
void gup_put_folio(folio* f, int refs, unsigned int flags)
{
    if (flags & FOLL_PIN) {
        // try_grab_folio takes nothing when it pins the zero folio, so there is nothing to give
        // back.
        if (is_zero_folio(f))
            return;
        // Undoes a pin by folio kind: a large folio loses refs from its pin count and as many
        // references, a small one refs times GUP_PIN_COUNTING_BIAS references. The multiplied refs
        // carries on into the code below.
        node_stat_add(NR_FOLL_PIN_RELEASED, refs);
        if (folio_test_large(f))
            folio_pincount_add(f, -refs);
        else
            refs *= GUP_PIN_COUNTING_BIAS;
    }
    // All but one reference go in a single step and the last through folio_put, which frees the
    // folio if it was the final one. Three pins on a small folio thus subtract 3 *
    // GUP_PIN_COUNTING_BIAS - 1 and then put one.
    if (refs > 1)
        atomic_sub(refs - 1, &f->pg._refcount);
    folio_put(f);
}

bool folio_is_longterm_pinnable(folio* f)
{
    // Memory in ZONE_MOVABLE has to stay migratable, which a long-term pin would prevent. The zero
    // folio is exempt wherever it lies.
    return is_zero_folio(f) || page_zonenum(&f->pg) != ZONE_MOVABLE;
}

bool gup_signal_pending(unsigned int flags)
{
    // A fatal signal stops the work in any case, other signals only when the caller asked for it
    // with FOLL_INTERRUPTIBLE.
    if (fatal_signal_pending(current))
        return true;
    return (flags & FOLL_INTERRUPTIBLE) && signal_pending(current);
}

// A read-only pin must not land on an anonymous page another process may
// still share: it is unshared first, so the pinned page stays the one the
// process sees.
bool gup_must_unshare(vm_area_struct* vma, unsigned int flags, page* pg)
{
    // Only a pin without FOLL_WRITE is concerned: a write goes through a writable entry or the
    // copy made by a write fault, and a plain reference gives no such promise.
    if ((flags & (FOLL_PIN | FOLL_WRITE)) != FOLL_PIN)
        return false;
    // A page that is not anonymous matters only for long-term pins in a private mapping, where a
    // later write would replace it by a copy. The fast path has no vma and passes null; it then
    // assumes the worst and leaves the page to the slow path.
    if (!PageAnon(pg))
        return (flags & FOLL_LONGTERM) && (!vma || is_cow_mapping(vma->vm_flags));
    return !PageAnonExclusive(pg);
}

// A forced write may follow a read-only entry only where the page is
// already this process's own copy in a private mapping.
bool can_follow_write_pte(pte_t pte, page* pg, vm_area_struct* vma, unsigned int flags)
{
    if (pte & _PAGE_RW)
        return true;
    if (!(flags & FOLL_FORCE))
        return false;
    // Shared mappings never allow a forced write through a read-only entry. Where the mapping has
    // VM_WRITE, an ordinary write fault can make the entry writable, so the exception is not
    // needed there either.
    if (vma->vm_flags & (VM_SHARED | VM_MAYSHARE))
        return false;
    if (!(vma->vm_flags & VM_MAYWRITE) || (vma->vm_flags & VM_WRITE))
        return false;
    return pg && PageAnon(pg) && PageAnonExclusive(pg);
}

page* no_page_table(vm_area_struct* vma, unsigned int flags)
{
    // For a dump, a hole that a fault would only fill with zeroes is reported as -EFAULT, so no
    // memory is allocated for it. Otherwise null tells __get_user_pages to fault the page in.
    if ((flags & FOLL_DUMP) && (vma_is_anonymous(vma) || !vma->vm_ops->fault))
        return ERR_PTR<page>(-EFAULT);
    return nullptr;
}

page* follow_page_pte(vm_area_struct* vma, unsigned long address, pgd_t* pmd, unsigned int flags)
{
    mm_struct* mm = vma->vm_mm;
    // The result is a page with its reference or pin taken, null for "fault it in", -EMLINK for
    // "unshare it first", -EEXIST for an entry without a usable page, or another error that ends
    // the walk.
    if (WARN_ON_ONCE((flags & (FOLL_PIN | FOLL_GET)) == (FOLL_PIN | FOLL_GET)))
        return ERR_PTR<page>(-EINVAL);
    spinlock_t* ptl;
    pte_t* ptep = __pte_offset_map_lock(mm, pmd, address, &ptl);
    if (!ptep)
        return no_page_table(vma, flags);
    pte_t pte = *ptep;
    if (!pte_present(pte)) {
        pte_unmap_unlock(ptep, ptl);
        // A non-empty entry that is not present, such as a swap entry, stands for real data, so it
        // is faulted in even for a dump.
        return pte_none(pte) ? no_page_table(vma, flags) : nullptr;
    }
    page* pg = vm_normal_page(vma, address, pte);
    if ((flags & FOLL_WRITE) && !can_follow_write_pte(pte, pg, vma, flags)) {
        // Null here makes the caller raise a write fault, which breaks copy-on-write or makes the
        // entry writable; the lookup is then repeated.
        pte_unmap_unlock(ptep, ptl);
        return nullptr;
    }
    if (!pg) {
        if (flags & FOLL_DUMP) {
            pte_unmap_unlock(ptep, ptl);
            return ERR_PTR<page>(-EFAULT);
        }
        // The zero page has no normal page but can still be handed out. Other such entries have no
        // page to return: they are marked accessed, and dirty for a write, and -EEXIST lets a
        // caller without a page array count them as done.
        if (is_zero_pfn(pte_pfn(pte))) {
            pg = pfn_to_page(pte_pfn(pte));
        } else {
            if (flags & FOLL_TOUCH) {
                pte_t want = pte | _PAGE_ACCESSED | ((flags & FOLL_WRITE) ? _PAGE_DIRTY : 0);
                if (want != pte)
                    ptep_set_access_flags(vma, address, ptep, want, (flags & FOLL_WRITE) != 0);
            }
            pte_unmap_unlock(ptep, ptl);
            return ERR_PTR<page>(-EEXIST);
        }
    }
    if (!(pte & _PAGE_RW) && gup_must_unshare(vma, flags, pg)) {
        pte_unmap_unlock(ptep, ptl);
        return ERR_PTR<page>(-EMLINK);
    }
    // The folio is grabbed while the page table lock is still held, so the entry cannot be cleared
    // and the page freed between the lookup and the reference.
    int ret = try_grab_folio(page_folio(pg), 1, flags);
    if (ret) {
        pte_unmap_unlock(ptep, ptl);
        return ERR_PTR<page>(ret);
    }
    if (flags & FOLL_TOUCH) {
        if ((flags & FOLL_WRITE) && !(pte & _PAGE_DIRTY) && !folio_test_dirty(page_folio(pg)))
            set_page_dirty(pg);
        mark_page_accessed(pg);
    }
    pte_unmap_unlock(ptep, ptl);
    return pg;
}

int vm_fault_to_errno(vm_fault_t ret, unsigned int foll_flags)
{
    if (ret & VM_FAULT_OOM)
        return -ENOMEM;
    // Callers that did not ask for FOLL_HWPOISON see a poisoned page as an ordinary -EFAULT.
    if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
        return (foll_flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
    if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
        return -EFAULT;
    return 0;
}

// 0: look the page up again; -EBUSY: the mmap lock was dropped (the loop
// ends without error); another error ends the loop.
int faultin_page(vm_area_struct* vma, unsigned long address, unsigned int flags, bool unshare, int* locked)
{
    if (flags & FOLL_NOFAULT)
        return -EFAULT;
    unsigned int fault_flags = 0;
    if (flags & FOLL_WRITE)
        fault_flags |= FAULT_FLAG_WRITE;
    if (flags & FOLL_REMOTE)
        fault_flags |= FAULT_FLAG_REMOTE;
    // Only a caller prepared to lose the mmap lock lets the fault drop it, and then the wait can
    // be ended by a fatal signal, or by others with FOLL_INTERRUPTIBLE.
    if (flags & FOLL_UNLOCKABLE) {
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
        if (flags & FOLL_INTERRUPTIBLE)
            fault_flags |= FAULT_FLAG_INTERRUPTIBLE;
    }
    // With RETRY_NOWAIT a fault that would have to wait returns at once and keeps the mmap lock,
    // which is why *locked stays 1 for it in the VM_FAULT_RETRY branch below.
    if (flags & FOLL_NOWAIT)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
    if (flags & FOLL_TRIED)
        fault_flags |= FAULT_FLAG_TRIED;
    if (unshare)
        fault_flags |= FAULT_FLAG_UNSHARE;
    vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
    // The fault was handled in full but the mmap lock is gone, so the vma may no longer be used.
    // -EBUSY stops the loop, and the cleared *locked tells the outer function to take the lock
    // again.
    if (ret & VM_FAULT_COMPLETED) {
        WARN_ON_ONCE(fault_flags & FAULT_FLAG_RETRY_NOWAIT);
        if (locked)
            *locked = 0;
        return -EBUSY;
    }
    if (ret & VM_FAULT_ERROR)
        return vm_fault_to_errno(ret, flags);
    if (ret & VM_FAULT_RETRY) {
        if (!(fault_flags & FAULT_FLAG_RETRY_NOWAIT) && locked)
            *locked = 0;
        return -EBUSY;
    }
    return 0;
}

// The argument check every entry point makes first.
bool is_valid_gup_args(page** pages, int* locked, unsigned int* gup_flags_p, unsigned int to_set)
{
    unsigned int gup_flags = *gup_flags_p;
    // Internal flags may come only from the entry points, through to_set. The caller's flags are
    // written back only once all checks have passed.
    if (WARN_ON_ONCE(gup_flags & INTERNAL_GUP_FLAGS))
        return false;
    gup_flags |= to_set;
    // Passing locked means that the caller holds the mmap lock now and accepts finding it dropped
    // afterwards; that permission travels on as FOLL_UNLOCKABLE.
    if (locked) {
        if (WARN_ON_ONCE(*locked != 1))
            return false;
        gup_flags |= FOLL_UNLOCKABLE;
    }
    if (WARN_ON_ONCE((gup_flags & (FOLL_PIN | FOLL_GET)) == (FOLL_PIN | FOLL_GET)))
        return false;
    // Long-term use needs a real pin, since a plain reference does not mark the page as possibly
    // under DMA.
    if (WARN_ON_ONCE(!(gup_flags & FOLL_PIN) && (gup_flags & FOLL_LONGTERM)))
        return false;
    // Without an array the caller could not learn which pages to release.
    if (WARN_ON_ONCE((gup_flags & (FOLL_GET | FOLL_PIN)) && !pages))
        return false;
    if (WARN_ON_ONCE((gup_flags & FOLL_LONGTERM) && (gup_flags & FOLL_PCI_P2PDMA)))
        return false;
    *gup_flags_p = gup_flags;
    return true;
}

// Moves the pages of a long-term pin that landed in the movable zone out of
// it: 0 when every page may stay pinned, -EAGAIN when the pin is to be
// repeated (the pages were unpinned and moved), -ENOMEM when they could not
// be moved (nothing is held).
long check_and_migrate_movable_pages(unsigned long nr_pages, page** pages)
{
    LIST_HEAD(movable);
    unsigned long collected = 0;
    int drained = 0;
    folio* prev = nullptr;
    for (unsigned long i = 0; i < nr_pages; ++i) {
        folio* f = page_folio(pages[i]);
        // Neighbouring pages of one large folio are handled once; the comparison is only with the
        // previous folio.
        if (f == prev)
            continue;
        prev = f;
        if (folio_is_longterm_pinnable(f))
            continue;
        collected++;
        // A folio still in an LRU batch has the batch's reference and cannot
        // be isolated yet: drain this processor's batches, then everyone's.
        if (!PageHead(&f->pg)) {
            int expected = 0;
            if (!folio_test_anon(f) && f->pg.mapping)
                expected = 1 + (folio_test_private(f) ? 1 : 0);
            expected += folio_mapcount(f);
            if (folio_ref_count(f) != expected + 1) {
                if (drained == 0)
                    lru_add_drain();
                else if (drained == 1)
                    lru_add_drain_all();
                if (drained < 2)
                    drained++;
            }
        }
        // A folio that cannot be isolated was still counted in collected, so all pages are
        // unpinned and the whole pin is tried again.
        if (!folio_isolate_lru(f))
            continue;
        list_add_tail(&f->pg.list, &movable);
        node_stat_add(folio_test_swapbacked(f) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, folio_nr_pages(f));
    }
    if (!collected)
        return 0;
    // Pinned pages cannot be migrated, so the pins go first. Those on well-placed pages go too,
    // because the caller repeats the entire range.
    unpin_user_pages(pages, nr_pages);
    for (unsigned long i = 0; i < nr_pages; ++i)
        pages[i] = nullptr;
    if (!list_empty(&movable)) {
        // GFP_USER does not allow movable-zone memory, so the new copies land where a long-term
        // pin is allowed.
        migration_target_control mtc = {-1, nullptr, GFP_USER | __GFP_NOWARN};
        if (migrate_pages(&movable, alloc_migration_target, nullptr, reinterpret_cast<unsigned long>(&mtc),
                          MIGRATE_SYNC, MR_LONGTERM_PIN, nullptr)) {
            putback_movable_pages(&movable);
            return -ENOMEM;
        }
    }
    putback_movable_pages(&movable);
    return -EAGAIN;
}

long __gup_longterm_locked(mm_struct* mm, unsigned long start, unsigned long nr_pages, page** pages, int* locked,
                           unsigned int gup_flags)
{
    if (!(gup_flags & FOLL_LONGTERM))
        return __get_user_pages_locked(mm, start, nr_pages, pages, locked, gup_flags);
    // While this flag is set, pages allocated by the faults stay out of the movable zone, so a
    // repeated pin does not land there again.
    unsigned int saved = memalloc_flags_save(PF_MEMALLOC_PIN);
    long rc;
    do {
        // Each round starts again from the first page. A short result is accepted: only the
        // nr_pinned pages obtained are checked, and that count is returned.
        long nr_pinned = __get_user_pages_locked(mm, start, nr_pages, pages, locked, gup_flags);
        if (nr_pinned <= 0) {
            rc = nr_pinned;
            break;
        }
        rc = check_and_migrate_movable_pages(static_cast<unsigned long>(nr_pinned), pages);
        if (!rc)
            rc = nr_pinned;
    } while (rc == -EAGAIN);
    memalloc_flags_restore(PF_MEMALLOC_PIN, saved);
    return rc;
}

// ---- Fast path ----

bool gup_fast_folio_allowed(folio* f, unsigned int flags)
{
    // Only a long-term writable pin is restricted. File pages may need dirty tracking that needs
    // the vma to judge, so they go to the slow path; anonymous and swap-backed folios pass.
    if ((flags & (FOLL_PIN | FOLL_LONGTERM | FOLL_WRITE)) != (FOLL_PIN | FOLL_LONGTERM | FOLL_WRITE))
        return true;
    if (WARN_ON_ONCE(page_flag(&f->pg, PG_slab)))
        return false;
    unsigned long mapping = reinterpret_cast<unsigned long>(f->pg.mapping);
    // No mapping may mean a folio just truncated, so nothing can be decided about it here.
    if (!mapping)
        return false;
    return (mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_ANON || folio_test_swapbacked(f);
}

// Takes the reference of the fast walk: null when the folio went away or
// may not be pinned so.
folio* try_grab_folio_fast(page* pg, unsigned int flags)
{
    for (;;) {
        folio* f = page_folio(pg);
        if (!folio_try_get(f))
            return nullptr;
        // The page may have been freed and become part of another folio before the reference was
        // taken; then the reference sits on the wrong folio and the lookup starts over.
        if (page_folio(pg) != f) {
            folio_put(f);
            continue;
        }
        if (WARN_ON_ONCE(folio_ref_count(f) < 0)) {
            folio_put(f);
            return nullptr;
        }
        if (flags & FOLL_GET)
            return f;
        if (!(flags & FOLL_PIN)) {
            WARN_ON_ONCE(1);
            folio_put(f);
            return nullptr;
        }
        if (is_zero_folio(f))
            return f;
        // Moving the folio out of the movable zone can sleep, so it is left to the slow path.
        if ((flags & FOLL_LONGTERM) && !folio_is_longterm_pinnable(f)) {
            folio_put(f);
            return nullptr;
        }
        // One reference is already held from folio_try_get. A large folio needs only its pin count
        // raised, while a small one is topped up by GUP_PIN_COUNTING_BIAS - 1 to the full bias
        // that gup_put_folio later takes off.
        if (folio_test_large(f))
            folio_pincount_add(f, 1);
        else
            folio_ref_add(f, GUP_PIN_COUNTING_BIAS - 1);
        node_stat_add(NR_FOLL_PIN_ACQUIRED, 1);
        return f;
    }
}

int gup_pte_range(pgd_t* pmdp, pgd_t pmd, unsigned long addr, unsigned long end, unsigned int flags, page** pages,
                  int* nr)
{
    // Returns 1 when the whole range was taken and 0 at the first page that needs the slow path.
    // Pages stored before that stay grabbed and counted in *nr.
    pte_t* ptep = reinterpret_cast<pte_t*>(uintptr_t(pmd & PTE_RPN_MASK)) + pte_index(addr);
    do {
        pte_t pte = READ_ONCE(*ptep);
        if (!pte_present(pte) || !(pte & _PAGE_USER) || (pte & _PAGE_SPECIAL))
            return 0;
        // FOLL_FORCE is not considered here; a read-only entry under FOLL_WRITE is left to
        // follow_page_pte, which has the vma to judge it by.
        if ((flags & FOLL_WRITE) && !(pte & _PAGE_RW))
            return 0;
        if (!pfn_valid(pte_pfn(pte)))
            return 0;
        page* pg = pfn_to_page(pte_pfn(pte));
        folio* f = try_grab_folio_fast(pg, flags);
        if (!f)
            return 0;
        // Without the page table lock the entry may have changed before the reference was taken,
        // and the page may already serve another use. Only if both levels still read the same is
        // the folio known to be the one mapped at addr.
        if (READ_ONCE(*pmdp) != pmd || READ_ONCE(*ptep) != pte) {
            gup_put_folio(f, 1, flags);
            return 0;
        }
        if (!gup_fast_folio_allowed(f, flags) || (!(pte & _PAGE_RW) && gup_must_unshare(nullptr, flags, pg))) {
            gup_put_folio(f, 1, flags);
            return 0;
        }
        folio_set_flag(f, PG_referenced);
        pages[*nr] = pg;
        (*nr)++;
    } while (++ptep, addr += PAGE_SIZE, addr != end);
    return 1;
}

void gup_pgd_range(unsigned long addr, unsigned long end, unsigned int flags, page** pages, int* nr)
{
    pgd_t* pgd = current->mm->pgd;
    do {
        unsigned long next = (addr + (1ul << PGDIR_SHIFT)) & ~((1ul << PGDIR_SHIFT) - 1);
        // The comparison uses values less one, so that a next that wrapped to 0 at the top of the
        // address space counts as the largest and is cut to end. If PGDIR_SHIFT were 22, addr
        // 0x00401000 would give next 0x00800000.
        if (next - 1 >= end - 1)
            next = end;
        pgd_t* pmdp = &pgd[pgd_index(addr)];
        pgd_t pmd = READ_ONCE(*pmdp);
        // Stopping here is no error: the slow path continues from the first page not yet counted
        // in *nr.
        if (!pmd || pgd_bad(pmd))
            return;
        if (!gup_pte_range(pmdp, pmd, addr, next, flags, pages, nr))
            return;
        addr = next;
    } while (addr != end);
}

void gup_fast_undo(page** pages, int nr, unsigned int flags)
{
    for (int i = 0; i < nr;) {
        folio* f = page_folio(pages[i]);
        int refs = 1;
        while (i + refs < nr && page_folio(pages[i + refs]) == f)
            ++refs;
        gup_put_folio(f, refs, flags);
        i += refs;
    }
}

int internal_get_user_pages_fast(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page** pages)
{
    constexpr unsigned int allowed = FOLL_WRITE | FOLL_GET | FOLL_FORCE | FOLL_NOFAULT | FOLL_LONGTERM |
                                     FOLL_PCI_P2PDMA | FOLL_HONOR_NUMA_FAULT | FOLL_PIN | FOLL_FAST_ONLY;
    if (WARN_ON_ONCE(gup_flags & ~allowed))
        return -EINVAL;
    mm_struct* mm = current->mm;
    // Set before a pin is taken, so that the mark is not missing while this address space already
    // has pinned pages.
    if (gup_flags & FOLL_PIN)
        set_bit(MMF_HAS_PINNED, &mm->mm_flags);
    start &= PAGE_MASK;
    unsigned long len = nr_pages << PAGE_SHIFT;
    // The first test catches a page count whose length in bytes would lose its top bits, the
    // second a range that wraps past the end of the address space.
    if (nr_pages > (ULONG_MAX >> PAGE_SHIFT) || start + len < start)
        return -EOVERFLOW;
    unsigned long end = start + len;
    if (end > USER_ADDR_LIMIT || !access_ok(reinterpret_cast<const void __user*>(start), len))
        return -EFAULT;
    if (!nr_pages)
        return 0;

    int nr_pinned = 0;
    unsigned int seq = 0;
    bool walk = true;
    if (gup_flags & FOLL_PIN) {
        seq = raw_seqcount_begin(&mm->wp_seq);
        // An odd count means a write-protecting pass is under way, so a lockless pin would have to
        // be undone anyway.
        if (seq & 1)
            walk = false;
    }
    if (walk) {
        // The walk takes no page table lock: it runs with interrupts off and rechecks each entry
        // after grabbing its folio.
        unsigned long irqflags = local_irq_save();
        gup_pgd_range(start, end, gup_flags, pages, &nr_pinned);
        local_irq_restore(irqflags);
        // A fork write-protected pages meanwhile: what was pinned may be a
        // page the child now shares.
        if ((gup_flags & FOLL_PIN) && read_seqcount_retry(&mm->wp_seq, seq)) {
            gup_fast_undo(pages, nr_pinned, gup_flags);
            nr_pinned = 0;
        }
    }
    // Fast-only callers get the short count, possibly 0, and no page is faulted in for them.
    if (static_cast<unsigned long>(nr_pinned) == nr_pages || (gup_flags & FOLL_FAST_ONLY))
        return nr_pinned;

    // The slow path goes on after the pages already held: with 3 of 8 pinned, it starts three
    // pages further, asks for 5 and stores from pages[3].
    unsigned long done = static_cast<unsigned long>(nr_pinned);
    // The lock is not held here; 0 makes __get_user_pages_locked take and release it itself.
    int locked = 0;
    long ret = __gup_longterm_locked(mm, start + (done << PAGE_SHIFT), nr_pages - done, pages + done, &locked,
                                     gup_flags | FOLL_TOUCH | FOLL_UNLOCKABLE);
    // Pages from the fast walk are not given up for a later error: the caller gets their count and
    // meets the error only if it asks again.
    if (ret < 0)
        return nr_pinned ? nr_pinned : int(ret);
    return int(ret) + nr_pinned;
}

}  // namespace

bool folio_maybe_dma_pinned(folio* f)
{
    if (folio_test_large(f))
        return folio_pincount(f) > 0;
    // For a small folio this is a guess on the high side: enough plain references also reach the
    // bias, but a pinned folio is not missed.
    return folio_ref_count(f) >= GUP_PIN_COUNTING_BIAS;
}

int try_grab_folio(folio* f, int refs, unsigned int flags)
{
    // The caller must make sure the folio already has a reference, for example by holding the page
    // table lock; a count at or below 0 means it is being freed.
    if (WARN_ON_ONCE(folio_ref_count(f) <= 0))
        return -ENOMEM;
    if (flags & FOLL_GET) {
        folio_ref_add(f, refs);
    } else if (flags & FOLL_PIN) {
        if (is_zero_folio(f))
            return 0;
        // Two pins on a large folio add 2 to both counts; on a small one they add 2 *
        // GUP_PIN_COUNTING_BIAS references. gup_put_folio has to mirror this exactly.
        if (folio_test_large(f)) {
            folio_ref_add(f, refs);
            folio_pincount_add(f, refs);
        } else {
            folio_ref_add(f, refs * GUP_PIN_COUNTING_BIAS);
        }
        node_stat_add(NR_FOLL_PIN_ACQUIRED, refs);
    }
    return 0;
}

void folio_add_pin(folio* f)
{
    // Adds one more pin to a folio that is pinned already; the warnings catch a folio that is not.
    if (is_zero_folio(f))
        return;
    if (folio_test_large(f)) {
        WARN_ON_ONCE(folio_pincount(f) < 1);
        folio_get(f);
        folio_pincount_add(f, 1);
    } else {
        WARN_ON_ONCE(folio_ref_count(f) < GUP_PIN_COUNTING_BIAS);
        folio_ref_add(f, GUP_PIN_COUNTING_BIAS);
    }
    // Its unpin counts a release: the acquired count keeps the balance.
    node_stat_add(NR_FOLL_PIN_ACQUIRED, 1);
}

vm_area_struct* gup_vma_lookup(mm_struct* mm, unsigned long addr)
{
    vm_area_struct* vma = find_vma(mm, addr);
    // find_vma returns the first mapping that ends above addr, which may also start above it; such
    // an address lies in a gap.
    if (vma && vma->vm_start <= addr)
        return vma;
    if (vma && (vma->vm_flags & VM_GROWSDOWN) && vma->vm_start - addr <= STACK_REPORT_DISTANCE) {
        static unsigned long next_report;
        static bool reported;
        // next_report is still 0 before the first report, which says nothing against jiffies, so
        // the flag decides that case.
        if (!reported || time_after_eq(jiffies, next_report)) {
            reported = true;
            next_report = jiffies + STACK_REPORT_INTERVAL;
            pr_warn("GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)\n", current->comm, current->pid,
                    vma->vm_start, vma->vm_end, addr);
            dump_stack();
        }
    }
    return nullptr;
}

int check_vma_flags(vm_area_struct* vma, unsigned long gup_flags)
{
    unsigned long vm_flags = vma->vm_flags;
    bool write = gup_flags & FOLL_WRITE;
    // Such mappings need not have page structures behind them that could be referenced.
    if (vm_flags & (VM_IO | VM_PFNMAP))
        return -EFAULT;
    if ((gup_flags & FOLL_ANON) && !vma_is_anonymous(vma))
        return -EFAULT;
    if (write) {
        // A long-term pin could write to a file page long after the file system has cleaned and
        // write-protected it, without a new fault to tell it so.
        if (!vma_is_anonymous(vma) && (gup_flags & FOLL_PIN) && (gup_flags & FOLL_LONGTERM) &&
            vma_needs_dirty_tracking(vma))
            return -EFAULT;
        if (!(vm_flags & VM_WRITE)) {
            // A forced write is allowed only where it lands in a private copy, so it does not
            // alter the shared object behind the mapping.
            if (!(gup_flags & FOLL_FORCE) || !is_cow_mapping(vm_flags))
                return -EFAULT;
        }
    } else if (!(vm_flags & VM_READ)) {
        if (!(gup_flags & FOLL_FORCE) || !(vm_flags & VM_MAYREAD))
            return -EFAULT;
    }
    return 0;
}

page* follow_page_mask(vm_area_struct* vma, unsigned long address, unsigned int flags)
{
    // The top-level entry leads straight to the pte table, so a single check of it is enough
    // before the pte lookup.
    pgd_t* pmd = &vma->vm_mm->pgd[pgd_index(address)];
    pgd_t v = READ_ONCE(*pmd);
    if (!v || pgd_bad(v))
        return no_page_table(vma, flags);
    return follow_page_pte(vma, address, pmd, flags);
}

long __get_user_pages(mm_struct* mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                      page** pages, int* locked)
{
    // Returns the number of pages done if there is at least one, otherwise the error. A 0 for a
    // non-empty request means a fault ended the loop early; *locked then tells whether the mmap
    // lock was lost.
    long i = 0;
    long ret = 0;
    vm_area_struct* vma = nullptr;
    if (!nr_pages)
        return 0;
    start &= PAGE_MASK;
    do {
        if (!vma || start >= vma->vm_end) {
            // Populate callers get their own error codes: -ENOMEM for a gap and -EINVAL for a
            // mapping that does not allow the access, where others see -EFAULT.
            if (gup_flags & FOLL_MADV_POPULATE) {
                vma = vma_lookup(mm, start);
                if (!vma) {
                    ret = -ENOMEM;
                    break;
                }
                if (check_vma_flags(vma, gup_flags)) {
                    ret = -EINVAL;
                    break;
                }
            } else {
                vma = gup_vma_lookup(mm, start);
                if (!vma) {
                    ret = -EFAULT;
                    break;
                }
                ret = check_vma_flags(vma, gup_flags);
                if (ret)
                    break;
            }
        }
        page* pg;
        for (;;) {
            if (fatal_signal_pending(current)) {
                ret = -EINTR;
                goto out;
            }
            cond_resched();
            pg = follow_page_mask(vma, start, gup_flags);
            // Null asks for an ordinary fault and -EMLINK for an unsharing one, which is why pg !=
            // nullptr is passed as unshare below. After a successful fault the page is looked up
            // again, as the entry may have changed once more.
            if (pg && PTR_ERR(pg) != -EMLINK)
                break;
            int err = faultin_page(vma, start, gup_flags, pg != nullptr, locked);
            if (err == 0)
                continue;
            ret = err == -EBUSY ? 0 : err;
            goto out;
        }
        if (PTR_ERR(pg) == -EEXIST) {
            // The entry is present but has no page to hand out: an error if the caller wants
            // pages, otherwise it counts as done.
            if (pages) {
                ret = -EEXIST;
                break;
            }
        } else if (IS_ERR(pg)) {
            ret = PTR_ERR(pg);
            break;
        } else if (pages) {
            pages[i] = pg;
            folio* f = page_folio(pg);
            // The new holder may write to the page through another address, so its cache state is
            // no longer taken as clean.
            if (folio_test_flag(f, PG_dcache_clean))
                folio_clear_flag(f, PG_dcache_clean);
        }
        ++i;
        start += PAGE_SIZE;
    } while (--nr_pages);
out:
    return i ? i : ret;
}

long __get_user_pages_locked(mm_struct* mm, unsigned long start, unsigned long nr_pages, page** pages,
                             int* locked, unsigned int flags)
{
    bool must_unlock = false;
    // *locked is 0 when the caller does not hold the mmap lock. It is then taken here, and
    // must_unlock makes sure it is released again before returning.
    if (!*locked) {
        if (mmap_read_lock_killable(mm))
            return -EAGAIN;
        must_unlock = true;
        *locked = 1;
    }
    if (flags & FOLL_PIN)
        set_bit(MMF_HAS_PINNED, &mm->mm_flags);
    // A caller that receives pages must own a reference on them, even if it named neither FOLL_GET
    // nor FOLL_PIN.
    if (pages && !(flags & FOLL_PIN))
        flags |= FOLL_GET;

    long pages_done = 0;
    for (;;) {
        long ret = __get_user_pages(mm, start, nr_pages, flags, pages, locked);
        if (!(flags & FOLL_UNLOCKABLE)) {
            pages_done = ret;
            break;
        }
        if (ret > 0) {
            nr_pages -= static_cast<unsigned long>(ret);
            pages_done += ret;
            if (!nr_pages)
                break;
        }
        // The lock is still held, so the loop ended for good, by an error or a short result. The
        // error is returned only if no page was done before.
        if (*locked) {
            if (!pages_done)
                pages_done = ret;
            break;
        }
        // The lock was dropped by a fault: repeat that page alone, as a
        // second attempt, until it is done without dropping the lock.
        if (ret > 0) {
            // Of 10 pages, a result of 4 with the lock dropped leaves 6: pages and start move on
            // by 4, and the fifth page is the one repeated alone.
            if (pages)
                pages += ret;
            start += static_cast<unsigned long>(ret) << PAGE_SHIFT;
        }
        // The caller's lock is already gone, so whatever is taken again below is released here,
        // and *locked ends as 0 to tell the caller.
        must_unlock = true;
        bool stop = false;
        for (;;) {
            if (gup_signal_pending(flags)) {
                if (!pages_done)
                    pages_done = -EINTR;
                stop = true;
                break;
            }
            int err = mmap_read_lock_killable(mm);
            if (err) {
                if (!pages_done)
                    pages_done = err;
                stop = true;
                break;
            }
            *locked = 1;
            // FOLL_TRIED marks the repeat for the fault handler. The vma is looked up afresh
            // inside, since the mappings may have changed while the lock was free.
            ret = __get_user_pages(mm, start, 1, flags | FOLL_TRIED, pages, locked);
            if (*locked)
                break;
        }
        if (stop)
            break;
        if (ret != 1) {
            if (!pages_done)
                pages_done = ret;
            break;
        }
        // The repeated page is done and the lock is held, so the outer loop goes back to handling
        // the remaining pages in one call.
        nr_pages--;
        pages_done++;
        if (!nr_pages)
            break;
        if (pages)
            pages++;
        start += PAGE_SIZE;
    }
    if (must_unlock && *locked) {
        mmap_read_unlock(mm);
        *locked = 0;
    }
    return pages_done;
}

long get_user_pages_remote(mm_struct* mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                           page** pages, int* locked)
{
    // Without a locked pointer, FOLL_UNLOCKABLE is not set and the mmap lock stays held
    // throughout; the local variable only satisfies the callee.
    int local_locked = 1;
    if (!is_valid_gup_args(pages, locked, &gup_flags, FOLL_TOUCH | FOLL_REMOTE))
        return -EINVAL;
    return __get_user_pages_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page** pages)
{
    // The caller must hold the mmap lock and keeps it across the call.
    int locked = 1;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_TOUCH))
        return -EINVAL;
    return __get_user_pages_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page** pages, unsigned gup_flags)
{
    // The caller must not hold the mmap lock: it is taken and released inside, and a fault may
    // drop it in between.
    int locked = 0;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_TOUCH | FOLL_UNLOCKABLE))
        return -EINVAL;
    return __get_user_pages_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long pin_user_pages_remote(mm_struct* mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                           page** pages, int* locked)
{
    int local_locked = 1;
    // The remote, plain and unlocked pin calls answer bad arguments with 0 pages, where the get
    // calls and pin_user_pages_fast return -EINVAL.
    if (!is_valid_gup_args(pages, locked, &gup_flags, FOLL_PIN | FOLL_TOUCH | FOLL_REMOTE))
        return 0;
    return __gup_longterm_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page** pages)
{
    int locked = 1;
    // FOLL_TOUCH is not added here, unlike in the remote and unlocked variants, so the lookup does
    // not mark the pages accessed.
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN))
        return 0;
    return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page** pages, unsigned gup_flags)
{
    int locked = 0;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN | FOLL_TOUCH | FOLL_UNLOCKABLE))
        return 0;
    return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages)
{
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_GET))
        return -EINVAL;
    // Checked before the cast below, which would turn a negative count into a huge one.
    if (nr_pages < 0)
        return -EINVAL;
    return internal_get_user_pages_fast(start, static_cast<unsigned long>(nr_pages), gup_flags, pages);
}

int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned gup_flags, page** pages)
{
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_GET | FOLL_FAST_ONLY))
        return -EINVAL;
    if (nr_pages < 0)
        return -EINVAL;
    return internal_get_user_pages_fast(start, static_cast<unsigned long>(nr_pages), gup_flags, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages)
{
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN))
        return -EINVAL;
    if (nr_pages < 0)
        return -EINVAL;
    return internal_get_user_pages_fast(start, static_cast<unsigned long>(nr_pages), gup_flags, pages);
}

void unpin_user_page(page* p) { gup_put_folio(page_folio(p), 1, FOLL_PIN); }

void unpin_user_pages(page** pages, unsigned long npages)
{
    // An error code passed on as a count, such as -14, converts to a value above this limit, so it
    // is refused before the array is read.
    if (WARN_ON(npages > 0xfffff000ul))
        return;
    for (unsigned long i = 0; i < npages;) {
        // Runs of pages from one folio are released together: for pages of folios A, A, A, B the
        // calls are 3 for A and 1 for B.
        folio* f = page_folio(pages[i]);
        unsigned long n = 1;
        while (i + n < npages && page_folio(pages[i + n]) == f)
            ++n;
        gup_put_folio(f, int(n), FOLL_PIN);
        i += n;
    }
}

void unpin_user_pages_dirty_lock(page** pages, unsigned long npages, bool make_dirty)
{
    if (!make_dirty) {
        unpin_user_pages(pages, npages);
        return;
    }
    for (unsigned long i = 0; i < npages;) {
        folio* f = page_folio(pages[i]);
        unsigned long n = 1;
        while (i + n < npages && page_folio(pages[i + n]) == f)
            ++n;
        // The folio is marked dirty while still pinned, since after the unpin it may be freed. The
        // folio lock keeps truncation from detaching it from its mapping meanwhile.
        if (!folio_test_dirty(f)) {
            folio_lock(f);
            set_page_dirty(&f->pg);
            folio_unlock(f);
        }
        gup_put_folio(f, int(n), FOLL_PIN);
        i += n;
    }
}

void unpin_user_page_range_dirty_lock(page* p, unsigned long npages, bool make_dirty)
{
    for (unsigned long i = 0; i < npages;) {
        page* pg = p + i;
        folio* f = page_folio(pg);
        // Pages left in this folio from pg on: in a folio of 8 pages, starting at its third page,
        // 6 remain. With npages 10, the first round releases 6 and the next one looks at the page
        // after them.
        unsigned long in_folio = (1ul << compound_order(&f->pg)) - static_cast<unsigned long>(pg - &f->pg);
        unsigned long n = in_folio < npages - i ? in_folio : npages - i;
        if (make_dirty && !folio_test_dirty(f)) {
            folio_lock(f);
            set_page_dirty(&f->pg);
            folio_unlock(f);
        }
        gup_put_folio(f, int(n), FOLL_PIN);
        i += n;
    }
}

}  // namespace orvek
