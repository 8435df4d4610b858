// ramfs regular files: the generic page-cache file operations over pages
// that are never written back.
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagemap.h>
#include <orvek/sched.h>
#include <orvek/splice.h>

#include "internal.h"

namespace orvek {

namespace {

// Connects ramfs regular files to the generic page-cache helpers through two constant tables. The
// local function leaves the choice of a mapping address to the get_area hook of the current
// address space.
unsigned long ramfs_mmu_get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                          unsigned long flags)
{
    return current->mm->get_area(f, addr, len, pgoff, flags);
}

}  // namespace

// There are no plain read and write slots, so vfs_read and vfs_write take the iterator path.
const file_operations ramfs_file_operations = {
    .mmap = generic_file_mmap,
    .get_unmapped_area = ramfs_mmu_get_unmapped_area,
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .fsync = noop_fsync,
    .splice_read = filemap_splice_read,
    .splice_write = iter_file_splice_write,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

}  // namespace orvek
