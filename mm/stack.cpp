// Growth of a VM_GROWSDOWN stack VMA towards a faulting address, with the
// guard gap kept free below stacks ("stack_guard_gap=").
//
// A stack only grows down; its vm_pgoff falls by the pages added so that the
// page offsets of its existing anonymous pages stay valid, which is why
// growth below offset 0 is refused.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/rmap.h>
#include <orvek/security.h>

#include "vma_internal.h"

namespace orvek {

namespace {

// The option takes a page count; an empty or unparsable value, or a count
// whose size in bytes does not fit a word, leaves the gap as is.
__init int cmdline_parse_stack_guard_gap(char* p)
{
    char* endptr;
    unsigned long val = simple_strtoul(p, &endptr, 10);
    if (endptr != p && !*endptr && val <= ULONG_MAX >> PAGE_SHIFT)
        stack_guard_gap = val << PAGE_SHIFT;
    return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

// The checks of growing by grow pages to size bytes; the commit charge is
// taken on success.
int acct_stack_growth(vm_area_struct* vma, unsigned long size, unsigned long grow)
{
    mm_struct* mm = vma->vm_mm;
    if (!may_expand_vm(mm, vma->vm_flags, grow))
        return -ENOMEM;
    if (size > mm_rlimit(MM_RLIMIT_STACK))
        return -ENOMEM;
    if ((vma->vm_flags & VM_LOCKED) && !capable(CAP_IPC_LOCK) &&
        mm->locked_vm + grow > mm_rlimit(MM_RLIMIT_MEMLOCK) >> PAGE_SHIFT)
        return -ENOMEM;
    if (__vm_enough_memory(mm, long(grow), cap_vm_enough_memory(mm, long(grow))))
        return -ENOMEM;
    return 0;
}

}  // namespace

int expand_downwards(vm_area_struct* vma, unsigned long address)
{
    mm_struct* mm = vma->vm_mm;
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return -EFAULT;
    address &= PAGE_MASK;
    if (address < mmap_min_addr)
        return -EPERM;
    vm_area_struct* prev;
    find_vma_prev(mm, vma->vm_start, &prev);
    // An accessible mapping below keeps the guard gap; another stack below
    // may come as close as it likes.
    if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS) &&
        address - prev->vm_end < stack_guard_gap)
        return -ENOMEM;

    VMA_ITERATOR(vmi, mm, address);
    mas_set_range(&vmi.mas, address, vma->vm_end - 1);
    if (vma_iter_prealloc(&vmi, vma))
        return -ENOMEM;
    if (anon_vma_prepare(vma)) {
        vma_iter_free(&vmi);
        return -ENOMEM;
    }
    int error = 0;
    anon_vma_lock_write(vma->anon_vma);
    // Another expansion may have got there first.
    if (address < vma->vm_start) {
        unsigned long size = vma->vm_end - address;
        unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
        error = -ENOMEM;
        if (grow <= vma->vm_pgoff) {
            error = acct_stack_growth(vma, size, grow);
            if (!error) {
                if (vma->vm_flags & VM_LOCKED)
                    mm->locked_vm += grow;
                vm_stat_account(mm, vma->vm_flags, long(grow));
                for (anon_vma_chain& avc : list_entries<&anon_vma_chain::vma_list_link>(&vma->anon_vma_chain))
                    anon_vma_interval_tree_remove(&avc, &avc.anon_vma->tree);
                vma->vm_start = address;
                vma->vm_pgoff -= grow;
                vma_iter_store(&vmi, vma);
                for (anon_vma_chain& avc : list_entries<&anon_vma_chain::vma_list_link>(&vma->anon_vma_chain))
                    anon_vma_interval_tree_insert(&avc, &avc.anon_vma->tree);
            }
        }
    }
    anon_vma_unlock_write(vma->anon_vma);
    vma_iter_free(&vmi);
    return error;
}

int expand_stack_locked(vm_area_struct* vma, unsigned long address)
{
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return -EINVAL;
    return expand_downwards(vma, address);
}

vm_area_struct* expand_stack(mm_struct* mm, unsigned long addr)
{
    mmap_read_unlock(mm);
    if (mmap_write_lock_killable(mm))
        return nullptr;
    vm_area_struct* prev;
    vm_area_struct* vma = find_vma_prev(mm, addr, &prev);
    if (vma && (vma->vm_start <= addr || !expand_downwards(vma, addr))) {
        mmap_write_downgrade(mm);
        return vma;
    }
    mmap_write_unlock(mm);
    return nullptr;
}

vm_area_struct* find_extend_vma_locked(mm_struct* mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    vm_area_struct* vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    unsigned long start = vma->vm_start;
    if (expand_stack_locked(vma, addr))
        return nullptr;
    if (vma->vm_flags & VM_LOCKED)
        populate_vma_page_range(vma, addr, start, nullptr);
    return vma;
}

}  // namespace orvek
