// Garbage collection: dirty space back into free LEBs. A data LEB's live
// nodes are copied to the GC journal head and the LEB is unmapped; an index
// LEB's nodes are marked dirty in the tree so that the next commit writes
// them elsewhere, and the LEB is handed out only after that commit. One
// empty LEB, gc_lnum, is kept for the GC head to switch into.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// Gives a LEB taken by the search back.
int ubifs_return_leb(ubifs_info* c, int lnum) { return ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0); }

// The GC head's LEB is full: it moves into gc_lnum, which becomes a bud.
int switch_gc_head(ubifs_info* c)
{
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    int gc_lnum = c->gc_lnum;
    ubifs_assert(c, gc_lnum != -1);
    int err = ubifs_wbuf_sync_nolock(wbuf);
    if (err)
        return err;
    err = ubifs_leb_unmap(c, gc_lnum);
    if (err)
        return err;
    err = ubifs_add_bud_to_log(c, GCHD, gc_lnum, 0);
    if (err)
        return err;
    c->gc_lnum = -1;
    return ubifs_wbuf_seek_nolock(wbuf, gc_lnum, 0);
}

// Data nodes by inode number, then block number.
int data_nodes_cmp(void* priv, const list_head* a, const list_head* b)
{
    auto c = static_cast<ubifs_info*>(priv);
    cond_resched();
    if (a == b)
        return 0;
    auto sa = list_entry(const_cast<list_head*>(a), scan_node, list);
    auto sb = list_entry(const_cast<list_head*>(b), scan_node, list);
    ubifs_assert(c, key_type(&sa->key) == UBIFS_DATA_KEY && key_type(&sb->key) == UBIFS_DATA_KEY);
    ubifs_assert(c, sa->type == UBIFS_DATA_NODE && sb->type == UBIFS_DATA_NODE);
    unsigned long ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (ia != ib)
        return ia > ib ? 1 : -1;
    u32 ba = key_block(&sa->key), bb = key_block(&sb->key);
    if (ba != bb)
        return ba > bb ? 1 : -1;
    return -1;
}

// Inode nodes first, the longer first; entries by inode number, then hash.
int nondata_nodes_cmp(void* priv, const list_head* a, const list_head* b)
{
    auto c = static_cast<ubifs_info*>(priv);
    cond_resched();
    if (a == b)
        return 0;
    auto sa = list_entry(const_cast<list_head*>(a), scan_node, list);
    auto sb = list_entry(const_cast<list_head*>(b), scan_node, list);
    ubifs_assert(c, key_type(&sa->key) != UBIFS_DATA_KEY && key_type(&sb->key) != UBIFS_DATA_KEY);
    ubifs_assert(c, sa->type != UBIFS_DATA_NODE && sb->type != UBIFS_DATA_NODE);
    if (sa->type == UBIFS_INO_NODE) {
        if (sb->type == UBIFS_INO_NODE)
            return sb->len - sa->len;
        return -1;
    }
    if (sb->type == UBIFS_INO_NODE)
        return 1;
    ubifs_assert(c, key_type(&sa->key) == UBIFS_DENT_KEY || key_type(&sa->key) == UBIFS_XENT_KEY);
    ubifs_assert(c, key_type(&sb->key) == UBIFS_DENT_KEY || key_type(&sb->key) == UBIFS_XENT_KEY);
    ubifs_assert(c, sa->type == UBIFS_DENT_NODE || sa->type == UBIFS_XENT_NODE);
    ubifs_assert(c, sb->type == UBIFS_DENT_NODE || sb->type == UBIFS_XENT_NODE);
    unsigned long ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (ia != ib)
        return ia > ib ? 1 : -1;
    u32 ha = key_hash_value(&sa->key), hb = key_hash_value(&sb->key);
    if (ha != hb)
        return ha > hb ? 1 : -1;
    return -1;
}

// Drops dead and obsolete nodes from the scanned list, moves the live
// non-data nodes to `nondata` and sorts both; the smallest live length goes
// to *min.
int sort_nodes(ubifs_info* c, scan_leb* sleb, list_head* nondata, int* min)
{
    scan_node *snod, *tmp;
    *min = c->leb_size;
    list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
        ubifs_assert(c, snod->type == UBIFS_INO_NODE || snod->type == UBIFS_DATA_NODE ||
                            snod->type == UBIFS_DENT_NODE || snod->type == UBIFS_XENT_NODE ||
                            snod->type == UBIFS_TRUN_NODE || snod->type == UBIFS_AUTH_NODE);
        if (snod->type != UBIFS_INO_NODE && snod->type != UBIFS_DATA_NODE && snod->type != UBIFS_DENT_NODE &&
            snod->type != UBIFS_XENT_NODE) {
            // Truncation nodes are never referred to by the index.
            list_del(&snod->list);
            kfree(snod);
            continue;
        }
        ubifs_assert(c, key_type(&snod->key) == UBIFS_DATA_KEY || key_type(&snod->key) == UBIFS_INO_KEY ||
                            key_type(&snod->key) == UBIFS_DENT_KEY || key_type(&snod->key) == UBIFS_XENT_KEY);
        int err = ubifs_tnc_has_node(c, &snod->key, 0, sleb->lnum, snod->offs, 0);
        if (err < 0)
            return err;
        if (!err) {
            list_del(&snod->list);
            kfree(snod);
            continue;
        }
        if (snod->len < *min)
            *min = snod->len;
        if (key_type(&snod->key) != UBIFS_DATA_KEY)
            list_move_tail(&snod->list, nondata);
    }
    list_sort(c, &sleb->nodes, data_nodes_cmp);
    list_sort(c, nondata, nondata_nodes_cmp);
    int err = dbg_check_data_nodes_order(c, &sleb->nodes);
    if (err)
        return err;
    return dbg_check_nondata_nodes_order(c, nondata);
}

// Appends one node to the GC head and points the tree at its new place.
int move_node(ubifs_info* c, scan_leb* sleb, scan_node* snod, ubifs_wbuf* wbuf)
{
    int new_lnum = wbuf->lnum, new_offs = wbuf->offs + wbuf->used;
    cond_resched();
    int err = ubifs_wbuf_write_nolock(wbuf, snod->node, snod->len);
    if (err)
        return err;
    err = ubifs_tnc_replace(c, &snod->key, sleb->lnum, snod->offs, new_lnum, new_offs, snod->len);
    list_del(&snod->list);
    kfree(snod);
    return err;
}

// Moves the live nodes of a data LEB to the GC head, switching the head
// into gc_lnum whenever its LEB is full.
int move_nodes(ubifs_info* c, scan_leb* sleb)
{
    int err, min;
    LIST_HEAD(nondata);
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;

    if (wbuf->lnum == -1) {
        // The first collection since the mount.
        err = switch_gc_head(c);
        if (err)
            return err;
    }
    err = sort_nodes(c, sleb, &nondata, &min);
    if (err)
        goto out;

    while (!list_empty(&sleb->nodes) || !list_empty(&nondata)) {
        scan_node *snod, *tmp;
        int avail;
        // Data nodes are never skipped: a file's blocks stay in order.
        list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
            avail = c->leb_size - wbuf->offs - wbuf->used;
            if (snod->len > avail)
                break;
            err = move_node(c, sleb, snod, wbuf);
            if (err)
                goto out;
        }
        list_for_each_entry_safe(snod, tmp, &nondata, list) {
            avail = c->leb_size - wbuf->offs - wbuf->used;
            if (avail < min)
                break;
            if (snod->len > avail) {
                // Small entries and inodes fill what is left; a directory
                // entry or a bare inode that does not fit ends the pass.
                if (key_type(&snod->key) == UBIFS_DENT_KEY || snod->len == UBIFS_INO_NODE_SZ)
                    break;
                continue;
            }
            err = move_node(c, sleb, snod, wbuf);
            if (err)
                goto out;
        }
        if (list_empty(&sleb->nodes) && list_empty(&nondata))
            break;
        err = switch_gc_head(c);
        if (err)
            goto out;
    }
    return 0;

out:
    list_splice_tail(&nondata, &sleb->nodes);
    return err;
}

// Writes out the write-buffers of every journal head but the GC head.
int gc_sync_wbufs(ubifs_info* c)
{
    for (int i = 0; i < c->jhead_cnt; i++) {
        if (i == GCHD)
            continue;
        int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

int ubifs_garbage_collect_leb(ubifs_info* c, ubifs_lprops* lp)
{
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    int err = 0, lnum = lp->lnum;

    ubifs_assert(c, mutex_is_locked(&wbuf->io_mutex));
    ubifs_assert(c, c->gc_lnum != -1 || wbuf->offs + wbuf->used == 0 || c->need_recovery);
    ubifs_assert(c, c->gc_lnum != lnum);
    ubifs_assert(c, wbuf->lnum != lnum);

    if (lp->free + lp->dirty == c->leb_size) {
        // Only free and dirty space: nothing to move.
        ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
        if (lp->free != c->leb_size) {
            // One of the other heads may hold the node that made this
            // LEB's contents obsolete: it must reach the flash first.
            err = gc_sync_wbufs(c);
            if (err)
                return err;
            err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
            if (err)
                return err;
        }
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
        if (c->gc_lnum == -1) {
            c->gc_lnum = lnum;
            return LEB_RETAINED;
        }
        return LEB_RELEASED;
    }

    scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    if (IS_ERR(sleb))
        return int(PTR_ERR(sleb));
    ubifs_assert(c, !list_empty(&sleb->nodes));
    scan_node* first = list_first_entry(&sleb->nodes, scan_node, list);

    if (first->type == UBIFS_IDX_NODE) {
        scan_node* snod;
        list_for_each_entry(snod, &sleb->nodes, list) {
            ubifs_assert(c, snod->type == UBIFS_IDX_NODE);
            auto idx = static_cast<ubifs_idx_node*>(snod->node);
            ubifs_key key;
            key_read(c, idx->branches + offsetof(ubifs_branch, key), &key);
            int level = le16_to_cpu(idx->level);
            err = ubifs_dirty_idx_node(c, &key, level, lnum, snod->offs);
            if (err)
                goto out;
        }
        {
            auto idx_gc = static_cast<gced_idx_leb*>(kmalloc(sizeof(gced_idx_leb), GFP_NOFS));
            if (!idx_gc) {
                err = -ENOMEM;
                goto out;
            }
            idx_gc->lnum = lnum;
            idx_gc->unmap = 0;
            list_add(&idx_gc->list, &c->idx_gc);
        }
        // The LEB may still hold nodes the last committed index needs: it
        // stays taken and is unmapped after the next commit.
        err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, LPROPS_INDEX, 1);
        if (err)
            goto out;
        err = LEB_RELEASED_IDX;
    } else {
        err = move_nodes(c, sleb);
        if (err)
            goto out_inc_seq;
        err = gc_sync_wbufs(c);
        if (err)
            goto out_inc_seq;
        err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
        if (err)
            goto out_inc_seq;
        // Readers that saw the old serial look again.
        c->gced_lnum = lnum;
        smp_wmb();
        c->gc_seq += 1;
        smp_wmb();
        if (c->gc_lnum == -1) {
            c->gc_lnum = lnum;
            err = LEB_RETAINED;
        } else {
            err = ubifs_wbuf_sync_nolock(wbuf);
            if (err)
                goto out;
            err = ubifs_leb_unmap(c, lnum);
            if (err)
                goto out;
            err = LEB_RELEASED;
        }
    }

out:
    ubifs_scan_destroy(sleb);
    return err;

out_inc_seq:
    c->gced_lnum = lnum;
    smp_wmb();
    c->gc_seq += 1;
    smp_wmb();
    goto out;
}

int ubifs_garbage_collect(ubifs_info* c, int anyway)
{
    int i, err, ret, min_space = c->dead_wm;
    ubifs_lprops lp;
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;

    if (down_write_trylock(&c->commit_sem)) {
        up_write(&c->commit_sem);
        ubifs_err(c, "commit lock is not locked!");
        ubifs_assert(c, false);
    }
    ubifs_assert(c, !c->ro_media && !c->ro_mount);

    if (ubifs_gc_should_commit(c))
        return -EAGAIN;

    mutex_lock(&wbuf->io_mutex);
    if (c->ro_error) {
        ret = -EROFS;
        goto out_unlock;
    }
    ubifs_assert(c, !wbuf->used);

    for (i = 0;; i++) {
        int space_before, space_after;
        lp.lnum = -1;
        cond_resched();
        if (ubifs_gc_should_commit(c)) {
            ret = -EAGAIN;
            break;
        }
        if (i > 4 && !list_empty(&c->idx_gc)) {
            // Index LEBs already wait for a commit.
            ubifs_commit_required(c);
            ret = -EAGAIN;
            break;
        }
        if (i > 32) {
            ret = -ENOSPC;
            break;
        }
        ret = ubifs_find_dirty_leb(c, &lp, min_space, anyway ? 0 : 1);
        if (ret) {
            lp.lnum = -1;
            break;
        }
        space_before = wbuf->lnum == -1 ? 0 : c->leb_size - wbuf->offs - wbuf->used;
        ret = ubifs_garbage_collect_leb(c, &lp);
        if (ret < 0) {
            if (ret == -EAGAIN) {
                // The LEB goes back: it was not collected.
                err = ubifs_return_leb(c, lp.lnum);
                if (err) {
                    ret = err;
                    ubifs_ro_mode(c, err);
                    goto out_unlock;
                }
                lp.lnum = -1;
                break;
            }
            goto out;
        }
        if (ret == LEB_RELEASED) {
            ret = lp.lnum;
            break;
        }
        if (ret == LEB_RELEASED_IDX)
            continue;
        ubifs_assert(c, ret == LEB_RETAINED);
        space_after = c->leb_size - wbuf->offs - wbuf->used;
        if (space_after > space_before) {
            // Progress: dirtier LEBs are no longer needed.
            min_space >>= 1;
            if (min_space < c->dead_wm)
                min_space = c->dead_wm;
            continue;
        }
        if (i < 4)
            continue;
        min_space <<= 1;
        if (min_space > c->dark_wm)
            min_space = c->dark_wm;
    }

    if (ret == -ENOSPC && !list_empty(&c->idx_gc)) {
        ubifs_commit_required(c);
        ret = -EAGAIN;
    }
    err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err)
        err = ubifs_leb_unmap(c, c->gc_lnum);
    if (err) {
        ret = err;
        goto out;
    }
out_unlock:
    mutex_unlock(&wbuf->io_mutex);
    return ret;

out:
    ubifs_assert(c, ret < 0);
    ubifs_assert(c, ret != -ENOSPC && ret != -EAGAIN);
    ubifs_wbuf_sync_nolock(wbuf);
    ubifs_ro_mode(c, ret);
    mutex_unlock(&wbuf->io_mutex);
    if (lp.lnum != -1)
        ubifs_return_leb(c, lp.lnum);
    return ret;
}

int ubifs_gc_start_commit(ubifs_info* c)
{
    int err = 0;
    const ubifs_lprops* lp;
    mutex_lock(&c->lp_mutex);
    // The commit has written every write-buffer out: freeable data LEBs
    // may be reused at once, which recovery depends on.
    for (;;) {
        lp = ubifs_fast_find_freeable(c);
        if (!lp)
            break;
        ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
        err = ubifs_leb_unmap(c, lp->lnum);
        if (err)
            goto out;
        lp = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags, 0);
        if (IS_ERR(lp)) {
            err = int(PTR_ERR(lp));
            goto out;
        }
        ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
    }

    {
        gced_idx_leb* idx_gc;
        list_for_each_entry(idx_gc, &c->idx_gc, list) idx_gc->unmap = 1;
    }

    // Freeable index LEBs wait for the end of this commit.
    for (;;) {
        lp = ubifs_fast_find_frdi_idx(c);
        if (!lp)
            break;
        auto idx_gc = static_cast<gced_idx_leb*>(kmalloc(sizeof(gced_idx_leb), GFP_NOFS));
        if (!idx_gc) {
            err = -ENOMEM;
            goto out;
        }
        ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(c, lp->flags & LPROPS_INDEX);
        int flags = (lp->flags | LPROPS_TAKEN) ^ LPROPS_INDEX;
        lp = ubifs_change_lp(c, lp, c->leb_size, 0, flags, 1);
        if (IS_ERR(lp)) {
            err = int(PTR_ERR(lp));
            kfree(idx_gc);
            goto out;
        }
        ubifs_assert(c, lp->flags & LPROPS_TAKEN);
        ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
        idx_gc->lnum = lp->lnum;
        idx_gc->unmap = 1;
        list_add(&idx_gc->list, &c->idx_gc);
    }
out:
    ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    mutex_unlock(&c->lp_mutex);
    return err;
}

int ubifs_gc_end_commit(ubifs_info* c)
{
    gced_idx_leb *idx_gc, *tmp;
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    int err = 0;
    mutex_guard guard(&wbuf->io_mutex);
    list_for_each_entry_safe(idx_gc, tmp, &c->idx_gc, list) {
        if (!idx_gc->unmap)
            continue;
        err = ubifs_leb_unmap(c, idx_gc->lnum);
        if (err)
            return err;
        err = ubifs_change_one_lp(c, idx_gc->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, -1);
        if (err)
            return err;
        list_del(&idx_gc->list);
        kfree(idx_gc);
    }
    return 0;
}

int ubifs_get_idx_gc_leb(ubifs_info* c)
{
    if (list_empty(&c->idx_gc))
        return -ENOSPC;
    gced_idx_leb* idx_gc = list_first_entry(&c->idx_gc, gced_idx_leb, list);
    int lnum = idx_gc->lnum;
    // The caller updates the LEB properties and the count.
    list_del(&idx_gc->list);
    kfree(idx_gc);
    return lnum;
}

void ubifs_destroy_idx_gc(ubifs_info* c)
{
    while (!list_empty(&c->idx_gc)) {
        gced_idx_leb* idx_gc = list_first_entry(&c->idx_gc, gced_idx_leb, list);
        c->idx_gc_cnt -= 1;
        list_del(&idx_gc->list);
        kfree(idx_gc);
    }
}

}  // namespace orvek
