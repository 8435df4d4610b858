// Reads through the tree node cache: a node by key (unique keys read without
// the tree's mutex and checked against a concurrent garbage collection of
// the LEB), bulk read of consecutive data nodes of one file, the questions
// garbage collection and the commit ask of the tree, and the check of an
// inode's size against its data keys.
#include <orvek/arch/barrier.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "tnc.h"
#include "tnc_priv.h"
#include "ubifs_info.h"

namespace orvek {

using namespace tnc;

namespace {

// Whether LEB lnum may have been garbage-collected since gc_seq was
// `serial`.
bool maybe_leb_gced(ubifs_info* c, int lnum, int serial)
{
    // The LEB number is read before the sequence number and again after it. A counter one step
    // ahead with the same LEB number both times means the number belongs to that one collection.
    // With serial 7, a gc_seq of 7 means nothing was collected, 8 leaves one LEB to compare, and 9
    // counts as a possible hit because only the latest LEB is known.
    int gc_lnum = READ_ONCE(c->gced_lnum);
    smp_rmb();
    int gc_seq = READ_ONCE(c->gc_seq);
    if (gc_seq == serial)
        return false;
    if (gc_seq != serial + 1)
        return true;
    smp_rmb();
    if (READ_ONCE(c->gced_lnum) != gc_lnum)
        return true;
    return gc_lnum == lnum;
}

bool zbr_at(const ubifs_zbranch* zbr, int lnum, int offs) { return zbr->lnum == lnum && zbr->offs == offs; }

// The znode of the index node at (lnum, offs) with first key `key` and
// level `level`, when it is in the tree; none otherwise.
ubifs_znode* lookup_znode(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs)
{
    ubifs_assert(c, key_type(key) < UBIFS_TRUN_KEY);
    // A negative level cannot name an index node and is refused before the descent relies on it.
    if (level < 0)
        return static_cast<ubifs_znode*>(ERR_PTR(-EINVAL));
    ubifs_znode* znode = c->zroot.znode;
    if (!znode) {
        znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(znode))
            return znode;
    }
    if (c->zroot.lnum == lnum && c->zroot.offs == offs)
        return znode;
    // The root was compared just above, so another node at its level or higher cannot be in the
    // tree.
    if (level >= znode->level)
        return nullptr;
    int n;
    for (;;) {
        ubifs_search_zbranch(c, znode, key, &n);
        if (n < 0) {
            // The key is below the first branch: the index node may be
            // filed under a lower key in the znode to the left.
            znode = left_znode(c, znode);
            if (!znode || IS_ERR(znode))
                return znode;
            ubifs_search_zbranch(c, znode, key, &n);
            ubifs_assert(c, n >= 0);
        }
        // The descent stops one level above the wanted node, because a branch already holds its
        // child's position. The comparison therefore needs no load, and the child is fetched only
        // on a match.
        if (znode->level == level + 1)
            break;
        znode = get_child(c, znode, n);
        if (IS_ERR(znode))
            return znode;
    }
    if (zbr_at(&znode->zbranch[n], lnum, offs))
        return get_child(c, znode, n);
    // A unique key leads to one branch only, so a mismatch there settles it.
    if (!is_hash_key(key))
        return nullptr;
    // Equal hashed keys may span branches and neighbouring znodes.
    ubifs_znode* zn = znode;
    int nn = n;
    for (;;) {
        if (n)
            n -= 1;
        else {
            znode = left_znode(c, znode);
            // A neighbour that cannot be read is an error, not the end:
            // "not in the index" would let the node's space be reused.
            if (IS_ERR(znode))
                return znode;
            if (!znode)
                break;
            n = znode->child_cnt - 1;
        }
        if (zbr_at(&znode->zbranch[n], lnum, offs))
            return get_child(c, znode, n);
        // The stop comes after the position test, so the first branch with a smaller key is still
        // compared. Its child may hold the wanted key further in, as a branch carries only the
        // first key of its child.
        if (keys_cmp(&znode->zbranch[n].key, key) < 0)
            break;
    }
    // The right walk starts again from the branch the descent reached, as the left walk moved both
    // variables.
    znode = zn;
    n = nn;
    for (;;) {
        if (++n >= znode->child_cnt) {
            znode = right_znode(c, znode);
            if (!znode || IS_ERR(znode))
                return znode;
            n = 0;
        }
        if (zbr_at(&znode->zbranch[n], lnum, offs))
            return get_child(c, znode, n);
        if (keys_cmp(&znode->zbranch[n].key, key) > 0)
            return nullptr;
    }
    return nullptr;
}

// Tells whether a bottom branch points at exactly (lnum, offs): 1 if so, 0 if not, negative on
// error. A matching key is not enough, since a newer node may have taken over the key and left
// this copy obsolete. Nothing is locked here; ubifs_tnc_has_node holds the mutex around the call.
int is_leaf_node_in_tnc(ubifs_info* c, const ubifs_key* key, int lnum, int offs)
{
    ubifs_znode* znode;
    int n;
    int found = ubifs_lookup_level0(c, key, &znode, &n);
    if (found <= 0)
        return found;
    if (zbr_at(&znode->zbranch[n], lnum, offs))
        return 1;
    // Hashed keys can repeat, so the equal keys on both sides are tried by position. No names are
    // compared, as the position alone identifies the node.
    if (!is_hash_key(key))
        return 0;
    ubifs_znode* zn = znode;
    int nn = n;
    for (;;) {
        int err = tnc_prev(c, &znode, &n);
        if (err == -ENOENT)
            break;
        if (err)
            return err;
        if (keys_cmp(key, &znode->zbranch[n].key))
            break;
        if (zbr_at(&znode->zbranch[n], lnum, offs))
            return 1;
    }
    znode = zn;
    n = nn;
    for (;;) {
        int err = tnc_next(c, &znode, &n);
        if (err == -ENOENT)
            return 0;
        if (err)
            return err;
        if (keys_cmp(key, &znode->zbranch[n].key))
            return 0;
        if (zbr_at(&znode->zbranch[n], lnum, offs))
            return 1;
    }
}

// Checks the nodes a bulk read brought in.
int validate_data_node(ubifs_info* c, void* buf, ubifs_zbranch* zbr)
{
    auto ch = static_cast<const ubifs_ch*>(buf);
    // The error is preset for the type check and set again after ubifs_check_node, which leaves 0
    // in it on success.
    int err = -EINVAL;
    if (ch->node_type != UBIFS_DATA_NODE) {
        ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, UBIFS_DATA_NODE);
        goto out;
    }
    err = ubifs_check_node(c, buf, zbr->len, zbr->lnum, zbr->offs, 0, 0);
    if (err) {
        ubifs_err(c, "expected node type %d", UBIFS_DATA_NODE);
        goto out;
    }
    err = -EINVAL;
    if (int(le32_to_cpu(ch->len)) != zbr->len) {
        ubifs_err(c, "bad node length %d, expected %d", int(le32_to_cpu(ch->len)), zbr->len);
        goto out;
    }
    {
        ubifs_key key1;
        key_read(c, static_cast<u8*>(buf) + UBIFS_KEY_OFFSET, &key1);
        // The key ties the node to the branch it was read for; a sound data node of another block
        // would pass the earlier checks.
        if (keys_cmp(&zbr->key, &key1)) {
            ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
            goto out;
        }
    }
    return 0;
out:
    ubifs_err(c, "bad node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_node(c, buf, zbr->len);
    dump_stack();
    return err;
}

}  // namespace

// Finds the node for key and copies it into node, also giving its position when lnum is not null;
// offs must then be valid too. For unique keys the first try reads flash without the mutex, so
// other users of the tree aren't held up. If that read fails or the LEB may have been collected,
// the second round keeps the mutex and its result is final.
int ubifs_tnc_locate(ubifs_info* c, const ubifs_key* key, void* node, int* lnum, int* offs)
{
    bool safely = false;
    for (;;) {
        ubifs_zbranch zbr;
        int gc_seq1;
        {
            mutex_guard guard(&c->tnc_mutex);
            ubifs_znode* znode;
            int n;
            int found = ubifs_lookup_level0(c, key, &znode, &n);
            if (!found)
                return -ENOENT;
            if (found < 0)
                return found;
            ubifs_zbranch* zt = &znode->zbranch[n];
            if (lnum) {
                *lnum = zt->lnum;
                *offs = zt->offs;
            }
            // Hashed keys are read under the mutex because the read may use or fill the leaf
            // cached in the branch.
            if (is_hash_key(key))
                return tnc_read_hashed_node(c, zt, node);
            if (safely)
                return ubifs_tnc_read_node(c, zt, node);
            // The branch is copied because the znode may change or go once the mutex is released.
            // The cached leaf belongs to the tree, so the copy drops it.
            zbr = *zt;
            zbr.leaf = nullptr;
            // The sequence number is taken while the mutex is held, so it belongs to the same
            // moment as the copied position.
            gc_seq1 = READ_ONCE(c->gc_seq);
        }
        if (ubifs_get_wbuf(c, zbr.lnum))
            // Journal heads are never collected.
            return ubifs_tnc_read_node(c, &zbr, node);
        int err = fallible_read_node(c, key, &zbr, node);
        // The collection test comes after the read, since only then does it cover the whole time
        // the bytes were being fetched.
        if (err > 0 && !maybe_leb_gced(c, zbr.lnum, gc_seq1))
            return 0;
        safely = true;
    }
}

// Collects branches of consecutive data nodes of one file, starting at bu->key, for
// ubifs_tnc_bulk_read to fetch in one go. A run ends at a gap on flash, another LEB, a full
// buffer, the block limit or the file's last data key. The nodes must lie back to back because
// they are read as one stretch.
int ubifs_tnc_get_bu_keys(ubifs_info* c, bulk_read_info* bu)
{
    int n, nn, err = 0;
    int lnum = -1, offs = 0, len = 0;
    unsigned block, next_block = 0;
    ubifs_znode* znode;
    bu->nodes = 0;
    bu->blocks = 0;
    bu->at_eof = 0;
    mutex_guard guard(&c->tnc_mutex);
    err = ubifs_lookup_level0(c, &bu->key, &znode, &n);
    if (err < 0)
        goto out;
    if (err) {
        ubifs_zbranch* zbr = &znode->zbranch[n];
        len = zbr->len;
        // A buffer too small for even the first node is an error, while a later node that doesn't
        // fit just ends the run.
        if (len > bu->buf_len) {
            err = -EINVAL;
            goto out;
        }
        bu->zbranches[bu->nodes++] = *zbr;
        bu->blocks += 1;
        lnum = zbr->lnum;
        // Nodes start at multiples of 8, so the next one is expected at the aligned end: a node at
        // 4096 with length 100 puts it at 4200.
        offs = ubifs_align(zbr->offs + zbr->len, 8);
        next_block = key_block(&bu->key) + 1;
    }
    while (1) {
        err = tnc_next(c, &znode, &n);
        if (err)
            goto out;
        ubifs_zbranch* zbr = &znode->zbranch[n];
        const ubifs_key* key = &zbr->key;
        if (key_inum(key) != key_inum(&bu->key) || key_type(key) != UBIFS_DATA_KEY) {
            err = -ENOENT;
            goto out;
        }
        if (lnum < 0) {
            lnum = zbr->lnum;
            offs = ubifs_align(zbr->offs + zbr->len, 8);
            len = zbr->len;
            if (len > bu->buf_len) {
                err = -EINVAL;
                goto out;
            }
        } else {
            if (zbr->lnum != lnum || zbr->offs != offs)
                goto out;
            offs += ubifs_align(zbr->len, 8);
            // The earlier nodes count with their padding and the last one without it: lengths 100
            // and 50 need 104 + 50 = 154 bytes.
            len = ubifs_align(len, 8) + zbr->len;
            if (len > bu->buf_len)
                goto out;
        }
        block = key_block(key);
        // Holes count as blocks; the first node found may lie beyond the
        // first block wanted.
        nn = int(block - (bu->nodes ? next_block : key_block(&bu->key)));
        bu->blocks += nn;
        if (bu->blocks >= UBIFS_MAX_BULK_READ)
            goto out;
        bu->zbranches[bu->nodes++] = *zbr;
        bu->blocks += 1;
        next_block = block + 1;
        if (bu->nodes >= UBIFS_MAX_BULK_READ || bu->blocks >= UBIFS_MAX_BULK_READ)
            goto out;
        continue;
    }
out:
    // Running out of keys is the normal end of a file and not a failure.
    if (err == -ENOENT) {
        bu->at_eof = 1;
        err = 0;
    }
    // Recorded before the mutex is released, so the bulk read can tell whether its LEB was
    // collected after the positions were taken.
    bu->gc_serial_seen = c->gc_seq;
    if (bu->blocks > UBIFS_MAX_BULK_READ)
        bu->blocks = UBIFS_MAX_BULK_READ;
    return err;
}

// Reads the collected nodes with one flash access and checks each of them. At least one node must
// have been collected, as the last is taken at nodes - 1. Returns -EAGAIN when the LEB may have
// been collected meanwhile, in which case the positions are no longer valid.
int ubifs_tnc_bulk_read(ubifs_info* c, bulk_read_info* bu)
{
    int lnum = bu->zbranches[0].lnum, offs = bu->zbranches[0].offs, err = 0;
    ubifs_zbranch* last = &bu->zbranches[bu->nodes - 1];
    int len = last->offs + last->len - offs;
    if (len > bu->buf_len) {
        ubifs_err(c, "buffer too small %d vs %d", bu->buf_len, len);
        return -EINVAL;
    }
    ubifs_wbuf* wbuf = ubifs_get_wbuf(c, lnum);
    if (wbuf) {
        ubifs_assert(c, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
        ubifs_assert(c, !(offs & 7) && offs < c->leb_size);
        ubifs_assert(c, offs + len <= c->leb_size);
        int rlen;
        {
            // The newest bytes may exist only in the write buffer, so they are copied under its
            // lock and the flash read waits until the lock is released. For offs 4096, len 3000
            // and a buffer starting at 6144, rlen is 2048: 952 bytes come from memory and 2048
            // from flash. An rlen of -1 means no overlap and 0 means all is in memory.
            spin_guard guard(&wbuf->lock);
            bool overlap = lnum == wbuf->lnum && offs + len > wbuf->offs;
            if (!overlap) {
                rlen = -1;
            } else if (wbuf->offs > offs) {
                rlen = wbuf->offs - offs;
                memcpy(static_cast<u8*>(bu->buf) + rlen, wbuf->buf, size_t(len - rlen));
            } else {
                rlen = 0;
                memcpy(bu->buf, static_cast<u8*>(wbuf->buf) + offs - wbuf->offs, size_t(len));
            }
        }
        if (rlen < 0)
            err = ubifs_leb_read(c, lnum, bu->buf, offs, len, 0);
        else if (rlen > 0)
            err = ubifs_leb_read(c, lnum, bu->buf, offs, rlen, 0);
    } else {
        err = ubifs_leb_read(c, lnum, bu->buf, offs, len, 0);
    }
    // This test precedes the error check, since a collected LEB can explain both a failed read and
    // wrong contents.
    if (maybe_leb_gced(c, lnum, bu->gc_serial_seen))
        return -EAGAIN;
    // -EBADMSG is let through because the bytes were still delivered, and the checks on each node
    // decide whether they are usable.
    if (err && err != -EBADMSG) {
        ubifs_err(c, "failed to read from LEB %d:%d, error %d", lnum, offs, err);
        dump_stack();
        return err;
    }
    u8* buf = static_cast<u8*>(bu->buf);
    for (int i = 0; i < bu->nodes; i++) {
        err = validate_data_node(c, buf, &bu->zbranches[i]);
        if (err)
            return err;
        buf += ubifs_align(bu->zbranches[i].len, 8);
    }
    return 0;
}

int is_idx_node_in_tnc(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs)
{
    ubifs_znode* znode = lookup_znode(c, key, level, lnum, offs);
    if (!znode)
        return 0;
    if (IS_ERR(znode))
        return int(PTR_ERR(znode));
    // Dirty and clean are told apart because only a clean znode still matches its node on flash.
    return ubifs_zn_dirty(znode) ? 1 : 2;
}

int ubifs_tnc_has_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs, int is_idx)
{
    mutex_guard guard(&c->tnc_mutex);
    if (is_idx) {
        int err = is_idx_node_in_tnc(c, key, level, lnum, offs);
        if (err < 0)
            return err;
        // A dirty znode is written elsewhere by the next commit.
        return err == 2 ? 1 : 0;
    }
    return is_leaf_node_in_tnc(c, key, lnum, offs);
}

// Marks the index node at this position dirty, so that the next commit writes it to a new place. A
// node no longer in the tree needs nothing and returns 0.
int ubifs_dirty_idx_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs)
{
    mutex_guard guard(&c->tnc_mutex);
    ubifs_znode* znode = lookup_znode(c, key, level, lnum, offs);
    if (!znode)
        return 0;
    if (IS_ERR(znode))
        return int(PTR_ERR(znode));
    znode = dirty_cow_bottom_up(c, znode);
    if (IS_ERR(znode))
        return int(PTR_ERR(znode));
    return 0;
}

// A debugging check that a regular file has no data past its size. It returns 0 without looking
// when general checks are off, and -EINVAL when a stray data key is found.
int dbg_check_inode_size(ubifs_info* c, const inode* inode, long long size)
{
    if (!S_ISREG(inode->i_mode) || !dbg_is_chk_gen(c))
        return 0;
    // Rounding up gives the first block wholly past the end. With 4096-byte blocks, size 4096
    // gives block 1 and size 4097 gives block 2, as block 1 then holds the last byte.
    unsigned block = unsigned((size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    ubifs_assert(c, !(block & ~UBIFS_S_KEY_BLOCK_MASK));
    ubifs_key from_key, to_key;
    data_key_init(&from_key, inode->i_ino, block);
    data_key_init(&to_key, inode->i_ino, UBIFS_S_KEY_BLOCK_MASK);
    const ubifs_key* key;
    {
        mutex_guard guard(&c->tnc_mutex);
        ubifs_znode* znode;
        int n;
        int err = ubifs_lookup_level0(c, &from_key, &znode, &n);
        if (err < 0)
            return err;
        if (err) {
            key = &from_key;
        } else {
            // Without an exact match the position is before from_key, so the next key is the first
            // candidate; it counts only if it's still a data key of this inode.
            err = tnc_next(c, &znode, &n);
            if (err == -ENOENT)
                return 0;
            if (err < 0)
                return err;
            key = &znode->zbranch[n].key;
            if (keys_cmp(key, &from_key) < 0 || keys_cmp(key, &to_key) > 0)
                return 0;
        }
        // key may point into a znode, so the block is taken from it while the mutex is still held.
        block = key_block(key);
        ubifs_err(c, "inode %lu has size %lld, but there are data at offset %lld", (unsigned long)inode->i_ino, size,
                  (long long)block << UBIFS_BLOCK_SHIFT);
    }
    ubifs_dump_inode(c, inode);
    dump_stack();
    return -EINVAL;
}

}  // namespace orvek
