// Name entries in the tree node cache: directory and extended-attribute
// entries share hashed keys, so the one whose name matches is found among
// equal keys by comparing names, with copies of the entry nodes cached in the
// bottom branches. While the journal is replayed the index may point at
// entry nodes that were never written; the tolerant variants step over them.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "tnc.h"
#include "tnc_priv.h"
#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

using namespace tnc;

namespace {

// Orders the stored name against nm, first by the bytes of the shorter length, then by length.
// NAME_LESS means the stored name sorts first: with "ab" stored and "abc" wanted, the common bytes
// are equal and 2 < 3 gives NAME_LESS, so a search goes right. Branches with equal keys are kept
// in this order, which lets resolve_collision stop at the first name past the wanted one.
int compare_name(const ubifs_dent_node* dent, const entry_name* nm)
{
    int nlen = le16_to_cpu(dent->nlen);
    int len = int(nm->len);
    int err = memcmp(dent->name, nm->name, size_t(len < nlen ? len : nlen));
    if (err < 0)
        return NAME_LESS;
    if (err > 0)
        return NAME_GREATER;
    if (nlen == len)
        return NAME_EQUAL;
    return nlen < len ? NAME_LESS : NAME_GREATER;
}

// The walk to the left met a smaller key at (zn, n): the insertion point is
// after it, but at the end of a znode it belongs before the equal keys of
// the next one (slot -1 there).
int insertion_point(ubifs_info* c, ubifs_znode** zn, int* n)
{
    // While a later slot is left in this znode, n stays on the smaller key, and an insertion at n
    // + 1 already lands before the equal keys. With 8 children, n = 3 is left alone and n = 7
    // moves to the next znode.
    if (*n != (*zn)->child_cnt - 1)
        return 0;
    int err = tnc_next(c, zn, n);
    if (err == -ENOENT) {
        // A smaller key was found to the left: a next one must exist.
        ubifs_assert(c, 0);
        return -EINVAL;
    }
    if (err)
        return err;
    ubifs_assert(c, *n == 0);
    *n = -1;
    return 0;
}

}  // namespace

// Reads the node a branch points at without assuming it is there. Returns 1 when type, length,
// checksum and key all fit, 0 when the bytes are something else, and a negative error when the
// flash read itself fails. Callers depend on 0 being distinct from an error.
int fallible_read_node(ubifs_info* c, const ubifs_key* key, ubifs_zbranch* zbr, void* node)
{
    int type = key_type(key);
    int ret = ubifs_leb_read(c, zbr->lnum, node, zbr->offs, zbr->len, 1);
    if (ret) {
        ubifs_err(c, "cannot read node type %d from LEB %d:%d, error %d", type, zbr->lnum, zbr->offs, ret);
        return ret;
    }
    auto ch = static_cast<const ubifs_ch*>(node);
    if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC)
        return 0;
    // The key's type is compared with the node type directly, so the two numberings must agree for
    // the nodes read through here.
    if (ch->node_type != type)
        return 0;
    if (int(le32_to_cpu(ch->len)) != zbr->len)
        return 0;
    // The checksum is skipped for data nodes alone, and then only with no_chk_data_crc set and
    // neither mounting nor remounting to read-write.
    if (type != UBIFS_DATA_KEY || !c->no_chk_data_crc || c->mounting || c->remounting_rw) {
        if (ubifs_node_crc(node, zbr->len) != le32_to_cpu(ch->crc))
            return 0;
    }
    ubifs_key node_key;
    key_read(c, static_cast<const u8*>(node) + UBIFS_KEY_OFFSET, &node_key);
    // An intact node of the same type and length may still belong to another key once the space
    // has been reused, so the key stored in the node decides.
    if (keys_cmp(key, &node_key))
        return 0;
    return 1;
}

// Copies the entry of a hashed-key branch into node, which must hold zbr->len bytes. A cached leaf
// saves the flash read; otherwise the node is read, validated and then cached. Since this can
// change the branch, the callers here hold tnc_mutex.
int tnc_read_hashed_node(ubifs_info* c, ubifs_zbranch* zbr, void* node)
{
    ubifs_assert(c, is_hash_key(&zbr->key));
    if (zbr->leaf) {
        ubifs_assert(c, zbr->len != 0);
        memcpy(node, zbr->leaf, size_t(zbr->len));
        return 0;
    }
    int err;
    // During replay a branch without its node is expected, so the 0 of fallible_read_node turns
    // into -ENOENT and its 1 into success.
    if (c->replaying) {
        err = fallible_read_node(c, &zbr->key, zbr, node);
        if (err == 0)
            err = -ENOENT;
        else if (err == 1)
            err = 0;
    } else {
        err = ubifs_tnc_read_node(c, zbr, node);
    }
    if (err)
        return err;
    // Validation comes before caching because compare_name uses the length and name of a cached
    // leaf without checking them again.
    err = ubifs_validate_entry(c, static_cast<const ubifs_dent_node*>(node));
    if (err) {
        dump_stack();
        ubifs_dump_node(c, node, zbr->len);
        return err;
    }
    // A copy for the cache; without memory the read still succeeds.
    zbr->leaf = kmemdup(node, size_t(zbr->len), GFP_NOFS);
    return 0;
}

// Compares the branch's entry with nm, loading it into the cache first if needed. The results of a
// comparison must not be negative, as callers take anything below zero for an error.
int matches_name(ubifs_info* c, ubifs_zbranch* zbr, const entry_name* nm)
{
    if (!zbr->leaf) {
        void* dent = kmalloc(size_t(zbr->len), GFP_NOFS);
        // The name cannot be compared without the buffer, so lack of memory is an error here,
        // while tnc_read_hashed_node merely goes without its cached copy.
        if (!dent)
            return -ENOMEM;
        int err = ubifs_tnc_read_node(c, zbr, dent);
        if (!err) {
            err = ubifs_validate_entry(c, static_cast<const ubifs_dent_node*>(dent));
            if (err) {
                dump_stack();
                ubifs_dump_node(c, dent, zbr->len);
            }
        }
        if (err) {
            kfree(dent);
            return err;
        }
        // The buffer now belongs to the branch and must not be freed here.
        zbr->leaf = dent;
    }
    return compare_name(static_cast<const ubifs_dent_node*>(zbr->leaf), nm);
}

int fallible_matches_name(ubifs_info* c, ubifs_zbranch* zbr, const entry_name* nm)
{
    if (!zbr->leaf) {
        void* dent = kmalloc(size_t(zbr->len), GFP_NOFS);
        if (!dent)
            return -ENOMEM;
        int err = fallible_read_node(c, &zbr->key, zbr, dent);
        if (err < 0) {
            kfree(dent);
            return err;
        }
        // NAME_ABSENT tells nothing about order, so the caller cannot derive a search direction
        // from it.
        if (err == 0) {
            kfree(dent);
            return NAME_ABSENT;
        }
        // A node that is present but malformed is reported as an error and not as absent.
        err = ubifs_validate_entry(c, static_cast<const ubifs_dent_node*>(dent));
        if (err) {
            dump_stack();
            ubifs_dump_node(c, dent, zbr->len);
            kfree(dent);
            return err;
        }
        zbr->leaf = dent;
    }
    return compare_name(static_cast<const ubifs_dent_node*>(zbr->leaf), nm);
}

// Searches the branches equal to key for nm, starting at whichever one (*zn, *n) is on. Returns 1
// with the position on the match, or 0 with the position just before the place for a new entry,
// which goes to n + 1. With names "a", "c", "e", a start at "c" and "d" wanted, "e" stops the walk
// and the position stays on "c".
int resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const entry_name* nm)
{
    int err = matches_name(c, &(*zn)->zbranch[*n], nm);
    if (err < 0)
        return err;
    if (err == NAME_EQUAL)
        return 1;
    if (err == NAME_GREATER) {
        for (;;) {
            err = tnc_prev(c, zn, n);
            if (err == -ENOENT) {
                // The tree holds nothing further left, and -1 makes the caller's n + 1 come out as
                // slot 0.
                ubifs_assert(c, *n == 0);
                *n = -1;
                return 0;
            }
            if (err < 0)
                return err;
            if (keys_cmp(&(*zn)->zbranch[*n].key, key)) {
                err = insertion_point(c, zn, n);
                return err ? err : 0;
            }
            err = matches_name(c, &(*zn)->zbranch[*n], nm);
            if (err < 0)
                return err;
            if (err == NAME_LESS)
                return 0;
            if (err == NAME_EQUAL)
                return 1;
        }
    }
    // NAME_LESS: look to the right.
    ubifs_znode* znode = *zn;
    // The right walk moves copies, so stepping onto a greater name or another key leaves the
    // caller's position on the last smaller name.
    int nn = *n;
    for (;;) {
        err = tnc_next(c, &znode, &nn);
        if (err == -ENOENT)
            return 0;
        if (err < 0)
            return err;
        if (keys_cmp(&znode->zbranch[nn].key, key))
            return 0;
        err = matches_name(c, &znode->zbranch[nn], nm);
        if (err < 0)
            return err;
        if (err == NAME_GREATER)
            return 0;
        *zn = znode;
        *n = nn;
        if (err == NAME_EQUAL)
            return 1;
    }
}

// The collision search for replay, where branches may lack their nodes. With adding set, such a
// branch never counts as a match. Without it, the name is still preferred, but if it isn't found,
// the last dangling branch seen is returned as the match.
int fallible_resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n,
                               const entry_name* nm, int adding)
{
    ubifs_znode* o_znode = nullptr;
    ubifs_znode* znode = *zn;
    int o_n = 0, nn = *n, unsure = 0;
    int cmp = fallible_matches_name(c, &znode->zbranch[nn], nm);
    if (cmp < 0)
        return cmp;
    if (cmp == NAME_EQUAL)
        return 1;
    // A dangling start gives no direction, so the left side is tried first and the right side
    // after it unless the left settles the question.
    if (cmp == NAME_ABSENT) {
        o_znode = znode;
        o_n = nn;
        unsure = 1;
    } else if (!adding) {
        // Without adding, both sides are walked even when the order is known, since a dangling
        // branch may lie on either.
        unsure = 1;
    }

    if (cmp == NAME_GREATER || unsure) {
        for (;;) {
            int err = tnc_prev(c, zn, n);
            if (err == -ENOENT) {
                ubifs_assert(c, *n == 0);
                *n = -1;
                break;
            }
            if (err < 0)
                return err;
            if (keys_cmp(&(*zn)->zbranch[*n].key, key)) {
                err = insertion_point(c, zn, n);
                if (err)
                    return err;
                break;
            }
            err = fallible_matches_name(c, &(*zn)->zbranch[*n], nm);
            if (err < 0)
                return err;
            if (err == NAME_EQUAL)
                return 1;
            if (err == NAME_ABSENT) {
                o_znode = *zn;
                o_n = *n;
                continue;
            }
            if (!adding)
                continue;
            // A smaller name ends the left walk but leaves unsure as it is: after a dangling
            // start, the wanted name may still lie to the right of that start.
            if (err == NAME_LESS)
                break;
            // A present name greater than nm rules out everything to its right, so the right walk
            // is no longer needed.
            unsure = 0;
        }
    }

    if (cmp == NAME_LESS || unsure) {
        *zn = znode;
        *n = nn;
        // The left walk moved only *zn and *n, so znode and nn still mark the start. From here the
        // caller's position trails on the last branch not known to be greater, dangling ones
        // included.
        for (;;) {
            int err = tnc_next(c, &znode, &nn);
            if (err == -ENOENT)
                break;
            if (err < 0)
                return err;
            if (keys_cmp(&znode->zbranch[nn].key, key))
                break;
            err = fallible_matches_name(c, &znode->zbranch[nn], nm);
            if (err < 0)
                return err;
            if (err == NAME_GREATER)
                break;
            *zn = znode;
            *n = nn;
            if (err == NAME_EQUAL)
                return 1;
            if (err == NAME_ABSENT) {
                o_znode = znode;
                o_n = nn;
            }
        }
    }

    // When adding, the result is the insertion point, and a dangling branch stays for
    // ubifs_tnc_add_nm to clear afterwards.
    if (adding || !o_znode)
        return 0;
    // Position at the dangling branch so that a removal deletes it.
    *zn = o_znode;
    *n = o_n;
    return 1;
}

// Tries the key alone first, which is enough when the entry found bears the name. Otherwise the
// tree is searched again under the mutex, because a position from the first lookup could be stale
// by now.
int ubifs_tnc_lookup_nm(ubifs_info* c, const ubifs_key* key, void* node, const entry_name* nm)
{
    int err = ubifs_tnc_lookup(c, key, node);
    if (err)
        return err;
    auto dent = static_cast<const ubifs_dent_node*>(node);
    if (le16_to_cpu(dent->nlen) == nm->len && !memcmp(dent->name, nm->name, nm->len))
        return 0;

    mutex_guard guard(&c->tnc_mutex);
    ubifs_znode* znode;
    int n;
    int found = ubifs_lookup_level0(c, key, &znode, &n);
    if (!found)
        return -ENOENT;
    if (found < 0)
        return found;
    ubifs_assert(c, n >= 0);
    found = resolve_collision(c, key, &znode, &n, nm);
    if (found < 0)
        return found;
    if (!found)
        return -ENOENT;
    return tnc_read_hashed_node(c, &znode->zbranch[n], node);
}

int ubifs_tnc_add_nm(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len, const entry_name* nm)
{
    int err = 0;
    {
        // The guard has its own block because ubifs_tnc_remove_nm, called after it, takes the same
        // mutex.
        mutex_guard guard(&c->tnc_mutex);
        ubifs_znode* znode;
        int n;
        int found = lookup_level0_dirty(c, key, &znode, &n);
        if (found < 0)
            return found;
        if (found == 1) {
            if (c->replaying)
                found = fallible_resolve_collision(c, key, &znode, &n, nm, 1);
            else
                found = resolve_collision(c, key, &znode, &n, nm);
            if (found < 0)
                return found;
            // A znode that is clean or held by a commit must not be changed in place. The znode
            // returned may be a different one, so znode is replaced before its branches are
            // touched.
            if (znode->cnext || !ubifs_zn_dirty(znode)) {
                znode = dirty_cow_bottom_up(c, znode);
                if (IS_ERR(znode))
                    return int(PTR_ERR(znode));
            }
            if (found == 1) {
                err = move_branch(c, &znode->zbranch[n], lnum, offs, len);
                if (!err)
                    err = dbg_check_tnc(c, 0);
                return err;
            }
        }
        ubifs_zbranch zbr{};
        zbr.key = *key;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        // Both a failed lookup and a failed collision search leave n just before the new entry's
        // place; n = -1 gives slot 0.
        err = tnc_insert(c, znode, &zbr, n + 1);
        if (err)
            return err;
        if (!c->replaying)
            return dbg_check_tnc(c, 0);
        err = dbg_check_tnc(c, 0);
        if (err)
            return err;
    }
    // A dangling branch under the same key goes now: no entry bears the
    // one-byte name of a zero byte, so the tolerant removal finds only it.
    const entry_name noname = {"", 1};
    return ubifs_tnc_remove_nm(c, key, &noname);
}

// Removes the entry named nm. A name that isn't in the tree counts as success, as err stays 0.
int ubifs_tnc_remove_nm(ubifs_info* c, const ubifs_key* key, const entry_name* nm)
{
    mutex_guard guard(&c->tnc_mutex);
    ubifs_znode* znode;
    int n, err = 0;
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (found) {
        if (c->replaying)
            found = fallible_resolve_collision(c, key, &znode, &n, nm, 0);
        else
            found = resolve_collision(c, key, &znode, &n, nm);
        if (found < 0)
            return found;
        if (found) {
            if (znode->cnext || !ubifs_zn_dirty(znode)) {
                znode = dirty_cow_bottom_up(c, znode);
                if (IS_ERR(znode))
                    return int(PTR_ERR(znode));
            }
            err = tnc_delete(c, znode, n);
        }
    }
    if (!err)
        err = dbg_check_tnc(c, 0);
    return err;
}

// Returns the entry following (key, nm) in a buffer the caller frees, or an error pointer, with
// -ENOENT at the end. An empty nm asks for the first entry at or after key.
ubifs_dent_node* ubifs_tnc_next_ent(ubifs_info* c, ubifs_key* key, const entry_name* nm)
{
    int type = key_type(key);
    ubifs_assert(c, is_hash_key(key));
    mutex_guard guard(&c->tnc_mutex);
    ubifs_znode* znode;
    int n, err;
    err = ubifs_lookup_level0(c, key, &znode, &n);
    if (err < 0)
        return static_cast<ubifs_dent_node*>(ERR_PTR(err));
    if (nm->len) {
        // If the entry has been removed since the last call, the position is just before its old
        // place, so tnc_next still yields its successor.
        if (err) {
            if (c->replaying)
                err = fallible_resolve_collision(c, key, &znode, &n, nm, 0);
            else
                err = resolve_collision(c, key, &znode, &n, nm);
            if (err < 0)
                return static_cast<ubifs_dent_node*>(ERR_PTR(err));
        }
        err = tnc_next(c, &znode, &n);
        if (err)
            return static_cast<ubifs_dent_node*>(ERR_PTR(err));
    } else if (!err) {
        err = tnc_next(c, &znode, &n);
        if (err)
            return static_cast<ubifs_dent_node*>(ERR_PTR(err));
    }
    ubifs_zbranch* zbr = &znode->zbranch[n];
    auto dent = static_cast<ubifs_dent_node*>(kmalloc(size_t(zbr->len), GFP_NOFS));
    if (!dent)
        return static_cast<ubifs_dent_node*>(ERR_PTR(-ENOMEM));
    const ubifs_key* dkey = &zbr->key;
    // The next branch may belong to another inode or key type, which ends the listing.
    if (key_inum(dkey) != key_inum(key) || key_type(dkey) != type) {
        kfree(dent);
        return static_cast<ubifs_dent_node*>(ERR_PTR(-ENOENT));
    }
    err = tnc_read_hashed_node(c, zbr, dent);
    if (err) {
        kfree(dent);
        return static_cast<ubifs_dent_node*>(ERR_PTR(err));
    }
    return dent;
}

// Removes an inode with its extended attributes. Each round evicts one attribute's inode, removes
// its entry and then that inode's keys; the inode's own keys go last.
int ubifs_tnc_remove_ino(ubifs_info* c, unsigned long inum)
{
    ubifs_key key1, key2;
    ubifs_dent_node* pxent = nullptr;
    entry_name nm = {nullptr, 0};
    xent_key_init_hash(&key1, inum, 0);
    for (;;) {
        ubifs_dent_node* xent = ubifs_tnc_next_ent(c, &key1, &nm);
        if (IS_ERR(xent)) {
            int err = int(PTR_ERR(xent));
            kfree(pxent);
            if (err == -ENOENT)
                break;
            return err;
        }
        unsigned long xattr_inum = (unsigned long)le64_to_cpu(xent->inum);
        // nm borrows the name inside xent, and the next ubifs_tnc_next_ent call needs it. That is
        // why the entry lives on as pxent for one more round.
        nm.name = reinterpret_cast<const char*>(xent->name);
        nm.len = le16_to_cpu(xent->nlen);
        ubifs_evict_xattr_inode(c, xattr_inum);
        key_read(c, xent->key, &key1);
        int err = ubifs_tnc_remove_nm(c, &key1, &nm);
        if (!err) {
            ino_key_init(&key1, xattr_inum);
            ubifs_key hi;
            hi.u32_[0] = u32(xattr_inum);
            hi.u32_[1] = 0xFFFFFFFF;
            err = ubifs_tnc_remove_range(c, &key1, &hi);
        }
        if (err) {
            kfree(pxent);
            kfree(xent);
            return err;
        }
        kfree(pxent);
        pxent = xent;
        // key1 was overwritten with the attribute inode's range, so it is set back to the entry's
        // key for the next step.
        key_read(c, xent->key, &key1);
    }
    // The first word holds the inode number, so a second word from 0 to all ones spans every key
    // of the inode.
    key1.u32_[0] = u32(inum);
    key1.u32_[1] = 0;
    key2.u32_[0] = u32(inum);
    key2.u32_[1] = 0xFFFFFFFF;
    return ubifs_tnc_remove_range(c, &key1, &key2);
}

}  // namespace orvek
