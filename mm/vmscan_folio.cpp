// Freeing a list of isolated folios: for each, in a fixed order, whether it
// can be freed now, goes back to its list unchanged, or is activated
// because it is in use or cannot be reclaimed; on the way unmapping it,
// writing out a dirty file folio (only from the reclaim thread, and only
// one already seen once), releasing file-system private data and detaching
// it from its mapping.
//
// There is no swap: an anonymous folio that still needs its memory is
// never freed here, only kept or activated.
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>

#include "internal.h"
#include "vmscan_internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "vmscan: " fmt

namespace orvek {

namespace {

bool folio_test_reclaim(const folio* f) { return folio_test_flag(f, PG_reclaim); }

folio_references folio_check_references(folio* f)
{
    unsigned long vm_flags = 0;
    int referenced_ptes = folio_referenced(f, 1, nullptr, &vm_flags);
    bool referenced_folio = folio_test_clear_flag(f, PG_referenced);
    return folio_references_verdict(f, referenced_ptes, vm_flags, referenced_folio);
}

// How a dirty file folio's dirty and writeback state looks to reclaim:
// the flags, unless the file system keeps the real state in its private
// data and says otherwise.
void folio_check_dirty_writeback(folio* f, bool* dirty, bool* writeback)
{
    // Swap-backed folios are neither: they are not written through a file,
    // and a lazily freed one is simply dropped.
    if (!folio_is_file_lru(f) || folio_test_anon(f)) {
        *dirty = false;
        *writeback = false;
        return;
    }
    *dirty = folio_test_dirty(f);
    *writeback = folio_test_writeback(f);
    if (!folio_test_private(f))
        return;
    address_space* mapping = folio_mapping(f);
    if (mapping && mapping->ops && mapping->ops->check_dirty_writeback)
        mapping->ops->check_dirty_writeback(f, dirty, writeback);
}

// The page cache's references plus the isolation reference, and the one
// private data holds: nobody else may be using the folio while it is
// written for reclaim.
bool is_page_cache_freeable(folio* f)
{
    int page_cache_pins = int(folio_nr_pages(f));
    return folio_ref_count(f) - int(folio_test_private(f)) == 1 + page_cache_pins;
}

// Keeps a failed page-out's error for a later fsync or close to report.
void record_pageout_error(address_space* mapping, folio* f, int error)
{
    folio_lock(f);
    if (folio_mapping(f) == mapping) {
        errseq_set(&mapping->wb_err, error);
        if (mapping->host && mapping->host->i_sb)
            errseq_set(&mapping->host->i_sb->s_wb_err, error);
        if (error == -ENOSPC)
            fetch_or(&mapping->flags, 1ul << MAPPING_ENOSPC);
        else
            fetch_or(&mapping->flags, 1ul << MAPPING_EIO);
    }
    folio_unlock(f);
}

enum pageout_t { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };

// Writes out a locked dirty folio. On PAGE_SUCCESS the write was started
// and the folio unlocked by the writepage operation.
pageout_t pageout(folio* f, address_space* mapping)
{
    if (!is_page_cache_freeable(f))
        return PAGE_KEEP;
    if (!mapping) {
        // Truncated while its buffers were still busy: once they are gone
        // nothing refers to the data any more.
        if (folio_test_private(f) && try_to_free_buffers(f)) {
            folio_clear_flag(f, PG_dirty);
            pr_info("%s: orphaned folio\n", "pageout");
            return PAGE_CLEAN;
        }
        return PAGE_KEEP;
    }
    if (!mapping->ops || !mapping->ops->writepage)
        return PAGE_ACTIVATE;
    if (!folio_clear_dirty_for_io(f))
        return PAGE_CLEAN;

    writeback_control wbc{};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = long(SWAP_CLUSTER_MAX);
    wbc.range_start = 0;
    wbc.range_end = loff_t(~0ull >> 1);
    wbc.for_reclaim = 1;
    // Rotated to the tail of its list when the write ends, so that the
    // next pass frees it.
    folio_set_flag(f, PG_reclaim);
    int res = mapping->ops->writepage(folio_page(f, 0), &wbc);
    if (res < 0)
        record_pageout_error(mapping, f, res);
    if (res == WRITEPAGE_ACTIVATE) {
        folio_clear_flag(f, PG_reclaim);
        return PAGE_ACTIVATE;
    }
    // Written synchronously: there is no end of writeback to rotate it.
    if (!folio_test_writeback(f))
        folio_clear_flag(f, PG_reclaim);
    mod_node_page_state(&contig_page_data, NR_VMSCAN_WRITE, folio_nr_pages(f));
    return PAGE_SUCCESS;
}

}  // namespace

folio_references folio_references_verdict(folio* f, int referenced_ptes, unsigned long vm_flags, bool referenced_folio)
{
    // Mapped in a locked VMA: the mlock path moves it off the lists.
    if (vm_flags & VM_LOCKED)
        return FOLIOREF_ACTIVATE;
    // The reverse-map walk could not look at every mapping.
    if (referenced_ptes == -1)
        return FOLIOREF_KEEP;
    if (referenced_ptes) {
        // In use now: remember it, so that a second look that finds it in
        // use again activates it. A folio used through several mappings,
        // or used again since the last look, is part of the working set.
        folio_set_flag(f, PG_referenced);
        if (referenced_folio || referenced_ptes > 1)
            return FOLIOREF_ACTIVATE;
        // Executable file pages are the first to thrash.
        if ((vm_flags & VM_EXEC) && folio_is_file_lru(f))
            return FOLIOREF_ACTIVATE;
        return FOLIOREF_KEEP;
    }
    // Used once through a file read since the last look: free it only if
    // that costs no write.
    if (referenced_folio && folio_is_file_lru(f))
        return FOLIOREF_RECLAIM_CLEAN;
    return FOLIOREF_RECLAIM;
}

unsigned int shrink_folio_list(list_head* folio_list, pglist_data* pgdat, scan_control* sc, reclaim_stat* stat,
                               bool ignore_references)
{
    list_head ret_folios, free_folios;
    INIT_LIST_HEAD(&ret_folios);
    INIT_LIST_HEAD(&free_folios);
    unsigned int nr_reclaimed = 0;
    *stat = {};
    cond_resched();

    while (!list_empty(folio_list)) {
        address_space* mapping = nullptr;
        folio_references references = FOLIOREF_RECLAIM;
        bool dirty = false;
        bool writeback = false;
        bool was_swapbacked = false;
        unsigned int nr_pages = 1;

        cond_resched();
        folio* f = lru_to_folio(folio_list);
        list_del(&f->pg.list);
        if (!folio_trylock(f))
            goto keep;
        nr_pages = unsigned(folio_lru_pages(f));
        sc->nr_scanned += nr_pages;

        if (!folio_evictable(f))
            goto activate_locked;
        if (!sc->may_unmap && folio_mapped(f))
            goto keep_locked;
        // The generation LRU's aging found it referenced through a mapping
        // and will promote it.
        if (lru_gen_enabled() && !ignore_references && folio_mapped(f) && folio_test_referenced(f))
            goto keep_locked;

        // What the caller learns to mark the node and throttle by: how many
        // dirty folios reached the list tails, how many of them nobody had
        // queued for writing, and how many were already being written for
        // an earlier pass.
        folio_check_dirty_writeback(f, &dirty, &writeback);
        if (dirty || writeback)
            stat->nr_dirty += nr_pages;
        if (dirty && !writeback)
            stat->nr_unqueued_dirty += nr_pages;
        if (writeback && folio_test_reclaim(f))
            stat->nr_congested += nr_pages;

        // Under writeback: never waited for. A folio the reclaim thread
        // marked before and meets again under writeback, on a node where
        // only such folios are left, makes the pass pause; any other gets
        // the mark so that its end of writeback rotates it to the tail.
        if (folio_test_writeback(f)) {
            if (current_is_kswapd() && folio_test_reclaim(f) && test_bit(PGDAT_WRITEBACK, &pgdat->flags)) {
                stat->nr_immediate += nr_pages;
                goto activate_locked;
            }
            folio_set_flag(f, PG_reclaim);
            stat->nr_writeback += nr_pages;
            goto activate_locked;
        }

        if (!ignore_references)
            references = folio_check_references(f);
        switch (references) {
        case FOLIOREF_ACTIVATE:
            goto activate_locked;
        case FOLIOREF_KEEP:
            stat->nr_ref_keep += nr_pages;
            goto keep_locked;
        case FOLIOREF_RECLAIM:
        case FOLIOREF_RECLAIM_CLEAN:
            break;
        }

        // An anonymous folio with data: nowhere to write it.
        if (folio_test_anon(f) && folio_test_swapbacked(f)) {
            if (!(sc->gfp_mask & __GFP_IO))
                goto keep_locked;
            if (folio_maybe_dma_pinned(f))
                goto keep_locked;
            if (!folio_test_large(f) && nr_pages > 1) {
                // Split meanwhile: count only its first page as scanned.
                sc->nr_scanned -= nr_pages - 1;
                nr_pages = 1;
            }
            goto activate_locked;
        }
        if (!folio_test_large(f) && nr_pages > 1) {
            sc->nr_scanned -= nr_pages - 1;
            nr_pages = 1;
        }

        if (folio_mapped(f)) {
            was_swapbacked = folio_test_swapbacked(f);
            try_to_unmap(f, TTU_BATCH_FLUSH);
            if (folio_mapped(f)) {
                stat->nr_unmap_fail += nr_pages;
                // A lazily freed folio written to since its free advice is
                // wanted again.
                if (!was_swapbacked && folio_test_swapbacked(f))
                    stat->nr_lazyfree_fail += nr_pages;
                goto activate_locked;
            }
        }

        // A device may still be writing into it.
        if (folio_maybe_dma_pinned(f))
            goto activate_locked;

        mapping = folio_mapping(f);
        if (folio_test_dirty(f)) {
            // Only the reclaim thread writes file folios, and only those it
            // has met before on a node where the flushers fall behind:
            // writes from here come in list order, not file order, and a
            // direct reclaimer's stack is too shallow for a file system's
            // write path. The mark rotates the folio to the tail once the
            // flushers have written it.
            if (folio_is_file_lru(f) &&
                (!current_is_kswapd() || !folio_test_reclaim(f) || !test_bit(PGDAT_DIRTY, &pgdat->flags))) {
                mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE, nr_pages);
                folio_set_flag(f, PG_reclaim);
                goto activate_locked;
            }
            if (references == FOLIOREF_RECLAIM_CLEAN)
                goto keep_locked;
            if (!(sc->gfp_mask & __GFP_FS))
                goto keep_locked;
            if (!sc->may_writepage)
                goto keep_locked;

            switch (pageout(f, mapping)) {
            case PAGE_KEEP:
                goto keep_locked;
            case PAGE_ACTIVATE:
                goto activate_locked;
            case PAGE_SUCCESS:
                stat->nr_pageout += nr_pages;
                if (folio_test_writeback(f))
                    goto keep;
                if (folio_test_dirty(f))
                    goto keep;
                // Written synchronously and unlocked: look again.
                if (!folio_trylock(f))
                    goto keep;
                if (folio_test_dirty(f) || folio_test_writeback(f))
                    goto keep_locked;
                mapping = folio_mapping(f);
                break;
            case PAGE_CLEAN:
                break;
            }
        }

        if (folio_needs_release(f)) {
            if (!filemap_release_folio(f, sc->gfp_mask))
                goto activate_locked;
            if (!mapping && folio_ref_count(f) == 1) {
                // Only its buffers kept it; the isolation reference is the
                // last one.
                folio_unlock(f);
                if (atomic_dec_and_test(&f->pg._refcount))
                    goto free_it;
                // Freed by whoever dropped the other reference meanwhile.
                nr_reclaimed += nr_pages;
                continue;
            }
        }

        if (folio_test_anon(f) && !folio_test_swapbacked(f)) {
            // Lazily freed and unmapped: dropped unless someone took a
            // reference meanwhile.
            if (atomic_cmpxchg(&f->pg._refcount, 1, 0) != 1)
                goto keep_locked;
            count_vm_events(PGLAZYFREED, nr_pages);
        } else if (!mapping || !__remove_mapping(mapping, f, true, nullptr)) {
            goto keep_locked;
        }
        folio_unlock(f);
    free_it:
        nr_reclaimed += nr_pages;
        if (folio_test_large(f))
            destroy_large_folio(f);
        else
            list_add(&f->pg.list, &free_folios);
        continue;

    activate_locked:
        if (!folio_test_flag(f, PG_mlocked)) {
            int type = int(folio_is_file_lru(f));
            folio_set_flag(f, PG_active);
            stat->nr_activate[type] += nr_pages;
        }
    keep_locked:
        folio_unlock(f);
    keep:
        list_add(&f->pg.list, &ret_folios);
    }

    unsigned int pgactivate = stat->nr_activate[0] + stat->nr_activate[1];
    free_unref_page_list(&free_folios);
    list_splice(&ret_folios, folio_list);
    count_vm_events(PGACTIVATE, pgactivate);
    return nr_reclaimed;
}

unsigned long reclaim_pages(list_head* folio_list)
{
    if (list_empty(folio_list))
        return 0;
    // Allocations of the write-out path may dip into the reserves instead
    // of recursing into reclaim.
    unsigned int noreclaim_flag = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;

    list_head node_folio_list;
    INIT_LIST_HEAD(&node_folio_list);
    while (!list_empty(folio_list)) {
        folio* f = lru_to_folio(folio_list);
        folio_clear_flag(f, PG_active);
        list_move(&f->pg.list, &node_folio_list);
    }

    scan_control sc{};
    sc.gfp_mask = GFP_KERNEL;
    sc.may_writepage = 1;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    sc.no_demotion = 1;
    reclaim_stat stat;
    unsigned long nr_reclaimed = shrink_folio_list(&node_folio_list, &contig_page_data, &sc, &stat, false);
    while (!list_empty(&node_folio_list)) {
        folio* f = lru_to_folio(&node_folio_list);
        list_del(&f->pg.list);
        folio_putback_lru(f);
    }

    current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
    return nr_reclaimed;
}

}  // namespace orvek
