// The journal's space reservation and head writes: every change reaches the
// flash as one node group written through a journal head, between a
// reservation (commit_sem shared, the head's I/O mutex) and the tree update.
// A reservation that finds no room runs garbage collection, and commits
// when that asks for it.
#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/rwsem.h>
#include <orvek/stacktrace.h>

#include "ubifs.h"

namespace orvek {

namespace {

// The most commits one reservation runs before it gives up.
constexpr int MAX_COMMIT_RETRIES = 128;
// Past this many commits a reservation warns.
constexpr int COMMIT_RETRIES_WARN = 32;

// Finds a LEB for the head and makes it the head's bud; 0 with the head's
// I/O mutex held, or an error with it released.
int reserve_space(ubifs_info* c, int jhead, int len)
{
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
    int err = 0, err1, retries = 0, avail, lnum, offs, squeeze = jhead == BASEHD;

again:
    mutex_lock(&wbuf->io_mutex);
    if (c->ro_error) {
        err = -EROFS;
        goto out_unlock;
    }
    avail = c->leb_size - wbuf->offs - wbuf->used;
    if (wbuf->lnum != -1 && avail >= len)
        return 0;

    lnum = ubifs_find_free_space(c, len, &offs, squeeze);
    if (lnum >= 0)
        goto out;
    err = lnum;
    if (err != -ENOSPC)
        goto out_unlock;

    // Garbage collection takes the head's mutex itself.
    mutex_unlock(&wbuf->io_mutex);
    lnum = ubifs_garbage_collect(c, 0);
    if (lnum < 0) {
        err = lnum;
        if (err != -ENOSPC)
            return err;
        if (retries++ < 2)
            goto again;
        return err;
    }
    mutex_lock(&wbuf->io_mutex);
    // Another writer may have made room meanwhile.
    avail = c->leb_size - wbuf->offs - wbuf->used;
    if (wbuf->lnum != -1 && avail >= len) {
        err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            goto out_unlock;
        return 0;
    }
    offs = 0;

out:
    // The old LEB is complete on flash before the new bud is logged.
    err = ubifs_wbuf_sync_nolock(wbuf);
    if (err)
        goto out_return;
    err = ubifs_add_bud_to_log(c, jhead, lnum, offs);
    if (err)
        goto out_return;
    err = ubifs_wbuf_seek_nolock(wbuf, lnum, offs);
    if (err)
        goto out_unlock;
    return 0;

out_unlock:
    mutex_unlock(&wbuf->io_mutex);
    return err;

out_return:
    err1 = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    if (err1 && err == -EAGAIN)
        err = err1;
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

}  // namespace

int make_reservation(ubifs_info* c, int jhead, int len)
{
    int err, cmt_retries = 0, nospc_retries = 0;
again:
    down_read(&c->commit_sem);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    err = reserve_space(c, jhead, len);
    if (!err)
        return 0;
    up_read(&c->commit_sem);

    if (err == -ENOSPC) {
        // A commit may turn dirty index LEBs and freeable LEBs into free
        // ones: twice, then the lack of space is final.
        if (nospc_retries++ < 2)
            err = -EAGAIN;
    }
    if (err != -EAGAIN)
        goto out;
    if (cmt_retries > MAX_COMMIT_RETRIES) {
        ubifs_err(c, "stuck in space allocation");
        err = -ENOSPC;
        goto out;
    } else if (cmt_retries > COMMIT_RETRIES_WARN) {
        ubifs_warn(c, "too many space allocation re-tries (%d)", cmt_retries);
    }
    err = ubifs_run_commit(c);
    if (err)
        return err;
    cmt_retries += 1;
    goto again;

out:
    ubifs_err(c, "cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
    if (err == -ENOSPC) {
        // What the space accounting says, for the report.
        down_write(&c->commit_sem);
        dump_stack();
        dbg_check_lprops(c);
        up_write(&c->commit_sem);
    }
    return err;
}

void release_head(ubifs_info* c, int jhead) { mutex_unlock(&c->jheads[jhead].wbuf.io_mutex); }

void finish_reservation(ubifs_info* c) { up_read(&c->commit_sem); }

int write_head(ubifs_info* c, int jhead, void* buf, int len, int* lnum, int* offs, int sync)
{
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
    ubifs_assert(c, jhead != GCHD);
    *lnum = wbuf->lnum;
    *offs = wbuf->offs + wbuf->used;
    int err = ubifs_wbuf_write_nolock(wbuf, buf, len);
    if (err)
        return err;
    if (sync)
        err = ubifs_wbuf_sync_nolock(wbuf);
    return err;
}

}  // namespace orvek
