// The radix-tree interface against a std::map model, the preload reserve,
// tags and chunked walks.
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bottom_half.h>
#include <orvek/preempt.h>
#include <orvek/radix-tree.h>

#include "../container_support.h"
#include "../fault_inject.h"
#include "../tree_check.h"

namespace {

using orvek::radix_tree_iter;
using orvek::radix_tree;
using support::ptr;

class RadixTreeTest : public ::testing::Test {
protected:
    // Every test starts with an empty tree. Tests that need other allocation flags set up a root
    // of their own and must empty it themselves, as TearDown looks after root_ alone.
    void SetUp() override { orvek::INIT_RADIX_TREE(&root_, orvek::GFP_KERNEL); }
    void TearDown() override
    {
        // Empty the tree through the interface, then let the nodes go.
        radix_tree_iter iter;
        void** slot;
        radix_tree_for_each_slot(slot, &root_, &iter, 0) orvek::radix_tree_iter_delete(&root_, &iter, slot);
        EXPECT_TRUE(orvek::radix_tree_empty(&root_));
        // Removed nodes are freed through RCU, so this waits until they are really gone before the
        // next test starts.
        orvek::rcu_barrier();
    }
    radix_tree root_;
};

TEST_F(RadixTreeTest, RandomInsertDeleteTagAgainstModel)
{
    std::mt19937 rng(3);
    std::map<unsigned long, void*> model;
    std::set<unsigned long> tags[3];
    for (int step = 0; step < 2500; ++step) {
        // Two in three indices fall in 0 to 1999 and build densely filled nodes; the others are
        // arbitrary 32-bit values that force a tall, sparse tree.
        unsigned long index = rng() % 3 ? rng() % 2000 : rng();
        // With more than 60 entries, half of the steps pick an index that is present. Random
        // indices would seldom hit one, and deletes and tags would mostly meet empty places.
        if (model.size() > 60 && rng() % 2) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            index = it->first;
        }
        switch (rng() % 4) {
        case 0:
        case 1: {
            int err = orvek::radix_tree_insert(&root_, index, ptr(index % 5000));
            // An occupied index is refused and keeps its item. map::emplace behaves the same way,
            // so the model needs no separate branch.
            ASSERT_EQ(err, model.count(index) ? -EEXIST : 0);
            model.emplace(index, ptr(index % 5000));
            break;
        }
        case 2:
            // The count check comes first because model[index] alone would add an empty entry for
            // an absent index.
            ASSERT_EQ(orvek::radix_tree_delete(&root_, index), model.count(index) ? model[index] : nullptr);
            model.erase(index);
            // Deleting an item takes its tags with it, so an item inserted later at this index
            // starts untagged.
            for (auto& t : tags)
                t.erase(index);
            break;
        case 3: {
            unsigned tag = rng() % 3;
            // Tags are set only on items that are present. Clearing is also tried on absent
            // indices, where it must return null and change nothing.
            if (model.count(index) && rng() % 2) {
                ASSERT_EQ(orvek::radix_tree_tag_set(&root_, index, tag), model[index]);
                tags[tag].insert(index);
            } else {
                ASSERT_EQ(orvek::radix_tree_tag_clear(&root_, index, tag), model.count(index) ? model[index] : nullptr);
                tags[tag].erase(index);
            }
            break;
        }
        }
        ASSERT_EQ(orvek::radix_tree_lookup(&root_, index), model.count(index) ? model[index] : nullptr);
        tree_check::shape shape = tree_check::check_array(&root_);
        // Failures recorded inside the checking helper do not end this test, so the loop stops
        // here and names the step.
        if (HasFailure())
            FAIL() << "at step " << step;
        ASSERT_EQ(shape.entries, model);
        for (unsigned t = 0; t < 3; ++t)
            ASSERT_EQ(shape.marked[t], tags[t]) << "tag " << t;
        for (unsigned t = 0; t < 3; ++t) {
            ASSERT_EQ(orvek::radix_tree_tag_get(&root_, index, t), tags[t].count(index) ? 1 : 0);
            ASSERT_EQ(orvek::radix_tree_tagged(&root_, t), !tags[t].empty());
        }

        if (step % 50 == 0) {
            // A full walk, and a tagged one, in index order.
            std::vector<std::pair<unsigned long, void*>> seen;
            radix_tree_iter iter;
            void** slot;
            radix_tree_for_each_slot(slot, &root_, &iter, 0) seen.emplace_back(iter.index, *slot);
            ASSERT_EQ(seen, (std::vector<std::pair<unsigned long, void*>>(model.begin(), model.end())));
            // The step is a multiple of 50 here, so step % 3 runs through 0, 2, 1 and every tag
            // gets its turn.
            unsigned t = step % 3;
            std::vector<unsigned long> tagged;
            radix_tree_for_each_tagged(slot, &root_, &iter, 0, t) tagged.push_back(iter.index);
            ASSERT_EQ(tagged, std::vector<unsigned long>(tags[t].begin(), tags[t].end()));

            unsigned long from = rng() % 2500;
            void* results[16];
            unsigned n = orvek::radix_tree_gang_lookup(&root_, results, from, 16);
            std::vector<void*> expect;
            // A gang lookup returns up to 16 items from the first index not below the start, in
            // index order, which is what lower_bound gives in the model.
            for (auto it = model.lower_bound(from); it != model.end() && expect.size() < 16; ++it)
                expect.push_back(it->second);
            ASSERT_EQ(std::vector<void*>(results, results + n), expect);
            orvek::rcu_barrier();
        }
    }
}

TEST_F(RadixTreeTest, InsertEdgeCases)
{
    EXPECT_EQ(orvek::radix_tree_insert(&root_, 0, ptr(1)), 0);
    EXPECT_EQ(root_.head, ptr(1)) << "index 0 of an empty tree lives in the head";
    EXPECT_EQ(orvek::radix_tree_insert(&root_, 0, ptr(2)), -EEXIST);
    EXPECT_EQ(orvek::radix_tree_lookup(&root_, 0), ptr(1));
    // The head can hold an item for index 0 alone, so this insertion makes the tree grow nodes.
    EXPECT_EQ(orvek::radix_tree_insert(&root_, 300, ptr(3)), 0);
    EXPECT_EQ(orvek::radix_tree_insert(&root_, 300, ptr(4)), -EEXIST);
    EXPECT_EQ(orvek::radix_tree_lookup(&root_, 300), ptr(3));
    EXPECT_NE(orvek::radix_tree_lookup_slot(&root_, 300), nullptr);
    // Nothing is stored at 301, and an empty place is reported as null rather than as a usable
    // slot.
    EXPECT_EQ(orvek::radix_tree_lookup_slot(&root_, 301), nullptr);
    EXPECT_EQ(orvek::radix_tree_lookup_slot(&root_, 1u << 31), nullptr) << "outside the tree";
}

TEST_F(RadixTreeTest, DeletingTheOnlyItemEmptiesTheTreeAndItsTags)
{
    ASSERT_EQ(orvek::radix_tree_insert(&root_, 100, ptr(1)), 0);
    orvek::radix_tree_tag_set(&root_, 100, 1);
    orvek::radix_tree_tag_set(&root_, 100, 2);
    // With an expected item given, a mismatch must leave the entry alone; the plain delete that
    // follows still finds ptr(1).
    EXPECT_EQ(orvek::radix_tree_delete_item(&root_, 100, ptr(2)), nullptr) << "not the expected item";
    EXPECT_EQ(orvek::radix_tree_delete(&root_, 100), ptr(1));
    EXPECT_EQ(root_.head, nullptr);
    for (unsigned t = 0; t < 3; ++t)
        EXPECT_FALSE(orvek::radix_tree_tagged(&root_, t));
    EXPECT_EQ(orvek::radix_tree_tag_clear(&root_, 100, 1), nullptr) << "absent: nothing changes";
}

TEST_F(RadixTreeTest, GangLookupLimits)
{
    void* results[4];
    ASSERT_EQ(orvek::radix_tree_insert(&root_, 5, ptr(5)), 0);
    ASSERT_EQ(orvek::radix_tree_insert(&root_, 70, ptr(70)), 0);
    // A limit of 0 returns nothing although two items exist. A start of 71 lies behind the last
    // item, and a start of 6 skips the item at 5 and finds the one at 70.
    EXPECT_EQ(orvek::radix_tree_gang_lookup(&root_, results, 0, 0), 0u);
    EXPECT_EQ(orvek::radix_tree_gang_lookup(&root_, results, 71, 4), 0u);
    EXPECT_EQ(orvek::radix_tree_gang_lookup(&root_, results, 6, 4), 1u);
    EXPECT_EQ(results[0], ptr(70));
}

TEST_F(RadixTreeTest, PreloadCarriesAnAtomicInsertionThroughExhaustion)
{
    radix_tree atomic_root;
    // This root uses GFP_ATOMIC because its insertions run between preload and preload_end, where
    // preemption is off and an allocation must not sleep.
    orvek::INIT_RADIX_TREE(&atomic_root, orvek::GFP_ATOMIC);
    // A successful preload fills this CPU's reserve and returns with preemption disabled, so the
    // task stays with that reserve until preload_end. Each success needs exactly one such call.
    ASSERT_EQ(orvek::radix_tree_preload(orvek::GFP_KERNEL), 0);
    EXPECT_EQ(orvek::radix_tree_preloads.nr, orvek::RADIX_TREE_PRELOAD_SIZE);
    {
        fault::scope cache_exhausted;
        // The highest 32-bit index needs a tree of full height, and 0x7fffffff branches off near
        // the top. With allocation failing inside this scope, the new nodes must come out of the
        // reserve.
        EXPECT_EQ(orvek::radix_tree_insert(&atomic_root, 0xfffffffful, ptr(1)), 0);
        EXPECT_EQ(orvek::radix_tree_insert(&atomic_root, 0x7ffffffful, ptr(2)), 0);
    }
    orvek::radix_tree_preload_end();
    EXPECT_EQ(orvek::radix_tree_lookup(&atomic_root, 0xfffffffful), ptr(1));
    EXPECT_LT(orvek::radix_tree_preloads.nr, orvek::RADIX_TREE_PRELOAD_SIZE);
    EXPECT_EQ(orvek::preempt_count(), 0);

    // A task that only disabled bottom halves is not in interrupt context:
    // it still draws on its own reserve.
    ASSERT_EQ(orvek::radix_tree_preload(orvek::GFP_KERNEL), 0);
    orvek::local_bh_disable();
    {
        fault::scope cache_exhausted;
        EXPECT_EQ(orvek::radix_tree_insert(&atomic_root, 0xbffffffful, ptr(4)), 0);
    }
    orvek::local_bh_enable();
    orvek::radix_tree_preload_end();
    EXPECT_EQ(orvek::radix_tree_delete(&atomic_root, 0xbffffffful), ptr(4));

    // Without a reserve the same insertion fails.
    orvek::radix_tree_cpu_dead(0);
    EXPECT_EQ(orvek::radix_tree_preloads.nr, 0u);
    {
        fault::scope cache_exhausted;
        EXPECT_EQ(orvek::radix_tree_insert(&atomic_root, 1u << 20, ptr(3)), -ENOMEM);
    }
    // The fixture does not know atomic_root, so its items are removed here before it goes out of
    // scope.
    EXPECT_EQ(orvek::radix_tree_delete(&atomic_root, 0xfffffffful), ptr(1));
    EXPECT_EQ(orvek::radix_tree_delete(&atomic_root, 0x7ffffffful), ptr(2));
    EXPECT_EQ(atomic_root.head, nullptr) << "the empty nodes left by the failure go too";
    orvek::rcu_barrier();
}

TEST_F(RadixTreeTest, PreloadFlagChecks)
{
    support::console_capture con;
    orvek::radix_tree_cpu_dead(0);
    // The flags do not allow sleeping, so nothing is allocated, yet the call succeeds and
    // preemption is off. The caller pairs it with preload_end in either case.
    EXPECT_EQ(orvek::radix_tree_maybe_preload(orvek::GFP_ATOMIC), 0);
    EXPECT_EQ(orvek::radix_tree_preloads.nr, 0u) << "flags that cannot sleep reserve nothing";
    orvek::radix_tree_preload_end();
    EXPECT_EQ(con.text().find("WARNING"), std::string::npos);

    // Unlike the maybe form, the plain preload expects flags that may sleep. It warns about others
    // but still returns 0, so it too needs its preload_end.
    EXPECT_EQ(orvek::radix_tree_preload(orvek::GFP_ATOMIC), 0);
    orvek::radix_tree_preload_end();
    EXPECT_NE(con.text().find("WARNING"), std::string::npos) << "warned once";
    size_t first = con.text().size();
    // Comparing the length of the captured text shows that the repeated misuse prints nothing at
    // all.
    EXPECT_EQ(orvek::radix_tree_preload(orvek::GFP_ATOMIC), 0);
    orvek::radix_tree_preload_end();
    EXPECT_EQ(con.text().size(), first) << "only once";

    {
        fault::scope no_memory;
        // A reserve that is still full would satisfy the preload without any allocation, so it has
        // to be emptied for the failure to occur.
        orvek::radix_tree_cpu_dead(0);
        EXPECT_EQ(orvek::radix_tree_preload(orvek::GFP_KERNEL), -ENOMEM);
    }
    EXPECT_EQ(orvek::preempt_count(), 0) << "a failed preload leaves nothing to end";
    orvek::radix_tree_cpu_dead(0);
}

TEST_F(RadixTreeTest, ChunkedWalkWithResumeAndDelete)
{
    // Stores the 150 even numbers from 0 to 298. Starting at 100, the walk must see 100 of them.
    for (unsigned long i = 0; i < 300; i += 2)
        ASSERT_EQ(orvek::radix_tree_insert(&root_, i, ptr(i)), 0);
    radix_tree_iter iter;
    void** slot;
    std::vector<unsigned long> seen;
    radix_tree_for_each_slot(slot, &root_, &iter, 100)
    {
        seen.push_back(iter.index);
        if (iter.index % 10 == 0)
            orvek::radix_tree_iter_delete(&root_, &iter, slot);
        // Resuming ends the current chunk and makes the loop look up the next index afresh. After
        // a deletion the node behind the slot may be gone, so the walk must not continue through
        // it.
        slot = orvek::radix_tree_iter_resume(slot, &iter);
    }
    ASSERT_EQ(seen.size(), 100u);
    EXPECT_EQ(seen.front(), 100u);
    EXPECT_EQ(seen.back(), 298u);
    EXPECT_EQ(orvek::radix_tree_lookup(&root_, 110), nullptr);
    EXPECT_EQ(orvek::radix_tree_lookup(&root_, 112), ptr(112));
}

TEST_F(RadixTreeTest, IdrGetFreeOnEmptyAndFullRanges)
{
    radix_tree idr_root;
    // IDR_RT_MARKER makes this a tree for id allocation, in which the tag IDR_FREE marks the
    // places that are still available.
    orvek::INIT_RADIX_TREE(&idr_root, orvek::IDR_RT_MARKER);
    radix_tree_iter iter;
    orvek::radix_tree_iter_init(&iter, 0);
    // The last argument is the largest id allowed. The call finds a place but does not occupy it,
    // which is why the second search below gets index 0 again.
    void** slot = orvek::idr_get_free(&idr_root, &iter, orvek::GFP_KERNEL, 100);
    ASSERT_FALSE(orvek::IS_ERR(slot));
    ASSERT_TRUE(orvek::xa_is_node(idr_root.head)) << "a new bottom node, even for index 0";
    orvek::xa_node* bottom = orvek::xa_to_node(idr_root.head);
    EXPECT_EQ(bottom->shift, 0);
    EXPECT_EQ(slot, &bottom->slots[0]);
    EXPECT_EQ(iter.index, 0u);
    // The chunk ends where the one-word tag bitmap of the iterator ends.
    EXPECT_EQ(iter.next_index, 32u);
    // All 32 bits are set because no id of the new node is taken yet.
    EXPECT_EQ(iter.tags, 0xfffffffful);
    // ... and never past the largest index asked for.
    orvek::radix_tree_iter_init(&iter, 0);
    slot = orvek::idr_get_free(&idr_root, &iter, orvek::GFP_KERNEL, 5);
    ASSERT_FALSE(orvek::IS_ERR(slot));
    EXPECT_EQ(iter.index, 0u);
    // The largest id allowed is 5, so the chunk ends at 6 although the bitmap covers more.
    EXPECT_EQ(iter.next_index, 6u);

    // Fill ids 0..3 and ask for a free one up to 3.
    for (unsigned long i = 0; i < 4; ++i) {
        orvek::radix_tree_iter_init(&iter, i);
        slot = orvek::idr_get_free(&idr_root, &iter, orvek::GFP_KERNEL, 3);
        ASSERT_FALSE(orvek::IS_ERR(slot));
        // Taking an id needs both steps: storing the pointer and clearing IDR_FREE. With the tag
        // left set, a later search would offer the same id again.
        orvek::radix_tree_iter_replace(&idr_root, &iter, slot, ptr(i));
        orvek::radix_tree_iter_tag_clear(&idr_root, &iter, orvek::IDR_FREE);
    }
    orvek::radix_tree_iter_init(&iter, 0);
    slot = orvek::idr_get_free(&idr_root, &iter, orvek::GFP_KERNEL, 3);
    // All four ids are taken, so the error arrives encoded in the returned pointer; callers must
    // test it with IS_ERR before using the slot.
    EXPECT_EQ(orvek::PTR_ERR(slot), -ENOSPC);
    // Empties the local tree before its root goes out of scope; the barrier then waits for the
    // freed nodes.
    for (unsigned long i = 0; i < 4; ++i)
        EXPECT_EQ(orvek::radix_tree_delete(&idr_root, i), ptr(i));
    orvek::rcu_barrier();
}

}  // namespace
