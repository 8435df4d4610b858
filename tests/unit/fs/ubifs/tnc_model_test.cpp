// The tree node cache against a model: random additions, replacements,
// removals and range removals of unique and hashed keys at fan-outs 3, 4 and
// 8, with the tree's invariants checked after every step, in rounds that
// alternate with a simulated commit during which cow znodes are copied and
// their positions recorded in the old-index set. Then the edge cases of
// splitting, key lowering, root collapse, copy-on-write, replacement and the
// search for a hashed key at the end of the left neighbour.
#include <random>

#include "lib/test_support.h"
#include "tnc_rig.h"

namespace {

using namespace orvek;
using namespace tnctest;

class TncModel : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { hooks = tnc_hooks{}; }
    void TearDown() override { hooks = tnc_hooks{}; }
};

// Keys of inodes 2 to 25: inode, data (blocks 0 to 40) and directory-entry
// keys with few hashes, so that equal hashed keys are common.
ubifs_key random_key(std::mt19937& rng, bool* hashed)
{
    u32 inum = 2 + rng() % 24;
    switch (rng() % 4) {
    case 0:
        *hashed = false;
        return ino_key(inum);
    case 1:
    case 2:
        *hashed = false;
        return data_key(inum, rng() % 41);
    default:
        *hashed = true;
        return dent_key(inum, 100 + rng() % 3);
    }
}

TEST_P(TncModel, RandomChangesAgainstAMultimapWithCommits)
{
    const int fanout = GetParam();
    mem_tree t(fanout);
    ubifs_info* c = &t.c;
    std::mt19937 rng(1234 + fanout);
    int next_offs = 0;
    auto new_pos = [&]() { return leaf_pos{20 + (next_offs / 100000), (next_offs += 8) % 100000, 64}; };
    libtest::log_capture log;
    std::set<std::pair<int, int>> index_positions;  // given to index nodes by the commits
    bool in_commit = false;

    for (int step = 0; step < 6000; step++) {
        SCOPED_TRACE(step);
        if (step % 500 == 250) {
            int listed = sim_commit_start(c, 200 + step / 500, &index_positions);
            EXPECT_GT(listed, 0);
            in_commit = true;
        } else if (step % 500 == 499) {
            // Each position was recorded once.
            auto old = old_idx_list(c);
            std::set<std::pair<int, int>> seen(old.begin(), old.end());
            EXPECT_EQ(seen.size(), old.size());
            // Only positions of committed index nodes are recorded.
            EXPECT_FALSE(old.empty());
            for (auto& pos : old)
                EXPECT_TRUE(index_positions.count(pos)) << pos.first << ":" << pos.second;
            sim_commit_end(c);
            in_commit = false;
        }
        bool hashed;
        ubifs_key key = random_key(rng, &hashed);
        auto range = t.model.equal_range(kp(key));
        int op = int(rng() % 10);
        if (op < 4) {
            leaf_pos p = new_pos();
            if (hashed) {
                ASSERT_EQ(insert_hashed(c, key, p), 0);
                t.model.insert({kp(key), p});
            } else {
                ASSERT_EQ(ubifs_tnc_add(c, &key, p.lnum, p.offs, p.len), 0);
                if (range.first != range.second)
                    range.first->second = p;
                else
                    t.model.insert({kp(key), p});
            }
        } else if (op < 6) {
            // Replace one of the branches under the key by its position.
            if (range.first == range.second)
                continue;
            auto it = range.first;
            std::advance(it, rng() % std::distance(range.first, range.second));
            leaf_pos p = new_pos();
            ASSERT_EQ(ubifs_tnc_replace(c, &key, it->second.lnum, it->second.offs, p.lnum, p.offs, p.len), 0);
            it->second = p;
        } else if (op < 8) {
            if (hashed) {
                ASSERT_EQ(ubifs_tnc_remove_range(c, &key, &key), 0);
                t.model.erase(kp(key));
            } else {
                ASSERT_EQ(ubifs_tnc_remove(c, &key), 0);
                t.model.erase(kp(key));
            }
        } else if (op < 9) {
            // Everything of one inode, or a stretch of its data blocks.
            u32 inum = key_inum(&key);
            ubifs_key from = rng() % 2 ? mk(inum, 0) : data_key(inum, rng() % 41);
            ubifs_key to = rng() % 2 ? mk(inum, 0xFFFFFFFF) : data_key(inum, key_block(&from) + rng() % 10);
            ASSERT_EQ(ubifs_tnc_remove_range(c, &from, &to), 0);
            t.model.erase(t.model.lower_bound(kp(from)), t.model.upper_bound(kp(to)));
        } else {
            mutex_guard guard(&c->tnc_mutex);
            ubifs_znode* zn;
            int n;
            int found = ubifs_lookup_level0(c, &key, &zn, &n);
            ASSERT_EQ(found, range.first != range.second ? 1 : 0);
            if (found) {
                leaf_pos p{zn->zbranch[n].lnum, zn->zbranch[n].offs, zn->zbranch[n].len};
                bool any = false;
                for (auto it = range.first; it != range.second; ++it)
                    any |= it->second == p;
                ASSERT_TRUE(any);
            }
        }
        check_tree(t, !in_commit);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(log.text().find("UBIFS assert failed"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("old idx added twice"), std::string::npos);
    // The tree grew beyond one level and still steps through every key.
    EXPECT_GT(c->zroot.znode->level, 1);
    mutex_guard guard(&c->tnc_mutex);
    ubifs_key first = mk(0, 0);
    ubifs_znode* zn;
    int n;
    ASSERT_GE(ubifs_lookup_level0(c, &first, &zn, &n), 0);
    size_t seen = 0;
    while (tnc_next(c, &zn, &n) == 0)
        seen++;
    EXPECT_EQ(seen, t.model.size());
}

INSTANTIATE_TEST_SUITE_P(Fanouts, TncModel, ::testing::Values(3, 4, 8));

class TncEdges : public ::testing::Test {
protected:
    void SetUp() override { hooks = tnc_hooks{}; }
    void TearDown() override { hooks = tnc_hooks{}; }
};

TEST_F(TncEdges, AppendingDataKeysFillsEveryBottomZnode)
{
    for (int fanout : {3, 4, 8}) {
        SCOPED_TRACE(fanout);
        mem_tree t(fanout);
        int levels_seen = 0;
        for (u32 b = 0; b < 200; b++) {
            ubifs_key k = data_key(5, b);
            ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 30, int(b) * 64, 64), 0);
            t.model.insert({kp(k), {30, int(b) * 64, 64}});
            levels_seen = std::max(levels_seen, t.c.zroot.znode->level);
        }
        check_tree(t, true);
        auto bottom = bottom_znodes(&t.c);
        // The root's inode key and the data keys: every znode but the last
        // is full.
        for (size_t i = 0; i + 1 < bottom.size(); i++)
            EXPECT_EQ(bottom[i]->child_cnt, fanout) << i;
        EXPECT_EQ(bottom.size(), (201 + size_t(fanout) - 1) / size_t(fanout));
        EXPECT_GE(levels_seen, 2);
    }
}

TEST_F(TncEdges, SplitAtFanout8KeepsFourAndMovesFive)
{
    mem_tree t(8);
    // Seven more inode keys fill the root.
    for (u32 i = 10; i < 17; i++) {
        ubifs_key k = ino_key(i);
        ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 40, int(i) * 8, 160), 0);
        t.model.insert({kp(k), {40, int(i) * 8, 160}});
    }
    ASSERT_EQ(t.c.zroot.znode->child_cnt, 8);
    ubifs_key k = ino_key(2);  // slot 1, below (8 + 1) / 2
    ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 40, 0, 160), 0);
    t.model.insert({kp(k), {40, 0, 160}});
    check_tree(t, true);
    ubifs_znode* root = t.c.zroot.znode;
    ASSERT_EQ(root->level, 1);
    ASSERT_EQ(root->child_cnt, 2);
    EXPECT_EQ(root->zbranch[0].znode->child_cnt, 4);
    EXPECT_EQ(root->zbranch[1].znode->child_cnt, 5);
    EXPECT_EQ(atomic_read(&t.c.dirty_zn_cnt), 3);

    // The data check: a new inode's first data key after a full run of
    // another inode's data keys is not cut into that run.
    mem_tree d(8);
    for (u32 b = 0; b < 7; b++) {
        ubifs_key dk = data_key(1, b);
        ASSERT_EQ(ubifs_tnc_add(&d.c, &dk, 41, int(b) * 64, 64), 0);
        d.model.insert({kp(dk), {41, int(b) * 64, 64}});
    }
    // Branches: inode 1, data 1:0..6; data 1:7 appends.
    ubifs_key dk = data_key(1, 7);
    ASSERT_EQ(ubifs_tnc_add(&d.c, &dk, 41, 7 * 64, 64), 0);
    d.model.insert({kp(dk), {41, 7 * 64, 64}});
    check_tree(d, true);
    ASSERT_EQ(d.c.zroot.znode->level, 1);
    EXPECT_EQ(d.c.zroot.znode->zbranch[0].znode->child_cnt, 8);
    EXPECT_EQ(d.c.zroot.znode->zbranch[1].znode->child_cnt, 1);
}

TEST_F(TncEdges, KeyBeforeAllLowersTheParentsAndMarksThem)
{
    mem_tree t(3);
    for (u32 i = 20; i < 40; i++) {
        ubifs_key k = ino_key(i);
        ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 40, int(i) * 8, 160), 0);
        t.model.insert({kp(k), {40, int(i) * 8, 160}});
    }
    ASSERT_GE(t.c.zroot.znode->level, 2);
    sim_commit_start(&t.c, 300);
    sim_commit_end(&t.c);
    std::vector<ubifs_znode*> path;
    for (ubifs_znode* z = t.c.zroot.znode; z; z = z->level ? z->zbranch[0].znode : nullptr)
        path.push_back(z);
    for (auto z : path)
        ASSERT_EQ(z->key_changed, 0);
    ubifs_key k = ino_key(0);  // below the root directory's inode key
    ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 40, 8, 160), 0);
    t.model.insert({kp(k), {40, 8, 160}});
    check_tree(t, true);
    // Every znode on the leftmost path now starts with the new key; the
    // ancestors were marked.
    for (ubifs_znode* z = t.c.zroot.znode; z; z = z->level ? z->zbranch[0].znode : nullptr) {
        EXPECT_EQ(kp(z->zbranch[0].key), kp(k));
        EXPECT_EQ(z->key_changed, 1) << "level " << z->level;
    }
}

TEST_F(TncEdges, DeletingALastBranchCollapsesTheRoot)
{
    mem_tree t(4);
    for (u32 i = 2; i < 5; i++) {
        ubifs_key k = ino_key(i);
        ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 40, int(i) * 8, 160), 0);
        t.model.insert({kp(k), {40, int(i) * 8, 160}});
    }
    ubifs_key k5 = ino_key(5);
    ASSERT_EQ(ubifs_tnc_add(&t.c, &k5, 40, 40, 160), 0);
    t.model.insert({kp(k5), {40, 40, 160}});
    ubifs_znode* root = t.c.zroot.znode;
    ASSERT_EQ(root->level, 1);
    ASSERT_EQ(root->child_cnt, 2);
    // Commit, so that the root and its children have positions.
    sim_commit_start(&t.c, 300);
    sim_commit_end(&t.c);
    int root_lnum = t.c.zroot.lnum, root_offs = t.c.zroot.offs;
    ubifs_znode* right = root->zbranch[1].znode;
    std::vector<ubifs_key> keys;
    for (int i = 0; i < right->child_cnt; i++)
        keys.push_back(right->zbranch[i].key);
    int right_lnum = root->zbranch[1].lnum, right_offs = root->zbranch[1].offs;
    for (auto& k : keys) {
        ASSERT_EQ(ubifs_tnc_remove(&t.c, &k), 0);
        t.model.erase(kp(k));
    }
    check_tree(t, true);
    EXPECT_EQ(t.c.zroot.znode->level, 0);
    EXPECT_EQ(t.c.zroot.znode->parent, nullptr);
    // The removed znode and the old root are in the old-index set.
    auto old = old_idx_list(&t.c);
    EXPECT_NE(std::find(old.begin(), old.end(), std::make_pair(root_lnum, root_offs)), old.end());
    EXPECT_NE(std::find(old.begin(), old.end(), std::make_pair(right_lnum, right_offs)), old.end());
}

TEST_F(TncEdges, CowCopiesOnceAndARepeatedPositionIsReported)
{
    mem_tree t(3);
    for (u32 i = 2; i < 12; i++) {
        ubifs_key k = ino_key(i);
        ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 40, int(i) * 8, 160), 0);
        t.model.insert({kp(k), {40, int(i) * 8, 160}});
    }
    sim_commit_start(&t.c, 300);
    ubifs_znode* old_root = t.c.zroot.znode;
    int rl = t.c.zroot.lnum, ro = t.c.zroot.offs;
    ASSERT_TRUE(ubifs_zn_cow(old_root));
    libtest::log_capture log;
    ubifs_key k = ino_key(7);
    ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 50, 0, 160), 0);
    t.model.find(kp(k))->second = {50, 0, 160};
    check_tree(t, false);
    // The path was copied: the old root is obsolete, the new one is dirty,
    // owned by no commit, and the old position was recorded once.
    EXPECT_NE(t.c.zroot.znode, old_root);
    EXPECT_TRUE(ubifs_zn_obsolete(old_root));
    EXPECT_FALSE(ubifs_zn_cow(t.c.zroot.znode));
    EXPECT_EQ(t.c.zroot.znode->cnext, nullptr);
    EXPECT_EQ(t.c.zroot.len, 0);
    auto old = old_idx_list(&t.c);
    EXPECT_EQ(std::count(old.begin(), old.end(), std::make_pair(rl, ro)), 1);
    // A second change on the same path copies nothing more.
    size_t n_old = old.size();
    ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 50, 8, 160), 0);
    t.model.find(kp(k))->second = {50, 8, 160};
    EXPECT_EQ(old_idx_list(&t.c).size(), n_old);
    EXPECT_EQ(log.text().find("old idx added twice"), std::string::npos);
    // Recording the same position again is reported and dropped.
    ASSERT_EQ(insert_old_idx(&t.c, rl, ro), 0);
    EXPECT_NE(log.text().find("old idx added twice!"), std::string::npos);
    EXPECT_EQ(old_idx_list(&t.c).size(), n_old);
    sim_commit_end(&t.c);
    check_tree(t, true);
}

TEST_F(TncEdges, ReplaceOfAStalePositionOnlyAddsDirt)
{
    mem_tree t(4);
    ubifs_key k = data_key(3, 0);
    ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 40, 0, 100), 0);
    hooks.record_dirt = true;
    ASSERT_EQ(ubifs_tnc_replace(&t.c, &k, 40, 8, 41, 0, 100), 0);
    EXPECT_EQ(hooks.dirt[41], 100);
    EXPECT_EQ(hooks.dirt[40], 0);
    ASSERT_EQ(ubifs_tnc_replace(&t.c, &k, 40, 0, 42, 0, 100), 0);
    EXPECT_EQ(hooks.dirt[40], 100);
    t.model.insert({kp(k), {42, 0, 100}});
    check_tree(t, true);
    // A range with no keys changes nothing.
    hooks.dirt.clear();
    ubifs_key from = data_key(3, 5), to = data_key(3, 9);
    ASSERT_EQ(ubifs_tnc_remove_range(&t.c, &from, &to), 0);
    EXPECT_TRUE(hooks.dirt.empty());
    check_tree(t, true);
}

TEST_F(TncEdges, AccountingErrorOfAnUpdateIsReturnedWithTheNewPosition)
{
    mem_tree t(4);
    ubifs_key k = ino_key(9);
    ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 40, 0, 160), 0);
    hooks.fail_dirt = -EIO;
    EXPECT_EQ(ubifs_tnc_add(&t.c, &k, 41, 0, 160), -EIO);
    hooks.fail_dirt = 0;
    t.model.insert({kp(k), {41, 0, 160}});
    check_tree(t, true);
}

TEST_F(TncEdges, HashedKeyAtTheEndOfTheLeftNeighbour)
{
    mem_tree t(4);
    // Bottom znodes [ino 1, K, K, K] [K, L]: a run of K split over two
    // znodes.
    ubifs_key K = dent_key(2, 500), L = dent_key(2, 600);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(insert_hashed(&t.c, K, {40, i * 8, 64}), 0);
        t.model.insert({kp(K), {40, i * 8, 64}});
    }
    ASSERT_EQ(insert_hashed(&t.c, L, {40, 64, 64}), 0);
    t.model.insert({kp(L), {40, 64, 64}});
    check_tree(t, true);
    auto bottom = bottom_znodes(&t.c);
    ASSERT_EQ(bottom.size(), 2u);
    ubifs_znode* right = bottom[1];
    ASSERT_EQ(kp(right->zbranch[0].key), kp(K));
    // Remove the right znode's K branches by position: the parent's key for
    // the right znode stays K.
    while (kp(right->zbranch[0].key) == kp(K)) {
        leaf_pos p{right->zbranch[0].lnum, right->zbranch[0].offs, right->zbranch[0].len};
        mutex_guard guard(&t.c.tnc_mutex);
        ASSERT_EQ(tnc_delete(&t.c, right, 0), 0);
        for (auto it = t.model.begin(); it != t.model.end(); ++it)
            if (it->second == p) {
                t.model.erase(it);
                break;
            }
    }
    ASSERT_EQ(kp(t.c.zroot.znode->zbranch[1].key), kp(K));
    check_tree(t, true);
    mutex_guard guard(&t.c.tnc_mutex);
    ubifs_znode* zn;
    int n;
    EXPECT_EQ(ubifs_lookup_level0(&t.c, &K, &zn, &n), 1);
    EXPECT_EQ(zn, bottom[0]);
    EXPECT_EQ(n, bottom[0]->child_cnt - 1);
    // A hashed key between the two that is in neither znode is reported
    // before the right znode's first branch.
    ubifs_key below = dent_key(2, 550);
    EXPECT_EQ(ubifs_lookup_level0(&t.c, &below, &zn, &n), 0);
    EXPECT_EQ(zn, right);
    EXPECT_EQ(n, -1);
}

}  // namespace

namespace {

using namespace orvek;
using namespace tnctest;

TEST(TncClose, AfterABrokenCommitFreesTheObsoleteAndCountsTheRest)
{
    hooks = tnc_hooks{};
    int global0 = atomic_read(&global_clean_zn_cnt);
    libtest::log_capture log;
    {
        mem_tree t(3);
        for (u32 i = 2; i < 30; i++) {
            ubifs_key k = ino_key(i);
            ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 40, int(i) * 8, 160), 0);
        }
        // A commit made everything clean, the next one listed a few dirty
        // znodes and failed while changes made copies of some of them.
        sim_commit_start(&t.c, 300);
        sim_commit_end(&t.c);
        for (u32 i : {3u, 17u}) {
            ubifs_key k = ino_key(i);
            ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 41, int(i) * 8, 160), 0);
        }
        EXPECT_GT(sim_commit_start(&t.c, 301), 0);
        for (u32 i : {4u, 5u, 29u}) {
            ubifs_key k = ino_key(i);
            ASSERT_EQ(ubifs_tnc_remove(&t.c, &k), 0);
        }
        EXPECT_GT(atomic_read(&global_clean_zn_cnt), global0);
        t.c.cmt_state = COMMIT_BROKEN;
        ubifs_tnc_close(&t.c);
        EXPECT_EQ(t.c.zroot.znode, nullptr);
        EXPECT_EQ(t.c.commit_list, nullptr);
        EXPECT_EQ(t.c.old_idx.rb_node, nullptr);
    }
    EXPECT_EQ(atomic_read(&global_clean_zn_cnt), global0);
    EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
}

}  // namespace
