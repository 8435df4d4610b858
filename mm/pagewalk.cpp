// The generic page-table walk over a virtual range: VMAs and holes between
// them, then for each 4 MiB top-level entry the four entry levels (all the
// same entry on these two-level tables) and the PTEs.
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagewalk.h>
#include <orvek/pte.h>

namespace orvek {

namespace {

// Splits a range at VMA borders, then at top-level entries, and calls those callbacks in
// mm_walk_ops that are set. walk_page_range finds the holes and VMAs, walk_page_test decides
// whether a VMA is entered, and the level functions go down to the PTEs. walk->action is the
// shared signal: callbacks use it to skip or repeat a level, and this function sets it to
// ACTION_AGAIN when it gets no table. A nonzero callback result stops the walk, but a positive one
// from walk_page_test only skips the VMA.
int walk_pte_range(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    spinlock_t* ptl;
    pte_t* pte = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
    if (!pte) {
        walk->action = ACTION_AGAIN;
        return 0;
    }
    int err = 0;
    for (;;) {
        err = walk->ops->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
        if (err)
            break;
        addr += PAGE_SIZE;
        // Leaving before the increment keeps pte inside the mapped table for the unmap below.
        if (addr >= end)
            break;
        pte++;
    }
    pte_unmap_unlock(pte, ptl);
    return err;
}

int walk_pmd_level(pgd_t* pmd, unsigned long addr, unsigned long next, mm_walk* walk)
{
    const mm_walk_ops* ops = walk->ops;
    for (;;) {
        // The entry is read again on each round, so a table that went away since the last attempt
        // is reported as a hole.
        if (!*pmd) {
            if (ops->pte_hole)
                return ops->pte_hole(addr, next, 0, walk);
            return 0;
        }
        walk->action = ACTION_SUBTREE;
        if (ops->pmd_entry) {
            if (int err = ops->pmd_entry(pmd, addr, next, walk))
                return err;
        }
        if (walk->action == ACTION_AGAIN)
            continue;
        if (walk->action == ACTION_CONTINUE || !ops->pte_entry)
            return 0;
        if (int err = walk_pte_range(pmd, addr, next, walk))
            return err;
        if (walk->action == ACTION_AGAIN)
            continue;
        return 0;
    }
}

int walk_pgd_range(unsigned long addr, unsigned long end, mm_walk* walk)
{
    const mm_walk_ops* ops = walk->ops;
    pgd_t* base = walk->pgd ? walk->pgd : walk->mm->pgd;
    bool below_p4d = ops->p4d_entry || ops->pud_entry || ops->pmd_entry || ops->pte_entry;
    bool below_pud = ops->pud_entry || ops->pmd_entry || ops->pte_entry;
    bool below_pmd = ops->pmd_entry || ops->pte_entry;
    do {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t* entry = &base[pgd_index(addr)];
        if (ops->pgd_entry) {
            if (int err = ops->pgd_entry(entry, addr, next, walk))
                return err;
        }
        if (below_p4d && ops->p4d_entry) {
            if (int err = ops->p4d_entry(entry, addr, next, walk))
                return err;
        }
        bool skip = false;
        if (below_pud) {
            for (;;) {
                // The reset means that an action set by pgd_entry or p4d_entry has no effect here;
                // only pud_entry can skip or repeat at this point.
                walk->action = ACTION_SUBTREE;
                if (ops->pud_entry) {
                    if (int err = ops->pud_entry(entry, addr, next, walk))
                        return err;
                }
                if (walk->action == ACTION_AGAIN)
                    continue;
                skip = walk->action == ACTION_CONTINUE;
                break;
            }
        }
        if (!skip && below_pmd) {
            if (int err = walk_pmd_level(entry, addr, next, walk))
                return err;
        }
        addr = next;
    } while (addr != end);
    return 0;
}

// Returns 0 to enter the VMA, a positive value to skip it and a negative one to abort. A test_walk
// callback replaces the VM_PFNMAP rule altogether.
int walk_page_test(unsigned long start, unsigned long end, mm_walk* walk)
{
    vm_area_struct* vma = walk->vma;
    const mm_walk_ops* ops = walk->ops;
    if (ops->test_walk)
        return ops->test_walk(start, end, walk);
    // Raw frames have no page records for the callbacks to look at.
    if (vma->vm_flags & VM_PFNMAP) {
        int err = 1;
        if (ops->pte_hole)
            err = ops->pte_hole(start, end, -1, walk);
        // A pte_hole that returns 0 still yields 1 here, so the VMA is skipped and not walked.
        return err ? err : 1;
    }
    return 0;
}

int __walk_page_range(unsigned long start, unsigned long end, mm_walk* walk)
{
    const mm_walk_ops* ops = walk->ops;
    if (ops->pre_vma) {
        if (int err = ops->pre_vma(start, end, walk))
            return err;
    }
    int err = walk_pgd_range(start, end, walk);
    // post_vma runs even when the walk failed, so it can undo what pre_vma did; it does not run
    // when pre_vma itself fails.
    if (ops->post_vma)
        ops->post_vma(walk);
    return err;
}

}  // namespace

int walk_page_range(mm_struct* mm, unsigned long start, unsigned long end, const mm_walk_ops* ops, void* private_)
{
    if (start >= end || !mm)
        return -EINVAL;
    mm_walk walk = {ops, mm, nullptr, nullptr, ACTION_SUBTREE, false, private_};
    // find_vma gives the first VMA that ends above start, so `vma` is the one at or after the
    // current position. For 0x1000 to 0x9000 with a single VMA at 0x3000 to 0x5000, the steps are
    // a hole up to 0x3000, the VMA, then a hole up to 0x9000.
    vm_area_struct* vma = find_vma(mm, start);
    int err = 0;
    do {
        unsigned long next;
        if (!vma) {
            walk.vma = nullptr;
            next = end;
            if (ops->pte_hole)
                err = ops->pte_hole(start, next, -1, &walk);
        } else if (start < vma->vm_start) {
            walk.vma = nullptr;
            next = end < vma->vm_start ? end : vma->vm_start;
            if (ops->pte_hole)
                err = ops->pte_hole(start, next, -1, &walk);
        } else {
            walk.vma = vma;
            next = end < vma->vm_end ? end : vma->vm_end;
            // From here `vma` is already the next one; the callbacks get the current one through
            // walk.vma.
            vma = find_vma(mm, vma->vm_end);
            err = walk_page_test(start, next, &walk);
            if (err > 0) {
                err = 0;
            } else if (err == 0) {
                err = __walk_page_range(start, next, &walk);
            }
        }
        if (err)
            break;
        start = next;
    } while (start < end);
    return err;
}

}  // namespace orvek
