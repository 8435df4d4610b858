// Shared memory services the mapping calls use: the shmem file behind a
// shared anonymous mapping, and the address choice for such mappings.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct file;
struct vm_area_struct;
struct vfsmount;
struct fs_context;
struct inode;

ORVEK_C_BEGIN
// Boot: makes the inode cache, registers "tmpfs" and makes its internal
// mount.
void shmem_init();
// The mount context of a tmpfs instance: 0 or -ENOMEM.
int shmem_init_fs_context(fs_context* fc);
// The internal mount, or the error pointer of a failed start-up.
vfsmount* shmem_internal_mount();
// Drops the file's pages of [lstart, lend] (lend -1: to the end).
void shmem_truncate_range(inode* ino, loff_t lstart, loff_t lend);
// A new unlinked tmpfs file of size bytes on the internal mount (flags: the
// VM flags; VM_NORESERVE charges pages as they are allocated instead of the
// whole size up front), referenced; an error pointer on failure (-EINVAL for
// a bad size, -ENOMEM when the size is not available).
file* shmem_file_setup(const char* name, loff_t size, unsigned long flags);
// Gives a shared anonymous VMA its shmem file and operations: 0 or an error.
int shmem_zero_setup(vm_area_struct* vma);
// An address for a shared mapping of len bytes, or a negative error.
unsigned long shmem_get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags);
ORVEK_C_END

}  // namespace orvek
