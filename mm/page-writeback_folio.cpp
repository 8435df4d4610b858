// The dirty and writeback state of page-cache folios, with the statistics
// and index marks that follow it, and the walk that writes a mapping's dirty
// folios through a per-folio callback.
//
// A folio's dirty bit is the single point of serialisation: every set is a
// test-and-set, every clear a test-and-clear, and only the side that changed
// the bit moves the counters. The mark changes run under the mapping's index
// lock with interrupts saved, since writeback ends in interrupt context.
#include <orvek/arch/atomic.h>
#include <orvek/backing-dev.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/mmzone.h>
#include <orvek/pagemap.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/workqueue.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "vmscan_internal.h"
#include "writeback_internal.h"

namespace orvek {

namespace {

// Walks of the tag pause this often so that the index lock is not held for
// the whole of a large file.
constexpr unsigned WRITEBACK_TAG_BATCH = 4096;
// A bandwidth estimate restarts when the wb has been idle this long.
constexpr unsigned long BANDWIDTH_RESTART = 100;  // jiffies

bdi_writeback* mapping_wb(address_space* mapping) { return &inode_to_bdi(mapping->host)->wb; }

bool mapping_use_writeback_tags(const address_space* mapping)
{
    return !(mapping->flags & (1ul << MAPPING_NO_WRITEBACK_TAGS));
}

bool mapping_accounts_wb(address_space* mapping)
{
    return inode_to_bdi(mapping->host)->capabilities & BDI_CAP_WRITEBACK_ACCT;
}

void mod_write_pending(folio* f, long nr) { mod_zone_page_state(page_zone(&f->pg), NR_ZONE_WRITE_PENDING, nr); }

// The counters of a folio that has just become dirty, the index lock held.
void folio_account_dirtied(folio* f, address_space* mapping)
{
    if (!mapping_can_writeback(mapping))
        return;
    long nr = folio_nr_pages(f);
    bdi_writeback* wb = mapping_wb(mapping);
    mod_node_page_state(&contig_page_data, NR_FILE_DIRTY, nr);
    mod_write_pending(f, nr);
    mod_node_page_state(&contig_page_data, NR_DIRTIED, nr);
    wb_stat_mod(wb, WB_RECLAIMABLE, nr);
    wb_stat_mod(wb, WB_DIRTIED, nr);
    current->nr_dirtied += int(nr);
    irq_save_guard g;
    bdp_ratelimits += static_cast<unsigned long>(nr);
}

int writepage_cb(folio* f, writeback_control* wbc, void* data)
{
    auto* mapping = static_cast<address_space*>(data);
    int ret = mapping->ops->writepage(folio_page(f, 0), wbc);
    // WRITEPAGE_ACTIVATE says the folio was kept, which is no failure.
    if (ret < 0)
        mapping_set_error(mapping, ret);
    return ret;
}

// Opens a new bandwidth period when the wb has been idle: the estimate
// then measures only what this writeback does.
void wb_bandwidth_estimate_start(bdi_writeback* wb)
{
    unsigned long now = jiffies;
    if (!time_after(now, READ_ONCE(wb->bw_time_stamp) + BANDWIDTH_RESTART) || atomic_read(&wb->writeback_inodes))
        return;
    spin_guard g(&wb->list_lock);
    wb->dirtied_stamp = static_cast<unsigned long>(wb_stat(wb, WB_DIRTIED));
    wb->written_stamp = static_cast<unsigned long>(wb_stat(wb, WB_WRITTEN));
    WRITE_ONCE(wb->bw_time_stamp, now);
}

// The walk through the mapping's writepage, its writes held in one block
// plug so that they reach the device merged.
int write_cache_pages_plugged(address_space* mapping, writeback_control* wbc)
{
    blk_plug plug;
    blk_start_plug(&plug);
    int ret = write_cache_pages(mapping, wbc, writepage_cb, mapping);
    blk_finish_plug(&plug);
    return ret;
}

}  // namespace

// Records a writepage failure where every kind of watcher finds it: the
// mapping's error sequence, its super block's, and the legacy flags.
void mapping_set_error(address_space* mapping, int error)
{
    __filemap_set_wb_err(mapping, error);
    if (mapping->host && mapping->host->i_sb)
        errseq_set(&mapping->host->i_sb->s_wb_err, error);
    int bit = error == -ENOSPC ? MAPPING_ENOSPC : MAPPING_EIO;
    fetch_or(&mapping->flags, 1ul << bit);
}

bool mapping_can_writeback(address_space* mapping)
{
    return inode_to_bdi(mapping->host)->capabilities & BDI_CAP_WRITEBACK;
}

// ---- Dirtying --------------------------------------------------------------------------

bool noop_dirty_folio(address_space*, folio* f) { return !folio_test_set_flag(f, PG_dirty); }

void __folio_mark_dirty(folio* f, address_space* mapping, int warn)
{
    unsigned long flags = local_irq_save();
    xa_lock(&mapping->folios);
    // Truncation may have taken the folio out meanwhile: then it stays
    // unmarked and uncounted.
    if (folio_mapping_raw(f)) {
        WARN_ON_ONCE(warn && !folio_test_uptodate(f));
        folio_account_dirtied(f, mapping);
        __xa_set_mark(&mapping->folios, folio_index(f), PAGECACHE_TAG_DIRTY);
    }
    xa_unlock(&mapping->folios);
    local_irq_restore(flags);
}

bool filemap_dirty_folio(address_space* mapping, folio* f)
{
    if (folio_test_set_flag(f, PG_dirty))
        return false;
    __folio_mark_dirty(f, mapping, !folio_test_private(f));
    if (mapping->host)
        __mark_inode_dirty(mapping->host, int(I_DIRTY_PAGES));
    return true;
}

bool folio_mark_dirty(folio* f)
{
    address_space* mapping = folio_mapping(f);
    if (!mapping)
        return !folio_test_set_flag(f, PG_dirty);
    // A folio written again after reclaim asked for it to be written is
    // no longer a candidate for immediate freeing.
    if (folio_test_flag(f, PG_reclaim))
        folio_clear_flag(f, PG_reclaim);
    // An empty slot: the mapping's folios are never written back.
    if (!mapping->ops || !mapping->ops->dirty_folio)
        return noop_dirty_folio(mapping, f);
    return mapping->ops->dirty_folio(mapping, f);
}

bool set_page_dirty(page* pg) { return folio_mark_dirty(page_folio(pg)); }

bool set_page_dirty_lock(page* pg)
{
    folio* f = page_folio(pg);
    folio_lock(f);
    bool ret = set_page_dirty(pg);
    folio_unlock(f);
    return ret;
}

bool folio_redirty_for_writepage(writeback_control* wbc, folio* f)
{
    address_space* mapping = folio_mapping(f);
    long nr = folio_nr_pages(f);
    wbc->pages_skipped += nr;
    if (!mapping)
        return !folio_test_set_flag(f, PG_dirty);
    bool ret = filemap_dirty_folio(mapping, f);
    // The folio was dirtied once already: only the dirty state is back.
    if (mapping_can_writeback(mapping)) {
        bdi_writeback* wb = mapping_wb(mapping);
        current->nr_dirtied -= int(nr);
        mod_node_page_state(&contig_page_data, NR_DIRTIED, -nr);
        wb_stat_mod(wb, WB_DIRTIED, -nr);
    }
    return ret;
}

// ---- Cleaning --------------------------------------------------------------------------

void folio_account_cleaned(folio* f)
{
    long nr = folio_nr_pages(f);
    mod_node_page_state(&contig_page_data, NR_FILE_DIRTY, -nr);
    mod_write_pending(f, -nr);
    address_space* mapping = folio_mapping(f);
    if (mapping)
        wb_stat_mod(mapping_wb(mapping), WB_RECLAIMABLE, -nr);
}

void __folio_cancel_dirty(folio* f)
{
    address_space* mapping = folio_mapping(f);
    if (mapping && mapping_can_writeback(mapping)) {
        if (folio_test_clear_flag(f, PG_dirty))
            folio_account_cleaned(f);
    } else {
        folio_clear_flag(f, PG_dirty);
    }
}

bool folio_clear_dirty_for_io(folio* f)
{
    address_space* mapping = folio_mapping(f);
    WARN_ON_ONCE(!folio_test_locked(f));
    if (!mapping || !mapping_can_writeback(mapping))
        return folio_test_clear_flag(f, PG_dirty);
    // Write-protect the mappings first, so that a store through one after
    // the write starts faults and dirties the folio again. A fault dirties
    // under the folio lock, which the caller holds, so no dirty entry can
    // slip in between.
    if (folio_mkclean(f))
        folio_mark_dirty(f);
    if (!folio_test_clear_flag(f, PG_dirty))
        return false;
    long nr = folio_nr_pages(f);
    mod_node_page_state(&contig_page_data, NR_FILE_DIRTY, -nr);
    mod_write_pending(f, -nr);
    wb_stat_mod(mapping_wb(mapping), WB_RECLAIMABLE, -nr);
    return true;
}

// ---- Writeback start and end -------------------------------------------------------------

bool __folio_start_writeback(folio* f, bool keep_write)
{
    address_space* mapping = folio_mapping(f);
    long nr = folio_nr_pages(f);
    bool ret;
    WARN_ON_ONCE(!folio_test_locked(f));
    if (mapping && mapping_use_writeback_tags(mapping)) {
        XA_STATE(xas, &mapping->folios, folio_index(f));
        inode* host = mapping->host;
        unsigned long flags = local_irq_save();
        xas_lock(&xas);
        xas_load(&xas);
        ret = folio_test_set_flag(f, PG_writeback);
        if (!ret) {
            bool on_wblist = xa_marked(&mapping->folios, PAGECACHE_TAG_WRITEBACK);
            xas_set_mark(&xas, PAGECACHE_TAG_WRITEBACK);
            if (mapping_accounts_wb(mapping)) {
                bdi_writeback* wb = mapping_wb(mapping);
                wb_stat_mod(wb, WB_WRITEBACK, nr);
                if (!on_wblist)
                    atomic_inc(&wb->writeback_inodes);
            }
            if (host && !on_wblist)
                sb_mark_inode_writeback(host);
        }
        if (!folio_test_dirty(f))
            xas_clear_mark(&xas, PAGECACHE_TAG_DIRTY);
        if (!keep_write)
            xas_clear_mark(&xas, PAGECACHE_TAG_TOWRITE);
        xas_unlock(&xas);
        local_irq_restore(flags);
    } else {
        ret = folio_test_set_flag(f, PG_writeback);
    }
    if (!ret) {
        mod_node_page_state(&contig_page_data, NR_WRITEBACK, nr);
        mod_write_pending(f, nr);
    }
    return ret;
}

bool set_page_writeback(page* pg) { return __folio_start_writeback(page_folio(pg), false); }

bool __folio_end_writeback(folio* f)
{
    address_space* mapping = folio_mapping(f);
    long nr = folio_nr_pages(f);
    bool ret;
    if (mapping && mapping_use_writeback_tags(mapping)) {
        inode* host = mapping->host;
        unsigned long flags = local_irq_save();
        xa_lock(&mapping->folios);
        ret = folio_test_clear_flag(f, PG_writeback);
        if (ret) {
            __xa_clear_mark(&mapping->folios, folio_index(f), PAGECACHE_TAG_WRITEBACK);
            if (mapping_accounts_wb(mapping)) {
                bdi_writeback* wb = mapping_wb(mapping);
                wb_stat_mod(wb, WB_WRITEBACK, -nr);
                for (long i = 0; i < nr; i++)
                    wb_writeout_inc(wb);
                if (!xa_marked(&mapping->folios, PAGECACHE_TAG_WRITEBACK)) {
                    atomic_dec(&wb->writeback_inodes);
                    // The inode's last page is written: a good moment to
                    // update the estimate, soon but not for every page.
                    if (test_bit(WB_registered, &wb->state))
                        queue_delayed_work(bdi_wq, &wb->bw_dwork, BANDWIDTH_INTERVAL);
                }
            }
        }
        if (host && !xa_marked(&mapping->folios, PAGECACHE_TAG_WRITEBACK))
            sb_clear_inode_writeback(host);
        xa_unlock(&mapping->folios);
        local_irq_restore(flags);
    } else {
        ret = folio_test_clear_flag(f, PG_writeback);
    }
    if (ret) {
        mod_node_page_state(&contig_page_data, NR_WRITEBACK, -nr);
        mod_write_pending(f, -nr);
        mod_node_page_state(&contig_page_data, NR_WRITTEN, nr);
    }
    return ret;
}

void folio_wait_writeback(folio* f)
{
    while (folio_test_writeback(f))
        folio_wait_bit(f, PG_writeback);
}

int folio_wait_writeback_killable(folio* f)
{
    while (folio_test_writeback(f))
        if (folio_wait_bit_killable(f, PG_writeback))
            return -EINTR;
    return 0;
}

void folio_wait_stable(folio* f)
{
    address_space* mapping = folio_mapping(f);
    if (mapping && (mapping->flags & (1ul << MAPPING_STABLE_WRITES)))
        folio_wait_writeback(f);
}

// ---- The writeback walk ------------------------------------------------------------------

void tag_pages_for_writeback(address_space* mapping, unsigned long start, unsigned long end)
{
    XA_STATE(xas, &mapping->folios, start);
    unsigned tagged = 0;
    void* entry;
    xas_lock_irq(&xas);
    xas_for_each_marked(&xas, entry, end, PAGECACHE_TAG_DIRTY) {
        xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
        if (++tagged % WRITEBACK_TAG_BATCH)
            continue;
        xas_pause(&xas);
        xas_unlock_irq(&xas);
        cond_resched();
        xas_lock_irq(&xas);
    }
    xas_unlock_irq(&xas);
}

int write_cache_pages(address_space* mapping, writeback_control* wbc, writepage_t writepage, void* data)
{
    int ret = 0;
    bool done = false;
    bool range_whole = false;
    unsigned long index, end;
    if (wbc->range_cyclic) {
        index = mapping->writeback_cursor;
        end = ~0ul;
    } else {
        // Offsets past the last page index stop at it, not at the low
        // index their cut quotient would name.
        index = pagecache_index(wbc->range_start);
        end = pagecache_index(wbc->range_end);
        range_whole = wbc->range_start == 0 && wbc->range_end == WHOLE_FILE_END;
    }
    // An integrity walk writes what was dirty when it started, and only
    // that: pages dirtied meanwhile cannot keep it going for ever.
    xa_mark_t tag = PAGECACHE_TAG_DIRTY;
    if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) {
        tag_pages_for_writeback(mapping, index, end);
        tag = PAGECACHE_TAG_TOWRITE;
    }
    unsigned long done_index = index;
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (!done && index <= end) {
        unsigned nr_folios = filemap_get_folios_tag(mapping, &index, end, tag, &fbatch);
        if (!nr_folios)
            break;
        for (unsigned i = 0; i < nr_folios; i++) {
            folio* f = fbatch.folios[i];
            long nr = folio_nr_pages(f);
            done_index = folio_index(f);
            folio_lock(f);
            if (unlikely(folio_mapping_raw(f) != mapping) || !folio_test_dirty(f)) {
                folio_unlock(f);
                continue;
            }
            if (folio_test_writeback(f)) {
                if (wbc->sync_mode == WB_SYNC_NONE) {
                    folio_unlock(f);
                    continue;
                }
                // Writeback starts only under the folio lock, so none
                // starts again after this wait.
                folio_wait_writeback(f);
            }
            if (!folio_clear_dirty_for_io(f)) {
                folio_unlock(f);
                continue;
            }
            int error = writepage(f, wbc, data);
            if (unlikely(error)) {
                if (error == WRITEPAGE_ACTIVATE) {
                    folio_unlock(f);
                    error = 0;
                } else if (wbc->sync_mode != WB_SYNC_ALL) {
                    ret = error;
                    done_index = folio_index(f) + static_cast<unsigned long>(nr);
                    done = true;
                    break;
                }
                if (!ret)
                    ret = error;
            }
            wbc->nr_to_write -= nr;
            if (wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
                done = true;
                break;
            }
        }
        folio_batch_release(&fbatch);
        cond_resched();
    }
    // A cyclic walk that reached the end wraps for the next call.
    if (wbc->range_cyclic && !done)
        done_index = 0;
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->writeback_cursor = done_index;
    return ret;
}

int do_writepages(address_space* mapping, writeback_control* wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    bdi_writeback* wb = mapping_wb(mapping);
    wb_bandwidth_estimate_start(wb);
    const address_space_operations* ops = mapping->ops;
    int ret;
    for (;;) {
        if (ops && ops->writepages)
            ret = ops->writepages(mapping, wbc);
        else if (ops && ops->writepage)
            ret = write_cache_pages_plugged(mapping, wbc);
        else
            ret = 0;  // nothing of this mapping is ever written
        if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
            break;
        // An integrity writeback must not give up: wait for others'
        // writeback to free memory, then try again.
        reclaim_throttle(&contig_page_data, VMSCAN_THROTTLE_WRITEBACK);
    }
    // Keep the bandwidth estimate fresh while a large write goes on.
    if (time_after(jiffies, READ_ONCE(wb->bw_time_stamp) + BANDWIDTH_INTERVAL))
        wb_update_bandwidth(wb);
    return ret;
}

EXPORT_SYMBOL(set_page_dirty);
EXPORT_SYMBOL(set_page_writeback);
EXPORT_SYMBOL(filemap_dirty_folio);
EXPORT_SYMBOL(__folio_cancel_dirty);
EXPORT_SYMBOL(folio_clear_dirty_for_io);
EXPORT_SYMBOL(folio_mark_dirty);
EXPORT_SYMBOL(folio_redirty_for_writepage);
EXPORT_SYMBOL(__folio_start_writeback);
EXPORT_SYMBOL(folio_wait_stable);
EXPORT_SYMBOL(folio_wait_writeback);
EXPORT_SYMBOL(folio_wait_writeback_killable);
EXPORT_SYMBOL(noop_dirty_folio);
EXPORT_SYMBOL(set_page_dirty_lock);
EXPORT_SYMBOL(tag_pages_for_writeback);
EXPORT_SYMBOL(write_cache_pages);

}  // namespace orvek
