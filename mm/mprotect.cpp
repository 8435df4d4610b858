// Changing the access permissions of a range of an address space: the
// mprotect system call, the per-VMA step that merges or splits and
// re-accounts, and the rewrite of the range's PTEs with the new protection.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/pagewalk.h>
#include <orvek/pte.h>
#include <orvek/rmap.h>
#include <orvek/sched/core.h>
#include <orvek/security.h>
#include <orvek/syscalls.h>
#include <orvek/tlb.h>

#include "vma_internal.h"

namespace orvek {

namespace {

// The bits of a PTE that survive a change of protection.
constexpr pte_t PTE_KEEP_ON_CHANGE = PTE_RPN_MASK | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_SPECIAL;

// A PTE that maps a page: rewritten with the new protection.
pte_t change_present_pte(vm_area_struct* vma, unsigned long addr, pte_t oldpte, u32 newprot,
                         unsigned long cp_flags)
{
    pte_t ptent = (oldpte & PTE_KEEP_ON_CHANGE) | newprot;
    if ((cp_flags & MM_CP_TRY_CHANGE_WRITABLE) && !(ptent & _PAGE_RW) && can_change_pte_writable(vma, addr, ptent))
        ptent |= _PAGE_RW;
    return ptent;
}

long change_pte_range(mmu_gather* tlb, vm_area_struct* vma, pgd_t* pmd, unsigned long addr, unsigned long end,
                      u32 newprot, unsigned long cp_flags)
{
    spinlock_t* ptl;
    pte_t* pte = __pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    if (!pte)
        return -EAGAIN;
    pte_t* start_pte = pte;
    long pages = 0;
    for (; addr != end; ++pte, addr += PAGE_SIZE) {
        pte_t oldpte = *pte;
        if (pte_present(oldpte)) {
            // Through set_ptes, which enters an executable page executable
            // only once its caches are coherent.
            set_ptes(vma->vm_mm, addr, pte, change_present_pte(vma, addr, oldpte, newprot, cp_flags), 1);
            tlb_remove_tlb_entry(tlb, addr);
            pages++;
        } else if (is_migration_pte(oldpte)) {
            // A writable migration entry becomes read-only: the access that
            // waits for the migration then faults for write if it must.
            if (swp_type(oldpte) != SWP_MIGRATION_WRITE)
                continue;
            unsigned long pfn = swp_offset(oldpte) & 0xfffff;
            page* pg = pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
            unsigned type = pg && PageAnon(pg) ? SWP_MIGRATION_READ_EXCLUSIVE : SWP_MIGRATION_READ;
            pte_t newpte = swp_entry_pte(type, swp_offset(oldpte));
            if (newpte != oldpte) {
                *pte = newpte;
                pages++;
            }
        } else if (is_marker_pte(oldpte)) {
            if (swp_offset(oldpte) & PTE_MARKER_POISONED)
                continue;
            if (cp_flags & MM_CP_UFFD_WP_RESOLVE) {
                *pte = 0;
                pages++;
            }
        }
    }
    pte_unmap_unlock(start_pte, ptl);
    return pages;
}

// Shared VMAs upgrade PTEs only where no write notification is needed;
// private ones where the VMA is writable (the check per PTE follows).
bool vma_wants_manual_pte_write_upgrade(vm_area_struct* vma)
{
    if (vma->vm_flags & VM_SHARED)
        return vma_wants_writenotify(vma, vma->vm_page_prot);
    return vma->vm_flags & VM_WRITE;
}

// Whether the address space refuses the new flags as writable-and-
// executable memory.
bool map_deny_write_exec(vm_area_struct* vma, unsigned long newflags)
{
    if (!test_bit(MMF_DENY_WX, &vma->vm_mm->mm_flags))
        return false;
    if ((newflags & VM_EXEC) && (newflags & VM_WRITE))
        return true;
    return !(vma->vm_flags & VM_EXEC) && (newflags & VM_EXEC);
}

}  // namespace

bool can_change_pte_writable(vm_area_struct* vma, unsigned long addr, u32 pte)
{
    if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE)))
        return false;
    if (!(vma->vm_flags & VM_SHARED)) {
        // Only a page nobody else may see can take writes without the
        // copy a write fault would make.
        page* pg = vm_normal_page(vma, addr, pte);
        return pg && PageAnon(pg) && PageAnonExclusive(pg);
    }
    return pte & _PAGE_DIRTY;
}

long change_protection(mmu_gather* tlb, vm_area_struct* vma, unsigned long start, unsigned long end,
                       unsigned long cp_flags)
{
    constexpr unsigned long uffd_both = MM_CP_UFFD_WP | MM_CP_UFFD_WP_RESOLVE;
    BUG_ON((cp_flags & uffd_both) == uffd_both);
    WARN_ON_ONCE(cp_flags & MM_CP_PROT_NUMA);
    BUG_ON(start >= end);
    mm_struct* mm = vma->vm_mm;
    u32 newprot = vma->vm_page_prot;
    long pages = 0;
    tlb_start_vma(tlb, vma);
    unsigned long addr = start;
    do {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t* pmd = &mm->pgd[pgd_index(addr)];
        for (;;) {
            if (!*pmd)
                break;
            tlb_change_page_size(tlb, PAGE_SIZE);
            long changed = change_pte_range(tlb, vma, pmd, addr, next, newprot, cp_flags);
            if (changed >= 0) {
                pages += changed;
                break;
            }
            // The table went meanwhile: look at the entry again.
        }
        cond_resched();
        addr = next;
    } while (addr != end);
    tlb_end_vma(tlb, vma);
    return pages;
}

int mprotect_fixup(vma_iterator* vmi, mmu_gather* tlb, vm_area_struct* vma, vm_area_struct** pprev,
                   unsigned long start, unsigned long end, unsigned long newflags)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = long((end - start) >> PAGE_SHIFT);
    long charged = 0;
    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }
    if (newflags & VM_WRITE) {
        if (!may_expand_vm(mm, newflags, nrpages) && may_expand_vm(mm, oldflags, nrpages))
            return -ENOMEM;
        // A private mapping becoming writable can now hold copies of its
        // pages: charge them once, and mark the VMA as charged.
        if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
            charged = nrpages;
            if (__vm_enough_memory(mm, charged, cap_vm_enough_memory(mm, charged)))
                return -ENOMEM;
            newflags |= VM_ACCOUNT;
        }
    }

    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    vm_area_struct* merged =
        vma_merge(vmi, mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
    if (merged) {
        vma = merged;
        *pprev = merged;
    } else {
        *pprev = vma;
        int error = 0;
        if (start != vma->vm_start)
            error = split_vma(vmi, vma, start, 1);
        if (!error && end != vma->vm_end)
            error = split_vma(vmi, vma, end, 0);
        if (error) {
            if (charged)
                vm_unacct_memory(charged);
            return error;
        }
    }

    vma->vm_flags = newflags;
    unsigned long cp_flags = vma_wants_manual_pte_write_upgrade(vma) ? MM_CP_TRY_CHANGE_WRITABLE : 0;
    vma_set_page_prot(vma);
    change_protection(tlb, vma, start, end, cp_flags);

    // A locked private range that becomes writable gets its copies now,
    // so that later writes do not fault.
    if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
        populate_vma_page_range(vma, start, end, nullptr);

    vm_stat_account(mm, oldflags, -nrpages);
    vm_stat_account(mm, newflags, nrpages);
    return 0;
}

int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int)
{
    mm_struct* mm = current->mm;
    const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
    const bool rier = (current->personality & MM_READ_IMPLIES_EXEC) && (prot & PROT_READ);
    if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end <= start)
        return -ENOMEM;
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
        return -EINVAL;
    const unsigned long reqprot = prot;

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int error = 0;
    vm_area_struct* vma = find_vma_intersection(mm, start, end);
    if (!vma) {
        error = -ENOMEM;
        goto out;
    }
    if (grows & PROT_GROWSDOWN) {
        if (vma->vm_start >= end) {
            error = -ENOMEM;
            goto out;
        }
        start = vma->vm_start;
        if (!(vma->vm_flags & VM_GROWSDOWN)) {
            error = -EINVAL;
            goto out;
        }
    } else {
        if (vma->vm_start > start) {
            error = -ENOMEM;
            goto out;
        }
        if (grows & PROT_GROWSUP) {
            error = -EINVAL;
            goto out;
        }
    }

    {
        vm_area_struct* prev = nullptr;
        if (start > vma->vm_start)
            prev = vma;
        else
            find_vma_prev(mm, vma->vm_start, &prev);

        mmu_gather tlb;
        tlb_gather_mmu(&tlb, mm);
        unsigned long nstart = start;
        unsigned long tmp = vma->vm_start;
        while (vma && vma->vm_start < end) {
            if (vma->vm_start != tmp) {
                error = -ENOMEM;
                break;
            }
            if (rier && (vma->vm_flags & VM_MAYEXEC))
                prot |= PROT_EXEC;
            unsigned long newflags = (vma->vm_flags & ~VM_ACCESS_FLAGS) | (prot & VM_ACCESS_FLAGS);
            // Each right asked for needs its may-right, four bits higher.
            if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
                error = -EACCES;
                break;
            }
            if (map_deny_write_exec(vma, newflags)) {
                error = -EACCES;
                break;
            }
            tmp = vma->vm_end < end ? vma->vm_end : end;
            if (vma->vm_ops && vma->vm_ops->mprotect) {
                error = vma->vm_ops->mprotect(vma, nstart, tmp, newflags);
                if (error)
                    break;
            }
            VMA_ITERATOR(vmi, mm, nstart);
            error = mprotect_fixup(&vmi, &tlb, vma, &prev, nstart, tmp, newflags);
            if (error)
                break;
            // The range may now be part of a VMA merged past it.
            tmp = prev->vm_end;
            nstart = tmp;
            prot = reqprot;
            vma = find_vma(mm, tmp);
        }
        tlb_finish_mmu(&tlb);
        if (!error && tmp < end)
            error = -ENOMEM;
    }
out:
    mmap_write_unlock(mm);
    return error;
}

long sys_mprotect(pt_regs* regs)
{
    return do_mprotect_pkey(syscall_arg(regs, 0), syscall_arg(regs, 1), syscall_arg(regs, 2), -1);
}

}  // namespace orvek
