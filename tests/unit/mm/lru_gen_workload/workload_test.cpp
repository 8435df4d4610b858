// A page-cache workload on a small board booted through its initcalls
// (kswapd running), with virtual time: random reads over a file of 1.5
// times the RAM, each missing page read in under memory pressure. Neither
// the generations nor the classic lists ever reach the OOM killer while
// clean cache remains, and the reclaim counters agree with the folios
// moved: every folio that left the cache was stolen by reclaim, and every
// read over a shadow entry counted as a refault. The hit ratio of both
// algorithms and the allocation time per reclaimed page are reported.
#include <chrono>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/host/platform.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/xarray.h>

#include "fs/walkfs.h"
#include "lib/workqueue_boot.h"
#include "lru_gen_internal.h"

// Little RAM beside the test image, so that the watermarks are reached
// quickly.
ORVEK_HOST_RAM_BEYOND_IMAGE(20u << 20)

namespace {

using namespace orvek;

pglist_data* node() { return &contig_page_data; }
long node_count(node_stat_item item) { return long(node_page_state(node(), item)); }
unsigned long events(vm_event_item item)
{
    unsigned long all[NR_VM_EVENT_ITEMS];
    all_vm_events(all);
    return all[item];
}

const address_space_operations plain_aops = {};

class Workload : public ::testing::TestWithParam<bool> {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    inode* ino = nullptr;
    address_space* mapping = nullptr;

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
        lru_gen_change_state(GetParam());
    }
    void TearDown() override
    {
        lru_add_drain();
        truncate_inode_pages(mapping, 0);
        iput(ino);
        mntput(mnt);
        walkfs::settle();
        lru_gen_change_state(true);
    }
};

TEST_P(Workload, RandomReadsOverOneAndAHalfTimesRamNeverKill)
{
    const unsigned long pages = totalram_pages() * 3 / 2;
    const int reads = int(pages * 6);
    std::mt19937 rng(236);
    // Reads favour a hot eighth of the file, as a working set does.
    std::uniform_int_distribution<unsigned long> any(0, pages - 1), hot(0, pages / 8);
    unsigned long oom0 = events(OOM_KILL);
    unsigned long steal0 = events(PGSTEAL_KSWAPD) + events(PGSTEAL_DIRECT);
    unsigned long scan0 = events(PGSCAN_KSWAPD) + events(PGSCAN_DIRECT);
    long refault0 = node_count(WORKINGSET_REFAULT_FILE);
    unsigned long added = 0, over_shadow = 0, hits = 0;
    // Time spent allocating, which is where the reader reclaims.
    std::chrono::steady_clock::duration alloc_time{};
    for (int i = 0; i < reads; ++i) {
        unsigned long index = (i % 2) ? hot(rng) : any(rng);
        void* e = xa_load(&mapping->folios, index);
        if (e && !xa_is_value(e)) {
            folio_mark_accessed(static_cast<folio*>(e));
            ++hits;
            continue;
        }
        auto t0 = std::chrono::steady_clock::now();
        folio* f = filemap_alloc_folio(mapping_gfp_mask(mapping), 0);
        alloc_time += std::chrono::steady_clock::now() - t0;
        ASSERT_NE(f, nullptr) << "read " << i;
        ASSERT_EQ(filemap_add_folio(mapping, f, index, mapping_gfp_mask(mapping)), 0);
        folio_set_flag(f, PG_uptodate);
        folio_mark_accessed(f);
        folio_unlock(f);
        folio_put(f);
        ++added;
        if (e)
            ++over_shadow;
    }
    lru_add_drain();
    EXPECT_EQ(events(OOM_KILL), oom0);
    unsigned long left_cache = added - mapping->nr_pages;
    unsigned long stolen = events(PGSTEAL_KSWAPD) + events(PGSTEAL_DIRECT) - steal0;
    unsigned long scanned = events(PGSCAN_KSWAPD) + events(PGSCAN_DIRECT) - scan0;
    EXPECT_GT(left_cache, 0u);
    EXPECT_EQ(stolen, left_cache);
    EXPECT_GE(scanned, stolen);
    EXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE) - refault0, long(over_shadow));
    double ns_per_page =
        stolen ? double(std::chrono::duration_cast<std::chrono::nanoseconds>(alloc_time).count()) / double(stolen) : 0;
    std::printf("%s: %lu reads, hit ratio %.3f, %lu reclaimed, %lu scanned, %lu refaults, %.0f ns of allocation "
                "per reclaimed page\n",
                GetParam() ? "generations" : "classic", (unsigned long)reads, double(hits) / reads, stolen, scanned,
                over_shadow, ns_per_page);
}

INSTANTIATE_TEST_SUITE_P(BothAlgorithms, Workload, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Generations" : "Classic"; });

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
