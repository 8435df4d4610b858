// UBIFS's self-checks: the shape of the cached index, the order of colliding
// entries, the integrity of the last committed index, a walk of the whole
// index with the index-size and whole-file-system checks built on it,
// directory sizes and link counts, synced sizes, the order of the nodes
// garbage collection moves, and the free space around remounts.
//
// Each check logs what it found, dumps the objects involved and gives
// -EINVAL; a check whose switch is off returns 0 without reading anything.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rbtree.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// The index bytes a directory entry and an attribute's value account for.
constexpr long long dent_size(int nlen) { return ubifs_align(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }
// The sum is rounded up to a multiple of 8, so a header, value and extra byte adding up to 161
// count as 168. The result must match what the attribute code adds to the host inode's recorded
// size, as the whole-file-system check compares the two exactly.
constexpr long long xattr_bytes(long long size) { return ubifs_align64(UBIFS_INO_NODE_SZ + size + 1, 8); }

// ---- the cached index ------------------------------------------------------------

// The rules one znode must keep against the branch pointing at it: 0, or
// the number of the first broken rule (negative for an error).
int znode_rule(ubifs_info* c, const ubifs_zbranch* zbr)
{
    // The rule numbers show up only in the log line of check_znode, so they identify the test that
    // failed; keep them distinct when adding one. A negative result comes only from reading
    // colliding entries off the flash.
    const ubifs_znode* znode = zbr->znode;
    const ubifs_znode* zp = znode->parent;
    if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout)
        return 1;
    if (znode->level < 0)
        return 2;
    if (znode->iip < 0 || znode->iip >= c->fanout)
        return 3;
    // A branch of length 0 has no copy on flash to point at, which is allowed only while the znode
    // is dirty and still has to be written.
    if (zbr->len == 0 && !ubifs_zn_dirty(znode))
        return 4;
    // The commit clears a child's dirty flag before its parent's, so test
    // the child again before blaming it.
    if (ubifs_zn_dirty(znode) && zp && !ubifs_zn_dirty(zp) && ubifs_zn_dirty(znode))
        return 5;
    // With a parent, the branch key has to be found in the parent, and the znode's own keys have
    // to lie between that branch and the next one. Without a parent, the branch can only be the
    // root's.
    if (zp) {
        if (znode->level != zp->level - 1)
            return 6;
        int n;
        // The search is made by key and gives slot n, while znode->iip is the slot the znode
        // claims. Comparing the two catches a znode whose iip was not updated when branches of its
        // parent moved.
        if (!ubifs_search_zbranch(c, zp, &zbr->key, &n))
            return 7;
        if (znode->iip >= zp->child_cnt)
            return 8;
        // Colliding keys may fill several slots of one parent, and the search can land on any of
        // them. If slots 3 and 4 carry equal keys, n = 3 with iip = 4 is accepted; if the keys
        // differ, it is rule 9. From there on n is the znode's own slot, which the upper bound
        // below depends on.
        if (znode->iip != n) {
            if (keys_cmp(&zp->zbranch[n].key, &zp->zbranch[znode->iip].key))
                return 9;
            n = znode->iip;
        }
        // The branch key is a lower bound and need not equal the first key: a smaller or equal one
        // passes, and only a larger one breaks the rule.
        if (keys_cmp(&zbr->key, &znode->zbranch[0].key) == 1)
            return 10;
        // The next branch's key bounds the last key from above, and equality is allowed because
        // colliding entries may continue into the next znode. The last slot has no such neighbour,
        // so nothing is tested there.
        if (n + 1 < zp->child_cnt &&
            keys_cmp(&zp->zbranch[n + 1].key, &znode->zbranch[znode->child_cnt - 1].key) == -1)
            return 11;
    } else if (zbr != &c->zroot) {
        return 12;
    }
    for (int n = 1; n < znode->child_cnt; n++) {
        int cmp = keys_cmp(&znode->zbranch[n - 1].key, &znode->zbranch[n].key);
        if (cmp > 0)
            return 13;
        // Equal neighbouring keys are legal only for hashed keys, where two names can share a
        // hash. Their order is then decided by name, which means reading both entries, so it is
        // done only at the bottom level, where branches point at entries, and not during replay.
        if (cmp == 0) {
            if (!is_hash_key(&znode->zbranch[n].key))
                return 14;
            if (znode->level == 0 && !c->replaying) {
                int err = dbg_check_key_order(c, const_cast<ubifs_zbranch*>(&znode->zbranch[n - 1]),
                                              const_cast<ubifs_zbranch*>(&znode->zbranch[n]));
                if (err < 0)
                    return err;
                if (err)
                    return 15;
            }
        }
    }
    // An address is either wholly set or wholly zero: LEB number and length go together, and an
    // offset without a LEB is broken. Above the bottom level a zero address is accepted only where
    // the child is cached, since it could not be loaded otherwise.
    for (int n = 0; n < znode->child_cnt; n++) {
        const ubifs_zbranch* b = &znode->zbranch[n];
        // A bottom-level branch may hold a cached leaf, never a child.
        if ((!znode->level || !b->znode) && (!b->lnum || !b->len))
            return 16;
        if (b->lnum && !b->len)
            return 17;
        if (!b->lnum && b->len)
            return 18;
        if (!b->lnum && b->offs)
            return 19;
        // The parent pointer has to lead back to this very znode, because the checks and the index
        // walk climb by it and then use iip to find the branch.
        if (znode->level && b->znode && b->znode->parent != znode)
            return 20;
    }
    return 0;
}

// Turns a broken rule into a dump and -EINVAL. Zero and negative errors pass through without a
// dump, so a failed read is not reported as a damaged index.
int check_znode(ubifs_info* c, const ubifs_zbranch* zbr)
{
    int err = znode_rule(c, zbr);
    if (err <= 0)
        return err;
    ubifs_err(c, "failed, error %d", err);
    ubifs_msg(c, "dump of the znode");
    ubifs_dump_znode(c, zbr->znode);
    if (zbr->znode->parent) {
        ubifs_msg(c, "dump of the parent znode");
        ubifs_dump_znode(c, zbr->znode->parent);
    }
    dump_stack();
    return -EINVAL;
}

// Whether two neighbouring bottom-level znodes end and start with one key
// whose entries are out of order: 0, -EINVAL, or an error.
int check_boundary(ubifs_info* c, ubifs_znode* prev, ubifs_znode* znode)
{
    // Only two bottom-level znodes with an equal key at the seam need the names read; the other
    // pairs are covered by the key bounds in znode_rule. When the walk has stepped up to a parent,
    // its level is above 0 and the pair is skipped.
    ubifs_zbranch* last = &prev->zbranch[prev->child_cnt - 1];
    if (prev->level || znode->level || c->replaying || keys_cmp(&last->key, &znode->zbranch[0].key))
        return 0;
    int err = dbg_check_key_order(c, last, &znode->zbranch[0]);
    if (err <= 0)
        return err;
    ubifs_msg(c, "first znode");
    ubifs_dump_znode(c, prev);
    ubifs_msg(c, "second znode");
    ubifs_dump_znode(c, znode);
    return -EINVAL;
}

}  // namespace

// Visits the cached znodes only and loads none. The caller must hold tnc_mutex throughout, as the
// tree must not change between one step and the next. A nonzero extra also compares the clean and
// dirty totals with the counters in c, so ask for it only where those are up to date.
int dbg_check_tnc(ubifs_info* c, int extra)
{
    if (!dbg_is_chk_index(c))
        return 0;
    ubifs_assert(c, mutex_is_locked(&c->tnc_mutex));
    if (!c->zroot.znode)
        return 0;
    long clean_cnt = 0, dirty_cnt = 0;
    ubifs_znode* znode = ubifs_tnc_postorder_first(c->zroot.znode);
    for (;;) {
        // The branch is found from the znode upwards, through parent and iip. If iip is wrong,
        // this picks another branch of the parent, and the tests in znode_rule then work on that
        // one.
        const ubifs_zbranch* zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
        int err = check_znode(c, zbr);
        if (err)
            return err;
        if (extra) {
            if (ubifs_zn_dirty(znode))
                dirty_cnt += 1;
            else
                clean_cnt += 1;
        }
        // The previous znode is kept because the seam between two neighbours can be tested only
        // once the next one is known.
        ubifs_znode* prev = znode;
        znode = ubifs_tnc_postorder_next(c, znode);
        if (!znode)
            break;
        err = check_boundary(c, prev, znode);
        if (err)
            return err;
    }
    if (extra) {
        if (clean_cnt != long(atomic_read(&c->clean_zn_cnt))) {
            ubifs_err(c, "incorrect clean_zn_cnt %ld, calculated %ld", long(atomic_read(&c->clean_zn_cnt)),
                      clean_cnt);
            return -EINVAL;
        }
        if (dirty_cnt != long(atomic_read(&c->dirty_zn_cnt))) {
            ubifs_err(c, "incorrect dirty_zn_cnt %ld, calculated %ld", long(atomic_read(&c->dirty_zn_cnt)),
                      dirty_cnt);
            return -EINVAL;
        }
    }
    return 0;
}

namespace {

// Reads a colliding entry through its branch and checks that it carries
// the branch's key: 0, 1 (it does not, dumped) or an error.
int read_colliding(ubifs_info* c, ubifs_zbranch* zbr, ubifs_dent_node* dent, const char* which)
{
    // The buffer holds the largest entry: a longer branch is not read.
    if (zbr->len < UBIFS_DENT_NODE_SZ || zbr->len > UBIFS_MAX_DENT_NODE_SZ) {
        // The length comes from the index and is about to be used to fill a fixed-size buffer, so
        // it is checked before the read. A length out of range is -EINVAL and not 1, as there is
        // no entry to dump yet.
        ubifs_err(c, "bad entry length %d at LEB %d:%d", zbr->len, zbr->lnum, zbr->offs);
        return -EINVAL;
    }
    int err = ubifs_tnc_read_node(c, zbr, dent);
    if (err)
        return err;
    // The entry is validated before its name length is used; dbg_check_key_order relies on this
    // when it compares the names.
    err = ubifs_validate_entry(c, dent);
    if (err)
        return err;
    ubifs_key key;
    key_read(c, dent->key, &key);
    if (!keys_cmp(&zbr->key, &key))
        return 0;
    char b1[DBG_KEY_BUF_LEN], b2[DBG_KEY_BUF_LEN];
    ubifs_err(c, "%s entry at %d:%d has key %s", which, zbr->lnum, zbr->offs,
              dbg_snprintf_key(c, &key, b1, DBG_KEY_BUF_LEN));
    ubifs_err(c, "but it should have key %s according to tnc", dbg_snprintf_key(c, &zbr->key, b2, DBG_KEY_BUF_LEN));
    ubifs_dump_node(c, dent, UBIFS_MAX_DENT_NODE_SZ);
    return 1;
}

}  // namespace

// Both branches must carry equal keys. The answer is 0 when the first name sorts strictly before
// the second, 1 when it does not or when an entry carries another key than its branch, and
// negative for an error. Callers have to tell 1 from an error, as both are nonzero.
int dbg_check_key_order(ubifs_info* c, ubifs_zbranch* zbr1, ubifs_zbranch* zbr2)
{
    ubifs_assert(c, !keys_cmp(&zbr1->key, &zbr2->key));
    // GFP_NOFS keeps the allocation from calling back into the file system to free memory, which
    // could deadlock on locks the caller already holds.
    auto dent1 = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    auto dent2 = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    int err = -ENOMEM;
    if (!dent1 || !dent2)
        goto out;
    err = read_colliding(c, zbr1, dent1, "1st");
    if (err)
        goto out;
    err = read_colliding(c, zbr2, dent2, "2nd");
    if (err)
        goto out;
    {
        // The block keeps these variables out of the scope of the label below, as C++ does not let
        // a goto jump into the scope of an initialised variable.
        int nlen1 = le16_to_cpu(dent1->nlen), nlen2 = le16_to_cpu(dent2->nlen);
        int n = nlen1 < nlen2 ? nlen1 : nlen2;
        if (n > UBIFS_MAX_NLEN + 1)
            n = UBIFS_MAX_NLEN + 1;
        // The common length is compared first and the shorter name wins a tie. For "ab" and "abc",
        // n is 2 and cmp is 0, and 2 < 3 makes the order right; the other way round it is
        // reported. Equal names are an error too, since one directory cannot hold the same name
        // twice.
        int cmp = memcmp(dent1->name, dent2->name, size_t(n));
        if (cmp < 0 || (cmp == 0 && nlen1 < nlen2)) {
            err = 0;
            goto out;
        }
        char b[DBG_KEY_BUF_LEN];
        if (cmp == 0 && nlen1 == nlen2)
            ubifs_err(c, "2 xent/dent nodes with the same name");
        else
            ubifs_err(c, "bad order of colliding key %s", dbg_snprintf_key(c, &zbr1->key, b, DBG_KEY_BUF_LEN));
        ubifs_msg(c, "first node at %d:%d", zbr1->lnum, zbr1->offs);
        ubifs_dump_node(c, dent1, UBIFS_MAX_DENT_NODE_SZ);
        ubifs_msg(c, "second node at %d:%d", zbr2->lnum, zbr2->offs);
        ubifs_dump_node(c, dent2, UBIFS_MAX_DENT_NODE_SZ);
        err = 1;
    }
out:
    // Both buffers are released even if only one allocation worked, as kfree ignores a null
    // pointer.
    kfree(dent2);
    kfree(dent1);
    return err;
}

// ---- the last committed index ---------------------------------------------------------

int dbg_old_index_check_init(ubifs_info* c, ubifs_zbranch* zroot)
{
    debug_info* d = c->dbg;
    if (!d)
        return 0;
    d->old_zroot = *zroot;
    d->old_zroot.znode = nullptr;
    // The length has to fit an index node with between 1 and c->fanout branches; it sizes the
    // buffer for the read below.
    if (zroot->len < ubifs_idx_node_sz(1) || zroot->len > ubifs_idx_node_sz(c->fanout))
        return -EINVAL;
    auto idx = static_cast<ubifs_idx_node*>(kmalloc(size_t(zroot->len), GFP_NOFS));
    if (!idx)
        return -ENOMEM;
    int err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zroot->len, zroot->lnum, zroot->offs);
    if (!err) {
        d->old_zroot_level = le16_to_cpu(idx->level);
        d->old_zroot_sqnum = le64_to_cpu(idx->ch.sqnum);
    }
    kfree(idx);
    return err;
}

namespace {

// One index node on the path of the old-index walk, with the slot its
// parent points at it from and the upper key bound it was read under.
struct idx_path_node {
    list_head list;
    int iip;
    ubifs_key upper_key;
    // Must stay the last member: the branches are read into the memory behind it, for which
    // dbg_check_old_index allocates max_idx_node_sz extra bytes.
    ubifs_idx_node idx;  // followed by the branches
};

const ubifs_branch* idx_branch(const ubifs_idx_node* idx, int n)
{
    // Branches lie one after another at a stride of the branch header plus one key, so they cannot
    // be indexed as a plain array of ubifs_branch. The caller keeps n below the node's child
    // count.
    return reinterpret_cast<const ubifs_branch*>(idx->branches + n * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN));
}

void free_path(list_head* path)
{
    while (!list_empty(path)) {
        idx_path_node* i = list_first_entry(path, idx_path_node, list);
        list_del(&i->list);
        kfree(i);
    }
}

// The bounds and ordering rules of one old index node: 0 or the rule
// number.
int old_idx_rule(const ubifs_info* c, const ubifs_idx_node* idx, int last_level, unsigned long long last_sqnum,
                 const ubifs_key* lower, const ubifs_key* upper)
{
    // The caller has already made sure that child_cnt lies between 1 and the fanout; with 0 the
    // lookup of the last branch would read before the first one.
    int child_cnt = le16_to_cpu(idx->child_cnt);
    if (le16_to_cpu(idx->level) != last_level - 1)
        return 3;
    // A parent is written after its children, since it has to hold their addresses, so the
    // sequence number must fall strictly at each step down. A node that was overwritten with newer
    // data tends to break this.
    if (le64_to_cpu(idx->ch.sqnum) >= last_sqnum)
        return 4;
    ubifs_key l_key, u_key;
    key_read(c, idx_branch(idx, 0)->key, &l_key);
    key_read(c, idx_branch(idx, child_cnt - 1)->key, &u_key);
    if (keys_cmp(lower, &l_key) > 0)
        return 5;
    // The last key may equal the upper bound only when it is a hashed key, because colliding
    // entries can spill over into the next node. Other keys are unique and have to stay below the
    // bound.
    int cmp = keys_cmp(upper, &u_key);
    if (cmp < 0)
        return 6;
    if (cmp == 0 && !is_hash_key(&u_key))
        return 7;
    return 0;
}

}  // namespace

// Reads the index recorded at the previous call from flash, depth first, and after a clean walk
// records zroot as the one to check next. The path list holds the nodes from the root down to the
// current one, so memory grows with the depth of the tree and not with its size. Positive rule
// numbers are logged and become -EINVAL.
int dbg_check_old_index(ubifs_info* c, ubifs_zbranch* zroot)
{
    if (!dbg_is_chk_index(c) || !c->dbg)
        return 0;
    debug_info* d = c->dbg;
    // A recorded length of 0 means there is no earlier index to check, so this call only records
    // the given one.
    if (d->old_zroot.len == 0)
        return dbg_old_index_check_init(c, zroot);
    LIST_HEAD(path);
    size_t sz = sizeof(idx_path_node) + size_t(c->max_idx_node_sz);
    int lnum = d->old_zroot.lnum, offs = d->old_zroot.offs, len = d->old_zroot.len, iip = 0;
    int last_level = 0, err = 0;
    unsigned long long last_sqnum = 0;
    bool first = true;
    ubifs_key lower_key, upper_key;
    idx_path_node* i = nullptr;
    ubifs_idx_node* idx = nullptr;
    for (;;) {
        i = static_cast<idx_path_node*>(kmalloc(sz, GFP_NOFS));
        if (!i) {
            err = -ENOMEM;
            goto out_free;
        }
        i->iip = iip;
        // The node joins the path before anything can fail, so free_path releases it on the error
        // exits that skip the dump.
        list_add_tail(&i->list, &path);
        idx = &i->idx;
        if (len > c->max_idx_node_sz) {
            err = -EINVAL;
            goto out_free;
        }
        err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, len, lnum, offs);
        if (err)
            goto out_free;
        {
            int child_cnt = le16_to_cpu(idx->child_cnt);
            // This comes before any branch is looked at: the count is used to index the branches,
            // and the buffer has room for a node of the largest size only.
            if (child_cnt < 1 || child_cnt > c->fanout) {
                err = 1;
                goto out_dump;
            }
        }
        // The recorded level and sequence number prove that the node at this address is still the
        // root that was recorded, and not merely some valid index node.
        if (first) {
            first = false;
            if (le16_to_cpu(idx->level) != d->old_zroot_level) {
                err = 2;
                goto out_dump;
            }
            if (le64_to_cpu(idx->ch.sqnum) != d->old_zroot_sqnum) {
                err = 3;
                goto out_dump;
            }
            // The root is checked as though it had a parent one level up.
            last_level = le16_to_cpu(idx->level) + 1;
            last_sqnum = le64_to_cpu(idx->ch.sqnum) + 1;
            // The root's lower bound is its own first key, which always passes, and the upper
            // bound is the largest key there can be. Real bounds come in from the first child on.
            key_read(c, idx_branch(idx, 0)->key, &lower_key);
            upper_key.u32_[0] = u32(INUM_WATERMARK);
            upper_key.u32_[1] = 0xFFFFFFFF;
        }
        // Kept with the node because its last child has no right neighbour to take a bound from
        // and inherits this one, possibly long after upper_key was overwritten further down.
        i->upper_key = upper_key;
        err = old_idx_rule(c, idx, last_level, last_sqnum, &lower_key, &upper_key);
        if (err)
            goto out_dump;
        if (le16_to_cpu(idx->level) == 0) {
            // At the bottom: go up until a node has a branch to the right.
            for (;;) {
                // The slot is saved before the node is freed, as it tells which branch of the
                // parent was just finished. For a parent with three children, coming up from iip 1
                // goes on to slot 2, while coming up from iip 2 frees the parent as well and
                // climbs on. An emptied path means the root is finished.
                iip = i->iip;
                list_del(&i->list);
                kfree(i);
                if (list_empty(&path))
                    goto done;
                i = list_last_entry(&path, idx_path_node, list);
                idx = &i->idx;
                if (iip + 1 < le16_to_cpu(idx->child_cnt)) {
                    iip += 1;
                    break;
                }
            }
        } else {
            iip = 0;
        }
        // After the climb, idx is the parent of the node to read next, so its level and sequence
        // number become the limits for that child.
        last_level = le16_to_cpu(idx->level);
        last_sqnum = le64_to_cpu(idx->ch.sqnum);
        {
            const ubifs_branch* br = idx_branch(idx, iip);
            lnum = int(le32_to_cpu(br->lnum));
            offs = int(le32_to_cpu(br->offs));
            len = int(le32_to_cpu(br->len));
            // The child's keys have to start at or after its branch key and end by the key of the
            // next branch. A last child takes over the parent's own upper bound.
            key_read(c, br->key, &lower_key);
            if (iip + 1 < le16_to_cpu(idx->child_cnt))
                key_read(c, idx_branch(idx, iip + 1)->key, &upper_key);
            else
                upper_key = i->upper_key;
        }
    }
done:
    err = dbg_old_index_check_init(c, zroot);
    if (err)
        goto out_free;
    return 0;

out_dump:
    // The broken node is dumped and unlinked first, which leaves its parent at the tail of the
    // path. The parent is dumped too, since the limits that failed may come from it.
    ubifs_err(c, "dumping index node (iip=%d)", i->iip);
    ubifs_dump_node(c, idx, c->max_idx_node_sz);
    list_del(&i->list);
    kfree(i);
    if (!list_empty(&path)) {
        i = list_last_entry(&path, idx_path_node, list);
        ubifs_err(c, "dumping parent index node");
        ubifs_dump_node(c, &i->idx, c->max_idx_node_sz);
    }
out_free:
    free_path(&path);
    ubifs_err(c, "failed, error %d", err);
    if (err > 0)
        err = -EINVAL;
    return err;
}

// ---- the whole index ------------------------------------------------------------------

namespace {

// The child at slot n of znode, loaded when it is not cached.
ubifs_znode* child_of(ubifs_info* c, ubifs_znode* znode, int n)
{
    ubifs_zbranch* zbr = &znode->zbranch[n];
    // A child loaded here stays attached to its branch, so its parent and iip are set for the
    // climb in dbg_walk_index.
    if (zbr->znode)
        return zbr->znode;
    return ubifs_load_znode(c, zbr, znode, n);
}

// The leftmost bottom-level znode below znode, or an error pointer.
ubifs_znode* leftmost(ubifs_info* c, ubifs_znode* znode)
{
    while (znode->level > 0) {
        ubifs_znode* child = child_of(c, znode, 0);
        if (IS_ERR(child))
            return child;
        znode = child;
    }
    return znode;
}

// The znode callback runs before the leaf callback, and either may be null. The first nonzero
// result ends the walk and is handed back unchanged, so callbacks should return negative errors.
int visit(ubifs_info* c, ubifs_znode* znode, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void* priv)
{
    if (znode_cb) {
        int err = znode_cb(c, znode, priv);
        if (err) {
            ubifs_err(c, "znode checking function returned error %d", err);
            ubifs_dump_znode(c, znode);
            return err;
        }
    }
    if (leaf_cb && znode->level == 0) {
        for (int n = 0; n < znode->child_cnt; n++) {
            ubifs_zbranch* zbr = &znode->zbranch[n];
            int err = leaf_cb(c, zbr, priv);
            if (err) {
                ubifs_err(c, "leaf checking function returned error %d, for leaf at LEB %d:%d", err, zbr->lnum,
                          zbr->offs);
                return err;
            }
        }
    }
    return 0;
}

}  // namespace

// Visits children before their parent and loads what is not cached. Under a root with two leaves
// the order is leaf 0, leaf 1, root: after leaf 0 next is 1, after leaf 1 next is 2 and the root
// itself is visited, and having no parent it ends the walk. The function takes tnc_mutex itself,
// so the caller must not hold it, while the callbacks run with it held.
int dbg_walk_index(ubifs_info* c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void* priv)
{
    mutex_guard guard(&c->tnc_mutex);
    if (!c->zroot.znode) {
        ubifs_znode* root = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(root))
            return int(PTR_ERR(root));
    }
    ubifs_znode* znode = leftmost(c, c->zroot.znode);
    if (IS_ERR(znode))
        return int(PTR_ERR(znode));
    for (;;) {
        // The whole index may be read here, so the walk gives way to other tasks between znodes.
        cond_resched();
        int err = visit(c, znode, leaf_cb, znode_cb, priv);
        if (err) {
            const ubifs_zbranch* zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
            ubifs_msg(c, "dump of znode at LEB %d:%d", zbr->lnum, zbr->offs);
            ubifs_dump_znode(c, znode);
            return err;
        }
        if (!znode->parent)
            return 0;
        int next = znode->iip + 1;
        znode = znode->parent;
        // With no sibling to the right, znode is already the parent, and the loop visits it next.
        if (next >= znode->child_cnt)
            continue;
        ubifs_znode* child = child_of(c, znode, next);
        if (IS_ERR(child))
            return int(PTR_ERR(child));
        znode = leftmost(c, child);
        if (IS_ERR(znode))
            return int(PTR_ERR(znode));
    }
}

namespace {

// Each node counts with its size rounded up to 8 bytes, the room it takes on flash. The size
// follows from the present child count, so dirty znodes not yet written are counted as well.
int add_size(ubifs_info*, ubifs_znode* znode, void* priv)
{
    *static_cast<long long*>(priv) += ubifs_align(ubifs_idx_node_sz(znode->child_cnt), 8);
    return 0;
}

}  // namespace

// The caller must not hold tnc_mutex, since the walk takes it. The sum has to match idx_size to
// the byte.
int dbg_check_idx_size(ubifs_info* c, long long idx_size)
{
    if (!dbg_is_chk_index(c))
        return 0;
    long long calc = 0;
    int err = dbg_walk_index(c, nullptr, add_size, &calc);
    if (err) {
        ubifs_err(c, "error %d while walking the index", err);
        return err;
    }
    if (calc != idx_size) {
        ubifs_err(c, "index size check failed: calculated size is %lld, should be %lld", calc, idx_size);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// ---- the whole file system --------------------------------------------------------------

namespace {

// What one inode says of itself, and what the leaves referring to it add
// up to.
struct fsck_inode {
    rb_node rb;
    unsigned long inum;
    umode_t mode;
    unsigned nlink;
    unsigned xattr_cnt;
    // Counts the directory and attribute entries naming this inode. For anything but a directory
    // it has to equal nlink.
    int references;
    // The link count a directory should have: 2 to begin with, plus one for each subdirectory
    // entry in it. It stays 0 for other inodes, where it is not compared.
    int calc_cnt;
    long long size;
    long long xattr_sz;
    long long calc_sz;
    long long calc_xcnt;
    long long calc_xsz;
    long long xattr_nms;
    long long calc_xnms;
};

// The records by inode number, one per inode. They can be made in any order, since an entry may be
// met before the inode it names.
struct fsck_data {
    rb_root inodes;
};

fsck_inode* search_inode(fsck_data* fsckd, unsigned long inum)
{
    rb_node* p = fsckd->inodes.rb_node;
    while (p) {
        fsck_inode* f = rb_entry(p, fsck_inode, rb);
        if (inum < f->inum)
            p = p->left;
        else if (inum > f->inum)
            p = p->right;
        else
            return f;
    }
    return nullptr;
}

// Takes the inode's own figures from its cached VFS inode if there is one,
// else from the inode node.
void fill_from(ubifs_info* c, fsck_inode* f, const ubifs_ino_node* ino)
{
    // The cached inode may be newer than the node on flash, for instance with a size not yet
    // written back, and data leaves are compared with that size. Without a superblock in c->vfs_sb
    // there is no cache to ask, and the node is used.
    inode* cached = c->vfs_sb ? ilookup(c->vfs_sb, f->inum) : nullptr;
    if (cached) {
        const ubifs_inode* ui = ubifs_inode_of(cached);
        f->size = ui->ui_size;
        f->nlink = cached->i_nlink;
        f->xattr_cnt = ui->xattr_cnt;
        f->xattr_sz = ui->xattr_size;
        f->xattr_nms = ui->xattr_names;
        f->mode = cached->i_mode;
        // Drops the reference ilookup took; without it the inode could never be evicted.
        iput(cached);
    } else {
        f->nlink = le32_to_cpu(ino->nlink);
        f->size = (long long)le64_to_cpu(ino->size);
        f->xattr_cnt = le32_to_cpu(ino->xattr_cnt);
        f->xattr_sz = le32_to_cpu(ino->xattr_size);
        f->xattr_nms = le32_to_cpu(ino->xattr_names);
        f->mode = umode_t(le32_to_cpu(ino->mode));
    }
    // An empty directory already has the size of an inode node and two links, its name in the
    // parent and its own "." entry, so the sums start there and not from 0.
    if (S_ISDIR(f->mode)) {
        f->calc_sz = UBIFS_INO_NODE_SZ;
        f->calc_cnt = 2;
    }
}

fsck_inode* add_inode(ubifs_info* c, fsck_data* fsckd, const ubifs_ino_node* ino)
{
    ubifs_key key;
    key_read(c, ino->key, &key);
    unsigned long inum = key_inum(&key);
    rb_node** p = &fsckd->inodes.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        fsck_inode* f = rb_entry(parent, fsck_inode, rb);
        // An existing record is returned as it is. An entry or data node met earlier may have
        // created it, and replacing it would lose the references and sums gathered so far.
        if (inum < f->inum)
            p = &(*p)->left;
        else if (inum > f->inum)
            p = &(*p)->right;
        else
            return f;
    }
    if (inum > c->highest_inum) {
        ubifs_err(c, "too high inode number, max. is %lu", (unsigned long)c->highest_inum);
        return ERR_PTR<fsck_inode>(-EINVAL);
    }
    // Zeroed memory matters here: the counters that fill_from does not set have to start at 0.
    auto f = static_cast<fsck_inode*>(kzalloc(sizeof(fsck_inode), GFP_NOFS));
    if (!f)
        return ERR_PTR<fsck_inode>(-ENOMEM);
    f->inum = inum;
    fill_from(c, f, ino);
    // The parent and link found by the descent are still valid, because nothing has changed the
    // tree in between.
    rb_link_node(&f->rb, parent, p);
    rb_insert_color(&f->rb, &fsckd->inodes);
    return f;
}

// The inode node of inum through the index (tnc_mutex held), or an error
// pointer; *out_zbr gets its branch.
ubifs_ino_node* read_ino(ubifs_info* c, unsigned long inum, ubifs_zbranch** out_zbr)
{
    ubifs_assert(c, mutex_is_locked(&c->tnc_mutex));
    ubifs_key key;
    ubifs_znode* znode;
    int n;
    ino_key_init(&key, inum);
    int err = ubifs_lookup_level0(c, &key, &znode, &n);
    if (!err) {
        ubifs_err(c, "inode %lu not found in index", inum);
        return ERR_PTR<ubifs_ino_node>(-ENOENT);
    }
    if (err < 0) {
        ubifs_err(c, "error %d while looking up inode %lu", err, inum);
        return ERR_PTR<ubifs_ino_node>(err);
    }
    ubifs_zbranch* zbr = &znode->zbranch[n];
    if (zbr->len < UBIFS_INO_NODE_SZ) {
        ubifs_err(c, "bad node %lu node length %d", inum, zbr->len);
        return ERR_PTR<ubifs_ino_node>(-EINVAL);
    }
    auto ino = static_cast<ubifs_ino_node*>(kmalloc(size_t(zbr->len), GFP_NOFS));
    if (!ino)
        return ERR_PTR<ubifs_ino_node>(-ENOMEM);
    err = ubifs_tnc_read_node(c, zbr, ino);
    if (err) {
        ubifs_err(c, "cannot read inode node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        kfree(ino);
        return ERR_PTR<ubifs_ino_node>(err);
    }
    *out_zbr = zbr;
    return ino;
}

// Returns the record of inum, reading its inode node through the index if no leaf has brought it
// up yet. An inode that something refers to but that is not in the index comes back as -ENOENT,
// which is how dangling entries and orphaned data are found.
fsck_inode* read_add_inode(ubifs_info* c, fsck_data* fsckd, unsigned long inum)
{
    if (fsck_inode* f = search_inode(fsckd, inum))
        return f;
    ubifs_zbranch* zbr;
    ubifs_ino_node* ino = read_ino(c, inum, &zbr);
    if (IS_ERR(ino))
        return ERR_CAST<fsck_inode>(ino);
    fsck_inode* f = add_inode(c, fsckd, ino);
    kfree(ino);
    if (IS_ERR(f))
        ubifs_err(c, "error %ld while adding inode %lu node", PTR_ERR(f), inum);
    return f;
}

int check_data_leaf(ubifs_info* c, fsck_data* fsckd, const ubifs_data_node* dn)
{
    ubifs_key key;
    key_read(c, dn->key, &key);
    unsigned long inum = key_inum(&key);
    fsck_inode* f = read_add_inode(c, fsckd, inum);
    if (IS_ERR(f)) {
        int err = int(PTR_ERR(f));
        ubifs_err(c, "error %d while processing data node and trying to find inode node %lu", err, inum);
        return err;
    }
    // The block number is widened before the shift so that large offsets do not overflow. With
    // blocks of 4096 bytes, block 2 holding 100 bytes ends at 8192 + 100 = 8292, which fits an
    // inode size of 8292 but not one of 8291.
    long long end = ((long long)key_block(&key) << UBIFS_BLOCK_SHIFT) + le32_to_cpu(dn->size);
    if (end > f->size)
        return 1;
    return 0;
}

int check_entry_leaf(ubifs_info* c, fsck_data* fsckd, const ubifs_dent_node* dent, int type)
{
    int err = ubifs_validate_entry(c, dent);
    if (err)
        return err;
    unsigned long inum = (unsigned long)le64_to_cpu(dent->inum);
    fsck_inode* f = read_add_inode(c, fsckd, inum);
    if (IS_ERR(f)) {
        err = int(PTR_ERR(f));
        ubifs_err(c, "error %d while processing entry node and trying to find inode node %lu", err, inum);
        return err;
    }
    // The entry names one inode in its body and its owner in its key. The first gains a reference,
    // the second gains the entry's size and count. The pointer f stays valid while the parent is
    // added, as each record is allocated on its own.
    f->references += 1;
    ubifs_key key;
    key_read(c, dent->key, &key);
    inum = key_inum(&key);
    fsck_inode* parent = read_add_inode(c, fsckd, inum);
    if (IS_ERR(parent)) {
        err = int(PTR_ERR(parent));
        ubifs_err(c, "error %d while processing entry node and trying to find parent inode node %lu", err, inum);
        return err;
    }
    int nlen = le16_to_cpu(dent->nlen);
    // An attribute entry charges its host with the entry and the attribute's value, which is kept
    // in an inode of its own, hence the use of f->size. A directory entry adds only its own size,
    // and one more link when it names a subdirectory.
    if (type == UBIFS_XENT_KEY) {
        parent->calc_xcnt += 1;
        parent->calc_xsz += dent_size(nlen) + xattr_bytes(f->size);
        parent->calc_xnms += nlen;
    } else {
        parent->calc_sz += dent_size(nlen);
        if (dent->type == UBIFS_ITYPE_DIR)
            parent->calc_cnt += 1;
    }
    return 0;
}

// The leaf callback: adds what one leaf says to the records.
int check_leaf(ubifs_info* c, ubifs_zbranch* zbr, void* priv)
{
    auto fsckd = static_cast<fsck_data*>(priv);
    // The length also sizes the allocation, so a leaf too short for the common header is refused
    // before it is read.
    if (zbr->len < UBIFS_CH_SZ) {
        ubifs_err(c, "bad leaf length %d (LEB %d:%d)", zbr->len, zbr->lnum, zbr->offs);
        return -EINVAL;
    }
    void* node = kmalloc(size_t(zbr->len), GFP_NOFS);
    if (!node)
        return -ENOMEM;
    int err = ubifs_tnc_read_node(c, zbr, node);
    if (err) {
        ubifs_err(c, "cannot read leaf node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        kfree(node);
        return err;
    }
    int type = key_type(&zbr->key);
    if (type == UBIFS_INO_KEY) {
        fsck_inode* f = add_inode(c, fsckd, static_cast<ubifs_ino_node*>(node));
        if (IS_ERR(f)) {
            err = int(PTR_ERR(f));
            ubifs_err(c, "error %d while adding inode node", err);
        }
    } else if (type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
        ubifs_err(c, "unexpected node type %d at LEB %d:%d", type, zbr->lnum, zbr->offs);
        err = -EINVAL;
    } else if (le64_to_cpu(static_cast<ubifs_ch*>(node)->sqnum) > c->max_sqnum) {
        ubifs_err(c, "too high sequence number, max. is %llu", c->max_sqnum);
        err = -EINVAL;
    } else if (type == UBIFS_DATA_KEY) {
        err = check_data_leaf(c, fsckd, static_cast<ubifs_data_node*>(node));
        // The answer 1 means the data reaches past the end of its inode. It is logged here, where
        // the leaf's address is known, and turned into an error; the inode's record exists
        // already, as the check just made used it.
        if (err == 1) {
            ubifs_key key;
            key_read(c, static_cast<ubifs_data_node*>(node)->key, &key);
            fsck_inode* f = search_inode(fsckd, key_inum(&key));
            ubifs_err(c, "data node at LEB %d:%d is not within inode size %lld", zbr->lnum, zbr->offs,
                      f ? f->size : 0);
            err = -EINVAL;
        }
    } else {
        err = check_entry_leaf(c, fsckd, static_cast<ubifs_dent_node*>(node), type);
    }
    if (err) {
        ubifs_msg(c, "dump of node at LEB %d:%d", zbr->lnum, zbr->offs);
        ubifs_dump_node(c, node, zbr->len);
    }
    kfree(node);
    return err;
}

// The first rule one record breaks, logged; false when it keeps them all.
bool inode_broken(ubifs_info* c, const fsck_inode* f)
{
    // A directory cannot be hard-linked, so exactly one entry names it, and the root has none. Its
    // nlink is therefore compared with the count of subdirectories, while any other inode's nlink
    // is compared with the entries naming it.
    if (S_ISDIR(f->mode)) {
        if (f->inum != UBIFS_ROOT_INO && f->references != 1) {
            ubifs_err(c, "directory inode %lu has %d direntries which refer it, but should be 1", f->inum,
                      f->references);
            return true;
        }
        if (f->inum == UBIFS_ROOT_INO && f->references != 0) {
            ubifs_err(c, "root inode %lu has non-zero (%d) direntries which refer it", f->inum, f->references);
            return true;
        }
        if (f->calc_sz != f->size) {
            ubifs_err(c, "directory inode %lu size is %lld, but calculated size is %lld", f->inum, f->size,
                      f->calc_sz);
            return true;
        }
        if (f->calc_cnt != int(f->nlink)) {
            ubifs_err(c, "directory inode %lu nlink is %d, but calculated nlink is %d", f->inum, int(f->nlink),
                      f->calc_cnt);
            return true;
        }
    } else if (f->references != int(f->nlink)) {
        ubifs_err(c, "inode %lu nlink is %d, but calculated nlink is %d", f->inum, int(f->nlink), f->references);
        return true;
    }
    if (f->xattr_sz != f->calc_xsz) {
        ubifs_err(c, "inode %lu has xattr size %u, but calculated size is %lld", f->inum, unsigned(f->xattr_sz),
                  f->calc_xsz);
        return true;
    }
    if ((long long)f->xattr_cnt != f->calc_xcnt) {
        ubifs_err(c, "inode %lu has %u xattrs, but calculated count is %lld", f->inum, f->xattr_cnt, f->calc_xcnt);
        return true;
    }
    if (f->xattr_nms != f->calc_xnms) {
        ubifs_err(c, "inode %lu has xattr names' size %u, but calculated names' size is %lld", f->inum,
                  unsigned(f->xattr_nms), f->calc_xnms);
        return true;
    }
    return false;
}

// Runs after the walk, because the sums are complete only when every leaf has been seen. It stops
// at the first broken inode.
int check_inodes(ubifs_info* c, fsck_data* fsckd)
{
    for (rb_node* p = rb_first(&fsckd->inodes); p; p = rb_next(p)) {
        const fsck_inode* f = rb_entry(p, fsck_inode, rb);
        cond_resched();
        if (!inode_broken(c, f))
            continue;
        // The walk has let go of tnc_mutex by now, and read_ino needs it. It stays held until the
        // dump is done because zbr points into the index.
        mutex_guard guard(&c->tnc_mutex);
        ubifs_zbranch* zbr;
        ubifs_ino_node* ino = read_ino(c, f->inum, &zbr);
        if (IS_ERR(ino))
            return int(PTR_ERR(ino));
        ubifs_msg(c, "dump of the inode %lu sitting in LEB %d:%d", f->inum, zbr->lnum, zbr->offs);
        ubifs_dump_node(c, ino, zbr->len);
        kfree(ino);
        return -EINVAL;
    }
    return 0;
}

void free_inodes(fsck_data* fsckd)
{
    // The first node is looked up afresh each time, since the one just freed cannot be used to
    // find its successor.
    while (rb_node* p = rb_first(&fsckd->inodes)) {
        rb_erase(p, &fsckd->inodes);
        kfree(rb_entry(p, fsck_inode, rb));
    }
}

}  // namespace

// The records are freed whichever way the checks end, as a walk that failed half way leaves those
// made so far. tnc_mutex must not be held on entry.
int dbg_check_filesystem(ubifs_info* c)
{
    if (!dbg_is_chk_fs(c))
        return 0;
    fsck_data fsckd = {rb_root{nullptr}};
    int err = dbg_walk_index(c, check_leaf, nullptr, &fsckd);
    if (!err)
        err = check_inodes(c, &fsckd);
    if (err) {
        ubifs_err(c, "file-system check failed with error %d", err);
        dump_stack();
    }
    free_inodes(&fsckd);
    return err;
}

// ---- directories and sizes --------------------------------------------------------------

int dbg_check_dir(ubifs_info* c, const inode* dir)
{
    if (!S_ISDIR(dir->i_mode) || !dbg_is_chk_gen(c))
        return 0;
    unsigned long long size = UBIFS_INO_NODE_SZ;
    unsigned nlink = 2;
    ubifs_key key;
    // Hash 0 with an empty name is the lowest position among this directory's entries, so the
    // search begins before the first of them.
    dent_key_init_hash(&key, dir->i_ino, 0);
    entry_name nm = {nullptr, 0};
    ubifs_dent_node* prev = nullptr;
    for (;;) {
        ubifs_dent_node* dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(dent)) {
            int err = int(PTR_ERR(dent));
            kfree(prev);
            // -ENOENT is the normal end of the directory; any other error is passed on. The last
            // entry is freed in both cases.
            if (err == -ENOENT)
                break;
            return err;
        }
        int nlen = le16_to_cpu(dent->nlen);
        size += (unsigned long long)dent_size(nlen);
        if (dent->type == UBIFS_ITYPE_DIR)
            nlink += 1;
        // The name points into the entry just read, and the next search needs it to step past
        // entries with the same hash. That is why the entry is kept in prev and freed only after
        // nm has moved to its successor.
        nm = {reinterpret_cast<const char*>(dent->name), u32(nlen)};
        key_read(c, dent->key, &key);
        kfree(prev);
        prev = dent;
    }
    // An empty directory has to show UBIFS_INO_NODE_SZ and 2 links. Two files and one subdirectory
    // add three entry sizes but only one link, which makes 3.
    if ((unsigned long long)dir->i_size != size) {
        ubifs_err(c, "directory inode %lu has size %llu, but calculated size is %llu", dir->i_ino,
                  (unsigned long long)dir->i_size, size);
        ubifs_dump_inode(c, dir);
        dump_stack();
        return -EINVAL;
    }
    if (dir->i_nlink != nlink) {
        ubifs_err(c, "directory inode %lu has nlink %u, but calculated nlink is %u", dir->i_ino, dir->i_nlink,
                  nlink);
        ubifs_dump_inode(c, dir);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// A size that differs from the one last synced must go with the dirty flag, otherwise write-back
// would have no reason to store it. The mutex is held across the whole comparison, so callers must
// not hold ui_mutex already.
int dbg_check_synced_i_size(const ubifs_info* c, inode* ino)
{
    if (!S_ISREG(ino->i_mode) || !dbg_is_chk_gen(c))
        return 0;
    ubifs_inode* ui = ubifs_inode_of(ino);
    int err = 0;
    mutex_guard guard(&ui->ui_mutex);
    if (ui->ui_size != ui->synced_i_size && !ui->dirty) {
        ubifs_err(c, "ui_size is %lld, synced_i_size is %lld, but inode is clean", ui->ui_size, ui->synced_i_size);
        ubifs_err(c, "i_ino %lu, i_mode %#x, i_size %lld", ino->i_ino, unsigned(ino->i_mode), (long long)ino->i_size);
        dump_stack();
        err = -EINVAL;
    }
    return err;
}

// ---- the order of the nodes garbage collection moves --------------------------------------

namespace {

scan_node* snod_of(list_head* p) { return list_entry(p, scan_node, list); }

// Gives a negative error where the pair checks otherwise give 1, so the callers return at once and
// do not dump the pair as well.
int bad_type(ubifs_info* c, scan_node* s)
{
    ubifs_err(c, "bad node type %d", s->type);
    ubifs_dump_node(c, s->node, c->leb_size - s->offs);
    return -EINVAL;
}

// The pair's inode numbers: 1 (logged) when the larger goes first, -1 when
// they are in order, 0 when they are equal.
int inum_order(ubifs_info* c, const scan_node* sa, const scan_node* sb)
{
    unsigned long inuma = key_inum(&sa->key), inumb = key_inum(&sb->key);
    if (inuma < inumb)
        return -1;
    if (inuma > inumb) {
        ubifs_err(c, "larger inum %lu goes before inum %lu", inuma, inumb);
        return 1;
    }
    return 0;
}

// The first rule a pair of data nodes breaks, logged; 0 when in order.
int data_pair(ubifs_info* c, scan_node* sa, scan_node* sb)
{
    if (sa->type != UBIFS_DATA_NODE)
        return bad_type(c, sa);
    if (sb->type != UBIFS_DATA_NODE)
        return bad_type(c, sb);
    // Different inode numbers settle the order: -1 becomes 0 for a good pair and 1 stays 1. Blocks
    // are compared only within one inode, where they have to rise strictly; blocks 4 and 4 are as
    // wrong as 5 and 4.
    if (int order = inum_order(c, sa, sb))
        return order > 0;
    u32 blka = key_block(&sa->key), blkb = key_block(&sb->key);
    if (blka > blkb) {
        ubifs_err(c, "larger block %u goes before %u", blka, blkb);
        return 1;
    }
    if (blka == blkb) {
        ubifs_err(c, "two data nodes for the same block");
        return 1;
    }
    return 0;
}

int nondata_pair(ubifs_info* c, scan_node* sa, scan_node* sb)
{
    auto known = [](int t) { return t == UBIFS_INO_NODE || t == UBIFS_DENT_NODE || t == UBIFS_XENT_NODE; };
    if (!known(sa->type))
        return bad_type(c, sa);
    if (!known(sb->type))
        return bad_type(c, sb);
    // Inode nodes come first, the longest ahead, and the entries follow by inode number and then
    // by hash. For inode nodes of lengths 200, 160 and 160 followed by entries, each neighbouring
    // pair passes.
    if (sa->type != UBIFS_INO_NODE && sb->type == UBIFS_INO_NODE) {
        ubifs_err(c, "non-inode node goes before inode node");
        return 1;
    }
    if (sa->type == UBIFS_INO_NODE && sb->type != UBIFS_INO_NODE)
        return 0;
    if (sa->type == UBIFS_INO_NODE) {
        if (sa->len < sb->len) {
            ubifs_err(c, "smaller inode node goes first");
            return 1;
        }
        return 0;
    }
    if (int order = inum_order(c, sa, sb))
        return order > 0;
    // Equal hashes are accepted in either order here; names are not compared.
    u32 hasha = key_hash_value(&sa->key), hashb = key_hash_value(&sb->key);
    if (hasha > hashb) {
        ubifs_err(c, "larger hash %u goes before %u", hasha, hashb);
        return 1;
    }
    return 0;
}

}  // namespace

int dbg_check_data_nodes_order(ubifs_info* c, list_head* head)
{
    if (!dbg_is_chk_gen(c))
        return 0;
    // Each node is compared with its successor, which is enough since the order carries over from
    // pair to pair. On an empty list head->next is head itself, so the loop ends at once, and a
    // single node has no pair to test either.
    for (list_head* cur = head->next; cur->next != head; cur = cur->next) {
        cond_resched();
        scan_node *sa = snod_of(cur), *sb = snod_of(cur->next);
        int err = data_pair(c, sa, sb);
        if (err < 0)
            return err;
        if (err) {
            ubifs_dump_node(c, sa->node, c->leb_size - sa->offs);
            ubifs_dump_node(c, sb->node, c->leb_size - sb->offs);
            return -EINVAL;
        }
    }
    return 0;
}

int dbg_check_nondata_nodes_order(ubifs_info* c, list_head* head)
{
    if (!dbg_is_chk_gen(c))
        return 0;
    // The same walk over neighbouring pairs as for data nodes, with the same result for an empty
    // list or a single node.
    for (list_head* cur = head->next; cur->next != head; cur = cur->next) {
        cond_resched();
        scan_node *sa = snod_of(cur), *sb = snod_of(cur->next);
        int err = nondata_pair(c, sa, sb);
        if (err < 0)
            return err;
        if (err) {
            ubifs_msg(c, "dumping first node");
            ubifs_dump_node(c, sa->node, c->leb_size - sa->offs);
            ubifs_msg(c, "dumping second node");
            ubifs_dump_node(c, sb->node, c->leb_size - sb->offs);
            return -EINVAL;
        }
    }
    return 0;
}

// ---- free space around remounts -----------------------------------------------------------

namespace {

// The free space with nothing counted as freeable, as the comparison wants.
long long free_space_for_check(ubifs_info* c)
{
    int freeable_cnt = c->freeable_cnt;
    c->freeable_cnt = 0;
    long long free = ubifs_get_free_space_nolock(c);
    c->freeable_cnt = freeable_cnt;
    return free;
}

}  // namespace

void dbg_save_space_info(ubifs_info* c)
{
    debug_info* d = c->dbg;
    if (!d)
        return;
    // The figures are copied under one hold of the lock, so the saved statistics, budget and free
    // space belong to the same moment.
    spin_guard guard(&c->budget_lock);
    d->saved_lst = c->lst;
    d->saved_bi = c->bi;
    d->saved_idx_gc_cnt = c->idx_gc_cnt;
    d->saved_free = free_space_for_check(c);
}

// Only the free space decides the result; the other saved figures are dumped to help explain a
// difference. It compares with whatever dbg_save_space_info stored last, so that has to have run
// first.
int dbg_check_space_info(ubifs_info* c)
{
    debug_info* d = c->dbg;
    if (!d)
        return 0;
    spin_lock(&c->budget_lock);
    long long free = free_space_for_check(c);
    // The lock covers the calculation only and is released before the dumps, which print a lot and
    // fetch the current statistics through a call of their own.
    spin_unlock(&c->budget_lock);
    if (free == d->saved_free)
        return 0;
    ubifs_err(c, "free space changed from %lld to %lld", d->saved_free, free);
    ubifs_msg(c, "saved lprops statistics dump");
    ubifs_dump_lstats(&d->saved_lst);
    ubifs_msg(c, "saved budgeting info dump");
    ubifs_dump_budg(c, &d->saved_bi);
    ubifs_msg(c, "saved idx_gc_cnt %d", d->saved_idx_gc_cnt);
    ubifs_msg(c, "current lprops statistics dump");
    ubifs_lp_stats lst;
    ubifs_get_lp_stats(c, &lst);
    ubifs_dump_lstats(&lst);
    ubifs_msg(c, "current budgeting info dump");
    ubifs_dump_budg(c, &c->bi);
    dump_stack();
    return -EINVAL;
}

}  // namespace orvek
