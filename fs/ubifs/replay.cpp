// Journal replay: the index on flash is the file system as of the last
// commit. At mount the log is read from its tail to find the buds written
// since, every bud is scanned, every node becomes an entry, and the entries
// are applied to the tree in sequence-number order; then the buds' free and
// dirty space is set and each journal head is placed at its newest bud's end.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// One leaf node found in the buds.
struct replay_entry {
    int lnum;
    int offs;
    int len;
    unsigned deletion : 1;
    unsigned long long sqnum;
    list_head list;
    ubifs_key key;
    entry_name nm;  // entry nodes only: an allocated copy with a zero byte after it
    long long old_size;
    long long new_size;
};

// One bud the log refers to.
struct bud_entry {
    list_head list;
    ubifs_bud* bud;
    unsigned long long sqnum;
    int free;
    int dirty;
};

// Sets the free and dirty space of a bud as its scan found it, marks it
// taken and places its journal head's write-buffer at its end.
int set_bud_lprops(ubifs_info* c, bud_entry* b)
{
    mutex_guard g(&c->lp_mutex);
    const ubifs_lprops* lp = ubifs_lpt_lookup_dirty(c, b->bud->lnum);
    if (IS_ERR(lp))
        return int(PTR_ERR(lp));
    int dirty = lp->dirty;
    if (b->bud->start == 0 && (lp->free != c->leb_size || lp->dirty != 0)) {
        // The LEB was garbage-collected before it became a bud, with no
        // commit in between: the properties still show what the collector
        // left; only the space it did not use up counts.
        dirty -= c->leb_size - lp->free;
    }
    lp = ubifs_change_lp(c, lp, b->free, dirty + b->dirty, lp->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lp))
        return int(PTR_ERR(lp));
    // Later buds of the same head move it again.
    return ubifs_wbuf_seek_nolock(&c->jheads[b->bud->jhead].wbuf, b->bud->lnum, c->leb_size - b->free);
}

int set_buds_lprops(ubifs_info* c)
{
    bud_entry* b;
    list_for_each_entry(b, &c->replay_buds, list)
    {
        int err = set_bud_lprops(c, b);
        if (err)
            return err;
    }
    return 0;
}

// Removes the data of a truncation: from the first block past the new size
// to the last block the old size reached.
int trun_remove_range(ubifs_info* c, const replay_entry* r)
{
    unsigned long ino = key_inum(&r->key);
    unsigned long long min_blk = (unsigned long long)(r->new_size / UBIFS_BLOCK_SIZE);
    if (r->new_size & (UBIFS_BLOCK_SIZE - 1))
        min_blk += 1;
    unsigned long long max_blk = (unsigned long long)(r->old_size / UBIFS_BLOCK_SIZE);
    if ((r->old_size & (UBIFS_BLOCK_SIZE - 1)) == 0)
        max_blk -= 1;
    ubifs_assert(c, max_blk <= UBIFS_S_KEY_BLOCK_MASK);
    ubifs_key min_key, max_key;
    data_key_init(&min_key, ino, unsigned(min_blk));
    data_key_init(&max_key, ino, unsigned(max_blk));
    return ubifs_tnc_remove_range(c, &min_key, &max_key);
}

// Whether the newest inode entry of an inode deletes it.
bool inode_still_linked(ubifs_info* c, const replay_entry* rino)
{
    ubifs_assert(c, rino->deletion);
    ubifs_assert(c, key_type(&rino->key) == UBIFS_INO_KEY);
    replay_entry* r;
    list_for_each_entry_reverse(r, &c->replay_list, list)
    {
        ubifs_assert(c, r->sqnum >= rino->sqnum);
        if (key_inum(&r->key) == key_inum(&rino->key) && key_type(&r->key) == UBIFS_INO_KEY)
            return r->deletion == 0;
    }
    ubifs_assert(c, false);
    return false;
}

int apply_replay_entry(ubifs_info* c, replay_entry* r)
{
    int err;
    int t = key_type(&r->key);
    if (t == UBIFS_DENT_KEY || t == UBIFS_XENT_KEY) {
        if (r->deletion)
            err = ubifs_tnc_remove_nm(c, &r->key, &r->nm);
        else
            err = ubifs_tnc_add_nm(c, &r->key, r->lnum, r->offs, r->len, &r->nm);
    } else if (!r->deletion) {
        err = ubifs_tnc_add(c, &r->key, r->lnum, r->offs, r->len);
    } else if (t == UBIFS_INO_KEY) {
        if (inode_still_linked(c, r))
            return 0;
        err = ubifs_tnc_remove_ino(c, key_inum(&r->key));
    } else if (t == UBIFS_TRUN_KEY) {
        err = trun_remove_range(c, r);
    } else {
        err = ubifs_tnc_remove(c, &r->key);
    }
    if (err)
        return err;
    if (c->need_recovery && t != UBIFS_DENT_KEY && t != UBIFS_XENT_KEY)
        err = ubifs_recover_size_accum(c, &r->key, r->deletion, r->new_size);
    return err;
}

int replay_entries_cmp(void* priv, const list_head* a, const list_head* b)
{
    auto c = static_cast<ubifs_info*>(priv);
    cond_resched();
    if (a == b)
        return 0;
    const replay_entry* ra = list_entry(const_cast<list_head*>(a), replay_entry, list);
    const replay_entry* rb = list_entry(const_cast<list_head*>(b), replay_entry, list);
    ubifs_assert(c, ra->sqnum != rb->sqnum);
    return ra->sqnum > rb->sqnum ? 1 : -1;
}

int apply_replay_list(ubifs_info* c)
{
    list_sort(c, &c->replay_list, replay_entries_cmp);
    replay_entry* r;
    list_for_each_entry(r, &c->replay_list, list)
    {
        cond_resched();
        int err = apply_replay_entry(c, r);
        if (err)
            return err;
    }
    return 0;
}

void destroy_replay_list(ubifs_info* c)
{
    while (!list_empty(&c->replay_list)) {
        replay_entry* r = list_first_entry(&c->replay_list, replay_entry, list);
        list_del(&r->list);
        kfree(const_cast<char*>(r->nm.name));
        kfree(r);
    }
}

void destroy_bud_list(ubifs_info* c)
{
    while (!list_empty(&c->replay_buds)) {
        bud_entry* b = list_first_entry(&c->replay_buds, bud_entry, list);
        list_del(&b->list);
        kfree(b);
    }
}

// Appends an entry for one node; a name is copied for entry nodes.
int insert_node(ubifs_info* c, int lnum, int offs, int len, const ubifs_key* key, unsigned long long sqnum,
                int deletion, int* used, long long old_size, long long new_size, const char* name = nullptr,
                int nlen = 0)
{
    if (key_inum(key) >= c->highest_inum)
        c->highest_inum = key_inum(key);
    auto r = static_cast<replay_entry*>(kzalloc(sizeof(replay_entry), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    if (name) {
        auto copy = static_cast<char*>(kmalloc(size_t(nlen) + 1, GFP_KERNEL));
        if (!copy) {
            kfree(r);
            return -ENOMEM;
        }
        memcpy(copy, name, size_t(nlen));
        copy[nlen] = 0;
        r->nm.name = copy;
        r->nm.len = u32(nlen);
    }
    if (!deletion)
        *used += ubifs_align(len, 8);
    r->lnum = lnum;
    r->offs = offs;
    r->len = len;
    r->deletion = deletion ? 1 : 0;
    r->sqnum = sqnum;
    r->key = *key;
    r->old_size = old_size;
    r->new_size = new_size;
    list_add_tail(&r->list, &c->replay_list);
    return 0;
}

// Whether a bud is its journal head's last one; an empty bud after it that
// older writers left also makes it the last.
bool is_last_bud(ubifs_info* c, ubifs_bud* bud)
{
    journal_head* jh = &c->jheads[bud->jhead];
    if (list_is_last(&bud->list, &jh->buds_list))
        return true;
    ubifs_bud* next = list_entry(bud->list.next, ubifs_bud, list);
    if (!list_is_last(&next->list, &jh->buds_list))
        return false;
    u32 data;
    int err = ubifs_leb_read(c, next->lnum, &data, next->start, 4, 1);
    if (err)
        return false;
    return data == 0xFFFFFFFFu;
}

int replay_bud(ubifs_info* c, bud_entry* b)
{
    int lnum = b->bud->lnum, offs = b->bud->start, jhead = b->bud->jhead;
    scan_leb* sleb;
    if (c->need_recovery && is_last_bud(c, b->bud))
        sleb = ubifs_recover_leb(c, lnum, offs, c->sbuf, jhead);
    else
        sleb = ubifs_scan(c, lnum, offs, c->sbuf, 0);
    if (IS_ERR(sleb))
        return int(PTR_ERR(sleb));

    int used = 0, err = 0;
    scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list)
    {
        cond_resched();
        if (snod->sqnum >= SQNUM_WATERMARK) {
            ubifs_err(c, "file system's life ended");
            goto out_dump;
        }
        if (snod->sqnum > c->max_sqnum)
            c->max_sqnum = snod->sqnum;

        switch (snod->type) {
        case UBIFS_INO_NODE: {
            auto ino = static_cast<const ubifs_ino_node*>(snod->node);
            long long new_size = (long long)le64_to_cpu(ino->size);
            err = insert_node(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, le32_to_cpu(ino->nlink) == 0,
                              &used, 0, new_size);
            break;
        }
        case UBIFS_DATA_NODE: {
            auto dn = static_cast<const ubifs_data_node*>(snod->node);
            long long new_size = (long long)le32_to_cpu(dn->size) + (long long)key_block(&snod->key) * UBIFS_BLOCK_SIZE;
            err = insert_node(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, 0, &used, 0, new_size);
            break;
        }
        case UBIFS_DENT_NODE:
        case UBIFS_XENT_NODE: {
            auto dent = static_cast<const ubifs_dent_node*>(snod->node);
            err = ubifs_validate_entry(c, dent);
            if (err)
                goto out_dump;
            err = insert_node(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, le64_to_cpu(dent->inum) == 0,
                              &used, 0, 0, reinterpret_cast<const char*>(dent->name), le16_to_cpu(dent->nlen));
            break;
        }
        case UBIFS_TRUN_NODE: {
            auto trun = static_cast<const ubifs_trun_node*>(snod->node);
            long long old_size = (long long)le64_to_cpu(trun->old_size);
            long long new_size = (long long)le64_to_cpu(trun->new_size);
            // Sizes outside what an inode can hold, or a truncation that
            // does not shrink, are corruption.
            if (old_size < 0 || old_size > c->max_inode_sz || new_size < 0 || new_size > c->max_inode_sz ||
                old_size <= new_size) {
                ubifs_err(c, "bad truncation node");
                goto out_dump;
            }
            ubifs_key key;
            trun_key_init(&key, le32_to_cpu(trun->inum));
            err = insert_node(c, lnum, snod->offs, snod->len, &key, snod->sqnum, 1, &used, old_size, new_size);
            break;
        }
        case UBIFS_AUTH_NODE:
            break;
        default:
            ubifs_err(c, "unexpected node type %d in bud LEB %d:%d", snod->type, lnum, snod->offs);
            err = -EINVAL;
            goto out_dump;
        }
        if (err)
            goto out;
    }

    ubifs_assert(c, ubifs_search_bud(c, lnum));
    ubifs_assert(c, sleb->endpt - offs >= used);
    ubifs_assert(c, sleb->endpt % c->min_io_size == 0);
    b->dirty = sleb->endpt - offs - used;
    b->free = c->leb_size - sleb->endpt;

out:
    ubifs_scan_destroy(sleb);
    return err;

out_dump:
    ubifs_err(c, "bad node is at LEB %d:%d", lnum, snod->offs);
    ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
    ubifs_scan_destroy(sleb);
    return -EINVAL;
}

int replay_buds(ubifs_info* c)
{
    unsigned long long prev_sqnum = 0;
    bud_entry* b;
    list_for_each_entry(b, &c->replay_buds, list)
    {
        int err = replay_bud(c, b);
        if (err)
            return err;
        ubifs_assert(c, b->sqnum > prev_sqnum);
        prev_sqnum = b->sqnum;
    }
    return 0;
}

// A new bud from a reference node.
int add_replay_bud(ubifs_info* c, int lnum, int offs, int jhead, unsigned long long sqnum)
{
    auto bud = static_cast<ubifs_bud*>(kmalloc(sizeof(ubifs_bud), GFP_KERNEL));
    if (!bud)
        return -ENOMEM;
    auto b = static_cast<bud_entry*>(kmalloc(sizeof(bud_entry), GFP_KERNEL));
    if (!b) {
        kfree(bud);
        return -ENOMEM;
    }
    bud->lnum = lnum;
    bud->start = offs;
    bud->jhead = jhead;
    ubifs_add_bud(c, bud);
    b->bud = bud;
    b->sqnum = sqnum;
    b->free = 0;
    b->dirty = 0;
    list_add_tail(&b->list, &c->replay_buds);
    return 0;
}

// 1 when a reference node is sound, 0 when it is bad; a reference repeated
// by the same head at a later offset is sound but names no new bud, which
// *repeat tells.
int validate_ref(ubifs_info* c, const ubifs_ref_node* ref, bool* repeat)
{
    int lnum = int(le32_to_cpu(ref->lnum));
    unsigned offs = le32_to_cpu(ref->offs);
    unsigned jhead = le32_to_cpu(ref->jhead);
    *repeat = false;
    if (jhead >= unsigned(c->jhead_cnt) || lnum >= c->leb_cnt || lnum < c->main_first ||
        offs > unsigned(c->leb_size) || (offs & unsigned(c->min_io_size - 1)))
        return 0;
    ubifs_bud* bud = ubifs_search_bud(c, lnum);
    if (bud) {
        if (unsigned(bud->jhead) == jhead && unsigned(bud->start) <= offs) {
            *repeat = true;
            return 1;
        }
        ubifs_err(c, "bud at LEB %d:%d was already referred", lnum, int(offs));
        return 0;
    }
    return 1;
}

// 0 when the LEB held log data (more may follow), 1 when the log ends here.
int replay_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf)
{
    scan_leb* sleb = ubifs_scan(c, lnum, offs, sbuf, c->need_recovery);
    if (IS_ERR(sleb)) {
        if (PTR_ERR(sleb) != -EUCLEAN || !c->need_recovery)
            return int(PTR_ERR(sleb));
        // A damaged log LEB is repaired when it is the log's last one.
        sleb = ubifs_recover_log_leb(c, lnum, offs, sbuf);
        if (IS_ERR(sleb))
            return int(PTR_ERR(sleb));
    }

    int err = 0;
    scan_node* snod = nullptr;
    if (sleb->nodes_cnt == 0) {
        err = 1;
        goto out;
    }

    snod = list_first_entry(&sleb->nodes, scan_node, list);
    if (c->cs_sqnum == 0) {
        // The walk starts at the commit-start node of the last commit.
        if (snod->type != UBIFS_CS_NODE) {
            ubifs_err(c, "first log node at LEB %d:%d is not CS node", lnum, offs);
            goto out_dump;
        }
        auto cs = static_cast<const ubifs_cs_node*>(snod->node);
        if (le64_to_cpu(cs->cmt_no) != c->cmt_no) {
            ubifs_err(c, "first CS node at LEB %d:%d has wrong commit number %llu expected %llu", lnum, offs,
                      (unsigned long long)le64_to_cpu(cs->cmt_no), c->cmt_no);
            goto out_dump;
        }
        c->cs_sqnum = le64_to_cpu(cs->ch.sqnum);
    }
    if (snod->sqnum < c->cs_sqnum) {
        // Log data older than the last commit: the log ended before here.
        err = 1;
        goto out;
    }
    if (snod->offs != 0) {
        ubifs_err(c, "first node is not at zero offset");
        goto out_dump;
    }

    list_for_each_entry(snod, &sleb->nodes, list)
    {
        cond_resched();
        if (snod->sqnum >= SQNUM_WATERMARK) {
            ubifs_err(c, "file system's life ended");
            goto out_dump;
        }
        if (snod->sqnum < c->cs_sqnum) {
            ubifs_err(c, "bad sqnum %llu, commit sqnum %llu", snod->sqnum, c->cs_sqnum);
            goto out_dump;
        }
        if (snod->sqnum > c->max_sqnum)
            c->max_sqnum = snod->sqnum;
        switch (snod->type) {
        case UBIFS_REF_NODE: {
            auto ref = static_cast<const ubifs_ref_node*>(snod->node);
            bool repeat;
            if (!validate_ref(c, ref, &repeat))
                goto out_dump;
            if (repeat)
                break;
            err = add_replay_bud(c, int(le32_to_cpu(ref->lnum)), int(le32_to_cpu(ref->offs)),
                                 int(le32_to_cpu(ref->jhead)), snod->sqnum);
            if (err)
                goto out;
            break;
        }
        case UBIFS_CS_NODE:
            // Only the first node of a log LEB may start a commit.
            if (snod->offs != 0) {
                ubifs_err(c, "unexpected node in log");
                goto out_dump;
            }
            break;
        default:
            ubifs_err(c, "unexpected node in log");
            goto out_dump;
        }
    }

    if (sleb->endpt || c->lhead_offs >= c->leb_size) {
        c->lhead_lnum = lnum;
        c->lhead_offs = sleb->endpt;
    }
    err = !sleb->endpt;
out:
    ubifs_scan_destroy(sleb);
    return err;

out_dump:
    ubifs_err(c, "log error detected while replaying the log at LEB %d:%d", lnum, snod->offs);
    ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
    ubifs_scan_destroy(sleb);
    return -EINVAL;
}

// The index head LEB is taken: nothing but the index is written there.
int take_ihead(ubifs_info* c)
{
    mutex_guard g(&c->lp_mutex);
    const ubifs_lprops* lp = ubifs_lpt_lookup_dirty(c, c->ihead_lnum);
    if (IS_ERR(lp))
        return int(PTR_ERR(lp));
    int free = lp->free;
    lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lp))
        return int(PTR_ERR(lp));
    return free;
}

}  // namespace

int ubifs_validate_entry(ubifs_info* c, const ubifs_dent_node* dent)
{
    ubifs_key key;
    key_read(c, dent->key, &key);
    int key_t = key_type(&key);
    int nlen = le16_to_cpu(dent->nlen);
    if (int(le32_to_cpu(dent->ch.len)) != nlen + UBIFS_DENT_NODE_SZ + 1 || dent->type >= UBIFS_ITYPES_CNT ||
        nlen > UBIFS_MAX_NLEN || dent->name[nlen] != 0 ||
        (key_t == UBIFS_XENT_KEY && strnlen(reinterpret_cast<const char*>(dent->name), size_t(nlen)) != size_t(nlen)) ||
        le64_to_cpu(dent->inum) > 0xFFFFFFFFull) {
        ubifs_err(c, "bad %s node", key_t == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
        return -EINVAL;
    }
    if (key_t != UBIFS_DENT_KEY && key_t != UBIFS_XENT_KEY) {
        ubifs_err(c, "bad key type %d", key_t);
        return -EINVAL;
    }
    return 0;
}

int ubifs_replay_journal(ubifs_info* c)
{
    int free = take_ihead(c);
    if (free < 0)
        return free;
    if (c->ihead_offs != c->leb_size - free) {
        ubifs_err(c, "bad index head LEB %d:%d", c->ihead_lnum, c->ihead_offs);
        return -EINVAL;
    }

    INIT_LIST_HEAD(&c->replay_list);
    INIT_LIST_HEAD(&c->replay_buds);
    c->replaying = 1;
    int lnum = c->ltail_lnum = c->lhead_lnum;
    int err;
    do {
        err = replay_log_leb(c, lnum, 0, c->sbuf);
        if (err == 1) {
            if (lnum != c->lhead_lnum)
                break;  // the log ends before its head LEB's end: fine
            // The log head LEB itself has no nodes: the log is damaged.
            ubifs_err(c, "no UBIFS nodes found at the log head LEB %d:%d, possibly corrupted", lnum, 0);
            err = -EINVAL;
        }
        if (err)
            goto out;
        lnum = ubifs_next_log_lnum(c, lnum);
    } while (lnum != c->ltail_lnum);

    err = replay_buds(c);
    if (err)
        goto out;
    err = apply_replay_list(c);
    if (err)
        goto out;
    err = set_buds_lprops(c);
    if (err)
        goto out;

    // Replay made the index in memory grow; budgeting counts it.
    c->bi.uncommitted_idx = (long long)atomic_read(&c->dirty_zn_cnt) * c->max_idx_node_sz;
    ubifs_assert(c, c->bud_bytes <= c->max_bud_bytes || c->need_recovery);
out:
    destroy_replay_list(c);
    destroy_bud_list(c);
    c->replaying = 0;
    return err;
}

}  // namespace orvek
