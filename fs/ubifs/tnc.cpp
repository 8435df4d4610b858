// The tree node cache: the in-memory B+-tree of the index. Lookup of a key,
// stepping in key order, dirtying with copy-on-write against a running
// commit, insertion with splits, deletion with removal of emptied znodes and
// collapse of the root, the set of old index positions, and the updates by
// unique key that the journal, replay and the collector make.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

#include "debug.h"
#include "flash.h"
#include "lpt.h"
#include "tnc.h"
#include "tnc_priv.h"
#include "ubifs_info.h"

namespace orvek {

namespace tnc {

// Hands out the cached child when there is one and reads it in otherwise. Failure comes back as an
// ERR_PTR value, so the callers here test with IS_ERR and not for null.
ubifs_znode* get_child(ubifs_info* c, ubifs_znode* parent, int n)
{
    ubifs_zbranch* zbr = &parent->zbranch[n];
    if (zbr->znode)
        return zbr->znode;
    return ubifs_load_znode(c, zbr, parent, n);
}

// Clearing the pointer matters because the branch may live on: move_branch gives it a new
// position, and a second kfree on a null pointer is harmless.
void lnc_free(ubifs_zbranch* zbr)
{
    kfree(zbr->leaf);
    zbr->leaf = nullptr;
}

// Repoints an existing branch to a new node without touching its key, so the order of the znode
// stays valid. The cached leaf is dropped first because it belongs to the old position. The znode
// holding the branch must already be dirty. The new position is stored whatever ubifs_add_dirt
// returns, and its error is passed on.
int move_branch(ubifs_info* c, ubifs_zbranch* zbr, int lnum, int offs, int len)
{
    lnc_free(zbr);
    int err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
    zbr->lnum = lnum;
    zbr->offs = offs;
    zbr->len = len;
    return err;
}

// The memory is zeroed, and tnc_insert leans on that: a fresh znode has no flags, no children and
// branches with position 0 and length 0. GFP_NOFS keeps memory reclaim from calling back into the
// file system while the tree is being changed.
ubifs_znode* alloc_znode(ubifs_info* c)
{
    int size = c->znode_alloc_size ? c->znode_alloc_size : ubifs_znode_size(c->fanout);
    return static_cast<ubifs_znode*>(kzalloc(size_t(size), GFP_NOFS));
}

}  // namespace tnc

using namespace tnc;

namespace {

// Dirt in an index LEB: the node at the old position is garbage, and the
// calculated index size loses it.
int add_idx_dirt(ubifs_info* c, int lnum, int dirt)
{
    // Index nodes are accounted in 8-byte units, so a node of 188 bytes takes 192 off the size.
    // The subtraction comes before the LEB update that can fail; dirty_cow_znode adds it back on
    // its copy path.
    c->calc_idx_sz -= ubifs_align(dirt, 8);
    return ubifs_update_one_lp(c, lnum, LPROPS_NC, dirt, 0, 0);
}

// Takes ownership of the entry: it is either linked into the tree or, for a duplicate, freed here,
// so a caller must not use it afterwards. Entries are ordered by lnum and then offs, for example
// (5, 4096) before (6, 0).
int do_insert_old_idx(ubifs_info* c, old_idx_entry* old_idx)
{
    rb_node** p = &c->old_idx.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        auto o = rb_entry(parent, old_idx_entry, rb);
        if (old_idx->lnum < o->lnum || (old_idx->lnum == o->lnum && old_idx->offs < o->offs)) {
            p = &(*p)->left;
        } else if (old_idx->lnum > o->lnum || old_idx->offs > o->offs) {
            p = &(*p)->right;
        } else {
            // A duplicate is reported but not treated as a failure, since the position is already
            // in the set.
            ubifs_err(c, "old idx added twice!");
            kfree(old_idx);
            return 0;
        }
    }
    rb_link_node(&old_idx->rb, parent, p);
    rb_insert_color(&old_idx->rb, &c->old_idx);
    return 0;
}

// The copy takes the full allocation size and not just the used branches, so it can still grow to
// a full fanout. Cached child and leaf pointers are copied as they are; the caller has to repoint
// the children's parent links.
ubifs_znode* copy_znode(ubifs_info* c, const ubifs_znode* znode)
{
    int size = c->znode_alloc_size ? c->znode_alloc_size : ubifs_znode_size(c->fanout);
    auto zn = static_cast<ubifs_znode*>(kmemdup(znode, size_t(size), GFP_NOFS));
    if (!zn)
        return nullptr;
    // The copy is on no commit list, and nothing is copying it against a commit, so both marks
    // inherited from the original are cleared.
    zn->cnext = nullptr;
    zn->flags |= 1ul << ZNODE_DIRTY;
    zn->flags &= ~(1ul << ZNODE_COW);
    return zn;
}

// Takes a removed or replaced znode out of the counts: the commit frees it
// when it is on the commit list, otherwise it goes now.
void retire_znode(ubifs_info* c, ubifs_znode* zn)
{
    ubifs_assert(c, !ubifs_zn_obsolete(zn));
    ubifs_assert(c, ubifs_zn_dirty(zn));
    atomic_dec(&c->dirty_zn_cnt);
    // A znode with cnext set is still linked into the commit list, and freeing it would break that
    // chain. It is marked obsolete and counted as clean until the owner of the list frees it.
    if (zn->cnext) {
        zn->flags |= 1ul << ZNODE_OBSOLETE;
        atomic_inc(&c->clean_zn_cnt);
        atomic_inc(&global_clean_zn_cnt);
    } else {
        kfree(zn);
    }
}

// Opens slot n and stores the branch there. The znode must have room for one more, which
// tnc_insert ensures by splitting first. For index levels the iip of each cached child moves with
// its branch, because the stepping functions find neighbours through it. The parent pointer of an
// inserted child is not set here.
void insert_zbranch(ubifs_info* c, ubifs_znode* znode, const ubifs_zbranch* zbr, int n)
{
    ubifs_assert(c, ubifs_zn_dirty(znode));
    // Runs from the end down so that no branch is overwritten before it has been moved.
    for (int i = znode->child_cnt; i > n; i--) {
        znode->zbranch[i] = znode->zbranch[i - 1];
        if (znode->level && znode->zbranch[i].znode)
            znode->zbranch[i].znode->iip = i;
    }
    if (znode->level && zbr->znode)
        zbr->znode->iip = n;
    znode->zbranch[n] = *zbr;
    znode->child_cnt += 1;
    // The first key identifies the znode in its parent, so a new one is noted; tnc_insert uses the
    // mark to decide whether an old position must be recorded when it splits.
    if (n == 0)
        znode->key_changed = 1;
}

// Lowers the first keys of the ancestors of a znode at slot 0 to its own
// first key while it is below theirs.
void correct_parent_keys(ubifs_info* c, ubifs_znode* znode)
{
    ubifs_assert(c, znode->parent && znode->iip == 0);
    const ubifs_key* key = &znode->zbranch[0].key;
    ubifs_key* key1 = &znode->parent->zbranch[0].key;
    // With a new first key 50 under ancestors that say 70 and 70, both become 50. The climb ends
    // at an ancestor key already low enough, at the root, or at a znode not in slot 0, since the
    // first key above that one belongs to another branch.
    while (keys_cmp(key, key1) < 0) {
        *key1 = *key;
        znode = znode->parent;
        znode->key_changed = 1;
        if (!znode->parent || znode->iip)
            break;
        key1 = &znode->parent->zbranch[0].key;
    }
}

bool data_key_of(const ubifs_key* k, const ubifs_key* of)
{
    return key_type(k) == UBIFS_DATA_KEY && key_inum(k) == key_inum(of);
}

// Both ends belong to the range.
bool key_in_range(const ubifs_key* key, const ubifs_key* from, const ubifs_key* to)
{
    return keys_cmp(key, from) >= 0 && keys_cmp(key, to) <= 0;
}

// Looks for the branch with a given position among the equal hashed keys
// around slot n: to the left first, then to the right.
int resolve_collision_directly(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, int lnum, int offs)
{
    ubifs_znode* znode = *zn;
    int nn = *n;
    auto at = [&](ubifs_znode* z, int i) { return z->zbranch[i].lnum == lnum && z->zbranch[i].offs == offs; };
    if (at(znode, nn))
        return 1;
    for (;;) {
        int err = tnc_prev(c, &znode, &nn);
        if (err == -ENOENT)
            break;
        if (err < 0)
            return err;
        // Equal keys lie next to each other, so the first different key ends the run on this side.
        if (keys_cmp(&znode->zbranch[nn].key, key))
            break;
        if (at(znode, nn)) {
            *zn = znode;
            *n = nn;
            return 1;
        }
    }
    // The left walk has moved the local cursor, so the right walk starts again from the caller's
    // position.
    znode = *zn;
    nn = *n;
    for (;;) {
        int err = tnc_next(c, &znode, &nn);
        if (err == -ENOENT)
            return 0;
        if (err < 0)
            return err;
        if (keys_cmp(&znode->zbranch[nn].key, key))
            return 0;
        if (at(znode, nn)) {
            *zn = znode;
            *n = nn;
            return 1;
        }
    }
}

}  // namespace

// ---- lookup and stepping ---------------------------------------------------------

namespace {

// The search of both lookups; `dirty` makes every znode on the path dirty
// (copying those a commit owns) before it is passed.
int lookup_level0(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, bool dirty)
{
    ubifs_assert(c, key_type(key) < UBIFS_TRUN_KEY);
    long long now = ktime_get_seconds();
    ubifs_znode* znode = c->zroot.znode;
    if (!znode) {
        znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(znode))
            return int(PTR_ERR(znode));
    }
    if (dirty) {
        znode = dirty_cow_znode(c, &c->zroot);
        if (IS_ERR(znode))
            return int(PTR_ERR(znode));
    }
    znode->last_used = now;
    int exact;
    for (;;) {
        exact = ubifs_search_zbranch(c, znode, key, n);
        if (znode->level == 0)
            break;
        // A key below all keys of an index znode still has to go somewhere: it goes down the first
        // child, and correct_parent_keys lowers the ancestors' keys if it is inserted there.
        if (*n < 0)
            *n = 0;
        ubifs_zbranch* zbr = &znode->zbranch[*n];
        if (zbr->znode) {
            znode->last_used = now;
            znode = zbr->znode;
        } else {
            znode = ubifs_load_znode(c, zbr, znode, *n);
            if (IS_ERR(znode))
                return int(PTR_ERR(znode));
        }
        // dirty_cow_znode may replace the child in the branch by a copy, so the descent must go on
        // from the pointer it returns. Going top down means the parent is already writable when
        // its branch changes.
        if (dirty) {
            znode = dirty_cow_znode(c, zbr);
            if (IS_ERR(znode))
                return int(PTR_ERR(znode));
        }
    }
    *zn = znode;
    // Only hashed keys can occur more than once. If the search fell before the first slot of the
    // bottom znode, an equal key may still be the last one of the znode to the left.
    if (exact || !is_hash_key(key) || *n != -1)
        return exact;
    // A run of equal hashed keys may end the left neighbour.
    int err = tnc_prev(c, &znode, n);
    // The caller's znode pointer was set before the step to the left, so on a miss it still names
    // the znode where the key would be inserted; only n has to be put back to -1.
    if (err == -ENOENT) {
        *n = -1;
        return 0;
    }
    if (err < 0)
        return err;
    if (keys_cmp(key, &znode->zbranch[*n].key)) {
        *n = -1;
        return 0;
    }
    // The descent dirtied the path to the original znode, not to its left neighbour, so that path
    // has to be made writable separately.
    if (dirty && (znode->cnext || !ubifs_zn_dirty(znode))) {
        znode = dirty_cow_bottom_up(c, znode);
        if (IS_ERR(znode))
            return int(PTR_ERR(znode));
    }
    *zn = znode;
    return 1;
}

}  // namespace

int ubifs_lookup_level0(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n)
{
    return lookup_level0(c, key, zn, n, false);
}

int lookup_level0_dirty(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n)
{
    return lookup_level0(c, key, zn, n, true);
}

// Steps to the next bottom-level branch, or returns -ENOENT after the last one. Within a znode
// this is one slot; at its end the walk climbs by parent and iip until a branch to the right
// exists, then goes down the first children. A slot of -1 is accepted and leads to slot 0. The
// caller's cursor is left alone on failure.
int tnc_next(ubifs_info* c, ubifs_znode** zn, int* n)
{
    ubifs_znode* znode = *zn;
    int nn = *n + 1;
    if (nn < znode->child_cnt) {
        *n = nn;
        return 0;
    }
    for (;;) {
        ubifs_znode* zp = znode->parent;
        if (!zp)
            return -ENOENT;
        nn = znode->iip + 1;
        znode = zp;
        if (nn < znode->child_cnt) {
            znode = get_child(c, znode, nn);
            if (IS_ERR(znode))
                return int(PTR_ERR(znode));
            while (znode->level != 0) {
                znode = get_child(c, znode, 0);
                if (IS_ERR(znode))
                    return int(PTR_ERR(znode));
            }
            nn = 0;
            break;
        }
    }
    *zn = znode;
    *n = nn;
    return 0;
}

// The mirror of tnc_next: climbs until a branch to the left exists, then follows the last children
// down. Slots 0 and -1 both count as the start of the znode.
int tnc_prev(ubifs_info* c, ubifs_znode** zn, int* n)
{
    ubifs_znode* znode = *zn;
    int nn = *n;
    if (nn > 0) {
        *n = nn - 1;
        return 0;
    }
    for (;;) {
        ubifs_znode* zp = znode->parent;
        if (!zp)
            return -ENOENT;
        nn = znode->iip - 1;
        znode = zp;
        if (nn >= 0) {
            znode = get_child(c, znode, nn);
            if (IS_ERR(znode))
                return int(PTR_ERR(znode));
            while (znode->level != 0) {
                znode = get_child(c, znode, znode->child_cnt - 1);
                if (IS_ERR(znode))
                    return int(PTR_ERR(znode));
            }
            nn = znode->child_cnt - 1;
            break;
        }
    }
    *zn = znode;
    *n = nn;
    return 0;
}

// Finds the neighbour on the same level, which may hang under a different parent: the climb goes
// as far as needed and the descent stops at the starting level. Null means there is no neighbour
// on that side, while a read failure is an ERR_PTR value, so callers must tell the two apart.
ubifs_znode* left_znode(ubifs_info* c, ubifs_znode* znode)
{
    int level = znode->level;
    for (;;) {
        int n = znode->iip - 1;
        znode = znode->parent;
        if (!znode)
            return nullptr;
        if (n >= 0) {
            znode = get_child(c, znode, n);
            if (IS_ERR(znode))
                return znode;
            while (znode->level != level) {
                znode = get_child(c, znode, znode->child_cnt - 1);
                if (IS_ERR(znode))
                    return znode;
            }
            return znode;
        }
    }
}

ubifs_znode* right_znode(ubifs_info* c, ubifs_znode* znode)
{
    int level = znode->level;
    for (;;) {
        int n = znode->iip + 1;
        znode = znode->parent;
        if (!znode)
            return nullptr;
        if (n < znode->child_cnt) {
            znode = get_child(c, znode, n);
            if (IS_ERR(znode))
                return znode;
            while (znode->level != level) {
                znode = get_child(c, znode, 0);
                if (IS_ERR(znode))
                    return znode;
            }
            return znode;
        }
    }
}

// ---- dirtying and copy-on-write ----------------------------------------------------

ubifs_znode* dirty_cow_znode(ubifs_info* c, ubifs_zbranch* zbr)
{
    ubifs_znode* znode = zbr->znode;
    if (!ubifs_zn_cow(znode)) {
        // The test-and-set makes the move from clean to dirty happen once: a znode already dirty
        // leaves the counters and the dirt of its LEB as they are.
        if (!test_and_set_bit(ZNODE_DIRTY, &znode->flags)) {
            atomic_inc(&c->dirty_zn_cnt);
            atomic_dec(&c->clean_zn_cnt);
            atomic_dec(&global_clean_zn_cnt);
            int err = add_idx_dirt(c, zbr->lnum, zbr->len);
            if (err)
                return static_cast<ubifs_znode*>(ERR_PTR(err));
        }
        return znode;
    }
    ubifs_znode* zn = copy_znode(c, znode);
    if (!zn)
        return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));
    // A length of 0 means that the branch has no position on flash, so there is nothing to record
    // or to count as dirt.
    if (zbr->len) {
        auto old = static_cast<old_idx_entry*>(kmalloc(sizeof(old_idx_entry), GFP_NOFS));
        if (!old) {
            kfree(zn);
            return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));
        }
        old->lnum = zbr->lnum;
        old->offs = zbr->offs;
        int err = add_idx_dirt(c, zbr->lnum, zbr->len);
        if (err) {
            // add_idx_dirt took the size off before its LEB update failed; the node stays in the
            // index, so the size is put back.
            c->calc_idx_sz += ubifs_align(zbr->len, 8);
            kfree(old);
            kfree(zn);
            return static_cast<ubifs_znode*>(ERR_PTR(err));
        }
        do_insert_old_idx(c, old);
    }
    // The original is not freed, because the commit still holds it. The mark tells whoever walks
    // the commit list that the tree no longer uses it.
    znode->flags |= 1ul << ZNODE_OBSOLETE;
    if (zn->level != 0) {
        // Cached children still name the original as their parent. Their iip stays valid since the
        // copy keeps the slots.
        for (int i = 0; i < zn->child_cnt; i++) {
            if (zn->zbranch[i].znode)
                zn->zbranch[i].znode->parent = zn;
        }
    }
    // The copy exists only in memory, so the branch gets an empty position; the old one was
    // recorded above.
    zbr->znode = zn;
    zbr->lnum = 0;
    zbr->offs = 0;
    zbr->len = 0;
    atomic_inc(&c->dirty_zn_cnt);
    return zn;
}

// Makes a znode reached without a dirtying descent writable, together with the ancestors that need
// it. The slots are noted on the way up, because copying replaces znodes and the way down must go
// through the new ones. Returns the writable version of the given znode, or an ERR_PTR value.
ubifs_znode* dirty_cow_bottom_up(ubifs_info* c, ubifs_znode* znode)
{
    ubifs_assert(c, c->zroot.znode);
    if (!c->zroot.znode)
        return static_cast<ubifs_znode*>(ERR_PTR(-EINVAL));
    int levels = c->zroot.znode->level;
    int want = levels > 64 ? levels : 64;
    if (!c->cow_path_buf || c->cow_path_len < want) {
        // The new buffer is obtained before the old one is released, so a failed allocation leaves
        // the existing one in place.
        auto buf = static_cast<int*>(kmalloc_array(size_t(want), sizeof(int), GFP_NOFS));
        if (!buf)
            return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));
        kfree(c->cow_path_buf);
        c->cow_path_buf = buf;
        c->cow_path_len = want;
    }
    int* path = c->cow_path_buf;
    int p = 0;
    if (levels) {
        for (;;) {
            ubifs_znode* zp = znode->parent;
            if (!zp)
                break;
            // Slots are stored bottom first and used from the end. For a znode in slot 3 of a
            // parent that is in slot 1 of the root, path is {3, 1}: the way down dirties the root,
            // then its child 1, then child 3 of that.
            path[p++] = znode->iip;
            if (!zp->cnext && ubifs_zn_dirty(znode))
                break;
            znode = zp;
        }
    }
    for (;;) {
        ubifs_znode* zp = znode->parent;
        if (zp) {
            int n = path[--p];
            ubifs_assert(c, n >= 0 && n < zp->child_cnt);
            znode = dirty_cow_znode(c, &zp->zbranch[n]);
        } else {
            ubifs_assert(c, znode == c->zroot.znode);
            znode = dirty_cow_znode(c, &c->zroot);
        }
        if (IS_ERR(znode) || !p)
            break;
        // Reads the next child out of the znode just returned, which may be a fresh copy.
        znode = znode->zbranch[path[p - 1]].znode;
    }
    return znode;
}

// ---- insertion and deletion ----------------------------------------------------------

int tnc_insert(ubifs_info* c, ubifs_znode* znode, ubifs_zbranch* zbr, int n)
{
    const int fanout = c->fanout;
    const ubifs_key* key = &zbr->key;
    int appending = 0;
    ubifs_assert(c, n >= 0 && n <= fanout);

    // The splits run up the chain of full znodes above the insertion point,
    // and a new root comes when the chain reaches the top. All they need is
    // taken before the tree changes, so that a failure leaves it as it was:
    // the spare znodes (chained through their parent pointers) and a record
    // for the old position of each znode of the chain, needed when its key
    // has changed (which the splits below may still do).
    ubifs_znode* spares = nullptr;
    old_idx_entry** olds = nullptr;
    int nolds = 0;
    auto free_spares = [&] {
        while (spares) {
            ubifs_znode* next = spares->parent;
            kfree(spares);
            spares = next;
        }
        while (nolds)
            kfree(olds[--nolds]);
        kfree(olds);
        olds = nullptr;
    };
    {
        int chain = 0;
        bool new_root = false;
        // A bottom znode and its parent both full under a root with room give a chain of 2: two
        // spares and two records. If that root were full as well, the chain would be 3 and the new
        // root would take a fourth spare.
        for (ubifs_znode* z = znode; z && z->child_cnt >= fanout; z = z->parent) {
            chain++;
            if (!z->parent)
                new_root = true;
        }
        if (chain) {
            olds = static_cast<old_idx_entry**>(kmalloc_array(size_t(chain), sizeof(*olds), GFP_NOFS));
            if (!olds)
                return -ENOMEM;
        }
        for (int i = 0; i < chain + (new_root ? 1 : 0); i++) {
            ubifs_znode* spare = alloc_znode(c);
            if (!spare) {
                free_spares();
                return -ENOMEM;
            }
            spare->parent = spares;
            spares = spare;
        }
        for (; nolds < chain; nolds++) {
            olds[nolds] = static_cast<old_idx_entry*>(kmalloc(sizeof(old_idx_entry), GFP_NOFS));
            if (!olds[nolds]) {
                free_spares();
                return -ENOMEM;
            }
        }
    }
    auto take_spare = [&spares] {
        ubifs_znode* spare = spares;
        spares = spare->parent;
        // The parent pointer served as the list link; cleared, it is also right for a new root,
        // which has no parent.
        spare->parent = nullptr;
        return spare;
    };
again:
    ubifs_znode* zp = znode->parent;
    if (znode->child_cnt < fanout) {
        ubifs_assert(c, n != fanout);
        insert_zbranch(c, znode, zbr, n);
        if (n == 0 && zp && znode->iip == 0)
            correct_parent_keys(c, znode);
        ubifs_assert(c, !spares);
        // Records set aside for znodes whose first key had not changed are still unused here and
        // are released.
        free_spares();
        return 0;
    }

    // The znode is full: split it. One that can no longer be found by the key
    // its committed copy was filed under has its old position recorded now.
    if (znode->key_changed) {
        ubifs_zbranch* b = zp ? &zp->zbranch[znode->iip] : &c->zroot;
        if (b->len) {
            old_idx_entry* old = olds[--nolds];
            old->lnum = b->lnum;
            old->offs = b->offs;
            do_insert_old_idx(c, old);
            // With the length cleared, later changes to this branch no longer see the old position
            // and cannot record it twice.
            b->lnum = 0;
            b->offs = 0;
            b->len = 0;
        }
    }
    ubifs_znode* zn = take_spare();
    zn->parent = zp;
    zn->level = znode->level;

    int keep = -1, move = 0;
    ubifs_znode* zi = nullptr;
    bool data_check = false;
    // A data key going in behind the last data key of the same inode looks like a sequential
    // write, so the full znode is kept whole and the new one starts with just this branch.
    if (znode->level == 0 && key_type(key) == UBIFS_DATA_KEY) {
        if (n == fanout) {
            if (data_key_of(&znode->zbranch[n - 1].key, key))
                appending = 1;
        } else {
            data_check = true;
        }
    } else if (appending && n != fanout) {
        // On the levels above, the pattern holds only while the new znode also goes in at the very
        // end. The key looked at there is the first key of the znode just split off, since key
        // points into zbr.
        appending = 0;
        data_check = true;
    }
    if (data_check && n >= (fanout + 1) / 2 && data_key_of(&znode->zbranch[0].key, key) &&
        !data_key_of(&znode->zbranch[n].key, key)) {
        // Do not cut the run of this inode's data keys.
        keep = n;
        move = fanout - keep;
        zi = znode;
    }
    if (!zi) {
        if (appending) {
            keep = fanout;
            move = 0;
        } else {
            keep = (fanout + 1) / 2;
            move = fanout - keep;
        }
        // The split counts the new branch too. With a fanout of 8, keep starts at 4: for n = 3 the
        // old znode keeps 3 and gains the new one while 5 move; for n = 6 the old one keeps 4, and
        // 4 move and are joined by the new one at slot 2.
        if (n < keep) {
            zi = znode;
            move += 1;
            keep -= 1;
        } else {
            zi = zn;
            n -= keep;
            // insert_zbranch sets only iip, so the parent of a child that goes into the new znode
            // is set here.
            if (zn->level != 0)
                zbr->znode->parent = zn;
        }
    }

    zn->flags |= 1ul << ZNODE_DIRTY;
    atomic_inc(&c->dirty_zn_cnt);
    zn->child_cnt = move;
    znode->child_cnt = keep;
    for (int i = 0; i < move; i++) {
        zn->zbranch[i] = znode->zbranch[keep + i];
        if (zn->level && zn->zbranch[i].znode) {
            // The moved children now belong to the new znode and count their slots from 0; stale
            // links would send tnc_next and tnc_prev to the wrong place.
            zn->zbranch[i].znode->parent = zn;
            zn->zbranch[i].znode->iip = i;
        }
    }
    insert_zbranch(c, zi, zbr, n);

    if (zp) {
        if (n == 0 && zi == znode && znode->iip == 0)
            correct_parent_keys(c, znode);
        // The new znode holds the upper keys and so belongs directly to the right of the one that
        // was split. Its branch has no flash position yet.
        n = znode->iip + 1;
        zbr->key = zn->zbranch[0].key;
        zbr->znode = zn;
        zbr->lnum = 0;
        zbr->offs = 0;
        zbr->len = 0;
        znode = zp;
        goto again;
    }

    // The root was split: a new root one level higher.
    ubifs_znode* root = take_spare();
    ubifs_assert(c, !spares);
    free_spares();
    root->child_cnt = 2;
    root->level = znode->level + 1;
    root->flags |= 1ul << ZNODE_DIRTY;
    atomic_inc(&c->dirty_zn_cnt);
    root->zbranch[0].key = znode->zbranch[0].key;
    root->zbranch[0].znode = znode;
    // The old root becomes an ordinary child and takes its flash position along into its branch.
    // The new root has never been written, so zroot is left without one.
    root->zbranch[0].lnum = c->zroot.lnum;
    root->zbranch[0].offs = c->zroot.offs;
    root->zbranch[0].len = c->zroot.len;
    root->zbranch[1].key = zn->zbranch[0].key;
    root->zbranch[1].znode = zn;
    c->zroot.lnum = 0;
    c->zroot.offs = 0;
    c->zroot.len = 0;
    c->zroot.znode = root;
    zn->parent = root;
    zn->iip = 1;
    znode->parent = root;
    znode->iip = 0;
    return 0;
}

// Removes one branch of a bottom znode. The znode and its ancestors must be dirty, since emptied
// ones are retired and their parents rewritten. The node's space is counted as dirt first, and a
// failure there leaves the branch in place. Keys in the parents are not raised: they may be lower
// than the first key below them.
int tnc_delete(ubifs_info* c, ubifs_znode* znode, int n)
{
    ubifs_assert(c, znode->level == 0);
    ubifs_assert(c, n >= 0 && n < c->fanout);
    ubifs_zbranch* zbr = &znode->zbranch[n];
    lnc_free(zbr);
    int err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
    if (err) {
        ubifs_dump_znode(c, znode);
        return err;
    }
    for (int i = n; i < znode->child_cnt - 1; i++)
        znode->zbranch[i] = znode->zbranch[i + 1];
    znode->child_cnt -= 1;
    if (znode->child_cnt > 0)
        return 0;

    // The znode is empty: remove it and every parent left with no branch.
    // Their old positions are all recorded first, so that a failure leaves
    // no parent pointing at a znode already gone.
    ubifs_znode* zp;
    // Covers exactly the znodes that will go: the climb ends below the first parent that has
    // another child. A chain that reaches the root without finding one gives -EINVAL.
    for (ubifs_znode* z = znode;; z = z->parent) {
        ubifs_assert(c, z->parent);
        if (!z->parent)
            return -EINVAL;
        err = insert_old_idx_znode(c, z);
        if (err)
            return err;
        if (z->parent->child_cnt != 1)
            break;
    }
    // Parent and slot are read before the znode is retired, which may free it. At the end znode is
    // the surviving ancestor and n the slot in it that led to the removed chain.
    do {
        zp = znode->parent;
        n = znode->iip;
        retire_znode(c, znode);
        znode = zp;
    } while (znode->child_cnt == 1);

    ubifs_assert(c, znode->level != 0);
    znode->child_cnt -= 1;
    for (int i = n; i < znode->child_cnt; i++) {
        znode->zbranch[i] = znode->zbranch[i + 1];
        if (znode->zbranch[i].znode)
            znode->zbranch[i].znode->iip = i;
    }

    // A root left with one branch above the bottom level hands over to its
    // only child.
    if (!znode->parent) {
        while (znode->child_cnt == 1 && znode->level != 0) {
            zp = znode;
            zbr = &znode->zbranch[0];
            znode = get_child(c, zp, 0);
            if (IS_ERR(znode))
                return int(PTR_ERR(znode));
            // The child becomes the root, so it must be writable before its parent and iip are
            // reset.
            znode = dirty_cow_znode(c, zbr);
            if (IS_ERR(znode))
                return int(PTR_ERR(znode));
            znode->parent = nullptr;
            znode->iip = 0;
            if (c->zroot.len) {
                err = insert_old_idx(c, c->zroot.lnum, c->zroot.offs);
                if (err)
                    return err;
            }
            // If the child was only marked dirty, its branch still holds its flash position and
            // zroot takes it over; if it was copied, the position is 0. zbr points into the old
            // root, so this must come before that one is retired.
            c->zroot.lnum = zbr->lnum;
            c->zroot.offs = zbr->offs;
            c->zroot.len = zbr->len;
            c->zroot.znode = znode;
            retire_znode(c, zp);
        }
    }
    return 0;
}

// ---- the old index set ------------------------------------------------------------

int insert_old_idx(ubifs_info* c, int lnum, int offs)
{
    auto old = static_cast<old_idx_entry*>(kmalloc(sizeof(old_idx_entry), GFP_NOFS));
    if (!old)
        return -ENOMEM;
    old->lnum = lnum;
    old->offs = offs;
    return do_insert_old_idx(c, old);
}

// A branch in the parent, or zroot for the root, holds the position of a znode. One with length 0
// was never written there and needs no entry.
int insert_old_idx_znode(ubifs_info* c, ubifs_znode* znode)
{
    const ubifs_zbranch* zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
    if (zbr->len)
        return insert_old_idx(c, zbr->lnum, zbr->offs);
    return 0;
}

void destroy_old_idx(ubifs_info* c)
{
    old_idx_entry *old, *n;
    // Children are visited before their parents, so each entry can be freed without rebalancing
    // the tree; the root is reset afterwards because it still points at freed memory.
    rbtree_postorder_for_each_entry_safe(old, n, &c->old_idx, rb) kfree(old);
    c->old_idx = rb_root{nullptr};
}

// ---- updates by unique key -----------------------------------------------------------

int ubifs_tnc_add(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len)
{
    mutex_guard guard(&c->tnc_mutex);
    ubifs_znode* znode;
    int n, err;
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (!found) {
        ubifs_zbranch zbr{};
        zbr.key = *key;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        err = tnc_insert(c, znode, &zbr, n + 1);
    } else {
        err = move_branch(c, &znode->zbranch[n], lnum, offs, len);
    }
    if (!err)
        err = dbg_check_tnc(c, 0);
    return err;
}

// Moves an entry only if it still refers to the expected old position. If it has changed or
// vanished in the meantime, the index is left alone and the new node is counted as dirt, because
// nothing will refer to it.
int ubifs_tnc_replace(ubifs_info* c, const ubifs_key* key, int old_lnum, int old_offs, int lnum, int offs, int len)
{
    mutex_guard guard(&c->tnc_mutex);
    ubifs_znode* znode;
    int n, err = 0;
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (found) {
        ubifs_zbranch* zbr = &znode->zbranch[n];
        if (zbr->lnum == old_lnum && zbr->offs == old_offs) {
            err = move_branch(c, zbr, lnum, offs, len);
            if (err)
                return err;
        } else if (is_hash_key(key)) {
            found = resolve_collision_directly(c, key, &znode, &n, old_lnum, old_offs);
            if (found < 0)
                return found;
            if (found) {
                // The matching branch may be in a neighbour off the dirtied path. A copy keeps the
                // slot numbers, so n stays valid.
                if (znode->cnext || !ubifs_zn_dirty(znode)) {
                    znode = dirty_cow_bottom_up(c, znode);
                    if (IS_ERR(znode))
                        return int(PTR_ERR(znode));
                }
                err = move_branch(c, &znode->zbranch[n], lnum, offs, len);
                if (err)
                    return err;
            }
        } else {
            found = 0;
        }
    }
    if (!found)
        err = ubifs_add_dirt(c, lnum, len);
    if (!err)
        err = dbg_check_tnc(c, 0);
    return err;
}

// A key that is not in the index is no error: nothing is deleted and only the check runs.
int ubifs_tnc_remove(ubifs_info* c, const ubifs_key* key)
{
    mutex_guard guard(&c->tnc_mutex);
    ubifs_znode* znode;
    int n, err = 0;
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (found == 1)
        err = tnc_delete(c, znode, n);
    if (!err)
        err = dbg_check_tnc(c, 0);
    return err;
}

// Deletes all keys between the two ends, at most one bottom znode per pass. Each pass looks up
// from_key anew, because tnc_delete may free znodes or change the root and so leave the old cursor
// invalid. The loop ends when the next key is out of range or there is none.
int ubifs_tnc_remove_range(ubifs_info* c, const ubifs_key* from_key, const ubifs_key* to_key)
{
    mutex_guard guard(&c->tnc_mutex);
    int err;
    for (;;) {
        ubifs_znode* znode;
        int n;
        int found = ubifs_lookup_level0(c, from_key, &znode, &n);
        if (found < 0)
            return found;
        if (!found) {
            err = tnc_next(c, &znode, &n);
            if (err == -ENOENT)
                break;
            if (err < 0)
                return err;
            if (!key_in_range(&znode->zbranch[n].key, from_key, to_key))
                break;
        }
        if (znode->cnext || !ubifs_zn_dirty(znode)) {
            znode = dirty_cow_bottom_up(c, znode);
            if (IS_ERR(znode))
                return int(PTR_ERR(znode));
        }
        int k = 0;
        // The branches after slot n are dropped directly, while slot n is left to tnc_delete,
        // which knows how to remove an emptied znode. With 8 branches, n = 2 and slots 3 to 5 in
        // range, k is 3, slots 6 and 7 move to 3 and 4, and tnc_delete takes the count from 5 to
        // 4.
        for (int i = n + 1; i < znode->child_cnt; i++, k++) {
            ubifs_zbranch* zbr = &znode->zbranch[i];
            if (!key_in_range(&zbr->key, from_key, to_key))
                break;
            lnc_free(zbr);
            err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
            if (err) {
                ubifs_dump_znode(c, znode);
                return err;
            }
        }
        if (k) {
            for (int i = n + 1 + k; i < znode->child_cnt; i++)
                znode->zbranch[i - k] = znode->zbranch[i];
            znode->child_cnt -= k;
        }
        err = tnc_delete(c, znode, n);
        if (err)
            return err;
    }
    return dbg_check_tnc(c, 0);
}

// Frees the cached tree and the state around it. The commit list comes first: its obsolete znodes
// are no longer reachable from the root, so freeing the tree would miss them.
void ubifs_tnc_close(ubifs_info* c)
{
    if (c->commit_list) {
        ubifs_assert(c, c->cmt_state == COMMIT_BROKEN);
        ubifs_znode* znode = c->commit_list;
        do {
            ubifs_znode* zn = znode;
            // The link is read before the znode may be freed. The loop accepts both a ring and a
            // list that ends in null.
            znode = zn->cnext;
            if (ubifs_zn_obsolete(zn)) {
                kfree(zn);
            } else if (!ubifs_zn_cow(zn)) {
                // These znodes are still in the tree and are freed with it, so they are counted as
                // clean again to make the count agree with the check on the subtree below.
                atomic_inc(&c->clean_zn_cnt);
                atomic_inc(&global_clean_zn_cnt);
            }
        } while (znode && znode != c->commit_list);
        c->commit_list = nullptr;
    }
    if (c->zroot.znode) {
        int n = atomic_read(&c->clean_zn_cnt);
        long freed = ubifs_destroy_tnc_subtree(c, c->zroot.znode);
        ubifs_assert(c, freed == n);
        // Only this tree's share is taken from the global counter, using the value read before the
        // tree was freed.
        atomic_sub(n, &global_clean_zn_cnt);
        atomic_set(&c->clean_zn_cnt, 0);
        c->zroot.znode = nullptr;
    }
    kfree(c->cow_path_buf);
    c->cow_path_buf = nullptr;
    c->cow_path_len = 0;
    // What a failed commit left of its LEB lists.
    kfree(c->gap_leb_list);
    c->gap_leb_list = nullptr;
    kfree(c->new_idx_lebs);
    c->new_idx_lebs = nullptr;
    c->new_idx_leb_cnt = c->new_idx_leb_next = 0;
    destroy_old_idx(c);
}

}  // namespace orvek
