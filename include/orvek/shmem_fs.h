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
struct address_space;
struct folio;
struct page;
struct ucounts;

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
// The same, marked as a kernel-internal file that security checks skip.
file* shmem_kernel_file_setup(const char* name, loff_t size, unsigned long flags);
// The same on the given tmpfs mount (-EINVAL for an id-mapped one).
file* shmem_file_setup_with_mnt(vfsmount* mnt, const char* name, loff_t size, unsigned long flags);
// The up-to-date folio at index of a tmpfs mapping, unlocked and referenced,
// allocated and zeroed for a hole below the end; an error pointer otherwise.
folio* shmem_read_folio_gfp(address_space* mapping, unsigned long index, gfp_t gfp);
page* shmem_read_mapping_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp);
// Whether the area is a shared anonymous one (or maps an unlinked tmpfs file).
bool vma_is_anon_shmem(const vm_area_struct* vma);
// SHM_LOCK and SHM_UNLOCK of a segment's file: locking charges i_size to
// the user's locked-memory limit once (-ENOMEM when refused) and keeps the
// pages off reclaim; unlocking with ucounts gives the charge back. The
// caller serialises the calls.
int shmem_lock(file* f, int lock, ucounts* ucounts);
// After an unlock: moves the mapping's folios back to the evictable lists.
void shmem_unlock_mapping(address_space* mapping);
// The pages of a shmem file that are out on swap (SHM_INFO sums them).
unsigned long shmem_swapped_pages(inode* ino);
// Gives a shared anonymous VMA its shmem file and operations: 0 or an error.
int shmem_zero_setup(vm_area_struct* vma);
// An address for a shared mapping of len bytes, or a negative error.
unsigned long shmem_get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags);
ORVEK_C_END

}  // namespace orvek
