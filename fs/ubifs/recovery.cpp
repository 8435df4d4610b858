// Recovery after an unclean unmount: a power cut damages at most the last
// write unit of each LEB being written (a master LEB, the log head, the
// journal heads, the index and LPT heads). The master node is chosen from
// the two master LEBs, damaged LEB ends are cut back to their last good
// node, the garbage-collection LEB is found again and inode sizes that the
// journal shows to be too small are fixed. On a read-only mount the repairs
// that write are remembered for the switch to read-write.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/rbtree.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

bool is_empty(const void* buf, int len)
{
    auto p = static_cast<const u8*>(buf);
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

int first_non_ff(const void* buf, int len)
{
    auto p = static_cast<const u8*>(buf);
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF)
            return i;
    return -1;
}

// The damage at offs of a LEB image (buf is at offs, len bytes to the LEB
// end) lies in the last write: everything past the write unit that holds
// offs is empty.
bool is_last_write(const ubifs_info* c, const void* buf, int offs)
{
    int empty_offs = ubifs_align(offs + 1, c->max_write_size);
    int check_len = c->leb_size - empty_offs;
    auto p = static_cast<const u8*>(buf) + (empty_offs - offs);
    return is_empty(p, check_len);
}

// Fills the image from offs to the LEB end with 0xFF, after a padding up to
// the next minimal I/O unit.
void clean_buf(const ubifs_info* c, void** buf, int lnum, int* offs, int* len)
{
    (void)lnum;
    ubifs_assert(const_cast<ubifs_info*>(c), !(*offs & 7));
    int empty_offs = ubifs_align(*offs, c->min_io_size);
    int pad_len = empty_offs - *offs;
    ubifs_pad(c, *buf, pad_len);
    *offs += pad_len;
    *buf = static_cast<u8*>(*buf) + pad_len;
    *len -= pad_len;
    memset(*buf, 0xFF, size_t(c->leb_size - empty_offs));
}

// Whether the corrupt node at offs may be the torn last write: the LEB is
// empty after its header's write unit, or the header is sound (only the
// CRC fails) and the LEB is empty after the node.
bool no_more_nodes(const ubifs_info* c, void* buf, int len, int lnum, int offs)
{
    auto ch = static_cast<const ubifs_ch*>(buf);
    int skip, dlen = int(le32_to_cpu(ch->len));
    skip = ubifs_align(offs + UBIFS_CH_SZ, c->max_write_size) - offs;
    if (is_empty(static_cast<u8*>(buf) + skip, len - skip))
        return true;
    if (ubifs_check_node(c, buf, len, lnum, offs, 1, 1) != -EUCLEAN)
        return false;
    // A node that reaches into the LEB's last write unit, which the LEB's
    // end may cut short, leaves nothing after it to be empty.
    skip = ubifs_align(offs + dlen, c->max_write_size) - offs;
    if (skip >= len)
        return true;
    return is_empty(static_cast<u8*>(buf) + skip, len - skip);
}

// Drops the trailing nodes of an unfinished node group.
void drop_last_group(scan_leb* sleb, int* offs)
{
    while (!list_empty(&sleb->nodes)) {
        scan_node* snod = list_last_entry(&sleb->nodes, scan_node, list);
        auto ch = static_cast<const ubifs_ch*>(snod->node);
        if (ch->group_type != UBIFS_IN_NODE_GROUP)
            break;
        *offs = snod->offs;
        list_del(&snod->list);
        kfree(snod);
        sleb->nodes_cnt -= 1;
    }
}

// Drops nodes from the end while they reach into the write unit where the
// damage was found.
void drop_last_node(scan_leb* sleb, int* offs)
{
    if (!list_empty(&sleb->nodes)) {
        scan_node* snod = list_last_entry(&sleb->nodes, scan_node, list);
        *offs = snod->offs;
        list_del(&snod->list);
        kfree(snod);
        sleb->nodes_cnt -= 1;
    }
}

// Writes the kept start of a LEB back with the rest padded to a minimal I/O
// unit (the image in sbuf holds the LEB from offs on).
int fix_unclean_leb(ubifs_info* c, scan_leb* sleb, int start)
{
    int lnum = sleb->lnum, endpt = start;
    // The end of the last kept node.
    if (!list_empty(&sleb->nodes)) {
        scan_node* snod = list_last_entry(&sleb->nodes, scan_node, list);
        endpt = snod->offs + snod->len;
    }
    if (c->ro_mount && !c->remounting_rw) {
        auto ucleb = static_cast<ubifs_unclean_leb*>(kzalloc(sizeof(ubifs_unclean_leb), GFP_NOFS));
        if (!ucleb)
            return -ENOMEM;
        ucleb->lnum = lnum;
        ucleb->endpt = endpt;
        list_add_tail(&ucleb->list, &c->unclean_lebs);
        return 0;
    }
    if (endpt == 0)
        return ubifs_leb_unmap(c, lnum);
    int len = ubifs_align(endpt, c->min_io_size);
    if (start) {
        int err = ubifs_leb_read(c, lnum, sleb->buf, 0, start, 1);
        if (err)
            return err;
    }
    int pad_len = len - ubifs_align(endpt, 8);
    if (pad_len > 0)
        ubifs_pad(c, static_cast<u8*>(sleb->buf) + len - pad_len, pad_len);
    return ubifs_leb_change(c, lnum, sleb->buf, len);
}

// One master LEB: the last master node and the one damaged slot, if any.
int get_master_node(const ubifs_info* c, int lnum, void** pbuf, ubifs_mst_node** mst, void** cor)
{
    const int sz = c->mst_node_alsz;
    void* sbuf = c->sbuf;
    *mst = nullptr;
    *cor = nullptr;
    int err = ubifs_leb_read(c, lnum, sbuf, 0, c->leb_size, 0);
    if (err && err != -EBADMSG)
        return err;
    auto buf = static_cast<u8*>(sbuf);
    int offs = 0, len = c->leb_size;
    while (offs + UBIFS_MST_NODE_SZ <= c->leb_size) {
        auto ch = reinterpret_cast<const ubifs_ch*>(buf);
        if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC)
            break;
        offs += sz;
        buf += sz;
        len -= sz;
    }
    if (offs) {
        // The last slot passed, or failing it the one before.
        offs -= sz;
        buf -= sz;
        len += sz;
        int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
        if (ret != SCANNED_A_NODE && offs) {
            offs -= sz;
            buf -= sz;
            len += sz;
            ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
            if (ret != SCANNED_A_NODE)
                goto out_err;  // two damaged slots
        }
        if (ret == SCANNED_A_NODE) {
            auto ch = reinterpret_cast<const ubifs_ch*>(buf);
            if (ch->node_type != UBIFS_MST_NODE)
                goto out_err;
            *mst = reinterpret_cast<ubifs_mst_node*>(buf);
            offs += sz;
            buf += sz;
            len -= sz;
        }
    }
    if (offs < c->leb_size) {
        int n = len < sz ? len : sz;
        if (!is_empty(buf, n)) {
            *cor = buf;
            ubifs_msg(c, "found corruption at %d:%d", lnum, offs);
        }
        offs += sz;
        buf += sz;
        len -= sz;
    }
    if (offs < c->leb_size && !is_empty(buf, len))
        goto out_err;
    *pbuf = sbuf;
    return 0;

out_err:
    *pbuf = nullptr;
    return -EINVAL;
}

// Writes a recovered master node as the whole of both master LEBs, with the
// recovery flag on in what is written.
int write_rcvrd_mst_node(ubifs_info* c, ubifs_mst_node* mst)
{
    int sz = c->mst_node_alsz;
    le32 save_flags = mst->flags;
    mst->flags = cpu_to_le32(le32_to_cpu(mst->flags) | UBIFS_MST_RCVRY);
    int err = ubifs_prepare_node_hmac(c, mst, UBIFS_MST_NODE_SZ, __builtin_offsetof(ubifs_mst_node, hmac), 1);
    if (!err)
        err = ubifs_leb_change(c, UBIFS_MST_LNUM, mst, sz);
    if (!err)
        err = ubifs_leb_change(c, UBIFS_MST_LNUM + 1, mst, sz);
    mst->flags = save_flags;
    if (!err)
        c->mst_offs = 0;
    return err;
}

// The sequence number of the current commit's start node at lnum:offs.
int get_cs_sqnum(ubifs_info* c, int lnum, int offs, unsigned long long* cs_sqnum)
{
    int err;
    auto cs_node = static_cast<ubifs_cs_node*>(kmalloc(UBIFS_CS_NODE_SZ, GFP_KERNEL));
    if (!cs_node)
        return -ENOMEM;
    if (c->leb_size - offs < UBIFS_CS_NODE_SZ) {
        err = -EINVAL;
        goto out_err;
    }
    err = ubifs_leb_read(c, lnum, cs_node, offs, UBIFS_CS_NODE_SZ, 0);
    if (err && err != -EBADMSG)
        goto out_free;
    // Only the 32 bytes read are checked: a header claiming a longer node
    // is no commit start (and its CRC would run past the read).
    if (le32_to_cpu(cs_node->ch.magic) == UBIFS_NODE_MAGIC && le32_to_cpu(cs_node->ch.len) > UBIFS_CS_NODE_SZ)
        err = SCANNED_A_CORRUPT_NODE;
    else
        err = ubifs_scan_a_node(c, cs_node, UBIFS_CS_NODE_SZ, lnum, offs, 0);
    if (err != SCANNED_A_NODE) {
        ubifs_err(c, "Not a valid node");
        err = -EINVAL;
        goto out_err;
    }
    if (cs_node->ch.node_type != UBIFS_CS_NODE) {
        ubifs_err(c, "Not a CS node, type is %d", cs_node->ch.node_type);
        err = -EINVAL;
        goto out_err;
    }
    if (le64_to_cpu(cs_node->cmt_no) != c->cmt_no) {
        ubifs_err(c, "CS node cmt_no %llu != current cmt_no %llu", (unsigned long long)le64_to_cpu(cs_node->cmt_no),
                  c->cmt_no);
        err = -EINVAL;
        goto out_err;
    }
    *cs_sqnum = le64_to_cpu(cs_node->ch.sqnum);
    kfree(cs_node);
    return 0;

out_err:
    ubifs_err(c, "failed to get CS sqnum");
out_free:
    kfree(cs_node);
    return err;
}

// Cleans the head LEB from offs on when its next write unit is not empty.
int recover_head(ubifs_info* c, int lnum, int offs, void* sbuf)
{
    int len = c->max_write_size;
    if (offs + len > c->leb_size)
        len = c->leb_size - offs;
    if (!len)
        return 0;
    int err = ubifs_leb_read(c, lnum, sbuf, offs, len, 1);
    if (err || !is_empty(sbuf, len)) {
        if (offs == 0)
            return ubifs_leb_unmap(c, lnum);
        err = ubifs_leb_read(c, lnum, sbuf, 0, offs, 1);
        if (err)
            return err;
        return ubifs_leb_change(c, lnum, sbuf, offs);
    }
    return 0;
}

// Writes back the first endpt bytes of a remembered unclean LEB, checked
// and padded.
int clean_an_unclean_leb(ubifs_info* c, ubifs_unclean_leb* ucleb, void* sbuf)
{
    int err, lnum = ucleb->lnum, offs = 0, len = ucleb->endpt, quiet = 1;
    if (len == 0)
        return ubifs_leb_unmap(c, lnum);
    err = ubifs_leb_read(c, lnum, sbuf, 0, len, 0);
    if (err && err != -EBADMSG)
        return err;
    auto buf = static_cast<u8*>(sbuf);
    while (len >= 8) {
        cond_resched();
        int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);
        if (ret == SCANNED_A_NODE) {
            auto ch = reinterpret_cast<const ubifs_ch*>(buf);
            int node_len = ubifs_align(int(le32_to_cpu(ch->len)), 8);
            offs += node_len;
            buf += node_len;
            len -= node_len;
            continue;
        }
        if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
            continue;
        }
        if (ret == SCANNED_EMPTY_SPACE) {
            ubifs_err(c, "unexpected empty space at %d:%d", lnum, offs);
            return -EUCLEAN;
        }
        if (quiet) {
            // Again, loudly.
            quiet = 0;
            continue;
        }
        ubifs_scanned_corruption(c, lnum, offs, buf);
        return -EUCLEAN;
    }
    int endpt = ucleb->endpt;
    len = ubifs_align(endpt, c->min_io_size);
    if (len > endpt) {
        int pad_len = len - ubifs_align(endpt, 8);
        if (pad_len > 0)
            ubifs_pad(c, static_cast<u8*>(sbuf) + len - pad_len, pad_len);
    }
    return ubifs_leb_change(c, lnum, sbuf, len);
}

// Takes an empty LEB for garbage collection and commits.
int grab_empty_leb(ubifs_info* c)
{
    int lnum = ubifs_find_free_leb_for_idx(c);
    if (lnum < 0) {
        ubifs_err(c, "could not find an empty LEB");
        ubifs_dump_lprops(c);
        ubifs_dump_budg(c, &c->bi);
        return lnum;
    }
    // The search marked it an index LEB: it is not one.
    int err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_INDEX, 0);
    if (err)
        return err;
    c->gc_lnum = lnum;
    return ubifs_run_commit(c);
}

// ---- size records ---------------------------------------------------------------

ubifs_size_entry* find_ino(ubifs_info* c, unsigned long inum)
{
    rb_node* p = c->size_fix_tree.rb_node;
    while (p) {
        ubifs_size_entry* e = rb_entry(p, ubifs_size_entry, rb);
        if (inum < e->inum)
            p = p->left;
        else if (inum > e->inum)
            p = p->right;
        else
            return e;
    }
    return nullptr;
}

int add_ino(ubifs_info* c, unsigned long inum, long long i_size, long long d_size, int exists)
{
    rb_node** p = &c->size_fix_tree.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubifs_size_entry* e = rb_entry(parent, ubifs_size_entry, rb);
        p = inum < e->inum ? &(*p)->left : &(*p)->right;
    }
    auto e = static_cast<ubifs_size_entry*>(kzalloc(sizeof(ubifs_size_entry), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    e->inum = inum;
    e->i_size = i_size;
    e->d_size = d_size;
    e->exists = exists;
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, &c->size_fix_tree);
    return 0;
}

void remove_ino(ubifs_info* c, unsigned long inum)
{
    ubifs_size_entry* e = find_ino(c, inum);
    if (!e)
        return;
    rb_erase(&e->rb, &c->size_fix_tree);
    kfree(e);
}

// Stores d_size in the inode node on flash, rewriting its LEB.
int fix_size_in_place(ubifs_info* c, ubifs_size_entry* e)
{
    int err, lnum, offs, len;
    ubifs_key key;
    ino_key_init(&key, e->inum);
    auto ino = static_cast<ubifs_ino_node*>(c->sbuf);
    err = ubifs_tnc_locate(c, &key, ino, &lnum, &offs);
    if (err)
        goto out;
    {
        long long i_size = (long long)le64_to_cpu(ino->size);
        if (i_size >= e->d_size)
            return 0;
    }
    err = ubifs_leb_read(c, lnum, c->sbuf, 0, c->leb_size, 1);
    if (err)
        goto out;
    ino = reinterpret_cast<ubifs_ino_node*>(static_cast<u8*>(c->sbuf) + offs);
    ino->size = cpu_to_le64(u64(e->d_size));
    len = int(le32_to_cpu(ino->ch.len));
    ino->ch.crc = cpu_to_le32(ubifs_node_crc(ino, len));
    {
        // The LEB's written part ends at its last byte other than 0xFF.
        auto p = static_cast<const u8*>(c->sbuf);
        int last = c->leb_size - 1;
        while (last >= 0 && p[last] == 0xFF)
            last--;
        len = ubifs_align(last + 1, c->min_io_size);
    }
    err = ubifs_leb_change(c, lnum, c->sbuf, len);
    if (err)
        goto out;
    return 0;

out:
    ubifs_warn(c, "inode %lu failed to fix size %lld -> %lld error %d", e->inum, e->i_size, e->d_size, err);
    return err;
}

// Fixes the size through the inode: pinned on a read-only mount, else
// written to the journal.
int inode_fix_size(ubifs_info* c, ubifs_size_entry* e)
{
    inode* ino;
    // A read-only mount pins the inode here once; only the switch to
    // read-write, which fixes sizes in place, comes after it.
    if (c->ro_mount)
        ubifs_assert(c, !e->ino);
    if (e->ino) {
        ino = e->ino;
    } else {
        ino = ubifs_iget(c->vfs_sb, e->inum);
        if (IS_ERR(ino))
            return int(PTR_ERR(ino));
        if (ino->i_size >= e->d_size) {
            // The inode node read is newer than the records replay met.
            iput(ino);
            return 0;
        }
        ubifs_inode* ui = ubifs_inode_of(ino);
        ino->i_size = e->d_size;
        ui->ui_size = e->d_size;
        ui->synced_i_size = e->d_size;
        e->ino = ino;
    }
    // A read-only mount keeps the inode pinned with its fixed size.
    if (c->ro_mount)
        return 0;
    int err = ubifs_jnl_write_inode(c, ino);
    iput(ino);
    e->ino = nullptr;
    if (err)
        return err;
    rb_erase(&e->rb, &c->size_fix_tree);
    kfree(e);
    return 0;
}

}  // namespace

int ubifs_recover_master_node(ubifs_info* c)
{
    void *buf1 = nullptr, *buf2 = nullptr, *cor1 = nullptr, *cor2 = nullptr;
    ubifs_mst_node *mst1 = nullptr, *mst2 = nullptr, *mst;
    const int sz = c->mst_node_alsz;
    int err, offs1, offs2;
    void* sbuf2 = nullptr;

    ubifs_msg(c, "recovering master node");
    err = get_master_node(c, UBIFS_MST_LNUM, &buf1, &mst1, &cor1);
    if (err)
        goto out_free;
    // The second LEB is read into its own buffer: the scan buffer holds the
    // first.
    sbuf2 = kmalloc(size_t(c->leb_size), GFP_KERNEL);
    if (!sbuf2) {
        err = -ENOMEM;
        goto out_free;
    }
    {
        void* save = c->sbuf;
        c->sbuf = sbuf2;
        err = get_master_node(c, UBIFS_MST_LNUM + 1, &buf2, &mst2, &cor2);
        c->sbuf = save;
    }
    if (err)
        goto out_free;

    offs1 = mst1 ? int(reinterpret_cast<u8*>(mst1) - static_cast<u8*>(buf1)) : 0;
    offs2 = mst2 ? int(reinterpret_cast<u8*>(mst2) - static_cast<u8*>(buf2)) : 0;
    mst = nullptr;
    if (mst1) {
        if ((le32_to_cpu(mst1->flags) & UBIFS_MST_RCVRY) && offs1 == 0 && !cor1) {
            // Written by recovery itself.
            mst = mst1;
        } else if (mst2) {
            if (offs1 == offs2) {
                if (ubifs_compare_master_node(c, mst1, mst2))
                    goto out_err;
                mst = mst1;
            } else if (offs2 + sz == offs1) {
                if (cor1)
                    goto out_err;
                mst = mst1;
            } else if (offs1 == 0 && c->leb_size - offs2 - sz < sz) {
                if (cor1)
                    goto out_err;
                mst = mst1;
            } else {
                goto out_err;
            }
        } else {
            // The second LEB was unmapped before its rewrite.
            if (offs1 != 0 || cor1)
                goto out_err;
            mst = mst1;
        }
    } else {
        if (!mst2)
            goto out_err;
        // The first LEB was unmapped before its rewrite: the second is full.
        if (offs2 + sz + sz <= c->leb_size)
            goto out_err;
        mst = mst2;
    }

    ubifs_msg(c, "recovered master node from LEB %d", mst == mst1 ? UBIFS_MST_LNUM : UBIFS_MST_LNUM + 1);
    memcpy(c->mst_node, mst, UBIFS_MST_NODE_SZ);
    if (c->ro_mount) {
        // Kept for the switch to read-write.
        c->rcvrd_mst_node = static_cast<ubifs_mst_node*>(kmalloc(size_t(sz), GFP_KERNEL));
        if (!c->rcvrd_mst_node) {
            err = -ENOMEM;
            goto out_free;
        }
        memcpy(c->rcvrd_mst_node, c->mst_node, UBIFS_MST_NODE_SZ);
        c->mst_node->flags = cpu_to_le32(le32_to_cpu(c->mst_node->flags) | UBIFS_MST_DIRTY);
    } else {
        // Written again with its own sequence number.
        c->max_sqnum = le64_to_cpu(mst->ch.sqnum) - 1;
        err = write_rcvrd_mst_node(c, c->mst_node);
        if (err)
            goto out_free;
    }
    kfree(sbuf2);
    return 0;

out_err:
    err = -EINVAL;
out_free:
    ubifs_err(c, "failed to recover master node");
    if (mst1) {
        ubifs_err(c, "dumping first master node");
        ubifs_dump_node(c, mst1, c->leb_size - int(reinterpret_cast<u8*>(mst1) - static_cast<u8*>(buf1)));
    }
    if (mst2) {
        ubifs_err(c, "dumping second master node");
        ubifs_dump_node(c, mst2, c->leb_size - int(reinterpret_cast<u8*>(mst2) - static_cast<u8*>(buf2)));
    }
    kfree(sbuf2);
    return err;
}

int ubifs_write_rcvrd_mst_node(ubifs_info* c)
{
    if (!c->rcvrd_mst_node)
        return 0;
    c->rcvrd_mst_node->flags = cpu_to_le32(le32_to_cpu(c->rcvrd_mst_node->flags) | UBIFS_MST_DIRTY);
    c->mst_node->flags = cpu_to_le32(le32_to_cpu(c->mst_node->flags) | UBIFS_MST_DIRTY);
    int err = write_rcvrd_mst_node(c, c->rcvrd_mst_node);
    if (err)
        return err;
    kfree(c->rcvrd_mst_node);
    c->rcvrd_mst_node = nullptr;
    return 0;
}

scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int jhead)
{
    int ret = 0, err, len = c->leb_size - offs, start = offs, min_io_unit;
    scan_leb* sleb = ubifs_start_scan(c, lnum, offs, sbuf);
    if (IS_ERR(sleb))
        return sleb;
    ubifs_assert(c, len >= 8);
    void* buf = static_cast<u8*>(sbuf) + offs;
    while (len >= 8) {
        cond_resched();
        ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
        if (ret == SCANNED_A_NODE) {
            auto ch = static_cast<const ubifs_ch*>(buf);
            err = ubifs_add_snod(c, sleb, buf, offs);
            if (err)
                goto error;
            int node_len = ubifs_align(int(le32_to_cpu(ch->len)), 8);
            offs += node_len;
            buf = static_cast<u8*>(buf) + node_len;
            len -= node_len;
        } else if (ret > 0) {
            offs += ret;
            buf = static_cast<u8*>(buf) + ret;
            len -= ret;
        } else if (ret == SCANNED_EMPTY_SPACE || ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE ||
                   ret == SCANNED_A_CORRUPT_NODE) {
            break;
        } else {
            ubifs_err(c, "unexpected return value %d", ret);
            err = -EINVAL;
            goto error;
        }
    }

    if (ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE) {
        if (!is_last_write(c, buf, offs))
            goto corrupted_rescan;
    } else if (ret == SCANNED_A_CORRUPT_NODE) {
        if (!no_more_nodes(c, buf, len, lnum, offs))
            goto corrupted_rescan;
    } else if (!is_empty(buf, len)) {
        if (!is_last_write(c, buf, offs)) {
            int corruption = first_non_ff(buf, len);
            // The spot of the first byte other than 0xFF.
            ubifs_err(c, "corrupt empty space LEB %d:%d, corruption starts at %d", lnum, offs, corruption);
            offs += corruption;
            buf = static_cast<u8*>(buf) + corruption;
            goto corrupted;
        }
    }

    min_io_unit = offs & ~(c->min_io_size - 1);
    if (jhead >= 0 && c->jheads && c->jheads[jhead].grouped)
        // Nodes of a group written only in part go.
        drop_last_group(sleb, &offs);
    if (jhead == GCHD) {
        // The collector's head: free the damaged unit entirely.
        while (offs > min_io_unit && !list_empty(&sleb->nodes))
            drop_last_node(sleb, &offs);
    }

    buf = static_cast<u8*>(sbuf) + offs;
    len = c->leb_size - offs;
    clean_buf(c, &buf, lnum, &offs, &len);
    ubifs_end_scan(c, sleb, lnum, offs);

    err = fix_unclean_leb(c, sleb, start);
    if (err)
        goto error;
    return sleb;

corrupted_rescan:
    ubifs_err(c, "corruption %d", ret);
    ubifs_scan_a_node(c, buf, len, lnum, offs, 0);
corrupted:
    ubifs_scanned_corruption(c, lnum, offs, buf);
    err = -EUCLEAN;
error:
    ubifs_err(c, "LEB %d scanning failed", lnum);
    ubifs_scan_destroy(sleb);
    return ERR_PTR<scan_leb>(err);
}

scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf)
{
    int next_lnum = lnum + 1;
    if (next_lnum >= UBIFS_LOG_LNUM + c->log_lebs)
        next_lnum = UBIFS_LOG_LNUM;
    if (next_lnum != c->ltail_lnum) {
        // The log must really end here: the next LEB holds nothing newer
        // than this commit's start.
        scan_leb* sleb = ubifs_scan(c, next_lnum, 0, sbuf, 0);
        if (IS_ERR(sleb))
            return sleb;
        if (sleb->nodes_cnt) {
            scan_node* snod = list_first_entry(&sleb->nodes, scan_node, list);
            unsigned long long cs_sqnum = c->cs_sqnum;
            if (cs_sqnum == 0) {
                int err = get_cs_sqnum(c, lnum, offs, &cs_sqnum);
                if (err) {
                    ubifs_scan_destroy(sleb);
                    return ERR_PTR<scan_leb>(err);
                }
            }
            if (snod->sqnum > cs_sqnum) {
                ubifs_err(c, "unrecoverable log corruption in LEB %d", lnum);
                ubifs_scan_destroy(sleb);
                return ERR_PTR<scan_leb>(-EUCLEAN);
            }
        }
        ubifs_scan_destroy(sleb);
    }
    return ubifs_recover_leb(c, lnum, offs, sbuf, -1);
}

int ubifs_recover_inl_heads(ubifs_info* c, void* sbuf)
{
    ubifs_assert(c, !c->ro_mount || c->remounting_rw);
    int err = recover_head(c, c->ihead_lnum, c->ihead_offs, sbuf);
    if (err)
        return err;
    return recover_head(c, c->nhead_lnum, c->nhead_offs, sbuf);
}

int ubifs_clean_lebs(ubifs_info* c, void* sbuf)
{
    while (!list_empty(&c->unclean_lebs)) {
        ubifs_unclean_leb* ucleb = list_first_entry(&c->unclean_lebs, ubifs_unclean_leb, list);
        int err = clean_an_unclean_leb(c, ucleb, sbuf);
        if (err)
            return err;
        list_del(&ucleb->list);
        kfree(ucleb);
    }
    return 0;
}

int ubifs_rcvry_gc_commit(ubifs_info* c)
{
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    ubifs_lprops lp;
    int err;
    c->gc_lnum = -1;
    if (wbuf->lnum == -1 || wbuf->offs == c->leb_size)
        return grab_empty_leb(c);

    err = ubifs_find_dirty_leb(c, &lp, wbuf->offs, 2);
    if (err) {
        if (err != -ENOSPC)
            return err;
        return grab_empty_leb(c);
    }
    ubifs_assert(c, !(lp.flags & LPROPS_INDEX));
    ubifs_assert(c, lp.free + lp.dirty >= wbuf->offs);

    // The commit first: it leaves the collector no index to move.
    err = ubifs_run_commit(c);
    if (err)
        return err;

    {
        mutex_guard guard(&wbuf->io_mutex);
        err = ubifs_garbage_collect_leb(c, &lp);
        if (err >= 0) {
            int err2 = ubifs_wbuf_sync_nolock(wbuf);
            if (err2)
                err = err2;
        }
    }
    if (err < 0) {
        ubifs_err(c, "GC failed, error %d", err);
        if (err == -EAGAIN)
            err = -EINVAL;
        return err;
    }
    ubifs_assert(c, err == LEB_RETAINED);
    if (err != LEB_RETAINED)
        return -EINVAL;
    return ubifs_leb_unmap(c, c->gc_lnum);
}

int ubifs_recover_size_accum(ubifs_info* c, ubifs_key* key, int deletion, long long new_size)
{
    unsigned long inum = key_inum(key);
    ubifs_size_entry* e;
    switch (key_type(key)) {
    case UBIFS_INO_KEY:
        if (deletion) {
            remove_ino(c, inum);
        } else {
            e = find_ino(c, inum);
            if (e) {
                e->i_size = new_size;
                e->exists = 1;
            } else {
                return add_ino(c, inum, new_size, 0, 1);
            }
        }
        break;
    case UBIFS_DATA_KEY:
        e = find_ino(c, inum);
        if (e) {
            if (new_size > e->d_size)
                e->d_size = new_size;
        } else {
            return add_ino(c, inum, 0, new_size, 0);
        }
        break;
    case UBIFS_TRUN_KEY:
        e = find_ino(c, inum);
        if (e)
            e->d_size = new_size;
        break;
    default:
        break;
    }
    return 0;
}

int ubifs_recover_size(ubifs_info* c, bool in_place)
{
    ubifs_assert(c, !(c->ro_mount && in_place));
    rb_node* this_ = rb_first(&c->size_fix_tree);
    while (this_) {
        ubifs_size_entry* e = rb_entry(this_, ubifs_size_entry, rb);
        this_ = rb_next(this_);
        int err;
        if (!e->exists) {
            ubifs_key key;
            ino_key_init(&key, e->inum);
            err = ubifs_tnc_lookup(c, &key, c->sbuf);
            if (err && err != -ENOENT)
                return err;
            if (err == -ENOENT) {
                // Data of an inode that no longer exists.
                err = ubifs_tnc_remove_ino(c, e->inum);
                if (err)
                    return err;
            } else {
                auto ino = static_cast<const ubifs_ino_node*>(c->sbuf);
                e->exists = 1;
                e->i_size = (long long)le64_to_cpu(ino->size);
            }
        }
        if (e->exists && e->i_size < e->d_size) {
            ubifs_assert(c, !(c->ro_mount && in_place));
            if (in_place) {
                err = fix_size_in_place(c, e);
                if (err)
                    return err;
                if (e->ino)
                    iput(e->ino);
            } else {
                err = inode_fix_size(c, e);
                if (err)
                    return err;
                continue;
            }
        }
        rb_erase(&e->rb, &c->size_fix_tree);
        kfree(e);
    }
    return 0;
}

void ubifs_destroy_size_tree(ubifs_info* c)
{
    rb_node* n = rb_first_postorder(&c->size_fix_tree);
    while (n) {
        ubifs_size_entry* e = rb_entry(n, ubifs_size_entry, rb);
        n = rb_next_postorder(n);
        if (e->ino)
            iput(e->ino);
        kfree(e);
    }
    c->size_fix_tree = rb_root{nullptr};
}

void ubifs_destroy_unclean_lebs(ubifs_info* c)
{
    while (!list_empty(&c->unclean_lebs)) {
        ubifs_unclean_leb* ucleb = list_first_entry(&c->unclean_lebs, ubifs_unclean_leb, list);
        list_del(&ucleb->list);
        kfree(ucleb);
    }
}

}  // namespace orvek
