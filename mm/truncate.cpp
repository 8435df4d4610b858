// Truncation and invalidation of a file's page cache. Truncation removes
// every folio of a byte range whatever its state: it waits for locks and
// writeback, unmaps the pages from every process, cancels dirty state and
// zeroes the partial pages at the edges. Invalidation only drops what is
// clean, unlocked and unused and reports what stayed; its strict form,
// used around direct I/O, also unmaps and cleans, and reports -EBUSY for
// what it could not drop. Shadow entries of the range go too, so a dropped
// range leaves no working-set history (tmpfs keeps its own value entries).
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/swap.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "internal.h"
#include "shmem_internal.h"

namespace orvek {

namespace {

bool folio_needs_release(folio* f, address_space* mapping)
{
    return folio_test_private(f) || folio_test_private_2(f) || (mapping && mapping_release_always(mapping));
}

// With the index lock held: empties the slot if it still holds entry.
void __clear_shadow_entry(address_space* mapping, unsigned long index, void* entry)
{
    XA_STATE(xas, &mapping->folios, index);
    xas_set_update(&xas, workingset_update_node);
    if (xas_load(&xas) != entry)
        return;
    xas_store(&xas, nullptr);
}

void clear_shadow_entry(address_space* mapping, unsigned long index, void* entry)
{
    xa_lock_irq(&mapping->folios);
    __clear_shadow_entry(mapping, index, entry);
    xa_unlock_irq(&mapping->folios);
    if (mapping_shrinkable(mapping))
        inode_add_lru(mapping->host);
}

// Removes the shadow entries of a batch from the index and from the batch,
// keeping the folios in order.
void truncate_folio_batch_exceptionals(address_space* mapping, folio_batch* fbatch, unsigned long* indices)
{
    if (shmem_mapping(mapping))
        return;
    unsigned nr = folio_batch_count(fbatch);
    unsigned j = 0;
    while (j < nr && !xa_is_value(fbatch->folios[j]))
        j++;
    if (j == nr)
        return;
    xa_lock_irq(&mapping->folios);
    for (unsigned i = j; i < nr; i++) {
        folio* f = fbatch->folios[i];
        if (!xa_is_value(f)) {
            fbatch->folios[j++] = f;
            continue;
        }
        __clear_shadow_entry(mapping, indices[i], f);
    }
    xa_unlock_irq(&mapping->folios);
    if (mapping_shrinkable(mapping))
        inode_add_lru(mapping->host);
    fbatch->nr = static_cast<unsigned char>(j);
}

// Before a locked folio leaves the cache for good: no process maps it, its
// private data is gone and it is no longer dirty.
void truncate_cleanup_folio(folio* f)
{
    if (folio_mapped(f))
        unmap_mapping_folio(f);
    if (folio_needs_release(f, folio_mapping_raw(f)))
        folio_invalidate(f, 0, folio_size(f));
    // After the invalidation: a file system may dirty the folio again in it.
    if (folio_test_dirty(f))
        __folio_cancel_dirty(f);
    folio_clear_flag(f, PG_mappedtodisk);
}

// The last step of strict invalidation, the folio locked, clean and
// unmapped: true when it left the cache.
bool invalidate_complete_folio2(address_space* mapping, folio* f)
{
    if (folio_mapping_raw(f) != mapping)
        return false;
    if (!filemap_release_folio(f, GFP_KERNEL))
        return false;
    xa_lock_irq(&mapping->folios);
    // Dirtied again meanwhile through a mapping made since the unmap.
    if (folio_test_dirty(f)) {
        xa_unlock_irq(&mapping->folios);
        return false;
    }
    BUG_ON(folio_test_private(f) || folio_test_private_2(f));
    __filemap_remove_folio(f, nullptr);
    xa_unlock_irq(&mapping->folios);
    if (mapping_shrinkable(mapping))
        inode_add_lru(mapping->host);
    filemap_free_folio(mapping, f);
    return true;
}

// Writes a dirty folio back through the mapping's clean_folio, if it has
// one: 0 to go on with the folio, else the folio is skipped.
int folio_launder(address_space* mapping, folio* f)
{
    if (!folio_test_dirty(f))
        return 0;
    if (folio_mapping_raw(f) != mapping || !mapping->ops || !mapping->ops->clean_folio)
        return 0;
    return mapping->ops->clean_folio(f);
}

}  // namespace

void folio_invalidate(folio* f, size_t offset, size_t length)
{
    address_space* mapping = folio_mapping_raw(f);
    if (mapping && mapping->ops && mapping->ops->invalidate_folio)
        mapping->ops->invalidate_folio(f, offset, length);
}

int truncate_inode_folio(address_space* mapping, folio* f)
{
    if (folio_mapping_raw(f) != mapping)
        return -EIO;
    truncate_cleanup_folio(f);
    filemap_remove_folio(f);
    return 0;
}

bool truncate_inode_partial_folio(folio* f, loff_t start, loff_t end)
{
    loff_t pos = folio_pos(f);
    size_t size = folio_size(f);
    size_t offset = pos < start ? size_t(start - pos) : 0;
    size_t length;
    // Unsigned, so that end = -1 reaches past every folio.
    if (u64(pos) + size <= u64(end))
        length = size - offset;
    else
        length = size_t(end + 1 - pos) - offset;

    folio_wait_writeback(f);
    if (length == size) {
        truncate_inode_folio(folio_mapping_raw(f), f);
        return true;
    }
    BUG_ON(offset + length > size);
    memset(static_cast<char*>(page_address(&f->pg)) + offset, 0, length);
    // The platform cleans the data cache before the page is next executed.
    folio_clear_flag(f, PG_dcache_clean);
    if (folio_needs_release(f, folio_mapping_raw(f)))
        folio_invalidate(f, offset, length);
    return true;
}

int generic_error_remove_page(address_space* mapping, page* p)
{
    if (!mapping)
        return -EINVAL;
    // Only regular files: a directory's pages are not to be lost this way.
    if (!S_ISREG(mapping->host->i_mode))
        return -EIO;
    return truncate_inode_folio(mapping, page_folio(p));
}

long mapping_evict_folio(address_space* mapping, folio* f)
{
    if (folio_test_dirty(f) || folio_test_writeback(f))
        return 0;
    // The cache's references and the caller's, and one for private data:
    // any more is a user (a mapping, a reader).
    long expected = folio_nr_pages(f) + 1 + ((folio_test_private(f) || folio_test_private_2(f)) ? 1 : 0);
    if (folio_ref_count(f) > expected)
        return 0;
    if (!filemap_release_folio(f, gfp_t{}))
        return 0;
    return remove_mapping(mapping, f);
}

void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend)
{
    if (mapping_empty(mapping))
        return;
    // [start, end) are the pages wholly inside the range.
    unsigned long start = static_cast<unsigned long>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long end = lend == -1 ? ~0ul : static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);

    unsigned long indices[PAGEVEC_SIZE];
    folio_batch fbatch;
    folio_batch_init(&fbatch);

    // What can be had without waiting goes in whole batches.
    unsigned long index = start;
    while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
        truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
            truncate_cleanup_folio(fbatch.folios[i]);
        delete_from_page_cache_batch(mapping, &fbatch);
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
            folio_unlock(fbatch.folios[i]);
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
        cond_resched();
    }

    // The partial pages at the edges.
    bool same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
    folio* f = __filemap_get_folio(mapping, static_cast<unsigned long>(lstart >> PAGE_SHIFT), GET_LOCK, gfp_t{});
    if (!IS_ERR(f)) {
        same_folio = lend < folio_pos(f) + loff_t(folio_size(f));
        if (!truncate_inode_partial_folio(f, lstart, lend)) {
            start = folio_index(f) + unsigned(folio_nr_pages(f));
            if (same_folio)
                end = folio_index(f);
        }
        folio_unlock(f);
        folio_put(f);
    }
    if (!same_folio) {
        f = __filemap_get_folio(mapping, static_cast<unsigned long>(lend >> PAGE_SHIFT), GET_LOCK, gfp_t{});
        if (!IS_ERR(f)) {
            if (!truncate_inode_partial_folio(f, lstart, lend))
                end = folio_index(f);
            folio_unlock(f);
            folio_put(f);
        }
    }

    // Everything else, waiting for it; a pass that finds something starts
    // over, since a reader or a fault may have added behind the cursor.
    index = start;
    while (index < end) {
        cond_resched();
        if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
            if (index == start)
                break;
            index = start;
            continue;
        }
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio* cur = fbatch.folios[i];
            if (xa_is_value(cur))
                continue;
            folio_lock(cur);
            folio_wait_writeback(cur);
            truncate_inode_folio(mapping, cur);
            folio_unlock(cur);
        }
        truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
    }
}

void truncate_inode_pages(address_space* mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space* mapping)
{
    // From now on reclaim leaves no shadow entries behind.
    mapping_set_exiting(mapping);
    if (!mapping_empty(mapping)) {
        // A removal already under way without seeing the flag completes
        // inside the index lock: one cycle of it orders us after it.
        xa_lock_irq(&mapping->folios);
        xa_unlock_irq(&mapping->folios);
    }
    truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(inode* ino, loff_t newsize)
{
    address_space* mapping = ino->i_mapping;
    loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~loff_t(PAGE_SIZE - 1);
    // Private copies made from the cache between the two unmaps would
    // otherwise keep data beyond the new end.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode* ino, loff_t newsize)
{
    loff_t oldsize = READ_ONCE(ino->i_size);
    WRITE_ONCE(ino->i_size, newsize);
    if (newsize > oldsize)
        pagecache_isize_extended(ino, oldsize, newsize);
    truncate_pagecache(ino, newsize);
}

void truncate_pagecache_range(inode* ino, loff_t lstart, loff_t lend)
{
    address_space* mapping = ino->i_mapping;
    loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~loff_t(PAGE_SIZE - 1);
    loff_t unmap_end = ((lend + 1) & ~loff_t(PAGE_SIZE - 1)) - 1;
    // Only whole pages leave the mappings; private copies keep their data.
    if (u64(unmap_end) > u64(unmap_start))
        unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

void pagecache_isize_extended(inode* ino, loff_t from, loff_t to)
{
    WARN_ON(to > READ_ONCE(ino->i_size));
    loff_t bsize = loff_t(1) << ino->i_blkbits;
    if (from >= to || bsize == loff_t(PAGE_SIZE))
        return;
    loff_t rounded_from = (from + bsize - 1) & ~(bsize - 1);
    // No page straddles from with a block beyond it that has no storage.
    if (to <= rounded_from || !(rounded_from & loff_t(PAGE_SIZE - 1)))
        return;
    folio* f = __filemap_get_folio(ino->i_mapping, static_cast<unsigned long>(from >> PAGE_SHIFT), GET_LOCK, gfp_t{});
    if (IS_ERR(f))
        return;
    // The next write through a mapping faults, so the file system can give
    // the blocks beyond the old end their storage.
    if (folio_mkclean(f))
        folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
}

unsigned long mapping_try_invalidate(address_space* mapping, unsigned long start, unsigned long end,
                                     unsigned long* nr_failed)
{
    unsigned long indices[PAGEVEC_SIZE];
    unsigned long index = start;
    unsigned long count = 0;
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (index <= end && find_lock_entries(mapping, &index, end, &fbatch, indices)) {
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio* f = fbatch.folios[i];
            if (xa_is_value(f)) {
                if (!shmem_mapping(mapping))
                    clear_shadow_entry(mapping, indices[i], f);
                count++;
                continue;
            }
            long r = mapping_evict_folio(mapping, f);
            folio_unlock(f);
            if (!r) {
                // Invalidation says the folio is of no more interest:
                // reclaim may have it sooner. It may still sit in an LRU
                // batch, which is why it stayed.
                deactivate_file_folio(f);
                if (nr_failed)
                    (*nr_failed)++;
            }
            count += static_cast<unsigned long>(r);
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
        cond_resched();
        if (!index)
            break;  // wrapped past the top index
    }
    return count;
}

unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end)
{
    return mapping_try_invalidate(mapping, start, end, nullptr);
}

int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end)
{
    if (mapping_empty(mapping))
        return 0;
    unsigned long indices[PAGEVEC_SIZE];
    unsigned long index = start;
    int ret = 0;
    bool did_range_unmap = false;
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (index <= end && find_get_entries(mapping, &index, end, &fbatch, indices)) {
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio* f = fbatch.folios[i];
            if (xa_is_value(f)) {
                if (!shmem_mapping(mapping))
                    clear_shadow_entry(mapping, indices[i], f);
                continue;
            }
            // One unmap of the rest of the range at the first mapped folio.
            if (!did_range_unmap && folio_mapped(f)) {
                unmap_mapping_pages(mapping, indices[i], 1 + end - indices[i], false);
                did_range_unmap = true;
            }
            folio_lock(f);
            if (folio_mapping_raw(f) != mapping) {
                folio_unlock(f);
                continue;
            }
            folio_wait_writeback(f);
            if (folio_mapped(f))
                unmap_mapping_folio(f);
            BUG_ON(folio_mapped(f));
            int ret2 = folio_launder(mapping, f);
            if (ret2 == 0 && !invalidate_complete_folio2(mapping, f))
                ret2 = -EBUSY;
            if (ret2 < 0)
                ret = ret2;
            folio_unlock(f);
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
        cond_resched();
        if (!index)
            break;  // wrapped past the top index
    }
    return ret;
}

int invalidate_inode_pages2(address_space* mapping) { return invalidate_inode_pages2_range(mapping, 0, ~0ul); }

EXPORT_SYMBOL(folio_invalidate);
EXPORT_SYMBOL(generic_error_remove_page);
EXPORT_SYMBOL(invalidate_inode_pages2);
EXPORT_SYMBOL(invalidate_inode_pages2_range);
EXPORT_SYMBOL(invalidate_mapping_pages);
EXPORT_SYMBOL(pagecache_isize_extended);
EXPORT_SYMBOL(truncate_inode_pages);
EXPORT_SYMBOL(truncate_inode_pages_final);
EXPORT_SYMBOL(truncate_inode_pages_range);
EXPORT_SYMBOL(truncate_pagecache);
EXPORT_SYMBOL(truncate_pagecache_range);
EXPORT_SYMBOL(truncate_setsize);

}  // namespace orvek
