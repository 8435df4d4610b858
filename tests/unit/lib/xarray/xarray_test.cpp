// The XArray against a std::map model, with the node shapes, counts and
// marks of the whole tree checked after every step.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/xarray.h>

#include "../container_support.h"
#include "../fault_inject.h"
#include "../tree_check.h"

namespace {

using orvek::xa_node;
using orvek::xarray;
using support::ptr;
using tree_check::any_mark;
using tree_check::check_array;
using tree_check::mark_bit;
using tree_check::shape;

// The greatest 32-bit index. The tests pass it as the inclusive upper bound of searches and also
// store at it, since stepping past it is where a walk could wrap round to index 0.
constexpr unsigned long LAST = 0xfffffffful;

// Mixes dense low indices, a cluster, sparse huge ones and the very top.
unsigned long random_index(std::mt19937& rng)
{
    // Two draws in five land in 0 to 299 and one in 70000 to 70199, so entries often share 64-slot
    // nodes and collide. The last case covers LAST - 69 to LAST, which is the top node and six
    // slots of the one before it.
    switch (rng() % 5) {
    case 0:
    case 1:
        return rng() % 300;
    case 2:
        return 70000 + rng() % 200;
    case 3:
        return rng();
    default:
        return LAST - rng() % 70;
    }
}

class XArrayTest : public ::testing::Test {
protected:
    // The order matters: rcu_barrier waits only for callbacks already queued, so it comes after
    // xa_destroy to have the node releases deferred there finished before the next test starts.
    void TearDown() override
    {
        orvek::xa_destroy(&xa_);
        orvek::rcu_barrier();
    }
    // With no flags this is a plain array: it stores and marks, but xa_alloc on such an array is
    // refused with -EINVAL.
    xarray xa_ = XARRAY_INIT(xa_, orvek::gfp_t{});
};

TEST_F(XArrayTest, RandomOperationsAgainstModel)
{
    // The seed is fixed and the generator's sequence is set by the C++ standard, so the step
    // number in a failure message leads back to the same operations on every run.
    std::mt19937 rng(11);
    std::map<unsigned long, void*> model;
    // Each marks[m] must stay a subset of the model's keys. Whatever removes an index from the
    // model therefore removes it from all three sets too.
    std::set<unsigned long> marks[3];

    for (int step = 0; step < 3000; ++step) {
        unsigned long index = random_index(rng);
        // Keep the tree small enough to check whole after every step: a
        // large model mostly erases what it holds.
        if (model.size() > 50 && rng() % 2) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            index = it->first;
        }
        // Pointer and value entries are mixed because nodes count value entries separately, in
        // value_count, besides counting them in count.
        void* entry = (rng() & 1) ? ptr(rng() % 1000) : orvek::xa_mk_value(rng() % 0x7fffffff);
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
            // Replacing an entry keeps its marks, so the mark sets are left alone here. An index
            // that was empty starts unmarked, which the sets already say because erasing cleared
            // them.
            void* old = orvek::xa_store(&xa_, index, entry, orvek::GFP_KERNEL);
            ASSERT_EQ(old, model.count(index) ? model[index] : nullptr);
            model[index] = entry;
            break;
        }
        case 3:
        case 4: {
            void* old = orvek::xa_erase(&xa_, index);
            ASSERT_EQ(old, model.count(index) ? model[index] : nullptr);
            model.erase(index);
            for (auto& m : marks)
                m.erase(index);
            break;
        }
        case 5: {
            // An insert at an occupied index must change nothing. std::map::emplace likewise keeps
            // an existing key's value, so the model needs no branch.
            int err = orvek::xa_insert(&xa_, index, entry, orvek::GFP_KERNEL);
            ASSERT_EQ(err, model.count(index) ? -EBUSY : 0);
            model.emplace(index, entry);
            break;
        }
        case 6: {
            unsigned m = rng() % 3;
            if (rng() & 1) {
                // Marking an empty index has no effect, so the model records the mark only for an
                // index it holds. Clearing needs no such test, because erasing an absent key from
                // a set is harmless.
                orvek::xa_set_mark(&xa_, index, m);
                if (model.count(index))
                    marks[m].insert(index);
            } else {
                orvek::xa_clear_mark(&xa_, index, m);
                marks[m].erase(index);
            }
            break;
        }
        case 7: {
            // Compare-and-exchange to NULL or to a new entry.
            void* old = model.count(index) ? model[index] : nullptr;
            // ptr(5000) lies outside the ptr(0) to ptr(999) stored here, so it plays the wrong
            // guess: the exchange must then return the current entry and leave the array as it
            // was. At an empty index the right guess is null.
            void* expect = (rng() & 1) ? old : ptr(5000);
            void* next = (rng() & 1) ? nullptr : entry;
            void* found = orvek::xa_cmpxchg(&xa_, index, expect, next, orvek::GFP_KERNEL);
            ASSERT_EQ(found, old);
            if (old == expect) {
                // A matching exchange to null acts as an erase and takes the marks along. With
                // both old and next null it changes nothing, and the erases on the model do
                // nothing either.
                if (next) {
                    model[index] = next;
                } else {
                    model.erase(index);
                    for (auto& ms : marks)
                        ms.erase(index);
                }
            }
            break;
        }
        }

        // A fatal assertion inside a helper returns only from that helper. The failure state is
        // therefore queried after the call, so that the test stops at the step that broke the
        // tree.
        shape s = check_array(&xa_);
        if (HasFatalFailure() || HasFailure())
            FAIL() << "at step " << step;
        // The whole contents are compared, not just the index touched, so an operation that
        // disturbs a neighbour or loses a subtree shows up in the same step.
        ASSERT_EQ(s.entries, model) << "at step " << step;
        for (unsigned m = 0; m < 3; ++m)
            ASSERT_EQ(s.marked[m], marks[m]) << "mark " << m << " at step " << step;
        ASSERT_EQ(orvek::xa_load(&xa_, index), model.count(index) ? model[index] : nullptr);

        if (step % 61 == 0) {
            // Searches: all present entries, then each mark, from a random start.
            unsigned long from = random_index(rng);
            unsigned long idx = from;
            void* e = orvek::xa_find(&xa_, &idx, LAST, orvek::XA_PRESENT);
            // lower_bound gives the first key at or above from, which is what xa_find must return.
            // With entries at 5 and 70000, a search from 300 finds 70000 and moves idx there; a
            // search from 70001 returns null and leaves idx at 70001.
            auto it = model.lower_bound(from);
            if (it == model.end()) {
                ASSERT_EQ(e, nullptr);
                ASSERT_EQ(idx, from);
            } else {
                ASSERT_EQ(e, it->second);
                ASSERT_EQ(idx, it->first);
            }
            for (unsigned m = 0; m < 3; ++m) {
                std::vector<unsigned long> seen;
                unsigned long i = 0;
                // xa_find includes its start index while xa_find_after begins strictly beyond it,
                // so this pair visits index 0 and still never repeats an entry. The order is
                // ascending, as in the std::set.
                for (void* me = orvek::xa_find(&xa_, &i, LAST, m); me; me = orvek::xa_find_after(&xa_, &i, LAST, m))
                    seen.push_back(i);
                ASSERT_EQ(seen, std::vector<unsigned long>(marks[m].begin(), marks[m].end())) << "mark " << m;
            }
        }
        // Deferred node releases are waited for now and then, so that they do not pile up over the
        // whole run.
        if (step % 500 == 0)
            orvek::rcu_barrier();
    }

    // One slot more than the model holds, so that the extraction ends because the entries run out
    // and not because the buffer is full; a surplus entry would show in the count.
    std::vector<void*> all(model.size() + 1);
    EXPECT_EQ(orvek::xa_extract(&xa_, all.data(), 0, LAST, all.size(), orvek::XA_PRESENT), model.size());
    std::vector<void*> expect;
    for (auto& [i, e] : model)
        expect.push_back(e);
    all.resize(model.size());
    EXPECT_EQ(all, expect);
}

TEST_F(XArrayTest, EmptyAndSingleEntryLoads)
{
    EXPECT_EQ(orvek::xa_load(&xa_, 0), nullptr);
    EXPECT_EQ(orvek::xa_load(&xa_, 12345), nullptr);
    EXPECT_EQ(orvek::xa_store(&xa_, 0, ptr(1), orvek::GFP_KERNEL), nullptr);
    EXPECT_EQ(xa_.head, ptr(1)) << "index 0 lives in the head, no node";

    // A head that is not a node covers index 0 only. Index 1 is thus outside the tree, which the
    // state reports as XAS_BOUNDS and not merely as an empty slot.
    XA_STATE(xas, &xa_, 1);
    EXPECT_EQ(orvek::xas_load(&xas), nullptr);
    EXPECT_EQ(xas.node, orvek::XAS_BOUNDS);
}

TEST_F(XArrayTest, GrowAndShrinkAroundIndex64)
{
    ASSERT_EQ(orvek::xa_store(&xa_, 0, ptr(1), orvek::GFP_KERNEL), nullptr);
    // Index 64 is one past what a single 64-slot node covers, so a level is added. The top node
    // picks its slot by index >> 6: 0 goes to slot 0 and 64 to slot 1, and each entry then sits in
    // slot 0 of its bottom node.
    ASSERT_EQ(orvek::xa_store(&xa_, 64, ptr(2), orvek::GFP_KERNEL), nullptr);
    ASSERT_TRUE(orvek::xa_is_node(xa_.head));
    xa_node* top = orvek::xa_to_node(xa_.head);
    EXPECT_EQ(top->shift, 6);
    EXPECT_EQ(top->count, 2);
    xa_node* first = orvek::xa_to_node(top->slots[0]);
    xa_node* second = orvek::xa_to_node(top->slots[1]);
    EXPECT_EQ(first->shift, 0);
    EXPECT_EQ(first->slots[0], ptr(1));
    EXPECT_EQ(second->slots[0], ptr(2));

    // This empties the second bottom node. The top is left with slot 0 alone and gives way to the
    // first bottom node, which also has only slot 0 in use, so its entry moves up into the head.
    EXPECT_EQ(orvek::xa_erase(&xa_, 64), ptr(2));
    EXPECT_EQ(xa_.head, ptr(1)) << "shrunk back to the head";
    // Readers still holding the released bottom node restart.
    EXPECT_EQ(first->slots[0], orvek::XA_RETRY_ENTRY);
    // The released nodes may be freed from here on. The read through first above is valid only
    // because it comes before this barrier.
    orvek::rcu_barrier();
}

TEST_F(XArrayTest, NullOverNullAndSameEntryTwice)
{
    EXPECT_EQ(orvek::xa_store(&xa_, 500, nullptr, orvek::GFP_KERNEL), nullptr);
    EXPECT_EQ(xa_.head, nullptr);
    {
        // While this scope lives allocations fail, so success shows that storing null at an empty
        // index never asks for a node.
        fault::scope no_memory;
        EXPECT_EQ(orvek::xa_store(&xa_, 700, nullptr, orvek::GFP_KERNEL), nullptr) << "nothing to allocate";
    }
    ASSERT_EQ(orvek::xa_store(&xa_, 9, ptr(3), orvek::GFP_KERNEL), nullptr);
    orvek::xa_set_mark(&xa_, 9, orvek::XA_MARK_2);
    EXPECT_EQ(orvek::xa_store(&xa_, 9, ptr(3), orvek::GFP_KERNEL), ptr(3));
    EXPECT_TRUE(orvek::xa_get_mark(&xa_, 9, orvek::XA_MARK_2)) << "an unchanged store keeps the marks";
}

TEST_F(XArrayTest, AllocationFailureAndNomemRetry)
{
    // An empty array needs two nodes for index 1000: one of shift 6, covering 0 to 4095, and the
    // bottom node. The failure below therefore hits a store that has to build a path.
    XA_STATE(xas, &xa_, 1000);
    {
        fault::scope no_memory;
        EXPECT_EQ(orvek::xas_store(&xas, ptr(7)), nullptr);
        EXPECT_EQ(orvek::xas_error(&xas), -ENOMEM);
        // The error is kept in the state's node field. With ENOMEM equal to 12 the encoded value
        // is -12 * 4 + 2 = -46.
        EXPECT_EQ(xas.node, orvek::xa_mk_internal(-ENOMEM)) << "error entry (errno * 4) + 2";
        EXPECT_EQ(reinterpret_cast<uintptr_t>(xas.node), static_cast<uintptr_t>(-ENOMEM * 4 + 2));
        // False means there is no point in retrying, not that the store worked. The error stays in
        // the state, so a caller must check xas_error once its loop ends.
        EXPECT_FALSE(orvek::xas_nomem(&xas, orvek::GFP_KERNEL)) << "the retry allocation fails too";
        // Every later operation on the state does nothing.
        EXPECT_EQ(orvek::xas_load(&xas), nullptr);
        EXPECT_EQ(orvek::xas_error(&xas), -ENOMEM);
    }
    EXPECT_EQ(xa_.head, nullptr) << "no empty node is left behind";
    // Memory is available again, so the pending error is traded for a spare node in xas.alloc. The
    // next call finds no error left, and so answers false and frees the spare.
    EXPECT_TRUE(orvek::xas_nomem(&xas, orvek::GFP_KERNEL));
    EXPECT_NE(xas.alloc, nullptr);
    EXPECT_FALSE(orvek::xas_nomem(&xas, orvek::GFP_KERNEL)) << "true exactly once per failure";
    EXPECT_EQ(xas.alloc, nullptr) << "an unused spare is freed";

    // The usual loop: the store fails, one node arrives, the store is repeated.
    xas_set(&xas, 1000);
    int passes = 0;
    {
        // Only one request fails here. The second pass takes its first node from the spare and
        // gets the other by an ordinary allocation, which makes two passes.
        fault::scope one_failure(0, 1);
        do {
            ++passes;
            orvek::xas_store(&xas, ptr(7));
        } while (orvek::xas_nomem(&xas, orvek::GFP_KERNEL));
    }
    EXPECT_EQ(orvek::xas_error(&xas), 0);
    EXPECT_EQ(orvek::xa_load(&xa_, 1000), ptr(7));
    EXPECT_EQ(passes, 2) << "one failed pass, one after xas_nomem";

    {
        fault::scope no_memory;
        // A failed xa_store returns an error entry in place of the old one, so the result has to
        // be tested with xa_is_err before it is used as an entry.
        void* r = orvek::xa_store(&xa_, 1u << 30, ptr(8), orvek::GFP_KERNEL);
        EXPECT_TRUE(orvek::xa_is_err(r));
        EXPECT_EQ(orvek::xa_err(r), -ENOMEM);
    }
    EXPECT_EQ(orvek::xa_load(&xa_, 1u << 30), nullptr);
    check_array(&xa_);

    // Only the non-sleeping requests inside the store fail: every pass keeps
    // the node xas_nomem handed it, so a store that needs two nodes ends.
    xarray two = XARRAY_INIT(two, orvek::gfp_t{});
    // Index 64 in an empty array needs two nodes. The first pass gets none, the second places the
    // spare and fails on the other node, and the third completes the path, hence the limit of
    // three.
    XA_STATE(far, &two, 64);
    passes = 0;
    {
        fault::non_sleeping_scope atomic_fails;
        do {
            ++passes;
            orvek::xas_store(&far, ptr(1));
        } while (passes < 10 && orvek::xas_nomem(&far, orvek::GFP_KERNEL));
    }
    EXPECT_EQ(orvek::xas_error(&far), 0);
    EXPECT_LE(passes, 3) << "one pass per missing node, and the first";
    EXPECT_EQ(orvek::xa_load(&two, 64), ptr(1));
    check_array(&two);
    orvek::xa_destroy(&two);
}

TEST(XArrayEntries, ErrorAndInternalEncodings)
{
    for (int err : {-1, -ENOMEM, -EBUSY, -EINVAL, -4095}) {
        void* e = orvek::xa_mk_internal(err);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(e), static_cast<uintptr_t>(err * 4 + 2));
        EXPECT_TRUE(orvek::xa_is_err(e));
        EXPECT_EQ(orvek::xa_err(e), err);
        EXPECT_TRUE(orvek::xa_is_internal(e));
    }
    EXPECT_FALSE(orvek::xa_is_err(orvek::XA_RETRY_ENTRY));
    EXPECT_EQ(orvek::xa_err(ptr(1)), 0);
    // Internal entry n is encoded as n * 4 + 2, so 0x402 is entry 256 and 0x406 is entry 257. Both
    // are positive, which keeps them apart from the error entries made from negative numbers.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(orvek::XA_RETRY_ENTRY), 0x402u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(orvek::XA_ZERO_ENTRY), 0x406u);
    EXPECT_TRUE(orvek::xa_is_advanced(orvek::XA_RETRY_ENTRY));
    EXPECT_FALSE(orvek::xa_is_advanced(orvek::XA_ZERO_ENTRY));
    EXPECT_EQ(orvek::xa_to_value(orvek::xa_mk_value(0x7fffffff)), 0x7ffffffful);
    EXPECT_TRUE(orvek::xa_is_value(orvek::xa_mk_value(0)));
}

TEST_F(XArrayTest, AdvancedEntriesAreRefused)
{
    support::console_capture con;
    // A sibling-style internal entry is an ordinary advanced entry here.
    for (void* bad : {orvek::xa_mk_internal(0), orvek::xa_mk_internal(5), orvek::XA_RETRY_ENTRY}) {
        void* r = orvek::xa_store(&xa_, 3, bad, orvek::GFP_KERNEL);
        EXPECT_EQ(orvek::xa_err(r), -EINVAL);
        EXPECT_EQ(orvek::xa_insert(&xa_, 3, bad, orvek::GFP_KERNEL), -EINVAL);
        // The expected value null matches the empty index, so the exchange would go ahead but for
        // the new entry; the -EINVAL can come only from that entry.
        EXPECT_EQ(orvek::xa_err(orvek::xa_cmpxchg(&xa_, 3, nullptr, bad, orvek::GFP_KERNEL)), -EINVAL);
    }
    EXPECT_EQ(xa_.head, nullptr);
    EXPECT_NE(con.text().find("WARNING"), std::string::npos);
}

TEST_F(XArrayTest, OneIndexPerEntryAndConflicts)
{
    // Every entry covers exactly one index: neighbours stay empty.
    ASSERT_EQ(orvek::xa_store(&xa_, 128, ptr(1), orvek::GFP_KERNEL), nullptr);
    // 127 is the last slot of the bottom node before, while 129 is the next slot of the entry's
    // own node, so both kinds of neighbour are tried.
    EXPECT_EQ(orvek::xa_load(&xa_, 127), nullptr);
    EXPECT_EQ(orvek::xa_load(&xa_, 129), nullptr);

    XA_STATE(xas, &xa_, 128);
    void* entry;
    std::vector<void*> conflicts;
    xas_for_each_conflict(&xas, entry) conflicts.push_back(entry);
    EXPECT_EQ(conflicts, std::vector<void*>{ptr(1)}) << "at most one conflict per walk";

    XA_STATE(empty, &xa_, 130);
    EXPECT_EQ(orvek::xas_find_conflict(&empty), nullptr);
}

TEST_F(XArrayTest, MarksPropagateToAncestorsAndArray)
{
    ASSERT_EQ(orvek::xa_store(&xa_, 5000, ptr(1), orvek::GFP_KERNEL), nullptr);
    ASSERT_EQ(orvek::xa_store(&xa_, 5001, ptr(2), orvek::GFP_KERNEL), nullptr);
    ASSERT_EQ(orvek::xa_store(&xa_, 0, ptr(3), orvek::GFP_KERNEL), nullptr);
    orvek::xa_set_mark(&xa_, 5000, orvek::XA_MARK_1);
    EXPECT_TRUE(xa_.flags & orvek::gfp_t{1u << 27});
    XA_STATE(xas, &xa_, 5000);
    // The load leaves xas.node at the bottom node. From there the loop climbs: 5000 is 1 * 4096 +
    // 14 * 64 + 8, so the mark must be set at slot 14 of the middle node and slot 1 of the top
    // one.
    orvek::xas_load(&xas);
    for (xa_node* n = xas.node; n->parent; n = n->parent)
        EXPECT_TRUE(mark_bit(n->parent, 1, n->offset));

    // 5001 shares its bottom node with 5000 and is marked before 5000 is cleared. Ancestors may
    // drop the mark only when the last marked slot below them is cleared.
    orvek::xa_set_mark(&xa_, 5001, orvek::XA_MARK_1);
    orvek::xa_clear_mark(&xa_, 5000, orvek::XA_MARK_1);
    EXPECT_TRUE(orvek::xa_marked(&xa_, orvek::XA_MARK_1)) << "the other entry still carries it";
    orvek::xa_clear_mark(&xa_, 5001, orvek::XA_MARK_1);
    EXPECT_FALSE(orvek::xa_marked(&xa_, orvek::XA_MARK_1));
    EXPECT_FALSE(any_mark(orvek::xa_to_node(xa_.head), 1));

    orvek::xa_set_mark(&xa_, 77, orvek::XA_MARK_0);
    EXPECT_FALSE(orvek::xa_get_mark(&xa_, 77, orvek::XA_MARK_0)) << "nothing happens at an empty index";
    check_array(&xa_);
}

TEST_F(XArrayTest, PauseAtTheLastIndexEndsTheWalk)
{
    ASSERT_EQ(orvek::xa_store(&xa_, LAST, ptr(1), orvek::GFP_KERNEL), nullptr);
    XA_STATE(xas, &xa_, LAST);
    EXPECT_EQ(orvek::xas_load(&xas), ptr(1));
    // A pause normally moves the state on to the next index. After the last index that would wrap
    // to 0 and start the walk again, so the state must go out of bounds instead.
    orvek::xas_pause(&xas);
    EXPECT_EQ(xas.node, orvek::XAS_BOUNDS);
    EXPECT_EQ(orvek::xas_find(&xas, LAST), nullptr);

    unsigned long index = LAST;
    EXPECT_EQ(orvek::xa_find_after(&xa_, &index, LAST, orvek::XA_PRESENT), nullptr);
}

// Walks over entries at 512 and at the last index, pausing after each: the
// pause at the last index leaves the walk at its bound, so every iterator
// sees each entry once and ends.
TEST_F(XArrayTest, WalksPausedAfterEachEntryEndAfterTheLastIndex)
{
    const std::vector<unsigned long> want = {512, LAST};
    for (unsigned long i : want) {
        ASSERT_EQ(orvek::xa_store(&xa_, i, ptr(i), orvek::GFP_KERNEL), nullptr);
        orvek::xa_set_mark(&xa_, i, orvek::XA_MARK_0);
    }
    ASSERT_EQ(orvek::xa_store(&xa_, 700, ptr(700), orvek::GFP_KERNEL), nullptr);  // present, unmarked

    enum walk_kind { marked, present, present_range };
    for (walk_kind kind : {marked, present, present_range}) {
        // The range walk starts at 600, between the entries at 512 and 700, so it must miss the
        // first and see the other two.
        XA_STATE(xas, &xa_, kind == present_range ? 600ul : 0ul);
        std::vector<unsigned long> seen;
        void* e;
        auto visit = [&] {
            seen.push_back(xas.index);
            orvek::xas_pause(&xas);
            return seen.size() < 8;  // a walk that starts again never ends
        };
        if (kind == marked) {
            xas_for_each_marked(&xas, e, LAST, orvek::XA_MARK_0) if (!visit()) break;
        } else {
            xas_for_each(&xas, e, LAST) if (!visit()) break;
        }
        std::vector<unsigned long> expected =
            kind == marked ? want
                           : (kind == present ? std::vector<unsigned long>{512, 700, LAST}
                                              : std::vector<unsigned long>{700, LAST});
        EXPECT_EQ(seen, expected) << "walk " << kind;
        // An ended walk has to stay ended: the state remains out of bounds, and further searches
        // on it return null rather than starting from index 0.
        EXPECT_EQ(xas.node, orvek::XAS_BOUNDS) << "walk " << kind;
        EXPECT_EQ(orvek::xas_find_marked(&xas, LAST, orvek::XA_MARK_0), nullptr) << "walk " << kind;
        EXPECT_EQ(orvek::xas_find(&xas, LAST), nullptr) << "walk " << kind;
    }

    // The array-level iterators, over a range ending at the last index.
    std::vector<unsigned long> seen;
    unsigned long index;
    void* e;
    // The comma expression records the index first and then stops at eight, so a walk that starts
    // over fails the comparison below and does not run forever.
    xa_for_each_marked(&xa_, index, e, orvek::XA_MARK_0) if (seen.push_back(index), seen.size() == 8) break;
    EXPECT_EQ(seen, want);
    seen.clear();
    xa_for_each_range(&xa_, index, e, 600, LAST) if (seen.push_back(index), seen.size() == 8) break;
    EXPECT_EQ(seen, (std::vector<unsigned long>{700, LAST}));
}

TEST_F(XArrayTest, StepNextAndPrevAcrossNodes)
{
    // The run crosses a node boundary: 60 to 63 are the last slots of one bottom node and 64 to 69
    // the first of the next.
    for (unsigned long i = 60; i < 70; ++i)
        ASSERT_EQ(orvek::xa_store(&xa_, i, orvek::xa_mk_value(i), orvek::GFP_KERNEL), nullptr);
    XA_STATE(xas, &xa_, 60);
    EXPECT_EQ(orvek::xas_load(&xas), orvek::xa_mk_value(60));
    for (unsigned long i = 61; i < 70; ++i)
        EXPECT_EQ(orvek::xas_next(&xas), orvek::xa_mk_value(i)) << i;
    // This step finds nothing but still moves the state to index 70, which is why the first
    // xas_prev below returns the entry at 69.
    EXPECT_EQ(orvek::xas_next(&xas), nullptr);
    for (unsigned long i = 69; i >= 60; --i)
        EXPECT_EQ(orvek::xas_prev(&xas), orvek::xa_mk_value(i)) << i;

    // Pausing lets the walk resume at the next index.
    XA_STATE(walk, &xa_, 0);
    std::vector<unsigned long> seen;
    void* e;
    xas_for_each(&walk, e, LAST)
    {
        seen.push_back(walk.index);
        orvek::xas_pause(&walk);
    }
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen.front(), 60u);
    EXPECT_EQ(seen.back(), 69u);
}

TEST_F(XArrayTest, ExtractWithLimitsAndMarks)
{
    for (unsigned long i = 0; i < 200; i += 3)
        ASSERT_EQ(orvek::xa_store(&xa_, i, ptr(i), orvek::GFP_KERNEL), nullptr);
    orvek::xa_set_mark(&xa_, 9, orvek::XA_MARK_0);
    orvek::xa_set_mark(&xa_, 150, orvek::XA_MARK_0);
    void* out[8];
    EXPECT_EQ(orvek::xa_extract(&xa_, out, 0, LAST, 0, orvek::XA_PRESENT), 0u);
    // Both ends of the range are inclusive. The entries are multiples of 3, so 10 to 20 holds 12,
    // 15 and 18.
    ASSERT_EQ(orvek::xa_extract(&xa_, out, 10, 20, 8, orvek::XA_PRESENT), 3u);
    EXPECT_EQ(out[0], ptr(12));
    EXPECT_EQ(out[2], ptr(18));
    ASSERT_EQ(orvek::xa_extract(&xa_, out, 0, LAST, 8, orvek::XA_MARK_0), 2u);
    EXPECT_EQ(out[1], ptr(150));
}

TEST_F(XArrayTest, DestroyEmptiesAndResetsMarks)
{
    // The indices are 91 apart, so no two entries share a 64-slot bottom node, and the destroy has
    // to release 143 of them along with the levels above.
    for (unsigned long i = 0; i < 1000; i += 7)
        ASSERT_EQ(orvek::xa_store(&xa_, i * 13, ptr(i), orvek::GFP_KERNEL), nullptr);
    orvek::xa_set_mark(&xa_, 0, orvek::XA_MARK_2);
    orvek::xa_destroy(&xa_);
    EXPECT_TRUE(orvek::xa_empty(&xa_));
    EXPECT_FALSE(orvek::xa_marked(&xa_, orvek::XA_MARK_2));
    EXPECT_EQ(orvek::xa_store(&xa_, 5, ptr(5), orvek::GFP_KERNEL), nullptr) << "usable afterwards";
}

// The page cache's pattern: a callback hears of every node whose counts
// change or that is freed, and removes a node of its own choosing.
std::vector<xa_node*> updated;
// The callback receives nothing but the node, so the record is a global that tests clear before
// use. A recorded node may be freed later; the pointers serve for comparison only.
void note_update(xa_node* node) { updated.push_back(node); }

TEST_F(XArrayTest, UpdateCallbackAndDeleteNode)
{
    XA_STATE(xas, &xa_, 200);
    orvek::xas_set_update(&xas, note_update);
    updated.clear();
    orvek::xas_store(&xas, orvek::xa_mk_value(1));
    ASSERT_FALSE(updated.empty());
    xa_node* bottom = xas.node;
    EXPECT_EQ(updated.back(), bottom) << "the bottom node's counts changed";
    EXPECT_EQ(bottom->value_count, 1);

    // Index 5 lies in another bottom node than 200, so the tree still holds an entry once the
    // emptied node is removed.
    ASSERT_EQ(orvek::xa_store(&xa_, 5, ptr(5), orvek::GFP_KERNEL), nullptr);
    // Empty the node behind the walk state's back, then remove it.
    bottom->slots[200 % 64] = nullptr;
    // The value entry was counted in both fields, so both go to zero together with its slot, 200 %
    // 64 = 8. The node must be consistently empty before it is handed to xa_delete_node.
    bottom->count = 0;
    bottom->value_count = 0;
    updated.clear();
    orvek::xa_delete_node(bottom, note_update);
    EXPECT_NE(std::find(updated.begin(), updated.end(), bottom), updated.end()) << "told before it is freed";
    EXPECT_EQ(orvek::xa_load(&xa_, 200), nullptr);
    EXPECT_EQ(orvek::xa_load(&xa_, 5), ptr(5));
    check_array(&xa_);
}

TEST_F(XArrayTest, CreateRangeBuildsThePathOrRestoresTheState)
{
    XA_STATE(xas, &xa_, 4000);
    orvek::xas_create_range(&xas);
    EXPECT_EQ(orvek::xas_error(&xas), 0);
    ASSERT_TRUE(orvek::xas_is_node(&xas));
    EXPECT_EQ(xas.node->shift, 0) << "down to the bottom node of the index";
    orvek::xas_store(&xas, ptr(1));
    EXPECT_EQ(orvek::xa_load(&xa_, 4000), ptr(1));

    // The tree so far covers 0 to 4095, so this index requires new levels. When they cannot be
    // allocated, the state must keep its original index and shift, and the entry at 4000 its
    // place.
    XA_STATE(fail, &xa_, 1u << 25);
    {
        fault::scope no_memory;
        orvek::xas_create_range(&fail);
    }
    EXPECT_EQ(orvek::xas_error(&fail), -ENOMEM);
    EXPECT_EQ(fail.index, 1ul << 25);
    EXPECT_EQ(fail.shift, 0);
    check_array(&xa_);
}

// ---- allocating arrays -------------------------------------------------------

class XArrayAllocTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        orvek::xa_destroy(&xa_);
        orvek::rcu_barrier();
    }
    // XA_FLAGS_ALLOC makes the array track which indices are free, which xa_alloc relies on to
    // find one.
    xarray xa_ = XARRAY_INIT(xa_, orvek::XA_FLAGS_ALLOC);
};

TEST_F(XArrayAllocTest, RandomAllocEraseAgainstModel)
{
    std::mt19937 rng(5);
    std::set<unsigned long> used;
    for (int step = 0; step < 2500; ++step) {
        if (rng() % 3 && used.size() < 600) {
            orvek::u32 min = rng() % 4 ? 0 : rng() % 1000;
            orvek::u32 max = min + rng() % 1500;
            // A value to recognise later: a failed allocation must leave id unwritten.
            orvek::u32 id = 0xdead;
            int err = orvek::xa_alloc(&xa_, &id, ptr(step), orvek::XA_LIMIT(min, max), orvek::GFP_KERNEL);
            // The model's answer is the first unused number from min upwards. With 0, 1 and 3 in
            // use and min 0 it is 2; if max were 1, that would exceed it and -EBUSY is expected.
            unsigned long expect = min;
            while (used.count(expect))
                ++expect;
            if (expect > max) {
                ASSERT_EQ(err, -EBUSY);
                ASSERT_EQ(id, 0xdeadu);
            } else {
                ASSERT_EQ(err, 0);
                ASSERT_EQ(id, expect) << "lowest free index at or above min";
                used.insert(id);
            }
        } else if (!used.empty()) {
            auto it = used.begin();
            std::advance(it, rng() % used.size());
            ASSERT_NE(orvek::xa_erase(&xa_, *it), nullptr);
            used.erase(it);
        }
        shape s = check_array(&xa_);
        if (HasFailure())
            FAIL() << "at step " << step;
        ASSERT_EQ(s.entries.size(), used.size());
        if (step % 500 == 0)
            orvek::rcu_barrier();
    }
}

TEST_F(XArrayAllocTest, StoringNullKeepsTheIndexBusy)
{
    for (unsigned long i = 0; i <= 5; ++i)
        ASSERT_EQ(orvek::xa_store(&xa_, i, ptr(i), orvek::GFP_KERNEL), nullptr);
    // In an allocating array, storing null leaves a zero entry: the index reads as null but stays
    // taken, so the allocation below skips 5 and yields 6. Only xa_erase gives an index back.
    EXPECT_EQ(orvek::xa_store(&xa_, 5, nullptr, orvek::GFP_KERNEL), ptr(5));
    EXPECT_EQ(orvek::xa_load(&xa_, 5), nullptr);
    orvek::u32 id;
    ASSERT_EQ(orvek::xa_alloc(&xa_, &id, ptr(9), orvek::XA_LIMIT(0, 10), orvek::GFP_KERNEL), 0);
    EXPECT_EQ(id, 6u);
    EXPECT_EQ(orvek::xa_insert(&xa_, 5, ptr(1), orvek::GFP_KERNEL), -EBUSY) << "the zero entry is occupied";
    check_array(&xa_);
}

TEST_F(XArrayAllocTest, BusyLimitStoresNothing)
{
    orvek::u32 id;
    ASSERT_EQ(orvek::xa_alloc(&xa_, &id, ptr(1), orvek::XA_LIMIT(1, 1), orvek::GFP_KERNEL), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(orvek::xa_alloc(&xa_, &id, ptr(2), orvek::XA_LIMIT(1, 1), orvek::GFP_KERNEL), -EBUSY);
    EXPECT_EQ(orvek::xa_load(&xa_, 1), ptr(1));
    EXPECT_EQ(orvek::xa_load(&xa_, 0), nullptr);
}

TEST_F(XArrayAllocTest, CyclicAllocationWraps)
{
    orvek::u32 id, next = 3;
    EXPECT_EQ(orvek::xa_alloc_cyclic(&xa_, &id, ptr(1), orvek::XA_LIMIT(0, 3), &next, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(next, 4u);
    // The search would start at 4, above the limit, so it goes round to the minimum and takes 0.
    // The result 1 is a success that reports the wrap; callers must treat only negative values as
    // errors.
    EXPECT_EQ(orvek::xa_alloc_cyclic(&xa_, &id, ptr(2), orvek::XA_LIMIT(0, 3), &next, orvek::GFP_KERNEL), 1);
    EXPECT_EQ(id, 0u);

    xarray big = XARRAY_INIT(big, orvek::XA_FLAGS_ALLOC);
    next = 0xffffffffu;
    EXPECT_EQ(orvek::xa_alloc_cyclic(&big, &id, ptr(3), orvek::xa_limit_32b, &next, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(id, 0xffffffffu);
    // The following index overflows 32 bits to 0. The wrap is not reported by this call but by the
    // next one, which is the first to hand out an index after it.
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(orvek::xa_alloc_cyclic(&big, &id, ptr(4), orvek::xa_limit_32b, &next, orvek::GFP_KERNEL), 1)
        << "the success after the wrap reports it once";
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(orvek::xa_alloc_cyclic(&big, &id, ptr(5), orvek::xa_limit_32b, &next, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(id, 1u);
    orvek::xa_destroy(&big);
}

TEST_F(XArrayAllocTest, ZeroBusyArrayNeverHandsOutZero)
{
    // With XA_FLAGS_ALLOC1 index 0 counts as taken although nothing is stored there, so allocation
    // begins at 1 even though xa_limit_32b permits 0.
    xarray one = XARRAY_INIT(one, orvek::XA_FLAGS_ALLOC1);
    orvek::u32 id;
    ASSERT_EQ(orvek::xa_alloc(&one, &id, ptr(1), orvek::xa_limit_32b, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(orvek::xa_alloc(&one, &id, ptr(2), orvek::xa_limit_32b, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(orvek::xa_load(&one, 0), nullptr);
    orvek::xa_erase(&one, 1);
    orvek::xa_erase(&one, 2);
    EXPECT_TRUE(orvek::xa_empty(&one)) << "the reserved index 0 does not keep a node alive";
    orvek::xa_destroy(&one);
}

TEST_F(XArrayAllocTest, FreeMarkSearchStopsAtFreeSlotsAndBeyondTheTree)
{
    for (unsigned long i = 0; i < 10; ++i)
        ASSERT_EQ(orvek::xa_store(&xa_, i, ptr(i), orvek::GFP_KERNEL), nullptr);
    orvek::xa_erase(&xa_, 4);

    // A search for free slots returns null even on success, since a free slot holds no entry. The
    // answer is in the state: a real node means a free slot at xas.index, XAS_BOUNDS a free index
    // beyond the tree, and XAS_RESTART nothing free up to the limit.
    XA_STATE(xas, &xa_, 0);
    EXPECT_EQ(orvek::xas_find_marked(&xas, 100, orvek::XA_FREE_MARK), nullptr);
    EXPECT_EQ(xas.index, 4u) << "an empty, free slot";
    EXPECT_TRUE(orvek::xas_is_node(&xas));

    xas_set(&xas, 5);
    EXPECT_EQ(orvek::xas_find_marked(&xas, 100, orvek::XA_FREE_MARK), nullptr);
    EXPECT_EQ(xas.index, 10u);

    // All 64 slots of the only node taken: the first free index lies
    // beyond the tree.
    for (unsigned long i = 10; i < 64; ++i)
        ASSERT_EQ(orvek::xa_store(&xa_, i, ptr(i), orvek::GFP_KERNEL), nullptr);
    ASSERT_EQ(orvek::xa_store(&xa_, 4, ptr(4), orvek::GFP_KERNEL), nullptr);
    xas_set(&xas, 0);
    EXPECT_EQ(orvek::xas_find_marked(&xas, 1000, orvek::XA_FREE_MARK), nullptr);
    EXPECT_EQ(xas.node, orvek::XAS_BOUNDS);
    EXPECT_EQ(xas.index, 64u);
    xas_set(&xas, 0);
    // The same full node with the limit at its last index: 64 is no longer allowed, so the search
    // must not report it.
    EXPECT_EQ(orvek::xas_find_marked(&xas, 63, orvek::XA_FREE_MARK), nullptr);
    EXPECT_EQ(xas.node, orvek::XAS_RESTART) << "nothing free up to max";
}

TEST_F(XArrayAllocTest, AllocOnPlainArrayIsRefused)
{
    support::console_capture con;
    xarray plain = XARRAY_INIT(plain, orvek::gfp_t{});
    orvek::u32 id;
    EXPECT_EQ(orvek::xa_alloc(&plain, &id, ptr(1), orvek::xa_limit_32b, orvek::GFP_KERNEL), -EINVAL);
    EXPECT_TRUE(orvek::xa_empty(&plain));
}

}  // namespace
