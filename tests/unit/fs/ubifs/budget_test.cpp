// Space budgeting on a new file system's LEB properties (40 LEBs, fan-out
// 8): the growths of requests, the index's LEB floor, the reserved pool and
// who may use it, the no-space state and its release, and the reported
// free space.
#include <orvek/capability_abi.h>

#include "support/as_caller.h"
#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;
using test_support::as_caller;
using test_support::CAP;

class UbifsBudget : public UbifsTest {
protected:
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;

    void SetUp() override
    {
        start("empty.img");
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        c->fanout = 8;
        ubifs_init_node_sizes(c);
        m->make_dflt_lpt(5, 1);
        c->main_bytes = (long long)c->main_lebs * c->leb_size;
        c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ;
        c->bi.inode_budget = UBIFS_INO_NODE_SZ;
        c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
        c->bi.old_idx_sz = 48;
        c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
        c->rp_uid = 500;
        c->rp_gid = 600;
        // The journal heads garbage collection writes through, and the spare
        // LEB it keeps: the last, which the new file system leaves unmapped.
        m->make_jheads();
        c->gc_lnum = c->leb_cnt - 1;
    }
    void TearDown() override
    {
        m.reset();
        UbifsTest::TearDown();
    }
    long long left() { return ubifs_calc_available(c, ubifs_calc_min_idx_lebs(c)); }
};

TEST_F(UbifsBudget, GrowthsAndTheIndexFloor)
{
    // 28 + 8 x 20 bytes, rounded up to 8.
    EXPECT_EQ(c->max_idx_node_sz, 192);
    EXPECT_EQ(c->idx_leb_size, LEB - 192);
    // An empty index still gets two LEBs.
    EXPECT_EQ(c->bi.min_idx_lebs, 2);
    // The space kept back: the index's LEBs, one per journal head and two.
    long long want = c->main_bytes - c->lst.total_used - 7LL * LEB - c->lst.total_dead - c->lst.total_dark;
    EXPECT_EQ(ubifs_calc_available(c, 2), want);
    EXPECT_EQ(ubifs_calc_available(c, c->main_lebs), 0);

    budget_req none{};
    EXPECT_EQ(ubifs_budget_space(c, &none), 0);
    EXPECT_EQ(c->bi.data_growth, 0);
    EXPECT_EQ(c->bi.idx_growth, 0);

    budget_req ino{};
    ino.new_ino_flag = 1;
    ino.new_ino_d = 24;
    ASSERT_EQ(ubifs_budget_space(c, &ino), 0);
    EXPECT_EQ(ino.data_growth, 184);
    EXPECT_EQ(ino.idx_growth, 192);
    EXPECT_EQ(c->bi.data_growth, 184);
    EXPECT_EQ(c->bi.idx_growth, 192);

    struct rcase {
        unsigned new_page, dirtied_page, new_dent, mod_dent, new_ino, dirtied_ino, new_ino_d, dirtied_ino_d;
        int data, dd, idx;
    } cases[] = {
        {1, 0, 0, 0, 0, 0, 0, 0, 4144, 0, 192},
        {0, 1, 0, 0, 0, 0, 0, 0, 0, 4144, 0},
        {0, 0, 1, 1, 1, 2, 0, 16, 312 + 160, 312 + 320 + 16, 384},
        {0, 0, 0, 0, 0, 4, 0, 4 * 4096, 0, 640 + 4 * 4096, 0},
    };
    for (const auto& rc : cases) {
        budget_req r{};
        r.new_page_flag = rc.new_page;
        r.dirtied_page_flag = rc.dirtied_page;
        r.new_dent_flag = rc.new_dent;
        r.mod_dent_flag = rc.mod_dent;
        r.new_ino_flag = rc.new_ino;
        r.dirtied_ino = rc.dirtied_ino;
        r.new_ino_d = rc.new_ino_d;
        r.dirtied_ino_d = rc.dirtied_ino_d;
        long long data0 = c->bi.data_growth, dd0 = c->bi.dd_growth, idx0 = c->bi.idx_growth;
        ASSERT_EQ(ubifs_budget_space(c, &r), 0);
        EXPECT_EQ(r.data_growth, rc.data);
        EXPECT_EQ(r.dd_growth, rc.dd);
        EXPECT_EQ(r.idx_growth, rc.idx);
        EXPECT_EQ(c->bi.data_growth - data0, rc.data);
        EXPECT_EQ(c->bi.dd_growth - dd0, rc.dd);
        EXPECT_EQ(c->bi.idx_growth - idx0, rc.idx);
        // A release that recomputes gives back the same amounts; the index
        // growth becomes uncommitted.
        budget_req again = r;
        again.recalc_growth = 1;
        again.idx_growth = again.data_growth = again.dd_growth = -1;
        long long unc0 = c->bi.uncommitted_idx;
        ubifs_release_budget(c, &again);
        EXPECT_EQ(again.data_growth, rc.data);
        EXPECT_EQ(again.dd_growth, rc.dd);
        EXPECT_EQ(again.idx_growth, rc.idx);
        EXPECT_EQ(c->bi.data_growth, data0);
        EXPECT_EQ(c->bi.dd_growth, dd0);
        EXPECT_EQ(c->bi.idx_growth, idx0);
        EXPECT_EQ(c->bi.uncommitted_idx - unc0, rc.idx);
    }
    ubifs_release_budget(c, &ino);
    EXPECT_EQ(c->bi.data_growth, 0);
    EXPECT_EQ(c->bi.min_idx_lebs, ubifs_calc_min_idx_lebs(c));

    // Index growth beyond one LEB's worth three times over needs a LEB more.
    c->bi.uncommitted_idx = c->idx_leb_size / 3 + 8;
    EXPECT_EQ(ubifs_calc_min_idx_lebs(c), 3);
    c->bi.uncommitted_idx = 0;
}

TEST_F(UbifsBudget, ReservedPoolAndWhoMayUseIt)
{
    budget_req r{};
    r.new_ino_flag = 1;
    // After this request exactly the reserved pool would be left.
    c->rp_size = left() - 160;
    struct who {
        u32 uid, gid;
        u64 caps;
        std::vector<u32> groups;
        bool served;
    } callers[] = {
        {1000, 1000, 0, {}, false},
        {500, 1000, 0, {}, true},
        {1000, 600, 0, {}, true},
        {1000, 1000, 0, {600}, true},
        {1000, 1000, CAP(CAP_SYS_RESOURCE), {}, true},
        {0, 0, CAP(CAP_SYS_ADMIN), {}, false},
    };
    for (const auto& w : callers) {
        SCOPED_TRACE(w.uid);
        budget_req x = r;
        int err;
        {
            std::initializer_list<kgid_t> none{};
            as_caller as(w.uid, w.gid, w.caps, w.groups.empty() ? none : std::initializer_list<kgid_t>{w.groups[0]});
            err = ubifs_budget_space(c, &x);
        }
        EXPECT_EQ(err, w.served ? 0 : -ENOSPC);
        if (!err)
            ubifs_release_budget(c, &x);
        EXPECT_EQ(c->bi.data_growth, 0);
        c->bi.nospace = c->bi.nospace_rp = 0;
    }
    // One byte group more and an ordinary user is served too.
    c->rp_size -= 8;
    {
        as_caller as(1000, 1000, 0);
        budget_req x = r;
        EXPECT_EQ(ubifs_budget_space(c, &x), 0);
        ubifs_release_budget(c, &x);
    }
}

TEST_F(UbifsBudget, NoSpaceStateUntilSomethingIsReleased)
{
    as_caller as(1000, 1000, 0);
    // Take all but 4096 bytes in one budget of dirtied inodes.
    c->rp_size = 0;
    budget_req big{};
    big.dirtied_page_flag = 1;
    ASSERT_EQ(ubifs_budget_space(c, &big), 0);
    long long rest = left() - c->bi.data_growth - c->bi.dd_growth;
    c->bi.dd_growth += rest - 4096;
    budget_req page{};
    page.new_page_flag = 1;
    EXPECT_EQ(ubifs_budget_space(c, &page), -ENOSPC);
    EXPECT_TRUE(c->bi.nospace);
    // With no reserved pool the pool's users are out of space as well.
    EXPECT_TRUE(c->bi.nospace_rp);
    budget_req small{};
    small.new_ino_flag = 1;
    EXPECT_EQ(ubifs_budget_space(c, &small), -ENOSPC);
    // A request that fails at once without trying to make space.
    budget_req nr{};
    nr.new_page_flag = 1;
    nr.no_retry = 1;
    c->bi.nospace = 0;
    EXPECT_EQ(ubifs_budget_space(c, &nr), -ENOSPC);
    EXPECT_FALSE(c->bi.nospace);
    c->bi.nospace = 1;
    // Releasing any budget clears the state: the small request fits.
    c->bi.dd_growth -= rest - 4096;
    ubifs_release_budget(c, &big);
    EXPECT_FALSE(c->bi.nospace);
    EXPECT_EQ(ubifs_budget_space(c, &small), 0);
    ubifs_release_budget(c, &small);
}

TEST_F(UbifsBudget, ReportedFreeSpace)
{
    ubifs_info f{};
    f.fanout = 8;
    f.max_idx_node_sz = 240;
    EXPECT_EQ(ubifs_reported_space(&f, 1000000), 1000000LL * 4096 / (4144 + 240));
    f.fanout = 3;
    EXPECT_EQ(ubifs_reported_space(&f, 1000000), 1000000LL * 4096 / (4144 + 720));

    // statfs's figure: what is available plus the dark space of the LEBs
    // the index does not need, less what is granted, in file data bytes.
    long long avail = left();
    int lebs = c->lst.empty_lebs + c->freeable_cnt - c->lst.taken_empty_lebs - (2 - c->lst.idx_lebs);
    long long want = ubifs_reported_space(c, avail + (long long)lebs * (c->dark_wm - c->leb_overhead));
    EXPECT_EQ(ubifs_get_free_space(c), want);
    budget_req r{};
    r.new_page_flag = 1;
    ASSERT_EQ(ubifs_budget_space(c, &r), 0);
    EXPECT_EQ(ubifs_get_free_space(c),
              ubifs_reported_space(c, avail + (long long)lebs * (c->dark_wm - c->leb_overhead) - 4144));
    ubifs_release_budget(c, &r);
}

}  // namespace
