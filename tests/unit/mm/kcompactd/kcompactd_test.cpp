// kcompactd as a kernel thread over virtual time: while the node's
// fragmentation score is above the high mark it compacts on its own every
// 500 ms; with proactiveness 0 it sleeps until woken.
#include <vector>

#include <orvek/compaction.h>
#include <orvek/kthread.h>
#include <orvek/page_alloc.h>
#include <orvek/sysctl.h>
#include <orvek/vmstat.h>

#include "compaction_internal.h"
#include "kernel/task/task_support.h"

namespace {

const orvek::gfp_t HOLD = (orvek::GFP_KERNEL | orvek::__GFP_MOVABLE | orvek::__GFP_NOWARN) & ~orvek::__GFP_RECLAIM;

unsigned long daemon_scans()
{
    return orvek::vm_event_states.event[orvek::KCOMPACTD_MIGRATE_SCANNED] +
           orvek::vm_event_states.event[orvek::KCOMPACTD_FREE_SCANNED];
}

class Kcompactd : public task_test::TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        if (!orvek::kthreadd_task) {
            int nr = orvek::kernel_thread(orvek::kthreadd, nullptr, "kthreadd", CLONE_FS | CLONE_FILES);
            ASSERT_GT(nr, 1);
            orvek::kthreadd_task = orvek::find_task_by_vpid(nr);
            run_until_idle();
        }
        saved_proactiveness = orvek::sysctl_compaction_proactiveness;
        orvek::init_waitqueue_head(&orvek::kcompactd_nodes[0].kcompactd_wait);
    }
    void TearDown() override
    {
        orvek::sysctl_compaction_proactiveness = saved_proactiveness;
        for (auto& [pg, order] : held)
            orvek::__free_pages(pg, order);
        held.clear();
        TaskTest::TearDown();
    }
    // Only single pages stay free: every block of order 10 or more is held,
    // and one pageblock is freed every other page.
    void fragment()
    {
        orvek::drain_local_pages(nullptr);
        for (unsigned order : {orvek::MAX_ORDER, orvek::MAX_ORDER - 1})
            while (orvek::page* pg = orvek::alloc_pages(HOLD, order))
                held.push_back({pg, order});
        ASSERT_FALSE(held.empty());
        auto [blk, order] = held.back();
        held.pop_back();
        orvek::split_page(blk, order);
        for (unsigned long i = 0; i < (1ul << order); ++i) {
            if (i & 1)
                orvek::__free_pages(blk + i, 0);
            else
                held.push_back({blk + i, 0});
        }
        orvek::drain_local_pages(nullptr);
    }
    void start()
    {
        run_in_thread([] { ASSERT_EQ(orvek::kcompactd_run(0), 0); });
        ASSERT_NE(orvek::kcompactd_nodes[0].kcompactd_task, nullptr);
        run_until_idle();
    }
    void stop()
    {
        run_in_thread([] { orvek::kcompactd_stop(0); });
        EXPECT_EQ(orvek::kcompactd_nodes[0].kcompactd_task, nullptr);
    }

    int saved_proactiveness = 0;
    std::vector<std::pair<orvek::page*, unsigned>> held;
};

TEST_F(Kcompactd, CompactsProactivelyEvery500MsAboveTheHighMark)
{
    orvek::sysctl_compaction_proactiveness = 100;  // marks 5 and 15
    fragment();
    ASSERT_GT(orvek::fragmentation_score_node(&orvek::contig_page_data), orvek::fragmentation_score_wmark(false));
    start();
    unsigned long before = daemon_scans();
    run_ticks(orvek::HZ / 2 - 1);
    EXPECT_EQ(daemon_scans(), before) << "no round before 500 ms";
    // The sleep began part-way through a tick, and its timer runs at the
    // first tick after it expired.
    run_ticks(2);
    EXPECT_GT(daemon_scans(), before) << "a proactive round at 500 ms";
    stop();
}

TEST_F(Kcompactd, WithoutProactivenessItSleepsUntilTheSysctlTurnsItOn)
{
    orvek::sysctl_compaction_proactiveness = 0;
    fragment();
    start();
    unsigned long before = daemon_scans();
    unsigned long wakes = orvek::vm_event_states.event[orvek::KCOMPACTD_WAKE];
    run_ticks(3 * orvek::HZ);
    EXPECT_EQ(daemon_scans(), before);
    EXPECT_EQ(orvek::vm_event_states.event[orvek::KCOMPACTD_WAKE], wakes);

    // Turning proactiveness on wakes the thread for one round at once.
    int min = 0, max = 100;
    orvek::ctl_table table = {.procname = "compaction_proactiveness",
        .data = &orvek::sysctl_compaction_proactiveness, .maxlen = sizeof(int), .mode = 0644,
        .proc_handler = orvek::compaction_proactiveness_sysctl_handler, .extra1 = &min, .extra2 = &max};
    char text[] = "100\n";
    size_t len = 4;
    loff_t pos = 0;
    EXPECT_EQ(orvek::compaction_proactiveness_sysctl_handler(&table, 1, text, &len, &pos), 0);
    EXPECT_EQ(orvek::sysctl_compaction_proactiveness, 100);
    run_until_idle();
    EXPECT_GT(daemon_scans(), before);
    EXPECT_FALSE(orvek::kcompactd_nodes[0].proactive_trigger);
    stop();
}

}  // namespace
