// The msync system call: writes back the file data behind the shared file
// mappings of a range (MS_SYNC), or only checks that the range is mapped.
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/sched.h>
#include <orvek/syscalls.h>

namespace orvek {

namespace {

// After checking its arguments, walks the VMAs of the range in address order under the mmap read
// lock, with start as the cursor. The lock is dropped around each file sync, so the next VMA is
// looked up afresh by address.
long do_msync(unsigned long start, size_t len, unsigned long flags)
{
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;

    mm_struct* mm = current->mm;
    // The range may have holes; they are reported once the mapped parts
    // were synced.
    int unmapped_error = 0;
    int error = 0;
    bool locked = true;
    mmap_read_lock(mm);
    vm_area_struct* vma = find_vma(mm, start);
    for (;;) {
        if (!vma) {
            error = -ENOMEM;
            break;
        }
        if (start < vma->vm_start) {
            // MS_ASYNC alone neither syncs nor tests for locked VMAs, so no later VMA could change
            // the result.
            if (flags == MS_ASYNC) {
                error = -ENOMEM;
                break;
            }
            start = vma->vm_start;
            if (start >= end) {
                error = -ENOMEM;
                break;
            }
            unmapped_error = -ENOMEM;
        }
        if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
            error = -EBUSY;
            break;
        }
        file* f = vma->vm_file;
        // With 4 KiB pages, a VMA at 0x10000 with vm_pgoff 2 and start 0x11000 gives 0x1000 +
        // 0x2000 = 0x3000.
        loff_t fstart = loff_t(start - vma->vm_start) + (loff_t(vma->vm_pgoff) << PAGE_SHIFT);
        unsigned long stop = end < vma->vm_end ? end : vma->vm_end;
        // The end is inclusive: two pages from 0x3000 end at 0x4fff.
        loff_t fend = fstart + loff_t(stop - start) - 1;
        unsigned long vma_end = vma->vm_end;
        start = vma_end;
        if ((flags & MS_SYNC) && f && (vma->vm_flags & VM_SHARED)) {
            // Once the lock is dropped, an munmap may free the VMA and its file reference, so the
            // sync needs its own.
            get_file(f);
            mmap_read_unlock(mm);
            error = vfs_fsync_range(f, fstart, fend, 1);
            fput(f);
            // The lock is already released here, so the common exit must not unlock it again.
            if (error || start >= end) {
                locked = false;
                break;
            }
            mmap_read_lock(mm);
            vma = find_vma(mm, start);
        } else {
            if (start >= end)
                break;
            vma = find_vma(mm, vma_end);
        }
    }
    if (locked)
        mmap_read_unlock(mm);
    // A sync or walk error takes precedence over a hole passed earlier.
    return error ? error : unmapped_error;
}

}  // namespace

long sys_msync(pt_regs* regs) { return do_msync(syscall_arg(regs, 0), syscall_arg(regs, 1), syscall_arg(regs, 2)); }

}  // namespace orvek
