// Whole-address-space work around the mapping calls: the teardown of every
// mapping when the last user goes, the deprecated remap_file_pages call
// (an emulation on top of do_mmap), and the lock of every file mapping and
// anon_vma of an address space.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/mman.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/rmap.h>
#include <orvek/signal.h>
#include <orvek/swap.h>
#include <orvek/tlb.h>
#include <orvek/wait.h>

#include "vma_internal.h"

namespace orvek {

namespace {

struct vma_release {
    unsigned long nr_accounted = 0;
    int count = 0;
};

// The end of one VMA at teardown: its commit charge noted, its close hook,
// its file reference and the record itself.
void release_vma(void* entry, void* data)
{
    auto* vma = static_cast<vm_area_struct*>(entry);
    auto* release = static_cast<vma_release*>(data);
    if (vma->vm_flags & VM_ACCOUNT)
        release->nr_accounted += vma_pages(vma);
    vma_close_put_file(vma);
    __vm_area_free(vma);
    release->count++;
    cond_resched();
}

}  // namespace

void exit_mmap(mm_struct* mm)
{
    mmu_gather tlb;
    unsigned long nr_accounted = 0;

    mmap_read_lock(mm);
    // The count is that of the tree's VMAs (checked at their release below).
    if (!mm->vma_count) {
        // No page tables to touch; the tree may still hold empty nodes.
        mmap_read_unlock(mm);
        mmap_write_lock(mm);
        __mt_destroy(&mm->vma_tree);
        mmap_write_unlock(mm);
        return;
    }
    lru_add_drain();
    tlb_gather_mmu_fullmm(&tlb, mm);
    unmap_all_vmas(&tlb, mm);
    mmap_read_unlock(mm);

    // The out-of-memory killer has nothing left to gain here.
    set_bit(MMF_OOM_SKIP, &mm->mm_flags);
    mmap_write_lock(mm);
    mt_clear_in_rcu(&mm->vma_tree);
    free_all_pgtables(&tlb, mm);
    tlb_finish_mmu(&tlb);

    // Every VMA in address order, read straight from the tree's nodes: the
    // tree is going whole, so no cursor has to step from one to the next.
    vma_release release;
    mt_visit_entries(&mm->vma_tree, release_vma, &release);
    nr_accounted = release.nr_accounted;
    BUG_ON(release.count != mm->vma_count);
    mm->vma_count = 0;

    __mt_destroy(&mm->vma_tree);
    mmap_write_unlock(mm);
    vm_unacct_memory(long(nr_accounted));
}

long sys_remap_file_pages(pt_regs* regs)
{
    unsigned long start = syscall_arg(regs, 0);
    unsigned long size = syscall_arg(regs, 1);
    unsigned long prot = syscall_arg(regs, 2);
    unsigned long pgoff = syscall_arg(regs, 3);
    unsigned long flags = syscall_arg(regs, 4);
    mm_struct* mm = current->mm;

    pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall.\n", current->comm,
                 current->pid);
    if (prot)
        return -EINVAL;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start)
        return -EINVAL;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff)
        return -EINVAL;

    if (mmap_read_lock_killable(mm))
        return -EINTR;
    vm_area_struct* vma = vma_lookup(mm, start);
    // Only shared file mappings can be rearranged (a shared VMA without a
    // file has nothing to remap).
    if (!vma || !(vma->vm_flags & VM_SHARED) || !vma->vm_file) {
        mmap_read_unlock(mm);
        return -EINVAL;
    }
    prot |= (vma->vm_flags & VM_READ ? PROT_READ : 0) | (vma->vm_flags & VM_WRITE ? PROT_WRITE : 0) |
            (vma->vm_flags & VM_EXEC ? PROT_EXEC : 0);
    flags &= MAP_NONBLOCK;
    flags |= MAP_SHARED | MAP_FIXED | MAP_POPULATE;
    if (vma->vm_flags & VM_LOCKED)
        flags |= MAP_LOCKED;
    unsigned long vm_flags = vma->vm_flags;
    file* f = get_file(vma->vm_file);
    mmap_read_unlock(mm);

    if (mmap_write_lock_killable(mm)) {
        fput(f);
        return -EINTR;
    }
    unsigned long populate = 0;
    long ret = -EINVAL;
    vma = vma_lookup(mm, start);
    if (vma && vma->vm_flags == vm_flags && vma->vm_file == f) {
        bool whole = true;
        if (start + size > vma->vm_end) {
            // The following VMAs must continue it without holes.
            vm_area_struct* prev = vma;
            whole = false;
            while (vm_area_struct* next = find_vma_intersection(mm, prev->vm_end, start + size)) {
                if (next->vm_start != prev->vm_end || next->vm_file != f || next->vm_flags != vm_flags)
                    break;
                if (start + size <= next->vm_end) {
                    whole = true;
                    break;
                }
                prev = next;
            }
        }
        if (whole)
            ret = long(do_mmap(f, start, size, prot, flags, 0, pgoff, &populate, nullptr));
    }
    mmap_write_unlock(mm);
    fput(f);
    if (populate)
        __mm_populate(static_cast<unsigned long>(ret), populate, 1);
    return IS_ERR_VALUE(static_cast<unsigned long>(ret)) ? ret : 0;
}

// ---- Every lock of an address space ----

namespace {

DEFINE_MUTEX(mm_all_locks_mutex);

unsigned long* anon_vma_mark_word(anon_vma* root)
{
    return reinterpret_cast<unsigned long*>(&root->tree.rb_root.rb_node);
}

void vm_lock_mapping(address_space* mapping)
{
    if (test_bit(MAPPING_ALL_LOCKS, &mapping->flags))
        return;
    // Another holder of the mutex would be the only one to set it.
    if (test_and_set_bit(MAPPING_ALL_LOCKS, &mapping->flags))
        BUG();
    i_mmap_lock_write(mapping);
}

void vm_unlock_mapping(address_space* mapping)
{
    if (test_bit(MAPPING_ALL_LOCKS, &mapping->flags)) {
        i_mmap_unlock_write(mapping);
        clear_bit(MAPPING_ALL_LOCKS, &mapping->flags);
    }
}

void vm_lock_anon_vma(anon_vma* av)
{
    anon_vma* root = av->root;
    if (test_bit(0, anon_vma_mark_word(root)))
        return;
    down_write(&root->rwsem_);
    if (__test_and_set_bit(0, anon_vma_mark_word(root)))
        BUG();
}

void vm_unlock_anon_vma(anon_vma* av)
{
    anon_vma* root = av->root;
    if (test_bit(0, anon_vma_mark_word(root))) {
        __clear_bit(0, anon_vma_mark_word(root));
        up_write(&root->rwsem_);
    }
}

}  // namespace

int mm_take_all_locks(mm_struct* mm)
{
    mutex_lock(&mm_all_locks_mutex);
    vm_area_struct* vma;
    {
        VMA_ITERATOR(vmi, mm, 0);
        for_each_vma(vmi, vma)
        {
            if (signal_pending(current))
                goto out_unlock;
            if (address_space* mapping = file_mapping_of(vma->vm_file))
                vm_lock_mapping(mapping);
        }
    }
    {
        VMA_ITERATOR(vmi, mm, 0);
        for_each_vma(vmi, vma)
        {
            if (signal_pending(current))
                goto out_unlock;
            if (vma->anon_vma)
                for (anon_vma_chain& avc : list_entries<&anon_vma_chain::vma_list_link>(&vma->anon_vma_chain))
                    vm_lock_anon_vma(avc.anon_vma);
        }
    }
    return 0;

out_unlock:
    mm_drop_all_locks(mm);
    return -EINTR;
}

void mm_drop_all_locks(mm_struct* mm)
{
    BUG_ON(!mutex_is_locked(&mm_all_locks_mutex));
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct* vma;
    for_each_vma(vmi, vma)
    {
        if (vma->anon_vma)
            for (anon_vma_chain& avc : list_entries<&anon_vma_chain::vma_list_link>(&vma->anon_vma_chain))
                vm_unlock_anon_vma(avc.anon_vma);
        if (address_space* mapping = file_mapping_of(vma->vm_file))
            vm_unlock_mapping(mapping);
    }
    mutex_unlock(&mm_all_locks_mutex);
}

}  // namespace orvek
