// The index half of the commit: the dirty znodes are listed in post-order,
// given new positions (in new index LEBs, or in the gaps of dirty index LEBs
// when no LEB is free), and written as index nodes. The index is never
// updated in place: the master node then points at the new root.
#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/random.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "debug.h"
#include "flash.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

inline int idx_len(const ubifs_znode* z) { return ubifs_idx_node_sz(z->child_cnt); }

// The branch of the parent (or the root branch) that leads to the znode.
ubifs_zbranch* parent_branch(ubifs_info* c, ubifs_znode* z)
{
    return z->parent ? &z->parent->zbranch[z->iip] : &c->zroot;
}

// The znode after z in the commit list, none after the last.
ubifs_znode* next_in_list(const ubifs_info* c, const ubifs_znode* z)
{
    return z->cnext == c->commit_list ? nullptr : z->cnext;
}

// Builds the index node of a znode at idx (len bytes).
int make_idx_node(ubifs_info* c, ubifs_idx_node* idx, ubifs_znode* znode, int len)
{
    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = cpu_to_le16(u16(znode->child_cnt));
    idx->level = cpu_to_le16(u16(znode->level));
    for (int i = 0; i < znode->child_cnt; i++) {
        auto br = reinterpret_cast<ubifs_branch*>(idx->branches + i * (UBIFS_BRANCH_SZ + c->key_len));
        ubifs_zbranch* zbr = &znode->zbranch[i];
        key_write_idx(c, &zbr->key, br->key);
        br->lnum = cpu_to_le32(u32(zbr->lnum));
        br->offs = cpu_to_le32(u32(zbr->offs));
        br->len = cpu_to_le32(u32(zbr->len));
        if (!zbr->lnum || !zbr->len) {
            ubifs_err(c, "bad ref in znode");
            ubifs_dump_znode(c, znode);
            if (zbr->znode && znode->level > 0)
                ubifs_dump_znode(c, zbr->znode);
            return -EINVAL;
        }
    }
    ubifs_prepare_node(c, idx, len, 0);
    return 0;
}

// Whether the old-index set holds the position.
bool in_old_idx(const ubifs_info* c, int lnum, int offs)
{
    const rb_node* p = c->old_idx.rb_node;
    while (p) {
        const old_idx_entry* o = rb_entry(const_cast<rb_node*>(p), old_idx_entry, rb);
        if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs))
            p = p->left;
        else if (lnum > o->lnum || offs > o->offs)
            p = p->right;
        else
            return true;
    }
    return false;
}

// Places the next znodes of the list in the gap [gap_start, gap_end) of the
// LEB held in gap_leb_buf; the padding is added to *dirt. The number of
// znodes placed, or an error.
int fill_gap(ubifs_info* c, int lnum, int gap_start, int gap_end, int* dirt)
{
    ubifs_assert(c, (gap_start & 7) == 0 && (gap_end & 7) == 0 && gap_end >= gap_start);
    int pos = gap_start, room = gap_end - gap_start, written = 0, pad_len;
    if (!room)
        return 0;
    while (c->layout_next) {
        ubifs_znode* znode = c->layout_next;
        int len = idx_len(znode);
        if (len >= room)
            break;
        auto idx = reinterpret_cast<ubifs_idx_node*>(static_cast<u8*>(c->gap_leb_buf) + pos);
        int err = make_idx_node(c, idx, znode, len);
        if (err)
            return err;
        znode->lnum = lnum;
        znode->offs = pos;
        znode->len = len;
        err = insert_old_idx_znode(c, znode);
        ubifs_zbranch* zbr = parent_branch(c, znode);
        zbr->lnum = lnum;
        zbr->offs = pos;
        zbr->len = len;
        c->calc_idx_sz += ubifs_align(len, 8);
        atomic_dec(&c->dirty_zn_cnt);
        ubifs_assert(c, ubifs_zn_dirty(znode));
        ubifs_assert(c, ubifs_zn_cow(znode));
        clear_bit(ZNODE_DIRTY, &znode->flags);
        clear_bit(ZNODE_COW, &znode->flags);
        pos += ubifs_align(len, 8);
        room -= ubifs_align(len, 8);
        written += 1;
        c->layout_next = next_in_list(c, znode);
        if (err)
            return err;
    }
    if (gap_end == c->leb_size) {
        c->gap_leb_len = ubifs_align(pos, c->min_io_size);
        pad_len = c->gap_leb_len - pos;
    } else {
        pad_len = room;
    }
    ubifs_pad(c, static_cast<u8*>(c->gap_leb_buf) + pos, pad_len);
    *dirt += pad_len;
    return written;
}

// Fills the gaps of one dirty index LEB, recorded at gap_leb_list[*p]; the
// number of znodes placed, or an error (-ENOSPC when no LEB is left).
int layout_leb_in_gaps(ubifs_info* c, int* p)
{
    int lnum = ubifs_find_dirty_idx_leb(c);
    if (lnum < 0)
        return lnum;
    c->gap_leb_list[(*p)++] = lnum;

    scan_leb* sleb = ubifs_scan(c, lnum, 0, c->gap_leb_buf, 0);
    c->gap_leb_len = 0;
    if (IS_ERR(sleb))
        return int(PTR_ERR(sleb));
    int gap_start = 0, dirt = 0, written = 0, err;
    scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        ubifs_assert(c, snod->type == UBIFS_IDX_NODE);
        auto idx = static_cast<ubifs_idx_node*>(snod->node);
        ubifs_key key;
        key_read(c, idx->branches + offsetof(ubifs_branch, key), &key);
        int level = le16_to_cpu(idx->level);
        int in_use = is_idx_node_in_tnc(c, &key, level, lnum, snod->offs);
        if (in_use < 0) {
            ubifs_scan_destroy(sleb);
            return in_use;
        }
        if (!in_use && in_old_idx(c, lnum, snod->offs))
            in_use = 1;
        if (!in_use)
            continue;
        // Referred to through a dirty znode or by the last committed index
        // only: the node is obsolete once this commit ends.
        if (in_use == 1)
            dirt += ubifs_align(snod->len, 8);
        int n = fill_gap(c, lnum, gap_start, snod->offs, &dirt);
        if (n < 0) {
            ubifs_scan_destroy(sleb);
            return n;
        }
        written += n;
        gap_start = ubifs_align(snod->offs + snod->len, 8);
    }
    ubifs_scan_destroy(sleb);
    c->gap_leb_len = c->leb_size;
    int n = fill_gap(c, lnum, gap_start, c->leb_size, &dirt);
    if (n < 0)
        return n;
    written += n;

    if (!written) {
        // A LEB that garbage collection emptied gets its space from the scan.
        ubifs_lprops lp;
        err = ubifs_read_one_lp(c, lnum, &lp);
        if (err)
            return err;
        if (lp.free == c->leb_size) {
            err = ubifs_change_one_lp(c, lnum, c->leb_size - c->gap_leb_len, dirt, 0, 0, 0);
            if (err)
                return err;
        }
        return 0;
    }
    err = ubifs_change_one_lp(c, lnum, c->leb_size - c->gap_leb_len, dirt, 0, 0, 0);
    if (err)
        return err;
    err = ubifs_leb_change(c, lnum, c->gap_leb_buf, c->gap_leb_len);
    if (err)
        return err;
    return written;
}

// The new index LEBs cnt more index nodes need beyond the index head.
int get_leb_cnt(const ubifs_info* c, int cnt)
{
    int d = c->leb_size - c->ihead_offs;
    cnt -= d / c->max_idx_node_sz;
    if (cnt < 0)
        cnt = 0;
    int per_leb = c->leb_size / c->max_idx_node_sz;
    return (cnt + per_leb - 1) / per_leb;
}

// Places as many znodes as the gaps of dirty index LEBs take.
int layout_in_gaps(ubifs_info* c, int cnt)
{
    int old_idx_lebs = c->lst.idx_lebs, p = 0;
    c->gap_leb_list = static_cast<int*>(kmalloc_array(size_t(old_idx_lebs + 1), sizeof(int), GFP_NOFS));
    if (!c->gap_leb_list)
        return -ENOMEM;
    c->gap_leb_buf = vmalloc(size_t(c->leb_size));
    if (!c->gap_leb_buf) {
        kfree(c->gap_leb_list);
        c->gap_leb_list = nullptr;
        return -ENOMEM;
    }
    int err = 0;
    for (;;) {
        ubifs_assert(c, p < c->lst.idx_lebs);
        // The list has room for old_idx_lebs entries and the terminator.
        if (p >= old_idx_lebs)
            break;
        int written = layout_leb_in_gaps(c, &p);
        if (written < 0) {
            err = written;
            if (err != -ENOSPC) {
                kfree(c->gap_leb_list);
                c->gap_leb_list = nullptr;
                break;
            }
            err = 0;
            // The self-check that forces this method leaves no space
            // shortage to report.
            if (!dbg_is_chk_index(c)) {
                ubifs_warn(c, "out of space");
                ubifs_dump_budg(c, &c->bi);
                ubifs_dump_lprops(c);
            }
            break;
        }
        cnt -= written;
        int leb_needed = get_leb_cnt(c, cnt);
        if (leb_needed <= c->new_idx_leb_cnt)
            break;
        if (p == old_idx_lebs && c->lst.idx_lebs > old_idx_lebs) {
            old_idx_lebs = c->lst.idx_lebs;
            auto l = static_cast<int*>(krealloc(c->gap_leb_list, size_t(old_idx_lebs + 1) * sizeof(int), GFP_NOFS));
            if (!l) {
                kfree(c->gap_leb_list);
                c->gap_leb_list = nullptr;
                err = -ENOMEM;
                break;
            }
            c->gap_leb_list = l;
        }
    }
    if (c->gap_leb_list)
        c->gap_leb_list[p] = -1;
    vfree(c->gap_leb_buf);
    c->gap_leb_buf = nullptr;
    return err;
}

// Gives every remaining znode its position, simulating the buffered write
// of the end phase exactly.
int layout_in_empty_space(ubifs_info* c)
{
    ubifs_znode* znode = c->layout_next;
    if (!znode)
        return 0;
    int buf_len = ubifs_align(c->max_idx_node_sz, c->min_io_size);
    int used = 0, avail = buf_len, blen, err;
    int lnum = c->ihead_lnum, buf_offs = c->ihead_offs;
    if (buf_offs + idx_len(znode) > c->leb_size)
        lnum = -1;
    for (;;) {
        if (lnum == -1) {
            if (c->new_idx_leb_next >= c->new_idx_leb_cnt) {
                ubifs_err(c, "out of space");
                return -ENOSPC;
            }
            lnum = c->new_idx_lebs[c->new_idx_leb_next++];
            buf_offs = 0;
            used = 0;
            avail = buf_len;
        }
        int len = idx_len(znode);
        znode->lnum = lnum;
        znode->offs = buf_offs + used;
        znode->len = len;
        ubifs_zbranch* zbr = parent_branch(c, znode);
        zbr->lnum = lnum;
        zbr->offs = znode->offs;
        zbr->len = len;
        c->calc_idx_sz += ubifs_align(len, 8);
        atomic_dec(&c->dirty_zn_cnt);

        ubifs_znode* nxt = next_in_list(c, znode);
        int next_len = nxt ? idx_len(nxt) : 0;
        int wlen = used + len;
        used += ubifs_align(len, 8);
        avail -= ubifs_align(len, 8);
        if (nxt && buf_offs + used + next_len <= c->leb_size && avail > 0) {
            znode = nxt;
            continue;
        }
        if (avail <= 0 && nxt && buf_offs + used + next_len <= c->leb_size)
            blen = buf_len;
        else
            blen = ubifs_align(wlen, c->min_io_size);
        buf_offs += blen;
        if (nxt) {
            if (buf_offs + next_len > c->leb_size) {
                err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
                if (err)
                    return err;
                lnum = -1;
            }
            used -= blen;
            if (used < 0)
                used = 0;
            avail = buf_len - used;
            znode = nxt;
            continue;
        }
        err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
        if (err)
            return err;
        break;
    }
    c->expected_ihead_lnum = lnum;
    c->expected_ihead_offs = buf_offs;
    return 0;
}

// The post-order first dirty znode under z, none when z is clean.
ubifs_znode* find_first_dirty(ubifs_znode* z)
{
    if (!z)
        return nullptr;
    for (;;) {
        if (z->level == 0)
            return ubifs_zn_dirty(z) ? z : nullptr;
        ubifs_znode* down = nullptr;
        for (int i = 0; i < z->child_cnt; i++) {
            ubifs_znode* ch = z->zbranch[i].znode;
            if (ch && ubifs_zn_dirty(ch)) {
                down = ch;
                break;
            }
        }
        if (!down)
            return ubifs_zn_dirty(z) ? z : nullptr;
        z = down;
    }
}

// The dirty znode after z in post-order.
ubifs_znode* find_next_dirty(ubifs_znode* z)
{
    int n = z->iip + 1;
    z = z->parent;
    if (!z)
        return nullptr;
    for (; n < z->child_cnt; n++) {
        ubifs_znode* ch = z->zbranch[n].znode;
        if (ch && ubifs_zn_dirty(ch))
            return find_first_dirty(ch);
    }
    return z;
}

// Lists the dirty znodes in post-order, circularly, and marks them
// copy-on-write; their count.
int get_znodes_to_commit(ubifs_info* c)
{
    ubifs_znode* znode = find_first_dirty(c->zroot.znode);
    c->commit_list = c->layout_next = znode;
    if (!znode)
        return 0;
    int cnt = 1;
    for (;;) {
        ubifs_assert(c, !ubifs_zn_cow(znode));
        set_bit(ZNODE_COW, &znode->flags);
        znode->key_changed = 0;
        ubifs_znode* cnext = find_next_dirty(znode);
        znode->commit_parent = znode->parent;
        znode->commit_iip = znode->iip;
        if (!cnext) {
            znode->cnext = c->commit_list;
            break;
        }
        znode->cnext = cnext;
        znode = cnext;
        cnt += 1;
    }
    ubifs_assert(c, cnt == atomic_read(&c->dirty_zn_cnt));
    return cnt;
}

// Takes the new index LEBs cnt index nodes need; -ENOSPC selects the gap
// method.
int alloc_idx_lebs(ubifs_info* c, int cnt)
{
    int leb_cnt = get_leb_cnt(c, cnt);
    if (!leb_cnt)
        return 0;
    c->new_idx_lebs = static_cast<int*>(kmalloc_array(size_t(leb_cnt), sizeof(int), GFP_NOFS));
    if (!c->new_idx_lebs)
        return -ENOMEM;
    for (int i = 0; i < leb_cnt; i++) {
        int lnum = ubifs_find_free_leb_for_idx(c);
        if (lnum < 0)
            return lnum;
        c->new_idx_lebs[c->new_idx_leb_cnt++] = lnum;
    }
    // The self-checks exercise the gap method one commit in eight.
    if (dbg_is_chk_index(c) && get_random_u8() < 32)
        return -ENOSPC;
    return 0;
}

// Gives the new index LEBs the layout did not use back to the LEB
// properties; the first error after all were tried.
int free_unused_idx_lebs(ubifs_info* c)
{
    int err = 0;
    for (int i = c->new_idx_leb_next; i < c->new_idx_leb_cnt; i++) {
        int e = ubifs_change_one_lp(c, c->new_idx_lebs[i], LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
        if (!err)
            err = e;
    }
    return err;
}

int free_idx_lebs(ubifs_info* c)
{
    int err = free_unused_idx_lebs(c);
    kfree(c->new_idx_lebs);
    c->new_idx_lebs = nullptr;
    c->new_idx_leb_cnt = c->new_idx_leb_next = 0;
    return err;
}

// Clears the taken mark of the LEBs filled in the gaps.
int return_gap_lebs(ubifs_info* c)
{
    if (!c->gap_leb_list)
        return 0;
    int err = 0;
    for (int* p = c->gap_leb_list; *p != -1; p++) {
        err = ubifs_change_one_lp(c, *p, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            break;
    }
    kfree(c->gap_leb_list);
    c->gap_leb_list = nullptr;
    return err;
}

// Writes the znodes placed in empty space, block by block, as the layout
// predicted.
int write_index(ubifs_info* c)
{
    ubifs_znode* znode = c->layout_next;
    if (!znode)
        return 0;
    int buf_len = ubifs_align(c->max_idx_node_sz, c->min_io_size);
    // One block and the node that may run past it, padded to whole I/O
    // units: the last write pads up to the unit boundary.
    size_t idx_write_len = size_t(ubifs_align(buf_len + c->max_idx_node_sz, c->min_io_size));
    auto idx_write_buf = static_cast<u8*>(kmalloc(idx_write_len, GFP_NOFS));
    if (!idx_write_buf)
        return -ENOMEM;
    int used = 0, avail = buf_len, blen, err = 0, next_leb = 0;
    int lnum = c->ihead_lnum, buf_offs = c->ihead_offs;
    int len = idx_len(znode);
    if (buf_offs + len > c->leb_size) {
        err = ubifs_update_one_lp(c, lnum, LPROPS_NC, 0, 0, LPROPS_TAKEN);
        if (err)
            goto out;
        lnum = -1;
    }
    for (;;) {
        cond_resched();
        err = make_idx_node(c, reinterpret_cast<ubifs_idx_node*>(idx_write_buf + used), znode, len);
        if (err)
            goto out;
        if (lnum == -1) {
            // The layout used the new LEBs in the same order.
            ubifs_assert(c, next_leb < c->new_idx_leb_next);
            lnum = c->new_idx_lebs[next_leb++];
            buf_offs = 0;
            used = 0;
            avail = buf_len;
        }
        if (lnum != znode->lnum || buf_offs + used != znode->offs || len != znode->len) {
            ubifs_err(c, "inconsistent znode posn");
            err = -EINVAL;
            goto out;
        }
        ubifs_znode* nxt = next_in_list(c, znode);
        int next_len = nxt ? idx_len(nxt) : 0;
        // Dirty first: a writer that finds the znode neither dirty nor
        // copy-on-write may change it at once.
        ubifs_assert(c, ubifs_zn_dirty(znode));
        ubifs_assert(c, ubifs_zn_cow(znode));
        clear_bit(ZNODE_DIRTY, &znode->flags);
        clear_bit(ZNODE_COW, &znode->flags);

        int wlen = used + len;
        used += ubifs_align(len, 8);
        avail -= ubifs_align(len, 8);
        if (nxt && buf_offs + used + next_len <= c->leb_size) {
            if (avail > 0) {
                znode = nxt;
                len = next_len;
                continue;
            }
            blen = buf_len;
        } else {
            wlen = ubifs_align(wlen, 8);
            blen = ubifs_align(wlen, c->min_io_size);
            ubifs_pad(c, idx_write_buf + wlen, blen - wlen);
        }
        err = ubifs_leb_write(c, lnum, idx_write_buf, buf_offs, blen);
        if (err)
            goto out;
        buf_offs += blen;
        if (!nxt)
            break;
        if (buf_offs + next_len > c->leb_size) {
            err = ubifs_update_one_lp(c, lnum, LPROPS_NC, 0, 0, LPROPS_TAKEN);
            if (err)
                goto out;
            lnum = -1;
        }
        used -= blen;
        if (used < 0)
            used = 0;
        avail = buf_len - used;
        memmove(idx_write_buf, idx_write_buf + blen, size_t(used));
        znode = nxt;
        len = next_len;
    }
    if (lnum != c->expected_ihead_lnum || buf_offs != c->expected_ihead_offs) {
        ubifs_err(c, "inconsistent ihead");
        err = -EINVAL;
        goto out;
    }
    c->ihead_lnum = lnum;
    c->ihead_offs = buf_offs;
out:
    kfree(idx_write_buf);
    return err;
}

}  // namespace

int ubifs_tnc_start_commit(ubifs_info* c, ubifs_zbranch* zroot)
{
    int err = 0, cnt;
    ubifs_assert(c, rwsem_is_write_locked(&c->commit_sem));
    mutex_guard guard(&c->tnc_mutex);
    err = dbg_check_tnc(c, 1);
    if (err)
        return err;
    cnt = get_znodes_to_commit(c);
    if (cnt) {
        err = alloc_idx_lebs(c, cnt);
        bool no_space = err == -ENOSPC;
        if (err && !no_space)
            goto out_free;
        err = 0;
        if (no_space) {
            err = layout_in_gaps(c, cnt);
            if (err)
                goto out_free;
        }
        err = layout_in_empty_space(c);
        if (err)
            goto out_free;
        ubifs_assert(c, atomic_read(&c->dirty_zn_cnt) == 0);
        err = free_unused_idx_lebs(c);
        if (err)
            return err;
    }
    destroy_old_idx(c);
    *zroot = c->zroot;
    err = ubifs_save_dirty_idx_lnums(c);
    if (err)
        return err;
    {
        spin_guard space(&c->budget_lock);
        ubifs_assert(c, c->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
        c->bi.old_idx_sz = c->calc_idx_sz;
        c->bi.uncommitted_idx = 0;
        c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    }
    return 0;

out_free:
    free_idx_lebs(c);
    return err;
}

int ubifs_tnc_end_commit(ubifs_info* c)
{
    if (!c->commit_list)
        return 0;
    int err = return_gap_lebs(c);
    if (err)
        return err;
    err = write_index(c);
    if (err)
        return err;
    mutex_guard guard(&c->tnc_mutex);
    ubifs_znode* znode = c->commit_list;
    do {
        ubifs_znode* cnext = znode->cnext;
        if (ubifs_zn_obsolete(znode)) {
            kfree(znode);
        } else {
            znode->cnext = nullptr;
            atomic_inc(&c->clean_zn_cnt);
            atomic_inc(&global_clean_zn_cnt);
        }
        znode = cnext;
    } while (znode != c->commit_list);
    c->commit_list = nullptr;
    kfree(c->new_idx_lebs);
    c->new_idx_lebs = nullptr;
    c->new_idx_leb_cnt = c->new_idx_leb_next = 0;
    return 0;
}

}  // namespace orvek
