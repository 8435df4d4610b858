// Faults on memory-mapped files of the page cache: finding or reading the
// folio of one page with fault-time readahead, mapping the cached
// neighbours of a faulting page in one pass (fault-around), making a shared
// page writable, and the mmap operations that install these.
//
// The address-space lock is held for reading on entry. Where the fault has
// to wait for I/O or a folio lock it may drop that lock first (pinning the
// file) and end with VM_FAULT_RETRY; the retry carries FAULT_FLAG_TRIED,
// which stops further readahead and lock dropping, so a fault cannot retry
// forever.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagemap.h>
#include <orvek/pte.h>
#include <orvek/rcupdate.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "shmem_internal.h"

namespace orvek {

namespace {

// Misses beyond this (of the at most ten times as many counted) switch
// read-around off: the file is missed far more than hit.
constexpr unsigned int MMAP_LOTSAMISS = 100;

// Pages the file covers, the last one partly.
unsigned long file_pages(const inode* ino)
{
    loff_t size = READ_ONCE(ino->i_size);
    return static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// The first attempt may drop the lock; a retry may not.
bool may_drop_lock(unsigned int flags)
{
    return (flags & FAULT_FLAG_ALLOW_RETRY) && !(flags & (FAULT_FLAG_TRIED | FAULT_FLAG_RETRY_NOWAIT));
}

// Drops the address-space lock for I/O where that is allowed, pinning the
// file: the pinned file (the one already pinned, if any), or null while the
// lock is still held.
file* maybe_unlock_mmap_for_io(vm_fault* vmf, file* fpin)
{
    if (fpin || !may_drop_lock(vmf->flags))
        return fpin;
    fpin = get_file(vmf->vma->vm_file);
    mmap_read_unlock(vmf->vma->vm_mm);
    return fpin;
}

// Readahead for a fault that found no page.
file* do_sync_mmap_readahead(vm_fault* vmf)
{
    file* filp = vmf->vma->vm_file;
    file_ra_state* ra = &filp->f_ra;
    unsigned long vm_flags = vmf->vma->vm_flags;
    readahead_control rac = readahead_request(filp, filp->f_mapping, ra, vmf->pgoff);
    file* fpin = nullptr;

    if ((vm_flags & VM_RAND_READ) || !ra->max_pages)
        return fpin;
    if (vm_flags & VM_SEQ_READ) {
        fpin = maybe_unlock_mmap_for_io(vmf, fpin);
        page_cache_sync_ra(&rac, ra->max_pages);
        return fpin;
    }
    unsigned int mmap_miss = READ_ONCE(ra->mmap_miss);
    if (mmap_miss < MMAP_LOTSAMISS * 10)
        WRITE_ONCE(ra->mmap_miss, ++mmap_miss);
    if (mmap_miss > MMAP_LOTSAMISS)
        return fpin;

    // Read around the fault.
    fpin = maybe_unlock_mmap_for_io(vmf, fpin);
    unsigned long half = ra->max_pages / 2;
    ra->start = vmf->pgoff > half ? vmf->pgoff - half : 0;
    ra->size = ra->max_pages;
    ra->async_size = ra->max_pages / 4;
    rac.index = ra->start;
    page_cache_ra_order(&rac, ra, 0);
    return fpin;
}

// Readahead for a fault that found its page, which may carry the marker.
file* do_async_mmap_readahead(vm_fault* vmf, folio* f)
{
    file* filp = vmf->vma->vm_file;
    file_ra_state* ra = &filp->f_ra;
    file* fpin = nullptr;

    if ((vmf->vma->vm_flags & VM_RAND_READ) || !ra->max_pages)
        return fpin;
    unsigned int mmap_miss = READ_ONCE(ra->mmap_miss);
    if (mmap_miss)
        WRITE_ONCE(ra->mmap_miss, mmap_miss - 1);
    if (folio_test_readahead(f)) {
        fpin = maybe_unlock_mmap_for_io(vmf, fpin);
        readahead_control rac = readahead_request(filp, filp->f_mapping, ra, folio_index(f));
        page_cache_async_ra(&rac, f, ra->max_pages);
    }
    return fpin;
}

// Locks the folio, dropping the address-space lock to wait where allowed:
// false when the fault is to be retried (with a fatal signal pending, the
// address-space lock is released even if no file was pinned).
bool lock_folio_maybe_drop_mmap(vm_fault* vmf, folio* f, file** fpin)
{
    if (folio_trylock(f))
        return true;
    // Asked not to wait: the caller retries with the lock still held.
    if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
        return false;
    *fpin = maybe_unlock_mmap_for_io(vmf, *fpin);
    if (vmf->flags & FAULT_FLAG_KILLABLE) {
        if (__folio_lock_killable(f)) {
            if (!*fpin)
                mmap_read_unlock(vmf->vma->vm_mm);
            return false;
        }
    } else {
        __folio_lock(f);
    }
    return true;
}

// The next folio of the fault-around window that can be mapped at once: in
// the cache, up to date, without the readahead marker, not beyond the end
// of file, and locked here without waiting. Returned locked and referenced.
// xas_find's result for a state on a bottom node whose next slot, in the
// same node and not beyond `max`, holds an entry (the common case of a
// cached file's consecutive pages): that entry, the state stepped onto it in
// line. Every other case (an empty slot, the node's end, a state off a node
// or in error) is xas_find's own.
[[gnu::always_inline]] inline void* xas_find_next_slot(xa_state* xas, unsigned long max)
{
    xa_node* node = xas->node;
    if (likely(!xas_not_node(node) && !node->shift && xas->index < max &&
               xas->offset == (xas->index & XA_CHUNK_MASK) && xas->offset != XA_CHUNK_MASK)) {
        void* entry = xa_entry(node, xas->offset + 1u);
        if (entry && !xa_is_node(entry)) {
            xas->index++;
            xas->offset++;
            return entry;
        }
    }
    return xas_find(xas, max);
}

[[gnu::always_inline]] inline folio* next_uptodate_folio(xa_state* xas, address_space* mapping, unsigned long end_pgoff)
{
    for (void* entry = xas_find_next_slot(xas, end_pgoff); entry; entry = xas_find_next_slot(xas, end_pgoff)) {
        if (xas_retry(xas, entry) || xa_is_value(entry))
            continue;
        folio* f = static_cast<folio*>(entry);
        if (folio_test_locked(f))
            continue;
        if (!folio_try_get(f))
            continue;
        if (f != xas_reload(xas))
            goto skip;
        if (!folio_test_uptodate(f) || folio_test_readahead(f))
            goto skip;
        if (!folio_trylock(f))
            goto skip;
        // Truncated or invalidated meanwhile.
        if (folio_mapping_raw(f) != mapping || !folio_test_uptodate(f))
            goto unlock;
        if (xas->index >= file_pages(mapping->host))
            goto unlock;
        return f;
    unlock:
        folio_unlock(f);
    skip:
        folio_put(f);
    }
    return nullptr;
}

}  // namespace

vm_fault_t filemap_fault(vm_fault* vmf)
{
    file* filp = vmf->vma->vm_file;
    file* fpin = nullptr;
    address_space* mapping = filp->f_mapping;
    inode* ino = mapping->host;
    unsigned long index = vmf->pgoff;
    folio* f = nullptr;
    vm_fault_t ret = 0;
    bool mapping_locked = false;
    int error;

    if (index >= file_pages(ino))
        return VM_FAULT_SIGBUS;

    f = __filemap_get_folio(mapping, index, 0, gfp_t{});
    if (!IS_ERR(f)) {
        if (!(vmf->flags & FAULT_FLAG_TRIED))
            fpin = do_async_mmap_readahead(vmf, f);
        // It will be read here: keep the range from being removed for good.
        if (!folio_test_uptodate(f)) {
            down_read(&mapping->invalidate_lock);
            mapping_locked = true;
        }
    } else {
        count_vm_event(PGMAJFAULT);
        ret = VM_FAULT_MAJOR;
        fpin = do_sync_mmap_readahead(vmf);
        f = nullptr;
    }

retry_find:
    if (!f) {
        // Find (or make) the folio, which may have to be read: that runs
        // under invalidate_lock.
        if (!mapping_locked) {
            down_read(&mapping->invalidate_lock);
            mapping_locked = true;
        }
        f = __filemap_get_folio(mapping, index, GET_CREATE | GET_FOR_MMAP, vmf->gfp_mask);
        if (IS_ERR(f)) {
            f = nullptr;
            if (fpin)
                goto out_retry;
            up_read(&mapping->invalidate_lock);
            return VM_FAULT_OOM;
        }
    }

    if (!lock_folio_maybe_drop_mmap(vmf, f, &fpin))
        goto out_retry;

    // Truncated while we waited for the lock.
    if (folio_mapping_raw(f) != mapping) {
        folio_unlock(f);
        folio_put(f);
        f = nullptr;
        goto retry_find;
    }

    if (!folio_test_uptodate(f)) {
        // It was up to date when found, so invalidate_lock is not held:
        // look it up again under that lock before reading it.
        if (!mapping_locked) {
            folio_unlock(f);
            folio_put(f);
            f = nullptr;
            goto retry_find;
        }
        // Read it once more, synchronously (an earlier read failed or was
        // only begun by readahead that gave up).
        fpin = maybe_unlock_mmap_for_io(vmf, fpin);
        error = filemap_read_folio(filp, mapping->ops->read_folio, f);
        if (fpin)
            goto out_retry;
        folio_put(f);
        f = nullptr;
        if (!error || error == AOP_TRUNCATED_PAGE)
            goto retry_find;
        up_read(&mapping->invalidate_lock);
        return VM_FAULT_SIGBUS;
    }

    // The lock was dropped for I/O: the VMA must be looked up again.
    if (fpin) {
        folio_unlock(f);
        goto out_retry;
    }
    if (mapping_locked)
        up_read(&mapping->invalidate_lock);

    // The file may have shrunk while the folio was being found or read.
    if (index >= file_pages(ino)) {
        folio_unlock(f);
        folio_put(f);
        return VM_FAULT_SIGBUS;
    }
    vmf->page = folio_page(f, index - folio_index(f));
    return ret | VM_FAULT_LOCKED;

out_retry:
    if (f)
        folio_put(f);
    if (mapping_locked)
        up_read(&mapping->invalidate_lock);
    if (fpin)
        fput(fpin);
    return ret | VM_FAULT_RETRY;
}

vm_fault_t filemap_map_pages(vm_fault* vmf, unsigned long start_pgoff, unsigned long end_pgoff)
{
    vm_area_struct* vma = vmf->vma;
    file* filp = vma->vm_file;
    address_space* mapping = filp->f_mapping;
    unsigned long last_pgoff = start_pgoff;
    XA_STATE(xas, &mapping->folios, start_pgoff);
    vm_fault_t ret = 0;
    unsigned int mmap_miss = 0;

    {
        rcu_read_guard rcu;
        // Nothing at or beyond the end of file is mapped: an access there must
        // keep raising a bus error.
        unsigned long file_end = file_pages(mapping->host) - 1;
        if (end_pgoff > file_end)
            end_pgoff = file_end;

        {
            unsigned long addr = vma->vm_start + ((start_pgoff - vma->vm_pgoff) << PAGE_SHIFT);
            bool table = false;
            // One call of next_uptodate_folio, which runs in line here; the
            // first folio found maps the PTE table the window is mapped into.
            while (folio* f = next_uptodate_folio(&xas, mapping, end_pgoff)) {
                if (!table) {
                    // A page table is only installed here when the window does
                    // not end in the file's last, partial page (tmpfs maps
                    // across its end).
                    bool can_map_table =
                        shmem_mapping(mapping) || file_end >= folio_index(f) + unsigned(folio_nr_pages(f));
                    if (can_map_table && !*vmf->pmd && vmf->prealloc_pte)
                        pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
                    vmf->pte = __pte_offset_map_lock(vma->vm_mm, vmf->pmd, addr, &vmf->ptl);
                    if (!vmf->pte) {
                        folio_unlock(f);
                        folio_put(f);
                        break;
                    }
                    table = true;
                }
                unsigned long step = xas.index - last_pgoff;
                addr += step << PAGE_SHIFT;
                vmf->pte += step;
                last_pgoff = xas.index;
                mmap_miss++;
                // An entry already there (another fault's, or a marker) stays.
                if (pte_none(*vmf->pte)) {
                    if (addr == vmf->address)
                        ret = VM_FAULT_NOPAGE;
                    set_pte_range(vmf, f, folio_page(f, 0), 1, addr);
                    // The reference the look-up took becomes the mapping's own.
                    folio_unlock(f);
                } else {
                    folio_unlock(f);
                    folio_put(f);
                }
            }
            if (table) {
                pte_unmap_unlock(vmf->pte, vmf->ptl);
                vmf->pte = nullptr;
            }
        }
    }
    // Pages mapped by fault-around count as hits.
    unsigned int saved = READ_ONCE(filp->f_ra.mmap_miss);
    WRITE_ONCE(filp->f_ra.mmap_miss, mmap_miss >= saved ? 0 : saved - mmap_miss);
    return ret;
}

vm_fault_t filemap_page_mkwrite(vm_fault* vmf)
{
    file* filp = vmf->vma->vm_file;
    address_space* mapping = filp->f_mapping;
    inode* ino = mapping->host;
    folio* f = page_folio(vmf->page);
    vm_fault_t ret = VM_FAULT_LOCKED;

    sb_start_pagefault(ino->i_sb);
    file_update_time(filp);
    folio_lock(f);
    if (folio_mapping_raw(f) != mapping) {
        // Truncated meanwhile: nothing to dirty, the fault is repeated.
        folio_unlock(f);
        ret = VM_FAULT_NOPAGE;
    } else {
        // Dirty before anything else, so that writeback started by a freeze
        // sees the folio and write-protects it again.
        folio_mark_dirty(f);
        folio_wait_stable(f);
    }
    sb_end_pagefault(ino->i_sb);
    return ret;
}

const vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(file* f, vm_area_struct* vma)
{
    address_space* mapping = f->f_mapping;
    if (!mapping->ops || !mapping->ops->read_folio)
        return -ENOEXEC;
    file_accessed(f);
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(file* f, vm_area_struct* vma)
{
    if (vma_is_shared_maywrite(vma))
        return -EINVAL;
    return generic_file_mmap(f, vma);
}

EXPORT_SYMBOL(filemap_fault);
EXPORT_SYMBOL(filemap_map_pages);
EXPORT_SYMBOL(filemap_page_mkwrite);
EXPORT_SYMBOL(generic_file_mmap);
EXPORT_SYMBOL(generic_file_readonly_mmap);

}  // namespace orvek
