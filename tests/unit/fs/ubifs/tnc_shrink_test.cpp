// The shrinker of clean znodes in virtual time: the index of a mkfs.ubifs
// image (fan-out 3) is loaded, its znodes are aged, and the three ages (20,
// 5 and 0 seconds) free what they should; busy mutexes give the stop value;
// with nothing clean a commit is requested; a freed root is loaded again.
#include <orvek/shrinker.h>

#include "tnc_rig.h"
#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;
using namespace tnctest;

class TncShrink : public UbifsTest {
protected:
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;
    int total = 0;  // znodes of the whole index

    void SetUp() override
    {
        hooks = tnc_hooks{};
        hooks.fake_time = true;
        hooks.now = 1000;
        ASSERT_EQ(atomic_read(&global_clean_zn_cnt), 0);
        start("none_f3.img");
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        read_image(c);
        if (HasFatalFailure())
            return;
        total = load_all();
        ASSERT_GT(total, 20);
        spin_lock(&mounted_ubifs_list_lock);
        list_add_tail(&c->infos_list, &mounted_ubifs_list);
        spin_unlock(&mounted_ubifs_list_lock);
    }
    void TearDown() override
    {
        if (c) {
            spin_lock(&mounted_ubifs_list_lock);
            list_del_init(&c->infos_list);
            spin_unlock(&mounted_ubifs_list_lock);
            ubifs_tnc_close(c);
        }
        m.reset();
        hooks = tnc_hooks{};
        UbifsTest::TearDown();
    }
    // Loads the whole index by stepping through every bottom branch.
    int load_all()
    {
        mutex_guard guard(&c->tnc_mutex);
        ubifs_key k0 = mk(0, 0);
        ubifs_znode* zn;
        int n;
        EXPECT_GE(ubifs_lookup_level0(c, &k0, &zn, &n), 0);
        if (n < 0)
            n = 0;
        while (tnc_next(c, &zn, &n) == 0) {
        }
        std::vector<ubifs_znode*> all;
        collect(c->zroot.znode, all);
        return int(all.size());
    }
    std::vector<ubifs_znode*> cached()
    {
        std::vector<ubifs_znode*> all;
        if (c->zroot.znode)
            collect(c->zroot.znode, all);
        return all;
    }
    void age_all(long long seconds)
    {
        for (auto z : cached())
            z->last_used = hooks.now - seconds;
    }
    unsigned long scan(unsigned long nr)
    {
        shrink_control sc{};
        sc.nr_to_scan = nr;
        sc.nr_scanned = nr;
        return ubifs_shrink_scan(&ubifs_shrinker_info, &sc);
    }
};

TEST_F(TncShrink, TheThreeAges)
{
    struct tcase {
        long long used_ago;
        int age;
        bool freed;
    } cases[] = {
        {25, 20, true}, {20, 20, true}, {19, 20, false}, {10, 5, true}, {4, 5, false}, {3, 0, true}, {0, 0, true},
        // Time running backwards counts by its distance.
        {-30, 20, true},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.used_ago << "s ago, age " << tc.age);
        if (!c->zroot.znode)
            total = load_all();
        age_all(tc.used_ago);
        int contention = 0;
        int freed = shrink_tnc_trees(1000, tc.age, &contention);
        if (tc.freed) {
            // The root was old enough: the whole tree goes in one step.
            EXPECT_EQ(freed, total);
            EXPECT_EQ(c->zroot.znode, nullptr);
            EXPECT_EQ(atomic_read(&c->clean_zn_cnt), 0);
            EXPECT_EQ(atomic_read(&global_clean_zn_cnt), 0);
        } else {
            EXPECT_EQ(freed, 0);
            EXPECT_EQ(int(cached().size()), total);
        }
        EXPECT_EQ(contention, 0);
    }
    // A freed root is loaded again by the next lookup, and the loaded nodes
    // are stamped with the current time.
    ASSERT_EQ(c->zroot.znode, nullptr);
    hooks.now = 5000;
    std::vector<u8> buf(UBIFS_MAX_NODE_SZ + 8192);
    ubifs_key root_ino = ino_key(1);
    ASSERT_EQ(ubifs_tnc_lookup(c, &root_ino, buf.data()), 0);
    ASSERT_NE(c->zroot.znode, nullptr);
    EXPECT_EQ(c->zroot.znode->last_used, 5000);
    EXPECT_GT(atomic_read(&c->clean_zn_cnt), 1);
}

TEST_F(TncShrink, OldSubtreesGoFirstAndTheScanTriesEachAge)
{
    // Everything was used 3 seconds ago: ages 20 and 5 free nothing, the
    // scan's last attempt (age 0) frees from the root.
    age_all(3);
    int contention = 0;
    EXPECT_EQ(shrink_tnc_trees(10, 20, &contention), 0);
    EXPECT_EQ(shrink_tnc_trees(10, 5, &contention), 0);
    EXPECT_EQ(scan(10), (unsigned long)total);
    EXPECT_EQ(c->zroot.znode, nullptr);

    // Fresh znodes but one old child of the root: its subtree alone goes at
    // age 20; the walk goes on after it.
    total = load_all();
    age_all(0);
    ubifs_znode* root = c->zroot.znode;
    ASSERT_GE(root->child_cnt, 2);
    std::vector<ubifs_znode*> sub0, sub1;
    collect(root->zbranch[0].znode, sub0);
    collect(root->zbranch[root->child_cnt - 1].znode, sub1);
    root->zbranch[0].znode->last_used = hooks.now - 30;
    root->zbranch[root->child_cnt - 1].znode->last_used = hooks.now - 30;
    EXPECT_EQ(shrink_tnc_trees(1000, 20, &contention), int(sub0.size() + sub1.size()));
    ASSERT_EQ(c->zroot.znode, root);
    EXPECT_EQ(root->zbranch[0].znode, nullptr);
    EXPECT_EQ(root->zbranch[root->child_cnt - 1].znode, nullptr);
    EXPECT_EQ(int(cached().size()), total - int(sub0.size() + sub1.size()));
    EXPECT_EQ(atomic_read(&c->clean_zn_cnt), int(cached().size()));
    // A dirty path is never freed, whatever its age.
    ubifs_key k = ino_key(1);
    ASSERT_EQ(ubifs_tnc_add(c, &k, c->main_first, 0, 160), 0);
    age_all(100);
    int dirty = atomic_read(&c->dirty_zn_cnt);
    ASSERT_GT(dirty, 0);
    scan(1000);
    EXPECT_EQ(int(cached().size()), dirty);
    EXPECT_EQ(atomic_read(&c->clean_zn_cnt), 0);
}

TEST_F(TncShrink, BusyMountsGiveTheStopValue)
{
    age_all(100);
    EXPECT_EQ(ubifs_shrink_count(&ubifs_shrinker_info, nullptr), (unsigned long)total);
    {
        mutex_guard busy(&c->tnc_mutex);
        EXPECT_EQ(scan(10), SHRINK_STOP);
    }
    {
        mutex_guard busy(&c->umount_mutex);
        EXPECT_EQ(scan(10), SHRINK_STOP);
    }
    EXPECT_EQ(int(cached().size()), total);
    // A znode on the commit list is not freed and counts as contention.
    ubifs_znode* root = c->zroot.znode;
    root->cnext = root;
    int contention = 0;
    int freed = shrink_tnc_trees(1000, 0, &contention);
    EXPECT_EQ(contention, 1);
    EXPECT_EQ(c->zroot.znode, root);
    EXPECT_EQ(freed, total - 1);
    root->cnext = nullptr;
    // The count while the counter is momentarily negative.
    atomic_add(-100, &global_clean_zn_cnt);
    EXPECT_EQ(ubifs_shrink_count(&ubifs_shrinker_info, nullptr), 1ul);
    atomic_add(100, &global_clean_zn_cnt);
}

TEST_F(TncShrink, NothingCleanAsksAMountToCommit)
{
    // Drop the image's clean tree; a second mount holds only dirty znodes.
    age_all(100);
    int contention = 0;
    shrink_tnc_trees(1000, 0, &contention);
    ASSERT_EQ(atomic_read(&global_clean_zn_cnt), 0);
    mem_tree t(4);
    spin_lock(&mounted_ubifs_list_lock);
    list_add_tail(&t.c.infos_list, &mounted_ubifs_list);
    spin_unlock(&mounted_ubifs_list_lock);
    struct tcase {
        const char* what;
        int cmt_state;
        bool ro;
        unsigned long want;
        int state_after;
    } cases[] = {
        {"idle: a background commit is requested", COMMIT_IDLE, false, SHRINK_STOP, COMMIT_BG_WANTED},
        {"a commit under way", COMMIT_BG_RUNNING, false, SHRINK_STOP, COMMIT_BG_RUNNING},
        {"a broken commit", COMMIT_BROKEN, false, 0, COMMIT_BROKEN},
        {"read-only after an error", COMMIT_IDLE, true, 0, COMMIT_IDLE},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        t.c.cmt_state = tc.cmt_state;
        t.c.ro_error = tc.ro;
        EXPECT_EQ(scan(10), tc.want);
        EXPECT_EQ(t.c.cmt_state, tc.state_after);
    }
    t.c.cmt_state = COMMIT_IDLE;
    t.c.ro_error = 0;
    spin_lock(&mounted_ubifs_list_lock);
    list_del_init(&t.c.infos_list);
    spin_unlock(&mounted_ubifs_list_lock);
    // No mount with dirty znodes: nothing to do.
    EXPECT_EQ(scan(10), 0ul);
}

}  // namespace
