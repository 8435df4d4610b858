// kswapd and direct reclaim on a small board booted through its initcalls
// (kswapd and kcompactd running), with virtual time: an allocation below
// the low watermark wakes kswapd, which reclaims clean page-cache folios up
// to the high watermark and sleeps; a balanced node is not woken; requests
// for orders 3 and 0 make one order-3 run that falls back to order 0; after
// 16 runs that freed nothing kswapd stays asleep until some reclaim pass
// frees memory; a reclaimer below half the min reserve is held back, at
// most a second without file-system access, else until kswapd restores it.
#include <vector>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/host/platform.h>
#include <orvek/kthread.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/swap.h>
#include <orvek/timer.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>

#include "compaction_internal.h"
#include "fs/walkfs.h"
#include "lib/workqueue_boot.h"
#include "vmscan_internal.h"

// Little RAM beside the test image, so that the watermarks are reached
// quickly.
ORVEK_HOST_RAM_BEYOND_IMAGE(20u << 20)

namespace {

using namespace orvek;

// Pages held by the test: no reclaim, no kswapd wake-up.
const gfp_t HOLD = (GFP_KERNEL & ~__GFP_RECLAIM) | __GFP_NOWARN;

pglist_data* node() { return &contig_page_data; }
zone* normal() { return &contig_page_data.zones[ZONE_NORMAL]; }
unsigned long free_pages() { return zone_page_state(normal(), NR_FREE_PAGES); }
unsigned long events(vm_event_item item)
{
    unsigned long all[NR_VM_EVENT_ITEMS];
    all_vm_events(all);
    return all[item];
}
bool kswapd_asleep() { return node()->kswapd && READ_ONCE(node()->kswapd->state) != TASK_RUNNING; }

const address_space_operations plain_aops = {};

class Kswapd : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    inode* ino = nullptr;
    address_space* mapping = nullptr;
    unsigned long next_index = 0;
    std::vector<page*> held;

    void SetUp() override
    {
        ASSERT_NE(node()->kswapd, nullptr) << "started at boot";
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        ino = new_inode(mnt->mnt_sb);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        set_nlink(ino, 1);
        mapping = ino->i_mapping;
        mapping->ops = &plain_aops;
        node()->kswapd_failures = 0;
        settle();
    }
    void TearDown() override
    {
        release_held();
        if (!node()->kswapd)
            kswapd_run(0);
        node()->kswapd_failures = 0;
        settle();
        lru_add_drain();
        for (unsigned long i = 0; i < next_index; ++i) {
            folio* f = __filemap_get_folio(mapping, i, GET_LOCK, GFP_KERNEL);
            if (IS_ERR(f))
                continue;
            filemap_remove_folio(f);
            folio_unlock(f);
            folio_put(f);
        }
        lru_add_drain();
        iput(ino);
        mntput(mnt);
        walkfs::settle();
    }

    // Lets kswapd and the other threads run for the ticks.
    static void settle(long ticks = 2) { schedule_timeout_uninterruptible(ticks); }

    // Clean page-cache folios on the LRU, held by the cache only.
    void cache(unsigned long n)
    {
        for (unsigned long i = 0; i < n; ++i) {
            folio* f = filemap_alloc_folio(GFP_KERNEL, 0);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(filemap_add_folio(mapping, f, next_index++, GFP_KERNEL), 0);
            folio_unlock(f);
            folio_put(f);
        }
        lru_add_drain();
    }
    unsigned long cached() { return mapping->nr_pages; }

    // Takes pages until the zone's free count is at most target; below the
    // min watermark only with the reserves.
    void hold_until(unsigned long target, bool reserves = false)
    {
        gfp_t gfp = reserves ? HOLD | __GFP_MEMALLOC : HOLD;
        while (free_pages() > target) {
            page* p = alloc_pages(gfp, 0);
            if (!p)
                break;
            held.push_back(p);
        }
        ASSERT_LE(free_pages(), target);
    }
    void release_held()
    {
        for (page* p : held)
            __free_pages(p, 0);
        held.clear();
        drain_local_pages(nullptr);
    }
};

TEST_F(Kswapd, AnAllocationBelowTheLowWatermarkWakesItAndItReclaimsToHigh)
{
    cache(1500);
    settle();
    ASSERT_TRUE(kswapd_asleep());
    hold_until(low_wmark_pages(normal()) - 20);
    unsigned long runs = events(PAGEOUTRUN);
    unsigned long stolen = events(PGSTEAL_KSWAPD);
    unsigned long before = cached();
    page* p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr) << "above the min watermark the allocation succeeds";
    held.push_back(p);
    EXPECT_EQ(events(PAGEOUTRUN), runs) << "woken, not yet run";
    settle();
    EXPECT_GE(free_pages(), high_wmark_pages(normal()));
    EXPECT_GE(events(PAGEOUTRUN), runs + 1);
    EXPECT_GT(events(PGSTEAL_KSWAPD), stolen);
    EXPECT_EQ(before - cached(), events(PGSTEAL_KSWAPD) - stolen) << "every page stolen left the cache";
    EXPECT_TRUE(kswapd_asleep());
    EXPECT_EQ(node()->kswapd_failures, 0);
}

TEST_F(Kswapd, ABalancedNodeIsNotWokenAndANonBlockingRequestWakesKcompactd)
{
    settle();
    ASSERT_TRUE(kswapd_asleep());
    ASSERT_GT(free_pages(), high_wmark_pages(normal()));
    unsigned long runs = events(PAGEOUTRUN);
    kcompactd_nodes[0].kcompactd_order = 0;
    wakeup_kswapd(normal(), GFP_KERNEL, 0, ZONE_NORMAL);
    settle();
    EXPECT_EQ(events(PAGEOUTRUN), runs);
    EXPECT_EQ(kcompactd_nodes[0].kcompactd_order, 0) << "a request that may compact itself";
    wakeup_kswapd(normal(), GFP_NOWAIT, 3, ZONE_NORMAL);
    EXPECT_EQ(kcompactd_nodes[0].kcompactd_order, 3) << "kcompactd is asked instead";
    settle();
    EXPECT_EQ(events(PAGEOUTRUN), runs);
    kcompactd_nodes[0].kcompactd_order = 0;
}

TEST_F(Kswapd, RequestsForOrdersThreeAndZeroMakeOneOrderThreeRunThatFallsBackToZero)
{
    cache(1500);
    settle();
    ASSERT_TRUE(kswapd_asleep());
    hold_until(low_wmark_pages(normal()) - 20);
    // Both arrive before kswapd runs: the larger order stays.
    wakeup_kswapd(normal(), GFP_KERNEL, 3, ZONE_NORMAL);
    wakeup_kswapd(normal(), GFP_KERNEL, 0, ZONE_NORMAL);
    EXPECT_EQ(node()->kswapd_order, 3);
    EXPECT_EQ(node()->kswapd_highest_zoneidx, ZONE_NORMAL);
    unsigned long runs = events(PAGEOUTRUN);
    unsigned long stolen = events(PGSTEAL_KSWAPD);
    kcompactd_nodes[0].kcompactd_order = 0;
    unsigned long wakes = events(KCOMPACTD_WAKE);
    settle();
    EXPECT_EQ(events(PAGEOUTRUN), runs + 1) << "one run, then asleep";
    EXPECT_GE(events(PGSTEAL_KSWAPD) - stolen, 2ul << 3) << "twice the order-3 size before falling back";
    EXPECT_GE(free_pages(), high_wmark_pages(normal())) << "balanced at order 0";
    EXPECT_TRUE(kswapd_asleep());
    // Going to sleep it hands the order asked for to kcompactd.
    EXPECT_TRUE(kcompactd_nodes[0].kcompactd_order == 3 || events(KCOMPACTD_WAKE) > wakes);
    EXPECT_EQ(node()->kswapd_order, 0) << "the request was consumed";
    EXPECT_EQ(node()->kswapd_highest_zoneidx, MAX_NR_ZONES);
}

TEST_F(Kswapd, AfterSixteenFruitlessRunsItSleepsUntilReclaimFreesSomething)
{
    settle();
    hold_until(low_wmark_pages(normal()) - 20);
    unsigned long runs = events(PAGEOUTRUN);
    page* p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    held.push_back(p);
    settle(5);
    EXPECT_GE(node()->kswapd_failures, MAX_RECLAIM_RETRIES);
    EXPECT_GE(events(PAGEOUTRUN) - runs, unsigned(MAX_RECLAIM_RETRIES));
    EXPECT_TRUE(kswapd_asleep());

    // Hopeless: wake-ups leave it asleep.
    runs = events(PAGEOUTRUN);
    wakeup_kswapd(normal(), GFP_KERNEL, 0, ZONE_NORMAL);
    settle(5);
    EXPECT_EQ(events(PAGEOUTRUN), runs);

    // Direct reclaim that frees something makes the node worth trying
    // again.
    release_held();
    cache(600);
    hold_until(low_wmark_pages(normal()) - 20);
    unsigned long reclaimed = try_to_free_pages(node()->node_zonelists, 0, GFP_KERNEL, nullptr);
    EXPECT_GE(reclaimed, SWAP_CLUSTER_MAX);
    EXPECT_EQ(node()->kswapd_failures, 0);
    hold_until(low_wmark_pages(normal()) - 20);
    wakeup_kswapd(normal(), GFP_KERNEL, 0, ZONE_NORMAL);
    settle();
    EXPECT_GT(events(PAGEOUTRUN), runs);
}

TEST_F(Kswapd, WithoutFileSystemAccessAThrottledReclaimerWaitsAtMostOneSecond)
{
    cache(200);
    kswapd_stop(0);
    ASSERT_EQ(node()->kswapd, nullptr);
    hold_until(min_wmark_pages(normal()) / 4, /*reserves=*/true);
    unsigned long throttled = events(PGSCAN_DIRECT_THROTTLE);
    // A user task: kernel threads are never held back.
    unsigned int saved = current->flags;
    current->flags &= ~PF_KTHREAD;
    unsigned long start = jiffies;
    try_to_free_pages(node()->node_zonelists, 0, GFP_NOFS, nullptr);
    unsigned long waited = jiffies - start;
    current->flags = saved;
    EXPECT_EQ(events(PGSCAN_DIRECT_THROTTLE), throttled + 1);
    EXPECT_GE(waited, unsigned(HZ));
    // A second's timeout sits on the timer wheel's second level, whose slots
    // are 8 ticks wide: it ends up to 7 ticks late, as the tick's phase at
    // the start of the wait takes it.
    EXPECT_LE(waited, unsigned(HZ) + 8);

    // Kernel threads go straight on.
    throttled = events(PGSCAN_DIRECT_THROTTLE);
    current->flags |= PF_KTHREAD;
    start = jiffies;
    try_to_free_pages(node()->node_zonelists, 0, GFP_NOFS, nullptr);
    current->flags = saved;
    EXPECT_EQ(events(PGSCAN_DIRECT_THROTTLE), throttled);
    EXPECT_LE(jiffies - start, 1ul);
}

DECLARE_WAIT_QUEUE_HEAD(go_wait);

TEST_F(Kswapd, WithFileSystemAccessAThrottledReclaimerWaitsForKswapd)
{
    cache(200);
    kswapd_stop(0);
    // The reclaimer is made while memory is plentiful, and waits for the
    // word.
    bool go = false;
    bool done = false;
    task_struct* t = wq_boot::spawn(
        [&go, &done] {
            wait_event(go_wait, go);
            current->flags &= ~PF_KTHREAD;
            try_to_free_pages(node()->node_zonelists, 0, GFP_KERNEL, nullptr);
            current->flags |= PF_KTHREAD;
            done = true;
        },
        "reclaimer");
    ASSERT_NE(t, nullptr);
    settle();
    hold_until(min_wmark_pages(normal()) / 4, /*reserves=*/true);
    unsigned long throttled = events(PGSCAN_DIRECT_THROTTLE);
    go = true;
    wake_up(&go_wait);
    settle(3 * HZ);
    EXPECT_FALSE(done) << "no time limit";
    EXPECT_EQ(events(PGSCAN_DIRECT_THROTTLE), throttled + 1);
    // kswapd wakes the held back before it first sleeps; with the reserve
    // back they go on.
    release_held();
    kswapd_run(0);
    settle(3);
    EXPECT_TRUE(done);
    while (!done)
        settle(HZ);
}

// A user task throttled on writeback sleeps up to 100 ms; writeback
// completions wake it once more than a cluster of pages per throttled task
// was written. Kernel threads only yield, and so do no-progress waits when
// few pages are waiting to be written.
TEST_F(Kswapd, WritebackCompletionsWakeAWritebackThrottledReclaimer)
{
    cache(40);
    std::vector<folio*> writing;
    for (unsigned long i = 0; i < 40; ++i) {
        folio* f = __filemap_get_folio(mapping, i, GET_LOCK, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(f));
        __folio_start_writeback(f, false);
        folio_unlock(f);
        folio_put(f);
        writing.push_back(f);
    }
    bool done = false;
    unsigned long waited = 0;
    task_struct* t = wq_boot::spawn(
        [&done, &waited] {
            current->flags &= ~PF_KTHREAD;
            unsigned long start = jiffies;
            reclaim_throttle(node(), VMSCAN_THROTTLE_WRITEBACK);
            waited = jiffies - start;
            current->flags |= PF_KTHREAD;
            done = true;
        },
        "throttled");
    ASSERT_NE(t, nullptr);
    settle(1);
    ASSERT_FALSE(done);
    EXPECT_EQ(atomic_read(&node()->nr_writeback_throttled), 1);
    for (unsigned i = 0; i < SWAP_CLUSTER_MAX; ++i)
        folio_end_writeback(writing[i]);
    settle(1);
    EXPECT_FALSE(done) << "32 pages written: not yet more than one cluster";
    folio_end_writeback(writing[SWAP_CLUSTER_MAX]);
    settle(1);
    EXPECT_TRUE(done);
    EXPECT_LT(waited, unsigned(HZ / 10)) << "woken before the 100 ms timeout";
    EXPECT_EQ(atomic_read(&node()->nr_writeback_throttled), 0);
    for (size_t i = SWAP_CLUSTER_MAX + 1; i < writing.size(); ++i)
        folio_end_writeback(writing[i]);

    // Alone, the throttle runs its full 100 ms; a kernel thread only
    // yields; a no-progress wait with nothing being written only yields.
    struct {
        const char* name;
        bool user;
        int reason;
        unsigned long min, max;
    } cases[] = {
        {"user task on writeback", true, VMSCAN_THROTTLE_WRITEBACK, HZ / 10, HZ / 10 + 1},
        {"kernel thread on writeback", false, VMSCAN_THROTTLE_WRITEBACK, 0, 0},
        {"user task, no progress, nothing to write", true, VMSCAN_THROTTLE_NOPROGRESS, 0, 0},
        {"user task on isolated folios", true, VMSCAN_THROTTLE_ISOLATED, HZ / 50, HZ / 50 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned int saved = current->flags;
        if (c.user)
            current->flags &= ~PF_KTHREAD;
        else
            current->flags |= PF_KTHREAD;
        unsigned long start = jiffies;
        reclaim_throttle(node(), c.reason);
        unsigned long took = jiffies - start;
        current->flags = saved;
        EXPECT_GE(took, c.min);
        EXPECT_LE(took, c.max);
    }
    while (!done)
        settle(HZ);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
