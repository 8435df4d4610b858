// The self-checks, each given a structure broken the way it is meant to
// catch: the cached index rule by rule, colliding entries, the last
// committed index on flash, the index size, the whole file system through
// cached inodes, directories, synced sizes, the order of the nodes garbage
// collection moves and the free space around remounts. With the switches
// off the checks pass without reading.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/namei.h>

#include "dbg_rig.h"
#include "tnc_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Each test mounts or opens an image, turns on a switch in c->dbg, breaks a field in memory or
// plants nodes on flash, and calls one check directly. It expects both the error code and the log
// line, since many rules share -EINVAL and only the text tells them apart. Broken values are put
// back before the next case, because the cases of a test share one mount.
class UbifsCheck : public UbifsMounted {
protected:
    void TearDown() override
    {
        // The switches and the read hook are global and would carry over into the next test. They
        // are reset before the base class tears down, also when an assertion ended the test early.
        ubifs_dbg_switches = 0;
        tnctest::hooks.on_read = nullptr;
        UbifsMounted::TearDown();
    }
    // Every znode of the index, loaded, in post-order.
    std::vector<ubifs_znode*> load_all()
    {
        // A walk without callbacks still reads the whole index and leaves each znode cached, so
        // the loop below can follow pointers alone.
        EXPECT_EQ(dbg_walk_index(c, nullptr, nullptr, nullptr), 0);
        std::vector<ubifs_znode*> out;
        // Post-order gives children before their parent, so the root is the last element; pick()
        // and the old index test depend on that.
        for (ubifs_znode* z = ubifs_tnc_postorder_first(c->zroot.znode); z; z = ubifs_tnc_postorder_next(c, z))
            out.push_back(z);
        return out;
    }
    int check_tnc(int extra = 0)
    {
        // The check runs under tnc_mutex, which is taken here so that the cases can call it
        // without locking.
        mutex_lock(&c->tnc_mutex);
        int err = dbg_check_tnc(c, extra);
        mutex_unlock(&c->tnc_mutex);
        return err;
    }
    // The inode of a path below the mount, held until release().
    inode* hold(const std::string& rel)
    {
        // An empty rel names the mount point itself and so gives the root inode.
        orvek::path p;
        EXPECT_EQ(kern_path((DBG_MNT + (rel.empty() ? "" : "/" + rel)).c_str(), 0, &p), 0) << rel;
        // The stored path keeps its reference, which is what keeps the returned inode alive. The
        // pointer must not be used after release().
        held.push_back(p);
        return p.dentry->d_inode;
    }
    void release()
    {
        // Drops the references taken by hold(). Tests call this before they end, because a held
        // path would keep the mount busy when it is unmounted.
        for (orvek::path& p : held)
            path_put(&p);
        held.clear();
    }
    std::vector<orvek::path> held;
};

// ---- the cached index ----------------------------------------------------------------

// The znodes a case breaks: a bottom-level znode between two siblings with
// at least three branches, a znode one level up with a second cached child,
// and the root.
struct tree_parts {
    ubifs_znode* mid = nullptr;
    ubifs_znode* upper = nullptr;
    ubifs_znode* root = nullptr;
    std::vector<ubifs_znode*> all;
};

tree_parts pick(const std::vector<ubifs_znode*>& all)
{
    tree_parts t;
    t.all = all;
    // Post-order puts the root at the end.
    t.root = all.back();
    for (ubifs_znode* z : all) {
        // A sibling on each side gives the key rules a branch before and a next branch as upper
        // bound. Three branches are needed because one case swaps branches 1 and 2. The first
        // match is kept.
        if (!t.mid && !z->level && z->parent && z->iip > 0 && z->iip + 1 < z->parent->child_cnt && z->child_cnt >= 3)
            t.mid = z;
        // Branch 1 must have its child in memory, since the case that clears its LEB number is
        // about a cached child.
        if (!t.upper && z->level == 1 && z->parent && z->child_cnt >= 2 && z->zbranch[1].znode)
            t.upper = z;
    }
    return t;
}

// A bottom-level znode and slot n >= 1 whose branches n and n + 1 both
// carry keys for which want holds.
std::pair<ubifs_znode*, int> find_pair(const tree_parts& t, bool (*want)(const ubifs_key*))
{
    for (ubifs_znode* z : t.all) {
        if (z->level)
            continue;
        // Starting at 1 keeps slot 0 out of it: a change to the first key would also touch the
        // rule that compares it with the parent's key. The bound keeps n + 1 a valid slot.
        for (int n = 1; n + 1 < z->child_cnt; n++)
            if (want(&z->zbranch[n].key) && want(&z->zbranch[n + 1].key) &&
                keys_cmp(&z->zbranch[n].key, &z->zbranch[n + 1].key))
                return {z, n};
    }
    return {nullptr, 0};
}

bool is_dent(const ubifs_key* k) { return key_type(k) == UBIFS_DENT_KEY; }
bool not_hashed(const ubifs_key* k) { return !is_hash_key(k); }

// A saved copy of something a case changes, put back by its destructor.
template <typename T>
struct saved {
    T* where;
    T value;
    // Holds only the address, so the target must outlive this object. A case that returns early
    // through an assertion is put back as well.
    explicit saved(T* w) : where(w), value(*w) {}
    ~saved() { *where = value; }
};

TEST_F(UbifsCheck, TncCheckCatchesEachBrokenRule)
{
    start("default.img");
    // Mounted read-only, the index has no dirty znodes, which the dirty flag and counter cases
    // below build on.
    ASSERT_EQ(mount_rw(MS_RDONLY), 0);
    tree_parts t = pick(load_all());
    ASSERT_NE(t.mid, nullptr);
    ASSERT_NE(t.upper, nullptr);
    // With a root at level 2 or above, a level 1 znode has a parent and the cases reach three
    // levels.
    ASSERT_GE(t.root->level, 2);
    c->dbg->chk_index = 1;
    ASSERT_EQ(check_tnc(1), 0) << "a healthy index passes";

    const struct {
        const char* what;
        // The number the check logs as "failed, error N".
        int rule;
        std::function<void(tree_parts&)> run;
        const char* also = nullptr;  // a further line the failure logs
    } cases[] = {
        {"no branches", 1, [&](tree_parts& t) {
             saved s(&t.mid->child_cnt);
             t.mid->child_cnt = 0;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"more branches than the fanout", 1, [&](tree_parts& t) {
             saved s(&t.mid->child_cnt);
             t.mid->child_cnt = c->fanout + 1;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"negative level", 2, [&](tree_parts& t) {
             saved s(&t.mid->level);
             t.mid->level = -1;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"slot beyond the fanout", 3, [&](tree_parts& t) {
             // The root has no parent, so its slot number can be wrong without also disagreeing
             // with a parent's branch.
             saved s(&t.root->iip);
             t.root->iip = c->fanout;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"clean znode without a length", 4, [&](tree_parts& t) {
             // The branch in the parent says where the znode lies on flash. A clean znode must
             // have such a place, so a length of 0 contradicts the missing dirty flag.
             saved s(&t.mid->parent->zbranch[t.mid->iip].len);
             t.mid->parent->zbranch[t.mid->iip].len = 0;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"dirty znode under a clean parent", 5, [&](tree_parts& t) {
             // The parent stays clean. A change below has to be written through all znodes above
             // it, so a dirty child needs a dirty parent.
             saved s(&t.mid->flags);
             t.mid->flags |= 1ul << ZNODE_DIRTY;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"level not one below the parent's", 6, [&](tree_parts& t) {
             // The root goes up instead of a child going down: its unchanged children are then two
             // levels below it.
             saved s(&t.root->level);
             t.root->level += 1;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"pointing key above the first key", 10, [&](tree_parts& t) {
             saved s(&t.mid->zbranch[0].key);
             // Inode 0 sorts below the keys in use, so the parent's key for this znode is now
             // above the first key inside it.
             ino_key_init(&t.mid->zbranch[0].key, 0);
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"last key above the next branch's", 11, [&](tree_parts& t) {
             ubifs_key* last = &t.mid->zbranch[t.mid->child_cnt - 1].key;
             saved s(last);
             *last = t.mid->parent->zbranch[t.mid->iip + 1].key;
             // The first word holds the inode number and is compared first. The next branch's key
             // with that number raised by one is therefore just above the bound.
             last->u32_[0] += 1;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"keys decreasing", 13, [&](tree_parts& t) {
             // Both keys change, so both are saved. Branch 0 is left alone, as its key is also
             // compared with the parent's.
             saved s1(&t.mid->zbranch[1].key);
             saved s2(&t.mid->zbranch[2].key);
             std::swap(t.mid->zbranch[1].key, t.mid->zbranch[2].key);
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"equal keys that are not hashed", 14, [&](tree_parts& t) {
             auto [z, n] = find_pair(t, not_hashed);
             ASSERT_NE(z, nullptr);
             saved s(&z->zbranch[n + 1].key);
             // Only hashed keys may collide. Two equal keys of another type would name the same
             // object twice.
             z->zbranch[n + 1].key = z->zbranch[n].key;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"two entries with the same name", 15, [&](tree_parts& t) {
             auto [z, n] = find_pair(t, is_dent);
             ASSERT_NE(z, nullptr);
             saved s(&z->zbranch[n + 1]);
             // The whole branch is copied, so both slots lead to the same node on flash and
             // therefore to the same name.
             z->zbranch[n + 1] = z->zbranch[n];
             // Two branches must not share one cached leaf, so the copy starts without one. The
             // saved branch brings the original pointer back.
             z->zbranch[n + 1].leaf = nullptr;
             EXPECT_EQ(check_tnc(), -EINVAL);
         },
         "2 xent/dent nodes with the same name"},
        {"a leaf without a LEB", 16, [&](tree_parts& t) {
             saved s(&t.mid->zbranch[1].lnum);
             // Slot 1 is used at the bottom level, where branches point to leaf nodes instead of
             // znodes.
             t.mid->zbranch[1].lnum = 0;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
        {"a cached child with a length but no LEB", 18, [&](tree_parts& t) {
             saved s(&t.upper->zbranch[1].lnum);
             // The length stays, so the branch claims a place on flash while its LEB number says
             // there is none.
             t.upper->zbranch[1].lnum = 0;
             EXPECT_EQ(check_tnc(), -EINVAL);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        libtest::log_capture log;
        k.run(t);
        // The newline is part of the match: without it rule 1 would also be found in a report of
        // rule 10 to 18.
        EXPECT_TRUE(has(log.text(), "failed, error " + std::to_string(k.rule) + "\n")) << log.text();
        EXPECT_TRUE(has(log.text(), "dump of the znode\n"));
        EXPECT_TRUE(has(log.text(), "zbranches:\n"));
        if (k.also) {
            EXPECT_TRUE(has(log.text(), k.also)) << log.text();
            EXPECT_TRUE(has(log.text(), "first node at "));
            EXPECT_TRUE(has(log.text(), "second node at "));
        }
        // Shows that the case restored everything, so the next one starts from a sound index. It
        // includes the znode counts.
        EXPECT_EQ(check_tnc(1), 0) << "put back";
    }

    // A colliding entry whose node carries another key is refused by the
    // read itself.
    {
        auto [z, n] = find_pair(t, is_dent);
        ASSERT_NE(z, nullptr);
        saved s(&z->zbranch[n + 1].key);
        // Only the key is copied here, while LEB, offset and length remain. The node read from
        // there still carries its old key and does not match the branch.
        z->zbranch[n + 1].key = z->zbranch[n].key;
        libtest::log_capture log;
        EXPECT_EQ(check_tnc(), -EINVAL);
        EXPECT_TRUE(has(log.text(), "bad key in node at LEB ")) << log.text();
    }

    // The counts of clean and dirty znodes the extra check compares.
    {
        libtest::log_capture log;
        atomic_inc(&c->clean_zn_cnt);
        // The wrong counter is not noticed without extra, which is why the cases above end with
        // check_tnc(1).
        EXPECT_EQ(check_tnc(0), 0) << "only counted with extra";
        EXPECT_EQ(check_tnc(1), -EINVAL);
        atomic_dec(&c->clean_zn_cnt);
        EXPECT_TRUE(has(log.text(), "incorrect clean_zn_cnt ")) << log.text();
        atomic_inc(&c->dirty_zn_cnt);
        EXPECT_EQ(check_tnc(1), -EINVAL);
        atomic_dec(&c->dirty_zn_cnt);
        // The counter was raised from 0 to 1 while no znode is dirty, which gives exactly these
        // numbers.
        EXPECT_TRUE(has(log.text(), "incorrect dirty_zn_cnt 1, calculated 0")) << log.text();
    }

    // Off, the same damage passes.
    c->dbg->chk_index = 0;
    {
        saved s(&t.mid->child_cnt);
        t.mid->child_cnt = 0;
        EXPECT_EQ(check_tnc(), 0);
    }
    // The global switch alone turns it on.
    ubifs_dbg_switches = UBIFS_DBG_CHK_INDEX;
    {
        // Captures the report of the expected failure; its text is not examined.
        libtest::log_capture quiet;
        saved s(&t.mid->child_cnt);
        t.mid->child_cnt = 0;
        EXPECT_EQ(check_tnc(), -EINVAL);
    }
}

// With the test key hash every name of etc/conf.d ("item00" to "item39")
// has one key: the entries must sort by name, also across znodes.
TEST_F(UbifsCheck, CollidingEntriesSortByName)
{
    start("none_f6.img");
    ASSERT_EQ(mount_rw(MS_RDONLY), 0);
    std::vector<ubifs_znode*> all = load_all();
    c->dbg->chk_index = 1;
    ASSERT_EQ(check_tnc(1), 0);

    // Two colliding neighbours in one znode, and a boundary between two
    // bottom-level znodes that share a key.
    ubifs_znode* within = nullptr;
    int n = 0;
    ubifs_znode *left = nullptr, *right = nullptr;
    for (size_t i = 0; i < all.size(); i++) {
        ubifs_znode* z = all[i];
        if (z->level)
            continue;
        for (int k = 0; k + 1 < z->child_cnt && !within; k++)
            if (is_hash_key(&z->zbranch[k].key) && !keys_cmp(&z->zbranch[k].key, &z->zbranch[k + 1].key))
                within = z, n = k;
        // Neighbours in the post-order list that are both at the bottom level share a parent,
        // since a parent would stand between its last child and the next one's first. So this is a
        // direct boundary in key order.
        if (!left && i + 1 < all.size() && !all[i + 1]->level &&
            !keys_cmp(&z->zbranch[z->child_cnt - 1].key, &all[i + 1]->zbranch[0].key))
            left = z, right = all[i + 1];
    }
    // Without these two places the test would have nothing to swap, so it stops here when the
    // image has none.
    ASSERT_NE(within, nullptr);
    ASSERT_NE(left, nullptr);

    // Swaps where two branches point and leaves their keys, which are equal anyway. The keys
    // remain in order and only the names behind them change places.
    auto swap_places = [](ubifs_zbranch* a, ubifs_zbranch* b) {
        std::swap(a->lnum, b->lnum);
        std::swap(a->offs, b->offs);
        std::swap(a->len, b->len);
        std::swap(a->leaf, b->leaf);
    };
    {
        libtest::log_capture log;
        EXPECT_EQ(dbg_check_key_order(c, &within->zbranch[n], &within->zbranch[n + 1]), 0);
        // The result 1 reports a wrong order and is not an error code; a failure to read would be
        // negative.
        EXPECT_EQ(dbg_check_key_order(c, &within->zbranch[n + 1], &within->zbranch[n]), 1);
        EXPECT_TRUE(has(log.text(), "bad order of colliding key ")) << log.text();
        swap_places(&within->zbranch[n], &within->zbranch[n + 1]);
        log.clear();
        EXPECT_EQ(check_tnc(), -EINVAL);
        EXPECT_TRUE(has(log.text(), "failed, error 15\n")) << log.text();
        // Swapping a second time restores the znode for the boundary case below.
        swap_places(&within->zbranch[n], &within->zbranch[n + 1]);
    }
    {
        libtest::log_capture log;
        ubifs_zbranch* a = &left->zbranch[left->child_cnt - 1];
        swap_places(a, &right->zbranch[0]);
        // Each znode stays in order; only the boundary is not.
        int err = check_tnc();
        // Put back before the result is judged, so the closing check sees a sound index again.
        swap_places(a, &right->zbranch[0]);
        EXPECT_EQ(err, -EINVAL);
        EXPECT_TRUE(has(log.text(), "bad order of colliding key ")) << log.text();
    }
    EXPECT_EQ(check_tnc(1), 0);
}

// ---- the last committed index on flash -----------------------------------------------------

struct fake_branch {
    int lnum, offs, len;
    ubifs_key key;
};

// An index node of the given level and sequence number.
std::vector<u8> idx_node(ubifs_info* c, int level, u64 sqnum, const std::vector<fake_branch>& brs,
                         int child_cnt = -1)
{
    // A branch is its fixed part followed by the short form of the key, so branches are addressed
    // by bytes and not as an array of structs.
    int bsz = UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
    int len = UBIFS_IDX_NODE_SZ + int(brs.size()) * bsz;
    std::vector<u8> n(size_t(len), 0);
    auto idx = reinterpret_cast<ubifs_idx_node*>(n.data());
    idx->ch.node_type = UBIFS_IDX_NODE;
    // The stored count can differ from the branches really present. The length still follows brs,
    // so the node can claim too many branches and otherwise be well formed.
    idx->child_cnt = cpu_to_le16(u16(child_cnt < 0 ? int(brs.size()) : child_cnt));
    idx->level = cpu_to_le16(u16(level));
    for (size_t i = 0; i < brs.size(); i++) {
        auto br = reinterpret_cast<ubifs_branch*>(idx->branches + i * size_t(bsz));
        br->lnum = cpu_to_le32(u32(brs[i].lnum));
        br->offs = cpu_to_le32(u32(brs[i].offs));
        br->len = cpu_to_le32(u32(brs[i].len));
        key_write_idx(c, &brs[i].key, br->key);
    }
    ubifs_prepare_node(c, n.data(), len, 0);
    // Preparing the node sets a sequence number of its own. The wanted one goes in afterwards, and
    // the CRC, which covers it, must then be made again.
    idx->ch.sqnum = cpu_to_le64(sqnum);
    idx->ch.crc = cpu_to_le32(ubifs_node_crc(n.data(), len));
    return n;
}

ubifs_key ik(u32 inum)
{
    ubifs_key k;
    ino_key_init(&k, inum);
    return k;
}
ubifs_key dk(u32 inum, u32 hash)
{
    ubifs_key k;
    dent_key_init_hash(&k, inum, hash);
    return k;
}

// A two-level old index planted in an unused LEB: a root at offset 0 with
// two bottom-level children at 512 and 1024; the changes make one of the
// rules fail.
struct old_tree {
    // The defaults form a sound tree: the children are at level 0 below level 1, their sequence
    // numbers 900 and 950 are lower than 1000, and each root key equals the first key of its
    // child. A case changes one value of it.
    int root_level = 1, child_level[2] = {0, 0}, child_cnt0 = -1;
    u64 root_sqnum = 1000, child_sqnum[2] = {900, 950};
    ubifs_key root_key[2] = {ik(100), ik(200)};
    ubifs_key child_keys[2][2] = {{ik(100), ik(150)}, {ik(200), ik(250)}};
};

TEST_F(UbifsCheck, OldIndexCheckWalksTheCommittedIndex)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    debug_info* d = c->dbg;
    // The mount recorded the committed root.
    EXPECT_EQ(d->old_zroot.lnum, c->zroot.lnum);
    EXPECT_EQ(d->old_zroot.offs, c->zroot.offs);
    EXPECT_EQ(d->old_zroot_level, load_all().back()->level);
    int lnum = -1;
    auto in_use = [&](int l) {
        for (int h = 0; h < c->jhead_cnt; h++)
            if (c->jheads[h].wbuf.lnum == l)
                return true;
        // A negative result, an error, also counts as in use, so only a LEB known to be unmapped
        // is chosen.
        return l == c->gc_lnum || l == c->ihead_lnum || ubi_is_mapped(c->ubi, l) != 0;
    };
    // Searches downwards from the last LEB and stops at the first free one. The test writes there,
    // hence the writable mount.
    for (int l = c->leb_cnt - 1; l >= c->main_first && lnum < 0; l--)
        if (!in_use(l))
            lnum = l;
    ASSERT_GT(lnum, 0);

    auto plant = [&](const old_tree& t) {
        std::vector<u8> leb(IO, 0xFF);
        int child_len = 0;
        for (int i = 0; i < 2; i++) {
            // The bottom-level branches point to offset 1536, which stays erased. That does no
            // harm because this check reads index nodes and not the leaves.
            std::vector<u8> ch = idx_node(c, t.child_level[i], t.child_sqnum[i],
                                          {{lnum, 1536, 160, t.child_keys[i][0]}, {lnum, 1536, 160, t.child_keys[i][1]}},
                                          i == 0 ? t.child_cnt0 : -1);
            std::memcpy(leb.data() + 512 * (i + 1), ch.data(), ch.size());
            // Both children hold two branches and so have the same length, even when the stored
            // count of the first is changed. The root can use one length for both.
            child_len = int(ch.size());
        }
        std::vector<u8> root = idx_node(c, t.root_level, t.root_sqnum,
                                        {{lnum, 512, child_len, t.root_key[0]}, {lnum, 1024, child_len, t.root_key[1]}});
        std::memcpy(leb.data(), root.data(), root.size());
        // An earlier call has written the same offset, and flash must be erased before it is
        // written again.
        EXPECT_EQ(ubi_leb_unmap(c->ubi, lnum), 0);
        EXPECT_EQ(ubi_leb_write(c->ubi, lnum, leb.data(), 0, IO), 0);
        // The check starts from this record and not from the index in memory. Level and sequence
        // number are fixed here, so a case that wants them wrong must change them after planting.
        d->old_zroot.lnum = lnum;
        d->old_zroot.offs = 0;
        d->old_zroot.len = int(root.size());
        d->old_zroot_level = 1;
        d->old_zroot_sqnum = 1000;
    };
    c->dbg->chk_index = 1;
    {
        plant(old_tree{});
        libtest::log_capture log;
        EXPECT_EQ(dbg_check_old_index(c, &c->zroot), 0) << log.text();
        // A check that passes replaces the record with the root it was given. That is why plant()
        // sets the record anew each time.
        EXPECT_EQ(d->old_zroot.lnum, c->zroot.lnum) << "the current root becomes the old one";
        EXPECT_EQ(d->old_zroot.len, c->zroot.len);
        // Equal bounds pass for hashed keys.
        old_tree t;
        t.root_key[0] = dk(100, 5);
        t.root_key[1] = dk(200, 7);
        t.child_keys[0][0] = dk(100, 5);
        // The last key of the first child equals the root's second key, dk(200, 7). Colliding
        // entries may spread over two znodes, so this is allowed for hashed keys, while the same
        // with inode keys breaks rule 7.
        t.child_keys[0][1] = dk(200, 7);
        t.child_keys[1][0] = dk(200, 7);
        t.child_keys[1][1] = ik(300);
        plant(t);
        EXPECT_EQ(dbg_check_old_index(c, &c->zroot), 0) << log.text();
    }
    const struct {
        const char* what;
        // The number is not unique: 3 is reported both for the root's sequence number and for a
        // child's level.
        int rule;
        // Applied before the nodes are written. Setting the first child's sequence number to 1000,
        // equal to the root's, is already enough for rule 4: a child must be strictly older.
        std::function<void(old_tree&)> change;
        // Changes the record and not the nodes; it has to run after plant(), which would overwrite
        // it.
        std::function<void()> after_plant;
        // A failure at the root has no parent, so no parent dump may appear in the log.
        bool at_root = false;
    } cases[] = {
        {"too many branches", 1, [&](old_tree& t) { t.child_cnt0 = c->fanout + 1; }, nullptr},
        {"root level", 2, [](old_tree&) {}, [&] { d->old_zroot_level = 2; }, true},
        {"root sequence number", 3, [](old_tree&) {}, [&] { d->old_zroot_sqnum = 999; }, true},
        {"child level", 3, [](old_tree& t) { t.child_level[1] = 1; }, nullptr},
        {"child newer than its parent", 4, [](old_tree& t) { t.child_sqnum[0] = 1000; }, nullptr},
        {"first key below the branch's", 5, [](old_tree& t) { t.child_keys[1][0] = ik(199); }, nullptr},
        {"last key above the next branch's", 6, [](old_tree& t) { t.child_keys[0][1] = ik(201); }, nullptr},
        {"last key on the bound, not hashed", 7, [](old_tree& t) { t.child_keys[0][1] = ik(200); }, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        old_tree t;
        k.change(t);
        plant(t);
        if (k.after_plant)
            k.after_plant();
        libtest::log_capture log;
        EXPECT_EQ(dbg_check_old_index(c, &c->zroot), -EINVAL);
        EXPECT_TRUE(has(log.text(), "failed, error " + std::to_string(k.rule) + "\n")) << log.text();
        EXPECT_TRUE(has(log.text(), "dumping index node (iip=")) << log.text();
        EXPECT_EQ(has(log.text(), "dumping parent index node"), !k.at_root);
    }
    // A branch into erased space is a read error, returned as it is.
    {
        old_tree t;
        plant(t);
        // The root itself is looked for in erased bytes. The exact error is left to the read, so
        // only a result other than 0 is required.
        d->old_zroot.offs = 1536;
        libtest::log_capture log;
        EXPECT_NE(dbg_check_old_index(c, &c->zroot), 0);
        EXPECT_TRUE(has(log.text(), "failed, error ")) << log.text();
    }
    // Off, nothing is read.
    old_tree bad;
    // Newer than the root's 1000, so the check would fail if it were on.
    bad.child_sqnum[0] = 5000;
    plant(bad);
    c->dbg->chk_index = 0;
    int reads = 0;
    // Counts reads through a reference to a local variable, so the hook must be cleared before
    // this function returns.
    tnctest::hooks.on_read = [&](int, int) { reads++; };
    EXPECT_EQ(dbg_check_old_index(c, &c->zroot), 0);
    EXPECT_EQ(reads, 0);
    tnctest::hooks.on_read = nullptr;
    ASSERT_EQ(ubi_leb_unmap(c->ubi, lnum), 0);
    // The planted LEB is gone now; the record goes back to the real root so that nothing later
    // follows it there.
    d->old_zroot = c->zroot;
}

// ---- the walk, the index size and the whole file system --------------------------------

TEST_F(UbifsCheck, WalkIndexSizeAndCallbackErrors)
{
    start("default.img");
    ASSERT_EQ(mount_rw(MS_RDONLY), 0);
    struct counts {
        // The value of stop_at selects the failure: -1 none, a positive n the n-th leaf, and -2
        // the first znode found at level 1. The leaf count starts at 0 and goes up, so it does not
        // meet the negative values.
        int leaves = 0, znodes = 0, stop_at = -1;
    } n;
    auto leaf = [](ubifs_info*, ubifs_zbranch*, void* p) {
        auto n = static_cast<counts*>(p);
        return ++n->leaves == n->stop_at ? -EIO : 0;
    };
    auto znode = [](ubifs_info*, ubifs_znode* z, void* p) {
        auto n = static_cast<counts*>(p);
        n->znodes++;
        return n->stop_at == -2 && z->level == 1 ? -EUCLEAN : 0;
    };
    ASSERT_EQ(dbg_walk_index(c, leaf, znode, &n), 0);
    EXPECT_EQ(n.znodes, atomic_read(&c->clean_zn_cnt)) << "every znode, all left cached";
    EXPECT_GT(n.leaves, 100);
    int leaves = n.leaves;
    {
        libtest::log_capture log;
        n = counts{0, 0, 7};
        EXPECT_EQ(dbg_walk_index(c, leaf, znode, &n), -EIO);
        // No leaf is visited after the one that failed.
        EXPECT_EQ(n.leaves, 7);
        EXPECT_TRUE(has(log.text(), "leaf checking function returned error -5, for leaf at LEB ")) << log.text();
        EXPECT_TRUE(has(log.text(), "dump of znode at LEB "));
        log.clear();
        n = counts{0, 0, -2};
        EXPECT_EQ(dbg_walk_index(c, leaf, znode, &n), -EUCLEAN);
        EXPECT_LT(n.leaves, leaves);
        EXPECT_TRUE(has(log.text(), "znode checking function returned error -117")) << log.text();
        // The walk takes the mutex itself and must release it on the error path too; otherwise the
        // next index access would hang.
        EXPECT_FALSE(mutex_is_locked(&c->tnc_mutex));
    }

    // The index size against what the master recorded.
    c->dbg->chk_index = 1;
    EXPECT_EQ(dbg_check_idx_size(c, c->bi.old_idx_sz), 0);
    {
        libtest::log_capture log;
        // The size must match exactly, so being 8 bytes off is enough to fail.
        EXPECT_EQ(dbg_check_idx_size(c, c->bi.old_idx_sz + 8), -EINVAL);
        EXPECT_TRUE(has(log.text(), "index size check failed: calculated size is " + std::to_string(c->bi.old_idx_sz) +
                                        ", should be " + std::to_string(c->bi.old_idx_sz + 8)))
            << log.text();
    }
    c->dbg->chk_index = 0;
    EXPECT_EQ(dbg_check_idx_size(c, 12345), 0);
}

TEST_F(UbifsCheck, FileSystemCheckCatchesWrongCounts)
{
    start("default.img");
    ASSERT_EQ(mount_rw(MS_RDONLY), 0);
    c->dbg->chk_fs = 1;
    ASSERT_EQ(dbg_check_filesystem(c), 0) << "the image is sound";
    // Holding the inodes keeps them in memory, and the check takes their values from there instead
    // of from flash. This lets a case break a field without writing anything.
    inode* motd = hold("etc/motd");
    inode* etc = hold("etc");
    ubifs_inode* um = ubifs_inode_of(motd);
    ubifs_inode* ue = ubifs_inode_of(etc);
    const std::string m = std::to_string(motd->i_ino), e = std::to_string(etc->i_ino);
    const struct {
        const char* what;
        // Called with true before the check and with false after it. Cases either set a known
        // value or undo the same step.
        std::function<void(bool)> flip;  // true breaks, false puts back
        std::string text;
    } cases[] = {
        {"file link count", [&](bool on) { motd->i_nlink = on ? 2 : 1; },
         "inode " + m + " nlink is 2, but calculated nlink is 1"},
        {"data beyond the size", [&](bool on) { um->ui_size = on ? 100 : 2400; },
         "is not within inode size 100"},
        {"directory size", [&](bool on) { ue->ui_size += on ? 8 : -8; },
         "directory inode " + e + " size is "},
        {"directory link count", [&](bool on) { etc->i_nlink += on ? 1 : -1; },
         "directory inode " + e + " nlink is 4, but calculated nlink is 3"},
        {"attribute count", [&](bool on) { um->xattr_cnt = on ? 1 : 0; },
         "inode " + m + " has 1 xattrs, but calculated count is 0"},
        {"attribute size", [&](bool on) { um->xattr_size = on ? 64 : 0; },
         "inode " + m + " has xattr size 64, but calculated size is 0"},
        {"attribute names", [&](bool on) { um->xattr_names = on ? 3 : 0; },
         "inode " + m + " has xattr names' size 3, but calculated names' size is 0"},
        {"highest inode number", [&](bool on) {
             // Static because breaking and putting back are two separate calls, and the old value
             // has to survive between them.
             static unsigned long long keep;
             if (on)
                 keep = c->highest_inum, c->highest_inum = 1;
             else
                 c->highest_inum = keep;
         },
         "too high inode number, max. is 1"},
        {"highest sequence number", [&](bool on) {
             static unsigned long long keep;
             if (on)
                 keep = c->max_sqnum, c->max_sqnum = 1;
             else
                 c->max_sqnum = keep;
         },
         "too high sequence number, max. is 1"},
    };
    // Two links for the directory itself and one for its subdirectory. The directory link case
    // adds one and expects the text "nlink is 4".
    ASSERT_EQ(etc->i_nlink, 3u) << "etc holds conf.d";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        libtest::log_capture log;
        k.flip(true);
        int err = dbg_check_filesystem(c);
        // Put back before the result is looked at, since the check at the end of the loop must
        // pass again.
        k.flip(false);
        EXPECT_EQ(err, -EINVAL);
        EXPECT_TRUE(has(log.text(), k.text)) << log.text();
        EXPECT_TRUE(has(log.text(), "file-system check failed with error -22")) << log.text();
        EXPECT_EQ(dbg_check_filesystem(c), 0);
    }
    // A record failure dumps the inode where the index has it.
    {
        libtest::log_capture log;
        // Raises the count of one record alone, so the failure can be tied to an inode whose node
        // the report can locate.
        motd->i_nlink = 2;
        EXPECT_EQ(dbg_check_filesystem(c), -EINVAL);
        motd->i_nlink = 1;
        EXPECT_TRUE(has(log.text(), "dump of the inode " + m + " sitting in LEB ")) << log.text();
        EXPECT_TRUE(has(log.text(), "(inode node)"));
    }
    c->dbg->chk_fs = 0;
    // The same damage that failed above passes once the switch is off.
    motd->i_nlink = 2;
    EXPECT_EQ(dbg_check_filesystem(c), 0) << "off";
    motd->i_nlink = 1;
    // The paths must be let go before the fixture unmounts the file system.
    release();
}

TEST_F(UbifsCheck, DirectoryAndSyncedSizeChecks)
{
    start("default.img");
    ASSERT_EQ(mount_rw(MS_RDONLY), 0);
    c->dbg->chk_gen = 1;
    inode* root = hold("");
    inode* empty = hold("var/empty");
    inode* motd = hold("etc/motd");
    // An empty directory: size 160, two links.
    EXPECT_EQ(empty->i_size, 160);
    EXPECT_EQ(empty->i_nlink, 2u);
    EXPECT_EQ(dbg_check_dir(c, empty), 0);
    EXPECT_EQ(dbg_check_dir(c, root), 0);
    // Anything that is not a directory passes without being examined.
    EXPECT_EQ(dbg_check_dir(c, motd), 0) << "not a directory";
    {
        libtest::log_capture log;
        // The size of a directory follows from its entries, so a difference of 8 bytes is found by
        // counting them.
        root->i_size += 8;
        EXPECT_EQ(dbg_check_dir(c, root), -EINVAL);
        root->i_size -= 8;
        EXPECT_TRUE(has(log.text(), "directory inode 1 has size ")) << log.text();
        EXPECT_TRUE(has(log.text(), "Dump in-memory inode:"));
        log.clear();
        empty->i_nlink = 3;
        EXPECT_EQ(dbg_check_dir(c, empty), -EINVAL);
        empty->i_nlink = 2;
        EXPECT_TRUE(has(log.text(), " has nlink 3, but calculated nlink is 2")) << log.text();
    }

    // A clean file's size must be the one on flash.
    ubifs_inode* ui = ubifs_inode_of(motd);
    EXPECT_EQ(dbg_check_synced_i_size(c, motd), 0);
    {
        libtest::log_capture log;
        saved s(&ui->synced_i_size);
        // A clean inode must have the same size in memory and on flash. With 0 recorded against
        // 2400 the inode looks changed although it is not marked dirty.
        ui->synced_i_size = 0;
        EXPECT_EQ(dbg_check_synced_i_size(c, motd), -EINVAL);
        EXPECT_TRUE(has(log.text(), "ui_size is 2400, synced_i_size is 0, but inode is clean")) << log.text();
        EXPECT_TRUE(has(log.text(), "i_ino " + std::to_string(motd->i_ino) + ", i_mode "));
        // An attribute change is refused before it touches the inode.
        dentry* d = d_find_any_alias(motd);
        ASSERT_NE(d, nullptr);
        iattr a = {};
        a.ia_valid = ATTR_MODE;
        a.ia_mode = umode_t(motd->i_mode & ~0007);
        // Called through the inode's own operation, without the checks of the generic layer, so
        // the error comes from the file system.
        EXPECT_EQ(motd->i_op->setattr(&nop_mnt_idmap, d, &a), -EINVAL);
        EXPECT_EQ(ui->dirty, 0u);
        dput(d);
        // Set by hand, with nothing to write back behind it, so it is cleared again before the
        // unmount could act on it.
        ui->dirty = 1;
        EXPECT_EQ(dbg_check_synced_i_size(c, motd), 0) << "a dirty inode may differ";
        ui->dirty = 0;
        c->dbg->chk_gen = 0;
        // The synced size is still 0 here and the inode is marked clean, so only the switch makes
        // this pass.
        EXPECT_EQ(dbg_check_synced_i_size(c, motd), 0) << "off";
        root->i_size += 8;
        EXPECT_EQ(dbg_check_dir(c, root), 0) << "off";
        root->i_size -= 8;
    }
    release();
}

// ---- the order of the nodes garbage collection moves ------------------------------------------

struct fake_snod {
    int type;
    ubifs_key key;
    int len;
};

TEST_F(UbifsCheck, GcNodeOrder)
{
    start("default.img");
    mount_rec m(desc);
    m.c.dbg->chk_gen = 1;
    // All nodes share one zeroed buffer. It has no magic, so when the check dumps an offending
    // node the log says "Not a node".
    std::vector<u8> blank(4096, 0);
    auto run = [&](bool data, const std::vector<fake_snod>& nodes) {
        // Sized once at the start: the list links point into the elements, which must not move
        // while they are linked.
        std::vector<scan_node> sn(nodes.size());
        LIST_HEAD(head);
        for (size_t i = 0; i < nodes.size(); i++) {
            sn[i].type = nodes[i].type;
            sn[i].key = nodes[i].key;
            sn[i].len = nodes[i].len;
            sn[i].offs = 0;
            sn[i].node = blank.data();
            list_add_tail(&sn[i].list, &head);
        }
        // The two checks apply different rules, so the case says which one gets the list.
        return data ? dbg_check_data_nodes_order(&m.c, &head) : dbg_check_nondata_nodes_order(&m.c, &head);
    };
    auto dat = [](u32 inum, u32 block) {
        ubifs_key k;
        data_key_init(&k, inum, block);
        return fake_snod{UBIFS_DATA_NODE, k, 100};
    };
    // Inode nodes are ordered by falling length and not by number: 200 bytes for inode 70 may go
    // before 160 bytes for inode 65, but 160 before 200 is refused.
    auto ino = [](u32 inum, int len) { return fake_snod{UBIFS_INO_NODE, ik(inum), len}; };
    // Entries follow after the inodes, by rising inode number and then by hash. Equal hashes are
    // accepted, because different names can collide.
    auto ent = [](u32 inum, u32 hash) { return fake_snod{UBIFS_DENT_NODE, dk(inum, hash), 64}; };
    const struct {
        const char* what;
        bool data;
        std::vector<fake_snod> nodes;
        const char* text;  // nullptr: in order
    } cases[] = {
        {"data in order", true, {dat(65, 0), dat(65, 1), dat(70, 0)}, nullptr},
        {"data inum goes down", true, {dat(70, 0), dat(65, 1)}, "larger inum 70 goes before inum 65"},
        {"data block goes down", true, {dat(65, 3), dat(65, 2)}, "larger block 3 goes before 2"},
        {"same block twice", true, {dat(65, 3), dat(65, 3)}, "two data nodes for the same block"},
        {"no data node", true, {dat(65, 3), ino(66, 160)}, "bad node type 0"},
        {"non-data in order", false, {ino(70, 200), ino(65, 160), ent(1, 5), ent(1, 5), ent(1, 9), ent(2, 1)},
         nullptr},
        {"entry before an inode", false, {ent(1, 5), ino(65, 160)}, "non-inode node goes before inode node"},
        {"smaller inode first", false, {ino(65, 160), ino(66, 200)}, "smaller inode node goes first"},
        {"entry inum goes down", false, {ent(3, 5), ent(2, 9)}, "larger inum 3 goes before inum 2"},
        {"entry hash goes down", false, {ent(3, 9), ent(3, 5)}, "larger hash 9 goes before 5"},
        {"data among non-data", false, {ino(65, 160), dat(65, 0)}, "bad node type 1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        libtest::log_capture log;
        int err = run(k.data, k.nodes);
        if (!k.text) {
            EXPECT_EQ(err, 0) << log.text();
            continue;
        }
        EXPECT_EQ(err, -EINVAL);
        EXPECT_TRUE(has(log.text(), k.text)) << log.text();
        EXPECT_TRUE(has(log.text(), "Not a node")) << "the offending nodes are dumped";
    }
    m.c.dbg->chk_gen = 0;
    // The same falling inode numbers that were refused above pass with the switch off.
    EXPECT_EQ(run(true, {dat(70, 0), dat(65, 1)}), 0) << "off";
}

// ---- free space around remounts ----------------------------------------------------------

TEST_F(UbifsCheck, FreeSpaceSavedAndCompared)
{
    start("default.img");
    ASSERT_EQ(mount_rw(MS_RDONLY), 0);
    // Stores the figures that the later calls compare with, so it must run before anything is
    // changed.
    dbg_save_space_info(c);
    EXPECT_EQ(dbg_check_space_info(c), 0);
    // Freeable LEBs do not count either way.
    {
        saved s(&c->freeable_cnt);
        // The guard ends with this block, so the next comparison again starts from unchanged
        // counters.
        c->freeable_cnt += 3;
        EXPECT_EQ(dbg_check_space_info(c), 0);
    }
    libtest::log_capture log;
    // Lives until the end of the test, so the count is right again before the fixture unmounts.
    saved s(&c->lst.empty_lebs);
    // Two empty LEBs fewer means less free space than was saved, and unlike the freeable ones they
    // count.
    c->lst.empty_lebs -= 2;
    EXPECT_EQ(dbg_check_space_info(c), -EINVAL);
    EXPECT_TRUE(has(log.text(), "free space changed from ")) << log.text();
    // The report must show both the saved and the current figures, since either alone would not
    // tell what changed.
    for (const char* part : {"saved lprops statistics dump", "saved budgeting info dump", "saved idx_gc_cnt ",
                             "current lprops statistics dump", "current budgeting info dump",
                             "Budgeting predictions:"})
        EXPECT_TRUE(has(log.text(), part)) << part;
}

}  // namespace
