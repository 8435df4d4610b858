// Making pages present rather than taking references: population of ranges
// after mmap, mlock and brk, madvise's populate requests, a single fault on
// behalf of kernel code, pre-faulting of user buffers, the page look-up of
// core dumps, and the reads and writes of another address space.
#include <orvek/arch/mmu_context.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagemap.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/swap.h>
#include <orvek/uaccess.h>

#include "gup_internal.h"

namespace orvek {

// Faults pages in through the get_user_pages family and, except for the look-ups that return a
// page, keeps no reference to them. The range walkers take a locked flag that turns 0 once the
// mmap lock was dropped underneath them, after which a VMA pointer held from before is stale. The
// fault_in helpers instead touch user memory directly, or go through fixup_user_fault, and report
// the bytes not reached rather than an error. Remote access copies page by page through the kernel
// mapping and reports the bytes moved, so a short count is its failure signal.
long populate_vma_page_range(vm_area_struct* vma, unsigned long start, unsigned long end, int* locked)
{
    unsigned long nr_pages = (end - start) / PAGE_SIZE;
    // Such a mapping is filled on first access only. Reporting the full count lets __mm_populate
    // step past it as if it had been populated.
    if (vma->vm_flags & VM_LOCKONFAULT)
        return long(nr_pages);
    unsigned int gup_flags = FOLL_TOUCH;
    // Break COW now for private writable mappings, so later writes do not
    // fault.
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        gup_flags |= FOLL_WRITE;
    // A VMA with no access rights at all goes without FOLL_FORCE, so population does not override
    // its protection.
    if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
        gup_flags |= FOLL_FORCE;
    // Without a locked flag the caller could not learn that the lock was dropped, so dropping it
    // is permitted only when one is given.
    if (locked)
        gup_flags |= FOLL_UNLOCKABLE;
    long ret = __get_user_pages(vma->vm_mm, start, nr_pages, gup_flags, nullptr, locked);
    lru_add_drain();
    return ret;
}

// Walks the VMAs of the range and resumes wherever the last call stopped. Holes are skipped
// without an error, and the result is 0 or the negative error that ended the walk.
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
    mm_struct* mm = current->mm;
    unsigned long end = start + len;
    vm_area_struct* vma = nullptr;
    int locked = 0;
    long ret = 0;
    for (unsigned long nstart = start; nstart < end; nstart = start) {
        // Runs on the first pass and again whenever population dropped the lock. The VMA may have
        // changed or gone meanwhile, so it is looked up afresh instead of being reused.
        if (!locked) {
            locked = 1;
            mmap_read_lock(mm);
            vma = find_vma_intersection(mm, nstart, end);
        } else if (nstart >= vma->vm_end) {
            vma = find_vma_intersection(mm, vma->vm_end, end);
        }
        if (!vma)
            break;
        unsigned long nend = end < vma->vm_end ? end : vma->vm_end;
        if (vma->vm_flags & (VM_IO | VM_PFNMAP)) {
            start = nend;
            continue;
        }
        if (nstart < vma->vm_start)
            nstart = vma->vm_start;
        ret = populate_vma_page_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            if (ignore_errors) {
                ret = 0;
                start = nend;
                continue;
            }
            break;
        }
        // The call may stop short. With 4 KiB pages, 2 pages done from 0x1000 set start to 0x3000,
        // and the next pass goes on there. Clearing ret afterwards keeps a page count from
        // becoming the return value.
        start = nstart + static_cast<unsigned long>(ret) * PAGE_SIZE;
        ret = 0;
    }
    if (locked)
        mmap_read_unlock(mm);
    return int(ret);
}

long faultin_page_range(mm_struct* mm, unsigned long start, unsigned long end, bool write, int* locked)
{
    unsigned int gup_flags = FOLL_TOUCH | FOLL_HWPOISON | FOLL_UNLOCKABLE | FOLL_MADV_POPULATE;
    if (write)
        gup_flags |= FOLL_WRITE;
    long ret = __get_user_pages_locked(mm, start, (end - start) / PAGE_SIZE, nullptr, locked, gup_flags);
    lru_add_drain();
    return ret;
}

// Resolves one fault with the mmap lock held for reading on entry and on return. A non-null
// unlocked permits the handler to drop the lock in between; when it is set to true, the caller's
// VMA pointers are no longer valid.
int fixup_user_fault(mm_struct* mm, unsigned long address, unsigned int fault_flags, bool* unlocked)
{
    if (unlocked)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
    for (;;) {
        vm_area_struct* vma = gup_vma_lookup(mm, address);
        if (!vma)
            return -EFAULT;
        // A fault that is not a write needs VM_READ, so an execute-only mapping is refused.
        unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
        if (!(vma->vm_flags & need))
            return -EFAULT;
        if ((fault_flags & FAULT_FLAG_KILLABLE) && fatal_signal_pending(current))
            return -EINTR;
        vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
        // The fault is finished but the handler released the lock, so it is retaken to keep the
        // caller's view of it.
        if (ret & VM_FAULT_COMPLETED) {
            mmap_read_lock(mm);
            if (unlocked)
                *unlocked = true;
            return 0;
        }
        if (ret & VM_FAULT_ERROR) {
            if (ret & VM_FAULT_OOM)
                return -ENOMEM;
            return -EFAULT;
        }
        if (!(ret & VM_FAULT_RETRY))
            return 0;
        // A retry also comes back without the lock. The loop repeats the VMA look-up because the
        // mapping may have changed, and FAULT_FLAG_TRIED marks the next attempt as a repeat.
        mmap_read_lock(mm);
        if (unlocked)
            *unlocked = true;
        fault_flags |= FAULT_FLAG_TRIED;
    }
}

namespace {

// Touches one byte of each page of the range (a store of zero, or a load):
// the bytes at the end that could not be reached.
template <bool write>
size_t fault_in_touch(const char __user* uaddr, size_t size)
{
    if (!size)
        return 0;
    if (!access_ok(uaddr, size))
        return size;
    unsigned long start = reinterpret_cast<unsigned long>(uaddr);
    unsigned long end = PAGE_ALIGN(start + size);
    // A range whose rounded end wraps past the top of the address space ends at 0, the value a
    // also reaches when it wraps.
    if (end < start)
        end = 0;
    unsigned long a = start;
    for (;;) {
        char c = 0;
        unsigned long left = write ? raw_copy_to_user(reinterpret_cast<void __user*>(a), &c, 1)
                                   : raw_copy_from_user(&c, reinterpret_cast<const void __user*>(a), 1);
        if (left)
            break;
        a = (a & PAGE_MASK) + PAGE_SIZE;
        if (a == end)
            break;
    }
    // Only the first touch can be unaligned. With 4 KiB pages, 0x20 bytes at 0x1ff0 touch 0x1ff0
    // and 0x2000; if the second fails, covered is 0x10 and 0x10 bytes are reported unreached.
    // Reaching end counts as the full size, since a - start may overshoot it.
    size_t covered = a == end ? size : a - start;
    return covered >= size ? 0 : size - covered;
}

}  // namespace

size_t fault_in_writeable(char __user* uaddr, size_t size) { return fault_in_touch<true>(uaddr, size); }

size_t fault_in_subpage_writeable(char __user* uaddr, size_t size) { return fault_in_writeable(uaddr, size); }

size_t fault_in_readable(const char __user* uaddr, size_t size) { return fault_in_touch<false>(uaddr, size); }

// Makes the pages writable through write faults without storing anything, so the buffer keeps its
// contents, unlike with fault_in_writeable. Without an mm nothing is reached and the whole size is
// returned.
size_t fault_in_safe_writeable(const char __user* uaddr, size_t size)
{
    if (!size)
        return 0;
    unsigned long start = reinterpret_cast<unsigned long>(uaddr);
    unsigned long end = PAGE_ALIGN(start + size);
    if (end < start)
        end = 0;
    mm_struct* mm = current->mm;
    unsigned long nstart = start;
    if (mm) {
        mmap_read_lock(mm);
        do {
            // The flag is needed only to permit retries. Its value can be ignored because the loop
            // keeps no VMA across calls, and the lock is held again each time.
            bool unlocked = false;
            if (fixup_user_fault(mm, nstart, FAULT_FLAG_WRITE, &unlocked))
                break;
            nstart = (nstart & PAGE_MASK) + PAGE_SIZE;
        } while (nstart != end);
        mmap_read_unlock(mm);
    }
    unsigned long done = nstart == end ? size : nstart - start;
    return done >= size ? 0 : size - done;
}

// Error pointers other than the two mapped to null are passed through, so a caller has to check
// for both null and an error pointer.
page* follow_page(vm_area_struct* vma, unsigned long address, unsigned int foll_flags)
{
    if (WARN_ON_ONCE(foll_flags & FOLL_PIN))
        return nullptr;
    page* pg = follow_page_mask(vma, address, foll_flags);
    // The internal answers of the walk mean "no page" here.
    if (PTR_ERR(pg) == -EMLINK || PTR_ERR(pg) == -EEXIST)
        return nullptr;
    return pg;
}

page* get_dump_page(unsigned long addr)
{
    mm_struct* mm = current->mm;
    if (mmap_read_lock_killable(mm))
        return nullptr;
    page* pg = nullptr;
    int locked = 1;
    // FOLL_GET leaves a reference on the returned page, which the caller must drop. The lock is
    // released below only if the walk has not already done so.
    long ret = __get_user_pages(mm, addr, 1, FOLL_GET | FOLL_DUMP | FOLL_FORCE, &pg, &locked);
    if (locked)
        mmap_read_unlock(mm);
    return ret == 1 ? pg : nullptr;
}

int __access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, unsigned int gup_flags)
{
    bool write = gup_flags & FOLL_WRITE;
    if (mmap_read_lock_killable(mm))
        return 0;
    // A failed expand_stack has already released the mmap lock, hence the return without an unlock
    // here and in the loop.
    if (!vma_lookup(mm, addr) && !expand_stack(mm, addr))
        return 0;
    auto* p = static_cast<char*>(buf);
    int done = 0;
    while (done < len) {
        page* pg = nullptr;
        // The null locked argument keeps the mmap lock held across the call, so the VMA look-ups
        // in this loop stay valid.
        long got = get_user_pages_remote(mm, addr, 1, gup_flags, &pg, nullptr);
        if (got <= 0) {
            vm_area_struct* vma = vma_lookup(mm, addr);
            if (!vma) {
                vma = expand_stack(mm, addr);
                if (!vma)
                    return done;
                got = get_user_pages_remote(mm, addr, 1, gup_flags, &pg, nullptr);
            }
            // Mappings without usable pages, such as device memory, can still be served by the
            // VMA's own access operation. It may move any part of the remaining length; bytes
            // starts at -1 so that a missing operation ends the loop.
            if (got <= 0) {
                int bytes = -1;
                if (vma->vm_ops && vma->vm_ops->access)
                    bytes = vma->vm_ops->access(vma, addr, p + done, len - done, write);
                if (bytes <= 0)
                    break;
                done += bytes;
                addr += unsigned(bytes);
                continue;
            }
        }
        unsigned long offset = addr & (PAGE_SIZE - 1);
        // A copy stops at the page boundary. With 4 KiB pages, 0x20 bytes at page offset 0xff0 go
        // as 0x10 bytes and then 0x10 from the next page.
        int bytes = int(PAGE_SIZE - offset);
        if (bytes > len - done)
            bytes = len - done;
        char* kaddr = static_cast<char*>(page_address(pg)) + offset;
        if (write) {
            memcpy(kaddr, p + done, size_t(bytes));
            // The bytes written may be instructions, so the instruction cache is brought in line
            // with them.
            vm_area_struct* vma = vma_lookup(mm, addr);
            if (vma)
                flush_icache_user_page(vma, pg, addr, bytes);
            folio* f = page_folio(pg);
            // The folio lock keeps the folio attached to its mapping while it is marked dirty.
            folio_lock(f);
            set_page_dirty(pg);
            folio_unlock(f);
        } else {
            memcpy(p + done, kaddr, size_t(bytes));
        }
        put_page(pg);
        done += bytes;
        addr += unsigned(bytes);
    }
    mmap_read_unlock(mm);
    return done;
}

int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, unsigned int gup_flags)
{
    return __access_remote_vm(mm, addr, buf, len, gup_flags);
}

// The reference from get_task_mm keeps the address space alive during the copy, whereas callers of
// access_remote_vm must hold their own. A task without an mm yields 0 bytes.
int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, unsigned int gup_flags)
{
    mm_struct* mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

}  // namespace orvek
