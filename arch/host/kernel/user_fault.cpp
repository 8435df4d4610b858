// The fault entry of the simulated board's user accesses: a refused access
// to the running task's own address space is resolved by the
// memory-mapping layer as the board's storage and TLB-miss exceptions are,
// with the VMA look-up, the access check and the retries of the board's
// handler. User accesses come from kernel code (the copy routines), whose
// exception-table fix-up ends the copy when the fault is not resolved.
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/uaccess.h>

#include "host_internal.h"

namespace orvek {

namespace {

bool access_error(bool write, const vm_area_struct* vma)
{
    if (write)
        return !(vma->vm_flags & VM_WRITE);
    return !(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}

}  // namespace

bool host_user_fault(mm_struct* mm, unsigned long addr, bool write)
{
    if (faulthandler_disabled())
        return false;
    unsigned int flags = FAULT_FLAG_DEFAULT | (write ? FAULT_FLAG_WRITE : 0);
    for (;;) {
        vm_area_struct* vma = lock_mm_and_find_vma(mm, addr, nullptr);
        if (!vma)
            return false;
        if (access_error(write, vma)) {
            mmap_read_unlock(mm);
            return false;
        }
        vm_fault_t fault = handle_mm_fault(vma, addr, flags, nullptr);
        if (fault & VM_FAULT_COMPLETED)
            return true;
        if (fault & VM_FAULT_RETRY) {
            if (fatal_signal_pending(current))
                return false;
            flags |= FAULT_FLAG_TRIED;
            continue;
        }
        mmap_read_unlock(mm);
        return !(fault & VM_FAULT_ERROR);
    }
}

}  // namespace orvek
