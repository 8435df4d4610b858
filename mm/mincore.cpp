// The mincore system call: one byte per page of a range of the caller's
// mappings, 1 when the page is resident (mapped by a present PTE, or held
// up to date in the page cache of a file mapping).
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mount.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pagewalk.h>
#include <orvek/panic.h>
#include <orvek/sched/core.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

#include "vma_internal.h"

namespace orvek {

namespace {

// The bounce buffer is one page: at most this many pages per pass.
constexpr unsigned long MINCORE_BATCH = PAGE_SIZE;

unsigned char mincore_page(address_space* mapping, unsigned long index)
{
    folio* f = __filemap_get_folio(mapping, index, 0, gfp_t{});
    if (IS_ERR_OR_NULL(f))
        return 0;
    unsigned char present = folio_test_uptodate(f);
    folio_put(f);
    return present;
}

// Fills the bytes of [addr, end) of vma that no PTE maps: a file mapping's
// pages are resident when its page cache holds them.
void __mincore_unmapped_range(unsigned long addr, unsigned long end, vm_area_struct* vma, unsigned char* vec)
{
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    if (!vma->vm_file) {
        memset(vec, 0, nr);
        return;
    }
    address_space* mapping = file_mapping_of(vma->vm_file);
    unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    for (unsigned long i = 0; i < nr; ++i)
        vec[i] = mapping ? mincore_page(mapping, pgoff + i) : 0;
}

int mincore_unmapped_range(unsigned long addr, unsigned long end, int, mm_walk* walk)
{
    auto* vec = static_cast<unsigned char*>(walk->private_);
    __mincore_unmapped_range(addr, end, walk->vma, vec);
    walk->private_ = vec + ((end - addr) >> PAGE_SHIFT);
    return 0;
}

int mincore_pte_range(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    auto* vec = static_cast<unsigned char*>(walk->private_);
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    spinlock_t* ptl;
    pte_t* ptep = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
    if (!ptep) {
        walk->action = ACTION_AGAIN;
        return 0;
    }
    for (unsigned long i = 0; i < nr; ++i, addr += PAGE_SIZE) {
        pte_t pte = ptep[i];
        if (pte_none(pte) || is_marker_pte(pte)) {
            __mincore_unmapped_range(addr, addr + PAGE_SIZE, walk->vma, vec + i);
        } else if (pte_present(pte)) {
            vec[i] = 1;
        } else {
            // A swap-file entry cannot exist without swap; a migration
            // entry stands for a page that is resident.
            WARN_ON(!is_migration_pte(pte));
            vec[i] = 1;
        }
    }
    pte_unmap_unlock(ptep, ptl);
    walk->private_ = vec + nr;
    cond_resched();
    return 0;
}

int mincore_hugetlb(pte_t*, unsigned long, unsigned long, unsigned long, mm_walk*)
{
    BUG();
}

constexpr mm_walk_ops mincore_walk_ops = {
    .pmd_entry = mincore_pte_range,
    .pte_hole = mincore_unmapped_range,
    .hugetlb_entry = mincore_hugetlb,
    .walk_lock = PGWALK_RDLOCK,
};

// Page-cache state tells which pages of a file others read: only the
// file's owner, or someone who could write it, may learn it.
bool can_do_mincore(vm_area_struct* vma)
{
    if (vma_is_anonymous(vma))
        return true;
    file* f = vma->vm_file;
    if (!f)
        return false;
    inode* ino = file_inode(f);
    if (!ino && f->f_path.dentry)
        ino = f->f_path.dentry->d_inode;
    if (!ino)
        return false;
    mnt_idmap* idmap = f->f_path.mnt && f->f_path.mnt->mnt_idmap ? f->f_path.mnt->mnt_idmap : &nop_mnt_idmap;
    return inode_owner_or_capable(idmap, ino) || inode_permission(idmap, ino, MAY_WRITE) == 0;
}

// One pass: the bytes for up to pages pages from addr, within one VMA.
// Returns the number of bytes filled or a negative error.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char* vec)
{
    vm_area_struct* vma = vma_lookup(current->mm, addr);
    if (!vma)
        return -ENOMEM;
    unsigned long limit = pages < MINCORE_BATCH ? pages : MINCORE_BATCH;
    unsigned long end = addr + (limit << PAGE_SHIFT);
    if (end > vma->vm_end || end < addr)
        end = vma->vm_end;
    if (!can_do_mincore(vma)) {
        unsigned long n = (end - addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
        memset(vec, 1, n);
        return long(n);
    }
    int err = walk_page_range(vma->vm_mm, addr, end, &mincore_walk_ops, vec);
    if (err < 0)
        return err;
    return long((end - addr) >> PAGE_SHIFT);
}

}  // namespace

long sys_mincore(pt_regs* regs)
{
    unsigned long start = syscall_arg(regs, 0);
    unsigned long len = syscall_arg(regs, 1);
    auto* vec = reinterpret_cast<unsigned char __user*>(syscall_arg(regs, 2));
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (len > USER_ADDR_TOP || start > USER_ADDR_TOP - len)
        return -ENOMEM;
    unsigned long pages = len >> PAGE_SHIFT;
    pages += (len & ~PAGE_MASK) != 0;
    if (!access_ok(vec, pages))
        return -EFAULT;
    auto* tmp = reinterpret_cast<unsigned char*>(__get_free_pages(GFP_USER, 0));
    if (!tmp)
        return -EAGAIN;
    mm_struct* mm = current->mm;
    long retval = 0;
    while (pages) {
        mmap_read_lock(mm);
        retval = do_mincore(start, pages, tmp);
        mmap_read_unlock(mm);
        if (retval <= 0)
            break;
        if (copy_to_user(vec, tmp, retval)) {
            retval = -EFAULT;
            break;
        }
        pages -= retval;
        vec += retval;
        start += retval << PAGE_SHIFT;
        retval = 0;
    }
    free_pages(reinterpret_cast<unsigned long>(tmp), 0);
    return retval;
}

}  // namespace orvek
