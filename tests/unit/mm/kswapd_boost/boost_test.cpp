// The watermark boost of a hopeless node, on a board booted through its
// initcalls (kswapd running) with a zone large enough to boost: a
// fragmenting fallback after 16 fruitless kswapd runs raises the boost, and
// the next wake-up of kswapd, which finds the node hopeless, drops it, so
// that an order-1 request with free memory between the real min watermark
// and the boosted one succeeds.
#include <vector>

#include <gtest/gtest.h>

#include <orvek/host/platform.h>
#include <orvek/list.h>
#include <orvek/page_alloc.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/vmstat.h>

#include "lib/workqueue_boot.h"
#include "vmscan_internal.h"

// A zone of more than 8192 pages (a smaller one never boosts), still small
// enough to run out of quickly.
ORVEK_HOST_RAM_BEYOND_IMAGE(40u << 20)

namespace {

using namespace orvek;

// Pages held by the test: below every watermark, never waking kswapd.
const gfp_t HOLD = (GFP_KERNEL & ~__GFP_RECLAIM) | __GFP_NOWARN | __GFP_MEMALLOC;
// Requests that may wake kswapd but neither retry nor call the OOM killer.
const gfp_t ASK = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;

pglist_data* node() { return &contig_page_data; }
zone* normal() { return &contig_page_data.zones[ZONE_NORMAL]; }
unsigned long free_pages() { return zone_page_state(normal(), NR_FREE_PAGES); }
// The watermarks without the boost.
unsigned long real_min() { return normal()->watermark[WMARK_MIN]; }
unsigned long real_low() { return normal()->watermark[WMARK_LOW]; }
unsigned long events(vm_event_item item)
{
    unsigned long all[NR_VM_EVENT_ITEMS];
    all_vm_events(all);
    return all[item];
}
bool kswapd_asleep() { return node()->kswapd && READ_ONCE(node()->kswapd->state) != TASK_RUNNING; }

// The request flags of each migratetype's pages.
gfp_t hold_flags(int mt)
{
    if (mt == MIGRATE_MOVABLE)
        return HOLD | __GFP_MOVABLE;
    if (mt == MIGRATE_RECLAIMABLE)
        return HOLD | __GFP_RECLAIMABLE;
    return HOLD;
}

// The migratetype with the fewest free pages in the buddy lists: the first
// whose requests must take from another type.
int scarcest_migratetype()
{
    unsigned long pages[MIGRATE_PCPTYPES] = {};
    spin_irqsave_guard guard(&normal()->lock);
    for (unsigned o = 0; o < NR_PAGE_ORDERS; ++o) {
        for (int mt = 0; mt < MIGRATE_PCPTYPES; ++mt) {
            list_head* head = &normal()->free_lists[o].free_list[mt];
            for (list_head* e = head->next; e != head; e = e->next)
                pages[mt] += 1ul << o;
        }
    }
    int best = 0;
    for (int mt = 1; mt < MIGRATE_PCPTYPES; ++mt)
        if (pages[mt] < pages[best])
            best = mt;
    return best;
}

class KswapdBoost : public ::testing::Test {
protected:
    std::vector<page*> held;

    void SetUp() override
    {
        ASSERT_NE(node()->kswapd, nullptr) << "started at boot";
        node()->kswapd_failures = 0;
        settle();
    }
    void TearDown() override
    {
        for (page* p : held)
            __free_pages(p, 0);
        held.clear();
        drain_local_pages(nullptr);
        {
            spin_irqsave_guard guard(&normal()->lock);
            normal()->watermark_boost = 0;
        }
        node()->kswapd_failures = 0;
        settle();
    }

    static void settle(long ticks = 2) { schedule_timeout_uninterruptible(ticks); }

    bool hold(gfp_t gfp)
    {
        page* p = alloc_pages(gfp, 0);
        if (p)
            held.push_back(p);
        return p != nullptr;
    }

    // Below the high watermark with nothing to reclaim, a wake-up starts the
    // runs that free nothing, until kswapd counts the node hopeless.
    void make_hopeless()
    {
        while (free_pages() + 20 > real_low())
            ASSERT_TRUE(hold(HOLD));
        wakeup_kswapd(normal(), GFP_KERNEL, 0, ZONE_NORMAL);
        settle(5);
        ASSERT_GE(node()->kswapd_failures, MAX_RECLAIM_RETRIES);
        ASSERT_TRUE(kswapd_asleep());
    }
};

TEST_F(KswapdBoost, AWakeUpDropsTheBoostOfAHopelessNode)
{
    ASSERT_GE(zone_managed_pages(normal()), 4 * pageblock_nr_pages);
    make_hopeless();
    EXPECT_EQ(normal()->watermark_boost, 0ul) << "the runs worked off any earlier boost";

    // Pages of the scarcest type until one comes from a block of another
    // type: with less than a pageblock free, a fragmenting fallback.
    int mt = scarcest_migratetype();
    while (!normal()->watermark_boost && free_pages() > real_min() + 8)
        ASSERT_TRUE(hold(hold_flags(mt)));
    ASSERT_GT(normal()->watermark_boost, 0ul) << "no fallback above the min watermark";
    ASSERT_GT(free_pages(), real_min() + 2);
    ASSERT_LT(free_pages(), min_wmark_pages(normal())) << "free memory between the real and the boosted min";

    // The next request that may wake kswapd finds the node hopeless.
    unsigned long runs = events(PAGEOUTRUN);
    EXPECT_TRUE(hold(ASK));
    EXPECT_EQ(normal()->watermark_boost, 0ul);
    // An order-1 block, as a fork's kernel stack.
    page* p = alloc_pages(ASK, 1);
    EXPECT_NE(p, nullptr) << "free " << free_pages() << ", min " << real_min();
    if (p)
        __free_pages(p, 1);
    settle(5);
    EXPECT_EQ(events(PAGEOUTRUN), runs) << "the node stays hopeless, kswapd asleep";
    EXPECT_TRUE(kswapd_asleep());
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
