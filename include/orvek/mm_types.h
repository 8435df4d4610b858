// Mapped areas of an address space and the generic fault entry, as the
// architecture's fault and page-table code uses them.
//
// TODO(interim): the fields and calls the architecture needs, until the
// memory-mapping subsystem defines its area record and fault handling.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/sched.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;

// Area flags.
constexpr unsigned long VM_READ = 0x1;
constexpr unsigned long VM_WRITE = 0x2;
constexpr unsigned long VM_EXEC = 0x4;
constexpr unsigned long VM_SHARED = 0x8;
constexpr unsigned long VM_DONTEXPAND = 0x40000;  // may not be grown by mremap
constexpr unsigned long VM_DONTDUMP = 0x4000000;   // excluded from core dumps
constexpr unsigned long VM_MIXEDMAP = 0x10000000;  // holds inserted pages

struct vm_area_struct {
    unsigned long vm_start;  // first address
    unsigned long vm_end;    // first address after the area
    unsigned long vm_flags;
    mm_struct* vm_mm;
};

// A batch of page-table teardown: the address space whose translations are
// flushed when the batch ends.
struct mmu_gather {
    mm_struct* mm;
};

// Fault flags passed to handle_mm_fault.
constexpr unsigned int FAULT_FLAG_WRITE = 0x01;
constexpr unsigned int FAULT_FLAG_ALLOW_RETRY = 0x04;
constexpr unsigned int FAULT_FLAG_KILLABLE = 0x10;
constexpr unsigned int FAULT_FLAG_TRIED = 0x20;
constexpr unsigned int FAULT_FLAG_USER = 0x40;
constexpr unsigned int FAULT_FLAG_INSTRUCTION = 0x100;
constexpr unsigned int FAULT_FLAG_INTERRUPTIBLE = 0x200;
constexpr unsigned int FAULT_FLAG_DEFAULT = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE;

// Result bits of handle_mm_fault.
constexpr unsigned int VM_FAULT_OOM = 0x1;
constexpr unsigned int VM_FAULT_SIGBUS = 0x2;
constexpr unsigned int VM_FAULT_HWPOISON = 0x10;
constexpr unsigned int VM_FAULT_HWPOISON_LARGE = 0x20;
constexpr unsigned int VM_FAULT_SIGSEGV = 0x40;
constexpr unsigned int VM_FAULT_ERROR = 0x873;
constexpr unsigned int VM_FAULT_RETRY = 0x400;
constexpr unsigned int VM_FAULT_COMPLETED = 0x4000;

ORVEK_C_BEGIN
// The kernel's initial address space; it owns the kernel page directory.
extern mm_struct init_mm;
// Takes the address space's mapping lock for reading and finds the area that
// holds the address; returns it with the lock held, or null with the lock
// released (also for a kernel-mode fault outside the exception table that
// would have to wait for the lock).
vm_area_struct* lock_mm_and_find_vma(mm_struct* mm, unsigned long address, pt_regs* regs);
void mmap_read_unlock(mm_struct* mm);
// Resolves a fault in the area; returns VM_FAULT_* bits. With RETRY or
// COMPLETED the mapping lock has been released.
unsigned int handle_mm_fault(vm_area_struct* vma, unsigned long address, unsigned int flags, pt_regs* regs);
// The out-of-memory handling of a user fault.
void pagefault_out_of_memory();
// Frees an address-space record whose lazy reference count reached 0.
void __mmdrop(mm_struct* mm);
ORVEK_C_END

// Lazy references keep the record (not its mappings) alive: a kernel thread
// that borrows the previous task's address space holds one.
inline void mmgrab(mm_struct* mm) { atomic_inc(&mm->mm_count); }
inline void mmdrop(mm_struct* mm)
{
    if (atomic_dec_and_test(&mm->mm_count))
        __mmdrop(mm);
}

}  // namespace orvek
