// Index nodes in memory: reading and checking an index node into a znode,
// the binary search over a znode's branches, the level-order and post-order
// walks over the cached znodes, freeing a cached subtree, and reading a leaf
// node through its branch with a check of its key.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

// Index nodes from flash become checked znodes hanging from their parent's branch, and the
// searches, walks and freeing below work on the tree this builds. A znode is linked into its
// branch only after its whole node has passed the checks, so the walks can rely on levels that
// fall by one per step. They follow cached children only and climb back through parent and iip,
// which must match the branch holding the znode. Loading raises the per-filesystem clean count and
// this global one, while freeing a subtree only reports how many clean znodes went. No function
// here takes a lock itself.
atomic_t global_clean_zn_cnt;

namespace {

// Checks an index node read from flash (its header already checked): 0, or
// the number of the first check that failed.
int check_idx_node(ubifs_info* c, const ubifs_idx_node* idx, int len, const ubifs_znode* parent, ubifs_znode* znode)
{
    int child_cnt = le16_to_cpu(idx->child_cnt);
    int level = le16_to_cpu(idx->level);
    // The fanout bound keeps the loop below inside the znode's branch array, and the exact length
    // match keeps it inside the bytes that were read.
    if (child_cnt < 1 || child_cnt > c->fanout || len != ubifs_idx_node_sz(child_cnt)) {
        ubifs_err(c, "current fanout %d, branch count %d", c->fanout, child_cnt);
        return 1;
    }
    // For the root, which has no parent to compare with, this is the only limit on the level.
    if (level > UBIFS_MAX_LEVELS) {
        ubifs_err(c, "max levels %d, znode level %d", UBIFS_MAX_LEVELS, level);
        return 1;
    }
    // Every walk down the tree ends at level 0 only if each child is one
    // level below its parent; an index node that names itself or a higher
    // level would be descended into without end.
    if (parent && level != parent->level - 1) {
        ubifs_err(c, "parent level %d, znode level %d", parent->level, level);
        return 1;
    }
    znode->child_cnt = child_cnt;
    znode->level = level;
    const u8* p = idx->branches;
    for (int i = 0; i < child_cnt; i++, p += UBIFS_BRANCH_SZ + UBIFS_SK_LEN) {
        auto br = reinterpret_cast<const ubifs_branch*>(p);
        ubifs_zbranch* zbr = &znode->zbranch[i];
        key_read(c, br->key, &zbr->key);
        zbr->lnum = int(le32_to_cpu(br->lnum));
        zbr->offs = int(le32_to_cpu(br->offs));
        zbr->len = int(le32_to_cpu(br->len));
        zbr->znode = nullptr;
        // A stored offset with its top bit set turns negative in the cast and is refused here.
        // Nodes start on 8-byte boundaries and may not run past the end of their LEB.
        if (zbr->lnum < c->main_first || zbr->lnum >= c->leb_cnt || zbr->offs < 0 ||
            zbr->offs + zbr->len > c->leb_size || (zbr->offs & 7)) {
            ubifs_err(c, "bad branch %d", i);
            return 2;
        }
        int type = key_type(&zbr->key);
        if (type != UBIFS_INO_KEY && type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
            ubifs_err(c, "bad key type at slot %d: %d", i, type);
            return 3;
        }
        if (level) {
            // A child index node is read into a buffer of the largest index
            // node: its length must be one a child can have.
            if (zbr->len < ubifs_idx_node_sz(1) || zbr->len > c->max_idx_node_sz) {
                ubifs_err(c, "bad target node (type %d) length (%d)", UBIFS_IDX_NODE, zbr->len);
                ubifs_err(c, "have to be in range of %d-%d", ubifs_idx_node_sz(1), c->max_idx_node_sz);
                return 5;
            }
            continue;
        }
        // Equal bounds mean a type with one fixed length; the other types may have any length
        // within the range.
        if (c->ranges_min[type] == c->ranges_max[type]) {
            if (zbr->len != c->ranges_min[type]) {
                ubifs_err(c, "bad target node (type %d) length (%d)", type, zbr->len);
                ubifs_err(c, "have to be %d", c->ranges_min[type]);
                return 4;
            }
        } else if (zbr->len < c->ranges_min[type] || zbr->len > c->ranges_max[type]) {
            ubifs_err(c, "bad target node (type %d) length (%d)", type, zbr->len);
            ubifs_err(c, "have to be in range of %d-%d", c->ranges_min[type], c->ranges_max[type]);
            return 5;
        }
    }
    for (int i = 0; i < child_cnt - 1; i++) {
        const ubifs_key* k1 = &znode->zbranch[i].key;
        const ubifs_key* k2 = &znode->zbranch[i + 1].key;
        int cmp = keys_cmp(k1, k2);
        if (cmp > 0) {
            ubifs_err(c, "bad key order (keys %d and %d)", i, i + 1);
            return 6;
        }
        // Two different names can hash to the same value, so equal neighbours are legal for hashed
        // keys only. Any other key must identify one leaf.
        if (cmp == 0 && !is_hash_key(k1)) {
            ubifs_err(c, "keys %d and %d are not hashed but equivalent", i, i + 1);
            return 7;
        }
    }
    return 0;
}

// The first cached znode of `level` in the subtree of `top`, left to right.
ubifs_znode* first_at_level(ubifs_znode* top, int level)
{
    ubifs_znode* z = top;
    int n = 0;
    for (;;) {
        if (z->level == level)
            return z;
        bool down = false;
        for (; n < z->child_cnt; n++) {
            if (z->zbranch[n].znode) {
                z = z->zbranch[n].znode;
                n = 0;
                down = true;
                break;
            }
        }
        if (down)
            continue;
        if (z == top)
            return nullptr;
        // This subtree has no cached znode at the level, so the scan resumes in the parent just
        // right of the branch it came from.
        n = z->iip + 1;
        z = z->parent;
    }
}

}  // namespace

// On success the znode is clean, counted and reachable through zbr. On failure an error pointer
// comes back, never null, and neither the branch nor the counters have changed.
ubifs_znode* ubifs_load_znode(ubifs_info* c, ubifs_zbranch* zbr, ubifs_znode* parent, int iip)
{
    ubifs_assert(c, !zbr->znode);
    int zsize = c->znode_alloc_size ? c->znode_alloc_size : ubifs_znode_size(c->fanout);
    auto znode = static_cast<ubifs_znode*>(kzalloc(size_t(zsize), GFP_NOFS));
    auto idx = static_cast<ubifs_idx_node*>(kmalloc(size_t(c->max_idx_node_sz), GFP_NOFS));
    // Either allocation may have failed alone; kfree accepts null, so both can be released without
    // asking which.
    if (!znode || !idx) {
        kfree(znode);
        kfree(idx);
        return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));
    }
    int lnum = zbr->lnum, offs = zbr->offs, len = zbr->len;
    int err = -EINVAL;
    // The length is checked before the read because idx has room for max_idx_node_sz bytes and no
    // more.
    if (len < ubifs_idx_node_sz(1) || len > c->max_idx_node_sz) {
        // Only the root branch reaches here unchecked: the master node
        // check keeps it in range.
        ubifs_err(c, "bad index node length %d at LEB %d:%d", len, lnum, offs);
        goto out;
    }
    err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, len, lnum, offs);
    if (err)
        goto out;
    if (int bad = check_idx_node(c, idx, len, parent, znode)) {
        ubifs_err(c, "bad indexing node at LEB %d:%d, error %d", lnum, offs, bad);
        ubifs_dump_node(c, idx, len);
        err = -EINVAL;
        goto out;
    }
    kfree(idx);
    znode->lnum = lnum;
    znode->offs = offs;
    znode->len = len;
    atomic_inc(&c->clean_zn_cnt);
    atomic_inc(&global_clean_zn_cnt);
    zbr->znode = znode;
    znode->parent = parent;
    znode->iip = iip;
    znode->last_used = ktime_get_seconds();
    return znode;
out:
    kfree(idx);
    kfree(znode);
    return static_cast<ubifs_znode*>(ERR_PTR(err));
}

// Returns 1 with the matching slot in *n, or 0 with the last slot whose key is smaller, -1 if
// there is none. With keys 10, 20, 30, a search for 25 moves beg to 2, then end to 2, and gives
// slot 1; a search for 5 brings end down to 0 and gives -1. Among equal hashed keys the slot found
// need not be the first, so callers must look at the neighbours too.
int ubifs_search_zbranch(const ubifs_info* c, const ubifs_znode* znode, const ubifs_key* key, int* n)
{
    int beg = 0, end = znode->child_cnt;
    const ubifs_zbranch* zbr = znode->zbranch;
    ubifs_assert(const_cast<ubifs_info*>(c), end > beg);
    while (end > beg) {
        int mid = (beg + end) >> 1;
        int cmp = keys_cmp(key, &zbr[mid].key);
        if (cmp > 0) {
            beg = mid + 1;
        } else if (cmp < 0) {
            end = mid;
        } else {
            *n = mid;
            return 1;
        }
    }
    *n = end - 1;
    ubifs_assert(const_cast<ubifs_info*>(c), *n >= -1 && *n < znode->child_cnt);
    if (*n == -1)
        ubifs_assert(const_cast<ubifs_info*>(c), keys_cmp(key, &zbr[0].key) < 0);
    else
        ubifs_assert(const_cast<ubifs_info*>(c), keys_cmp(key, &zbr[*n].key) > 0);
    if (*n + 1 < znode->child_cnt)
        ubifs_assert(const_cast<ubifs_info*>(c), keys_cmp(key, &zbr[*n + 1].key) < 0);
    return 0;
}

// Descends through the first cached child at each step. A znode above level 0 with no cached child
// is itself the first, since nothing below it is in memory.
ubifs_znode* ubifs_tnc_postorder_first(ubifs_znode* znode)
{
    if (!znode)
        return nullptr;
    while (znode->level > 0) {
        ubifs_znode* child = nullptr;
        for (int i = 0; i < znode->child_cnt && !child; i++)
            child = znode->zbranch[i].znode;
        if (!child)
            return znode;
        znode = child;
    }
    return znode;
}

// A parent comes only after its last cached child's subtree. The walk knows no subtree limit and
// climbs to the tree's root, so a caller walking part of the tree must stop at its own top.
ubifs_znode* ubifs_tnc_postorder_next(const ubifs_info* c, ubifs_znode* znode)
{
    ubifs_assert(const_cast<ubifs_info*>(c), znode);
    ubifs_znode* p = znode->parent;
    if (!p)
        return nullptr;
    for (int n = znode->iip + 1; n < p->child_cnt; n++) {
        if (p->zbranch[n].znode)
            return ubifs_tnc_postorder_first(p->zbranch[n].znode);
    }
    return p;
}

// Start with a null znode to get zr, then pass back each result; null ends the walk. For each
// ancestor below zr, the branches to its right are searched for the same level, nearest first,
// which gives left-to-right order across different parents.
ubifs_znode* ubifs_tnc_levelorder_next(const ubifs_info* c, ubifs_znode* zr, ubifs_znode* znode)
{
    ubifs_assert(const_cast<ubifs_info*>(c), zr);
    if (!znode)
        return zr;
    ubifs_assert(const_cast<ubifs_info*>(c), znode->level <= zr->level);
    if (znode == zr)
        return znode->level ? first_at_level(zr, zr->level - 1) : nullptr;
    int level = znode->level;
    for (ubifs_znode* z = znode; z != zr; z = z->parent) {
        ubifs_znode* p = z->parent;
        for (int n = z->iip + 1; n < p->child_cnt; n++) {
            if (ubifs_znode* ch = p->zbranch[n].znode) {
                if (ubifs_znode* r = first_at_level(ch, level))
                    return r;
            }
        }
    }
    if (level == 0)
        return nullptr;
    // The level is used up, so the walk drops to the leftmost cached znode one level down. If none
    // is cached there, nothing deeper can be either, because a cached znode hangs from a cached
    // parent.
    ubifs_znode* r = first_at_level(zr, level - 1);
    if (r)
        ubifs_assert(const_cast<ubifs_info*>(c), r->level >= 0);
    return r;
}

// Each step frees the children of zn, not zn itself, because finding the next znode still needs
// its parent and iip. Post-order ensures those children have already lost their own. The top is
// freed last, and the parent's branch to it is left as it was, for the caller to clear. The clean
// counters are not lowered here; the return value is the amount to take off.
long ubifs_destroy_tnc_subtree(const ubifs_info* c, ubifs_znode* znode)
{
    ubifs_znode* zn = ubifs_tnc_postorder_first(znode);
    long clean_freed = 0;
    ubifs_assert(const_cast<ubifs_info*>(c), zn);
    for (;;) {
        for (int n = 0; n < zn->child_cnt; n++) {
            if (!zn->zbranch[n].znode)
                continue;
            cond_resched();
            if (zn->level > 0) {
                if (!ubifs_zn_dirty(zn->zbranch[n].znode))
                    clean_freed++;
                kfree(zn->zbranch[n].znode);
            } else {
                // At level 0 the branch holds a cached leaf node instead of a znode, so it is
                // freed without being counted.
                kfree(zn->zbranch[n].leaf);
            }
            zn->zbranch[n].znode = nullptr;
        }
        if (zn == znode) {
            if (!ubifs_zn_dirty(zn))
                clean_freed++;
            kfree(zn);
            return clean_freed;
        }
        zn = ubifs_tnc_postorder_next(c, zn);
    }
}

// The caller's buffer must hold zbr->len bytes. The key type serves as the expected node type,
// which works because leaf keys and their nodes share the same numbers.
int ubifs_tnc_read_node(ubifs_info* c, ubifs_zbranch* zbr, void* node)
{
    int type = key_type(&zbr->key), err;
    // A LEB with a write buffer is read through it, since the end of the node may not have reached
    // the flash yet.
    if (ubifs_wbuf* wbuf = ubifs_get_wbuf(c, zbr->lnum))
        err = ubifs_read_node_wbuf(wbuf, node, type, zbr->len, zbr->lnum, zbr->offs);
    else
        err = ubifs_read_node(c, node, type, zbr->len, zbr->lnum, zbr->offs);
    if (err)
        return err;
    ubifs_key key;
    key_read(c, static_cast<u8*>(node) + UBIFS_KEY_OFFSET, &key);
    // A node can be intact and still be the wrong one; comparing keys catches a branch that points
    // to some other leaf of the same type.
    if (keys_cmp(&key, &zbr->key)) {
        ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        ubifs_dump_node(c, node, zbr->len);
        return -EINVAL;
    }
    return 0;
}

}  // namespace orvek
