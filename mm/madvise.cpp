// madvise and process_madvise: advice about a page-aligned range of an
// address space.
//
// Advice either changes VMA flags (read-ahead hints, fork and core-dump
// behaviour; under mmap_lock held for writing, merging and splitting VMAs
// as the change needs) or acts once on the pages present (dropping them,
// marking anonymous ones lazily freeable, punching a hole in the shared
// file, read-ahead, deactivation or reclaim, pre-faulting; under the read
// lock). A hole in the range does not stop the walk: the mapped parts are
// advised and the call reports ENOMEM at the end.
#include <orvek/blkdev.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fadvise.h>
#include <orvek/falloc.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/mman.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/pagewalk.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/ptrace.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/swap.h>
#include <orvek/syscalls.h>
#include <orvek/tlb.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "internal.h"
#include "vma_internal.h"

namespace orvek {

namespace {

// Bit n set for each valid advice value n.
constexpr unsigned long MADV_VALID_MASK = 0x1ff0f1f;
// The advice that takes mmap_lock only for reading.
constexpr unsigned long MADV_READ_LOCK_MASK = 0x1f00318;
// Ties the literal to the named values, so new advice must be added in both places or the build
// fails. The read-lock mask has no such check: advice missing from it takes the write lock.
static_assert(MADV_VALID_MASK == ((1ul << MADV_NORMAL) | (1ul << MADV_RANDOM) | (1ul << MADV_SEQUENTIAL) |
                                  (1ul << MADV_WILLNEED) | (1ul << MADV_DONTNEED) | (1ul << MADV_FREE) |
                                  (1ul << MADV_REMOVE) | (1ul << MADV_DONTFORK) | (1ul << MADV_DOFORK) |
                                  (1ul << MADV_DONTDUMP) | (1ul << MADV_DODUMP) | (1ul << MADV_WIPEONFORK) |
                                  (1ul << MADV_KEEPONFORK) | (1ul << MADV_COLD) | (1ul << MADV_PAGEOUT) |
                                  (1ul << MADV_POPULATE_READ) | (1ul << MADV_POPULATE_WRITE) |
                                  (1ul << MADV_DONTNEED_LOCKED)));

// The range test comes first because shifting by a negative or too large count is undefined.
bool madvise_behavior_valid(int behavior)
{
    return behavior >= 0 && behavior < 32 && (MADV_VALID_MASK & (1ul << behavior));
}

// Expects advice that passed madvise_behavior_valid, which keeps the shift in range.
bool madvise_need_mmap_read_lock(int behavior) { return MADV_READ_LOCK_MASK & (1ul << behavior); }

// The byte offset in the file of start.
loff_t vma_file_offset(vm_area_struct* vma, unsigned long start)
{
    // With 4 KiB pages, a VMA at 0x10000 with vm_pgoff 3 gives start 0x12000 the offset 0x2000 +
    // 0x3000 = 0x5000.
    return loff_t(start - vma->vm_start) + (loff_t(vma->vm_pgoff) << PAGE_SHIFT);
}

// Gives [start, end) of vma the new flags; *prev becomes the VMA that now
// covers the range.
int madvise_update_vma(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                       unsigned long new_flags)
{
    mm_struct* mm = vma->vm_mm;
    // Nothing to change, so no merge or split is tried, but *prev must still move on for the
    // caller's walk.
    if (new_flags == vma->vm_flags) {
        *prev = vma;
        return 0;
    }
    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    VMA_ITERATOR(vmi, mm, start);
    // Merging with a neighbour is tried before splitting, so that repeated advice does not leave a
    // trail of small VMAs with equal flags. On success vma may be a different object that reaches
    // beyond [start, end).
    vm_area_struct* merged = vma_merge(&vmi, mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff);
    if (merged) {
        vma = merged;
        *prev = vma;
    } else {
        *prev = vma;
        // The last argument says which side becomes the new VMA. With 1 the part below start is
        // split off, with 0 the part above end, so vma itself ends up covering exactly [start,
        // end). If a split fails, the flags are left as they were.
        if (start != vma->vm_start) {
            if (int error = split_vma(&vmi, vma, start, 1))
                return error;
        }
        if (end != vma->vm_end) {
            if (int error = split_vma(&vmi, vma, end, 0))
                return error;
        }
    }
    WRITE_ONCE(vma->vm_flags, new_flags);
    return 0;
}

// Read-ahead of the file range; the lock is dropped around the call, so
// the walk finds its VMAs again afterwards.
int madvise_willneed(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end)
{
    mm_struct* mm = vma->vm_mm;
    file* f = vma->vm_file;
    *prev = vma;
    if (!f)
        return -EBADF;
    *prev = nullptr;
    loff_t offset = vma_file_offset(vma, start);
    // The reference must be taken before the lock is dropped: afterwards the range may be unmapped
    // by another thread, which could release both vma and its file. The offset is computed earlier
    // for the same reason. The null *prev tells do_madvise to look up by address.
    get_file(f);
    mmap_read_unlock(mm);
    (void)vfs_fadvise(f, offset, loff_t(end - start), POSIX_FADV_WILLNEED);
    fput(f);
    mmap_read_lock(mm);
    return 0;
}

// The free walk over one PTE table: exclusively mapped clean pages become
// lazily freeable, swap entries go.
int madvise_free_pte_range(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    mmu_gather* tlb = static_cast<mmu_gather*>(walk->private_);
    mm_struct* mm = tlb->mm;
    vm_area_struct* vma = walk->vma;
    long nr_swap = 0;

    tlb_change_page_size(tlb, PAGE_SIZE);
    spinlock_t* ptl;
    pte_t* start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return 0;
    // Kept apart from the moving pte, because the unmap at the end needs the table's first mapped
    // entry.
    pte_t* pte = start_pte;
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pte_t ptent = *pte;
        if (pte_none(ptent))
            continue;
        if (!pte_present(ptent)) {
            unsigned type = swp_type(ptent);
            // Types below SWP_MIGRATION_READ are real swap entries and are counted for the mm's
            // swap counter. Of the special ones only poison markers are cleared; migration
            // entries, for instance, stay.
            if (type < SWP_MIGRATION_READ) {
                nr_swap++;
                *pte = 0;
            } else if (type == SWP_PTE_MARKER && (swp_offset(ptent) & PTE_MARKER_POISONED)) {
                *pte = 0;
            }
            continue;
        }
        folio* f = vm_normal_folio(vma, addr, ptent);
        if (!f)
            continue;
        // Large folios are left as they are, with the rest of the table.
        if (folio_test_large(f))
            break;
        if (folio_test_dirty(f)) {
            // The page table's spinlock is held, so sleeping for the folio lock is not possible; a
            // busy folio is skipped and keeps its contents.
            if (!folio_trylock(f))
                continue;
            // Another mapping may still want its contents.
            if (folio_mapcount(f) != 1) {
                folio_unlock(f);
                continue;
            }
            folio_clear_flag(f, PG_dirty);
            folio_unlock(f);
        }
        if (ptent & (_PAGE_ACCESSED | _PAGE_DIRTY)) {
            *pte = 0;
            set_ptes(mm, addr, pte, ptent & ~(_PAGE_ACCESSED | _PAGE_DIRTY), 1);
            // A stale TLB entry could let a CPU write to the page without setting the dirty bit
            // again, and that bit is how reclaim learns that a lazily freeable page is in use once
            // more.
            tlb_remove_tlb_entry(tlb, addr);
        }
        folio_mark_lazyfree(f);
    }
    // The entries cleared in the loop are charged off in one update for the whole table.
    if (nr_swap) {
        unsigned long flags = local_irq_save();
        add_mm_counter(mm, MM_SWAPENTS, -nr_swap);
        local_irq_restore(flags);
    }
    pte_unmap_unlock(start_pte, ptl);
    cond_resched();
    return 0;
}

constexpr mm_walk_ops madvise_free_walk_ops = {
    .pmd_entry = madvise_free_pte_range,
    .walk_lock = PGWALK_RDLOCK,
};

// Works on anonymous memory only; the test comes before the gather starts, so the error path has
// nothing to undo. Draining first puts folios that still wait in the per-CPU batches on the LRU
// lists, where they can be marked. The TLB flushes queued by the walk are completed by
// tlb_finish_mmu.
int madvise_free_single_vma(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    mm_struct* mm = vma->vm_mm;
    if (!vma_is_anonymous(vma))
        return -EINVAL;
    mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm);
    update_hiwater_rss(mm);
    tlb_start_vma(&tlb, vma);
    walk_page_range(mm, start, end, &madvise_free_walk_ops, &tlb);
    tlb_end_vma(&tlb, vma);
    tlb_finish_mmu(&tlb);
    return 0;
}

int madvise_dontneed_free(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                          int behavior)
{
    *prev = vma;
    if (vma->vm_flags & VM_PFNMAP)
        return -EINVAL;
    // Locked memory is refused for MADV_FREE and plain MADV_DONTNEED; only MADV_DONTNEED_LOCKED
    // may drop it.
    if ((vma->vm_flags & VM_LOCKED) && behavior != MADV_DONTNEED_LOCKED)
        return -EINVAL;
    if (behavior == MADV_FREE)
        return madvise_free_single_vma(vma, start, end);
    zap_page_range_single(vma, start, end - start, nullptr);
    return 0;
}

int madvise_remove(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end)
{
    mm_struct* mm = vma->vm_mm;
    *prev = nullptr;
    if (vma->vm_flags & VM_LOCKED)
        return -EINVAL;
    file* f = vma->vm_file;
    address_space* mapping = file_mapping_of(f);
    if (!f || !mapping || !mapping->host)
        return -EINVAL;
    // Punching a hole changes the file for everyone who maps it, so the mapping must be shared and
    // one that may be written.
    if (!vma_is_shared_maywrite(vma))
        return -EACCES;
    loff_t offset = vma_file_offset(vma, start);
    // As in madvise_willneed, the reference keeps the file alive while mmap_lock is dropped, and
    // the null *prev set above makes the caller look up its VMA afresh. Here the file operation's
    // error is passed on, and the file keeps its size.
    get_file(f);
    mmap_read_unlock(mm);
    int error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, loff_t(end - start));
    fput(f);
    mmap_read_lock(mm);
    return error;
}

// What madvise_cold_or_pageout hands to the walk over each PTE table; it lives on that function's
// stack for the length of the walk.
struct madvise_walk_private {
    mmu_gather* tlb;
    bool pageout;
    bool anon_only;  // page out only the anonymous folios of a file VMA
};

// The cold and pageout walk over one PTE table.
int madvise_cold_or_pageout_pte_range(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    auto* priv = static_cast<madvise_walk_private*>(walk->private_);
    mmu_gather* tlb = priv->tlb;
    mm_struct* mm = tlb->mm;
    vm_area_struct* vma = walk->vma;

    // Checked once per table, so a killed task gets out of a long range early.
    if (fatal_signal_pending(current))
        return -EINTR;
    tlb_change_page_size(tlb, PAGE_SIZE);
    spinlock_t* ptl;
    pte_t* start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return 0;
    list_head folio_list;
    INIT_LIST_HEAD(&folio_list);
    pte_t* pte = start_pte;
    for (; addr < end; pte++, addr += PAGE_SIZE) {
        pte_t ptent = *pte;
        if (pte_none(ptent) || !pte_present(ptent))
            continue;
        folio* f = vm_normal_folio(vma, addr, ptent);
        if (!f)
            continue;
        // A large folio ends the work on this table; the walk carries on with the next one.
        if (folio_test_large(f))
            break;
        // Pages shared with other mappings stay where they are.
        if (!folio_test_flag(f, PG_lru) || folio_mapcount(f) != 1)
            continue;
        if (priv->anon_only && !folio_test_anon(f))
            continue;
        // The accessed bit would make reclaim take the page for recently used. Unlike the free
        // walk, this one keeps the dirty bit, since the contents still matter and may have to be
        // written back.
        if (ptent & _PAGE_ACCESSED) {
            *pte = 0;
            set_ptes(mm, addr, pte, ptent & ~_PAGE_ACCESSED, 1);
            tlb_remove_tlb_entry(tlb, addr);
        }
        folio_clear_flag(f, PG_referenced);
        // Remembers that the folio was in active use before the advice made it look idle.
        if (folio_test_active(f))
            folio_set_flag(f, PG_workingset);
        if (priv->pageout) {
            // Isolation takes the folio off its LRU list so that it can be collected here.
            // Unevictable folios go straight back, because reclaim could do nothing with them.
            if (folio_isolate_lru(f)) {
                if (folio_test_flag(f, PG_unevictable))
                    folio_putback_lru(f);
                else
                    list_add(&f->pg.list, &folio_list);
            }
        } else {
            folio_deactivate(f);
        }
    }
    pte_unmap_unlock(start_pte, ptl);
    // Runs only after the PTE lock is released: reclaim can sleep, and it needs that lock itself
    // to unmap the pages.
    if (priv->pageout)
        reclaim_pages(&folio_list);
    cond_resched();
    return 0;
}

constexpr mm_walk_ops cold_walk_ops = {
    .pmd_entry = madvise_cold_or_pageout_pte_range,
    .walk_lock = PGWALK_RDLOCK,
};

// Locked, raw-PFN and hugetlb mappings have no pages that ordinary LRU ageing or reclaim could act
// on.
bool can_madv_lru_vma(vm_area_struct* vma) { return !(vma->vm_flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB)); }

// Whether the caller may page out the file pages behind vma: it owns the
// file (or may act as its owner), or may open it for writing.
bool can_do_file_pageout(vm_area_struct* vma)
{
    file* f = vma->vm_file;
    if (!f)
        return false;
    inode* ino = file_inode(f);
    if (!ino)
        return false;
    vfsmount* mnt = f->f_path.mnt;
    // Without an idmapped mount the identity mapping is used, so the ownership and permission
    // checks below see the inode's plain ids.
    mnt_idmap* idmap = mnt && mnt->mnt_idmap ? mnt->mnt_idmap : &nop_mnt_idmap;
    return inode_owner_or_capable(idmap, ino) || inode_permission(idmap, ino, MAY_WRITE) == 0;
}

int madvise_cold_or_pageout(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                            bool pageout)
{
    mm_struct* mm = vma->vm_mm;
    *prev = vma;
    if (!can_madv_lru_vma(vma))
        return -EINVAL;
    madvise_walk_private priv = {nullptr, pageout, false};
    if (pageout && !vma_is_anonymous(vma) && !can_do_file_pageout(vma)) {
        // Others' shared file pages are not the caller's to evict.
        if (vma->vm_flags & VM_MAYSHARE)
            return 0;
        // In a private file mapping the caller's own copied pages are anonymous and can still be
        // paged out; the file's pages are left alone.
        priv.anon_only = true;
    }
    mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm);
    // Has to be set before the walk, whose callback reads the mm through it.
    priv.tlb = &tlb;
    tlb_start_vma(&tlb, vma);
    // A fatal signal ends the walk early; the advice still succeeds.
    (void)walk_page_range(mm, start, end, &cold_walk_ops, &priv);
    tlb_end_vma(&tlb, vma);
    tlb_finish_mmu(&tlb);
    return 0;
}

int madvise_populate(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                     int behavior)
{
    mm_struct* mm = vma->vm_mm;
    bool write = behavior == MADV_POPULATE_WRITE;
    int locked = 1;
    *prev = vma;
    while (start < end) {
        long pages = faultin_page_range(mm, start, end, write, &locked);
        // Faulting in may drop mmap_lock. It is taken again because do_madvise expects to hold it,
        // and *prev is cleared since the VMAs may have changed meanwhile. The loop itself goes on
        // by address and does not use vma again.
        if (!locked) {
            mmap_read_lock(mm);
            locked = 1;
            *prev = nullptr;
        }
        if (pages < 0) {
            switch (pages) {
            case -EINTR:
            case -EINVAL:
            case -EFAULT:
            case -EHWPOISON:
            case -ENOMEM:
                return int(pages);
            default:
                pr_warn_once("%s: unhandled return value: %ld\n", "madvise_populate", pages);
                return -ENOMEM;
            }
        }
        // Progress can be partial: 3 pages move start by 0x3000 with 4 KiB pages, and the next
        // round asks for the rest.
        start += static_cast<unsigned long>(pages) * PAGE_SIZE;
    }
    return 0;
}

// Applies the advice to [start, end), which lies inside vma.
int madvise_vma_behavior(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                         int behavior)
{
    // The cases that return directly act on pages and run under the read lock; those that break
    // only edit new_flags and need the write lock. Moving advice from one group to the other means
    // changing MADV_READ_LOCK_MASK too.
    unsigned long new_flags = vma->vm_flags;
    switch (behavior) {
    case MADV_REMOVE:
        return madvise_remove(vma, prev, start, end);
    case MADV_WILLNEED:
        return madvise_willneed(vma, prev, start, end);
    case MADV_COLD:
        return madvise_cold_or_pageout(vma, prev, start, end, false);
    case MADV_PAGEOUT:
        return madvise_cold_or_pageout(vma, prev, start, end, true);
    case MADV_FREE:
    case MADV_DONTNEED:
    case MADV_DONTNEED_LOCKED:
        return madvise_dontneed_free(vma, prev, start, end, behavior);
    case MADV_POPULATE_READ:
    case MADV_POPULATE_WRITE:
        return madvise_populate(vma, prev, start, end, behavior);
    case MADV_NORMAL:
        new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
        break;
    case MADV_SEQUENTIAL:
        // Random and sequential hints exclude each other, so setting one clears the other.
        new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
        break;
    case MADV_RANDOM:
        new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
        break;
    case MADV_DONTFORK:
        new_flags |= VM_DONTCOPY;
        break;
    case MADV_DOFORK:
        // Device mappings must not be handed to a child, so their no-copy flag cannot be taken
        // away.
        if (vma->vm_flags & VM_IO)
            return -EINVAL;
        new_flags &= ~VM_DONTCOPY;
        break;
    case MADV_WIPEONFORK:
        // Only private anonymous memory can start empty in the child.
        if (vma->vm_file || (vma->vm_flags & VM_SHARED))
            return -EINVAL;
        new_flags |= VM_WIPEONFORK;
        break;
    case MADV_KEEPONFORK:
        new_flags &= ~VM_WIPEONFORK;
        break;
    case MADV_DONTDUMP:
        new_flags |= VM_DONTDUMP;
        break;
    case MADV_DODUMP:
        if (new_flags & VM_SPECIAL)
            return -EINVAL;
        new_flags &= ~VM_DONTDUMP;
        break;
    default:
        return -EINVAL;
    }
    // ENOMEM is what the caller sees for a hole in the range, so a failed allocation during a
    // split is reported as EAGAIN instead.
    int error = madvise_update_vma(vma, prev, start, end, new_flags);
    if (error == -ENOMEM)
        error = -EAGAIN;
    return error;
}

// Where the current segment of an imported iovec array starts, and its
// length.
unsigned long iter_segment_addr(const iov_iter* i)
{
    if (iter_is_ubuf(i))
        return reinterpret_cast<unsigned long>(i->ubuf) + i->seg_offset;
    const iovec* seg = reinterpret_cast<const iovec*>(i->seg);
    return reinterpret_cast<unsigned long>(seg->iov_base) + i->seg_offset;
}

size_t iter_segment_len(const iov_iter* i)
{
    if (iter_is_ubuf(i))
        return i->count;
    const iovec* seg = reinterpret_cast<const iovec*>(i->seg);
    size_t len = seg->iov_len - i->seg_offset;
    // The total count can end before the segment does: with 0x3000 bytes left in the segment and a
    // count of 0x1000, the length is 0x1000.
    return len < i->count ? len : i->count;
}

bool process_madvise_behavior_valid(int behavior)
{
    return behavior == MADV_WILLNEED || behavior == MADV_COLD || behavior == MADV_PAGEOUT ||
           behavior == MADV_COLLAPSE;
}

}  // namespace

// Expects a page-aligned start, which both system calls check. Zero length succeeds before the
// advice is even looked at.
int do_madvise(mm_struct* mm, unsigned long start, size_t len_in, int behavior)
{
    if (!len_in)
        return 0;
    // Advice without an implementation here (such as collapsing into huge
    // pages) reaches this point only through process_madvise.
    if (!madvise_behavior_valid(behavior))
        return -EINVAL;
    // Rounding up can wrap: a length within the last page of the number range becomes 0 and is
    // refused, unlike a true zero length. The sum start + len is checked for wrapping as well.
    size_t len = PAGE_ALIGN(len_in);
    if (!len)
        return -EINVAL;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;

    bool write = !madvise_need_mmap_read_lock(behavior);
    if (write) {
        if (mmap_write_lock_killable(mm))
            return -EINTR;
    } else {
        mmap_read_lock(mm);
    }

    blk_plug plug;
    blk_start_plug(&plug);
    int error = 0;
    int unmapped_error = 0;
    vm_area_struct* prev = nullptr;
    // When start falls inside vma, prev becomes vma itself, because the merge in
    // madvise_update_vma needs the VMA just before or around start.
    vm_area_struct* vma = find_vma_prev(mm, start, &prev);
    if (vma && start > vma->vm_start)
        prev = vma;
    for (;;) {
        if (!vma) {
            error = -ENOMEM;
            break;
        }
        // For a range 0x1000 to 0x5000 and a first VMA at 0x3000, the hole is noted and the advice
        // begins at 0x3000. A range that lies wholly in the hole ends here.
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                break;
        }
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = madvise_vma_behavior(vma, &prev, start, tmp, behavior);
        if (error)
            break;
        start = tmp;
        // A merge may have carried prev past the piece just advised; that part already has the new
        // flags, so it is skipped.
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        if (start >= end)
            break;
        // With prev null the lock was dropped on the way, and the search goes by address alone.
        vma = find_vma(mm, prev ? prev->vm_end : start);
    }
    // An error from the advice itself takes precedence over the note about a hole.
    if (!error)
        error = unmapped_error;
    blk_finish_plug(&plug);

    if (write)
        mmap_write_unlock(mm);
    else
        mmap_read_unlock(mm);
    return error;
}

long sys_madvise(pt_regs* regs)
{
    unsigned long start = syscall_arg(regs, 0);
    size_t len = syscall_arg(regs, 1);
    int behavior = int(syscall_arg(regs, 2));
    // Checked here as well, so that invalid advice fails even with zero length, which do_madvise
    // would accept.
    if (!madvise_behavior_valid(behavior))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    return do_madvise(current->mm, start, len, behavior);
}

long sys_process_madvise(pt_regs* regs)
{
    int pidfd = int(syscall_arg(regs, 0));
    auto* vec = reinterpret_cast<const iovec __user*>(syscall_arg(regs, 1));
    auto vlen = unsigned(syscall_arg(regs, 2));
    int behavior = int(syscall_arg(regs, 3));
    unsigned long flags = syscall_arg(regs, 4);

    if (flags)
        return -EINVAL;
    // Room for short vectors without an allocation. After the import iov must be null or point to
    // heap memory, since the exit path frees it unconditionally.
    iovec iovstack[8];
    iovec* iov = iovstack;
    iov_iter iter;
    ssize_t ret = import_iovec(ITER_DEST, vec, vlen, 8, &iov, &iter);
    if (ret < 0)
        return ret;

    unsigned f_flags;
    task_struct* task = pidfd_get_task(pidfd, &f_flags);
    if (IS_ERR(task)) {
        ret = PTR_ERR(task);
        goto free_iov;
    }
    if (!process_madvise_behavior_valid(behavior)) {
        ret = -EINVAL;
        goto release_task;
    }
    {
        // Needs the same right as reading the target through ptrace. A null result means the task
        // has no address space, as with a kernel thread or an exiting task, and becomes -ESRCH.
        // The reference is dropped by mmput on both paths below.
        mm_struct* mm = mm_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
        if (IS_ERR_OR_NULL(mm)) {
            ret = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
            goto release_task;
        }
        // Advising another process's memory acts on its scheduling of memory.
        if (!capable(CAP_SYS_NICE)) {
            ret = -EPERM;
        } else {
            size_t total_len = iov_iter_count(&iter);
            ret = 0;
            while (iov_iter_count(&iter)) {
                unsigned long seg_start = iter_segment_addr(&iter);
                size_t seg_len = iter_segment_len(&iter);
                if (seg_start & ~PAGE_MASK) {
                    ret = -EINVAL;
                    break;
                }
                ret = do_madvise(mm, seg_start, seg_len, behavior);
                if (ret < 0)
                    break;
                iov_iter_advance(&iter, seg_len);
            }
            // Partial progress hides the error: if the third of three 0x2000-byte segments fails,
            // the call returns 0x4000. The error is returned only when the first segment fails.
            size_t done = total_len - iov_iter_count(&iter);
            if (done)
                ret = ssize_t(done);
        }
        mmput(mm);
    }
// The labels undo the steps in reverse order, so a failed task lookup skips the put and only frees
// the vector.
release_task:
    put_task_struct(task);
free_iov:
    kfree(iov);
    return ret;
}

}  // namespace orvek
