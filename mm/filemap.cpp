// The page-cache index of a mapping: inserting folios (over shadow entries
// of evicted ones), removing one or a batch, replacing one, releasing
// private data, and the lock-free lookups the read, write, fault,
// readahead, truncation and writeback paths build on.
//
// Every change of the index, its marks and nr_pages runs with interrupts
// disabled (the index lock), since writeback completion changes marks from
// interrupt context. Lookups take a reference only on a folio whose count is
// not zero and re-read the slot afterwards, so a folio being freed or
// replaced is never returned.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rcupdate.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/stacktrace.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "internal.h"

namespace orvek {

namespace {

void mapping_lock_irq(address_space* mapping) { xa_lock_irq(&mapping->folios); }
void mapping_unlock_irq(address_space* mapping) { xa_unlock_irq(&mapping->folios); }

void mod_file_pages(folio* f, long nr)
{
    mod_node_page_state(&contig_page_data, NR_FILE_PAGES, nr);
    if (folio_test_swapbacked(f))
        mod_node_page_state(&contig_page_data, NR_SHMEM, nr);
}

void dump_cache_folio(folio* f, const char* reason)
{
    printk(KERN_ALERT "page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n",
           static_cast<void*>(f), folio_ref_count(f), folio_mapcount(f), f->pg.mapping, f->pg.index,
           page_to_pfn(&f->pg));
    printk(KERN_ALERT "page dumped because: %s\n", reason);
}

// With interrupts off: take the folio out of the counters as it leaves.
void filemap_unaccount_folio(address_space* mapping, folio* f)
{
    if (unlikely(folio_mapped(f))) {
        printk(KERN_ALERT "BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, page_to_pfn(&f->pg));
        dump_cache_folio(f, "still mapped when deleted");
        dump_stack();
        add_taint(TAINT_BAD_PAGE, 0);
        // The mapping is going away with every process mapping of it.
        if (mapping_exiting(mapping) && folio_ref_count(f) >= folio_mapcount(f) + 2) {
            int mapcount = folio_mapcount(f);
            atomic_set(&f->pg._mapcount, -1);
            folio_ref_add(f, -mapcount);
        }
    }
    mod_file_pages(f, -folio_nr_pages(f));
    if (WARN_ON_ONCE(folio_test_dirty(f) && mapping_can_writeback(mapping)))
        folio_account_cleaned(f);
}

void page_cache_delete(address_space* mapping, folio* f, void* shadow)
{
    XA_STATE(xas, &mapping->folios, f->pg.index);
    xas_set_update(&xas, workingset_update_node);
    xas_store(&xas, shadow);
    xas_init_marks(&xas);
    f->pg.mapping = nullptr;
    mapping->nr_pages -= unsigned(folio_nr_pages(f));
}

}  // namespace

// ---- Insertion ----------------------------------------------------------------------------

folio* filemap_alloc_folio(gfp_t gfp, unsigned order)
{
    return reinterpret_cast<folio*>(alloc_pages(gfp, order));
}

int __filemap_add_folio(address_space* mapping, folio* f, unsigned long index, gfp_t gfp, void** shadowp)
{
    XA_STATE(xas, &mapping->folios, index);
    xas_set_update(&xas, workingset_update_node);
    BUG_ON(!folio_test_locked(f));
    long nr = folio_nr_pages(f);
    void* old = nullptr;
    folio_ref_add(f, int(nr));
    f->pg.mapping = mapping;
    f->pg.index = xas.index;
    gfp &= GFP_RECLAIM_MASK;
    do {
        old = nullptr;
        unsigned long flags = local_irq_save();
        xa_lock(&mapping->folios);
        void* entry;
        xas_for_each_conflict(&xas, entry) {
            old = entry;
            if (!xa_is_value(entry)) {
                xas_set_err(&xas, -EEXIST);
                break;
            }
        }
        if (!xas_error(&xas)) {
            xas_store(&xas, f);
            if (!xas_error(&xas)) {
                mapping->nr_pages += unsigned(nr);
                mod_file_pages(f, nr);
            }
        }
        xa_unlock(&mapping->folios);
        local_irq_restore(flags);
        // Index nodes that could not be had under the lock are allocated
        // here, outside it, and the insertion is tried again.
    } while (xas_nomem(&xas, gfp));
    if (xas_error(&xas)) {
        // The index stays: truncation of a failed insertion relies on it.
        f->pg.mapping = nullptr;
        folio_put_refs(f, int(nr));
        return xas_error(&xas);
    }
    if (shadowp)
        *shadowp = old;
    return 0;
}

int filemap_add_folio(address_space* mapping, folio* f, unsigned long index, gfp_t gfp)
{
    void* shadow = nullptr;
    folio_set_flag(f, PG_locked);
    int ret = __filemap_add_folio(mapping, f, index, gfp, &shadow);
    if (unlikely(ret)) {
        folio_clear_flag(f, PG_locked);
        return ret;
    }
    WARN_ON_ONCE(folio_test_active(f));
    // A folio about to be overwritten is no refault.
    if (shadow && !(gfp & __GFP_WRITE))
        workingset_refault(f, shadow);
    folio_add_lru(f);
    return 0;
}

// ---- Removal --------------------------------------------------------------------------------

void __filemap_remove_folio(folio* f, void* shadow)
{
    address_space* mapping = folio_mapping_raw(f);
    filemap_unaccount_folio(mapping, f);
    page_cache_delete(mapping, f, shadow);
}

void filemap_free_folio(address_space* mapping, folio* f)
{
    void (*free_folio)(folio*) = mapping->ops ? mapping->ops->free_folio : nullptr;
    if (free_folio)
        free_folio(f);
    folio_put_refs(f, int(folio_nr_pages(f)));
}

void filemap_remove_folio(folio* f)
{
    address_space* mapping = folio_mapping_raw(f);
    BUG_ON(!folio_test_locked(f));
    mapping_lock_irq(mapping);
    __filemap_remove_folio(f, nullptr);
    mapping_unlock_irq(mapping);
    if (mapping_shrinkable(mapping))
        inode_add_lru(mapping->host);
    filemap_free_folio(mapping, f);
}

void delete_from_page_cache_batch(address_space* mapping, folio_batch* fbatch)
{
    if (!folio_batch_count(fbatch))
        return;
    mapping_lock_irq(mapping);
    for (unsigned i = 0; i < folio_batch_count(fbatch); i++)
        filemap_unaccount_folio(mapping, fbatch->folios[i]);

    XA_STATE(xas, &mapping->folios, fbatch->folios[0]->pg.index);
    xas_set_update(&xas, workingset_update_node);
    unsigned i = 0;
    long total_pages = 0;
    void* entry;
    xas_for_each(&xas, entry, ~0ul) {
        if (i >= folio_batch_count(fbatch))
            break;
        if (xa_is_value(entry))
            continue;
        folio* f = static_cast<folio*>(entry);
        // A folio inserted between two members of the batch stays.
        if (f != fbatch->folios[i])
            continue;
        WARN_ON_ONCE(!folio_test_locked(f));
        f->pg.mapping = nullptr;
        i++;
        xas_store(&xas, nullptr);
        total_pages += folio_nr_pages(f);
    }
    mapping->nr_pages -= unsigned(total_pages);
    if (mapping_shrinkable(mapping))
        inode_add_lru(mapping->host);
    mapping_unlock_irq(mapping);
    for (unsigned j = 0; j < folio_batch_count(fbatch); j++)
        filemap_free_folio(mapping, fbatch->folios[j]);
}

void replace_page_cache_folio(folio* old_folio, folio* new_folio)
{
    address_space* mapping = folio_mapping_raw(old_folio);
    void (*free_folio)(folio*) = mapping->ops ? mapping->ops->free_folio : nullptr;
    unsigned long offset = old_folio->pg.index;
    XA_STATE(xas, &mapping->folios, offset);
    BUG_ON(!folio_test_locked(old_folio));
    BUG_ON(!folio_test_locked(new_folio));
    BUG_ON(new_folio->pg.mapping);
    folio_get(new_folio);
    new_folio->pg.mapping = mapping;
    new_folio->pg.index = offset;
    mapping_lock_irq(mapping);
    xas_store(&xas, new_folio);
    old_folio->pg.mapping = nullptr;
    mod_file_pages(old_folio, -1);
    mod_file_pages(new_folio, 1);
    mapping_unlock_irq(mapping);
    if (free_folio)
        free_folio(old_folio);
    folio_put(old_folio);
}

bool filemap_release_folio(folio* f, gfp_t gfp)
{
    address_space* mapping = folio_mapping_raw(f);
    BUG_ON(!folio_test_locked(f));
    if (!folio_test_private(f) && !folio_test_private_2(f) && !(mapping && mapping_release_always(mapping)))
        return true;
    if (folio_test_writeback(f))
        return false;
    if (mapping && mapping->ops && mapping->ops->release_folio)
        return mapping->ops->release_folio(f, gfp);
    return try_to_free_buffers(f);
}

// ---- Lookups ----------------------------------------------------------------------------------

void* filemap_get_entry(address_space* mapping, unsigned long index)
{
    XA_STATE(xas, &mapping->folios, index);
    void* entry;
    rcu_read_lock();
repeat:
    xas_reset(&xas);
    entry = xas_load(&xas);
    if (xas_retry(&xas, entry))
        goto repeat;
    if (!entry || xa_is_value(entry))
        goto out;
    {
        folio* f = static_cast<folio*>(entry);
        if (!folio_try_get(f))
            goto repeat;
        if (unlikely(f != xas_reload(&xas))) {
            folio_put(f);
            goto repeat;
        }
    }
out:
    rcu_read_unlock();
    return entry;
}

folio* __filemap_get_folio(address_space* mapping, unsigned long index, unsigned fgp_flags, gfp_t gfp)
{
    folio* f;
repeat:
    f = static_cast<folio*>(filemap_get_entry(mapping, index));
    if (xa_is_value(f))
        f = nullptr;
    if (!f)
        goto no_page;
    if (fgp_flags & GET_LOCK) {
        if (fgp_flags & GET_NOWAIT) {
            if (!folio_trylock(f)) {
                folio_put(f);
                return ERR_PTR<folio>(-EAGAIN);
            }
        } else {
            folio_lock(f);
        }
        // Truncated while waiting for the lock.
        if (unlikely(folio_mapping_raw(f) != mapping)) {
            folio_unlock(f);
            folio_put(f);
            goto repeat;
        }
    }
    if (fgp_flags & GET_ACCESSED)
        folio_mark_accessed(f);
    if (fgp_flags & GET_STABLE)
        folio_wait_stable(f);
    return f;

no_page:
    if (!(fgp_flags & GET_CREATE))
        return ERR_PTR<folio>(-ENOENT);
    if ((fgp_flags & GET_WRITE) && mapping_can_writeback(mapping))
        gfp |= __GFP_WRITE;
    if (fgp_flags & GET_NOFS)
        gfp &= ~__GFP_FS;
    if (fgp_flags & GET_NOWAIT) {
        gfp &= ~GFP_KERNEL;
        gfp |= GFP_NOWAIT | __GFP_NOWARN;
    }
    WARN_ON_ONCE(!(fgp_flags & (GET_LOCK | GET_FOR_MMAP)));
    f = filemap_alloc_folio(gfp, 0);
    if (!f)
        return ERR_PTR<folio>((fgp_flags & GET_NOWAIT) ? -EAGAIN : -ENOMEM);
    if (fgp_flags & GET_ACCESSED)
        folio_set_flag(f, PG_referenced);
    {
        int err = filemap_add_folio(mapping, f, index, gfp);
        if (unlikely(err)) {
            folio_put(f);
            if (err == -EEXIST)
                goto repeat;
            if (err == -ENOMEM && (fgp_flags & GET_NOWAIT))
                err = -EAGAIN;
            return ERR_PTR<folio>(err);
        }
    }
    if (fgp_flags & GET_FOR_MMAP)
        folio_unlock(f);
    return f;
}

namespace {

// The next entry at or after the state's index and not beyond max (or the
// next one carrying mark): a referenced folio, a value entry, or null.
void* find_get_entry(xa_state* xas, unsigned long max, xa_mark_t mark, bool marked)
{
    void* entry;
retry:
    if (marked)
        entry = xas_find_marked(xas, max, mark);
    else
        entry = xas_find(xas, max);
    if (xas_retry(xas, entry))
        goto retry;
    if (!entry || xa_is_value(entry))
        return entry;
    {
        folio* f = static_cast<folio*>(entry);
        if (!folio_try_get(f))
            goto reset;
        if (unlikely(f != xas_reload(xas))) {
            folio_put(f);
            goto reset;
        }
        return f;
    }
reset:
    xas_reset(xas);
    goto retry;
}

}  // namespace

unsigned find_get_entries(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* fbatch,
                          unsigned long* indices)
{
    XA_STATE(xas, &mapping->folios, *start);
    void* entry;
    {
        rcu_read_guard rcu;
        while ((entry = find_get_entry(&xas, end, 0, false)) != nullptr) {
            indices[fbatch->nr] = xas.index;
            if (!folio_batch_add(fbatch, static_cast<folio*>(entry)))
                break;
        }
    }
    if (folio_batch_count(fbatch))
        *start = indices[fbatch->nr - 1] + 1;
    return folio_batch_count(fbatch);
}

unsigned find_lock_entries(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* fbatch,
                           unsigned long* indices)
{
    XA_STATE(xas, &mapping->folios, *start);
    void* entry;
    rcu_read_lock();
    while ((entry = find_get_entry(&xas, end, 0, false)) != nullptr) {
        if (!xa_is_value(entry)) {
            folio* f = static_cast<folio*>(entry);
            unsigned long base = xas.index;
            if (base < *start || base + unsigned(folio_nr_pages(f)) - 1 > end)
                goto put;
            if (!folio_trylock(f))
                goto put;
            if (folio_mapping_raw(f) != mapping || folio_test_writeback(f))
                goto unlock;
            goto add;
        unlock:
            folio_unlock(f);
        put:
            folio_put(f);
            continue;
        }
    add:
        indices[fbatch->nr] = xas.index;
        if (!folio_batch_add(fbatch, static_cast<folio*>(entry)))
            break;
    }
    rcu_read_unlock();
    if (folio_batch_count(fbatch))
        *start = indices[fbatch->nr - 1] + 1;
    return folio_batch_count(fbatch);
}

namespace {

unsigned get_folios_common(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* fbatch,
                           xa_mark_t tag, bool marked)
{
    XA_STATE(xas, &mapping->folios, *start);
    void* entry;
    rcu_read_lock();
    while ((entry = find_get_entry(&xas, end, tag, marked)) != nullptr) {
        if (xa_is_value(entry))
            continue;
        folio* f = static_cast<folio*>(entry);
        if (!folio_batch_add(fbatch, f)) {
            *start = f->pg.index + unsigned(folio_nr_pages(f));
            rcu_read_unlock();
            return folio_batch_count(fbatch);
        }
    }
    // The range is exhausted; a cursor at the top index never wraps to 0.
    if (end == ~0ul)
        *start = ~0ul;
    else
        *start = end + 1;
    rcu_read_unlock();
    return folio_batch_count(fbatch);
}

}  // namespace

unsigned filemap_get_folios(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* fbatch)
{
    return get_folios_common(mapping, start, end, fbatch, 0, false);
}

unsigned filemap_get_folios_tag(address_space* mapping, unsigned long* start, unsigned long end, xa_mark_t tag,
                                folio_batch* fbatch)
{
    return get_folios_common(mapping, start, end, fbatch, tag, true);
}

unsigned filemap_get_folios_contig(address_space* mapping, unsigned long* start, unsigned long end,
                                   folio_batch* fbatch)
{
    XA_STATE(xas, &mapping->folios, *start);
    void* entry;
    folio* f = nullptr;
    rcu_read_lock();
    for (entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
        if (xas_retry(&xas, entry))
            continue;
        if (xas.index > end)
            break;
        // A shadow entry ends the contiguous run.
        if (xa_is_value(entry))
            break;
        f = static_cast<folio*>(entry);
        if (!folio_try_get(f))
            goto retry;
        if (unlikely(f != xas_reload(&xas))) {
            folio_put(f);
            goto retry;
        }
        if (!folio_batch_add(fbatch, f)) {
            *start = f->pg.index + unsigned(folio_nr_pages(f));
            rcu_read_unlock();
            return folio_batch_count(fbatch);
        }
        if (xas.index == ~0ul)
            break;
        continue;
    retry:
        xas_reset(&xas);
    }
    rcu_read_unlock();
    if (folio_batch_count(fbatch)) {
        f = fbatch->folios[folio_batch_count(fbatch) - 1];
        *start = f->pg.index + unsigned(folio_nr_pages(f));
    }
    return folio_batch_count(fbatch);
}

unsigned long page_cache_next_miss(address_space* mapping, unsigned long index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->folios, index);
    bool first = true;
    rcu_read_guard rcu;
    while (max_scan--) {
        void* entry = xas_next(&xas);
        if (!entry || xa_is_value(entry))
            break;
        // Past the top index the search wraps to 0 and ends there; a
        // search that starts at 0 has not wrapped.
        if (!first && xas.index == 0)
            break;
        first = false;
    }
    return xas.index;
}

unsigned long page_cache_prev_miss(address_space* mapping, unsigned long index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->folios, index);
    bool first = true;
    rcu_read_guard rcu;
    while (max_scan--) {
        void* entry = xas_prev(&xas);
        if (!entry || xa_is_value(entry))
            break;
        if (!first && xas.index == ~0ul)
            break;
        first = false;
    }
    return xas.index;
}

// ---- Page-based wrappers ------------------------------------------------------------------

page* pagecache_get_page(address_space* mapping, unsigned long index, unsigned fgp_flags, gfp_t gfp)
{
    folio* f = __filemap_get_folio(mapping, index, fgp_flags, gfp);
    if (IS_ERR(f))
        return nullptr;
    return folio_page(f, index - f->pg.index);
}

page* grab_cache_page_write_begin(address_space* mapping, unsigned long index)
{
    return pagecache_get_page(mapping, index, GET_WRITEBEGIN, mapping_gfp_mask(mapping));
}

void mark_page_accessed(page* p) { folio_mark_accessed(page_folio(p)); }
void wait_on_page_writeback(page* p) { folio_wait_writeback(page_folio(p)); }
void wait_for_stable_page(page* p) { folio_wait_stable(page_folio(p)); }
address_space* page_mapping(page* p) { return folio_mapping(page_folio(p)); }
bool clear_page_dirty_for_io(page* p) { return folio_clear_dirty_for_io(page_folio(p)); }

bool redirty_page_for_writepage(writeback_control* wbc, page* p)
{
    return folio_redirty_for_writepage(wbc, page_folio(p));
}

bool __set_page_dirty_nobuffers(page* p) { return filemap_dirty_folio(page_mapping(p), page_folio(p)); }

bool isolate_lru_page(page* p)
{
    if (PageTail(p)) {
        pr_warn_ratelimited("trying to isolate tail page\n");
        return false;
    }
    return folio_isolate_lru(page_folio(p));
}

int add_to_page_cache_lru(page* p, address_space* mapping, unsigned long index, gfp_t gfp)
{
    return filemap_add_folio(mapping, page_folio(p), index, gfp);
}

EXPORT_SYMBOL(add_to_page_cache_lru);
EXPORT_SYMBOL(clear_page_dirty_for_io);
EXPORT_SYMBOL(filemap_add_folio);
EXPORT_SYMBOL(__filemap_get_folio);
EXPORT_SYMBOL(filemap_get_folios);
EXPORT_SYMBOL(filemap_get_folios_contig);
EXPORT_SYMBOL(filemap_get_folios_tag);
EXPORT_SYMBOL(filemap_release_folio);
EXPORT_SYMBOL(grab_cache_page_write_begin);
EXPORT_SYMBOL(mark_page_accessed);
EXPORT_SYMBOL(page_cache_next_miss);
EXPORT_SYMBOL(page_cache_prev_miss);
EXPORT_SYMBOL(page_mapping);
EXPORT_SYMBOL(pagecache_get_page);
EXPORT_SYMBOL(redirty_page_for_writepage);
EXPORT_SYMBOL(replace_page_cache_folio);
EXPORT_SYMBOL(__set_page_dirty_nobuffers);
EXPORT_SYMBOL(wait_for_stable_page);
EXPORT_SYMBOL(wait_on_page_writeback);

}  // namespace orvek
