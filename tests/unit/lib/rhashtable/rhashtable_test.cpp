// Resizable hash tables against std::unordered_multimap: random inserts and
// removes with forced growth and shrinkage, lookups and changes in the middle
// of a resize, walkers across a resize, duplicates in an rhltable, limits.
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/rhashtable.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "../workqueue_boot.h"

namespace orvek {
bool refuse_atomic_tables;
std::function<void()> between_buckets;
}  // namespace orvek

// Link-time wrappers (see test.cmake) of orvek::__cond_resched() and
// orvek::kvmalloc_node(size_t, gfp_t, int).
extern "C" {
int __real__ZN5orvek14__cond_reschedEv();
void* __real__ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi(orvek::size_t size, orvek::gfp_t flags, int node);

// The resize worker yields between buckets; a test can act at that moment,
// as another task would while the rehash is under way.
int __wrap__ZN5orvek14__cond_reschedEv()
{
    if (orvek::between_buckets)
        orvek::between_buckets();
    return __real__ZN5orvek14__cond_reschedEv();
}

// Large bucket tables that may not sleep can be refused, as when no
// contiguous memory is left; the table then falls back to a nested one.
void* __wrap__ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi(orvek::size_t size, orvek::gfp_t flags, int node)
{
    if (orvek::refuse_atomic_tables && !orvek::gfpflags_allow_blocking(flags) && size >= 2048 * sizeof(void*))
        return nullptr;
    return __real__ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi(size, flags, node);
}
}

namespace {

struct item {
    orvek::u32 key;
    int value;
    orvek::rhash_head node;
};

struct litem {
    orvek::u32 key;
    int value;
    orvek::rhlist_head node;
};

constexpr orvek::rhashtable_params item_params()
{
    orvek::rhashtable_params p{};
    p.key_len = sizeof(orvek::u32);
    p.key_offset = offsetof(item, key);
    p.head_offset = offsetof(item, node);
    return p;
}

constexpr orvek::rhashtable_params litem_params()
{
    orvek::rhashtable_params p{};
    p.key_len = sizeof(orvek::u32);
    p.key_offset = offsetof(litem, key);
    p.head_offset = offsetof(litem, node);
    return p;
}

unsigned table_size(orvek::rhashtable* ht) { return ht->tbl->size; }

item* lookup(orvek::rhashtable* ht, orvek::u32 key)
{
    return static_cast<item*>(orvek::rhashtable_lookup_fast(ht, &key, item_params()));
}

void run_worker() { wq_boot::run_queued_work(); }

// Walks on from where the walker is, until the end; counts the restarts.
int walk_rest(orvek::rhashtable_iter* iter, std::multiset<orvek::u32>& seen)
{
    int again = 0;
    for (;;) {
        void* obj = orvek::rhashtable_walk_next(iter);
        if (orvek::IS_ERR(obj)) {
            again++;
            continue;
        }
        if (!obj)
            return again;
        seen.insert(static_cast<item*>(obj)->key);
    }
}

class Rhashtable : public ::testing::Test {
protected:
    void SetUp() override { wq_boot::boot_to_workqueues(); }
    void TearDown() override
    {
        orvek::between_buckets = nullptr;
        orvek::refuse_atomic_tables = false;
        // Freed tables wait for a grace period, which a kernel task waits for.
        wq_boot::run_in_kernel([] { orvek::rcu_barrier(); });
    }
};

TEST_F(Rhashtable, InitialSizesAndBadParameters)
{
    orvek::rhashtable ht;
    orvek::rhashtable_params p{};
    EXPECT_EQ(orvek::rhashtable_init(&ht, &p), -EINVAL) << "no key length and no object hash";
    p.obj_hashfn = [](const void*, orvek::u32, orvek::u32) { return 0u; };
    EXPECT_EQ(orvek::rhashtable_init(&ht, &p), -EINVAL) << "object hash without compare";

    struct {
        orvek::u16 hint, min;
        unsigned size, min_after;
    } const cases[] = {{100, 0, 256, 4}, {0, 0, 64, 4}, {0, 3, 64, 4}, {0, 100, 128, 128}, {3, 0, 4, 4}};
    for (const auto& c : cases) {
        p = item_params();
        p.nelem_hint = c.hint;
        p.min_size = c.min;
        ASSERT_EQ(orvek::rhashtable_init(&ht, &p), 0);
        EXPECT_EQ(table_size(&ht), c.size) << "hint " << c.hint << " min " << c.min;
        EXPECT_EQ(ht.p.min_size, c.min_after);
        EXPECT_EQ(ht.key_len, 1u) << "a 4-byte key is hashed as one word";
        orvek::rhashtable_destroy(&ht);
    }
}

TEST_F(Rhashtable, GrowsAbove75PercentAndShrinksBelow30)
{
    orvek::rhashtable ht;
    auto p = item_params();
    p.automatic_shrinking = true;
    ASSERT_EQ(orvek::rhashtable_init(&ht, &p), 0);
    std::vector<item> items(128);
    for (unsigned i = 0; i < 48; i++) {
        items[i].key = i;
        ASSERT_EQ(orvek::rhashtable_insert_fast(&ht, &items[i].node, p), 0);
    }
    EXPECT_FALSE(orvek::work_pending(&ht.run_work)) << "48 is not above 75% of 64";
    items[48].key = 48;
    ASSERT_EQ(orvek::rhashtable_insert_fast(&ht, &items[48].node, p), 0);
    EXPECT_TRUE(orvek::work_pending(&ht.run_work));
    run_worker();
    EXPECT_EQ(table_size(&ht), 128u);
    for (unsigned i = 0; i < 49; i++)
        ASSERT_EQ(lookup(&ht, i), &items[i]);

    for (unsigned i = 48; i >= 38; i--)
        ASSERT_EQ(orvek::rhashtable_remove_fast(&ht, &items[i].node, p), 0);
    EXPECT_FALSE(orvek::work_pending(&ht.run_work)) << "38 left is not below 30% of 128";
    ASSERT_EQ(orvek::rhashtable_remove_fast(&ht, &items[37].node, p), 0);
    EXPECT_TRUE(orvek::work_pending(&ht.run_work));
    run_worker();
    EXPECT_EQ(table_size(&ht), 64u) << "37 * 3 / 2 = 55, rounded up";
    for (unsigned i = 0; i < 37; i++)
        ASSERT_EQ(lookup(&ht, i), &items[i]);
    EXPECT_EQ(lookup(&ht, 40), nullptr);
    EXPECT_EQ(orvek::rhashtable_remove_fast(&ht, &items[40].node, p), -ENOENT);
    orvek::rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, MaxSizeLimitsTheElementCount)
{
    orvek::rhashtable ht;
    auto p = item_params();
    p.max_size = 1000;
    ASSERT_EQ(orvek::rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.p.max_size, 512u);
    EXPECT_EQ(ht.max_elems, 1024u);
    std::vector<item> items(1025);
    for (unsigned i = 0; i < 1025; i++) {
        items[i].key = i * 7919;
        int err;
        // A rehash that is still waiting for the worker reports -EBUSY.
        while ((err = orvek::rhashtable_insert_fast(&ht, &items[i].node, p)) == -EBUSY)
            run_worker();
        ASSERT_EQ(err, i < 1024 ? 0 : -E2BIG) << i;
        run_worker();
    }
    EXPECT_EQ(table_size(&ht), 512u);
    orvek::rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, PlainTableRefusesEqualKeys)
{
    orvek::rhashtable ht;
    auto p = item_params();
    ASSERT_EQ(orvek::rhashtable_init(&ht, &p), 0);
    item a{5, 1, {}}, b{5, 2, {}};
    EXPECT_EQ(orvek::rhashtable_insert_fast(&ht, &a.node, p), 0);
    EXPECT_EQ(orvek::rhashtable_insert_fast(&ht, &b.node, p), -EEXIST);
    EXPECT_EQ(orvek::rhashtable_lookup_get_insert_fast(&ht, &b.node, p), &a);
    EXPECT_EQ(orvek::rhashtable_insert_slow(&ht, &b.key, &b.node), &a) << "the slow path returns the existing object";
    EXPECT_EQ(orvek::atomic_read(&ht.nelems), 1);
    orvek::rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, RhltableKeepsDuplicatesAndWalksThemAll)
{
    orvek::rhltable hlt;
    auto p = litem_params();
    ASSERT_EQ(orvek::rhltable_init(&hlt, &p), 0);
    litem a{5, 1, {}}, b{5, 2, {}}, c{6, 3, {}}, d{5, 4, {}};
    for (litem* x : {&a, &b, &c, &d})
        ASSERT_EQ(orvek::rhltable_insert(&hlt, &x->node, p), 0);
    std::multiset<int> seen;
    {
        orvek::rcu_read_guard g;
        orvek::u32 key = 5;
        for (orvek::rhlist_head* l = orvek::rhltable_lookup(&hlt, &key, p); l; l = l->next)
            seen.insert(container_of(l, litem, node)->value);
    }
    EXPECT_EQ(seen, (std::multiset<int>{1, 2, 4}));

    orvek::rhashtable_iter iter;
    orvek::rhltable_walk_enter(&hlt, &iter);
    orvek::rhashtable_walk_start(&iter);
    seen.clear();
    while (void* obj = orvek::rhashtable_walk_next(&iter)) {
        ASSERT_FALSE(orvek::IS_ERR(obj));
        seen.insert(static_cast<litem*>(obj)->value);
    }
    orvek::rhashtable_walk_stop(&iter);
    orvek::rhashtable_walk_exit(&iter);
    EXPECT_EQ(seen, (std::multiset<int>{1, 2, 3, 4}));

    // Removing the chain head, a middle duplicate and the last one.
    EXPECT_EQ(orvek::rhltable_remove(&hlt, &d.node, p), 0);
    EXPECT_EQ(orvek::rhltable_remove(&hlt, &a.node, p), 0);
    EXPECT_EQ(orvek::rhltable_remove(&hlt, &a.node, p), -ENOENT);
    {
        orvek::rcu_read_guard g;
        orvek::u32 key = 5;
        orvek::rhlist_head* l = orvek::rhltable_lookup(&hlt, &key, p);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(container_of(l, litem, node), &b);
        EXPECT_EQ(l->next, nullptr);
    }
    int freed = 0;
    orvek::rhltable_free_and_destroy(&hlt, [](void*, void* n) { ++*static_cast<int*>(n); }, &freed);
    EXPECT_EQ(freed, 2);
}

// Random traffic with the worker run at random moments, and every lookup
// checked against the model, including in the middle of a rehash.
TEST_F(Rhashtable, RandomTrafficMatchesTheModelThroughResizes)
{
    std::mt19937 rng(7);
    orvek::rhashtable ht;
    auto p = item_params();
    p.automatic_shrinking = true;
    p.min_size = 8;
    ASSERT_EQ(orvek::rhashtable_init(&ht, &p), 0);
    std::unordered_multimap<orvek::u32, item*> model;
    std::vector<std::unique_ptr<item>> pool;
    std::set<unsigned> sizes_seen;

    auto check_all = [&] {
        for (auto& [key, obj] : model)
            ASSERT_EQ(lookup(&ht, key), obj) << "key " << key;
        for (orvek::u32 key = 2000; key < 2010; key++)
            ASSERT_EQ(lookup(&ht, key), nullptr);
    };
    auto insert_one = [&](orvek::u32 key) {
        auto obj = std::make_unique<item>();
        obj->key = key;
        obj->value = static_cast<int>(pool.size());
        int err = orvek::rhashtable_insert_fast(&ht, &obj->node, p);
        if (model.count(key)) {
            ASSERT_EQ(err, -EEXIST);
            return;
        }
        ASSERT_EQ(err, 0);
        model.emplace(key, obj.get());
        pool.push_back(std::move(obj));
    };
    auto remove_one = [&](orvek::u32 key) {
        auto it = model.find(key);
        if (it == model.end())
            return;
        ASSERT_EQ(orvek::rhashtable_remove_fast(&ht, &it->second->node, p), 0);
        model.erase(it);
    };

    int mid_rehash_checks = 0;
    orvek::between_buckets = [&] {
        // A worker also offers a reschedule after each item it runs: only the
        // points inside a rehash (a future table exists) are between buckets.
        if (!ht.tbl->future_tbl)
            return;
        // Only sometimes: a check of everything per bucket would be slow.
        if (rng() % 16)
            return;
        mid_rehash_checks++;
        check_all();
        if (rng() % 2)
            insert_one(rng() % 1500);
        else if (!model.empty())
            remove_one(model.begin()->first);
    };

    for (int round = 0; round < 6; round++) {
        // Fill up well past the load limits, then drain most of it.
        for (int i = 0; i < 400; i++) {
            insert_one(rng() % 1500);
            if (rng() % 50 == 0)
                run_worker();
        }
        run_worker();
        sizes_seen.insert(table_size(&ht));
        check_all();
        while (model.size() > static_cast<size_t>(20 + round * 10)) {
            remove_one(std::next(model.begin(), rng() % model.size())->first);
            if (rng() % 50 == 0)
                run_worker();
        }
        run_worker();
        sizes_seen.insert(table_size(&ht));
        check_all();
        ASSERT_EQ(static_cast<size_t>(orvek::atomic_read(&ht.nelems)), model.size());
    }
    EXPECT_GT(mid_rehash_checks, 0);
    EXPECT_GE(*sizes_seen.rbegin(), 512u) << "the table grew";
    EXPECT_LE(*sizes_seen.begin(), 64u) << "and shrank";
    orvek::between_buckets = nullptr;

    int freed = 0;
    orvek::rhashtable_free_and_destroy(&ht, [](void*, void* n) { ++*static_cast<int*>(n); }, &freed);
    EXPECT_EQ(static_cast<size_t>(freed), model.size());
}

TEST_F(Rhashtable, WalkInterruptedByAResizeRestartsOnce)
{
    orvek::rhashtable ht;
    auto p = item_params();
    ASSERT_EQ(orvek::rhashtable_init(&ht, &p), 0);
    std::vector<item> items(40);
    for (unsigned i = 0; i < items.size(); i++) {
        items[i].key = i;
        ASSERT_EQ(orvek::rhashtable_insert_fast(&ht, &items[i].node, p), 0);
    }
    orvek::rhashtable_iter iter;
    orvek::rhashtable_walk_enter(&ht, &iter);
    EXPECT_EQ(orvek::rhashtable_walk_start_check(&iter), 0);
    std::set<orvek::u32> seen;
    for (int i = 0; i < 10; i++) {
        auto* obj = static_cast<item*>(orvek::rhashtable_walk_next(&iter));
        ASSERT_NE(obj, nullptr);
        seen.insert(obj->key);
    }
    orvek::rhashtable_walk_stop(&iter);

    // Grow the table while the walker is stopped.
    std::vector<item> more(20);
    for (unsigned i = 0; i < more.size(); i++) {
        more[i].key = 100 + i;
        ASSERT_EQ(orvek::rhashtable_insert_fast(&ht, &more[i].node, p), 0);
    }
    run_worker();
    ASSERT_EQ(table_size(&ht), 128u);

    EXPECT_EQ(orvek::rhashtable_walk_start_check(&iter), -EAGAIN);
    std::multiset<orvek::u32> rest;
    int again = walk_rest(&iter, rest);
    seen.insert(rest.begin(), rest.end());
    orvek::rhashtable_walk_stop(&iter);
    orvek::rhashtable_walk_exit(&iter);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(seen.size(), 60u) << "every object, some possibly twice";
    orvek::rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, WalkInsideARehashContinuesInTheFutureTable)
{
    orvek::rhashtable ht;
    auto p = item_params();
    ASSERT_EQ(orvek::rhashtable_init(&ht, &p), 0);
    std::vector<item> items(49);
    for (unsigned i = 0; i < items.size(); i++) {
        items[i].key = i;
        ASSERT_EQ(orvek::rhashtable_insert_fast(&ht, &items[i].node, p), 0);
    }
    std::multiset<orvek::u32> seen;
    int again = 0;
    bool walked = false;
    orvek::between_buckets = [&] {
        if (walked)
            return;
        walked = true;
        // Half the chains have moved: the walk covers the old table, then the new.
        orvek::rhashtable_iter iter;
        orvek::rhashtable_walk_enter(&ht, &iter);
        orvek::rhashtable_walk_start(&iter);
        again = walk_rest(&iter, seen);
        orvek::rhashtable_walk_stop(&iter);
        orvek::rhashtable_walk_exit(&iter);
    };
    run_worker();
    EXPECT_TRUE(walked);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(std::set<orvek::u32>(seen.begin(), seen.end()).size(), 49u);
    orvek::rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, NestedTableWhenAnAtomicAllocationFails)
{
    orvek::rhashtable ht;
    auto p = item_params();
    p.nelem_hint = 1536;  // 2048 buckets
    ASSERT_EQ(orvek::rhashtable_init(&ht, &p), 0);
    ASSERT_EQ(table_size(&ht), 2048u);
    orvek::refuse_atomic_tables = true;
    std::vector<item> items(2300);
    // Without the worker the table passes 100%: the insert forces a rehash
    // with an allocation that may not sleep, which gets a nested table.
    for (unsigned i = 0; i < items.size(); i++) {
        items[i].key = i * 2654435761u;
        ASSERT_EQ(orvek::rhashtable_insert_fast(&ht, &items[i].node, p), 0) << i;
    }
    orvek::bucket_table* future = ht.tbl->future_tbl;
    ASSERT_NE(future, nullptr);
    EXPECT_EQ(future->size, 4096u);
    EXPECT_EQ(future->nest, 2u) << "(log2(4096) - 1) mod 10 + 1";
    for (auto& it : items)
        ASSERT_EQ(lookup(&ht, it.key), &it);
    EXPECT_EQ(orvek::rhashtable_remove_fast(&ht, &items.back().node, p), 0) << "removal from the nested table";
    items.pop_back();
    EXPECT_EQ(lookup(&ht, 12345), nullptr);

    // The worker replaces the nested table by a flat one of the same size.
    orvek::refuse_atomic_tables = false;
    run_worker();
    EXPECT_EQ(ht.tbl->future_tbl, nullptr);
    EXPECT_EQ(ht.tbl->nest, 0u);
    EXPECT_EQ(table_size(&ht), 4096u);
    for (auto& it : items)
        ASSERT_EQ(lookup(&ht, it.key), &it);
    EXPECT_EQ(static_cast<size_t>(orvek::atomic_read(&ht.nelems)), items.size());
    orvek::rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, NestedBucketsAllocateTheirPagesOnInsert)
{
    // A nested table head built as the allocator builds it: one bucket
    // word pointing at a zeroed top page.
    auto* tbl = static_cast<orvek::bucket_table*>(orvek::kzalloc(sizeof(orvek::bucket_table) + sizeof(void*), orvek::GFP_KERNEL));
    tbl->size = 1u << 21;
    tbl->nest = (21 - 1) % 10 + 1;
    void* top = orvek::kzalloc(4096, orvek::GFP_KERNEL);
    std::memcpy(tbl->buckets, &top, sizeof top);
    unsigned hash = 0x1234b;
    EXPECT_EQ(orvek::__rht_bucket_nested(tbl, hash), nullptr);
    orvek::rhash_lock_head** empty = orvek::rht_bucket_nested(tbl, hash);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(*empty, nullptr) << "the shared always-empty bucket";
    orvek::rhash_lock_head** b = orvek::rht_bucket_nested_insert(nullptr, tbl, hash);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(orvek::__rht_bucket_nested(tbl, hash), b);
    EXPECT_EQ(orvek::rht_bucket_nested(tbl, hash), b);
    EXPECT_NE(orvek::rht_bucket_nested_insert(nullptr, tbl, hash ^ (1u << 20)), b);
    EXPECT_EQ(orvek::__rht_bucket_nested(tbl, hash ^ 1u), nullptr) << "another top slot has no page";
    // Free the pages: top slot 1 (hash & 1) holds one middle page with two leaves.
    auto** slots = static_cast<void**>(top);
    auto** middle = static_cast<void**>(slots[hash & 1]);
    for (int i = 0; i < 1024; i++)
        orvek::kfree(middle[i]);
    orvek::kfree(middle);
    orvek::kfree(top);
    orvek::kfree(tbl);
}

TEST_F(Rhashtable, DefaultHashesAreLookup3)
{
    // Known lookup3 values: the empty key with seed 0, and the byte and word
    // forms agreeing on a little-endian host for whole words.
    EXPECT_EQ(orvek::jhash("", 0, 0), 0xdeadbeefu);
    orvek::u32 words[3] = {1, 2, 3};
    EXPECT_EQ(orvek::rhashtable_jhash2(words, 3, 7), orvek::jhash2(words, 3, 7));
    EXPECT_NE(orvek::jhash("abc", 3, 0), orvek::jhash("abd", 3, 0));
    EXPECT_NE(orvek::jhash("abc", 3, 0), orvek::jhash("abc", 3, 1));
}

}  // namespace
