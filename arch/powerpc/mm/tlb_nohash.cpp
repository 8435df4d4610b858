// Translation flushes of address spaces, pages and kernel ranges, over the
// invalidation primitives of the core.
#include <orvek/arch/tlb_e500.h>
#include <orvek/atomic.h>
#include <orvek/mm_types.h>
#include <orvek/tlb.h>

namespace orvek {

namespace {

unsigned int vma_context(vm_area_struct* vma)
{
    return vma && vma->vm_mm ? vma->vm_mm->arch_context.id : 0;
}

}  // namespace

void local_flush_tlb_mm(mm_struct* mm)
{
    unsigned int pid = mm->arch_context.id;
    if (pid != MMU_NO_CONTEXT)
        _tlbil_pid(pid);
}

void local_flush_tlb_page_psize(mm_struct* mm, unsigned long vmaddr, int)
{
    unsigned int pid = mm ? mm->arch_context.id : 0;
    if (pid != MMU_NO_CONTEXT)
        __tlbil_va(vmaddr, pid);
}

void local_flush_tlb_page(vm_area_struct* vma, unsigned long vmaddr)
{
    unsigned int pid = vma_context(vma);
    if (pid != MMU_NO_CONTEXT)
        __tlbil_va(vmaddr, pid);
}

void flush_tlb_kernel_range(unsigned long, unsigned long) { _tlbil_pid(0); }

// One aligned page is flushed by address; anything larger costs a flush of
// the whole address space, which on this core is one flash invalidation.
void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    if (end - start == 4096 && !(start & 4095))
        local_flush_tlb_page(vma, start);
    else
        local_flush_tlb_mm(vma->vm_mm);
}

// A gather over the whole of an address space without users is its
// teardown: no user code runs on it again, and its number is freed stale,
// to be handed out again only after the whole TLB is invalidated
// (mmu_context.cpp). Its translations are left to that invalidate.
void tlb_flush(mmu_gather* tlb)
{
    mm_struct* mm = tlb->mm;
    if (tlb->fullmm && !atomic_read(&mm->users))
        return;
    local_flush_tlb_mm(mm);
}

}  // namespace orvek
