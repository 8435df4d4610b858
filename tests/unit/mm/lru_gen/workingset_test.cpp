// Working-set detection: an evicted page-cache folio leaves a shadow entry;
// read again soon enough it comes back active, later than the refault
// distance allows it comes back inactive; the generation LRU's shadows are
// recent only while their generation is the oldest; index nodes holding only
// shadows are listed, and their shrinker works only above an eighth of the
// node's pages.
#include <orvek/shrinker.h>

#include "internal.h"
#include "support.h"

// Little RAM beside the test image, so that memory pressure comes quickly.
ORVEK_HOST_RAM_BEYOND_IMAGE(16u << 20)

namespace {

using namespace orvek;
using namespace lrugen_test;

class Workingset : public CacheFile {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(workingset_init(), 0); }
};

TEST_F(Workingset, EvictedFolioReadAgainSoonComesBackActive)
{
    start(false);
    // A large active list: the folio would have stayed had it been allowed
    // to push the active list back by the few evictions in between.
    for (folio* f : add_n(64))
        folio_activate(f);
    folio* f = add();
    unsigned long index = f->pg.index;
    ASSERT_TRUE(evict(f));
    void* shadow = xa_load(&mapping->folios, index);
    ASSERT_TRUE(xa_is_value(shadow));
    long refault0 = node_count(WORKINGSET_REFAULT_FILE), activate0 = node_count(WORKINGSET_ACTIVATE_FILE);
    long active0 = node_count(NR_ACTIVE_FILE);
    folio* back = add_at(index);
    EXPECT_TRUE(folio_test_active(back));
    EXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE), refault0 + 1);
    EXPECT_EQ(node_count(WORKINGSET_ACTIVATE_FILE), activate0 + 1);
    EXPECT_EQ(node_count(NR_ACTIVE_FILE), active0 + 1);
}

TEST_F(Workingset, RefaultBeyondTheDistanceStaysInactive)
{
    start(false);
    // The distance counts the folio's own eviction and each one after it.
    struct {
        int active;     // pages on the active file list
        int evictions;  // evictions between the folio's own and its refault
        bool recent;
    } rows[] = {{8, 0, true}, {8, 6, true}, {8, 7, true}, {8, 8, false}, {8, 20, false}};
    for (auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.active << " active, " << r.evictions << " evictions");
        truncate_inode_pages(mapping, 0);
        lru_add_drain();
        for (folio* a : add_n(r.active))
            folio_activate(a);
        folio* f = add();
        unsigned long index = f->pg.index;
        std::vector<folio*> others = add_n(r.evictions);
        ASSERT_TRUE(evict(f));
        for (folio* o : others)
            ASSERT_TRUE(evict(o));
        long refault0 = node_count(WORKINGSET_REFAULT_FILE), activate0 = node_count(WORKINGSET_ACTIVATE_FILE);
        folio* back = add_at(index);
        EXPECT_EQ(folio_test_active(back), r.recent);
        EXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE), refault0 + 1);
        EXPECT_EQ(node_count(WORKINGSET_ACTIVATE_FILE), activate0 + (r.recent ? 1 : 0));
    }
}

TEST_F(Workingset, GenerationShadowIsRecentOnlyWhileItsGenerationIsTheOldest)
{
    start(true);
    // Make generation 5 the oldest file generation.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(try_to_inc_max_seq(node_lruvec(), lrugen()->max_seq, false));
    ASSERT_EQ(lrugen()->min_seq[LRU_GEN_FILE], 5u);
    folio* f = add();
    unsigned long index = f->pg.index;
    ASSERT_TRUE(evict(f));
    void* shadow = xa_load(&mapping->folios, index);
    ASSERT_TRUE(xa_is_value(shadow));
    bool ws;
    EXPECT_TRUE(workingset_test_recent(shadow, true, &ws));
    EXPECT_EQ(atomic_read(&lrugen()->evicted[0][LRU_GEN_FILE][0]), 1);
    ASSERT_TRUE(try_to_inc_max_seq(node_lruvec(), lrugen()->max_seq, false));
    ASSERT_EQ(lrugen()->min_seq[LRU_GEN_FILE], 6u);
    EXPECT_FALSE(workingset_test_recent(shadow, true, &ws));
}

TEST_F(Workingset, GenerationRefaultOfAHotFolioCountsAsRestored)
{
    start(true);
    folio* f = add();
    unsigned long index = f->pg.index;
    // Read four times: referenced, workingset, reference field 2 (refs 3).
    for (int i = 0; i < 4; ++i)
        folio_mark_accessed(f);
    ASSERT_EQ(folio_lru_refs(f), 3);
    ASSERT_TRUE(evict(f));
    long restore0 = node_count(WORKINGSET_RESTORE_FILE);
    folio* back = add_at(index);
    EXPECT_EQ(node_count(WORKINGSET_RESTORE_FILE), restore0 + 1);
    EXPECT_EQ(folio_lru_refs(back), 4);
    EXPECT_EQ(atomic_read(&lrugen()->refaulted[0][LRU_GEN_FILE][lru_tier_from_refs(3)]), 1);
}

TEST_F(Workingset, IndexNodeJoinsTheShadowListOnlyWhenItHoldsNothingElse)
{
    start(false);
    folio* a = add_at(0);
    folio* b = add_at(1);
    long nodes0 = node_count(WORKINGSET_NODES);
    ASSERT_TRUE(evict(a));
    // One shadow and one folio: not listed.
    EXPECT_EQ(node_count(WORKINGSET_NODES), nodes0);
    ASSERT_TRUE(evict(b));
    EXPECT_EQ(node_count(WORKINGSET_NODES), nodes0 + 1);
    // A folio back in the node takes it off again.
    add_at(1);
    EXPECT_EQ(node_count(WORKINGSET_NODES), nodes0);
}

TEST_F(Workingset, ShadowShrinkerWorksOnlyAboveAnEighthOfThePages)
{
    start(false);
    long limit = long(node()->present >> 3);
    long nodes0 = node_count(WORKINGSET_NODES);
    // One shadow per index node: each node holds shadows only.
    auto make_nodes = [&](long n) {
        for (long i = 0; i < n; ++i) {
            folio* f = add_at(next_index);
            next_index += XA_CHUNK_SIZE;
            ASSERT_TRUE(evict(f));
        }
    };
    make_nodes(limit - nodes0);
    ASSERT_EQ(node_count(WORKINGSET_NODES), limit);
    long reclaimed0 = node_count(WORKINGSET_NODERECLAIM);
    for (int i = 0; i < 5; ++i)
        shrink_slab(GFP_KERNEL, 0, 0);
    EXPECT_EQ(node_count(WORKINGSET_NODERECLAIM), reclaimed0);
    EXPECT_EQ(node_count(WORKINGSET_NODES), limit);
    make_nodes(300);
    shrink_slab(GFP_KERNEL, 0, 0);
    long freed = node_count(WORKINGSET_NODERECLAIM) - reclaimed0;
    EXPECT_GT(freed, 0);
    EXPECT_LE(freed, 300);
    EXPECT_EQ(node_count(WORKINGSET_NODES), limit + 300 - freed);
    // Pushed on, it frees until the count is back at the limit (a scan
    // may overshoot it); from there on it does nothing.
    for (int i = 0; i < 20 && node_count(WORKINGSET_NODES) > limit; ++i)
        shrink_slab(GFP_KERNEL, 0, 0);
    long settled = node_count(WORKINGSET_NODES);
    EXPECT_LE(settled, limit);
    for (int i = 0; i < 5; ++i)
        shrink_slab(GFP_KERNEL, 0, 0);
    EXPECT_EQ(node_count(WORKINGSET_NODES), settled);
}

}  // namespace
