// Readahead: reading file pages before they are asked for.
//
// Each open file keeps a window (start, size, async_size). A read that
// misses the cache starts a window sized from the request; a reader that
// reaches the folio carrying the readahead marker (async_size pages before
// the window's end) starts the next window, so that a sequential reader
// finds its data in memory. Windows grow four-fold while small, then
// two-fold, up to the file's maximum. New folios are inserted locked and
// handed to the file system's readahead operation (or read_folio one by
// one); errors are never reported here, since a folio that does not become
// up to date is read again by whoever needs it.
#include <orvek/backing-dev.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/bitops.h>
#include <orvek/kernel.h>
#include <orvek/pagemap.h>
#include <orvek/rwsem.h>
#include <orvek/sched/mm.h>
#include <orvek/xarray.h>

namespace orvek {

namespace {

// Forced readahead locks at most this many folios at a time (2 MiB).
constexpr unsigned long RA_CHUNK_PAGES = (2ul << 20) / PAGE_SIZE;

// The first window for a request of size pages: generous for small
// requests, which are the ones that benefit most from reading ahead.
unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
    unsigned long newsize = roundup_pow_of_two(size);
    if (newsize <= max / 32)
        return newsize * 4;
    if (newsize <= max / 4)
        return newsize * 2;
    return max;
}

// The window after one of cur pages.
unsigned long get_next_ra_size(unsigned long cur, unsigned long max)
{
    if (cur < max / 16)
        return 4 * cur;
    if (cur <= max / 2)
        return 2 * cur;
    return max;
}

bool cached_folio_at(address_space* mapping, unsigned long index)
{
    void* entry = xa_load(&mapping->folios, index);
    return entry && !xa_is_value(entry);
}

// A new locked folio in the cache at index, or null when none could be
// allocated or inserted.
folio* ra_add_folio(readahead_control* rac, unsigned long index, gfp_t gfp)
{
    folio* f = filemap_alloc_folio(gfp, 0);
    if (!f)
        return nullptr;
    if (filemap_add_folio(rac->mapping, f, index, gfp) < 0) {
        folio_put(f);
        return nullptr;
    }
    if (folio_test_flag(f, PG_workingset))
        rac->workingset = true;
    return f;
}

// Reads nr_to_read pages from the request's index with the marker
// lookahead pages before the end, clipped to the page holding the last
// byte of the file.
void do_page_cache_ra(readahead_control* rac, unsigned long nr_to_read, unsigned long lookahead)
{
    loff_t isize = READ_ONCE(rac->mapping->host->i_size);
    unsigned long index = readahead_index(rac);
    if (isize <= 0)
        return;
    unsigned long end_index = static_cast<unsigned long>((isize - 1) >> PAGE_SHIFT);
    if (index > end_index)
        return;
    if (nr_to_read > end_index - index)
        nr_to_read = end_index - index + 1;
    page_cache_ra_unbounded(rac, nr_to_read, lookahead);
}

// The number of cached pages just before index, looking back at most max.
unsigned long count_history_pages(address_space* mapping, unsigned long index, unsigned long max)
{
    return index - 1 - page_cache_prev_miss(mapping, index - 1, max);
}

// A reader without a matching window: if the pages before index are
// cached, it has been reading sequentially (interleaved with others, or
// through another file), so a window sized from that history is set up.
bool try_context_readahead(address_space* mapping, file_ra_state* ra, unsigned long index, unsigned long req_size,
                           unsigned long max)
{
    unsigned long size = count_history_pages(mapping, index, max);
    if (size <= req_size)
        return false;
    // The whole file so far was read: the reader is likely to go on.
    if (size >= index)
        size *= 2;
    ra->start = index;
    ra->size = static_cast<unsigned>(min(size + req_size, max));
    ra->async_size = 1;
    return true;
}

void ondemand_readahead(readahead_control* rac, folio* f, unsigned long req_size)
{
    backing_dev_info* bdi = inode_to_bdi(rac->mapping->host);
    file_ra_state* ra = rac->ra_state;
    unsigned long max_pages = ra->max_pages;
    unsigned long index = readahead_index(rac);

    // A request larger than the window may use the device's largest I/O.
    if (req_size > max_pages && bdi->io_pages > max_pages)
        max_pages = min(req_size, bdi->io_pages);

    if (!index)
        goto initial_readahead;

    // The reader reached the marker or the end of the window: move on.
    if (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size) {
        ra->start += ra->size;
        ra->size = static_cast<unsigned>(max<unsigned long>(ra->size, get_next_ra_size(ra->size, max_pages)));
        ra->async_size = ra->size;
        goto readit;
    }

    // A marker was hit but the window belongs to another reader: continue
    // after the cached run that follows.
    if (f) {
        unsigned long start = page_cache_next_miss(rac->mapping, index + 1, max_pages);
        if (!start || start - index > max_pages)
            return;
        ra->start = start;
        ra->size = static_cast<unsigned>(get_next_ra_size(start - index + req_size, max_pages));
        ra->async_size = ra->size;
        goto readit;
    }

    if (req_size > max_pages)
        goto initial_readahead;

    // The next page, or the same one again: a sequential reader restarting.
    {
        unsigned long prev_index = static_cast<unsigned long>(static_cast<u64>(ra->prev_pos) >> PAGE_SHIFT);
        if (index - prev_index <= 1)
            goto initial_readahead;
    }

    if (try_context_readahead(rac->mapping, ra, index, req_size, max_pages))
        goto readit;

    // A small random read: exactly what was asked, the window untouched.
    do_page_cache_ra(rac, req_size, 0);
    return;

initial_readahead:
    ra->start = index;
    ra->size = static_cast<unsigned>(get_init_ra_size(req_size, max_pages));
    ra->async_size = ra->size > req_size ? static_cast<unsigned>(ra->size - req_size) : ra->size;

readit:
    // The new window's marker would be its own first page, which the
    // reader is about to reach: take the following window in now.
    if (index == ra->start && ra->size == ra->async_size) {
        unsigned long add_pages = get_next_ra_size(ra->size, max_pages);
        if (ra->size + add_pages <= max_pages) {
            ra->async_size = static_cast<unsigned>(add_pages);
            ra->size += static_cast<unsigned>(add_pages);
        } else {
            ra->size = static_cast<unsigned>(max_pages);
            ra->async_size = static_cast<unsigned>(max_pages >> 1);
        }
    }
    rac->index = ra->start;
    page_cache_ra_order(rac, ra, 0);
}

}  // namespace

void file_ra_state_init(file_ra_state* ra, address_space* mapping)
{
    ra->max_pages = static_cast<unsigned>(inode_to_bdi(mapping->host)->ra_pages);
    ra->prev_pos = -1;
}

folio* __readahead_folio(readahead_control* rac)
{
    BUG_ON(rac->batch_count > rac->nr_pages);
    rac->nr_pages -= rac->batch_count;
    rac->index += rac->batch_count;
    if (!rac->nr_pages) {
        rac->batch_count = 0;
        return nullptr;
    }
    auto* f = static_cast<folio*>(xa_load(&rac->mapping->folios, rac->index));
    BUG_ON(!f || xa_is_value(f) || !folio_test_locked(f));
    rac->batch_count = static_cast<unsigned>(folio_nr_pages(f));
    // From here on only the page cache holds the folio.
    folio_put(f);
    return f;
}

void read_pages(readahead_control* rac)
{
    if (!readahead_count(rac))
        return;
    const address_space_operations* aops = rac->mapping->ops;
    // The batch's bios reach the device together.
    blk_plug plug;
    blk_start_plug(&plug);
    if (aops->readahead) {
        aops->readahead(rac);
        // Folios the file system did not take are unlocked; those inside
        // the lookahead leave the cache so the window shows what was read.
        folio* f;
        while ((f = readahead_folio(rac)) != nullptr) {
            unsigned nr = static_cast<unsigned>(folio_nr_pages(f));
            folio_get(f);
            if (rac->ra_state) {
                rac->ra_state->size -= nr;
                if (rac->ra_state->async_size >= nr) {
                    rac->ra_state->async_size -= nr;
                    filemap_remove_folio(f);
                }
            }
            folio_unlock(f);
            folio_put(f);
        }
    } else {
        folio* f;
        while ((f = readahead_folio(rac)) != nullptr)
            aops->read_folio(rac->file_, f);
    }
    blk_finish_plug(&plug);
    BUG_ON(readahead_count(rac));
    rac->workingset = false;
}

void page_cache_ra_unbounded(readahead_control* rac, unsigned long nr_to_read, unsigned long lookahead_count)
{
    address_space* mapping = rac->mapping;
    unsigned long index = readahead_index(rac);
    gfp_t gfp = readahead_gfp_mask(mapping);
    // Folios sit locked in the cache until submitted: allocations must not
    // recurse into file-system reclaim meanwhile.
    unsigned nofs = memalloc_nofs_save();
    {
        rwsem_read_guard guard(&mapping->invalidate_lock);
        for (unsigned long i = 0; i < nr_to_read; i++) {
            if (cached_folio_at(mapping, index + i)) {
                // Submit what was gathered and go on after this page.
                read_pages(rac);
                rac->index++;
                i = rac->index + rac->nr_pages - index - 1;
                continue;
            }
            folio* f = filemap_alloc_folio(gfp, 0);
            if (!f)
                break;
            if (filemap_add_folio(mapping, f, index + i, gfp) < 0) {
                folio_put(f);
                read_pages(rac);
                rac->index++;
                i = rac->index + rac->nr_pages - index - 1;
                continue;
            }
            if (i == nr_to_read - lookahead_count)
                folio_set_readahead(f);
            if (folio_test_flag(f, PG_workingset))
                rac->workingset = true;
            rac->nr_pages++;
        }
        read_pages(rac);
    }
    memalloc_nofs_restore(nofs);
}

void page_cache_ra_order(readahead_control* rac, file_ra_state* ra, unsigned)
{
    do_page_cache_ra(rac, ra->size, ra->async_size);
}

void force_page_cache_ra(readahead_control* rac, unsigned long nr_to_read)
{
    address_space* mapping = rac->mapping;
    file_ra_state* ra = rac->ra_state;
    backing_dev_info* bdi = inode_to_bdi(mapping->host);
    if (!mapping->ops || (!mapping->ops->read_folio && !mapping->ops->readahead))
        return;
    unsigned long max_pages = max<unsigned long>(bdi->io_pages, ra ? ra->max_pages : 0);
    nr_to_read = min(nr_to_read, max_pages);
    unsigned long index = readahead_index(rac);
    while (nr_to_read) {
        unsigned long this_chunk = min(nr_to_read, RA_CHUNK_PAGES);
        rac->index = index;
        do_page_cache_ra(rac, this_chunk, 0);
        index += this_chunk;
        nr_to_read -= this_chunk;
    }
}

void page_cache_sync_ra(readahead_control* rac, unsigned long req_count)
{
    bool do_forced_ra = rac->file_ && (rac->file_->f_mode & FMODE_RANDOM);
    if (!rac->ra_state->max_pages) {
        if (!rac->file_)
            return;
        req_count = 1;
        do_forced_ra = true;
    }
    if (do_forced_ra) {
        force_page_cache_ra(rac, req_count);
        return;
    }
    ondemand_readahead(rac, nullptr, req_count);
}

void page_cache_async_ra(readahead_control* rac, folio* f, unsigned long req_count)
{
    if (!rac->ra_state->max_pages)
        return;
    // Under writeback the bit asks for reclaim; it is no marker.
    if (folio_test_writeback(f))
        return;
    folio_clear_readahead(f);
    ondemand_readahead(rac, f, req_count);
}

void readahead_expand(readahead_control* rac, loff_t new_start, size_t new_len)
{
    address_space* mapping = rac->mapping;
    file_ra_state* ra = rac->ra_state;
    gfp_t gfp = readahead_gfp_mask(mapping);
    unsigned long new_index = static_cast<unsigned long>(new_start / PAGE_SIZE);

    while (rac->index > new_index) {
        unsigned long index = rac->index - 1;
        if (cached_folio_at(mapping, index))
            return;
        folio* f = ra_add_folio(rac, index, gfp);
        if (!f)
            return;
        rac->nr_pages++;
        rac->index = folio_index(f);
    }

    new_len += static_cast<size_t>(new_start - readahead_pos(rac));
    unsigned long new_nr_pages = (new_len + PAGE_SIZE - 1) / PAGE_SIZE;
    while (rac->nr_pages < new_nr_pages) {
        unsigned long index = rac->index + rac->nr_pages;
        if (cached_folio_at(mapping, index))
            return;
        folio* f = ra_add_folio(rac, index, gfp);
        if (!f)
            return;
        rac->nr_pages++;
        if (ra) {
            ra->size++;
            ra->async_size++;
        }
    }
}

EXPORT_SYMBOL(file_ra_state_init);
EXPORT_SYMBOL(page_cache_async_ra);
EXPORT_SYMBOL(page_cache_ra_unbounded);
EXPORT_SYMBOL(page_cache_sync_ra);
EXPORT_SYMBOL(readahead_expand);

}  // namespace orvek
