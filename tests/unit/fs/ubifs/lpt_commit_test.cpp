// The LPT commit: random property churn with commits, and remounts of the
// LPT from flash that must give back every property; the whole tree moving
// when the small model's area runs short, obsolete LPT LEBs unmapped after
// the commit that frees them, a commit without changes writing nothing, and
// the big model's tree of a mkfs.ubifs image committed and read back.
#include <algorithm>
#include <map>
#include <random>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

struct mlp {
    int free, dirty, index;
};

class UbifsLptCommit : public UbifsTest {
protected:
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;
    std::map<int, mlp> model;
    int full_rewrites = 0, tgc_unmaps = 0;

    void TearDown() override
    {
        m.reset();
        UbifsTest::TearDown();
    }
    void take_model()
    {
        model.clear();
        for (const auto& lp : m->props())
            model[lp.lnum] = {lp.free, lp.dirty, (lp.flags & LPROPS_INDEX) ? 1 : 0};
    }
    // A random change to one of the first `span` main LEBs (all when 0).
    void change(std::mt19937& rng, int span = 0)
    {
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        int lnum = c->main_first + pick(0, (span ? span : c->main_lebs) - 1);
        mlp n{};
        n.index = pick(0, 3) == 0;
        n.free = IO * pick(0, LEB / IO);
        if (n.free == LEB)
            n.index = 0;
        n.dirty = 8 * pick(0, (LEB - n.free) / 8);
        ASSERT_EQ(ubifs_change_one_lp(c, lnum, n.free, n.dirty, n.index ? LPROPS_INDEX : 0,
                                      n.index ? 0 : LPROPS_INDEX, 0),
                  0);
        model[lnum] = n;
    }
    int list_len()
    {
        int n = 0;
        if (ubifs_cnode* cn = c->lpt_commit_list) {
            do {
                n++;
                cn = cn->cnext;
            } while (cn != c->lpt_commit_list);
        }
        return n;
    }
    void commit()
    {
        libtest::log_capture log;
        ASSERT_EQ(ubifs_lpt_start_commit(c), 0) << log.text();
        if (list_len() == c->pnode_cnt + c->nnode_cnt)
            full_rewrites++;
        ASSERT_EQ(ubifs_lpt_end_commit(c), 0) << log.text();
        EXPECT_EQ(c->lpt_commit_list, nullptr);
        std::vector<int> tgc;
        for (int i = 0; i < c->lpt_lebs; i++)
            if (c->ltab[i].tgc)
                tgc.push_back(i + c->lpt_first);
        ASSERT_EQ(ubifs_lpt_post_commit(c), 0) << log.text();
        for (int lnum : tgc) {
            EXPECT_EQ(ubi_is_mapped(desc, lnum), 0) << lnum;
            EXPECT_EQ(c->ltab[lnum - c->lpt_first].tgc, 0u);
            tgc_unmaps++;
        }
        EXPECT_EQ(c->dirty_pn_cnt, 0);
        EXPECT_EQ(c->dirty_nn_cnt, 0);
        EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
    }
    // Whether the lsave holds the categorised LEBs first and the first main
    // LEB in every entry after them, as the ordered fill leaves it.
    bool lsave_in_order()
    {
        int listed = c->in_a_category_cnt;
        ubifs_lprops* lp;
        list_for_each_entry(lp, &c->uncat_list, list) listed--;
        EXPECT_LT(listed, c->lsave_cnt) << "too many LEBs to tell the fills apart";
        for (int i = listed; i < c->lsave_cnt; i++)
            if (c->lsave[i] != c->main_first)
                return false;
        return true;
    }
    // The LPT read again from flash, as the next mount reads it, against
    // the model; the ltab's free space is erased on flash.
    void remount_and_check()
    {
        ubifs_lpt_free(c, 0);
        libtest::log_capture log;
        ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0) << log.text();
        for (const auto& lp : m->props()) {
            const mlp& w = model[lp.lnum];
            ASSERT_EQ(lp.free, w.free) << lp.lnum;
            ASSERT_EQ(lp.dirty, w.dirty) << lp.lnum;
            ASSERT_EQ((lp.flags & LPROPS_INDEX) ? 1 : 0, w.index) << lp.lnum;
        }
        EXPECT_EQ(dbg_check_cats(c), 0) << log.text();
        for (int i = 0; i < c->lpt_lebs; i++) {
            int lnum = i + c->lpt_first;
            auto data = leb(lnum);
            int used = LEB - c->ltab[i].free;
            ASSERT_GE(used, 0);
            for (int o = used; o < LEB; o++)
                ASSERT_EQ(data[size_t(o)], 0xFF) << lnum << ":" << o;
            EXPECT_LE(c->ltab[i].dirty, used) << lnum;
        }
        // The head is where the next writes start, on an I/O unit.
        EXPECT_EQ(c->nhead_offs % IO, 0);
        EXPECT_EQ(c->ltab[c->nhead_lnum - c->lpt_first].free, LEB - c->nhead_offs);
    }
};

TEST_F(UbifsLptCommit, ChurnCommitsAndRemountsSmallModel)
{
    start("empty.img");
    m = std::make_unique<mount_rec>(desc);
    c = &m->c;
    m->make_dflt_lpt(5, 1);
    ASSERT_FALSE(c->big_lpt);
    c->dbg->chk_gen = 1;
    c->dbg->chk_lprops = 1;
    take_model();
    std::mt19937 rng(2024);
    // Each commit takes at least one I/O unit of the LPT area: enough
    // rounds to fill both LPT LEBs several times over. The changes touch
    // only the first half of the main area, so the other half's nodes stay
    // where they were written and the area runs short.
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        int n = 1 + int(rng() % 6);
        for (int i = 0; i < n; i++)
            change(rng, round % 50 == 49 ? 0 : c->main_lebs / 2);
        commit();
        if (HasFatalFailure())
            return;
        if (round % 25 == 24) {
            remount_and_check();
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_GE(full_rewrites, 1);
    EXPECT_GE(tgc_unmaps, 1);
    remount_and_check();
}

TEST_F(UbifsLptCommit, CommitWithoutChangesWritesNothing)
{
    start("empty.img");
    m = std::make_unique<mount_rec>(desc);
    c = &m->c;
    m->make_dflt_lpt(5, 1);
    take_model();
    std::mt19937 rng(7);
    change(rng);
    commit();
    int lpt_lnum = c->lpt_lnum, lpt_offs = c->lpt_offs, ltab_offs = c->ltab_offs, nhead = c->nhead_offs;
    vwatch.record = true;
    commit();
    EXPECT_TRUE(vwatch.writes.empty());
    EXPECT_EQ(c->lpt_lnum, lpt_lnum);
    EXPECT_EQ(c->lpt_offs, lpt_offs);
    EXPECT_EQ(c->ltab_offs, ltab_offs);
    EXPECT_EQ(c->nhead_offs, nhead);
    // One change: the path to it is written, with the ltab, at the head.
    change(rng);
    commit();
    ASSERT_EQ(vwatch.writes.size(), 1u);
    EXPECT_EQ(vwatch.writes[0].offs, nhead);
    EXPECT_EQ(vwatch.writes[0].len, IO);
    EXPECT_EQ(c->ltab_offs, nhead);
    EXPECT_EQ(c->lpt_offs, nhead + c->ltab_sz + c->pnode_sz + (c->lpt_hght - 1) * c->nnode_sz);
    remount_and_check();

    // With the checks on, a commit first recounts the LPT area against the
    // ltab: wrong dirt or free space is refused.
    c->dbg->chk_lprops = 1;
    change(rng);
    struct tamper {
        int* field;
        int by;
        const char* msg;
    } tampers[] = {
        {&c->ltab[0].dirty, 8, "invalid dirty space in LEB 5"},
        {&c->ltab[0].free, -IO, "invalid free space in LEB 5"},
    };
    for (const auto& t : tampers) {
        *t.field += t.by;
        libtest::log_capture log;
        EXPECT_EQ(ubifs_lpt_start_commit(c), -EINVAL);
        EXPECT_NE(log.text().find(t.msg), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("failed at LEB 5"), std::string::npos);
        *t.field -= t.by;
    }
    commit();
    remount_and_check();
}

TEST_F(UbifsLptCommit, BigModelImageCommitsAndReadsBack)
{
    start("big_lpt.img");
    m = std::make_unique<mount_rec>(desc);
    c = &m->c;
    libtest::log_capture log;
    ASSERT_EQ(ubifs_read_superblock(c), 0) << log.text();
    ASSERT_EQ(ubifs_read_master(c), 0) << log.text();
    ASSERT_EQ(ubifs_calc_lpt_geom(c), 0) << log.text();
    ASSERT_TRUE(c->big_lpt);
    ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0) << log.text();
    c->dbg->chk_gen = 1;
    c->dbg->chk_lprops = 1;
    take_model();
    std::mt19937 rng(99);
    int scattered = 0;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 5; i++)
            change(rng);
        commit();
        if (HasFatalFailure())
            return;
        scattered += !lsave_in_order();
        if (round % 10 == 9) {
            remount_and_check();
            if (HasFatalFailure())
                return;
        }
    }
    // The general self-checks scatter the lsave in about one commit of
    // four, and the mounts above preload from it all the same.
    EXPECT_GT(scattered, 0);
    EXPECT_LT(scattered, 40);
    // Without them every commit fills it in order.
    c->dbg->chk_gen = 0;
    for (int round = 0; round < 8; round++) {
        change(rng);
        commit();
        ASSERT_TRUE(lsave_in_order()) << round;
    }
    // The lsave lists the empty LEBs first.
    std::vector<int> empties;
    for (const auto& [lnum, w] : model)
        if (w.free == LEB)
            empties.push_back(lnum);
    ASSERT_FALSE(empties.empty());
    std::vector<int> saved(c->lsave, c->lsave + std::min<size_t>(empties.size(), size_t(c->lsave_cnt)));
    std::sort(saved.begin(), saved.end());
    empties.resize(saved.size());
    EXPECT_EQ(saved, empties);
}

TEST_F(UbifsLptCommit, BigModelGarbageCollectionMovesLiveNodesOut)
{
    start("big_lpt.img");
    m = std::make_unique<mount_rec>(desc);
    c = &m->c;
    libtest::log_capture log;
    ASSERT_EQ(ubifs_read_superblock(c), 0) << log.text();
    ASSERT_EQ(ubifs_read_master(c), 0) << log.text();
    ASSERT_EQ(ubifs_calc_lpt_geom(c), 0) << log.text();
    ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0) << log.text();
    take_model();
    int first_lpt = c->nhead_lnum;
    std::mt19937 rng(5);
    // Commits move the head on; the LEB the tool wrote keeps live nodes
    // among its dirt.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 3; i++)
            change(rng);
        commit();
    }
    ASSERT_EQ(c->nhead_lnum, first_lpt);
    // Move the head to the last I/O unit of the next LEB and pretend the
    // other LPT LEBs are full: the area is short, and the post-commit step
    // collects the dirtiest LEB that is not the head.
    for (int i = 0; i < c->lpt_lebs; i++)
        ASSERT_EQ(c->ltab[i].tgc, 0u);
    int victim = first_lpt - c->lpt_first;
    ASSERT_GT(c->ltab[victim].dirty, 0);
    ASSERT_LT(c->ltab[victim].free + c->ltab[victim].dirty, LEB);
    c->nhead_lnum = c->lpt_first + (victim + 1) % c->lpt_lebs;
    c->nhead_offs = LEB - IO;
    std::vector<ubifs_lpt_lprops> saved(c->ltab, c->ltab + c->lpt_lebs);
    for (int i = 0; i < c->lpt_lebs; i++)
        if (i != victim && i + c->lpt_first != c->nhead_lnum)
            c->ltab[i] = {0, 0, 0, 0};
    c->ltab[c->nhead_lnum - c->lpt_first] = {IO, 0, 0, 0};
    // Only the victim qualifies: once its live nodes are dirty it is all
    // dirt, which counts as free space, and the area is no longer short.
    log.clear();
    EXPECT_EQ(ubifs_lpt_post_commit(c), 0) << log.text();
    EXPECT_EQ(c->ltab[victim].free + c->ltab[victim].dirty, LEB);
    EXPECT_GT(c->dirty_pn_cnt, 0);
    EXPECT_TRUE(c->lpt_dirty_flags & LPT_LTAB_DIRTY);
    // The next commit writes the live nodes at the head; the LEB after is
    // freed by the commit after that.
    for (int i = 0; i < c->lpt_lebs; i++)
        if (i != victim && i + c->lpt_first != c->nhead_lnum)
            c->ltab[i] = saved[size_t(i)];
    ASSERT_EQ(ubifs_lpt_start_commit(c), 0) << log.text();
    ASSERT_EQ(ubifs_lpt_end_commit(c), 0) << log.text();
    ASSERT_EQ(ubifs_lpt_post_commit(c), 0) << log.text();
    change(rng);
    commit();
    EXPECT_EQ(ubi_is_mapped(desc, victim + c->lpt_first), 0);
    EXPECT_EQ(c->ltab[victim].free, LEB);
    remount_and_check();
}

}  // namespace
