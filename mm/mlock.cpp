// Memory locking: mlock, mlock2, munlock, mlockall and munlockall.
//
// The calls set or clear VM_LOCKED (and VM_LOCKONFAULT) on the VMAs of a
// range, account the locked pages in locked_vm against RLIMIT_MEMLOCK and
// fault them in. Every small folio mapped in a locked VMA is mlocked: its
// flag is set and it sits on the unevictable list, where the second word of
// its LRU link counts the locked mappings that hold it (the list itself is
// not linked). The moves go through a per-CPU batch, so that the LRU lock is
// taken once per batch; the reverse map and the page cache lock the folios
// mapped later into a locked VMA through the same batch.
//
// Shared-memory segments that are locked charge their size to the owner's
// per-user memlock count instead (user_shm_lock).
#include <limits>

#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cpu.h>
#include <orvek/errno.h>
#include <orvek/mman.h>
#include <orvek/pagemap.h>
#include <orvek/pagewalk.h>
#include <orvek/printk.h>
#include <orvek/rmap.h>
#include <orvek/sched/signal.h>
#include <orvek/swap.h>
#include <orvek/syscalls.h>
#include <orvek/user_namespace.h>
#include <orvek/vmstat.h>

#include "internal.h"
#include "vma_internal.h"

namespace orvek {

namespace {

// Entries hold a folio pointer tagged in its two low bits with what to do.
constexpr uintptr_t MLOCK_TAG_MASK = 0x3;
constexpr uintptr_t LRU_FOLIO = 0x1;  // mlock a folio that is (or was) on an LRU list
constexpr uintptr_t NEW_FOLIO = 0x2;  // mlock a new folio not yet on an LRU list
constexpr unsigned MLOCK_BATCH_SIZE = PAGEVEC_SIZE;

// The one CPU's batch; every entry holds a folio reference.
struct mlock_fbatch {
    unsigned nr;
    uintptr_t entries[MLOCK_BATCH_SIZE];
};
constinit mlock_fbatch mlock_batch = {};

unsigned long folio_mlock_count(const folio* f) { return f->pg.list_word1; }

// Evictable unless mlocked or in a mapping that is never evicted.
bool folio_evictable(folio* f)
{
    address_space* mapping = folio_test_anon(f) ? nullptr : folio_mapping_raw(f);
    if (mapping && (mapping->flags & (1ul << MAPPING_UNEVICTABLE)))
        return false;
    return !folio_test_flag(f, PG_mlocked);
}

void move_to_list(lruvec* lv, folio* f, bool unevictable)
{
    lruvec_del_folio(lv, f);
    if (unevictable) {
        folio_clear_flag(f, PG_active);
        folio_set_flag(f, PG_unevictable);
    } else {
        folio_clear_flag(f, PG_unevictable);
    }
    lruvec_add_folio(lv, f);
}

void apply_mlock_lru(lruvec* lv, folio* f)
{
    long nr = folio_lru_pages(f);
    // Isolated by someone else: whoever puts it back sorts it.
    if (!folio_test_clear_flag(f, PG_lru))
        return;
    if (folio_evictable(f)) {
        // Unlocked meanwhile but still among the unevictable ones.
        if (folio_test_flag(f, PG_unevictable)) {
            move_to_list(lv, f, false);
            __count_vm_events(UNEVICTABLE_PGRESCUED, nr);
        }
    } else if (folio_test_flag(f, PG_unevictable)) {
        if (folio_test_flag(f, PG_mlocked))
            set_mlock_count(f, folio_mlock_count(f) + 1);
    } else {
        move_to_list(lv, f, true);
        set_mlock_count(f, folio_test_flag(f, PG_mlocked) ? 1 : 0);
        __count_vm_events(UNEVICTABLE_PGCULLED, nr);
    }
    folio_set_flag(f, PG_lru);
}

void apply_mlock_new(lruvec* lv, folio* f)
{
    if (!folio_evictable(f)) {
        folio_set_flag(f, PG_unevictable);
        __count_vm_events(UNEVICTABLE_PGCULLED, folio_lru_pages(f));
    }
    lruvec_add_folio(lv, f);
    if (folio_test_flag(f, PG_unevictable))
        set_mlock_count(f, folio_test_flag(f, PG_mlocked) ? 1 : 0);
    folio_set_flag(f, PG_lru);
}

void apply_munlock(lruvec* lv, folio* f)
{
    long nr = folio_lru_pages(f);
    bool isolated = folio_test_clear_flag(f, PG_lru);
    if (isolated && folio_test_flag(f, PG_unevictable)) {
        // Other locked mappings still hold it.
        if (folio_mlock_count(f))
            set_mlock_count(f, folio_mlock_count(f) - 1);
        if (folio_mlock_count(f)) {
            folio_set_flag(f, PG_lru);
            return;
        }
    }
    if (folio_test_clear_flag(f, PG_mlocked)) {
        mod_zone_page_state(page_zone(&f->pg), NR_MLOCK, -nr);
        if (isolated || !folio_test_flag(f, PG_unevictable))
            __count_vm_events(UNEVICTABLE_PGMUNLOCKED, nr);
        else
            __count_vm_events(UNEVICTABLE_PGSTRANDED, nr);
    }
    if (isolated && folio_test_flag(f, PG_unevictable) && folio_evictable(f)) {
        move_to_list(lv, f, false);
        __count_vm_events(UNEVICTABLE_PGRESCUED, nr);
    }
    if (isolated)
        folio_set_flag(f, PG_lru);
}

// Applies every entry under the LRU lock, then drops their references.
void mlock_folio_batch(mlock_fbatch* fbatch)
{
    lruvec* lv = nullptr;
    unsigned long flags = 0;
    page* pages[MLOCK_BATCH_SIZE];
    for (unsigned i = 0; i < fbatch->nr; ++i) {
        uintptr_t entry = fbatch->entries[i];
        folio* f = reinterpret_cast<folio*>(entry & ~MLOCK_TAG_MASK);
        if (!lv) {
            lv = folio_lruvec(f);
            flags = spin_lock_irqsave(&lv->lru_lock);
        }
        if (entry & LRU_FOLIO)
            apply_mlock_lru(lv, f);
        else if (entry & NEW_FOLIO)
            apply_mlock_new(lv, f);
        else
            apply_munlock(lv, f);
        pages[i] = &f->pg;
    }
    if (lv)
        spin_unlock_irqrestore(&lv->lru_lock, flags);
    release_pages(pages, int(fbatch->nr));
    fbatch->nr = 0;
}

// Queues a folio (its reference already taken) and applies the batch when
// it is full or the folio is large.
void mlock_batch_add(folio* f, uintptr_t tag)
{
    mlock_fbatch* fbatch = &mlock_batch;
    fbatch->entries[fbatch->nr++] = reinterpret_cast<uintptr_t>(f) | tag;
    if (fbatch->nr == MLOCK_BATCH_SIZE || folio_test_large(f))
        mlock_folio_batch(fbatch);
}

void count_mlocked(folio* f)
{
    long nr = folio_lru_pages(f);
    mod_zone_page_state(page_zone(&f->pg), NR_MLOCK, nr);
    __count_vm_events(UNEVICTABLE_PGMLOCKED, nr);
}

// The walk that (un)locks the small folios mapped in a VMA whose flags
// have just changed.
int mlock_pte_range(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    vm_area_struct* vma = walk->vma;
    spinlock_t* ptl;
    pte_t* start_pte = __pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    if (!start_pte) {
        walk->action = ACTION_AGAIN;
        return 0;
    }
    pte_t* pte = start_pte;
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        if (!pte_present(*pte))
            continue;
        folio* f = vm_normal_folio(vma, addr, *pte);
        if (!f || folio_test_large(f))
            continue;
        if (vma->vm_flags & VM_LOCKED)
            mlock_folio(f);
        else
            munlock_folio(f);
    }
    pte_unmap_unlock(start_pte, ptl);
    cond_resched();
    return 0;
}

constexpr mm_walk_ops mlock_walk_ops = {
    .pmd_entry = mlock_pte_range,
    .walk_lock = PGWALK_WRLOCK_VERIFY,
};

// Stores the new flags and (un)locks the pages already mapped in
// [start, end), which the VMA now covers exactly.
void mlock_vma_pages_range(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long newflags)
{
    // VM_IO keeps the reverse map from locking a page a second time while
    // the walk locks it.
    if (newflags & VM_LOCKED)
        newflags |= VM_IO;
    WRITE_ONCE(vma->vm_flags, newflags);
    lru_add_drain();
    walk_page_range(vma->vm_mm, start, end, &mlock_walk_ops, nullptr);
    lru_add_drain();
    if (newflags & VM_IO) {
        newflags &= ~VM_IO;
        WRITE_ONCE(vma->vm_flags, newflags);
    }
}

// Gives [start, end) of vma the new flags, merging or splitting as needed;
// *prev becomes the VMA that covers the range (vma itself when nothing
// changed or on an error).
int mlock_fixup(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                unsigned long newflags)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    int ret = 0;

    if (newflags == oldflags || (oldflags & VM_SPECIAL))
        goto out;
    {
        unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
        VMA_ITERATOR(vmi, mm, start);
        if (vm_area_struct* merged =
                vma_merge(&vmi, mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff)) {
            vma = merged;
        } else {
            if (start != vma->vm_start) {
                ret = split_vma(&vmi, vma, start, 1);
                if (ret)
                    goto out;
            }
            if (end != vma->vm_end) {
                ret = split_vma(&vmi, vma, end, 0);
                if (ret)
                    goto out;
            }
        }
    }
    {
        long nr_pages = long((end - start) >> PAGE_SHIFT);
        if (!(newflags & VM_LOCKED))
            nr_pages = -nr_pages;
        else if (oldflags & VM_LOCKED)
            nr_pages = 0;
        mm->locked_vm += static_cast<unsigned long>(nr_pages);
    }
    // Only VM_LOCKONFAULT changes: the pages are locked already.
    if ((newflags & VM_LOCKED) && (oldflags & VM_LOCKED))
        WRITE_ONCE(vma->vm_flags, newflags);
    else
        mlock_vma_pages_range(vma, start, end, newflags);
out:
    *prev = vma;
    return ret;
}

// Sets the lock flags on every VMA of [start, start + len): 0, -EINVAL for
// a wrapping range, -ENOMEM for a hole (the part before it stays changed).
int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags)
{
    mm_struct* mm = current->mm;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    vm_area_struct* vma = vma_lookup(mm, start);
    if (!vma)
        return -ENOMEM;
    vm_area_struct* prev = nullptr;
    find_vma_prev(mm, start, &prev);
    if (start > vma->vm_start)
        prev = vma;

    unsigned long nstart = start;
    unsigned long tmp = vma->vm_start;
    while (vma && vma->vm_start < end) {
        if (vma->vm_start != tmp)
            return -ENOMEM;
        unsigned long newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | flags;
        tmp = vma->vm_end < end ? vma->vm_end : end;
        if (int error = mlock_fixup(vma, &prev, nstart, tmp, newflags))
            return error;
        // A merge may have carried the VMA past tmp.
        tmp = prev->vm_end;
        nstart = tmp;
        vma = find_vma(mm, tmp);
    }
    if (tmp < end)
        return -ENOMEM;
    return 0;
}

// The pages of [start, start + len) that already lie in locked VMAs.
unsigned long count_mm_mlocked_page_nr(mm_struct* mm, unsigned long start, size_t len)
{
    unsigned long end = start + len;
    unsigned long count = 0;
    // A range reaching the top of the address space counts from 0.
    if (end < start)
        end = ~0ul;
    VMA_ITERATOR(vmi, mm, start);
    vm_area_struct* vma;
    while ((vma = vma_find(&vmi, end)) != nullptr) {
        if (!(vma->vm_flags & VM_LOCKED))
            continue;
        unsigned long lo = vma->vm_start > start ? vma->vm_start : start;
        unsigned long hi = vma->vm_end < end ? vma->vm_end : end;
        count += (hi - lo) >> PAGE_SHIFT;
    }
    return count;
}

unsigned long memlock_limit_pages()
{
    unsigned long limit = mm_rlimit(MM_RLIMIT_MEMLOCK);
    return limit == RLIM_INFINITY_VALUE ? limit : limit >> PAGE_SHIFT;
}

long do_mlock(unsigned long start, size_t len, unsigned long flags)
{
    if (!can_do_mlock())
        return -EPERM;
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;

    mm_struct* mm = current->mm;
    unsigned long lock_limit = memlock_limit_pages();
    unsigned long locked = len >> PAGE_SHIFT;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    locked += mm->locked_vm;
    // Pages already locked are not counted twice.
    if (locked > lock_limit && !capable(CAP_IPC_LOCK))
        locked -= count_mm_mlocked_page_nr(mm, start, len);
    int error = -ENOMEM;
    if (locked <= lock_limit || capable(CAP_IPC_LOCK))
        error = apply_vma_lock_flags(start, len, flags);
    mmap_write_unlock(mm);
    if (error)
        return error;

    error = __mm_populate(start, len, 0);
    if (error == -EFAULT)
        return -ENOMEM;
    if (error == -ENOMEM)
        return -EAGAIN;
    return error;
}

// Applies mlockall's flags (munlockall: 0) to default_vm_flags and to every
// VMA; errors of single VMAs are ignored.
int apply_mlockall_flags(unsigned long flags)
{
    mm_struct* mm = current->mm;
    mm->default_vm_flags &= ~VM_LOCKED_MASK;
    if (flags & MCL_FUTURE) {
        mm->default_vm_flags |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            mm->default_vm_flags |= VM_LOCKONFAULT;
        if (!(flags & MCL_CURRENT))
            return 0;
    }
    unsigned long to_add = 0;
    if (flags & MCL_CURRENT) {
        to_add |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            to_add |= VM_LOCKONFAULT;
    }
    vm_area_struct* vma = find_vma(mm, 0);
    while (vma) {
        unsigned long newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | to_add;
        vm_area_struct* prev = nullptr;
        find_vma_prev(mm, vma->vm_start, &prev);
        (void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
        unsigned long next = prev->vm_end;
        cond_resched();
        vma = find_vma(mm, next);
    }
    return 0;
}

}  // namespace

bool can_do_mlock() { return mm_rlimit(MM_RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK); }

void mlock_folio(folio* f)
{
    if (!folio_test_set_flag(f, PG_mlocked))
        count_mlocked(f);
    folio_get(f);
    mlock_batch_add(f, LRU_FOLIO);
}

void mlock_new_folio(folio* f)
{
    folio_set_flag(f, PG_mlocked);
    count_mlocked(f);
    folio_get(f);
    mlock_batch_add(f, NEW_FOLIO);
}

void munlock_folio(folio* f)
{
    folio_get(f);
    mlock_batch_add(f, 0);
}

void mlock_drain_local()
{
    if (mlock_batch.nr)
        mlock_folio_batch(&mlock_batch);
}

void mlock_drain_remote(int cpu)
{
    WARN_ON_ONCE(cpu_online(unsigned(cpu)));
    mlock_drain_local();
}

bool user_shm_lock(size_t size, ucounts* ucounts)
{
    unsigned long lock_limit = memlock_limit_pages();
    long locked = long((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    long memlock = inc_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, locked);
    bool over = memlock == std::numeric_limits<long>::max() ||
                (lock_limit != RLIM_INFINITY_VALUE && static_cast<unsigned long>(memlock) > lock_limit);
    if (over && !capable(CAP_IPC_LOCK)) {
        dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, locked);
        return false;
    }
    if (!get_ucounts(ucounts)) {
        dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, locked);
        return false;
    }
    return true;
}

void user_shm_unlock(size_t size, ucounts* ucounts)
{
    long locked = long((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, locked);
    put_ucounts(ucounts);
}

long sys_mlock(pt_regs* regs) { return do_mlock(syscall_arg(regs, 0), syscall_arg(regs, 1), VM_LOCKED); }

long sys_mlock2(pt_regs* regs)
{
    unsigned long flags = syscall_arg(regs, 2);
    if (flags & ~MLOCK_ONFAULT)
        return -EINVAL;
    unsigned long vm_flags = VM_LOCKED;
    if (flags & MLOCK_ONFAULT)
        vm_flags |= VM_LOCKONFAULT;
    return do_mlock(syscall_arg(regs, 0), syscall_arg(regs, 1), vm_flags);
}

long sys_munlock(pt_regs* regs)
{
    unsigned long start = syscall_arg(regs, 0);
    size_t len = PAGE_ALIGN(syscall_arg(regs, 1) + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    mm_struct* mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = apply_vma_lock_flags(start, len, 0);
    mmap_write_unlock(mm);
    return ret;
}

long sys_mlockall(pt_regs* regs)
{
    unsigned long flags = syscall_arg(regs, 0);
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    mm_struct* mm = current->mm;
    unsigned long lock_limit = memlock_limit_pages();
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = 0;
    if ((flags & MCL_CURRENT) && mm->total_vm > lock_limit && !capable(CAP_IPC_LOCK))
        ret = -ENOMEM;
    else
        ret = apply_mlockall_flags(flags);
    mmap_write_unlock(mm);
    if (!ret && (flags & MCL_CURRENT))
        mm_populate(0, USER_ADDR_TOP);
    return ret;
}

long sys_munlockall(pt_regs*)
{
    mm_struct* mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = apply_mlockall_flags(0);
    mmap_write_unlock(mm);
    return ret;
}

}  // namespace orvek
