// Keeping the VMA tree minimal and exact: the mergeability rules, the merge
// of a new or changed range with its neighbours, growing and shrinking one
// VMA in place, splitting, and the copy of a VMA to a new address. Every
// structural change goes through the change protocol (vma_change_prepare,
// the bound update, vma_complete) so that the reverse-map trees never see
// stale bounds.
//
// Cursors are repositioned from the tree's root before each store: a
// cursor that walked before another change of the tree is never trusted.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/rmap.h>

#include "vma_internal.h"

namespace orvek {

namespace {

// Candidate anon_vma a fits v: the same one, or one of them is null and v's
// pages belong to a single anon_vma (so nothing needs a new link).
bool is_mergeable_anon_vma(anon_vma* a, anon_vma* b, vm_area_struct* v)
{
    if ((!a || !b) && (!v || list_is_singular(&v->anon_vma_chain)))
        return true;
    return a == b;
}

bool is_mergeable_vma(vm_area_struct* vma, file* f, unsigned long vm_flags, bool may_remove)
{
    if (vma->vm_flags != vm_flags)
        return false;
    if (vma->vm_file != f)
        return false;
    // A VMA with close might be removed by the merge and must not be.
    if (may_remove && vma->vm_ops && vma->vm_ops->close)
        return false;
    return true;
}

void init_change(vma_change* vp, vm_area_struct* vma, vm_area_struct* adjust, vm_area_struct* remove,
                 vm_area_struct* remove2)
{
    *vp = {};
    vp->target = vma;
    vp->adjacent = adjust;
    vp->remove = remove;
    vp->remove2 = remove2;
    vp->anon_vma = vma->anon_vma;
    if (!vp->anon_vma && adjust)
        vp->anon_vma = adjust->anon_vma;
    WARN_ON_ONCE(vp->anon_vma && adjust && adjust->anon_vma && vp->anon_vma != adjust->anon_vma);
    vp->mapping = file_mapping_of(vma->vm_file);
    vp->file_ = vp->mapping ? vma->vm_file : nullptr;
}

// dst takes src's anon_vma when it has none: 0 or -ENOMEM; *dup records
// which VMA gained links, so that a later failure can undo them.
int dup_anon_vma(vm_area_struct* dst, vm_area_struct* src, vm_area_struct** dup)
{
    if (src->anon_vma && !dst->anon_vma) {
        dst->anon_vma = src->anon_vma;
        int ret = anon_vma_clone(dst, src);
        if (ret)
            return ret;
        *dup = dst;
    }
    return 0;
}

void cursor_range(vma_iterator* vmi, unsigned long start, unsigned long last)
{
    mas_set_range(&vmi->mas, start, last);
}

}  // namespace

bool can_vma_merge_before(vm_area_struct* next, unsigned long vm_flags, anon_vma* av, file* f, unsigned long pgoff)
{
    return is_mergeable_vma(next, f, vm_flags, true) && is_mergeable_anon_vma(av, next->anon_vma, next) &&
           next->vm_pgoff == pgoff;
}

bool can_vma_merge_after(vm_area_struct* prev, unsigned long vm_flags, anon_vma* av, file* f, unsigned long pgoff)
{
    return is_mergeable_vma(prev, f, vm_flags, false) && is_mergeable_anon_vma(av, prev->anon_vma, prev) &&
           prev->vm_pgoff + vma_pages(prev) == pgoff;
}

// The eight cases, with P prev, C curr (the VMA the range overlaps), N next
// and the range below the line:
//
//   1: PPP___NNN  2: PPP___  3: ___NNN  4: PPPCCC (range over P's tail)
//      PPPRRRNNN     PPPRRR     RRRNNN     PPRRRR → NNNN grows down
//   5: PPPCCCC    6: PPPCCCNNN  7: PPPCCC  8: PPPCCCNNN (range over C)
//      PPPRRCC →    PPPRRRNNN    PPPRRR       ___RRRNNN → N absorbs C
//      C keeps its tail
vm_area_struct* vma_merge(vma_iterator* vmi, mm_struct* mm, vm_area_struct* prev, unsigned long addr,
                          unsigned long end, unsigned long vm_flags, anon_vma* av, file* f, unsigned long pgoff)
{
    unsigned long pglen = (end - addr) >> PAGE_SHIFT;
    if (vm_flags & VM_SPECIAL)
        return nullptr;

    vm_area_struct* curr = find_vma_intersection(mm, prev ? prev->vm_end : 0, end);
    vm_area_struct* next = nullptr;
    if (!curr || end == curr->vm_end)
        next = vma_lookup(mm, end);

    unsigned long vma_start = addr, vma_end = end, vma_pgoff = pgoff;
    bool merge_prev = false, merge_next = false;
    if (prev) {
        vma_start = prev->vm_start;
        vma_pgoff = prev->vm_pgoff;
        if (addr == prev->vm_end && can_vma_merge_after(prev, vm_flags, av, f, pgoff))
            merge_prev = true;
    }
    if (next && can_vma_merge_before(next, vm_flags, av, f, pgoff + pglen))
        merge_next = true;
    if (!merge_prev && !merge_next)
        return nullptr;

    vm_area_struct* res = prev;
    vm_area_struct* vma = prev;
    vm_area_struct* adjust = nullptr;
    vm_area_struct* remove = nullptr;
    vm_area_struct* remove2 = nullptr;
    vm_area_struct* anon_dup = nullptr;
    // A byte count that may reach 3 GiB either way: signed 64 bits, so its
    // sign and its page shift stay right on a 32-bit machine.
    s64 adj_start = 0;
    int err = 0;

    if (merge_prev && merge_next && is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr)) {
        // Cases 1 and 6: prev absorbs next (and curr between them).
        remove = next;
        vma_end = next->vm_end;
        err = dup_anon_vma(prev, next, &anon_dup);
        if (curr) {
            remove = curr;
            remove2 = next;
            if (!next->anon_vma)
                err = dup_anon_vma(prev, curr, &anon_dup);
        }
    } else if (merge_prev) {
        // Cases 2, 5 and 7: prev grows over the range.
        if (curr) {
            err = dup_anon_vma(prev, curr, &anon_dup);
            if (end == curr->vm_end) {
                remove = curr;
            } else {
                adjust = curr;
                adj_start = s64(end - curr->vm_start);
            }
        }
    } else {
        // Cases 3, 4 and 8: next grows down over the range.
        res = next;
        if (prev && addr < prev->vm_end) {
            vma_end = addr;
            adjust = next;
            adj_start = -s64(prev->vm_end - addr);
            err = dup_anon_vma(next, prev, &anon_dup);
        } else {
            vma = next;
            vma_start = addr;
            vma_end = next->vm_end;
            vma_pgoff = next->vm_pgoff - pglen;
            if (curr) {
                vma_pgoff = curr->vm_pgoff;
                remove = curr;
                err = dup_anon_vma(next, curr, &anon_dup);
            }
        }
    }
    if (err) {
        if (anon_dup)
            unlink_anon_vmas(anon_dup);
        vma_iter_set(vmi, addr);
        return nullptr;
    }

    bool vma_expanded = vma_start < vma->vm_start || vma_end > vma->vm_end;
    if (vma_expanded)
        cursor_range(vmi, vma_start, vma_end - 1);
    else
        cursor_range(vmi, static_cast<unsigned long>(adjust->vm_start + adj_start), adjust->vm_end - 1);
    if (vma_iter_prealloc(vmi, vma)) {
        if (anon_dup)
            unlink_anon_vmas(anon_dup);
        vma_iter_set(vmi, addr);
        return nullptr;
    }

    vma_change vp;
    init_change(&vp, vma, adjust, remove, remove2);
    vma_change_prepare(&vp);
    vma->vm_start = vma_start;
    vma->vm_end = vma_end;
    vma->vm_pgoff = vma_pgoff;
    if (vma_expanded)
        vma_iter_store(vmi, vma);
    if (adj_start) {
        adjust->vm_start = static_cast<unsigned long>(adjust->vm_start + adj_start);
        adjust->vm_pgoff += static_cast<unsigned long>(adj_start >> PAGE_SHIFT);
        if (adj_start < 0) {
            WARN_ON(vma_expanded);
            vma_iter_store(vmi, adjust);
        }
    }
    vma_complete(&vp, vmi, mm);
    return res;
}

int vma_expand(vma_iterator* vmi, vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long pgoff,
               vm_area_struct* next)
{
    vm_area_struct* anon_dup = nullptr;
    bool remove_next = false;
    if (next && vma != next && end == next->vm_end) {
        remove_next = true;
        if (int ret = dup_anon_vma(vma, next, &anon_dup))
            return ret;
    }
    WARN_ON(vma->vm_start < start || vma->vm_end > end);
    cursor_range(vmi, start, end - 1);
    if (vma_iter_prealloc(vmi, vma)) {
        if (anon_dup)
            unlink_anon_vmas(anon_dup);
        return -ENOMEM;
    }
    vma_change vp;
    init_change(&vp, vma, nullptr, remove_next ? next : nullptr, nullptr);
    vma_change_prepare(&vp);
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_pgoff = pgoff;
    vma_iter_store(vmi, vma);
    vma_complete(&vp, vmi, vma->vm_mm);
    return 0;
}

int vma_shrink(vma_iterator* vmi, vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long pgoff)
{
    WARN_ON(vma->vm_start != start && vma->vm_end != end);
    unsigned long gone_start, gone_end;
    if (vma->vm_start < start) {
        gone_start = vma->vm_start;
        gone_end = start;
    } else {
        gone_start = end;
        gone_end = vma->vm_end;
    }
    cursor_range(vmi, gone_start, gone_end - 1);
    if (vma_iter_prealloc(vmi, nullptr))
        return -ENOMEM;
    vma_change vp;
    init_change(&vp, vma, nullptr, nullptr, nullptr);
    vma_change_prepare(&vp);
    vma_iter_clear(vmi, gone_start, gone_end);
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_pgoff = pgoff;
    vma_complete(&vp, vmi, vma->vm_mm);
    return 0;
}

int __split_vma(vma_iterator* vmi, vm_area_struct* vma, unsigned long addr, int new_below)
{
    WARN_ON(vma->vm_start >= addr);
    WARN_ON(vma->vm_end <= addr);
    if (vma->vm_ops && vma->vm_ops->may_split) {
        if (int err = vma->vm_ops->may_split(vma, addr))
            return err;
    }
    vm_area_struct* fresh = vm_area_dup(vma);
    if (!fresh)
        return -ENOMEM;
    if (new_below) {
        fresh->vm_end = addr;
    } else {
        fresh->vm_start = addr;
        fresh->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
    }
    cursor_range(vmi, fresh->vm_start, fresh->vm_end - 1);
    if (vma_iter_prealloc(vmi, fresh)) {
        vm_area_free(fresh);
        return -ENOMEM;
    }
    if (int err = anon_vma_clone(fresh, vma)) {
        vma_iter_free(vmi);
        vm_area_free(fresh);
        return err;
    }
    if (fresh->vm_file)
        get_file(fresh->vm_file);
    if (fresh->vm_ops && fresh->vm_ops->open)
        fresh->vm_ops->open(fresh);

    vma_change vp;
    init_change(&vp, vma, nullptr, nullptr, nullptr);
    vp.insert = fresh;
    vma_change_prepare(&vp);
    if (new_below) {
        vma->vm_start = addr;
        vma->vm_pgoff += (addr - fresh->vm_start) >> PAGE_SHIFT;
    } else {
        vma->vm_end = addr;
    }
    vma_complete(&vp, vmi, vma->vm_mm);
    // The cursor goes on at the VMA that keeps the upper part.
    vma_iter_set(vmi, new_below ? vma->vm_start : fresh->vm_start);
    return 0;
}

int split_vma(vma_iterator* vmi, vm_area_struct* vma, unsigned long addr, int new_below)
{
    if (vma->vm_mm->vma_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(vmi, vma, addr, new_below);
}

vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool* need_rmap_locks)
{
    vm_area_struct* vma = *vmap;
    unsigned long vma_start = vma->vm_start;
    mm_struct* mm = vma->vm_mm;
    bool faulted_in_anon_vma = true;

    // A never-faulted anonymous VMA is indexed by its new address.
    if (vma_is_anonymous(vma) && !vma->anon_vma) {
        pgoff = addr >> PAGE_SHIFT;
        faulted_in_anon_vma = false;
    }
    vm_area_struct* prev;
    vm_area_struct* new_vma = find_vma_prev(mm, addr, &prev);
    if (new_vma && new_vma->vm_start < addr + len)
        return nullptr;
    VMA_ITERATOR(vmi, mm, addr);
    new_vma = vma_merge(&vmi, mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff);
    if (new_vma) {
        if (vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end) {
            // The source itself was merged into the result.
            WARN_ON(faulted_in_anon_vma);
            *vmap = vma = new_vma;
        }
        *need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
        return new_vma;
    }
    new_vma = vm_area_dup(vma);
    if (!new_vma)
        return nullptr;
    new_vma->vm_start = addr;
    new_vma->vm_end = addr + len;
    new_vma->vm_pgoff = pgoff;
    if (anon_vma_clone(new_vma, vma)) {
        vm_area_free(new_vma);
        return nullptr;
    }
    if (new_vma->vm_file)
        get_file(new_vma->vm_file);
    if (new_vma->vm_ops && new_vma->vm_ops->open)
        new_vma->vm_ops->open(new_vma);
    if (vma_link(mm, new_vma)) {
        if (new_vma->vm_ops && new_vma->vm_ops->close)
            new_vma->vm_ops->close(new_vma);
        new_vma->vm_ops = &vma_dummy_vm_ops;
        if (new_vma->vm_file)
            fput(new_vma->vm_file);
        unlink_anon_vmas(new_vma);
        vm_area_free(new_vma);
        return nullptr;
    }
    *need_rmap_locks = false;
    return new_vma;
}

}  // namespace orvek
