// Shrinkers against a model of the reclaim share and the deferred work, and
// the reclaimable-object lists they walk.
#include <vector>

#include <gtest/gtest.h>

#include <orvek/list_lru.h>
#include <orvek/shrinker.h>
#include <orvek/slab.h>

namespace {

// A cache of `freeable` objects whose scan frees what it is asked for,
// unless it is told to stop at once.
struct fake_cache {
    // The callbacks get this shrinker's address but ignore it and go through current_cache, so one
    // fake cache can be under test at a time.
    orvek::shrinker s{};
    unsigned long freeable = 0;
    bool stop = false;
    // One entry per scan call, holding the nr_to_scan it was given, so the size and order of the
    // batches can be compared and not just their sum.
    std::vector<unsigned long> scans;
};
// Must point at the live cache before shrink_slab runs, because both callbacks dereference it
// without a check. It is left pointing at the last case's cache when the test ends.
fake_cache* current_cache;

unsigned long fake_count(orvek::shrinker*, orvek::shrink_control*) { return current_cache->freeable; }
// Scanning reports everything it was asked for as freed but leaves freeable alone, so the count is
// constant during a pass, as the model assumes. A stop returns before recording, which leaves
// scans empty.
unsigned long fake_scan(orvek::shrinker*, orvek::shrink_control* sc)
{
    if (current_cache->stop)
        return orvek::SHRINK_STOP;
    current_cache->scans.push_back(sc->nr_to_scan);
    return sc->nr_to_scan;
}

// The rule, restated independently: the share of this pass plus the
// deferred work scaled by priority, at most twice the cache, scanned in
// batches while a batch or the whole cache is due; what is left over (never
// negative, at most twice the cache) is deferred.
struct expectation {
    std::vector<unsigned long> scans;
    long deferred;
};
// With freeable 100000, seeks 2, priority 4 and 4096 deferred, delta is 6250 * 4 / 2 = 12500 and
// total is 256 + 12500 = 12756. That makes 99 batches of 128, or 12672 scanned, and 4096 + 12500 -
// 12672 = 3924 stay deferred.
expectation model(unsigned long freeable, int seeks, int priority, long deferred, long batch, bool stop)
{
    expectation e{};
    // This exit also keeps the loop below finite: with freeable 0 the test total >= freeable would
    // hold for ever. The deferred count passes through unchanged, 7 in the empty-cache case.
    if (freeable == 0) {
        e.deferred = deferred;
        return e;
    }
    // Zero seeks ignores priority and takes half the cache: 1000 objects give 500 even at priority
    // 12, where two seeks give 1000 >> 12 = 0.
    unsigned long long delta = seeks ? ((freeable >> priority) * 4ull) / unsigned(seeks) : freeable / 2;
    unsigned long long total = (static_cast<unsigned long long>(deferred) >> priority) + delta;
    if (total > 2ull * freeable)
        total = 2ull * freeable;
    long long scanned = 0;
    // The second condition lets a cache smaller than a batch be scanned. With 50 objects at
    // priority 0 the total is 100, under the batch of 128 but not under 50, so one scan of 100 is
    // made and the loop ends at 0.
    while (!stop && (total >= static_cast<unsigned long long>(batch) || total >= freeable)) {
        unsigned long n = total < static_cast<unsigned long long>(batch) ? static_cast<unsigned long>(total) : batch;
        e.scans.push_back(n);
        total -= n;
        scanned += n;
    }
    // The full deferred count goes in here, not the part scaled by priority, so what this pass did
    // not consider is carried on. In the stop case 100 + 1000 - 0 leaves 1100.
    long long next = deferred + static_cast<long long>(delta) - scanned;
    if (next < 0)
        next = 0;
    if (next > 2ll * static_cast<long long>(freeable))
        next = 2ll * static_cast<long long>(freeable);
    e.deferred = static_cast<long>(next);
    return e;
}

TEST(ShrinkSlab, FollowsTheShareOfEachShrinker)
{
    struct {
        const char* what;
        unsigned long freeable;
        int seeks;
        int priority;
        long deferred;
        long batch;
        bool stop;
    } cases[] = {
        {"low pressure on a small cache: nothing", 1000, 2, 12, 0, 0, false},
        {"full pressure: twice the cache is due", 1000, 2, 0, 0, 0, false},
        {"cheap objects are trimmed hardest", 1000, 0, 12, 0, 0, false},
        {"deferred work adds to the share", 100000, 2, 4, 4096, 0, false},
        {"a cache under a batch is scanned whole", 50, 2, 0, 0, 128, false},
        {"own batch size", 5000, 2, 2, 0, 1024, false},
        {"a stop defers everything", 1000, 2, 1, 100, 0, true},
        {"an empty cache does nothing", 0, 2, 0, 7, 0, false},
    };
    for (auto& c : cases) {
        fake_cache cache;
        current_cache = &cache;
        cache.s.count_objects = fake_count;
        cache.s.scan_objects = fake_scan;
        cache.s.seeks = c.seeks;
        cache.s.batch = c.batch;
        cache.freeable = c.freeable;
        cache.stop = c.stop;
        ASSERT_EQ(orvek::register_shrinker(&cache.s, "fake"), 0);
        // Seeded after registration, since a fresh shrinker has no nr_deferred array to write to.
        // Slot 0 matches the node passed to shrink_slab.
        orvek::atomic_set(&cache.s.nr_deferred[0], int(c.deferred));
        unsigned long freed = orvek::shrink_slab(orvek::GFP_KERNEL, 0, c.priority);
        // A batch of 0 in the shrinker stands for the default, which the model has to be given as
        // 128.
        expectation e = model(c.freeable, c.seeks, c.priority, c.deferred, c.batch ? c.batch : 128, c.stop);
        EXPECT_EQ(cache.scans, e.scans) << c.what;
        unsigned long sum = 0;
        for (unsigned long n : e.scans)
            sum += n;
        EXPECT_EQ(freed, sum) << c.what;
        EXPECT_EQ(orvek::atomic_read(&cache.s.nr_deferred[0]), e.deferred) << c.what;
        orvek::unregister_shrinker(&cache.s);
        EXPECT_EQ(cache.s.nr_deferred, nullptr);
    }
}

TEST(ShrinkSlab, TheWorkedExamples)
{
    // 1000 objects, seeks 2: at priority 12 nothing; at priority 0 2000 in
    // batches of 128 until under 128 and under 1000 remain.
    EXPECT_TRUE(model(1000, 2, 12, 0, 128, false).scans.empty());
    expectation full = model(1000, 2, 0, 0, 128, false);
    unsigned long sum = 0;
    for (unsigned long n : full.scans)
        sum += n;
    // 15 batches of 128 make 1920. The 80 left are below both the batch and the 1000 objects, so
    // they are deferred.
    EXPECT_EQ(full.scans.size(), 15u);
    EXPECT_EQ(sum, 1920u);
    EXPECT_EQ(full.deferred, 80);
}

TEST(ShrinkSlab, UnregisteringANeverRegisteredShrinkerDoesNothing)
{
    orvek::shrinker s{};
    orvek::unregister_shrinker(&s);
    EXPECT_EQ(s.flags, 0u);
    // Preallocating without registering has its own undo, which must release the deferred array as
    // well.
    ASSERT_EQ(orvek::prealloc_shrinker(&s, "x"), 0);
    orvek::free_prealloced_shrinker(&s);
    EXPECT_EQ(s.nr_deferred, nullptr);
}

struct item {
    orvek::list_head link;
    int id;
};

// Leaves the list as it is and asks for the same item again, so the walk can end only through its
// budget.
orvek::lru_status retry_all(orvek::list_head*, orvek::list_lru_one*, orvek::spinlock_t*, void* arg)
{
    ++*static_cast<int*>(arg);
    return orvek::LRU_RETRY;
}

// Even items go back to the young end and odd ones move to the list passed as arg. The status must
// match what was done to the item, since the walk's result counts the removed ones.
orvek::lru_status take_odd(orvek::list_head* i, orvek::list_lru_one* l, orvek::spinlock_t*, void* arg)
{
    item* it = orvek::owner_of<&item::link>(i);
    if (it->id % 2 == 0)
        return orvek::LRU_ROTATE;
    orvek::list_lru_isolate_move(l, i, static_cast<orvek::list_head*>(arg));
    return orvek::LRU_REMOVED;
}

TEST(ListLru, AddsOnceWalksOldestFirstAndCounts)
{
    orvek::list_lru lru{};
    ASSERT_EQ(orvek::list_lru_init(&lru), 0);
    item items[6];
    for (int i = 0; i < 6; ++i) {
        items[i].id = i;
        INIT_LIST_HEAD(&items[i].link);
        EXPECT_TRUE(orvek::list_lru_add(&lru, &items[i].link));
    }
    EXPECT_FALSE(orvek::list_lru_add(&lru, &items[0].link)) << "already listed";
    EXPECT_EQ(orvek::list_lru_count(&lru), 6u);

    int calls = 0;
    // The walk counts this down through the pointer. A budget of 10 over 6 items shows that
    // retries use it up too.
    unsigned long nr = 10;
    EXPECT_EQ(orvek::list_lru_walk_one(&lru, 0, nullptr, retry_all, &calls, &nr), 0u);
    EXPECT_EQ(calls, 10) << "retries cannot loop for ever";
    EXPECT_EQ(nr, 0u);

    LIST_HEAD(taken);
    // A budget of 6 visits each item once: 1, 3 and 5 leave, while 0, 2 and 4 are rotated behind
    // the unvisited ones and not reached again.
    EXPECT_EQ(orvek::list_lru_walk(&lru, take_odd, &taken, 6), 3u);
    EXPECT_EQ(orvek::list_lru_count(&lru), 3u);
    EXPECT_EQ(orvek::list_lru_count_one(&lru, 0, nullptr), 3u);
    // The even ones were rotated to the young end in order.
    std::vector<int> order;
    for (item& it : orvek::list_entries<&item::link>(&lru.node[0].lru.list))
        order.push_back(it.id);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 4}));
    EXPECT_TRUE(orvek::list_lru_del(&lru, &items[2].link));
    EXPECT_FALSE(orvek::list_lru_del(&lru, &items[2].link));
    EXPECT_EQ(orvek::list_lru_count(&lru), 2u);
    orvek::list_lru_destroy(&lru);
    EXPECT_EQ(lru.node, nullptr);
}

}  // namespace
