// The commit on mounted mkfs.ubifs images: the state each request leaves,
// running and waiting, the background thread, a failed commit leaving the
// file system broken, random changes committed and read back from flash
// after a remount (new index LEBs and the gap method), and a cut at every
// flash write of a commit.
#include <random>

#include <orvek/kthread.h>
#include <orvek/sched/core.h>

#include "cmt_rig.h"

// The random byte the index commit's self-check draws, forced by the tests.
extern "C" orvek::u8 __real__ZN5orvek13get_random_u8Ev();
namespace cmttest {
int forced_random = -1;
}
extern "C" orvek::u8 __wrap__ZN5orvek13get_random_u8Ev()
{
    if (cmttest::forced_random >= 0)
        return orvek::u8(cmttest::forced_random);
    return __real__ZN5orvek13get_random_u8Ev();
}

namespace {

using namespace orvek;
using namespace cmttest;

TEST(UbifsCommitState, RequestsTable)
{
    enum op { REQUIRED, BG_REQUEST, GC_SHOULD };
    struct row {
        int op, from, to, result;
    } rows[] = {
        {REQUIRED, COMMIT_IDLE, COMMIT_NEEDED, 0},
        {REQUIRED, COMMIT_BG_WANTED, COMMIT_NEEDED, 0},
        {REQUIRED, COMMIT_NEEDED, COMMIT_NEEDED, 0},
        {REQUIRED, COMMIT_BG_RUNNING, COMMIT_FG_RUNNING, 0},
        {REQUIRED, COMMIT_FG_RUNNING, COMMIT_FG_RUNNING, 0},
        {REQUIRED, COMMIT_BROKEN, COMMIT_BROKEN, 0},
        {BG_REQUEST, COMMIT_IDLE, COMMIT_BG_WANTED, 0},
        {BG_REQUEST, COMMIT_BG_WANTED, COMMIT_BG_WANTED, 0},
        {BG_REQUEST, COMMIT_NEEDED, COMMIT_NEEDED, 0},
        {BG_REQUEST, COMMIT_BG_RUNNING, COMMIT_BG_RUNNING, 0},
        {BG_REQUEST, COMMIT_FG_RUNNING, COMMIT_FG_RUNNING, 0},
        {BG_REQUEST, COMMIT_BROKEN, COMMIT_BROKEN, 0},
        {GC_SHOULD, COMMIT_IDLE, COMMIT_IDLE, 0},
        {GC_SHOULD, COMMIT_BG_WANTED, COMMIT_NEEDED, 1},
        {GC_SHOULD, COMMIT_NEEDED, COMMIT_NEEDED, 1},
        {GC_SHOULD, COMMIT_BG_RUNNING, COMMIT_BG_RUNNING, 0},
        {GC_SHOULD, COMMIT_FG_RUNNING, COMMIT_FG_RUNNING, 0},
        {GC_SHOULD, COMMIT_BROKEN, COMMIT_BROKEN, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "op " << r.op << " from " << r.from);
        ubifs_info c{};
        c.cmt_state = r.from;
        int result = 0;
        switch (r.op) {
        case REQUIRED:
            ubifs_commit_required(&c);
            break;
        case BG_REQUEST:
            ubifs_request_bg_commit(&c);
            break;
        default:
            result = ubifs_gc_should_commit(&c);
        }
        EXPECT_EQ(c.cmt_state, r.to);
        EXPECT_EQ(result, r.result);
        // A read-only mount has no thread: nobody is woken.
        EXPECT_EQ(c.need_bgt, 0);
    }
}

TEST(UbifsCommitState, BackgroundRequestWakesTheThreadOnce)
{
    ubifs_info c{};
    int wakes = 0;
    task_struct* t = test_support::spawn_kthread(
        [&] {
            while (!kthread_should_stop()) {
                set_current_state(TASK_INTERRUPTIBLE);
                if (c.need_bgt) {
                    wakes++;
                    c.need_bgt = 0;
                }
                if (!kthread_should_stop())
                    schedule();
                __set_current_state(TASK_RUNNING);
            }
        },
        "bgt-probe", true);
    ASSERT_NE(t, nullptr);
    schedule_timeout_uninterruptible(2);
    c.bgt = t;
    ubifs_request_bg_commit(&c);
    EXPECT_EQ(c.need_bgt, 1);
    // A second request before the thread ran wakes nothing more.
    ubifs_request_bg_commit(&c);
    schedule_timeout_uninterruptible(2);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(c.cmt_state, COMMIT_BG_WANTED);
    kthread_stop(t);
}

class UbifsCommit : public CommitTest {};

TEST_F(UbifsCommit, NothingDirtyWritesNothingAndKeepsTheNumber)
{
    mount_image("default.img");
    // The mount took the index head and gc_lnum: that much is committed.
    ASSERT_EQ(commit(), 0);
    unsigned long long no = c->cmt_no;
    vwatch.record = true;
    ASSERT_EQ(ubifs_run_commit(c), 0);
    EXPECT_EQ(c->cmt_no, no);
    EXPECT_TRUE(vwatch.writes.empty());
    EXPECT_EQ(c->cmt_state, COMMIT_IDLE);

    // While mounting a commit runs anyway and writes a new master node.
    c->mounting = 1;
    ASSERT_EQ(ubifs_run_commit(c), 0);
    c->mounting = 0;
    EXPECT_EQ(c->cmt_no, no + 1);
    EXPECT_FALSE(vwatch.writes.empty());
    remount();
    EXPECT_EQ(c->cmt_no, no + 1);
}

TEST_F(UbifsCommit, FailureIsBrokenForEver)
{
    mount_image("default.img");
    write(1000, 0, 100, 1);
    c->ro_error = 1;
    {
        libtest::log_capture log;
        EXPECT_EQ(ubifs_run_commit(c), -EROFS);
        EXPECT_NE(log.text().find("commit failed, error -30"), std::string::npos) << log.text();
    }
    EXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
    {
        libtest::log_capture log;
        EXPECT_EQ(ubifs_run_commit(c), -EROFS);
        EXPECT_EQ(log.text().find("commit failed"), std::string::npos);
    }
    // No request brings a commit back.
    ubifs_request_bg_commit(c);
    ubifs_commit_required(c);
    EXPECT_EQ(ubifs_gc_should_commit(c), 0);
    EXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
}

TEST_F(UbifsCommit, AWriteErrorBreaksTheCommitAndTheFlashKeepsThePreviousAndTheJournal)
{
    mount_image("default.img");
    write(1000, 0, 3000, 1);
    ASSERT_EQ(commit(), 0);
    auto committed = data;
    write(1000, 1, 3000, 2);
    // The journal is on flash whole: the commit's first write is its
    // commit-start node, and it fails.
    mm.sync_wbufs();
    vwatch.fail_at = 0;
    {
        libtest::log_capture log;
        EXPECT_EQ(ubifs_run_commit(c), -EIO);
    }
    EXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
    EXPECT_TRUE(c->ro_error);
    vwatch.fail_at = -1;
    // The previous commit and the journal after it.
    remount();
    check_data(data);
    EXPECT_EQ(data.size(), committed.size() + 1);
}

TEST_F(UbifsCommit, NoLebForTheIndexReportsTheSpaceBeforeFailing)
{
    mount_image("none_f3.img");
    // More index nodes than the index head LEB holds.
    for (unsigned b = 0; b < 3000; b++) {
        write(1000 + b % 4, b, 8, u8(b));
        if (HasFatalFailure())
            return;
    }
    // Every empty LEB is in use: no new index LEB, no gap to fill.
    std::vector<int> empties;
    for (const auto& lp : m()->props())
        if (lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN))
            empties.push_back(lp.lnum);
    for (int lnum : empties)
        ASSERT_EQ(ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
    libtest::log_capture log;
    EXPECT_EQ(ubifs_run_commit(c), -ENOSPC);
    std::string text = log.text();
    size_t warn = text.find("out of space");
    ASSERT_NE(warn, std::string::npos) << text;
    EXPECT_NE(text.find("Budgeting info", warn), std::string::npos) << text;
    EXPECT_NE(text.find("start dumping LEB properties", warn), std::string::npos) << text;
}

TEST_F(UbifsCommit, WaitersSleepUntilTheRunningCommitEnds)
{
    mount_image("default.img");
    write(1000, 0, 500, 3);
    unsigned long long no = c->cmt_no;
    // While a commit writes, another task requires one and a third runs
    // one: both wait for the running commit and no second commit starts.
    std::vector<int> results;
    bool spawned = false;
    vwatch.on_write = [&](int) {
        if (spawned)
            return;
        spawned = true;
        ubifs_commit_required(c);
        EXPECT_EQ(c->cmt_state, COMMIT_FG_RUNNING);
        for (int i = 0; i < 2; i++)
            test_support::spawn_kthread([&] { results.push_back(ubifs_run_commit(c)); }, "waiter", false);
        schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(results.empty()) << "a waiter returned while the commit ran";
    };
    // The thread's commit: a background commit that nobody waits for.
    c->cmt_state = COMMIT_BG_WANTED;
    snprintf(c->bgt_name, sizeof(c->bgt_name), "ubifs_bgt%d_%d", c->vi.ubi_num, c->vi.vol_id);
    c->bgt = kthread_create(ubifs_bg_thread, c, "%s", c->bgt_name);
    ASSERT_FALSE(IS_ERR(c->bgt));
    {
        libtest::log_capture log;
        c->need_bgt = 1;
        wake_up_process(c->bgt);
        for (int i = 0; i < 100 && (c->cmt_state != COMMIT_IDLE || results.size() < 2); i++)
            schedule_timeout_uninterruptible(1);
        kthread_stop(c->bgt);
        c->bgt = nullptr;
        EXPECT_NE(log.text().find("background thread \"ubifs_bgt"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("stops"), std::string::npos);
    }
    vwatch.on_write = nullptr;
    EXPECT_TRUE(spawned);
    EXPECT_EQ(c->cmt_state, COMMIT_IDLE);
    EXPECT_EQ(c->cmt_no, no + 1);
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
}

// Random writes, overwrites and removals with commits between them; after
// every commit the volume is mounted afresh and the index read from flash
// must give every block of the model, and the LEB properties must agree.
struct model_case {
    const char* image;
    bool chk_index;  // the self-check's gap method one commit in eight
    bool force_gap;  // the gap method at every commit
};

class UbifsCommitModel : public UbifsCommit, public testing::WithParamInterface<model_case> {};

TEST_P(UbifsCommitModel, EveryKeyFindsItsNodeAfterARemount)
{
    const model_case& mc = GetParam();
    mount_image(mc.image);
    std::mt19937 rng(17);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int gap_changes = 0;
    // Enough rounds for the index to outgrow its head LEB and leave dirty
    // index LEBs behind for the gap method.
    int rounds = mc.chk_index || mc.force_gap ? 30 : 8;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        c->dbg->chk_index = mc.chk_index || mc.force_gap;
        if (mc.force_gap)
            forced_random = 0;
        for (int i = 0; i < 60; i++) {
            unsigned long inum = 1000 + unsigned(pick(0, 5));
            unsigned block = unsigned(pick(0, 40));
            if (pick(0, 4) == 0 && data.count({inum, block}))
                remove(inum, block);
            else
                write(inum, block, pick(1, 4096), u8(pick(0, 255)));
            if (HasFatalFailure())
                return;
        }
        vwatch = volume_watch{};
        vwatch.record = true;
        ASSERT_EQ(commit(), 0);
        for (auto& w : vwatch.writes)
            if (w.offs == -1 && w.lnum >= c->main_first)
                gap_changes++;
        vwatch = volume_watch{};
        forced_random = -1;
        check_lprops();
        remount();
        check_data(data);
        check_lprops();
        if (HasFatalFailure())
            return;
    }
    if (mc.force_gap) {
        EXPECT_GT(gap_changes, 0) << "no index LEB was filled in its gaps";
    }
}

INSTANTIATE_TEST_SUITE_P(Images, UbifsCommitModel,
                         testing::Values(model_case{"none_f3.img", false, false}, model_case{"default.img", false, false},
                                         model_case{"none_f3.img", false, true},
                                         model_case{"zlib_f4.img", true, false}));

TEST_F(UbifsCommit, ACutAtEveryWriteOfACommitLeavesThePreviousOneAndTheJournal)
{
    for (int cut = 0;; cut++) {
        SCOPED_TRACE(cut);
        mm.drop();
        data.clear();
        mount_image("none_f3.img");
        for (unsigned b = 0; b < 30; b++)
            write(1000 + b % 3, b, 2000, u8(b));
        ASSERT_EQ(commit(), 0);
        auto first = data;
        for (unsigned b = 0; b < 30; b += 2)
            write(1000 + b % 3, b, 1000, u8(b + 100));
        remove(1001, 1);
        // The journal reaches the flash whole before the commit: a node cut
        // in half at the end of a bud is the recovery's part.
        mm.sync_wbufs();
        vwatch = volume_watch{};
        vwatch.fail_at = cut;
        int cut_lnum = -1;
        vwatch.on_write = [&](int lnum) {
            if (vwatch.seen == cut)
                cut_lnum = lnum;
        };
        int err;
        {
            libtest::log_capture log;
            err = ubifs_run_commit(c);
        }
        bool cut_hit = vwatch.seen > cut;
        vwatch = volume_watch{};
        // A cut between the two master nodes leaves the new one in the first
        // copy only: choosing between them is the recovery's part.
        if (cut_hit && cut_lnum == UBIFS_MST_LNUM + 1)
            continue;
        remount();
        if (cut_hit) {
            // The previous commit and the journal after it: the rewritten
            // blocks come back from their buds; the removal was never
            // journalled, so the committed block stays.
            EXPECT_NE(err, 0);
            auto want = data;
            want[{1001, 1}] = first.at({1001, 1});
            check_data(want);
        } else {
            ASSERT_EQ(err, 0);
            check_data(data);
            break;
        }
        if (HasFatalFailure())
            return;
        ASSERT_LT(cut, 200);
    }
}

}  // namespace
