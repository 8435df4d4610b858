// The commit: its state, how it is requested, run and waited for, the order
// of its steps, and the per-mount background thread that runs background
// commits and writes out write-buffers whose timers expired.
//
// A commit writes the dirty index, the dirty LEB properties and the orphan
// area, then a master node that points at all of them, and moves the log
// tail. Its start phase runs with commit_sem held exclusively, so the
// journal, the tree and the LEB properties are frozen at one point; the end
// phase writes copy-on-write snapshots while journal writers run again.
#include <orvek/errno.h>
#include <orvek/kthread.h>
#include <orvek/sched/core.h>
#include <orvek/wait.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// Wakes the background thread, once per batch of requests.
void wake_bgt(ubifs_info* c)
{
    if (c->bgt && !c->need_bgt) {
        c->need_bgt = 1;
        wake_up_process(c->bgt);
    }
}

bool commit_running(const ubifs_info* c)
{
    int st = READ_ONCE(c->cmt_state);
    return st == COMMIT_BG_RUNNING || st == COMMIT_FG_RUNNING;
}

// Whether anything waits to be committed.
bool nothing_to_commit(ubifs_info* c)
{
    // A mount or a switch to read-write commits even when nothing is dirty:
    // it writes the master node the recovery or the replay prepared.
    if (c->mounting || c->remounting_rw)
        return false;
    if (c->zroot.znode && ubifs_zn_dirty(c->zroot.znode))
        return false;
    if (c->lpt_root && test_bit(DIRTY_CNODE, &c->lpt_root->flags))
        return false;
    ubifs_assert(c, atomic_read(&c->dirty_zn_cnt) == 0);
    ubifs_assert(c, c->dirty_pn_cnt == 0);
    ubifs_assert(c, c->dirty_nn_cnt == 0);
    return true;
}

void commit_done(ubifs_info* c, int state)
{
    c->cmt_state = state;
    wake_up(&c->cmt_wq);
}

// The commit itself, entered with commit_sem held exclusively and the state
// set to a running one; it releases commit_sem.
int do_commit(ubifs_info* c)
{
    int err, new_ltail_lnum = 0, old_ltail_lnum, i;
    ubifs_zbranch zroot;
    ubifs_lp_stats lst;
    bool holding = true;

    ubifs_assert(c, rwsem_is_write_locked(&c->commit_sem));
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error) {
        err = -EROFS;
        goto out_up;
    }
    if (nothing_to_commit(c)) {
        up_write(&c->commit_sem);
        commit_done(c, COMMIT_IDLE);
        return 0;
    }

    // The write-buffers go out first: the commit-start node must follow
    // every node the journal wrote before it.
    for (i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
        {
            mutex_guard guard(&wbuf->io_mutex);
            err = ubifs_wbuf_sync_nolock(wbuf);
        }
        if (err)
            goto out_up;
    }

    c->cmt_no += 1;
    err = ubifs_gc_start_commit(c);
    if (err)
        goto out_up;
    err = dbg_check_lprops(c);
    if (err)
        goto out_up;
    err = ubifs_log_start_commit(c, &new_ltail_lnum);
    if (err)
        goto out_up;
    err = ubifs_tnc_start_commit(c, &zroot);
    if (err)
        goto out_up;
    err = ubifs_lpt_start_commit(c);
    if (err)
        goto out_up;
    err = ubifs_orphan_start_commit(c);
    if (err)
        goto out_up;
    ubifs_get_lp_stats(c, &lst);

    up_write(&c->commit_sem);
    holding = false;

    err = ubifs_tnc_end_commit(c);
    if (err)
        goto out;
    err = ubifs_lpt_end_commit(c);
    if (err)
        goto out;
    err = ubifs_orphan_end_commit(c);
    if (err)
        goto out;
    err = dbg_check_old_index(c, &zroot);
    if (err)
        goto out;

    {
        ubifs_mst_node* mst = c->mst_node;
        mst->cmt_no = cpu_to_le64(c->cmt_no);
        mst->log_lnum = cpu_to_le32(u32(new_ltail_lnum));
        mst->root_lnum = cpu_to_le32(u32(zroot.lnum));
        mst->root_offs = cpu_to_le32(u32(zroot.offs));
        mst->root_len = cpu_to_le32(u32(zroot.len));
        mst->ihead_lnum = cpu_to_le32(u32(c->ihead_lnum));
        mst->ihead_offs = cpu_to_le32(u32(c->ihead_offs));
        mst->index_size = cpu_to_le64(u64(c->bi.old_idx_sz));
        mst->lpt_lnum = cpu_to_le32(u32(c->lpt_lnum));
        mst->lpt_offs = cpu_to_le32(u32(c->lpt_offs));
        mst->nhead_lnum = cpu_to_le32(u32(c->nhead_lnum));
        mst->nhead_offs = cpu_to_le32(u32(c->nhead_offs));
        mst->ltab_lnum = cpu_to_le32(u32(c->ltab_lnum));
        mst->ltab_offs = cpu_to_le32(u32(c->ltab_offs));
        mst->lsave_lnum = cpu_to_le32(u32(c->lsave_lnum));
        mst->lsave_offs = cpu_to_le32(u32(c->lsave_offs));
        mst->lscan_lnum = cpu_to_le32(u32(c->lscan_lnum));
        mst->empty_lebs = cpu_to_le32(u32(lst.empty_lebs));
        mst->idx_lebs = cpu_to_le32(u32(lst.idx_lebs));
        mst->total_free = cpu_to_le64(u64(lst.total_free));
        mst->total_dirty = cpu_to_le64(u64(lst.total_dirty));
        mst->total_used = cpu_to_le64(u64(lst.total_used));
        mst->total_dead = cpu_to_le64(u64(lst.total_dead));
        mst->total_dark = cpu_to_le64(u64(lst.total_dark));
        u32 flags = le32_to_cpu(mst->flags);
        if (c->no_orphs)
            flags |= MST_NO_ORPHANS;
        else
            flags &= ~MST_NO_ORPHANS;
        mst->flags = cpu_to_le32(flags);
    }

    old_ltail_lnum = c->ltail_lnum;
    err = ubifs_log_end_commit(c, new_ltail_lnum);
    if (err)
        goto out;
    err = ubifs_log_post_commit(c, old_ltail_lnum);
    if (err)
        goto out;
    err = ubifs_gc_end_commit(c);
    if (err)
        goto out;
    err = ubifs_lpt_post_commit(c);
    if (err)
        goto out;

    commit_done(c, COMMIT_IDLE);
    return 0;

out_up:
    if (holding)
        up_write(&c->commit_sem);
out:
    ubifs_err(c, "commit failed, error %d", err);
    commit_done(c, COMMIT_BROKEN);
    ubifs_ro_mode(c, err);
    return err;
}

// Sleeps until the running commit ends.
void wait_for_commit(ubifs_info* c) { wait_event(c->cmt_wq, !commit_running(c)); }

// The background thread's commit: runs only when one is wanted or needed.
void run_bg_commit(ubifs_info* c)
{
    int st = c->cmt_state;
    if (st != COMMIT_BG_WANTED && st != COMMIT_NEEDED)
        return;
    down_write(&c->commit_sem);
    if (c->cmt_state == COMMIT_NEEDED)
        c->cmt_state = COMMIT_FG_RUNNING;
    else if (c->cmt_state == COMMIT_BG_WANTED)
        c->cmt_state = COMMIT_BG_RUNNING;
    else {
        up_write(&c->commit_sem);
        return;
    }
    // A failure has already made the state broken.
    do_commit(c);
}

}  // namespace

void ubifs_commit_init_info(ubifs_info* c)
{
    init_waitqueue_head(&c->cmt_wq);
    spin_lock_init(&c->orphan_lock);
    c->orphan_tree = rb_root{nullptr};
    INIT_LIST_HEAD(&c->orphan_list);
    INIT_LIST_HEAD(&c->orphan_new_list);
}

void ubifs_commit_required(ubifs_info* c)
{
    switch (c->cmt_state) {
    case COMMIT_IDLE:
    case COMMIT_BG_WANTED:
        c->cmt_state = COMMIT_NEEDED;
        break;
    case COMMIT_BG_RUNNING:
        c->cmt_state = COMMIT_FG_RUNNING;
        break;
    default:
        break;
    }
}

void ubifs_request_bg_commit(ubifs_info* c)
{
    if (c->cmt_state != COMMIT_IDLE)
        return;
    c->cmt_state = COMMIT_BG_WANTED;
    wake_bgt(c);
}

int ubifs_gc_should_commit(ubifs_info* c)
{
    if (c->cmt_state == COMMIT_BG_WANTED) {
        c->cmt_state = COMMIT_NEEDED;
        return 1;
    }
    return c->cmt_state == COMMIT_NEEDED;
}

int ubifs_run_commit(ubifs_info* c)
{
    if (c->cmt_state == COMMIT_BROKEN)
        return -EROFS;
    if (c->cmt_state == COMMIT_BG_RUNNING)
        c->cmt_state = COMMIT_FG_RUNNING;
    if (c->cmt_state == COMMIT_FG_RUNNING) {
        wait_for_commit(c);
        return 0;
    }

    down_write(&c->commit_sem);
    // The state may have changed while this task slept on the semaphore.
    if (c->cmt_state == COMMIT_BROKEN) {
        up_write(&c->commit_sem);
        return -EROFS;
    }
    if (commit_running(c)) {
        c->cmt_state = COMMIT_FG_RUNNING;
        up_write(&c->commit_sem);
        wait_for_commit(c);
        return 0;
    }
    c->cmt_state = COMMIT_FG_RUNNING;
    return do_commit(c);
}

int ubifs_bg_thread(void* info)
{
    auto c = static_cast<ubifs_info*>(info);
    ubifs_msg(c, "background thread \"%s\" started, PID %d", c->bgt_name, current->pid);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!c->need_bgt) {
            if (kthread_should_stop())
                break;
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        c->need_bgt = 0;

        int err = ubifs_bg_wbufs_sync(c);
        if (err)
            ubifs_ro_mode(c, err);
        run_bg_commit(c);
        cond_resched();
    }
    __set_current_state(TASK_RUNNING);
    ubifs_msg(c, "background thread \"%s\" stops", c->bgt_name);
    return 0;
}

}  // namespace orvek
