// mremap: resizing a mapping of the current address space, and moving it.
//
// Shrinking unmaps the tail; growing extends the VMA in place when the space
// behind it is free; otherwise the mapping moves to a new address. A move
// carries the page-table entries across unchanged, so no page is copied and
// the reverse map keeps finding the same pages (the destination VMA shares
// the source's anon_vma and page offset). move_page_tables is also how exec
// relocates the new program's stack.
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mman.h>
#include <orvek/printk.h>
#include <orvek/pte.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/security.h>
#include <orvek/syscalls.h>

#include "vma_internal.h"

namespace orvek {

namespace {

constexpr bool unaligned(unsigned long addr) { return addr & ~PAGE_MASK; }

// Drops the translations of the moved pages of [start, end).
void flush_moved_range(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
        flush_tlb_page(vma, addr);
}

// The file and anon_vma locks that make the reverse map see each moved PTE
// either at its old or at its new place.
void take_rmap_locks(vm_area_struct* vma)
{
    if (address_space* mapping = file_mapping_of(vma->vm_file))
        i_mmap_lock_write(mapping);
    if (vma->anon_vma)
        anon_vma_lock_write(vma->anon_vma);
}

void drop_rmap_locks(vm_area_struct* vma)
{
    if (vma->anon_vma)
        anon_vma_unlock_write(vma->anon_vma);
    if (address_space* mapping = file_mapping_of(vma->vm_file))
        i_mmap_unlock_write(mapping);
}

// Moves the PTEs of [old_addr, old_end), all under one PTE table, to the
// table of new_addr: 0, or -EAGAIN when a table vanished before it was
// locked.
int move_ptes(vm_area_struct* vma, pgd_t* old_pmd, unsigned long old_addr, unsigned long old_end,
              vm_area_struct* new_vma, pgd_t* new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long flush_start = old_addr;
    bool flush = false;
    int err = 0;

    if (need_rmap_locks)
        take_rmap_locks(vma);
    spinlock_t* old_ptl;
    pte_t* old_pte = __pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
    if (!old_pte) {
        err = -EAGAIN;
        goto out;
    }
    {
        // Every table of an address space shares its one lock, held now.
        pte_t* new_pte = __pte_offset_map(new_pmd, new_addr, nullptr);
        if (!new_pte) {
            pte_unmap_unlock(old_pte, old_ptl);
            err = -EAGAIN;
            goto out;
        }
        for (; old_addr < old_end; old_pte++, new_pte++, old_addr += PAGE_SIZE, new_addr += PAGE_SIZE) {
            pte_t pte = *old_pte;
            if (pte_none(pte))
                continue;
            *old_pte = 0;
            if (pte_present(pte))
                flush = true;
            set_ptes(new_vma->vm_mm, new_addr, new_pte, pte, 1);
        }
        // The old translations go before the lock does: nobody may reach a
        // page through its old address once the new one is visible.
        if (flush)
            flush_moved_range(vma, flush_start, old_end);
        pte_unmap_unlock(old_pte, old_ptl);
    }
out:
    if (need_rmap_locks)
        drop_rmap_locks(vma);
    return err;
}

// The VMA of old_addr when it may become new_len bytes long from there, or
// an error pointer.
vm_area_struct* vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags)
{
    mm_struct* mm = current->mm;
    vm_area_struct* vma = vma_lookup(mm, addr);
    if (!vma)
        return ERR_PTR<vm_area_struct>(-EFAULT);

    // Old length 0 asks for a second mapping of the same pages, which only
    // a shared mapping can give.
    if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
        pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
                     current->comm, current->pid);
        return ERR_PTR<vm_area_struct>(-EINVAL);
    }
    if ((flags & MREMAP_DONTUNMAP) && (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)))
        return ERR_PTR<vm_area_struct>(-EINVAL);
    if (old_len > vma->vm_end - addr)
        return ERR_PTR<vm_area_struct>(-EFAULT);
    if (new_len == old_len)
        return vma;

    unsigned long pgoff = (addr - vma->vm_start) >> PAGE_SHIFT;
    pgoff += vma->vm_pgoff;
    if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
        return ERR_PTR<vm_area_struct>(-EINVAL);
    if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
        return ERR_PTR<vm_area_struct>(-EFAULT);
    if (!mlock_future_ok(mm, vma->vm_flags, new_len - old_len))
        return ERR_PTR<vm_area_struct>(-EAGAIN);
    if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    return vma;
}

// Whether the VMA can grow by delta bytes at its end.
bool vma_expandable(vm_area_struct* vma, unsigned long delta)
{
    unsigned long end = vma->vm_end + delta;
    if (end < vma->vm_end)
        return false;
    if (find_vma_intersection(vma->vm_mm, vma->vm_end, end))
        return false;
    return !IS_ERR_VALUE(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED));
}

// Moves [old_addr, old_addr + old_len) of vma to a new VMA of new_len bytes
// at new_addr: new_addr or a negative error. *locked is set when the new
// range must be populated.
unsigned long move_vma(vm_area_struct* vma, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
                       unsigned long new_addr, bool* locked, unsigned long flags)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long vm_flags = vma->vm_flags;
    long to_account = long((new_len - old_len) >> PAGE_SHIFT);
    bool piece_before = false, piece_after = false;
    int err = 0;

    if (mm->vma_count >= sysctl_max_map_count - 3)
        return static_cast<unsigned long>(-ENOMEM);
    if (flags & MREMAP_DONTUNMAP)
        to_account = long(new_len >> PAGE_SHIFT);

    // A backer may refuse the cuts the move makes.
    if (vma->vm_ops && vma->vm_ops->may_split) {
        if (vma->vm_start != old_addr)
            err = vma->vm_ops->may_split(vma, old_addr);
        if (!err && vma->vm_end != old_addr + old_len)
            err = vma->vm_ops->may_split(vma, old_addr + old_len);
        if (err)
            return static_cast<unsigned long>(long(err));
    }

    if ((vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm, to_account, cap_vm_enough_memory(mm, to_account)))
        return static_cast<unsigned long>(-ENOMEM);

    unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    bool need_rmap_locks = false;
    vm_area_struct* new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
    if (!new_vma) {
        if (vm_flags & VM_ACCOUNT)
            vm_unacct_memory(to_account);
        return static_cast<unsigned long>(-ENOMEM);
    }

    unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
    if (moved_len < old_len)
        err = -ENOMEM;
    else if (vma->vm_ops && vma->vm_ops->mremap)
        err = vma->vm_ops->mremap(new_vma);

    if (err) {
        // Put back what already moved and remove the new VMA instead of the
        // old one.
        move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
        // The new VMA is unmapped with VM_ACCOUNT hidden (below), which
        // gives back nothing: the growth charged for it is returned here,
        // and the old VMA keeps its own charge.
        if ((vm_flags & VM_ACCOUNT) && !(flags & MREMAP_DONTUNMAP))
            vm_unacct_memory(to_account);
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        new_addr = static_cast<unsigned long>(long(err));
    }

    // Hide VM_ACCOUNT so that the unmap below does not give back the charge
    // the moved pages still hold.
    if ((vm_flags & VM_ACCOUNT) && !(flags & MREMAP_DONTUNMAP)) {
        vma->vm_flags &= ~VM_ACCOUNT;
        piece_before = vma->vm_start < old_addr;
        piece_after = vma->vm_end > old_addr + old_len;
    }

    unsigned long hiwater_vm = mm->peak_vm;
    vm_stat_account(mm, vma->vm_flags, long(new_len >> PAGE_SHIFT));

    // The old range stays mapped, empty: later accesses fault fresh pages.
    if (!err && (flags & MREMAP_DONTUNMAP)) {
        vma->vm_flags &= ~VM_LOCKED_MASK;
        if (new_vma != vma && vma->vm_start == old_addr && vma->vm_end == old_addr + old_len)
            unlink_anon_vmas(vma);
        return new_addr;
    }

    {
        VMA_ITERATOR(vmi, mm, old_addr);
        if (do_vmi_munmap(&vmi, mm, old_addr, old_len, nullptr, false) < 0) {
            // The old range stays: it keeps its charge after all.
            if (!err && (vm_flags & VM_ACCOUNT))
                vm_unacct_memory(-long(old_len >> PAGE_SHIFT));
            piece_before = piece_after = false;
        }
    }

    if (vm_flags & VM_LOCKED) {
        mm->locked_vm += new_len >> PAGE_SHIFT;
        *locked = true;
    }
    mm->peak_vm = hiwater_vm;

    if (piece_before) {
        vm_area_struct* prev = nullptr;
        find_vma_prev(mm, old_addr, &prev);
        if (prev)
            prev->vm_flags |= VM_ACCOUNT;
    }
    if (piece_after) {
        if (vm_area_struct* next = find_vma(mm, old_addr + old_len))
            next->vm_flags |= VM_ACCOUNT;
    }
    return new_addr;
}

// The move-to path: MREMAP_FIXED or MREMAP_DONTUNMAP.
unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
                        bool* locked, unsigned long flags)
{
    mm_struct* mm = current->mm;
    long ret;

    if (unaligned(new_addr))
        return static_cast<unsigned long>(-EINVAL);
    if (new_len > USER_ADDR_TOP || new_addr > USER_ADDR_TOP - new_len)
        return static_cast<unsigned long>(-EINVAL);
    // Overlapping ranges would move entries onto themselves.
    if (addr + old_len > new_addr && new_addr + new_len > addr)
        return static_cast<unsigned long>(-EINVAL);
    // The move may split the old VMA in three and add the new one.
    if (mm->vma_count + 2 >= sysctl_max_map_count - 3)
        return static_cast<unsigned long>(-ENOMEM);

    if (flags & MREMAP_FIXED) {
        ret = do_munmap(mm, new_addr, new_len, nullptr);
        if (ret)
            return static_cast<unsigned long>(ret);
    }
    if (old_len > new_len) {
        ret = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
        if (ret)
            return static_cast<unsigned long>(ret);
        old_len = new_len;
    }

    vm_area_struct* vma = vma_to_resize(addr, old_len, new_len, flags);
    if (IS_ERR(vma))
        return static_cast<unsigned long>(PTR_ERR(vma));
    if ((flags & MREMAP_DONTUNMAP) && !may_expand_vm(mm, vma->vm_flags, old_len >> PAGE_SHIFT))
        return static_cast<unsigned long>(-ENOMEM);

    unsigned long map_flags = 0;
    if (flags & MREMAP_FIXED)
        map_flags |= MAP_FIXED;
    if (vma->vm_flags & VM_MAYSHARE)
        map_flags |= MAP_SHARED;
    unsigned long found = get_unmapped_area(vma->vm_file, new_addr, new_len,
                                            vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
    if (IS_ERR_VALUE(found))
        return found;
    if (!(flags & MREMAP_FIXED))
        new_addr = found;
    return move_vma(vma, addr, old_len, new_len, new_addr, locked, flags);
}

unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                        unsigned long new_addr)
{
    mm_struct* mm = current->mm;
    bool locked = false;
    bool released = false;
    unsigned long ret = static_cast<unsigned long>(-EINVAL);

    if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE | MREMAP_DONTUNMAP))
        return ret;
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return ret;
    // Keeping the old range mapped only makes sense for a move of the same
    // size.
    if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len))
        return ret;
    if (unaligned(addr))
        return ret;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len)
        return ret;

    if (mmap_write_lock_killable(mm))
        return static_cast<unsigned long>(-EINTR);
    vm_area_struct* vma = vma_lookup(mm, addr);
    if (!vma) {
        ret = static_cast<unsigned long>(-EFAULT);
        goto out;
    }

    if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
        ret = mremap_to(addr, old_len, new_addr, new_len, &locked, flags);
        goto out;
    }

    if (old_len >= new_len) {
        ret = addr;
        if (old_len == new_len)
            goto out;
        VMA_ITERATOR(vmi, mm, addr + new_len);
        // A successful unmap with unlock has released mmap_lock.
        int err = do_vmi_munmap(&vmi, mm, addr + new_len, old_len - new_len, nullptr, true);
        if (err)
            ret = static_cast<unsigned long>(long(err));
        else
            released = true;
        goto out;
    }

    vma = vma_to_resize(addr, old_len, new_len, flags);
    if (IS_ERR(vma)) {
        ret = static_cast<unsigned long>(PTR_ERR(vma));
        goto out;
    }

    // The whole rest of the VMA grows in place when the space behind is free.
    if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
        long pages = long((new_len - old_len) >> PAGE_SHIFT);
        long charged = 0;
        if (vma->vm_flags & VM_ACCOUNT) {
            if (__vm_enough_memory(mm, pages, cap_vm_enough_memory(mm, pages))) {
                ret = static_cast<unsigned long>(-ENOMEM);
                goto out;
            }
            charged = pages;
        }
        unsigned long extension_start = addr + old_len;
        unsigned long extension_pgoff = vma->vm_pgoff + ((extension_start - vma->vm_start) >> PAGE_SHIFT);
        VMA_ITERATOR(vmi, mm, extension_start);
        vma = vma_merge(&vmi, mm, vma, extension_start, addr + new_len, vma->vm_flags, vma->anon_vma, vma->vm_file,
                        extension_pgoff);
        if (!vma) {
            vm_unacct_memory(charged);
            ret = static_cast<unsigned long>(-ENOMEM);
            goto out;
        }
        vm_stat_account(mm, vma->vm_flags, pages);
        if (vma->vm_flags & VM_LOCKED) {
            mm->locked_vm += static_cast<unsigned long>(pages);
            locked = true;
            new_addr = addr;
        }
        ret = addr;
        goto out;
    }

    ret = static_cast<unsigned long>(-ENOMEM);
    if (flags & MREMAP_MAYMOVE) {
        unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
        new_addr = get_unmapped_area(vma->vm_file, 0, new_len, vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
                                     map_flags);
        if (IS_ERR_VALUE(new_addr)) {
            ret = new_addr;
            goto out;
        }
        ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked, flags);
    }

out:
    if (unaligned(ret))
        locked = false;
    if (!released)
        mmap_write_unlock(mm);
    if (locked && new_len > old_len)
        mm_populate(new_addr + old_len, new_len - old_len);
    return ret;
}

}  // namespace

unsigned long move_page_tables(vm_area_struct* vma, unsigned long old_addr, vm_area_struct* new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
    if (!len)
        return 0;
    mm_struct* mm = vma->vm_mm;
    unsigned long old_end = old_addr + len;
    unsigned long old_start = old_addr;

    while (old_addr < old_end) {
        cond_resched();
        // One step stays within one PTE table on both sides.
        unsigned long extent = PGDIR_SIZE - (old_addr & (PGDIR_SIZE - 1));
        unsigned long new_room = PGDIR_SIZE - (new_addr & (PGDIR_SIZE - 1));
        if (extent > new_room)
            extent = new_room;
        if (extent > old_end - old_addr)
            extent = old_end - old_addr;

        pgd_t* old_pmd = &mm->pgd[pgd_index(old_addr)];
        if (*old_pmd) {
            pgd_t* new_pmd = &new_vma->vm_mm->pgd[pgd_index(new_addr)];
            if (!*new_pmd && __pte_alloc(new_vma->vm_mm, new_pmd))
                break;
            if (move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr, need_rmap_locks) ==
                -EAGAIN)
                continue;
        }
        old_addr += extent;
        new_addr += extent;
    }
    return old_addr - old_start;
}

long sys_mremap(pt_regs* regs)
{
    return long(do_mremap(syscall_arg(regs, 0), syscall_arg(regs, 1), syscall_arg(regs, 2), syscall_arg(regs, 3),
                          syscall_arg(regs, 4)));
}

}  // namespace orvek
