// Page migration. The caller isolates folios and supplies a target
// allocator; migrate_pages works through them in batches of up to 512
// pages, first locking and unmapping every source of a batch (its PTEs
// become migration entries) and only then copying each one and pointing its
// mappings at the copy, so that the unmapping of a whole batch shares one
// TLB flush.
#include <initializer_list>

#include <orvek/bug.h>
#include <orvek/buffer_head.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/migrate.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pagewalk.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "internal.h"

namespace orvek {

const char* const migrate_reason_names[MR_TYPES] = {
    "compaction",      "memory_failure", "memory_hotplug", "syscall_or_cpuset", "mempolicy_mbind",
    "numa_misplaced",  "contig_range",   "longterm_pin",   "demotion",
};

namespace {

// Passes of the unmap and move phases: an async run gets them all at once;
// a sync run tries the batch asynchronously first and then each straggler
// alone in its own mode, ten passes a folio in all.
constexpr int NR_MAX_MIGRATE_PAGES_RETRY = 10;
constexpr int NR_MAX_MIGRATE_ASYNC_RETRY = 3;
constexpr int NR_MAX_MIGRATE_SYNC_RETRY = NR_MAX_MIGRATE_PAGES_RETRY - NR_MAX_MIGRATE_ASYNC_RETRY;

// The state of a source between the phases, kept in the low bits of the
// target's private word beside the anon_vma pointer.
constexpr unsigned long PAGE_WAS_MAPPED = 0x1;
constexpr unsigned long PAGE_WAS_MLOCKED = 0x2;
constexpr unsigned long PAGE_OLD_STATES = PAGE_WAS_MAPPED | PAGE_WAS_MLOCKED;

struct migrate_pages_stats {
    int nr_succeeded;
    int nr_failed_pages;
    int nr_thp_succeeded;
    int nr_thp_failed;
    int nr_thp_split;
};

folio* lru_folio(list_head* l) { return reinterpret_cast<folio*>(owner_of<&page::list>(l)); }

bool migrate_folio_large(const folio* f) { return page_flag(&f->pg, PG_head); }
int migrate_folio_pages(const folio* f) { return 1 << compound_order(&f->pg); }
bool folio_is_lru_movable(const folio* f) { return !__PageMovable(&f->pg); }

void record_folio_state(folio* dst, unsigned long old_state, anon_vma* av)
{
    dst->pg.private_ = reinterpret_cast<unsigned long>(av) | old_state;
}

void extract_folio_state(folio* dst, unsigned long* old_state, anon_vma** av)
{
    unsigned long word = dst->pg.private_;
    *av = reinterpret_cast<anon_vma*>(word & ~PAGE_OLD_STATES);
    *old_state = word & PAGE_OLD_STATES;
    dst->pg.private_ = 0;
}

void migrate_folio_undo_src(folio* src, bool page_was_mapped, anon_vma* av, bool locked, list_head* ret)
{
    if (page_was_mapped)
        remove_migration_ptes(src, src, false);
    if (av)
        put_anon_vma(av);
    if (locked)
        folio_unlock(src);
    if (ret)
        list_move_tail(&src->pg.list, ret);
}

void folio_undo_dst(folio* dst, bool locked, free_folio_t put_new_folio, unsigned long priv)
{
    if (locked)
        folio_unlock(dst);
    if (put_new_folio)
        put_new_folio(dst, priv);
    else
        folio_put(dst);
}

// The references a folio has when only its mapping and the isolation hold
// it.
int folio_expected_refs(address_space* mapping, folio* f)
{
    int refs = 1;
    if (!mapping)
        return refs;
    refs += migrate_folio_pages(f);
    if (folio_test_private(f))
        refs++;
    return refs;
}

bool folio_ref_freeze(folio* f, int count)
{
    return atomic_cmpxchg(&f->pg._refcount, count, 0) == count;
}

void folio_ref_unfreeze(folio* f, int count) { atomic_set(&f->pg._refcount, count); }

void* folio_detach_private_word(folio* f)
{
    void* data = reinterpret_cast<void*>(f->pg.private_);
    if (!folio_test_private(f))
        return nullptr;
    folio_clear_flag(f, PG_private);
    f->pg.private_ = 0;
    folio_put(f);
    return data;
}

// Writes a dirty source out so that a later pass finds it clean.
int writeout(address_space* mapping, folio* f)
{
    if (!mapping->ops->writepage)
        return -EINVAL;
    if (!folio_clear_dirty_for_io(f))
        return -EAGAIN;
    // The folio stays locked through the write: readers faulting on its
    // migration entries would wait for nothing, so put its own entries back.
    remove_migration_ptes(f, f, false);
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    wbc.range_start = 0;
    wbc.range_end = WHOLE_FILE_END;
    wbc.for_reclaim = 1;
    int rc = mapping->ops->writepage(&f->pg, &wbc);
    if (rc != WRITEPAGE_ACTIVATE)
        folio_lock(f);
    return rc < 0 ? -EIO : -EAGAIN;
}

// For mappings without a migrate operation.
int fallback_migrate_folio(address_space* mapping, folio* dst, folio* src, int mode)
{
    if (folio_test_dirty(src)) {
        if (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY)
            return -EBUSY;
        return writeout(mapping, src);
    }
    if (folio_test_private(src) && !filemap_release_folio(src, GFP_KERNEL))
        return mode == MIGRATE_SYNC ? -EAGAIN : -EBUSY;
    return migrate_folio(mapping, dst, src, mode);
}

// Moves one folio; both are locked.
int move_to_new_folio(folio* dst, folio* src, int mode)
{
    int rc = -EAGAIN;
    bool is_lru = folio_is_lru_movable(src);
    if (is_lru) {
        address_space* mapping = folio_mapping(src);
        if (!mapping)
            rc = migrate_folio(mapping, dst, src, mode);
        else if (mapping->ops && mapping->ops->migrate_folio)
            rc = mapping->ops->migrate_folio(mapping, dst, src, mode);
        else
            rc = fallback_migrate_folio(mapping, dst, src, mode);
    } else if (!PageMovable(&src->pg)) {
        // The driver let go of the page meanwhile: nothing is left to move.
        ClearPageIsolated(&src->pg);
        rc = MIGRATEPAGE_SUCCESS;
        return rc;
    } else {
        rc = page_movable_ops(&src->pg)->migrate_page(&dst->pg, &src->pg, mode);
        WARN_ON_ONCE(rc == MIGRATEPAGE_SUCCESS && !PageIsolated(&src->pg));
    }
    if (rc == MIGRATEPAGE_SUCCESS) {
        if (__PageMovable(&src->pg))
            ClearPageIsolated(&src->pg);
        if (!(reinterpret_cast<unsigned long>(src->pg.mapping) & PAGE_MAPPING_FLAGS))
            src->pg.mapping = nullptr;
        // The copy was written through the kernel's mapping.
        flush_dcache_folio(dst);
    }
    return rc;
}

// Locks and unmaps one source and allocates its target: MIGRATEPAGE_UNMAP
// (both wait for the move phase), 0 (the source was freed meanwhile),
// -EAGAIN (the source stays on the list), -ENOMEM, or another error (the
// source went to ret).
int migrate_folio_unmap(new_folio_t get_new_folio, free_folio_t put_new_folio, unsigned long priv, folio* src,
                        folio** dstp, int mode, int reason, list_head* ret)
{
    if (folio_ref_count(src) == 1) {
        // Its owner freed it while it was isolated.
        folio_clear_flag(src, PG_active);
        folio_clear_flag(src, PG_unevictable);
        list_del(&src->pg.list);
        migrate_folio_done(src, reason);
        return MIGRATEPAGE_SUCCESS;
    }
    folio* dst = get_new_folio(src, priv);
    if (!dst)
        return -ENOMEM;
    *dstp = dst;
    dst->pg.private_ = 0;

    int rc = -EAGAIN;
    unsigned long old_state = 0;
    anon_vma* av = nullptr;
    bool locked = false, dst_locked = false, page_was_mapped = false;
    bool is_lru = folio_is_lru_movable(src);

    if (!folio_trylock(src)) {
        if (mode == MIGRATE_ASYNC || (current->flags & PF_MEMALLOC))
            goto out;
        if (mode == MIGRATE_SYNC_LIGHT && !folio_test_uptodate(src))
            goto out;
        folio_lock(src);
    }
    locked = true;
    if (page_flag(&src->pg, PG_mlocked))
        old_state |= PAGE_WAS_MLOCKED;
    if (folio_test_writeback(src)) {
        if (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY) {
            rc = -EBUSY;
            goto out;
        }
        folio_wait_writeback(src);
    }
    // The anon_vma keeps the reverse map walkable while the folio is
    // mapped only by migration entries.
    if (folio_test_anon(src))
        av = folio_get_anon_vma(src);
    if (!folio_trylock(dst))
        goto out;
    dst_locked = true;
    if (!is_lru) {
        record_folio_state(dst, old_state, av);
        return MIGRATEPAGE_UNMAP;
    }
    if (!src->pg.mapping) {
        // A page-cache folio truncated under us that still has buffers.
        if (folio_test_private(src))
            try_to_free_buffers(src);
        goto out;
    }
    if (folio_mapped(src)) {
        try_to_migrate(src, mode == MIGRATE_ASYNC ? TTU_BATCH_FLUSH : 0);
        page_was_mapped = true;
    }
    if (!folio_mapped(src)) {
        if (page_was_mapped)
            old_state |= PAGE_WAS_MAPPED;
        record_folio_state(dst, old_state, av);
        return MIGRATEPAGE_UNMAP;
    }
out:
    migrate_folio_undo_src(src, page_was_mapped, av, locked, rc != -EAGAIN ? ret : nullptr);
    folio_undo_dst(dst, dst_locked, put_new_folio, priv);
    return rc;
}

// Moves an unmapped source to its target and maps the target where the
// source was.
int migrate_folio_move(free_folio_t put_new_folio, unsigned long priv, folio* src, folio* dst, int mode, int reason,
                       list_head* ret)
{
    unsigned long old_state;
    anon_vma* av;
    extract_folio_state(dst, &old_state, &av);
    list_head* prev = dst->pg.list.prev;
    list_del(&dst->pg.list);

    int rc = move_to_new_folio(dst, src, mode);
    if (rc) {
        if (rc == -EAGAIN) {
            list_add(&dst->pg.list, prev);
            record_folio_state(dst, old_state, av);
            return rc;
        }
        migrate_folio_undo_src(src, old_state & PAGE_WAS_MAPPED, av, true, ret);
        folio_undo_dst(dst, true, put_new_folio, priv);
        return rc;
    }
    if (folio_is_lru_movable(src)) {
        folio_add_lru(dst);
        if (old_state & PAGE_WAS_MLOCKED)
            lru_add_drain();
        if (old_state & PAGE_WAS_MAPPED)
            remove_migration_ptes(src, dst, false);
    }
    folio_unlock(dst);
    // The target is held by its mappings, its cache slot and the LRU now.
    folio_put(dst);
    list_del(&src->pg.list);
    if (av)
        put_anon_vma(av);
    folio_unlock(src);
    migrate_folio_done(src, reason);
    return rc;
}

// One batch: unmap every source, then move them. The saved -ENOMEM or the
// number of folios that failed.
int migrate_pages_batch(list_head* from, new_folio_t get_new_folio, free_folio_t put_new_folio,
                        unsigned long priv, int mode, int reason, list_head* ret_folios, list_head* split_folios,
                        migrate_pages_stats* stats, int nr_pass)
{
    int retry = 1, nr_failed = 0, nr_retry_pages = 0, rc_saved = 0;
    LIST_HEAD(unmap_folios);
    LIST_HEAD(dst_folios);
    folio* dst = nullptr;

    for (int pass = 0; pass < nr_pass && retry; pass++) {
        retry = 0;
        nr_retry_pages = 0;
        for (list_head *pos = from->next, *n = pos->next; pos != from; pos = n, n = pos->next) {
            folio* f = lru_folio(pos);
            bool is_large = migrate_folio_large(f);
            int nr_pages = migrate_folio_pages(f);
            cond_resched();
            int rc = migrate_folio_unmap(get_new_folio, put_new_folio, priv, f, &dst, mode, reason, ret_folios);
            switch (rc) {
            case -ENOMEM:
                // A large folio goes to the split list and the batch goes
                // on; otherwise the run ends here, but what is unmapped
                // already still moves.
                if (is_large && split_folios && reason != MR_NUMA_MISPLACED) {
                    folio_lock(f);
                    folio_unlock(f);
                    list_move_tail(&f->pg.list, split_folios);
                    stats->nr_thp_failed++;
                    nr_failed++;
                    stats->nr_failed_pages += nr_pages;
                    break;
                }
                nr_failed++;
                stats->nr_thp_failed += is_large;
                stats->nr_failed_pages += nr_pages + nr_retry_pages;
                rc_saved = rc;
                if (list_empty(&unmap_folios))
                    return rc_saved;
                goto move;
            case -EAGAIN:
                retry++;
                nr_retry_pages += nr_pages;
                break;
            case MIGRATEPAGE_SUCCESS:
                stats->nr_succeeded += nr_pages;
                stats->nr_thp_succeeded += is_large;
                break;
            case MIGRATEPAGE_UNMAP:
                list_move_tail(&f->pg.list, &unmap_folios);
                list_add_tail(&dst->pg.list, &dst_folios);
                break;
            default:
                nr_failed++;
                stats->nr_thp_failed += is_large;
                stats->nr_failed_pages += nr_pages;
                break;
            }
        }
    }
    nr_failed += retry;
    stats->nr_failed_pages += nr_retry_pages;

move:
    retry = 1;
    for (int pass = 0; pass < nr_pass && retry; pass++) {
        retry = 0;
        nr_retry_pages = 0;
        list_head* d = dst_folios.next;
        for (list_head *pos = unmap_folios.next, *n = pos->next; pos != &unmap_folios; pos = n, n = pos->next) {
            folio* f = lru_folio(pos);
            folio* df = lru_folio(d);
            list_head* dn = d->next;
            bool is_large = migrate_folio_large(f);
            int nr_pages = migrate_folio_pages(f);
            cond_resched();
            int rc = migrate_folio_move(put_new_folio, priv, f, df, mode, reason, ret_folios);
            switch (rc) {
            case -EAGAIN:
                retry++;
                nr_retry_pages += nr_pages;
                break;
            case MIGRATEPAGE_SUCCESS:
                stats->nr_succeeded += nr_pages;
                stats->nr_thp_succeeded += is_large;
                break;
            default:
                nr_failed++;
                stats->nr_thp_failed += is_large;
                stats->nr_failed_pages += nr_pages;
                break;
            }
            d = dn;
        }
    }
    nr_failed += retry;
    stats->nr_failed_pages += nr_retry_pages;

    // Pairs still waiting after the last pass are undone.
    {
        list_head* d = dst_folios.next;
        for (list_head *pos = unmap_folios.next, *n = pos->next; pos != &unmap_folios; pos = n, n = pos->next) {
            folio* f = lru_folio(pos);
            folio* df = lru_folio(d);
            list_head* dn = d->next;
            unsigned long old_state;
            anon_vma* av;
            extract_folio_state(df, &old_state, &av);
            list_del(&df->pg.list);
            migrate_folio_undo_src(f, old_state & PAGE_WAS_MAPPED, av, true, ret_folios);
            folio_undo_dst(df, true, put_new_folio, priv);
            d = dn;
        }
    }
    return rc_saved ? rc_saved : nr_failed;
}

// A sync run: the batch asynchronously first, then every folio still left
// alone in the caller's mode.
int migrate_pages_sync(list_head* from, new_folio_t get_new_folio, free_folio_t put_new_folio, unsigned long priv,
                       int mode, int reason, list_head* ret_folios, list_head* split_folios,
                       migrate_pages_stats* stats)
{
    LIST_HEAD(folios);
    migrate_pages_stats astats = {};
    int rc = migrate_pages_batch(from, get_new_folio, put_new_folio, priv, MIGRATE_ASYNC, reason, &folios,
                                 split_folios, &astats, NR_MAX_MIGRATE_ASYNC_RETRY);
    stats->nr_succeeded += astats.nr_succeeded;
    stats->nr_thp_succeeded += astats.nr_thp_succeeded;
    stats->nr_thp_split += astats.nr_thp_split;
    if (rc < 0) {
        stats->nr_failed_pages += astats.nr_failed_pages;
        stats->nr_thp_failed += astats.nr_thp_failed;
        list_splice_tail_init(&folios, ret_folios);
        return rc;
    }
    stats->nr_thp_failed += astats.nr_thp_split;
    // What failed asynchronously gets its second chance below, so only the
    // final outcome is counted.
    list_splice_tail_init(&folios, from);
    int rc_all = 0;
    while (!list_empty(from)) {
        list_move(from->next, &folios);
        rc = migrate_pages_batch(&folios, get_new_folio, put_new_folio, priv, mode, reason, ret_folios, nullptr,
                                 stats, NR_MAX_MIGRATE_SYNC_RETRY);
        list_splice_tail_init(&folios, ret_folios);
        if (rc < 0)
            return rc;
        rc_all += rc;
    }
    return rc_all;
}

}  // namespace

void migrate_folio_done(folio* src, int reason)
{
    if (!__PageMovable(&src->pg) && reason != MR_DEMOTION)
        mod_node_page_state(page_zone(&src->pg)->node,
                            folio_test_swapbacked(src) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE,
                            -migrate_folio_pages(src));
    if (reason != MR_MEMORY_FAILURE)
        folio_put(src);
}

int folio_migrate_mapping(address_space* mapping, folio* dst, folio* src, int extra_count)
{
    int expected = folio_expected_refs(mapping, src) + extra_count;
    int nr = migrate_folio_pages(src);
    if (!mapping) {
        if (folio_ref_count(src) != expected)
            return -EAGAIN;
        dst->pg.index = src->pg.index;
        dst->pg.mapping = src->pg.mapping;
        if (folio_test_swapbacked(src))
            folio_set_flag(dst, PG_swapbacked);
        return MIGRATEPAGE_SUCCESS;
    }
    zone* oldzone = page_zone(&src->pg);
    zone* newzone = page_zone(&dst->pg);
    // With interrupts off this is the page-cache lock of the one processor.
    irq_save_guard guard;
    if (!folio_ref_freeze(src, expected))
        return -EAGAIN;
    dst->pg.index = src->pg.index;
    dst->pg.mapping = src->pg.mapping;
    folio_ref_add(dst, nr);
    if (folio_test_swapbacked(src))
        folio_set_flag(dst, PG_swapbacked);
    bool dirty = folio_test_dirty(src);
    if (dirty) {
        folio_clear_flag(src, PG_dirty);
        folio_set_flag(dst, PG_dirty);
    }
    XA_STATE(xas, &mapping->folios, folio_index(src));
    xas_load(&xas);
    xas_store(&xas, dst);
    folio_ref_unfreeze(src, expected - nr);
    // One node holds both zones, so only the zone's write-pending count
    // changes hands.
    if (oldzone != newzone && dirty && mapping_can_writeback(mapping)) {
        mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -nr);
        mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, nr);
    }
    return MIGRATEPAGE_SUCCESS;
}

void folio_migrate_flags(folio* dst, folio* src)
{
    for (unsigned bit : {PG_error, PG_referenced, PG_uptodate})
        if (folio_test_flag(src, bit))
            folio_set_flag(dst, bit);
    if (folio_test_clear_flag(src, PG_active)) {
        WARN_ON_ONCE(folio_test_flag(src, PG_unevictable));
        folio_set_flag(dst, PG_active);
    } else if (folio_test_clear_flag(src, PG_unevictable)) {
        folio_set_flag(dst, PG_unevictable);
    }
    for (unsigned bit : {PG_workingset, PG_owner_priv_1, PG_mappedtodisk, PG_dirty})
        if (folio_test_flag(src, bit))
            folio_set_flag(dst, bit);
    folio_clear_flag(src, PG_private);
    src->pg.private_ = 0;
    if (folio_test_writeback(dst))
        folio_end_writeback(dst);
    // The readahead bit is the reclaim bit, which ending the writeback may
    // clear: copy it last.
    if (folio_test_readahead(src))
        folio_set_readahead(dst);
}

void folio_migrate_copy(folio* dst, folio* src)
{
    folio_copy(dst, src);
    folio_migrate_flags(dst, src);
}

int migrate_folio_extra(address_space* mapping, folio* dst, folio* src, int mode, int extra_count)
{
    BUG_ON(folio_test_writeback(src));
    int rc = folio_migrate_mapping(mapping, dst, src, extra_count);
    if (rc != MIGRATEPAGE_SUCCESS)
        return rc;
    if (mode != MIGRATE_SYNC_NO_COPY)
        folio_migrate_copy(dst, src);
    else
        folio_migrate_flags(dst, src);
    return MIGRATEPAGE_SUCCESS;
}

int migrate_folio(address_space* mapping, folio* dst, folio* src, int mode)
{
    return migrate_folio_extra(mapping, dst, src, mode, 0);
}

int filemap_migrate_folio(address_space* mapping, folio* dst, folio* src, int mode)
{
    int rc = folio_migrate_mapping(mapping, dst, src, 0);
    if (rc != MIGRATEPAGE_SUCCESS)
        return rc;
    if (folio_test_private(src))
        folio_attach_private(dst, folio_detach_private_word(src));
    if (mode != MIGRATE_SYNC_NO_COPY)
        folio_migrate_copy(dst, src);
    else
        folio_migrate_flags(dst, src);
    return MIGRATEPAGE_SUCCESS;
}

namespace {

// Locks every buffer of a ring. Async runs never wait, sync-light runs wait
// only for buffers that hold valid data; either gives up with every lock it
// took released.
bool buffer_migrate_lock_buffers(buffer_head* head, int mode)
{
    buffer_head* bh = head;
    do {
        if (!trylock_buffer(bh)) {
            bool wait = mode != MIGRATE_ASYNC && (mode != MIGRATE_SYNC_LIGHT || buffer_uptodate(bh));
            if (!wait) {
                for (buffer_head* b = head; b != bh; b = b->b_this_page)
                    unlock_buffer(b);
                return false;
            }
            lock_buffer(bh);
        }
        bh = bh->b_this_page;
    } while (bh != head);
    return true;
}

void buffer_migrate_unlock_buffers(buffer_head* head)
{
    buffer_head* bh = head;
    do {
        unlock_buffer(bh);
        bh = bh->b_this_page;
    } while (bh != head);
}

bool buffers_referenced(buffer_head* head)
{
    buffer_head* bh = head;
    do {
        if (atomic_read(&bh->b_count))
            return true;
        bh = bh->b_this_page;
    } while (bh != head);
    return false;
}

int __buffer_migrate_folio(address_space* mapping, folio* dst, folio* src, int mode, bool check_refs)
{
    buffer_head* head = folio_buffers(src);
    if (!head)
        return migrate_folio(mapping, dst, src, mode);
    if (folio_ref_count(src) != folio_expected_refs(mapping, src))
        return -EAGAIN;
    if (!buffer_migrate_lock_buffers(head, mode))
        return -EAGAIN;
    int rc;
    if (check_refs && buffers_referenced(head)) {
        // The lookup caches may be all that holds them.
        invalidate_bh_lrus();
        if (buffers_referenced(head)) {
            rc = -EAGAIN;
            goto unlock;
        }
    }
    rc = folio_migrate_mapping(mapping, dst, src, 0);
    if (rc != MIGRATEPAGE_SUCCESS)
        goto unlock;
    folio_attach_private(dst, folio_detach_private_word(src));
    {
        buffer_head* bh = head;
        unsigned long offset = 0;
        do {
            folio_set_bh(bh, dst, offset);
            offset += bh->b_size;
            bh = bh->b_this_page;
        } while (bh != head);
    }
    if (mode != MIGRATE_SYNC_NO_COPY)
        folio_migrate_copy(dst, src);
    else
        folio_migrate_flags(dst, src);
unlock:
    buffer_migrate_unlock_buffers(head);
    return rc;
}

}  // namespace

int buffer_migrate_folio(address_space* mapping, folio* dst, folio* src, int mode)
{
    return __buffer_migrate_folio(mapping, dst, src, mode, false);
}

int buffer_migrate_folio_norefs(address_space* mapping, folio* dst, folio* src, int mode)
{
    return __buffer_migrate_folio(mapping, dst, src, mode, true);
}

bool remove_migration_pte(folio* f, vm_area_struct* vma, unsigned long addr, void* old)
{
    folio* src = static_cast<folio*>(old);
    struct page_vma_mapped_walk pvmw = {};
    pvmw.pfn = page_to_pfn(&src->pg);
    pvmw.nr_pages = 1;
    pvmw.pgoff = src->pg.index;
    pvmw.vma = vma;
    pvmw.address = addr;
    pvmw.flags = PVMW_SYNC | PVMW_MIGRATION;
    while (page_vma_mapped_walk(&pvmw)) {
        pte_t old_pte = *pvmw.pte;
        unsigned type = swp_type(old_pte);
        folio_get(f);
        pte_t pte = pfn_pte(page_to_pfn(&f->pg), vma->vm_page_prot) & ~_PAGE_ACCESSED;
        if (type == SWP_MIGRATION_WRITE)
            pte |= _PAGE_RW;
        if (folio_test_anon(f))
            page_add_anon_rmap(&f->pg, vma, pvmw.address, type != SWP_MIGRATION_READ ? RMAP_EXCLUSIVE : 0);
        else
            page_add_file_rmap(&f->pg, vma, false);
        if (vma->vm_flags & VM_LOCKED)
            mlock_drain_local();
        *pvmw.pte = pte;
    }
    return true;
}

void remove_migration_ptes(folio* src, folio* dst, bool locked)
{
    rmap_walk_control rwc = {};
    rwc.arg = src;
    rwc.rmap_one = remove_migration_pte;
    if (locked)
        rmap_walk_locked(dst, &rwc);
    else
        rmap_walk(dst, &rwc);
}

void migration_entry_wait(mm_struct* mm, u32* pmd, unsigned long addr)
{
    spinlock_t* ptl;
    pte_t* ptep = __pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!ptep)
        return;
    pte_t pte = *ptep;
    if (!is_migration_pte(pte)) {
        pte_unmap_unlock(ptep, ptl);
        return;
    }
    // The migration holds the folio locked until its entries are replaced,
    // and needs the page-table lock to replace them: queued under that lock,
    // the wait needs no reference (the count may be frozen meanwhile).
    migration_entry_wait_on_locked(pte, ptl);
}

bool isolate_movable_page(page* pg, int mode)
{
    folio* f = page_folio(pg);
    if (!folio_try_get(f))
        return false;
    const movable_operations* mops;
    if (page_flag(&f->pg, PG_slab) || !__PageMovable(&f->pg))
        goto out_putfolio;
    // The page may have turned into a slab page between the checks.
    if (page_flag(&f->pg, PG_slab))
        goto out_putfolio;
    if (!folio_trylock(f))
        goto out_putfolio;
    if (!PageMovable(&f->pg) || PageIsolated(&f->pg))
        goto out_no_isolated;
    mops = page_movable_ops(&f->pg);
    if (!mops->isolate_page(&f->pg, mode))
        goto out_no_isolated;
    WARN_ON_ONCE(PageIsolated(&f->pg));
    SetPageIsolated(&f->pg);
    folio_unlock(f);
    return true;
out_no_isolated:
    folio_unlock(f);
out_putfolio:
    folio_put(f);
    return false;
}

void putback_movable_pages(list_head* l)
{
    for (list_head *pos = l->next, *n = pos->next; pos != l; pos = n, n = pos->next) {
        folio* f = lru_folio(pos);
        list_del(&f->pg.list);
        if (__PageMovable(&f->pg)) {
            folio_lock(f);
            if (PageMovable(&f->pg))
                page_movable_ops(&f->pg)->putback_page(&f->pg);
            ClearPageIsolated(&f->pg);
            folio_unlock(f);
            folio_put(f);
        } else {
            mod_node_page_state(page_zone(&f->pg)->node,
                                folio_test_swapbacked(f) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE,
                                -migrate_folio_pages(f));
            folio_putback_lru(f);
        }
    }
}

folio* alloc_migration_target(folio* src, unsigned long priv)
{
    auto* mtc = reinterpret_cast<migration_target_control*>(priv);
    int nid = mtc->nid == -1 ? 0 : mtc->nid;
    gfp_t gfp = mtc->gfp_mask;
    unsigned order = 0;
    if (migrate_folio_large(src)) {
        gfp = (gfp | GFP_TRANSHUGE) & ~__GFP_RECLAIM;
        order = compound_order(&src->pg);
    }
    if (page_zonenum(&src->pg) == ZONE_MOVABLE)
        gfp |= __GFP_HIGHMEM;
    return __folio_alloc(gfp, order, nid, mtc->nmask);
}

int migrate_pages(list_head* from, new_folio_t get_new_folio, free_folio_t put_new_folio, unsigned long priv,
                  int mode, int reason, unsigned int* nr_succeeded)
{
    int rc_gather = 0;
    migrate_pages_stats stats = {};
    LIST_HEAD(folios);
    LIST_HEAD(ret_folios);
    LIST_HEAD(split_folios);

    while (!list_empty(from)) {
        // Take folios until their pages reach a batch; the one that reaches
        // it is the last taken.
        unsigned nr_pages = 0;
        list_head* pos = from->next;
        for (; pos != from; pos = pos->next) {
            nr_pages += unsigned(migrate_folio_pages(lru_folio(pos)));
            if (nr_pages >= NR_MAX_BATCHED_MIGRATION) {
                pos = pos->next;
                break;
            }
        }
        if (pos != from)
            list_cut_before(&folios, from, pos);
        else
            list_splice_init(from, &folios);

        int rc;
        if (mode == MIGRATE_ASYNC)
            rc = migrate_pages_batch(&folios, get_new_folio, put_new_folio, priv, mode, reason, &ret_folios,
                                     &split_folios, &stats, NR_MAX_MIGRATE_PAGES_RETRY);
        else
            rc = migrate_pages_sync(&folios, get_new_folio, put_new_folio, priv, mode, reason, &ret_folios,
                                    &split_folios, &stats);
        list_splice_tail_init(&folios, &ret_folios);
        if (rc < 0) {
            rc_gather = rc;
            list_splice_tail_init(&split_folios, &ret_folios);
            break;
        }
        if (!list_empty(&split_folios)) {
            // This build cannot split: the large folios get one more try
            // whole, and their failures are counted already.
            migrate_pages_batch(&split_folios, get_new_folio, put_new_folio, priv, MIGRATE_ASYNC, reason,
                                &ret_folios, nullptr, &stats, 1);
            list_splice_tail_init(&split_folios, &ret_folios);
        }
        rc_gather += rc;
    }
    list_splice(&ret_folios, from);
    if (list_empty(from))
        rc_gather = 0;
    count_vm_events(PGMIGRATE_SUCCESS, stats.nr_succeeded);
    count_vm_events(PGMIGRATE_FAIL, stats.nr_failed_pages);
    count_vm_events(THP_MIGRATION_SUCCESS, stats.nr_thp_succeeded);
    count_vm_events(THP_MIGRATION_FAIL, stats.nr_thp_failed);
    count_vm_events(THP_MIGRATION_SPLIT, stats.nr_thp_split);
    if (nr_succeeded)
        *nr_succeeded = unsigned(stats.nr_succeeded);
    return rc_gather;
}

}  // namespace orvek
