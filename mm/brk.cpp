// The program heap: the brk system call, the in-kernel brk mapping of the
// program loader, and their limit check and mapping step. The heap is
// [brk_start, brk); its VMA is made on the first growth and then extended
// in place while its flags stay mergeable.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/mman.h>
#include <orvek/security.h>

#include "vma_internal.h"

namespace orvek {

int check_brk_limits(unsigned long addr, unsigned long len)
{
    mm_struct* mm = current->mm;
    unsigned long mapped = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (IS_ERR_VALUE(mapped))
        return int(long(mapped));
    if ((mm->default_vm_flags & VM_LOCKED) && !capable(CAP_IPC_LOCK) &&
        mm->locked_vm + (len >> PAGE_SHIFT) > mm_rlimit(MM_RLIMIT_MEMLOCK) >> PAGE_SHIFT)
        return -EAGAIN;
    return 0;
}

int do_brk_flags(vma_iterator* vmi, vm_area_struct* vma, unsigned long addr, unsigned long len, unsigned long flags)
{
    mm_struct* mm = current->mm;
    unsigned long pages = len >> PAGE_SHIFT;
    flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->default_vm_flags;
    if (current->personality & MM_READ_IMPLIES_EXEC)
        flags |= VM_EXEC;
    if (!may_expand_vm(mm, flags, pages))
        return -ENOMEM;
    if (mm->vma_count > sysctl_max_map_count)
        return -ENOMEM;
    if (__vm_enough_memory(mm, long(pages), cap_vm_enough_memory(mm, long(pages))))
        return -ENOMEM;

    if (vma && vma->vm_end == addr && can_vma_merge_after(vma, flags, nullptr, nullptr, addr >> PAGE_SHIFT)) {
        mas_set_range(&vmi->mas, vma->vm_start, addr + len - 1);
        if (vma_iter_prealloc(vmi, vma)) {
            vm_unacct_memory(long(pages));
            return -ENOMEM;
        }
        vma_change vp = {};
        vp.target = vma;
        vp.anon_vma = vma->anon_vma;
        vma_change_prepare(&vp);
        vma->vm_end = addr + len;
        vma_iter_store(vmi, vma);
        vma_complete(&vp, vmi, mm);
    } else {
        vma = vm_area_alloc(mm);
        if (!vma) {
            vm_unacct_memory(long(pages));
            return -ENOMEM;
        }
        vma->vm_ops = nullptr;
        vma->vm_start = addr;
        vma->vm_end = addr + len;
        vma->vm_pgoff = addr >> PAGE_SHIFT;
        vma->vm_flags = flags;
        vma->vm_page_prot = vm_get_page_prot(flags);
        mas_set_range(&vmi->mas, addr, addr + len - 1);
        if (vma_iter_store_gfp(vmi, vma, GFP_KERNEL)) {
            vm_area_free(vma);
            vm_unacct_memory(long(pages));
            return -ENOMEM;
        }
        mm->vma_count++;
    }
    mm->total_vm += pages;
    mm->data_vm += pages;
    if (flags & VM_LOCKED)
        mm->locked_vm += pages;
    return 0;
}

long sys_brk(pt_regs* regs)
{
    unsigned long brk = syscall_arg(regs, 0);
    mm_struct* mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long origbrk = mm->brk;
    unsigned long newbrk, oldbrk;
    bool populate;
    vm_area_struct* brkvma;
    vm_area_struct* next;

    if (brk < mm->brk_start)
        goto out;
    if (mm_rlimit(MM_RLIMIT_DATA) < (brk - mm->brk_start) + (mm->data_end - mm->data_start))
        goto out;
    newbrk = PAGE_ALIGN(brk);
    oldbrk = PAGE_ALIGN(mm->brk);
    if (oldbrk == newbrk) {
        mm->brk = brk;
        goto success;
    }

    if (brk <= mm->brk) {
        // Shrinking: whole pages above the new end go.
        brkvma = find_vma_intersection(mm, newbrk, oldbrk);
        if (!brkvma || brkvma->vm_start >= oldbrk)
            goto out;
        mm->brk = brk;
        arch_unmap(mm, newbrk, oldbrk);
        VMA_ITERATOR(vmi, mm, newbrk);
        if (do_vmi_align_munmap(&vmi, brkvma, mm, newbrk, oldbrk, nullptr, true)) {
            mm->brk = origbrk;
            goto out;
        }
        return long(brk);
    }

    if (check_brk_limits(oldbrk, newbrk - oldbrk))
        goto out;
    // The heap keeps at least one free page before the next mapping (and a
    // stack's guard gap below a stack).
    next = find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE + stack_guard_gap);
    if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
        goto out;
    find_vma_prev(mm, oldbrk, &brkvma);
    if (brkvma && brkvma->vm_end <= mm->brk_start)
        brkvma = nullptr;
    {
        VMA_ITERATOR(vmi, mm, oldbrk);
        if (do_brk_flags(&vmi, brkvma, oldbrk, newbrk - oldbrk, 0) < 0)
            goto out;
    }
    mm->brk = brk;

success:
    populate = newbrk > oldbrk && (mm->default_vm_flags & VM_LOCKED);
    mmap_write_unlock(mm);
    if (populate)
        __mm_populate(oldbrk, newbrk - oldbrk, 1);
    return long(brk);

out:
    mm->brk = origbrk;
    mmap_write_unlock(mm);
    return long(origbrk);
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
    mm_struct* mm = current->mm;
    unsigned long len = PAGE_ALIGN(request);
    if (len < request)
        return -ENOMEM;
    if (!len)
        return 0;
    if (flags & ~VM_EXEC)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = check_brk_limits(addr, len);
    if (!ret) {
        VMA_ITERATOR(vmi, mm, addr);
        ret = do_vmi_munmap(&vmi, mm, addr, len, nullptr, false);
        if (!ret) {
            vm_area_struct* prev;
            find_vma_prev(mm, addr, &prev);
            ret = do_brk_flags(&vmi, prev, addr, len, flags);
        }
    }
    bool populate = !ret && (mm->default_vm_flags & VM_LOCKED);
    mmap_write_unlock(mm);
    if (populate)
        __mm_populate(addr, len, 1);
    return ret;
}

}  // namespace orvek
