// Unlinked tmpfs files for the kernel's own users (shared anonymous areas,
// System V segments, memfd), the mapping side of tmpfs files (open, mmap,
// address choice and the two VM operation tables) and SHM_LOCK.
#include <orvek/arch/atomic.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/page_layout.h>
#include <orvek/pagemap.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/security.h>
#include <orvek/shmem_fs.h>
#include <orvek/swap.h>

#include "shmem_internal.h"

namespace orvek {

// Both tables fault through tmpfs; the second marks areas whose file has no
// name, so that a shared anonymous area can be recognised by its table.
const vm_operations_struct shmem_file_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

const vm_operations_struct shmem_unlinked_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

namespace {

// The whole size is charged to the overcommit up front unless the file
// charges its pages as they come.
int shmem_acct_size(unsigned long flags, loff_t size)
{
    if (flags & VM_NORESERVE)
        return 0;
    long pages = shmem_size_pages(size);
    return __vm_enough_memory(current->mm, pages, cap_vm_enough_memory(current->mm, pages)) ? -ENOMEM : 0;
}

void shmem_unacct_size(unsigned long flags, loff_t size)
{
    if (!(flags & VM_NORESERVE))
        vm_unacct_memory(shmem_size_pages(size));
}

file* __shmem_file_setup(vfsmount* mnt, const char* name, loff_t size, unsigned long flags, unsigned int i_flags)
{
    if (IS_ERR(mnt))
        return ERR_CAST<file>(mnt);
    if (size < 0 || size > MAX_LFS_FILESIZE)
        return ERR_PTR<file>(-EINVAL);
    // Nothing is charged for a mount whose owners the file could not have.
    if (mnt_idmap_of(mnt) != &nop_mnt_idmap)
        return ERR_PTR<file>(-EINVAL);
    if (shmem_acct_size(flags, size))
        return ERR_PTR<file>(-ENOMEM);

    inode* ino = __shmem_get_inode(&nop_mnt_idmap, mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, flags);
    if (IS_ERR(ino)) {
        shmem_unacct_size(flags, size);
        return ERR_CAST<file>(ino);
    }
    ino->i_flags |= i_flags;
    ino->i_size = size;
    clear_nlink(ino);
    file* res = alloc_file_pseudo(ino, mnt, name, O_RDWR, &shmem_file_operations);
    // The inode's eviction gives the size charge back.
    if (IS_ERR(res))
        iput(ino);
    return res;
}

}  // namespace

file* shmem_file_setup(const char* name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shmem_internal_mount(), name, size, flags, 0);
}

file* shmem_kernel_file_setup(const char* name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(shmem_internal_mount(), name, size, flags, S_PRIVATE);
}

file* shmem_file_setup_with_mnt(vfsmount* mnt, const char* name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(mnt, name, size, flags, 0);
}

int shmem_zero_setup(vm_area_struct* vma)
{
    loff_t size = loff_t(vma->vm_end - vma->vm_start);
    file* f = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = f;
    vma->vm_ops = &shmem_unlinked_vm_ops;
    return 0;
}

int shmem_mmap(file* f, vm_area_struct* vma)
{
    inode* ino = file_inode(f);
    shmem_inode* info = SHMEM_I(ino);
    // A sealed file may still be mapped privately, or shared read-only.
    if ((info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) && (vma->vm_flags & VM_SHARED) &&
        (vma->vm_flags & VM_WRITE))
        return -EPERM;
    if (!(f->f_flags & O_NOATIME))
        touch_atime(&f->f_path);
    vma->vm_ops = ino->i_nlink ? &shmem_file_vm_ops : &shmem_unlinked_vm_ops;
    return 0;
}

int shmem_file_open(inode* ino, file* f)
{
    f->f_mode |= FMODE_CAN_ODIRECT;
    return generic_file_open(ino, f);
}

unsigned long shmem_get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags)
{
    if (len > TASK_SIZE)
        return static_cast<unsigned long>(-ENOMEM);
    return current->mm->get_area(filp, addr, len, pgoff, flags);
}

bool vma_is_anon_shmem(const vm_area_struct* vma) { return vma->vm_ops == &shmem_unlinked_vm_ops; }

int shmem_lock(file* f, int lock, ucounts* ucounts)
{
    inode* ino = file_inode(f);
    shmem_inode* info = SHMEM_I(ino);
    address_space* mapping = f->f_mapping;
    if (lock && !(info->flags & VM_LOCKED_SHMEM)) {
        if (!user_shm_lock(size_t(ino->i_size), ucounts))
            return -ENOMEM;
        info->flags |= VM_LOCKED_SHMEM;
        fetch_or(&mapping->flags, 1ul << MAPPING_UNEVICTABLE);
    } else if (!lock && (info->flags & VM_LOCKED_SHMEM) && ucounts) {
        user_shm_unlock(size_t(ino->i_size), ucounts);
        info->flags &= ~VM_LOCKED_SHMEM;
        fetch_andnot(&mapping->flags, 1ul << MAPPING_UNEVICTABLE);
    }
    return 0;
}

void shmem_unlock_mapping(address_space* mapping)
{
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    unsigned long index = 0;
    // A new lock stops the walk: its folios belong on the unevictable list.
    while (!(READ_ONCE(mapping->flags) & (1ul << MAPPING_UNEVICTABLE)) &&
           filemap_get_folios(mapping, &index, ~0ul, &fbatch)) {
        check_move_unevictable_folios(&fbatch);
        folio_batch_release(&fbatch);
        cond_resched();
    }
}

EXPORT_SYMBOL(shmem_file_setup);
EXPORT_SYMBOL(shmem_file_setup_with_mnt);

}  // namespace orvek
