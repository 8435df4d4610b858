// Compaction: a run over a fragmented host zone makes a large block
// allocatable while the moved pages keep their contents; blocks that gave
// nothing are skipped until the bits are reset; the deferral, the
// proactive marks, direct compaction's I/O rule and the sysctl.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <orvek/compaction.h>
#include <orvek/host/platform.h>
#include <orvek/migrate.h>
#include <orvek/swap.h>
#include <orvek/sysctl.h>

#include "compaction_internal.h"
#include "internal.h"
#include "mm/fault/fault_support.h"
#include "support/own_process.h"

// Room beside the test image for enough whole free blocks on both sides of
// the zone's middle, which the fast-search cases arrange.
ORVEK_HOST_RAM_BEYOND_IMAGE(128u << 20)

namespace {

using namespace fault_test;
using orvek::page;

constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;
constexpr unsigned long BLOCK = orvek::pageblock_nr_pages;

// Allocations that hold memory for the test: movable blocks, never waiting
// for reclaim or compaction.
const orvek::gfp_t HOLD = (orvek::GFP_KERNEL | orvek::__GFP_MOVABLE | orvek::__GFP_NOWARN) & ~orvek::__GFP_RECLAIM;

orvek::zone* normal_zone() { return &orvek::contig_page_data.zones[orvek::ZONE_NORMAL]; }

unsigned long free_blocks_from(orvek::zone* z, unsigned order)
{
    unsigned long n = 0;
    for (unsigned o = order; o < orvek::NR_PAGE_ORDERS; ++o)
        n += z->free_lists[o].block_count;
    return n;
}

void clear_skip_bits(orvek::zone* z)
{
    for (unsigned long pfn = z->first_pfn; pfn < orvek::zone_end_pfn(z); pfn += BLOCK)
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
    // The two whole blocks freed below are the zone's only free memory
    // while the source is built, so the slab pages the mapping calls take
    // meanwhile (maple nodes, anon_vma chains) come from them too. In a
    // fresh process the caches' spare objects serve those calls; after an
    // earlier run has used them, new slab pages sit in every order-9 piece
    // of the source, and no order-9 block can form there. No page is lost
    // between runs: the maple nodes a run frees come back once their grace
    // period ends. The case runs in a process of its own.
    if (test_support::ran_in_own_process())
        return;
    orvek::zone* z = normal_zone();
    ASSERT_FALSE(orvek::populated_zone(&orvek::contig_page_data.zones[orvek::ZONE_MOVABLE]))
        << "the simulated board has no movable zone: the anonymous pages come from the normal one";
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

    release(held);  // the pieces below order 9 cannot make one
    orvek::drain_local_pages(nullptr);
    // The targets: every other page of the highest blocks free, at least
    // two blocks, and as many more as it takes for the zone to stand a
    // block's worth of pages clear of the mark a run needs before it starts
    // (with only two the free count can end within a few pages of it, and
    // the run would skip). After each, what is still free in large blocks
    // is held again.
    const unsigned long needed = orvek::low_wmark_pages(z) + (2ul << 9) + BLOCK;
    std::vector<held_block> kept;
    std::vector<held_block> regrab;
    for (unsigned targets = 0;
         !whole.empty() && (targets < 2 || orvek::zone_page_state(z, orvek::NR_FREE_PAGES) < needed); ++targets) {
        page* pg = whole.back().pg;
        whole.pop_back();
        orvek::split_page(pg, orvek::MAX_ORDER);
        for (unsigned long i = 0; i < BLOCK; ++i) {
            if (i & 1)
                orvek::__free_pages(pg + i, 0);
            else
                kept.push_back({pg + i, 0});
        }
        orvek::drain_local_pages(nullptr);
        while (page* big = orvek::alloc_pages(HOLD, 9))
            regrab.push_back({big, 9});
        orvek::drain_local_pages(nullptr);
    }
    ASSERT_EQ(free_blocks_from(z, 9), 0u) << "no order-9 block is free before the run";

    clear_skip_bits(z);
    z->skip_flush_pending = false;
    orvek::compaction_run cc = {};
    cc.order = 9;
    cc.gfp = orvek::GFP_KERNEL | orvek::__GFP_MOVABLE;
    cc.zone_ = z;
    cc.mode = orvek::MIGRATE_SYNC_LIGHT;
    cc.alloc_flags = orvek::mark_low;
    cc.highest_zone = orvek::ZONE_NORMAL;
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
    cc.gfp = orvek::GFP_KERNEL;
    INIT_LIST_HEAD(&cc.migratepages);
    INIT_LIST_HEAD(&cc.freepages);
    EXPECT_EQ(orvek::isolate_migratepages_block(&cc, pfn, pfn + BLOCK, 0), 0);
    EXPECT_EQ(cc.nr_migratepages, 0u);
    EXPECT_TRUE(orvek::get_pageblock_skip(blk));
    EXPECT_EQ(cc.migrate_pfn, pfn + BLOCK);
    unsigned long scanned = cc.migrate_scanned;
    EXPECT_EQ(orvek::isolate_migratepages_block(&cc, pfn, pfn + BLOCK, 0), 0);
    EXPECT_EQ(cc.migrate_scanned - scanned, 1u) << "the next scan stops at the block's first frame";

    // A reset after the scanners met clears the bit of a block holding a
    // page on an LRU list.
    z->skip_flush_pending = true;
    orvek::__reset_isolation_suitable(z);
    EXPECT_FALSE(z->skip_flush_pending);
    EXPECT_TRUE(orvek::get_pageblock_skip(blk)) << "no LRU page: the bit stays";
    orvek::clear_pageblock_skip(blk);
}

TEST_F(Compaction, AnAsyncDirectRunGivesUpAChunkAtItsFirstFailure)
{
    // Eight anonymous pages in consecutive frames come from a zone no
    // earlier case has scattered: a process of its own.
    if (test_support::ran_in_own_process())
        return;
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
    cc.direct = true;
    cc.gfp = orvek::GFP_KERNEL | orvek::__GFP_MOVABLE;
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

// ---- The fast searches ----

class CompactionFast : public Compaction {
protected:
    void SetUp() override
    {
        Compaction::SetUp();
        z = normal_zone();
        saved_init_free = z->initial_free_pfn;
        saved_cached_free = z->cached_free_pfn;
        hold_everything(held, orvek::MAX_ORDER);
        for (auto it = held.begin(); it != held.end();) {
            if (it->order == orvek::MAX_ORDER && orvek::page_zone(it->pg) == z) {
                blocks.push_back(it->pg);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        std::sort(blocks.begin(), blocks.end());
        // Whole free blocks in the middle keep the zone above its watermark,
        // so that free blocks can be taken; being of the largest order they
        // are on no list the searches walk.
        if (blocks.size() >= 7) {
            auto mid = blocks.begin() + long(blocks.size() / 2) - 1;
            for (auto it = mid; it != mid + 3; ++it)
                orvek::__free_pages(*it, orvek::MAX_ORDER);
            blocks.erase(mid, mid + 3);
        }
        // What the allocator kept back for its watermark is taken off the
        // movable lists, which the searches walk.
        INIT_LIST_HEAD(&strays);
        orvek::drain_local_pages(nullptr);
        for (unsigned o = 0; o < orvek::MAX_ORDER; ++o) {
            orvek::list_head* l = &z->free_lists[o].free_list[orvek::MIGRATE_MOVABLE];
            unsigned long flags = orvek::spin_lock_irqsave(&z->lock);
            while (!orvek::list_empty(l)) {
                page* pg = orvek::owner_of<&page::list>(l->next);
                if (!orvek::__isolate_free_page(pg, o))
                    break;
                pg->private_ = o;
                orvek::list_add_tail(&pg->list, &strays);
            }
            orvek::spin_unlock_irqrestore(&z->lock, flags);
        }
        clear_skip_bits(z);
    }
    // The allocator keeps its watermark free: those stray blocks are made
    // invisible to the migration search by their skip bits.
    void skip_all_but(page* keep)
    {
        for (unsigned long pfn = z->first_pfn; pfn < orvek::zone_end_pfn(z); pfn += BLOCK)
            if (orvek::pfn_to_page(pfn) != keep)
                orvek::set_pageblock_skip(orvek::pfn_to_page(pfn));
    }
    void TearDown() override
    {
        for (page* b : blocks) {
            if (!split) {
                orvek::__free_pages(b, orvek::MAX_ORDER);
                continue;
            }
            for (unsigned long i = 0; i < BLOCK; ++i)
                if (!freed.count(b + i))
                    orvek::__free_pages(b + i, 0);
        }
        orvek::split_map_pages(&strays);
        orvek::release_freepages(&strays);
        clear_skip_bits(z);
        z->initial_free_pfn = saved_init_free;
        z->cached_free_pfn = saved_cached_free;
        Compaction::TearDown();
    }
    // Splits every held whole block into pages; frees 2^order of them at
    // offset off of block k, which merge into one free block.
    page* free_piece(size_t k, unsigned long off, unsigned order)
    {
        if (!split) {
            for (page* b : blocks)
                orvek::split_page(b, orvek::MAX_ORDER);
            split = true;
        }
        page* pg = blocks[k] + off;
        for (unsigned long i = 0; i < (1ul << order); ++i) {
            orvek::__free_pages(pg + i, 0);
            freed.insert(pg + i);
        }
        orvek::drain_local_pages(nullptr);
        return pg;
    }
    void start_run(orvek::compaction_run& cc)
    {
        cc.zone_ = z;
        cc.order = 9;
        cc.search_order = 9;
        cc.mode = orvek::MIGRATE_SYNC_LIGHT;
        cc.gfp = orvek::GFP_KERNEL | orvek::__GFP_MOVABLE;
        cc.migratetype = orvek::MIGRATE_MOVABLE;
        cc.migrate_pfn = z->first_pfn;
        cc.free_pfn = orvek::page_to_pfn(blocks.back());
        INIT_LIST_HEAD(&cc.migratepages);
        INIT_LIST_HEAD(&cc.freepages);
    }
    orvek::zone* z = nullptr;
    std::vector<page*> blocks;
    std::set<page*> freed;
    orvek::list_head strays;
    bool split = false;
    unsigned long saved_init_free = 0, saved_cached_free = 0;
};

TEST_F(CompactionFast, TheMigrationSearchStartsAtTheBlockOfALowFreePage)
{
    ASSERT_GE(blocks.size(), 4u);
    skip_all_but(blocks[0]);
    orvek::compaction_run cc = {};
    start_run(cc);
    // The migration scanner at the block start of the lowest whole block:
    // wherever the test image and what it holds end, the search looks a
    // quarter of the way to the free scanner, far beyond that block.
    unsigned long low = orvek::page_to_pfn(blocks[0]);
    cc.migrate_pfn = low;
    unsigned long mark = cc.migrate_pfn + (cc.free_pfn - cc.migrate_pfn) / 8;
    ASSERT_GE(mark, low + BLOCK);
    free_piece(0, 512, 4);
    free_piece(0, 1024, 4);
    orvek::list_head* list = &z->free_lists[4].free_list[orvek::MIGRATE_MOVABLE];
    page* first = nullptr;
    for (orvek::list_head* l = list->next; l != list && !first; l = l->next) {
        page* pg = orvek::owner_of<&page::list>(l);
        if (pg >= blocks[0] && pg < blocks[0] + BLOCK)
            first = pg;
    }
    ASSERT_NE(first, nullptr);
    bool hit = false;
    EXPECT_EQ(orvek::fast_find_migrateblock(&cc, &hit), low);
    EXPECT_TRUE(hit);
    EXPECT_EQ(cc.fast_start_pfn, orvek::page_to_pfn(first)) << "the first entry of the list";
    EXPECT_EQ(cc.fast_search_fail, 0u);
    EXPECT_EQ(list->prev, &first->list) << "the entry used moves to the tail";

    // A block whose skip bit is set is not chosen: the search fails, and a
    // scanner that has moved on goes back to the block found before.
    orvek::set_pageblock_skip(blocks[0]);
    cc.migrate_pfn = low + BLOCK;
    EXPECT_EQ(orvek::fast_find_migrateblock(&cc, &hit), low);
    EXPECT_FALSE(hit);
    EXPECT_EQ(cc.fast_search_fail, 1u);
    EXPECT_EQ(cc.fast_start_pfn, ~0ul) << "the earlier find is used once";
    cc.migrate_pfn = low + BLOCK;
    EXPECT_EQ(orvek::fast_find_migrateblock(&cc, &hit), low + BLOCK) << "then the scanner's own position";
    EXPECT_FALSE(hit);
    EXPECT_EQ(cc.fast_search_fail, 2u);
}

TEST_F(CompactionFast, TheMigrationSearchIsNotUsedWhereTheScanMustBeLinear)
{
    ASSERT_GE(blocks.size(), 4u);
    free_piece(0, 0, 4);
    struct row {
        const char* what;
        void (*set)(orvek::compaction_run&);
    } rows[] = {
        {"order 3", [](orvek::compaction_run& cc) { cc.order = 3; }},
        {"skip hints ignored", [](orvek::compaction_run& cc) { cc.ignore_skip_hint = true; }},
        {"a block being finished", [](orvek::compaction_run& cc) { cc.finish_pageblock = true; }},
        {"a cursor inside a block", [](orvek::compaction_run& cc) { cc.migrate_pfn += BLOCK + 5; }},
        {"a direct run for an unmovable request",
         [](orvek::compaction_run& cc) {
             cc.direct = true;
             cc.migratetype = orvek::MIGRATE_UNMOVABLE;
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        orvek::compaction_run cc = {};
        start_run(cc);
        r.set(cc);
        bool hit = true;
        EXPECT_EQ(orvek::fast_find_migrateblock(&cc, &hit), cc.migrate_pfn);
        EXPECT_FALSE(hit);
        EXPECT_EQ(cc.fast_search_fail, 0u) << "no search was made";
        EXPECT_EQ(cc.fast_start_pfn, 0u);
    }
}

TEST_F(CompactionFast, TheFreeSearchTakesABlockHighInTheZone)
{
    ASSERT_GE(blocks.size(), 4u);
    orvek::compaction_run cc = {};
    start_run(cc);
    z->initial_free_pfn = orvek::zone_end_pfn(z);  // not the first search of a cycle
    cc.nr_migratepages = 32;
    cc.search_order = 5;  // where the last search left off
    page* piece = free_piece(blocks.size() - 1, 64, 5);
    unsigned long order5 = z->free_lists[5].block_count;
    orvek::fast_isolate_freepages(&cc);
    ASSERT_EQ(cc.nr_freepages, 32u);
    ASSERT_FALSE(orvek::list_empty(&cc.freepages));
    EXPECT_EQ(cc.freepages.next, &piece->list);
    EXPECT_EQ(piece->private_, 5u) << "its order is kept for the split";
    EXPECT_EQ(cc.search_order, 5);
    EXPECT_EQ(cc.fast_search_fail, 0u);
    EXPECT_EQ(z->free_lists[5].block_count, order5 - 1);
    orvek::split_map_pages(&cc.freepages);
    orvek::release_freepages(&cc.freepages);
}

// A found free block leaves the count of failed searches as it was: only a
// search without a hit changes it.
TEST_F(CompactionFast, AFreeSearchHitLeavesTheFailureCount)
{
    ASSERT_GE(blocks.size(), 4u);
    orvek::compaction_run cc = {};
    start_run(cc);
    z->initial_free_pfn = orvek::zone_end_pfn(z);  // not the first search of a cycle
    cc.nr_migratepages = 32;
    cc.search_order = 5;
    cc.fast_search_fail = 2;
    free_piece(blocks.size() - 1, 64, 5);
    orvek::fast_isolate_freepages(&cc);
    ASSERT_EQ(cc.nr_freepages, 32u);
    EXPECT_EQ(cc.fast_search_fail, 2u);
    orvek::split_map_pages(&cc.freepages);
    orvek::release_freepages(&cc.freepages);
}

// An async direct run for a movable request passes over a block of another
// kind, and the cached start of the next runs moves just past that block.
TEST_F(CompactionFast, AnUnsuitableSourceMovesTheMigrationCachePastItselfOnly)
{
    ASSERT_GE(blocks.size(), 4u);
    page* unmovable = blocks[0];
    unsigned long b0 = orvek::page_to_pfn(unmovable);
    orvek::set_pageblock_migratetype(unmovable, orvek::MIGRATE_UNMOVABLE);
    unsigned long saved[2] = {z->cached_migrate_pfn[0], z->cached_migrate_pfn[1]};
    z->cached_migrate_pfn[0] = z->cached_migrate_pfn[1] = b0;
    orvek::compaction_run cc = {};
    start_run(cc);
    cc.order = 2;
    cc.mode = orvek::MIGRATE_ASYNC;
    cc.direct = true;
    cc.migrate_pfn = b0;
    cc.free_pfn = b0 + BLOCK;  // the batch looks at this one block
    EXPECT_EQ(orvek::isolate_migratepages(&cc), orvek::ISOLATE_NONE);
    EXPECT_EQ(z->cached_migrate_pfn[0], b0 + BLOCK);
    z->cached_migrate_pfn[0] = saved[0];
    z->cached_migrate_pfn[1] = saved[1];
    orvek::set_pageblock_migratetype(unmovable, orvek::MIGRATE_MOVABLE);
}

TEST_F(CompactionFast, AFreeBlockLowInTheZoneIsLeftToTheLinearScan)
{
    ASSERT_GE(blocks.size(), 4u);
    orvek::compaction_run cc = {};
    start_run(cc);
    z->initial_free_pfn = orvek::zone_end_pfn(z);
    cc.nr_migratepages = 32;
    cc.free_pfn = (orvek::zone_end_pfn(z) - 1) & ~(BLOCK - 1);
    size_t k = 0;
    while (k + 1 < blocks.size() && orvek::page_to_pfn(blocks[k]) < z->first_pfn + BLOCK)
        ++k;
    // The migration scanner just below the low block, so that the block is
    // below the middle between the scanners wherever the test image and
    // what it holds end, and the linear scan still reaches it.
    cc.migrate_pfn = orvek::page_to_pfn(blocks[k]) - BLOCK;
    unsigned long min_mark = (cc.free_pfn - (cc.free_pfn - cc.migrate_pfn) / 2) & ~(BLOCK - 1);
    ASSERT_LE(orvek::page_to_pfn(blocks[k]) + 128 + 32, min_mark);
    page* piece = free_piece(k, 128, 5);
    unsigned long order5 = z->free_lists[5].block_count;
    orvek::fast_isolate_freepages(&cc);
    EXPECT_EQ(cc.nr_freepages, 0u) << "below the minimum mark: not taken";
    EXPECT_EQ(cc.fast_search_fail, 1u);
    EXPECT_EQ(z->free_lists[5].block_count, order5);

    // The target callback then finds it by walking the pageblocks down.
    orvek::folio* dst = orvek::compaction_alloc(nullptr, reinterpret_cast<unsigned long>(&cc));
    ASSERT_NE(dst, nullptr);
    EXPECT_GE(&dst->pg, piece);
    EXPECT_LT(&dst->pg, piece + 32);
    EXPECT_EQ(cc.nr_freepages, 31u);
    orvek::put_page(&dst->pg);
    orvek::release_freepages(&cc.freepages);
}

TEST(CompactionDefer, FailuresDeferExponentiallyAndLowerOrdersNeverWait)
{
    orvek::zone z = {};
    orvek::compaction_defer_reset(&z, 3, true);  // order 3 succeeded
    for (int i = 0; i < 3; ++i)
        orvek::defer_compaction(&z, 4);
    EXPECT_EQ(z.defer_shift, 3u);
    for (int request = 1; request <= 7; ++request)
        EXPECT_TRUE(orvek::compaction_deferred(&z, 4)) << "request " << request;
    EXPECT_FALSE(orvek::compaction_deferred(&z, 4)) << "the 8th is tried";
    EXPECT_FALSE(orvek::compaction_deferred(&z, 4)) << "and so is every later one until the next failure";
    for (int request = 0; request < 20; ++request)
        EXPECT_FALSE(orvek::compaction_deferred(&z, 3));

    for (int i = 0; i < 10; ++i)
        orvek::defer_compaction(&z, 4);
    EXPECT_EQ(z.defer_shift, orvek::COMPACT_MAX_DEFER_SHIFT);
    EXPECT_FALSE(orvek::compaction_restarting(&z, 4));
    for (int request = 0; request < 64; ++request)
        (void)orvek::compaction_deferred(&z, 4);
    EXPECT_TRUE(orvek::compaction_restarting(&z, 4)) << "after 64 deferred requests at the top shift";

    orvek::compaction_defer_reset(&z, 4, true);
    EXPECT_EQ(z.defer_shift, 0u);
    EXPECT_EQ(z.defer_considered, 0u);
    EXPECT_EQ(z.defer_order_failed, 5);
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

// A proactive run stays out of the way of a running reclaim thread: it
// ends at once, partially skipped, without scanning.
TEST_F(Compaction, AProactiveRunGivesWayToARunningKswapd)
{
    orvek::zone* z = normal_zone();
    orvek::pglist_data* pgdat = z->node;
    orvek::task_struct* saved = pgdat->kswapd;
    pgdat->kswapd = orvek::current;  // running, as the caller is
    orvek::compaction_run cc = {};
    cc.order = -1;
    cc.gfp = orvek::GFP_KERNEL;
    cc.zone_ = z;
    cc.mode = orvek::MIGRATE_SYNC_LIGHT;
    cc.whole_zone = true;
    cc.proactive = true;
    unsigned long scanned = event(orvek::COMPACTMIGRATE_SCANNED);
    EXPECT_EQ(orvek::compact_zone(&cc, nullptr), orvek::COMPACT_PARTIAL_SKIPPED);
    EXPECT_EQ(event(orvek::COMPACTMIGRATE_SCANNED), scanned);
    pgdat->kswapd = saved;
}

TEST_F(Compaction, DirectCompactionWithoutIoTouchesNoZone)
{
    orvek::zone* z = normal_zone();
    orvek::alloc_request ac = {};
    ac.zonelist_ = &orvek::contig_page_data.node_zonelists[0];
    ac.highest_zone = orvek::MAX_NR_ZONES - 1;
    unsigned considered = z->defer_considered;
    unsigned long scanned = event(orvek::COMPACTMIGRATE_SCANNED);
    page* captured = reinterpret_cast<page*>(1);
    EXPECT_EQ(orvek::try_to_compact_pages(orvek::GFP_NOIO, 9, orvek::mark_low, &ac,
                                          orvek::COMPACT_PRIO_SYNC_LIGHT, &captured),
              orvek::COMPACT_SKIPPED);
    EXPECT_EQ(captured, nullptr);
    EXPECT_EQ(z->defer_considered, considered);
    EXPECT_EQ(event(orvek::COMPACTMIGRATE_SCANNED), scanned);
}

TEST_F(Compaction, CompactMemoryAcceptsOnlyOne)
{
    orvek::ctl_table table = {.procname = "compact_memory", .data = &orvek::sysctl_compact_memory,
        .maxlen = sizeof(int), .mode = 0200, .proc_handler = orvek::sysctl_compaction_handler,
        .extra1 = nullptr, .extra2 = nullptr};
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
    EXPECT_EQ(orvek::kcompactd_nodes[0].kcompactd_order, before.kcompactd_order);
    EXPECT_EQ(orvek::kcompactd_nodes[0].kcompactd_zone_limit, before.kcompactd_zone_limit);
}

}  // namespace

namespace {

TEST(CompactionSelftest, TheBootSelfTestPassesOnTheHostZone)
{
    EXPECT_EQ(orvek::compaction_selftest(), 0);
}

}  // namespace
