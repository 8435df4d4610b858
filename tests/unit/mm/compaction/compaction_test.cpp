// Compaction: a run over a fragmented host zone makes a large block
// allocatable while the moved pages keep their contents; blocks that gave
// nothing are skipped until the bits are reset; the deferral, the
// proactive marks, direct compaction's I/O rule and the sysctl.
#include <algorithm>
#include <map>
#include <vector>

#include <orvek/compaction.h>
#include <orvek/migrate.h>
#include <orvek/swap.h>
#include <orvek/sysctl.h>

#include "compaction_internal.h"
#include "internal.h"
#include "mm/fault/fault_support.h"

namespace {

using namespace fault_test;
using orvek::page;

constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;
constexpr unsigned long BLOCK = orvek::pageblock_nr_pages;

// Allocations that hold memory for the test: movable blocks, never waiting
// for reclaim or compaction.
const orvek::gfp_t HOLD = (orvek::GFP_KERNEL | orvek::__GFP_MOVABLE | orvek::__GFP_NOWARN) & ~orvek::__GFP_RECLAIM;

orvek::zone* normal_zone() { return &orvek::contig_page_data.node_zones[orvek::ZONE_NORMAL]; }

unsigned long free_blocks_from(orvek::zone* z, unsigned order)
{
    unsigned long n = 0;
    for (unsigned o = order; o < orvek::NR_PAGE_ORDERS; ++o)
        n += z->free_area_[o].nr_free;
    return n;
}

void clear_skip_bits(orvek::zone* z)
{
    for (unsigned long pfn = z->zone_start_pfn; pfn < orvek::zone_end_pfn(z); pfn += BLOCK)
        orvek::clear_pageblock_skip(orvek::pfn_to_page(pfn));
}

class Compaction : public FaultTest {
protected:
    struct held_block {
        page* pg;
        unsigned order;
    };
    void TearDown() override
    {
        release(held);
        FaultTest::TearDown();
        orvek::drain_local_pages(nullptr);
    }
    static void release(std::vector<held_block>& v)
    {
        for (held_block& b : v)
            orvek::__free_pages(b.pg, b.order);
        v.clear();
    }
    // Takes every free block of the zone, largest first.
    void hold_everything(std::vector<held_block>& v, unsigned from_order)
    {
        orvek::drain_local_pages(nullptr);
        for (int order = int(from_order); order >= 0; --order)
            while (page* pg = orvek::alloc_pages(HOLD, unsigned(order)))
                v.push_back({pg, unsigned(order)});
    }
    std::vector<held_block> held;
};

TEST_F(Compaction, AFragmentedZoneIsCompactedIntoAnOrder9Block)
{
    orvek::zone* z = normal_zone();
    if (orvek::populated_zone(&orvek::contig_page_data.node_zones[orvek::ZONE_MOVABLE]))
        GTEST_SKIP() << "the anonymous pages would come from the movable zone";
    hold_everything(held, orvek::MAX_ORDER);
    std::vector<held_block> whole;
    for (auto it = held.begin(); it != held.end();) {
        if (it->order == orvek::MAX_ORDER) {
            whole.push_back(*it);
            it = held.erase(it);
        } else {
            ++it;
        }
    }
    ASSERT_GE(whole.size(), 4u);
    std::sort(whole.begin(), whole.end(), [](const held_block& a, const held_block& b) { return a.pg < b.pg; });

    // The source: one pageblock of anonymous pages, every other one unmapped.
    for (int i = 0; i < 2; ++i)
        orvek::__free_pages(whole[size_t(i)].pg, orvek::MAX_ORDER);
    whole.erase(whole.begin(), whole.begin() + 2);
    add_vma(A, A + BLOCK * P, RW);
    for (unsigned long i = 0; i < BLOCK; ++i)
        ASSERT_TRUE(write_byte(A + i * P, static_cast<unsigned char>(i * 7 + 1))) << i;
    for (unsigned long i = 1; i < BLOCK; i += 2)
        ASSERT_EQ(orvek::vm_munmap(A + i * P, P), 0);
    orvek::lru_add_drain();

    // The targets: every other page of the two highest blocks free.
    std::vector<held_block> kept;
    for (size_t k = whole.size() - 2; k < whole.size(); ++k) {
        page* pg = whole[k].pg;
        orvek::split_page(pg, orvek::MAX_ORDER);
        for (unsigned long i = 0; i < BLOCK; ++i) {
            if (i & 1)
                orvek::__free_pages(pg + i, 0);
            else
                kept.push_back({pg + i, 0});
        }
    }
    whole.resize(whole.size() - 2);
    release(held);  // the pieces below order 9 cannot make one
    orvek::drain_local_pages(nullptr);
    // What is still free in large blocks is held again.
    std::vector<held_block> regrab;
    while (page* pg = orvek::alloc_pages(HOLD, 9))
        regrab.push_back({pg, 9});
    orvek::drain_local_pages(nullptr);
    ASSERT_EQ(free_blocks_from(z, 9), 0u) << "no order-9 block is free before the run";

    clear_skip_bits(z);
    z->compact_blockskip_flush = false;
    orvek::compaction_run cc = {};
    cc.order = 9;
    cc.gfp_mask = orvek::GFP_KERNEL | orvek::__GFP_MOVABLE;
    cc.zone_ = z;
    cc.mode = orvek::MIGRATE_SYNC_LIGHT;
    cc.alloc_flags = orvek::ALLOC_WMARK_LOW;
    cc.highest_zoneidx = orvek::ZONE_NORMAL;
    cc.whole_zone = true;
    unsigned long success = event(orvek::PGMIGRATE_SUCCESS);
    EXPECT_EQ(orvek::compact_zone(&cc, nullptr), orvek::COMPACT_SUCCESS);
    EXPECT_GE(event(orvek::PGMIGRATE_SUCCESS) - success, 1u);
    page* big = orvek::alloc_pages(HOLD, 9);
    EXPECT_NE(big, nullptr) << "an order-9 block is allocatable after the run";
    if (big)
        orvek::__free_pages(big, 9);
    for (unsigned long i = 0; i < BLOCK; i += 2)
        ASSERT_EQ(read_byte(A + i * P), int((i * 7 + 1) & 0xff)) << "page " << i << " keeps its contents";

    release(kept);
    release(regrab);
    release(whole);
}

TEST_F(Compaction, ABlockThatGaveNothingIsSkippedUntilTheBitsAreReset)
{
    orvek::zone* z = normal_zone();
    hold_everything(held, orvek::MAX_ORDER);
    auto it = std::find_if(held.begin(), held.end(), [](const held_block& b) { return b.order == orvek::MAX_ORDER; });
    ASSERT_NE(it, held.end());
    page* blk = it->pg;  // held, not on any LRU list: nothing to isolate
    unsigned long pfn = orvek::page_to_pfn(blk);
    orvek::clear_pageblock_skip(blk);
    orvek::compaction_run cc = {};
    cc.zone_ = z;
    cc.order = 9;
    cc.mode = orvek::MIGRATE_SYNC_LIGHT;
    cc.gfp_mask = orvek::GFP_KERNEL;
    INIT_LIST_HEAD(&cc.migratepages);
    INIT_LIST_HEAD(&cc.freepages);
    EXPECT_EQ(orvek::isolate_migratepages_block(&cc, pfn, pfn + BLOCK, 0), 0);
    EXPECT_EQ(cc.nr_migratepages, 0u);
    EXPECT_TRUE(orvek::get_pageblock_skip(blk));
    EXPECT_EQ(cc.migrate_pfn, pfn + BLOCK);
    unsigned long scanned = cc.total_migrate_scanned;
    EXPECT_EQ(orvek::isolate_migratepages_block(&cc, pfn, pfn + BLOCK, 0), 0);
    EXPECT_EQ(cc.total_migrate_scanned - scanned, 1u) << "the next scan stops at the block's first frame";

    // A reset after the scanners met clears the bit of a block holding a
    // page on an LRU list.
    z->compact_blockskip_flush = true;
    orvek::__reset_isolation_suitable(z);
    EXPECT_FALSE(z->compact_blockskip_flush);
    EXPECT_TRUE(orvek::get_pageblock_skip(blk)) << "no LRU page: the bit stays";
    orvek::clear_pageblock_skip(blk);
}

TEST_F(Compaction, AnAsyncDirectRunGivesUpAChunkAtItsFirstFailure)
{
    hold_everything(held, orvek::MAX_ORDER);
    auto it = std::find_if(held.begin(), held.end(), [](const held_block& b) { return b.order == orvek::MAX_ORDER; });
    ASSERT_NE(it, held.end());
    orvek::__free_pages(it->pg, orvek::MAX_ORDER);
    held.erase(it);
    // Anonymous pages from the freed block; eight of them in consecutive
    // frames, the first aligned to 4, make two chunks.
    constexpr unsigned long N = 64;
    add_vma(A, A + N * P, RW);
    for (unsigned long i = 0; i < N; ++i)
        ASSERT_TRUE(write_byte(A + i * P, 1));
    orvek::lru_add_drain();
    std::map<unsigned long, unsigned long> addr_of;
    for (unsigned long i = 0; i < N; ++i)
        addr_of[orvek::page_to_pfn(page_at(A + i * P))] = A + i * P;
    unsigned long base = 0;
    for (auto& [pfn, addr] : addr_of) {
        bool run = pfn % 4 == 0;
        for (unsigned long k = 1; run && k < 8; ++k)
            run = addr_of.count(pfn + k) != 0;
        if (run) {
            base = pfn;
            break;
        }
    }
    ASSERT_NE(base, 0u) << "eight anonymous pages lie in consecutive frames";
    page* pinned = nullptr;
    ASSERT_EQ(orvek::pin_user_pages_fast(addr_of[base + 1], 1, orvek::FOLL_WRITE, &pinned), 1);
    unsigned long isolated = orvek::node_page_state(&orvek::contig_page_data, orvek::NR_ISOLATED_ANON);

    orvek::compaction_run cc = {};
    cc.zone_ = normal_zone();
    cc.order = 2;
    cc.mode = orvek::MIGRATE_ASYNC;
    cc.direct_compaction = true;
    cc.gfp_mask = orvek::GFP_KERNEL | orvek::__GFP_MOVABLE;
    INIT_LIST_HEAD(&cc.migratepages);
    INIT_LIST_HEAD(&cc.freepages);
    EXPECT_EQ(orvek::isolate_migratepages_block(&cc, base, base + 8,
                                                orvek::ISOLATE_ASYNC_MIGRATE | orvek::ISOLATE_UNEVICTABLE),
              0);
    std::vector<unsigned long> pfns;
    for (orvek::list_head* l = cc.migratepages.next; l != &cc.migratepages; l = l->next)
        pfns.push_back(orvek::page_to_pfn(orvek::owner_of<&page::list>(l)));
    std::sort(pfns.begin(), pfns.end());
    EXPECT_EQ(pfns, (std::vector<unsigned long>{base + 4, base + 5, base + 6, base + 7}))
        << "the pinned page spoils the first 4-page chunk; the second is taken whole";
    orvek::lru_add_drain();
    EXPECT_TRUE(orvek::page_flag(orvek::pfn_to_page(base), orvek::PG_lru)) << "the first chunk's page went back";
    orvek::putback_movable_pages(&cc.migratepages);
    EXPECT_EQ(orvek::node_page_state(&orvek::contig_page_data, orvek::NR_ISOLATED_ANON), isolated);
    orvek::unpin_user_page(pinned);
}

TEST(CompactionDefer, FailuresDeferExponentiallyAndLowerOrdersNeverWait)
{
    orvek::zone z = {};
    orvek::compaction_defer_reset(&z, 3, true);  // order 3 succeeded
    for (int i = 0; i < 3; ++i)
        orvek::defer_compaction(&z, 4);
    EXPECT_EQ(z.compact_defer_shift, 3u);
    for (int request = 1; request <= 7; ++request)
        EXPECT_TRUE(orvek::compaction_deferred(&z, 4)) << "request " << request;
    EXPECT_FALSE(orvek::compaction_deferred(&z, 4)) << "the 8th is tried";
    EXPECT_FALSE(orvek::compaction_deferred(&z, 4)) << "and so is every later one until the next failure";
    for (int request = 0; request < 20; ++request)
        EXPECT_FALSE(orvek::compaction_deferred(&z, 3));

    for (int i = 0; i < 10; ++i)
        orvek::defer_compaction(&z, 4);
    EXPECT_EQ(z.compact_defer_shift, orvek::COMPACT_MAX_DEFER_SHIFT);
    EXPECT_FALSE(orvek::compaction_restarting(&z, 4));
    for (int request = 0; request < 64; ++request)
        (void)orvek::compaction_deferred(&z, 4);
    EXPECT_TRUE(orvek::compaction_restarting(&z, 4)) << "after 64 deferred requests at the top shift";

    orvek::compaction_defer_reset(&z, 4, true);
    EXPECT_EQ(z.compact_defer_shift, 0u);
    EXPECT_EQ(z.compact_considered, 0u);
    EXPECT_EQ(z.compact_order_failed, 5);
    EXPECT_FALSE(orvek::compaction_deferred(&z, 4));
}

TEST(CompactionMarks, ProactivenessSetsTheMarks)
{
    struct {
        int proactiveness;
        unsigned low, high;
    } const cases[] = {{20, 80, 90}, {100, 5, 15}, {0, 100, 100}, {97, 5, 15}};
    int saved = orvek::sysctl_compaction_proactiveness;
    for (const auto& c : cases) {
        orvek::sysctl_compaction_proactiveness = c.proactiveness;
        EXPECT_EQ(orvek::fragmentation_score_wmark(true), c.low) << c.proactiveness;
        EXPECT_EQ(orvek::fragmentation_score_wmark(false), c.high) << c.proactiveness;
    }
    orvek::sysctl_compaction_proactiveness = saved;
}

TEST_F(Compaction, DirectCompactionWithoutIoTouchesNoZone)
{
    orvek::zone* z = normal_zone();
    orvek::alloc_context ac = {};
    ac.zonelist_ = &orvek::contig_page_data.node_zonelists[0];
    ac.highest_zoneidx = orvek::MAX_NR_ZONES - 1;
    unsigned considered = z->compact_considered;
    unsigned long scanned = event(orvek::COMPACTMIGRATE_SCANNED);
    page* captured = reinterpret_cast<page*>(1);
    EXPECT_EQ(orvek::try_to_compact_pages(orvek::GFP_NOIO, 9, orvek::ALLOC_WMARK_LOW, &ac,
                                          orvek::COMPACT_PRIO_SYNC_LIGHT, &captured),
              orvek::COMPACT_SKIPPED);
    EXPECT_EQ(captured, nullptr);
    EXPECT_EQ(z->compact_considered, considered);
    EXPECT_EQ(event(orvek::COMPACTMIGRATE_SCANNED), scanned);
}

TEST_F(Compaction, CompactMemoryAcceptsOnlyOne)
{
    orvek::ctl_table table = {"compact_memory", &orvek::sysctl_compact_memory, sizeof(int), 0200,
                              orvek::sysctl_compaction_handler, nullptr, nullptr};
    unsigned long scanned = event(orvek::COMPACTMIGRATE_SCANNED) + event(orvek::COMPACTFREE_SCANNED);
    char two[] = "2\n";
    size_t len = 2;
    loff_t pos = 0;
    EXPECT_EQ(orvek::sysctl_compaction_handler(&table, 1, two, &len, &pos), -EINVAL);
    EXPECT_EQ(event(orvek::COMPACTMIGRATE_SCANNED) + event(orvek::COMPACTFREE_SCANNED), scanned);
    char one[] = "1\n";
    len = 2;
    pos = 0;
    EXPECT_EQ(orvek::sysctl_compaction_handler(&table, 1, one, &len, &pos), 0);
    EXPECT_GT(event(orvek::COMPACTMIGRATE_SCANNED) + event(orvek::COMPACTFREE_SCANNED), scanned)
        << "the whole zone is scanned";
}

TEST(Kcompactd, AWakeUpForOrderZeroChangesNothing)
{
    orvek::kcompactd_node before = orvek::kcompactd_nodes[0];
    orvek::wakeup_kcompactd(&orvek::contig_page_data, 0, 0);
    EXPECT_EQ(orvek::kcompactd_nodes[0].kcompactd_max_order, before.kcompactd_max_order);
    EXPECT_EQ(orvek::kcompactd_nodes[0].kcompactd_highest_zoneidx, before.kcompactd_highest_zoneidx);
}

}  // namespace

namespace {

TEST(CompactionSelftest, TheBootSelfTestPassesOnTheHostZone)
{
    EXPECT_EQ(orvek::compaction_selftest(), 0);
}

}  // namespace
