// The tree tests' rig: a per-mount record with a tree in memory only (a
// bottom-level root holding the root directory's inode key), a check of the
// tree's invariants against a model of its bottom branches, a simulated
// commit that lists and marks the dirty znodes as the commit does, the dirt
// the tree reports per LEB (ubifs_update_one_lp is wrapped), the clock the
// tree reads (ktime_get_seconds is wrapped) and a call before each volume
// read (ubi_leb_read is wrapped).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/slab.h>

#include "debug.h"
#include "flash.h"
#include "lib/test_support.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace tnctest {

using namespace orvek;

// Dirt reported by the tree: LEB → bytes; and the clock's offset.
struct tnc_hooks {
    bool record_dirt = false;
    std::map<int, long long> dirt;
    int fail_dirt = 0;  // an error every update returns, when set
    bool fake_time = false;
    long long now = 0;
    std::function<void(int lnum, int offs)> on_read;  // called before each volume read
};
inline tnc_hooks hooks;

using key_pair = std::pair<u32, u32>;
struct leaf_pos {
    int lnum, offs, len;
    bool operator<(const leaf_pos& o) const { return std::tie(lnum, offs, len) < std::tie(o.lnum, o.offs, o.len); }
    bool operator==(const leaf_pos& o) const = default;
};

inline key_pair kp(const ubifs_key& k) { return {k.u32_[0], k.u32_[1]}; }
inline ubifs_key mk(u32 w0, u32 w1)
{
    ubifs_key k;
    k.u32_[0] = w0;
    k.u32_[1] = w1;
    return k;
}
inline ubifs_key ino_key(u32 inum)
{
    ubifs_key k;
    ino_key_init(&k, inum);
    return k;
}
inline ubifs_key data_key(u32 inum, u32 block)
{
    ubifs_key k;
    data_key_init(&k, inum, block);
    return k;
}
inline ubifs_key dent_key(u32 inum, u32 hash)
{
    ubifs_key k;
    dent_key_init_hash(&k, inum, hash);
    return k;
}

// The per-mount fields the tree uses, set up as the mount does.
inline void init_tnc_fields(ubifs_info* c, int fanout)
{
    c->fanout = fanout;
    c->znode_alloc_size = ubifs_znode_size(fanout);
    mutex_init(&c->tnc_mutex);
    mutex_init(&c->umount_mutex);
    INIT_LIST_HEAD(&c->infos_list);
    c->old_idx = rb_root{nullptr};
    ubifs_init_node_sizes(c);
}

// Reads the superblock and the master node of an attached image and sets up
// the tree's fields as the mount does.
inline void read_image(ubifs_info* c)
{
    libtest::log_capture log;
    ASSERT_EQ(ubifs_read_superblock(c), 0) << log.text();
    ASSERT_EQ(ubifs_read_master(c), 0) << log.text();
    init_tnc_fields(c, c->fanout);
}

// The highest main-area LEB the image leaves unmapped, -1 when there is none.
inline int free_leb(const ubifs_info* c)
{
    for (int l = c->leb_cnt - 1; l >= c->main_first; l--)
        if (!ubi_is_mapped(c->ubi, l))
            return l;
    return -1;
}

// A tree in memory: a dirty bottom-level root with one branch.
struct mem_tree {
    ubifs_info c{};
    debug_info dbg{};
    std::multimap<key_pair, leaf_pos> model;

    explicit mem_tree(int fanout)
    {
        c.dbg = &dbg;
        init_tnc_fields(&c, fanout);
        c.leb_size = 126976;
        auto root = static_cast<ubifs_znode*>(kzalloc(size_t(c.znode_alloc_size), GFP_KERNEL));
        root->child_cnt = 1;
        root->flags = 1ul << ZNODE_DIRTY;
        root->zbranch[0].key = ino_key(1);
        root->zbranch[0].lnum = 10;
        root->zbranch[0].offs = 0;
        root->zbranch[0].len = 160;
        c.zroot.znode = root;
        atomic_set(&c.dirty_zn_cnt, 1);
        model.insert({kp(root->zbranch[0].key), {10, 0, 160}});
    }
    ~mem_tree()
    {
        if (c.commit_list)
            c.cmt_state = COMMIT_BROKEN;
        ubifs_tnc_close(&c);
    }
};

// All znodes in memory below (and including) z.
inline void collect(ubifs_znode* z, std::vector<ubifs_znode*>& out)
{
    out.push_back(z);
    if (z->level == 0)
        return;
    for (int i = 0; i < z->child_cnt; i++)
        if (z->zbranch[i].znode)
            collect(z->zbranch[i].znode, out);
}

struct check_result {
    std::vector<std::tuple<key_pair, leaf_pos>> leaves;
    int dirty = 0, clean = 0;
};

// Checks the invariants of the subtree under z (children not in memory are
// skipped) and gives the lowest and the highest key found in it.
inline void check_znode(const ubifs_info* c, ubifs_znode* z, check_result& r, key_pair* lo, key_pair* hi)
{
    ASSERT_GE(z->child_cnt, 1);
    ASSERT_LE(z->child_cnt, c->fanout);
    ASSERT_FALSE(ubifs_zn_obsolete(z)) << "an obsolete znode is reachable";
    if (ubifs_zn_dirty(z))
        r.dirty++;
    else
        r.clean++;
    for (int i = 0; i + 1 < z->child_cnt; i++) {
        int cmp = keys_cmp(&z->zbranch[i].key, &z->zbranch[i + 1].key);
        ASSERT_LE(cmp, 0) << "keys out of order at level " << z->level;
        if (cmp == 0) {
            ASSERT_TRUE(is_hash_key(&z->zbranch[i].key)) << "equal unique keys";
        }
    }
    *lo = kp(z->zbranch[0].key);
    *hi = kp(z->zbranch[z->child_cnt - 1].key);
    for (int i = 0; i < z->child_cnt; i++) {
        ubifs_zbranch* zbr = &z->zbranch[i];
        if (z->level == 0) {
            r.leaves.emplace_back(kp(zbr->key), leaf_pos{zbr->lnum, zbr->offs, zbr->len});
            continue;
        }
        ubifs_znode* ch = zbr->znode;
        if (!ch)
            continue;
        ASSERT_EQ(ch->parent, z);
        ASSERT_EQ(ch->iip, i);
        ASSERT_EQ(ch->level, z->level - 1);
        if (ubifs_zn_dirty(ch)) {
            ASSERT_TRUE(ubifs_zn_dirty(z)) << "a dirty znode under a clean parent";
        }
        key_pair clo, chi;
        check_znode(c, ch, r, &clo, &chi);
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_LE(kp(zbr->key), clo) << "branch key above its subtree";
        if (i + 1 < z->child_cnt) {
            ASSERT_LE(chi, kp(z->zbranch[i + 1].key)) << "subtree reaches past the next branch";
        }
        if (i == z->child_cnt - 1)
            *hi = chi;
    }
}

// Checks the whole tree (fully in memory) against the model; with counts,
// also the dirty and clean counters.
inline void check_tree(mem_tree& t, bool counts)
{
    check_result r;
    key_pair lo, hi;
    ubifs_znode* root = t.c.zroot.znode;
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->parent, nullptr);
    check_znode(&t.c, root, r, &lo, &hi);
    if (::testing::Test::HasFatalFailure())
        return;
    std::vector<std::tuple<key_pair, leaf_pos>> want;
    for (auto& [k, v] : t.model)
        want.emplace_back(k, v);
    auto got = r.leaves;
    // Among equal hashed keys the order is free.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size());
    ASSERT_TRUE(got == want);
    if (counts) {
        ASSERT_EQ(atomic_read(&t.c.dirty_zn_cnt), r.dirty);
        ASSERT_EQ(atomic_read(&t.c.clean_zn_cnt), r.clean);
    }
}

// The first phase of a commit as the tree sees it: every dirty znode is
// listed (circularly through cnext) and marked cow, and gets a new position
// in its parent's branch (or in zroot), added to `positions` when given. The
// old-index set starts empty.
inline int sim_commit_start(ubifs_info* c, int lnum, std::set<std::pair<int, int>>* positions = nullptr)
{
    destroy_old_idx(c);
    std::vector<ubifs_znode*> all;
    collect(c->zroot.znode, all);
    ubifs_znode* first = nullptr;
    ubifs_znode* last = nullptr;
    int offs = 0, cnt = 0;
    for (ubifs_znode* z : all) {
        if (!ubifs_zn_dirty(z))
            continue;
        z->flags |= 1ul << ZNODE_COW;
        int len = ubifs_idx_node_sz(z->child_cnt);
        ubifs_zbranch* b = z->parent ? &z->parent->zbranch[z->iip] : &c->zroot;
        b->lnum = lnum;
        b->offs = offs;
        b->len = len;
        z->lnum = lnum;
        z->offs = offs;
        z->len = len;
        if (positions)
            positions->insert({lnum, offs});
        offs += ubifs_align(len, 8);
        if (last)
            last->cnext = z;
        else
            first = z;
        last = z;
        cnt++;
    }
    if (last)
        last->cnext = first;
    c->commit_list = first;
    return cnt;
}

// The end of the commit: obsolete znodes are freed, the others become clean.
// The counters are set from the tree (the commit keeps its own account).
inline void sim_commit_end(ubifs_info* c)
{
    ubifs_znode* z = c->commit_list;
    if (z) {
        do {
            ubifs_znode* next = z->cnext;
            if (ubifs_zn_obsolete(z)) {
                kfree(z);
            } else {
                z->cnext = nullptr;
                z->flags &= ~((1ul << ZNODE_COW) | (1ul << ZNODE_DIRTY));
                z->key_changed = 0;
            }
            z = next;
        } while (z != c->commit_list);
    }
    c->commit_list = nullptr;
    std::vector<ubifs_znode*> all;
    collect(c->zroot.znode, all);
    int dirty = 0, clean = 0;
    for (ubifs_znode* zn : all)
        (ubifs_zn_dirty(zn) ? dirty : clean)++;
    atomic_add(clean - atomic_read(&c->clean_zn_cnt), &global_clean_zn_cnt);
    atomic_set(&c->dirty_zn_cnt, dirty);
    atomic_set(&c->clean_zn_cnt, clean);
}

inline std::vector<std::pair<int, int>> old_idx_list(const ubifs_info* c)
{
    std::vector<std::pair<int, int>> out;
    for (rb_node* p = rb_first(&c->old_idx); p; p = rb_next(p)) {
        auto o = rb_entry(p, old_idx_entry, rb);
        out.emplace_back(o->lnum, o->offs);
    }
    return out;
}

// Inserts one more branch under a hashed key, beside the equal ones.
inline int insert_hashed(ubifs_info* c, const ubifs_key& key, leaf_pos pos)
{
    mutex_guard guard(&c->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int found = lookup_level0_dirty(c, &key, &zn, &n);
    if (found < 0)
        return found;
    ubifs_zbranch zbr{};
    zbr.key = key;
    zbr.lnum = pos.lnum;
    zbr.offs = pos.offs;
    zbr.len = pos.len;
    return tnc_insert(c, zn, &zbr, n + 1);
}

// The bottom znodes from left to right.
inline std::vector<ubifs_znode*> bottom_znodes(ubifs_info* c)
{
    std::vector<ubifs_znode*> all, out;
    collect(c->zroot.znode, all);
    for (auto z : all)
        if (z->level == 0)
            out.push_back(z);
    return out;
}

}  // namespace tnctest
