// Unmapping: the munmap family, the page-table teardown of an unmapped
// range, and the address-space limits check of every growth.
//
// The VMAs of a range are first cut at its ends and collected in a private
// detached tree; only when the range is cleared from the VMA tree (the
// point of no return) are their pages, page tables and records released.
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/swap.h>
#include <orvek/tlb.h>

#include "vma_internal.h"

namespace orvek {

bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

void arch_unmap(mm_struct* mm, unsigned long start, unsigned long end)
{
    unsigned long vdso = mm->arch_context.vdso;
    if (vdso >= start && vdso < end)
        mm->arch_context.vdso = 0;
}

bool may_expand_vm(mm_struct* mm, unsigned long flags, unsigned long npages)
{
    if (mm->total_vm + npages > mm_rlimit(MM_RLIMIT_AS) >> PAGE_SHIFT)
        return false;
    if (is_data_mapping(flags) && mm->data_vm + npages > mm_rlimit(MM_RLIMIT_DATA) >> PAGE_SHIFT) {
        // A zero soft limit with room under the hard one is not enforced.
        if (mm_rlimit(MM_RLIMIT_DATA) == 0 && mm->data_vm + npages <= mm_rlimit_max(MM_RLIMIT_DATA) >> PAGE_SHIFT)
            return true;
        pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
                     current->pid, (mm->data_vm + npages) << PAGE_SHIFT, mm_rlimit(MM_RLIMIT_DATA),
                     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
        if (!ignore_rlimit_data)
            return false;
    }
    return true;
}

void unmap_region(mm_struct* mm, vma_iterator* vmi, vm_area_struct* vma, vm_area_struct* prev, vm_area_struct* next,
                  unsigned long start, unsigned long end, unsigned long tree_end, bool mm_wr_locked)
{
    mmu_gather tlb;
    unsigned long mt_start = vmi->mas.index;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm);
    update_hiwater_rss(mm);
    unmap_vmas(&tlb, vmi, vma, start, end, tree_end, mm_wr_locked);
    vma_iter_set(vmi, mt_start);
    free_pgtables(&tlb, vmi, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0, mm_wr_locked);
    tlb_finish_mmu(&tlb);
}

namespace {

// Records an unmapped VMA at index in the detached tree.
int detach_store(maple_tree* mt, unsigned long index, vm_area_struct* vma)
{
    MA_STATE(mas, mt, index, index);
    return mas_store_gfp(&mas, vma, GFP_KERNEL);
}

// Ends an unmapped VMA: its statistics, its charge (added to *nr_accounted
// for one release of the total), its close hook, its file and its record.
void release_detached(mm_struct* mm, vm_area_struct* gone, unsigned long* nr_accounted)
{
    vm_stat_account(mm, gone->vm_flags, -long(vma_pages(gone)));
    if (gone->vm_flags & VM_ACCOUNT)
        *nr_accounted += vma_pages(gone);
    vma_close_put_file(gone);
    vm_area_free(gone);
}

}  // namespace

int do_vmi_align_munmap(vma_iterator* vmi, vm_area_struct* vma, mm_struct* mm, unsigned long start,
                        unsigned long end, list_head*, bool unlock)
{
    maple_tree mt_detach;
    mt_init_flags(&mt_detach, vmi->mas.tree->flags & MT_FLAGS_LOCK_MASK);
    int count = 0;
    unsigned long locked_vm = 0;
    int error;

    if (start > vma->vm_start) {
        // A hole in the middle adds a VMA: refuse it at the limit before
        // anything is cut.
        if (end < vma->vm_end && mm->vma_count >= sysctl_max_map_count)
            return -ENOMEM;
        error = __split_vma(vmi, vma, start, 1);
        if (error)
            return error;
    }

    // A range of one VMA (the common case) keeps it in first alone; the
    // detached tree is built only once a second VMA joins, and then holds
    // them all in order.
    vm_area_struct* first = nullptr;
    vm_area_struct* next = vma;
    do {
        if (next->vm_end > end) {
            error = __split_vma(vmi, next, end, 0);
            if (error)
                goto detach_failed;
        }
        if (!count) {
            first = next;
        } else {
            if (count == 1 && (error = detach_store(&mt_detach, 0, first)) != 0)
                goto detach_failed;
            if ((error = detach_store(&mt_detach, static_cast<unsigned long>(count), next)) != 0)
                goto detach_failed;
        }
        count++;
        if (next->vm_flags & VM_LOCKED)
            locked_vm += vma_pages(next);
        next = find_vma_intersection(mm, next->vm_end, end);
    } while (next);

    vma_iter_set(vmi, start);
    vma_iter_config(vmi, start, end - 1);
    error = mas_store_gfp(&vmi->mas, nullptr, GFP_KERNEL);
    if (error)
        goto detach_failed;

    // Point of no return: the VMAs are out of the tree.
    mm->locked_vm -= locked_vm;
    mm->vma_count -= count;
    if (unlock)
        mmap_write_downgrade(mm);
    {
        // The store left the cursor on the cleared range (widened to the
        // whole gap, as empty ranges merge): the VMAs before and after it
        // are most often its neighbours in the same leaf, else one step to
        // either side, with no walk from the root. The steps run on
        // copies, so the caller's cursor stays where the store left it.
        void* left;
        void* right;
        vm_area_struct* prev;
        vm_area_struct* after;
        if (mas_leaf_neighbours(&vmi->mas, &left, &right)) {
            prev = static_cast<vm_area_struct*>(left);
            after = static_cast<vm_area_struct*>(right);
        } else {
            ma_state before = vmi->mas, beyond = vmi->mas;
            prev = static_cast<vm_area_struct*>(mas_prev(&before, 0));
            after = static_cast<vm_area_struct*>(mas_next(&beyond, ULONG_MAX));
        }
        // The walks past first find the rest in the detached tree. For one
        // VMA the iterator starts past every index, so that they end on
        // their bounds test instead of a walk of the empty tree.
        const unsigned long rest = count > 1 ? 1 : ULONG_MAX;
        vma_iterator detached = {MA_STATE_INIT(&mt_detach, rest, rest)};
        unmap_region(mm, &detached, first, prev, after, start, end, static_cast<unsigned long>(count), !unlock);

        update_hiwater_vm(mm);
        unsigned long nr_accounted = 0;
        release_detached(mm, first, &nr_accounted);
        if (count > 1) {
            vma_iter_set(&detached, 1);
            while (vm_area_struct* gone = vma_find(&detached, static_cast<unsigned long>(count)))
                release_detached(mm, gone, &nr_accounted);
        }
        vm_unacct_memory(long(nr_accounted));
    }
    __mt_destroy(&mt_detach);
    if (unlock)
        mmap_read_unlock(mm);
    return 0;

detach_failed:
    // The VMAs stay in the tree; the cuts already made stay too.
    __mt_destroy(&mt_detach);
    return error;
}

int do_vmi_munmap(vma_iterator* vmi, mm_struct* mm, unsigned long start, size_t len, list_head* uf, bool unlock)
{
    if ((start & ~PAGE_MASK) || start > USER_ADDR_TOP || len > USER_ADDR_TOP - start)
        return -EINVAL;
    unsigned long end = start + PAGE_ALIGN(len);
    if (end == start)
        return -EINVAL;
    arch_unmap(mm, start, end);
    vm_area_struct* vma = find_vma_intersection(mm, start, end);
    if (!vma) {
        if (unlock)
            mmap_write_unlock(mm);
        return 0;
    }
    return do_vmi_align_munmap(vmi, vma, mm, start, end, uf, unlock);
}

int do_vma_munmap(vma_iterator* vmi, vm_area_struct* vma, unsigned long start, unsigned long end, list_head* uf,
                  bool unlock)
{
    mm_struct* mm = vma->vm_mm;
    arch_unmap(mm, start, end);
    return do_vmi_align_munmap(vmi, vma, mm, start, end, uf, unlock);
}

int do_munmap(mm_struct* mm, unsigned long start, size_t len, list_head* uf)
{
    VMA_ITERATOR(vmi, mm, start);
    return do_vmi_munmap(&vmi, mm, start, len, uf, false);
}

int __vm_munmap(unsigned long start, size_t len, bool unlock)
{
    mm_struct* mm = current->mm;
    VMA_ITERATOR(vmi, mm, start);
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = do_vmi_munmap(&vmi, mm, start, len, nullptr, unlock);
    if (ret || !unlock)
        mmap_write_unlock(mm);
    return ret;
}

int vm_munmap(unsigned long start, size_t len) { return __vm_munmap(start, len, false); }

long sys_munmap(pt_regs* regs) { return __vm_munmap(syscall_arg(regs, 0), syscall_arg(regs, 1), true); }

}  // namespace orvek
