// The UBIFS log and the buds: the set of LEBs the journal writes since the
// last commit, the reference nodes naming them, the log's part of a commit
// (start, end, post-commit) and the compaction of a full log at mount.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "ubifs_info.h"

namespace orvek {

// Keeps the journal's buds in memory and writes reference nodes to the log naming them. Buds live
// in a tree ordered by LEB number and, once the journal heads exist, also in a list per head;
// buds_lock covers both, while log_mutex serialises the writers that append references. A commit
// runs in order: the start writes a fresh log LEB and sets finished buds aside, the end moves the
// tail and writes the master node, and the post-commit step releases the old buds and unmaps the
// old log LEBs. Consolidation instead rewrites the log from the tail, keeping one reference per
// LEB.
ubifs_bud* ubifs_search_bud(ubifs_info* c, int lnum)
{
    spin_guard guard(&c->buds_lock);
    rb_node* p = c->buds.rb_node;
    while (p) {
        ubifs_bud* bud = rb_entry(p, ubifs_bud, rb);
        if (lnum < bud->lnum)
            p = p->left;
        else if (lnum > bud->lnum)
            p = p->right;
        else
            return bud;
    }
    return nullptr;
}

ubifs_wbuf* ubifs_get_wbuf(ubifs_info* c, int lnum)
{
    // Null means either that there are no journal heads yet or that the LEB is not a bud; the
    // caller cannot tell which.
    if (!c->jheads)
        return nullptr;
    ubifs_bud* bud = ubifs_search_bud(c, lnum);
    return bud ? &c->jheads[bud->jhead].wbuf : nullptr;
}

// Treats head and tail as byte positions and the log as a ring. With 1000-byte LEBs 3 to 6
// (log_bytes 4000), head 5:200 and tail 3 give 4000 - 5200 + 3000 = 1800 free. A wrapped head at
// 3:400 with the tail at 5 gives 5000 - 3400 = 1600.
long long empty_log_bytes(const ubifs_info* c)
{
    long long h = (long long)c->lhead_lnum * c->leb_size + c->lhead_offs;
    long long t = (long long)c->ltail_lnum * c->leb_size;
    if (h > t)
        return c->log_bytes - h + t;
    if (h != t)
        return t - h;
    // Equal positions have two meanings. A head at the very end of the LEB before the tail (4:1000
    // against tail 5) means a full log, while head and tail in the same LEB at offset 0 mean an
    // empty one.
    if (c->lhead_lnum != c->ltail_lnum)
        return 0;
    return c->log_bytes;
}

// Puts the bud into the tree and its head's list, and charges bud_bytes with the space from its
// start to the end of the LEB. The bud belongs to these structures afterwards;
// ubifs_log_post_commit is what frees it once a commit has retired it.
void ubifs_add_bud(ubifs_info* c, ubifs_bud* bud)
{
    spin_guard guard(&c->buds_lock);
    rb_node** p = &c->buds.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubifs_bud* b = rb_entry(parent, ubifs_bud, rb);
        // A LEB may be a bud only once, since lookups go by LEB number alone.
        ubifs_assert(c, bud->lnum != b->lnum);
        p = bud->lnum < b->lnum ? &(*p)->left : &(*p)->right;
    }
    rb_link_node(&bud->rb, parent, p);
    rb_insert_color(&bud->rb, &c->buds);
    // Before the journal heads exist (replay of a read-only mount) the bud
    // is only in the set.
    if (c->jheads)
        list_add_tail(&bud->list, &c->jheads[bud->jhead].buds_list);
    c->bud_bytes += c->leb_size - bud->start;
}

// Writes the reference first and registers the bud only after that succeeds, so a bud added here
// has its reference on flash. Returns -EAGAIN when a commit has to run first, -EROFS after an
// earlier error turned the file system read-only; on failure both allocations are freed and no bud
// is added.
int ubifs_add_bud_to_log(ubifs_info* c, int jhead, int lnum, int offs)
{
    int err;
    // GFP_NOFS keeps memory reclaim from calling back into the file system. Both allocations are
    // made before log_mutex is taken.
    auto bud = static_cast<ubifs_bud*>(kmalloc(sizeof(ubifs_bud), GFP_NOFS));
    if (!bud)
        return -ENOMEM;
    auto ref = static_cast<ubifs_ref_node*>(kzalloc(size_t(c->ref_node_alsz), GFP_NOFS));
    if (!ref) {
        kfree(bud);
        return -ENOMEM;
    }

    {
        // Held from the space checks until the head has advanced, so two callers cannot pick the
        // same log position. The jump to out leaves this block and so drops the mutex.
        mutex_guard guard(&c->log_mutex);
        ubifs_assert(c, !c->ro_media && !c->ro_mount);
        if (c->ro_error) {
            err = -EROFS;
            goto out;
        }
        // After this reference, min_log_bytes must still be free. That is one LEB between commits,
        // kept for the next commit start, and zero while a commit runs.
        if (empty_log_bytes(c) - c->ref_node_alsz < c->min_log_bytes) {
            ubifs_commit_required(c);
            err = -EAGAIN;
            goto out;
        }
        // The journal may not pass its size; exactly at it is allowed.
        if (c->bud_bytes + c->leb_size - offs > c->max_bud_bytes) {
            ubifs_commit_required(c);
            err = -EAGAIN;
            goto out;
        }
        // This is a softer limit: a background commit is requested but the reference is still
        // written now.
        if (c->bud_bytes >= c->bg_bud_bytes && c->cmt_state == COMMIT_IDLE)
            ubifs_request_bg_commit(c);

        bud->lnum = lnum;
        bud->start = offs;
        bud->jhead = jhead;
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = cpu_to_le32(u32(bud->lnum));
        ref->offs = cpu_to_le32(u32(bud->start));
        ref->jhead = cpu_to_le32(u32(jhead));

        // Moves on when an aligned reference no longer fits. With 1000-byte LEBs and 64-byte
        // steps, offset 936 is still used and anything above it goes to the next log LEB.
        if (c->lhead_offs > c->leb_size - c->ref_node_alsz) {
            c->lhead_lnum = ubifs_next_log_lnum(c, c->lhead_lnum);
            ubifs_assert(c, c->lhead_lnum != c->ltail_lnum);
            c->lhead_offs = 0;
        }
        if (c->lhead_offs == 0) {
            // The log LEB is erased before its first write.
            err = ubifs_leb_unmap(c, c->lhead_lnum);
            if (err)
                goto out;
        }
        if (bud->start == 0) {
            // A reference must never name an unmapped LEB, whose old
            // contents could come back after a power cut.
            err = ubifs_leb_map(c, bud->lnum);
            if (err)
                goto out;
        }
        err = ubifs_write_node(c, ref, UBIFS_REF_NODE_SZ, c->lhead_lnum, c->lhead_offs);
        if (err)
            goto out;
        c->lhead_offs += c->ref_node_alsz;
        ubifs_add_bud(c, bud);
    }
    kfree(ref);
    return 0;

out:
    kfree(bud);
    kfree(ref);
    return err;
}

namespace {

// Takes the committed buds out of the journal; a bud its head still writes
// in stays, shortened to its uncommitted part.
void remove_buds(ubifs_info* c)
{
    spin_guard guard(&c->buds_lock);
    // The previous commit's buds must have been released by ubifs_log_post_commit before a new set
    // is collected.
    ubifs_assert(c, list_empty(&c->old_buds));
    c->cmt_bud_bytes = 0;
    rb_node* p = rb_first(&c->buds);
    while (p) {
        rb_node* p1 = p;
        ubifs_bud* bud = rb_entry(p1, ubifs_bud, rb);
        ubifs_wbuf* wbuf = &c->jheads[bud->jhead].wbuf;
        // The successor is fetched before the current node may be erased from the tree.
        p = rb_next(p);
        if (wbuf->lnum == bud->lnum) {
            // Only the part already written is committed. A bud starting at 0 with its write
            // buffer at 300 adds 300 here and then starts at 300.
            c->cmt_bud_bytes += wbuf->offs - bud->start;
            bud->start = wbuf->offs;
            continue;
        }
        c->cmt_bud_bytes += c->leb_size - bud->start;
        rb_erase(p1, &c->buds);
        // The bud leaves the tree and its head's list but is not freed, and its LEB stays taken
        // until the commit has finished.
        list_move_tail(&bud->list, &c->old_buds);
    }
}

}  // namespace

// Builds one buffer holding a commit start node and a reference for each head with room left in
// its LEB, then writes it at offset 0 of a fresh log LEB. That LEB is handed back through
// ltail_lnum, not stored as the tail, because the old log must stay valid until
// ubifs_log_end_commit.
int ubifs_log_start_commit(ubifs_info* c, int* ltail_lnum)
{
    int err, i, max_len, len;
    err = dbg_check_bud_bytes(c);
    if (err)
        return err;

    // Sized for the case that each head needs a reference; the padding below fills the last write
    // unit.
    max_len = UBIFS_CS_NODE_SZ + c->jhead_cnt * UBIFS_REF_NODE_SZ;
    max_len = ubifs_align(max_len, c->min_io_size);
    auto buf = static_cast<u8*>(kmalloc(size_t(max_len), GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    auto cs = reinterpret_cast<ubifs_cs_node*>(buf);
    memset(cs, 0, UBIFS_CS_NODE_SZ);
    cs->ch.node_type = UBIFS_CS_NODE;
    cs->cmt_no = cpu_to_le64(c->cmt_no);
    ubifs_prepare_node(c, cs, UBIFS_CS_NODE_SZ, 0);
    len = UBIFS_CS_NODE_SZ;

    for (i = 0; i < c->jhead_cnt; i++) {
        int lnum = c->jheads[i].wbuf.lnum;
        int offs = c->jheads[i].wbuf.offs;
        // A head with no LEB (-1) or with a completely filled one has nothing further to be
        // replayed, so it gets no reference.
        if (lnum == -1 || offs == c->leb_size)
            continue;
        auto ref = reinterpret_cast<ubifs_ref_node*>(buf + len);
        memset(ref, 0, UBIFS_REF_NODE_SZ);
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = cpu_to_le32(u32(lnum));
        ref->offs = cpu_to_le32(u32(offs));
        ref->jhead = cpu_to_le32(u32(i));
        ubifs_prepare_node(c, ref, UBIFS_REF_NODE_SZ, 0);
        len += UBIFS_REF_NODE_SZ;
    }
    ubifs_pad(c, buf + len, ubifs_align(len, c->min_io_size) - len);

    // The commit start node has to open a LEB, so a partly used head LEB is left behind.
    if (c->lhead_offs) {
        c->lhead_lnum = ubifs_next_log_lnum(c, c->lhead_lnum);
        ubifs_assert(c, c->lhead_lnum != c->ltail_lnum);
        c->lhead_offs = 0;
    }
    err = ubifs_leb_unmap(c, c->lhead_lnum);
    if (err)
        goto out;
    len = ubifs_align(len, c->min_io_size);
    err = ubifs_leb_write(c, c->lhead_lnum, buf, 0, len);
    if (err)
        goto out;
    *ltail_lnum = c->lhead_lnum;
    c->lhead_offs += len;
    ubifs_assert(c, c->lhead_offs < c->leb_size);
    // Done only after the write succeeded, so a failed start leaves the buds as they were.
    remove_buds(c);
    // The rest of the log may be used by writers while the commit runs.
    c->min_log_bytes = 0;
// Success comes through here too, with err at 0 from the write.
out:
    kfree(buf);
    return err;
}

// Makes the LEB from ubifs_log_start_commit the new tail, and again reserves one LEB for the next
// commit start.
int ubifs_log_end_commit(ubifs_info* c, int ltail_lnum)
{
    int err;
    mutex_guard guard(&c->log_mutex);
    c->ltail_lnum = ltail_lnum;
    c->min_log_bytes = c->leb_size;
    {
        spin_guard buds(&c->buds_lock);
        // The subtraction waits until now, so during the commit the retiring buds still count
        // against max_bud_bytes. It also brings bud_bytes back in line with the lists that
        // remove_buds shortened, which the check below relies on.
        c->bud_bytes -= c->cmt_bud_bytes;
    }
    err = dbg_check_bud_bytes(c);
    if (err)
        return err;
    return ubifs_write_master(c);
}

// Must follow ubifs_log_end_commit, because both the old buds and the old log are needed for
// replay until the new master node is written.
int ubifs_log_post_commit(ubifs_info* c, int old_ltail_lnum)
{
    int lnum, err = 0;
    while (!list_empty(&c->old_buds)) {
        ubifs_bud* bud = list_first_entry(&c->old_buds, ubifs_bud, list);
        // Clears only the taken flag, making the LEB available again. On failure the bud stays on
        // old_buds.
        err = ubifs_change_one_lp(c, bud->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            return err;
        list_del(&bud->list);
        kfree(bud);
    }
    mutex_guard guard(&c->log_mutex);
    // Stops before the new tail: an old tail of 3 and a new one of 5 unmap LEBs 3 and 4.
    for (lnum = old_ltail_lnum; lnum != c->ltail_lnum; lnum = ubifs_next_log_lnum(c, lnum)) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    return 0;
}

namespace {

// LEB numbers already referenced during consolidation: a small ordered set.
struct done_ref {
    rb_node rb;
    int lnum;
};

// Adds the LEB to the set; true when it was there already.
bool done_already(rb_root* done_tree, int lnum, int* err)
{
    rb_node** p = &done_tree->rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        done_ref* dr = rb_entry(parent, done_ref, rb);
        if (lnum < dr->lnum)
            p = &(*p)->left;
        else if (lnum > dr->lnum)
            p = &(*p)->right;
        else
            return true;
    }
    auto dr = static_cast<done_ref*>(kzalloc(sizeof(done_ref), GFP_NOFS));
    // False is also returned for a new LEB, so the caller tells the two apart by err, which is
    // written only here.
    if (!dr) {
        *err = -ENOMEM;
        return false;
    }
    dr->lnum = lnum;
    rb_link_node(&dr->rb, parent, p);
    rb_insert_color(&dr->rb, done_tree);
    return false;
}

void destroy_done_tree(rb_root* done_tree)
{
    rb_node* p;
    while ((p = rb_first(done_tree))) {
        done_ref* dr = rb_entry(p, done_ref, rb);
        rb_erase(p, done_tree);
        kfree(dr);
    }
}

// Collects nodes in buf and writes the whole LEB out only when the next node does not fit, then
// continues at the start of the next log LEB. Whatever is still in buf at the end must be written
// by the caller. Offsets advance in steps of 8, so a 60-byte node takes 64.
int add_node(ubifs_info* c, u8* buf, int* lnum, int* offs, const void* node)
{
    auto ch = static_cast<const ubifs_ch*>(node);
    int len = int(le32_to_cpu(ch->len)), remains = c->leb_size - *offs;
    if (len > remains) {
        int sz = ubifs_align(*offs, c->min_io_size);
        ubifs_pad(c, buf + *offs, sz - *offs);
        int err = ubifs_leb_change(c, *lnum, buf, sz);
        if (err)
            return err;
        *lnum = ubifs_next_log_lnum(c, *lnum);
        *offs = 0;
    }
    memcpy(buf + *offs, node, size_t(len));
    *offs += ubifs_align(len, 8);
    return 0;
}

}  // namespace

// Reads from tail to head and packs what is kept into the same LEBs, starting at the tail. The
// output goes through its own buffer because the nodes being copied still lie in c->sbuf.
int ubifs_consolidate_log(ubifs_info* c)
{
    rb_root done_tree = {nullptr};
    int lnum, err, first = 1, write_lnum, offs = 0;
    scan_leb* sleb;
    scan_node* snod;

    auto buf = static_cast<u8*>(kmalloc(size_t(c->leb_size), GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    lnum = c->ltail_lnum;
    write_lnum = lnum;
    while (true) {
        sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
        if (IS_ERR(sleb)) {
            err = int(PTR_ERR(sleb));
            goto out_free;
        }
        list_for_each_entry(snod, &sleb->nodes, list) {
            switch (snod->type) {
            case UBIFS_REF_NODE: {
                auto ref = static_cast<const ubifs_ref_node*>(snod->node);
                int ref_lnum = int(le32_to_cpu(ref->lnum));
                // Reset for each node, since done_already leaves err alone when it succeeds.
                err = 0;
                if (done_already(&done_tree, ref_lnum, &err))
                    continue;
                if (err)
                    goto out_scan;
                err = add_node(c, buf, &write_lnum, &offs, snod->node);
                if (err)
                    goto out_scan;
                break;
            }
            case UBIFS_CS_NODE:
                // Only the first commit start node, the one at the tail, is carried over.
                if (!first)
                    break;
                err = add_node(c, buf, &write_lnum, &offs, snod->node);
                if (err)
                    goto out_scan;
                first = 0;
                break;
            default:
                break;
            }
        }
        ubifs_scan_destroy(sleb);
        if (lnum == c->lhead_lnum)
            break;
        lnum = ubifs_next_log_lnum(c, lnum);
    }
    if (offs) {
        int sz = ubifs_align(offs, c->min_io_size);
        ubifs_pad(c, buf + offs, sz - offs);
        err = ubifs_leb_change(c, write_lnum, buf, sz);
        if (err)
            goto out_free;
        // The new head must begin on a write unit boundary, after the padding.
        offs = ubifs_align(offs, c->min_io_size);
    }
    destroy_done_tree(&done_tree);
    kfree(buf);
    // The output reached the old head's LEB, so not a single LEB was gained.
    if (write_lnum == c->lhead_lnum) {
        ubifs_err(c, "log is too full");
        return -EINVAL;
    }
    // Unmap the LEBs after the write position up to the old head.
    lnum = write_lnum;
    // At least one LEB follows the write position here. Writing up to LEB 4 with the old head at 6
    // unmaps 5 and 6.
    do {
        lnum = ubifs_next_log_lnum(c, lnum);
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    } while (lnum != c->lhead_lnum);
    c->lhead_lnum = write_lnum;
    c->lhead_offs = offs;
    return 0;

// Used while a scan result is still held; it then falls through to the common cleanup.
out_scan:
    ubifs_scan_destroy(sleb);
out_free:
    destroy_done_tree(&done_tree);
    kfree(buf);
    return err;
}

// Recomputes bud_bytes from the lists of all heads and compares it with the running total. It does
// nothing unless general checks are switched on, and gives -EINVAL on a mismatch.
int dbg_check_bud_bytes(ubifs_info* c)
{
    if (!dbg_is_chk_gen(c))
        return 0;
    long long bud_bytes = 0;
    {
        spin_guard guard(&c->buds_lock);
        for (int i = 0; i < c->jhead_cnt; i++) {
            ubifs_bud* bud;
            list_for_each_entry(bud, &c->jheads[i].buds_list, list)
                bud_bytes += c->leb_size - bud->start;
        }
        if (c->bud_bytes == bud_bytes)
            return 0;
    }
    ubifs_err(c, "bad bud_bytes %lld, calculated %lld", c->bud_bytes, bud_bytes);
    return -EINVAL;
}

}  // namespace orvek
