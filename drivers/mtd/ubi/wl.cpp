// Wear levelling. Every good PEB handed over at attach is in exactly one
// place: the used, free, scrub or erroneous tree, the protection queue, an
// erase work, or the move in progress. A PEB just handed out sits in the
// protection queue for ten erasures, so that freshly written data is not
// moved at once. Data moves from the least worn used PEB to a much more worn
// free one when the gap reaches the threshold, and out of PEBs that showed
// bit flips. The trees, the queue, the lookup table and the move state are
// guarded by wl_lock, never held across I/O.
#include <orvek/errno.h>
#include <orvek/kthread.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "ubi.h"

namespace orvek {

namespace {

// Hands out, takes back and erases physical eraseblocks while keeping their wear even.
// ubi_wl_get_peb takes an entry from the free tree, ubi_wl_put_peb queues its erasure, and a
// finished erasure returns it to the free tree and may queue a move. Jobs wait in ubi->works and
// are run through do_work by the background thread or by a caller short of free PEBs, while
// ubi_wl_flush runs them directly. Whoever runs a job holds work_sem for reading, so code reached
// from a job queues new ones in nested mode. ubi_wl_init must come first, and ubi_wl_close
// releases what is left.
void wl_tree_add(ubi_wl_entry* e, rb_root* root)
{
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubi_wl_entry* e1 = rb_entry(parent, ubi_wl_entry, rb);
        // Entries are sorted by erase counter and then by PEB number: (EC 5, PEB 9) comes before
        // (EC 6, PEB 2) and after (EC 5, PEB 3). An entry's counter must not change while it is in
        // a tree, or lookups would take the wrong branch.
        if (e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum))
            p = &(*p)->left;
        else
            p = &(*p)->right;
    }
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, root);
}

// Searches by counter and number and then compares pointers, so the answer concerns this very
// entry. The caller holds wl_lock, as for the other tree helpers.
bool in_wl_tree(const ubi_wl_entry* e, const rb_root* root)
{
    rb_node* p = root->rb_node;
    while (p) {
        ubi_wl_entry* e1 = rb_entry(p, ubi_wl_entry, rb);
        if (e->pnum == e1->pnum)
            return e == e1;
        if (e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum))
            p = p->left;
        else
            p = p->right;
    }
    return false;
}

// Goes through all slots of the queue, since an entry does not record which one it is in.
bool in_pq(const ubi_device* ubi, const ubi_wl_entry* e)
{
    for (int i = 0; i < UBI_PROT_QUEUE_LEN; ++i)
        for (ubi_wl_entry& p : list_entries<&ubi_wl_entry::list>(const_cast<list_head*>(&ubi->pq[i])))
            if (&p == e)
                return true;
    return false;
}

void self_check_in_wl_tree(const ubi_device* ubi, const ubi_wl_entry* e, const rb_root* root)
{
    if (!ubi_dbg_chk_gen(ubi) || in_wl_tree(e, root))
        return;
    ubi_err(ubi, "self-check failed for PEB %d, EC %d, RB-tree %p ", e->pnum, e->ec, static_cast<const void*>(root));
    dump_stack();
}

void wl_tree_del(ubi_device* ubi, ubi_wl_entry* e, rb_root* root)
{
    self_check_in_wl_tree(ubi, e, root);
    rb_erase(&e->rb, root);
}

void prot_queue_add(ubi_device* ubi, ubi_wl_entry* e)
{
    // The slot just behind the head is the last to be served. With ten slots and the head at 3 the
    // entry goes into slot 2, and the tenth call of serve_prot_queue from now releases it. A head
    // at 0 wraps to the last slot.
    int pq_tail = ubi->pq_head - 1;
    if (pq_tail < 0)
        pq_tail = UBI_PROT_QUEUE_LEN - 1;
    list_add_tail(&e->list, &ubi->pq[pq_tail]);
}

// Returns the most worn entry whose counter is still below the lowest one plus diff. For counters
// 10, 40 and 90 and a diff of 50 the limit is 60 and the entry with 40 is chosen. The tree must
// not be empty.
ubi_wl_entry* find_wl_entry(ubi_device* ubi, rb_root* root, int diff)
{
    ubi_wl_entry* e = rb_entry(rb_first(root), ubi_wl_entry, rb);
    int max = e->ec + diff;
    rb_node* p = root->rb_node;
    while (p) {
        ubi_wl_entry* e1 = rb_entry(p, ubi_wl_entry, rb);
        if (e1->ec >= max) {
            p = p->left;
        } else {
            p = p->right;
            // Remembers the best match so far and looks further right for a more worn one. If none
            // is found, the first entry of the tree remains the answer.
            e = e1;
        }
    }
    return e;
}

// Chooses a PEB of medium wear for ordinary writes, so that the extremes are left for wear
// levelling. The tree must not be empty.
ubi_wl_entry* find_mean_wl_entry(ubi_device* ubi, rb_root* root)
{
    ubi_wl_entry* first = rb_entry(rb_first(root), ubi_wl_entry, rb);
    ubi_wl_entry* last = rb_entry(rb_last(root), ubi_wl_entry, rb);
    // While the counters lie close together, the root of the balanced tree is near enough to the
    // middle and costs no search.
    if (last->ec - first->ec < WL_FREE_MAX_DIFF)
        return rb_entry(root->rb_node, ubi_wl_entry, rb);
    return find_wl_entry(ubi, root, WL_FREE_MAX_DIFF / 2);
}

// Takes a strongly worn free PEB as the target of a move, because the data moved there comes from
// a PEB that is rarely erased. The limit in find_wl_entry keeps out PEBs far more worn than the
// least worn one. Returns null if nothing is free; the caller holds wl_lock.
ubi_wl_entry* get_peb_for_wl(ubi_device* ubi)
{
    if (!ubi->free.rb_node)
        return nullptr;
    ubi_wl_entry* e = find_wl_entry(ubi, &ubi->free, WL_FREE_MAX_DIFF);
    wl_tree_del(ubi, e, &ubi->free);
    ubi->free_count--;
    ubi_assert(ubi->free_count >= 0);
    return e;
}

// Takes the PEB out of the protection queue, or returns -ENODEV if it has no entry or is not
// queued. The queue is searched first because list_del on an entry held in a tree would corrupt
// memory.
int prot_queue_del(ubi_device* ubi, int pnum)
{
    ubi_wl_entry* e = ubi->lookuptbl[pnum];
    if (!e)
        return -ENODEV;
    if (!in_pq(ubi, e)) {
        if (ubi_dbg_chk_gen(ubi)) {
            ubi_err(ubi, "self-check failed for PEB %d, EC %d, Protect queue", e->pnum, e->ec);
            dump_stack();
        }
        return -ENODEV;
    }
    list_del(&e->list);
    return 0;
}

// Moves the entries of the head slot to the used tree and advances the head by one. __erase_worker
// calls it once per successful erasure, which makes erasures the clock of the queue.
void serve_prot_queue(ubi_device* ubi)
{
    int count = 0;
    for (;;) {
        ubi_wl_entry* e = nullptr;
        {
            // The lock is taken anew for each entry, so a long slot does not keep others off
            // wl_lock, and the reschedule below happens without it.
            spin_guard guard(&ubi->wl_lock);
            if (list_empty(&ubi->pq[ubi->pq_head])) {
                ubi->pq_head += 1;
                if (ubi->pq_head == UBI_PROT_QUEUE_LEN)
                    ubi->pq_head = 0;
                return;
            }
            e = list_first_entry(&ubi->pq[ubi->pq_head], ubi_wl_entry, list);
            list_del(&e->list);
            wl_tree_add(e, &ubi->used);
        }
        if (++count >= 34) {
            count = 0;
            cond_resched();
        }
    }
}

// Queues a job and wakes the background thread. It does not take work_sem, so it is for callers
// that already hold it.
void __schedule_ubi_work(ubi_device* ubi, ubi_work* wrk)
{
    spin_guard guard(&ubi->wl_lock);
    list_add_tail(&wrk->list, &ubi->works);
    ubi_assert(ubi->works_count >= 0);
    ubi->works_count += 1;
    if (ubi->thread_enabled && !ubi_dbg_is_bgt_disabled(ubi) && ubi->bgt_thread)
        wake_up_process(ubi->bgt_thread);
}

// For callers outside a job. Taking work_sem makes them wait while ubi_wl_flush or
// ubi_bitflip_check holds it for writing.
void schedule_ubi_work(ubi_device* ubi, ubi_work* wrk)
{
    rwsem_read_guard guard(&ubi->work_sem);
    __schedule_ubi_work(ubi, wrk);
}

void wl_entry_destroy(ubi_device* ubi, ubi_wl_entry* e)
{
    // The cleared slot tells ubi_wl_put_peb and ubi_wl_scrub_peb that the PEB is no longer
    // managed, and they then return 0. The table must therefore outlive the entries.
    ubi->lookuptbl[e->pnum] = nullptr;
    kmem_cache_free(ubi_wl_entry_slab, e);
}

int erase_worker(ubi_device* ubi, ubi_work* wl_wrk, int shutdown);
int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int shutdown);

// Queues the erasure of e, which must already be out of the trees and the queue, because from here
// the job owns it. If -ENOMEM is returned the caller still owns the entry. `nested` has to be set
// when work_sem is already held, since taking it again could deadlock.
int schedule_erase(ubi_device* ubi, ubi_wl_entry* e, int vol_id, int lnum, int torture, bool nested)
{
    ubi_assert(e);
    auto* wl_wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wl_wrk)
        return -ENOMEM;
    wl_wrk->func = erase_worker;
    wl_wrk->e = e;
    wl_wrk->vol_id = vol_id;
    wl_wrk->lnum = lnum;
    wl_wrk->torture = torture;
    if (nested)
        __schedule_ubi_work(ubi, wl_wrk);
    else
        schedule_ubi_work(ubi, wl_wrk);
    return 0;
}

// Queues a wear-levelling job if there is something to scrub or the wear gap is wide enough.
// Having nothing to do counts as success.
int ensure_wear_leveling(ubi_device* ubi, bool nested)
{
    ubi_work* wrk;
    {
        spin_guard guard(&ubi->wl_lock);
        // The flag allows one pending move job at a time. It is set under the lock before the job
        // exists, so two callers cannot both queue one.
        if (ubi->wl_scheduled)
            return 0;
        if (!ubi->scrub.rb_node) {
            if (!ubi->used.rb_node || !ubi->free.rb_node)
                return 0;
            // Compares the least worn used PEB with the free PEB that get_peb_for_wl would pick.
            // With a threshold of 100, counters 20 and 110 leave things alone, while 20 and 120
            // start a move.
            ubi_wl_entry* e1 = rb_entry(rb_first(&ubi->used), ubi_wl_entry, rb);
            ubi_wl_entry* e2 = find_wl_entry(ubi, &ubi->free, WL_FREE_MAX_DIFF);
            if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD))
                return 0;
        }
        ubi->wl_scheduled = 1;
    }
    wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wrk) {
        spin_guard guard(&ubi->wl_lock);
        // Without this reset no later call would queue a move again.
        ubi->wl_scheduled = 0;
        return -ENOMEM;
    }
    wrk->func = wear_leveling_worker;
    if (nested)
        __schedule_ubi_work(ubi, wrk);
    else
        schedule_ubi_work(ubi, wrk);
    return 0;
}

// The erase counter on flash may be at most one above the entry's (an
// erase whose header write was cut); a missing or unreadable header passes.
int self_check_ec(ubi_device* ubi, int pnum, int ec)
{
    if (!ubi_dbg_chk_gen(ubi))
        return 0;
    auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_alsize), GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    int err = ubi_io_read_ec_hdr(ubi, pnum, ec_hdr, 0);
    if (err && err != UBI_IO_FLIPS) {
        kfree(ec_hdr);
        return 0;
    }
    long long read_ec = static_cast<long long>(be64_to_cpu(ec_hdr->ec));
    kfree(ec_hdr);
    if (read_ec != ec && read_ec - ec > 1) {
        ubi_err(ubi, "self-check failed for PEB %d", pnum);
        ubi_err(ubi, "read EC is %lld, should be %d", read_ec, ec);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// Erases the PEB and writes its new erase counter. The entry's counter is changed after the header
// has been written, so memory does not run ahead of flash; e must be in no tree at that time.
int sync_erase(ubi_device* ubi, ubi_wl_entry* e, int* torture)
{
    int err = self_check_ec(ubi, e->pnum, e->ec);
    if (err)
        return -EINVAL;
    ubi_ec_hdr* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_alsize), GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    err = ubi_io_sync_erase(ubi, e->pnum, torture);
    if (err < 0)
        goto out_free;
    {
        // A result that is not negative is the amount to add: an EC of 100 and a result of 1 give
        // 101. The sum is made in 64 bits so that it can be compared with the limit before it is
        // narrowed to int.
        unsigned long long ec = u64(e->ec) + u64(err);
        if (ec > UBI_MAX_ERASECOUNTER) {
            ubi_err(ubi, "erase counter overflow at PEB %d, EC %llu", e->pnum, ec);
            err = -EINVAL;
            goto out_free;
        }
        ec_hdr->ec = cpu_to_be64(ec);
        err = ubi_io_write_ec_hdr(ubi, e->pnum, ec_hdr);
        if (err)
            goto out_free;
        e->ec = int(ec);
        spin_guard guard(&ubi->wl_lock);
        if (e->ec > ubi->max_ec)
            ubi->max_ec = e->ec;
    }
out_free:
    kfree(ec_hdr);
    return err;
}

// Erases one PEB and settles what becomes of its entry: on success it goes to the free tree, after
// a passing error it is queued again, and otherwise it is destroyed. On return the caller must no
// longer use the entry, whatever the result.
int __erase_worker(ubi_device* ubi, ubi_work* wl_wrk)
{
    ubi_wl_entry* e = wl_wrk->e;
    int pnum = e->pnum, vol_id = wl_wrk->vol_id, lnum = wl_wrk->lnum, err, available_consumed = 0;
    err = sync_erase(ubi, e, &wl_wrk->torture);
    if (!err) {
        {
            spin_guard guard(&ubi->wl_lock);
            wl_tree_add(e, &ubi->free);
            ubi->free_count++;
        }
        serve_prot_queue(ubi);
        return ensure_wear_leveling(ubi, true);
    }
    ubi_err(ubi, "failed to erase PEB %d, error %d", pnum, err);
    // These errors say nothing about the flash, so the erasure is tried again later. The error is
    // still returned, and the device turns read-only only if the new job cannot be allocated.
    if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
        int err1 = schedule_erase(ubi, e, vol_id, lnum, wl_wrk->torture, true);
        if (err1) {
            wl_entry_destroy(ubi, e);
            ubi_ro_mode(ubi);
            return err1;
        }
        return err;
    }
    wl_entry_destroy(ubi, e);
    // An error other than -EIO does not prove that the PEB is bad, so it is not marked, and the
    // device becomes read-only.
    if (err != -EIO) {
        ubi_ro_mode(ubi);
        return err;
    }
    // The PEB went bad.
    if (!ubi->bad_allowed) {
        ubi_err(ubi, "bad physical eraseblock %d detected", pnum);
        ubi_ro_mode(ubi);
        return err;
    }
    {
        spin_guard guard(&ubi->volumes_lock);
        // A bad PEB is replaced from the bad-block reserve. If that is empty, an available PEB is
        // claimed now, before volumes_lock is dropped for the I/O, so that nobody else can take
        // it.
        if (ubi->beb_rsvd_pebs == 0) {
            if (ubi->avail_pebs == 0) {
                ubi_err(ubi, "no reserved/available physical eraseblocks");
                ubi_ro_mode(ubi);
                return err;
            }
            ubi->avail_pebs -= 1;
            available_consumed = 1;
        }
    }
    ubi_msg(ubi, "mark PEB %d as bad", pnum);
    err = ubi_io_mark_bad(ubi, pnum);
    if (err) {
        if (available_consumed) {
            spin_guard guard(&ubi->volumes_lock);
            ubi->avail_pebs += 1;
        }
        ubi_ro_mode(ubi);
        return err;
    }
    {
        spin_guard guard(&ubi->volumes_lock);
        // The reserve may have been refilled while the lock was dropped. In that case the loss is
        // charged to it and the available PEB claimed above is given back.
        if (ubi->beb_rsvd_pebs > 0) {
            if (available_consumed) {
                ubi->avail_pebs += 1;
                available_consumed = 0;
            }
            ubi->beb_rsvd_pebs -= 1;
        }
        ubi->bad_peb_count += 1;
        ubi->good_peb_count -= 1;
        ubi_calculate_reserved(ubi);
    }
    if (available_consumed)
        ubi_warn(ubi, "no PEBs in the reserved pool, used an available PEB");
    else if (ubi->beb_rsvd_pebs)
        ubi_msg(ubi, "%d PEBs left in the reserve", ubi->beb_rsvd_pebs);
    else
        ubi_warn(ubi, "last PEB from the reserve was used");
    return 0;
}

// Job function for erasures; it frees the job. With shutdown set nothing is erased, and the entry,
// which is in no tree while its job is queued, is freed here.
int erase_worker(ubi_device* ubi, ubi_work* wl_wrk, int shutdown)
{
    if (shutdown) {
        wl_entry_destroy(ubi, wl_wrk->e);
        kfree(wl_wrk);
        return 0;
    }
    int ret = __erase_worker(ubi, wl_wrk);
    kfree(wl_wrk);
    return ret;
}

// Erases at once instead of queueing, with a job on the stack. If the erasure has to be repeated,
// __erase_worker allocates a new job, so the stack one is never queued.
int do_sync_erase_entry(ubi_device* ubi, ubi_wl_entry* e, int vol_id, int lnum, int torture)
{
    ubi_work wl_wrk = {};
    wl_wrk.e = e;
    wl_wrk.vol_id = vol_id;
    wl_wrk.lnum = lnum;
    wl_wrk.torture = torture;
    return __erase_worker(ubi, &wl_wrk);
}

// Picks the PEB to move (a scrub candidate first, else the least worn used
// one when the wear gap is wide enough) and a free target, and marks the
// move under way; false when there is nothing to move. The caller holds
// wl_lock.
bool wl_pick_move_locked(ubi_device* ubi, ubi_wl_entry** from, ubi_wl_entry** to, int* scrubbing)
{
    ubi_assert(!ubi->move_from && !ubi->move_to);
    ubi_assert(!ubi->move_to_put);
    if (!ubi->free.rb_node || (!ubi->used.rb_node && !ubi->scrub.rb_node))
        return false;
    ubi_wl_entry *e1, *e2;
    // Scrubbing goes first and needs no wear gap, because data in a PEB with bit flips should move
    // before it becomes unreadable.
    if (!ubi->scrub.rb_node) {
        e1 = rb_entry(rb_first(&ubi->used), ubi_wl_entry, rb);
        e2 = get_peb_for_wl(ubi);
        if (!e2)
            return false;
        if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD)) {
            // The gap is too small, so the target goes back and the count taken by get_peb_for_wl
            // is restored.
            wl_tree_add(e2, &ubi->free);
            ubi->free_count++;
            return false;
        }
        wl_tree_del(ubi, e1, &ubi->used);
    } else {
        *scrubbing = 1;
        e1 = rb_entry(rb_first(&ubi->scrub), ubi_wl_entry, rb);
        e2 = get_peb_for_wl(ubi);
        if (!e2)
            return false;
        wl_tree_del(ubi, e1, &ubi->scrub);
    }
    // The two entries are now in no tree. These pointers are how ubi_wl_put_peb, ubi_wl_scrub_peb
    // and ubi_bitflip_check recognise them until the move ends.
    ubi->move_from = e1;
    ubi->move_to = e2;
    *from = e1;
    *to = e2;
    return true;
}

// One wear-levelling move with `vidb` as the header buffer, which it frees;
// the caller holds fm_eba_sem for reading and move_mutex.
int wear_leveling_move(ubi_device* ubi, ubi_vid_buf* vidb)
{
    mutex_assert_held(&ubi->move_mutex);
    rwsem_assert_held(&ubi->fm_eba_sem);
    // These flags tell out_not_moved where the entries go. dst_leb_clean says that the target was
    // not written and can be reused without an erasure; torture is handed on to the erasure of the
    // target.
    int err, scrubbing = 0, torture = 0, protect = 0, erroneous = 0;
    int vol_id = -1, lnum = -1;
    ubi_wl_entry *e1 = nullptr, *e2 = nullptr;
    ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);
    int dst_leb_clean = 0;
    bool picked;
    {
        spin_guard lock(&ubi->wl_lock);
        picked = wl_pick_move_locked(ubi, &e1, &e2, &scrubbing);
        if (!picked)
            ubi->wl_scheduled = 0;
    }
    if (!picked) {
        ubi_free_vid_buf(vidb);
        return 0;
    }

    err = ubi_io_read_vid_hdr(ubi, e1->pnum, vidb, 0);
    if (err && err != UBI_IO_FLIPS) {
        dst_leb_clean = 1;
        if (err == UBI_IO_EMPTY) {
            // Taken by someone who has not written its header yet.
            protect = 1;
            goto out_not_moved;
        } else if (err == UBI_IO_EMPTY_FLIPS) {
            scrubbing = 1;
            goto out_not_moved;
        }
        ubi_err(ubi, "error %d while reading VID header from PEB %d", err, e1->pnum);
        goto out_error;
    }
    vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    lnum = int(be32_to_cpu(vid_hdr->lnum));
    // The copy runs without wl_lock, so the LEB may be unmapped or the target released meanwhile.
    // The result codes below tell a harmless collision from a fault of the source or of the
    // target.
    err = ubi_eba_copy_leb(ubi, e1->pnum, e2->pnum, vidb);
    if (err) {
        if (err == UBI_MOVE_CANCELLED) {
            protect = 1;
            dst_leb_clean = 1;
            goto out_not_moved;
        }
        if (err == UBI_MOVE_RETRY) {
            dst_leb_clean = 1;
            goto out_not_moved;
        }
        // The fault lies with the target. The source keeps its data and returns to its tree, while
        // the target is erased with torture set.
        if (err == UBI_MOVE_DST_FLIPS || err == UBI_MOVE_DST_WRITE_ERR || err == UBI_MOVE_DST_READ_ERR) {
            torture = 1;
            goto out_not_moved;
        }
        // The source cannot be read, so it is parked in the erroneous tree, where moves do not
        // pick it again, until ubi_wl_put_peb releases it. Once the count is above max_erroneous,
        // the error is treated as fatal.
        if (err == UBI_MOVE_SRC_READ_ERR) {
            if (ubi->erroneous_peb_count > ubi->max_erroneous) {
                ubi_err(ubi, "too many erroneous eraseblocks (%d)", ubi->erroneous_peb_count);
                goto out_error;
            }
            dst_leb_clean = 1;
            erroneous = 1;
            goto out_not_moved;
        }
        if (err < 0)
            goto out_error;
        ubi_assert(0);
    }
    if (scrubbing)
        ubi_msg(ubi, "scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", e1->pnum, vol_id, lnum, e2->pnum);
    ubi_free_vid_buf(vidb);
    {
        bool put_target;
        {
            spin_guard lock(&ubi->wl_lock);
            // ubi_wl_put_peb sets move_to_put when the target is released during the move. The
            // target then holds nothing of use and must not enter the used tree.
            put_target = ubi->move_to_put;
            if (!put_target)
                wl_tree_add(e2, &ubi->used);
            // The move state is cleared before the erasures below, because a successful erasure
            // calls ensure_wear_leveling, which would do nothing while wl_scheduled is set.
            ubi->move_from = ubi->move_to = nullptr;
            ubi->move_to_put = ubi->wl_scheduled = 0;
        }
        err = do_sync_erase_entry(ubi, e1, vol_id, lnum, 0);
        if (err) {
            // e2 is in no tree and no job refers to it, so it would be lost if it were not
            // destroyed here.
            if (put_target)
                wl_entry_destroy(ubi, e2);
            goto out_ro;
        }
        if (put_target) {
            // The target was released during the move: it is erased too.
            err = do_sync_erase_entry(ubi, e2, vol_id, lnum, 0);
            if (err)
                goto out_ro;
        }
    }
    return 0;

out_not_moved:
    // The source goes back to the tree its state calls for, and a clean
    // target back to the free tree.
    {
        spin_guard lock(&ubi->wl_lock);
        if (protect)
            prot_queue_add(ubi, e1);
        else if (erroneous) {
            wl_tree_add(e1, &ubi->erroneous);
            ubi->erroneous_peb_count += 1;
        } else if (scrubbing)
            wl_tree_add(e1, &ubi->scrub);
        else
            wl_tree_add(e1, &ubi->used);
        // A target that was written stays out of the trees for now; it is erased after the lock is
        // released.
        if (dst_leb_clean) {
            wl_tree_add(e2, &ubi->free);
            ubi->free_count++;
        }
        ubi_assert(!ubi->move_to_put);
        ubi->move_from = ubi->move_to = nullptr;
        ubi->wl_scheduled = 0;
    }
    ubi_free_vid_buf(vidb);
    if (dst_leb_clean) {
        // The erasure path checks for further moves by itself. With a clean target nothing is
        // erased, so the check is made here.
        ensure_wear_leveling(ubi, true);
    } else {
        err = do_sync_erase_entry(ubi, e2, vol_id, lnum, torture);
        if (err)
            goto out_ro;
    }
    return 0;

out_error:
    if (vol_id != -1)
        ubi_err(ubi, "error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, e1->pnum, vol_id, lnum, e2->pnum);
    else
        ubi_err(ubi, "error %d while moving PEB %d to PEB %d", err, e1->pnum, e2->pnum);
    {
        spin_guard lock(&ubi->wl_lock);
        // The pointers are cleared before the entries are destroyed, so no other task can find a
        // freed entry through the move state.
        ubi->move_from = ubi->move_to = nullptr;
        ubi->move_to_put = ubi->wl_scheduled = 0;
    }
    ubi_free_vid_buf(vidb);
    wl_entry_destroy(ubi, e1);
    wl_entry_destroy(ubi, e2);
out_ro:
    ubi_ro_mode(ubi);
    ubi_assert(err != 0);
    // err may hold one of the positive result codes, which callers must not see, so it becomes
    // -EIO.
    return err < 0 ? err : -EIO;
}

int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int shutdown)
{
    // The job carries no data for a move, so it is freed at once; the PEBs are chosen when the
    // move starts, from the trees as they are then.
    kfree(wrk);
    if (shutdown)
        return 0;
    ubi_vid_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb) {
        // No move was started: a later call may schedule one again.
        spin_lock(&ubi->wl_lock);
        ubi->wl_scheduled = 0;
        spin_unlock(&ubi->wl_lock);
        return -ENOMEM;
    }
    rwsem_read_guard eba(&ubi->fm_eba_sem);
    // move_mutex is held for the whole move. ubi_wl_put_peb waits on it when asked to release the
    // source.
    mutex_guard move(&ubi->move_mutex);
    return wear_leveling_move(ubi, vidb);
}

// Runs the oldest queued job, if there is one, and returns its result. An empty queue counts as
// success.
int do_work(ubi_device* ubi)
{
    cond_resched();
    // Held until the job has finished. ubi_wl_flush takes work_sem for writing at its end and
    // thereby waits for jobs that have already left the list.
    rwsem_read_guard guard(&ubi->work_sem);
    ubi_work* wrk;
    {
        spin_guard g(&ubi->wl_lock);
        if (list_empty(&ubi->works))
            return 0;
        wrk = list_first_entry(&ubi->works, ubi_work, list);
        list_del(&wrk->list);
        ubi->works_count -= 1;
        ubi_assert(ubi->works_count >= 0);
    }
    int err = wrk->func(ubi, wrk, 0);
    if (err)
        ubi_err(ubi, "work failed with error code %d", err);
    return err;
}

// Discards the queued jobs without running them; the job functions free their memory when called
// with shutdown set. The list is walked without wl_lock, so no other task may be using it any
// more.
void shutdown_work(ubi_device* ubi)
{
    while (!list_empty(&ubi->works)) {
        ubi_work* wrk = list_first_entry(&ubi->works, ubi_work, list);
        list_del(&wrk->list);
        wrk->func(ubi, wrk, 1);
        ubi->works_count -= 1;
        ubi_assert(ubi->works_count >= 0);
    }
}

// Frees a whole tree from the leaves up without recursion or rebalancing: it descends to a leaf,
// unhooks it from its parent, frees it and goes on from the parent.
void tree_destroy(ubi_device* ubi, rb_root* root)
{
    rb_node* rb = root->rb_node;
    while (rb) {
        if (rb->left) {
            rb = rb->left;
        } else if (rb->right) {
            rb = rb->right;
        } else {
            ubi_wl_entry* e = rb_entry(rb, ubi_wl_entry, rb);
            // The parent has to be read before the entry is freed, because the node is part of the
            // entry.
            rb = rb_parent(rb);
            if (rb) {
                if (rb->left == &e->rb)
                    rb->left = nullptr;
                else
                    rb->right = nullptr;
            }
            wl_entry_destroy(ubi, e);
        }
    }
    *root = RB_ROOT;
}

void protection_queue_destroy(ubi_device* ubi)
{
    for (int i = 0; i < UBI_PROT_QUEUE_LEN; ++i) {
        list_head *pos, *n;
        list_for_each_safe(pos, n, &ubi->pq[i])
        {
            list_del(pos);
            wl_entry_destroy(ubi, list_entry(pos, ubi_wl_entry, list));
        }
    }
}

// Creates the entry for a PEB and enters it in the lookup table. The caller must still put it in a
// tree or give it to a job; the slot should be empty, or the entry there would be lost.
ubi_wl_entry* new_entry(ubi_device* ubi, int pnum, int ec)
{
    auto* e = static_cast<ubi_wl_entry*>(kmem_cache_alloc(ubi_wl_entry_slab, GFP_KERNEL));
    if (!e)
        return nullptr;
    e->pnum = pnum;
    e->ec = ec;
    ubi->lookuptbl[pnum] = e;
    return e;
}

}  // namespace

// Hands out a free PEB and returns its number or a negative error. On return fm_eba_sem is held
// for reading, after errors too, so the caller has to release it.
int ubi_wl_get_peb(ubi_device* ubi)
{
    int err;
    ubi_wl_entry* e;
again:
    down_read(&ubi->fm_eba_sem);
    spin_lock(&ubi->wl_lock);
    if (!ubi->free.rb_node) {
        // With nothing free and no job queued there is no erasure to wait for, so the device is
        // full. Otherwise one job is run right here and the search starts over.
        if (ubi->works_count == 0) {
            ubi_err(ubi, "no free eraseblocks");
            ubi_assert(list_empty(&ubi->works));
            spin_unlock(&ubi->wl_lock);
            return -ENOSPC;
        }
        spin_unlock(&ubi->wl_lock);
        err = do_work(ubi);
        if (err)
            return err;
        // Released before the jump back, because the semaphore is taken again at the top.
        up_read(&ubi->fm_eba_sem);
        goto again;
    }
    e = find_mean_wl_entry(ubi, &ubi->free);
    wl_tree_del(ubi, e, &ubi->free);
    ubi->free_count--;
    // Protected in the same locked section that removed it from the free tree, so the entry is
    // never seen outside both.
    prot_queue_add(ubi, e);
    spin_unlock(&ubi->wl_lock);
    if (ubi_dbg_chk_io(ubi)) {
        err = ubi_self_check_all_ff(ubi, e->pnum, ubi->vid_hdr_aloffset, ubi->peb_size - ubi->vid_hdr_aloffset);
        if (err) {
            ubi_err(ubi, "new PEB %d does not contain all 0xFF bytes", e->pnum);
            return err;
        }
    }
    return e->pnum;
}

// Gives a PEB back: takes its entry from wherever it is and queues the erasure. The entry must be
// out of its tree before that, or a move could pick it while it is being erased.
int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture)
{
    int err;
    ubi_wl_entry* e;
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    rwsem_read_guard protect(&ubi->fm_protect);
    for (;;) {
        {
            spin_guard lock(&ubi->wl_lock);
            e = ubi->lookuptbl[pnum];
            // Dropped after an I/O error.
            if (!e)
                return 0;
            if (e != ubi->move_from) {
                // The target cannot be pulled out of a running move. The flag makes
                // wear_leveling_move erase it when the copy is done, so nothing more is needed
                // here.
                if (e == ubi->move_to) {
                    ubi_assert(!ubi->move_to_put);
                    ubi->move_to_put = 1;
                    return 0;
                } else if (in_wl_tree(e, &ubi->used)) {
                    wl_tree_del(ubi, e, &ubi->used);
                } else if (in_wl_tree(e, &ubi->scrub)) {
                    wl_tree_del(ubi, e, &ubi->scrub);
                } else if (in_wl_tree(e, &ubi->erroneous)) {
                    wl_tree_del(ubi, e, &ubi->erroneous);
                    ubi->erroneous_peb_count -= 1;
                    ubi_assert(ubi->erroneous_peb_count >= 0);
                    // The PEB had read errors, so its erasure is done with torture set whatever
                    // the caller asked for.
                    torture = 1;
                } else {
                    err = prot_queue_del(ubi, e->pnum);
                    if (err) {
                        ubi_err(ubi, "PEB %d not found", pnum);
                        ubi_ro_mode(ubi);
                        return err;
                    }
                }
                break;
            }
        }
        // The source of a move in progress: wait for the move to end.
        mutex_guard guard(&ubi->move_mutex);
    }
    err = schedule_erase(ubi, e, vol_id, lnum, torture, false);
    if (err) {
        spin_guard guard(&ubi->wl_lock);
        // The job could not be allocated. The entry still belongs to this method and goes to the
        // used tree so that it is not lost.
        wl_tree_add(e, &ubi->used);
    }
    return err;
}

// Files a PEB with bit flips in the scrub tree, from where a move carries its data elsewhere. It
// returns 0 without doing anything when the PEB has no entry, is already being moved away or is
// already in the scrub or erroneous tree.
int ubi_wl_scrub_peb(ubi_device* ubi, int pnum)
{
    ubi_msg(ubi, "schedule PEB %d for scrubbing", pnum);
    for (;;) {
        {
            spin_guard lock(&ubi->wl_lock);
            ubi_wl_entry* e = ubi->lookuptbl[pnum];
            if (!e || e == ubi->move_from || in_wl_tree(e, &ubi->scrub) || in_wl_tree(e, &ubi->erroneous))
                return 0;
            // The target of a move in progress: wait for the move to end.
            if (e != ubi->move_to) {
                // A PEB that is still protected is taken from the queue as well; bit flips matter
                // more than the delay for fresh data.
                if (in_wl_tree(e, &ubi->used)) {
                    wl_tree_del(ubi, e, &ubi->used);
                } else if (prot_queue_del(ubi, pnum)) {
                    ubi_err(ubi, "PEB %d not found", pnum);
                    ubi_ro_mode(ubi);
                    return -ENODEV;
                }
                wl_tree_add(e, &ubi->scrub);
                break;
            }
        }
        cond_resched();
    }
    return ensure_wear_leveling(ubi, false);
}

// Runs the queued jobs for one LEB, one volume or, with UBI_ALL, all of them. It stops at the
// first error, and the remaining jobs then stay queued.
int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum)
{
    int err = 0;
    bool found = true;
    while (found) {
        found = false;
        // Taken anew for each pass and released at its end, so it is no longer held when the write
        // lock is requested below.
        rwsem_read_guard guard(&ubi->work_sem);
        ubi_work* wrk = nullptr;
        {
            spin_guard g(&ubi->wl_lock);
            for (ubi_work& w : list_entries<&ubi_work::list>(&ubi->works)) {
                if ((vol_id == UBI_ALL || w.vol_id == vol_id) && (lnum == UBI_ALL || w.lnum == lnum)) {
                    list_del(&w.list);
                    ubi->works_count -= 1;
                    ubi_assert(ubi->works_count >= 0);
                    wrk = &w;
                    // One job is taken per pass because it must run without wl_lock, and by the
                    // time it ends the list may have changed. The search therefore starts again
                    // from the front.
                    break;
                }
            }
        }
        if (wrk) {
            found = true;
            err = wrk->func(ubi, wrk, 0);
            if (err)
                return err;
        }
    }
    // Wait for works other tasks are running.
    rwsem_write_guard guard(&ubi->work_sem);
    return err;
}

// Reads a PEB to look for bit flips, or skips the read when force is set, and then has the PEB
// scrubbed or erased. Without force, -EUCLEAN reports that flips were found and dealt with; -EBUSY
// means that it is being moved or is already marked.
int ubi_bitflip_check(ubi_device* ubi, int pnum, int force)
{
    int err = 0;
    ubi_wl_entry* e;
    if (pnum < 0 || pnum >= ubi->peb_count)
        return -EINVAL;
    // Held for writing, this keeps jobs from running during the check. It is also why the calls
    // further down use nested mode.
    rwsem_write_guard works(&ubi->work_sem);
    // Looks up the entry and refuses the states in which it must be left alone. Call it with
    // wl_lock held; it sets e.
    auto locate = [&]() -> int {
        e = ubi->lookuptbl[pnum];
        if (!e)
            return -ENOENT;
        if (ubi->move_from == e || ubi->move_to == e || in_wl_tree(e, &ubi->scrub) ||
            in_wl_tree(e, &ubi->erroneous))
            return -EBUSY;
        return 0;
    };
    {
        spin_guard g(&ubi->wl_lock);
        err = locate();
    }
    if (err)
        return err;
    if (!force) {
        mutex_guard guard(&ubi->buf_mutex);
        err = ubi_io_read(ubi, ubi->peb_buf, pnum, 0, ubi->peb_size);
    }
    if (force || err == UBI_IO_FLIPS) {
        // Where the entry went decides what runs once the lock is dropped.
        enum class filed {
            scrub,
            erase,
            busy
        };
        filed step = filed::busy;
        {
            spin_guard g(&ubi->wl_lock);
            // Looked up again because wl_lock was dropped for the read, during which the PEB may
            // have been handed out or released.
            err = locate();
            if (err)
                return err;
            if (in_pq(ubi, e) || in_wl_tree(e, &ubi->used)) {
                if (in_pq(ubi, e))
                    prot_queue_del(ubi, e->pnum);
                else
                    wl_tree_del(ubi, e, &ubi->used);
                wl_tree_add(e, &ubi->scrub);
                step = filed::scrub;
            } else if (in_wl_tree(e, &ubi->free)) {
                // A free PEB holds no data to move, so it is simply erased again, with torture set
                // if the read itself showed the flips.
                wl_tree_del(ubi, e, &ubi->free);
                ubi->free_count--;
                step = filed::erase;
            }
        }
        switch (step) {
        case filed::scrub: err = ensure_wear_leveling(ubi, true); break;
        case filed::erase: err = schedule_erase(ubi, e, UBI_UNKNOWN, UBI_UNKNOWN, force ? 0 : 1, true); break;
        // The entry is in none of the places searched, for instance because its erasure is queued
        // or about to be. The caller may try again later.
        case filed::busy: err = -EAGAIN; break;
        }
        if (!err && !force)
            err = -EUCLEAN;
    } else {
        err = 0;
    }
    return err;
}

// Body of the background thread: runs queued jobs until it is told to stop, and sleeps while the
// list is empty, the device is read-only or the thread is disabled.
int ubi_thread(void* u)
{
    int failures = 0;
    auto* ubi = static_cast<ubi_device*>(u);
    ubi_msg(ubi, "background thread \"%s\" started, PID %d", ubi->bgt_name, current->pid);
    for (;;) {
        if (kthread_should_stop())
            break;
        bool idle;
        {
            spin_guard lock(&ubi->wl_lock);
            idle = list_empty(&ubi->works) || ubi->ro_mode || !ubi->thread_enabled || ubi_dbg_is_bgt_disabled(ubi);
            // Marked sleeping under the lock: a work queued after the check
            // wakes the thread.
            if (idle)
                set_current_state(TASK_INTERRUPTIBLE);
        }
        if (idle) {
            // Tested again after the state was set to sleeping, so a stop request that came in
            // between is not slept through.
            if (kthread_should_stop()) {
                set_current_state(TASK_RUNNING);
                break;
            }
            schedule();
            continue;
        }
        int err = do_work(ubi);
        if (err) {
            ubi_err(ubi, "%s: work failed with error code %d", ubi->bgt_name, err);
            // Errors in a row suggest a lasting fault, so the device becomes read-only and the
            // thread disables itself. One success resets the count, so occasional failures do not
            // add up.
            if (failures++ > WL_MAX_FAILURES) {
                ubi_msg(ubi, "%s: %d consecutive failures", ubi->bgt_name, WL_MAX_FAILURES);
                ubi_ro_mode(ubi);
                ubi->thread_enabled = 0;
                continue;
            }
        } else {
            failures = 0;
        }
        cond_resched();
    }
    ubi->thread_enabled = 0;
    return 0;
}

// Builds the wear-levelling state from the scan results: entries and trees, the protection queue
// and the first jobs. It needs the avail_pebs left over by ubi_read_volume_table, from which it
// takes its own reserve. On failure all that was built is released.
int ubi_wl_init(ubi_device* ubi, ubi_attach_state* ai)
{
    int err, i, found_pebs = 0;
    ubi_wl_entry* e;
    ubi->used = ubi->erroneous = ubi->free = ubi->scrub = RB_ROOT;
    mutex_init(&ubi->move_mutex);
    __init_rwsem(&ubi->work_sem, "&ubi->work_sem", nullptr);
    ubi->max_ec = ai->max_ec;
    INIT_LIST_HEAD(&ubi->works);
    snprintf(ubi->bgt_name, sizeof(ubi->bgt_name), "ubi_bgt%dd", ubi->ubi_num);
    err = -ENOMEM;
    // Guards the size of the table allocated next against overflow of the multiplication.
    if (size_t(ubi->peb_count) > SIZE_MAX / sizeof(ubi_wl_entry*))
        return -ENOMEM;
    ubi->lookuptbl = static_cast<ubi_wl_entry**>(kcalloc(size_t(ubi->peb_count), sizeof(ubi_wl_entry*), GFP_KERNEL));
    if (!ubi->lookuptbl)
        return err;
    for (i = 0; i < UBI_PROT_QUEUE_LEN; i++)
        INIT_LIST_HEAD(&ubi->pq[i]);
    ubi->pq_head = 0;
    ubi->free_count = 0;

    // PEBs to be erased are only queued at this point and go into no tree; their jobs own the
    // entries.
    for (ubi_attach_eb& aeb : list_entries<&ubi_attach_eb::list>(&ai->erase)) {
        cond_resched();
        e = new_entry(ubi, aeb.pnum, aeb.ec);
        if (!e)
            goto out_free;
        if (schedule_erase(ubi, e, aeb.vol_id, aeb.lnum, 0, false)) {
            wl_entry_destroy(ubi, e);
            goto out_free;
        }
        found_pebs++;
    }
    for (ubi_attach_eb& aeb : list_entries<&ubi_attach_eb::list>(&ai->free)) {
        cond_resched();
        e = new_entry(ubi, aeb.pnum, aeb.ec);
        if (!e)
            goto out_free;
        ubi_assert(e->ec >= 0);
        wl_tree_add(e, &ubi->free);
        ubi->free_count++;
        found_pebs++;
    }
    for (rb_node* n = rb_first(&ai->volumes); n; n = rb_next(n)) {
        ubi_attach_vol* av = rb_entry(n, ubi_attach_vol, rb);
        for (rb_node* m = rb_first(&av->root); m; m = rb_next(m)) {
            ubi_attach_eb* aeb = rb_entry(m, ubi_attach_eb, rb);
            cond_resched();
            e = new_entry(ubi, aeb->pnum, aeb->ec);
            if (!e)
                goto out_free;
            wl_tree_add(e, aeb->scrub ? &ubi->scrub : &ubi->used);
            found_pebs++;
        }
    }
    for (ubi_attach_eb& aeb : list_entries<&ubi_attach_eb::list>(&ai->fastmap)) {
        cond_resched();
        // A PEB that got its entry in one of the loops above is skipped, so it is neither entered
        // twice nor counted twice.
        if (ubi->lookuptbl[aeb.pnum])
            continue;
        e = new_entry(ubi, aeb.pnum, aeb.ec);
        if (!e)
            goto out_free;
        if (aeb.vol_id == UBI_FM_SB_VOLUME_ID) {
            // Erased now, so that a later attach does not find it again.
            err = do_sync_erase_entry(ubi, e, aeb.vol_id, aeb.lnum, 0);
            if (err)
                goto out_free;
        } else if (schedule_erase(ubi, e, aeb.vol_id, aeb.lnum, 0, false)) {
            wl_entry_destroy(ubi, e);
            err = -ENOMEM;
            goto out_free;
        }
        found_pebs++;
    }
    // PEBs that the scan counted as corrupted or alien get no entry here; the rest of the good
    // ones must have been counted exactly once.
    ubi_assert(ubi->good_peb_count - ai->corr_count - ai->alien_count == found_pebs);
    if (ubi->avail_pebs < WL_RESERVED_PEBS) {
        ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs, WL_RESERVED_PEBS);
        if (ubi->corr_peb_count)
            ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
        err = -ENOSPC;
        goto out_free;
    }
    // Set aside for wear levelling, so that volumes cannot take the last free PEBs a move or an
    // erasure needs.
    ubi->avail_pebs -= WL_RESERVED_PEBS;
    ubi->rsvd_pebs += WL_RESERVED_PEBS;
    err = ensure_wear_leveling(ubi, false);
    if (err)
        goto out_free;
    return 0;

out_free:
    // Some jumps come here with err still 0, for example when new_entry fails after a fastmap PEB
    // was erased without error. Those are allocation failures.
    if (err == 0 || err > 0)
        err = -ENOMEM;
    shutdown_work(ubi);
    protection_queue_destroy(ubi);
    tree_destroy(ubi, &ubi->used);
    tree_destroy(ubi, &ubi->free);
    tree_destroy(ubi, &ubi->scrub);
    kfree(ubi->lookuptbl);
    ubi->lookuptbl = nullptr;
    return err;
}

// Releases the jobs and entries that remain. The background thread must have ended before, since
// the lists and trees are taken apart without wl_lock.
void ubi_wl_close(ubi_device* ubi)
{
    shutdown_work(ubi);
    protection_queue_destroy(ubi);
    tree_destroy(ubi, &ubi->used);
    tree_destroy(ubi, &ubi->erroneous);
    tree_destroy(ubi, &ubi->free);
    tree_destroy(ubi, &ubi->scrub);
    // Freed last, because destroying an entry clears its slot in this table.
    kfree(ubi->lookuptbl);
    ubi->lookuptbl = nullptr;
}

}  // namespace orvek
