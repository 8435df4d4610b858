// ID maps and ID allocators against std::map / std::set models.
#include <climits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/idr.h>

#include "../container_support.h"
#include "../fault_inject.h"
#include "../tree_check.h"

namespace {

using orvek::ida;
using orvek::idr;
using support::ptr;

class IdrTest : public ::testing::Test {
protected:
    void SetUp() override { orvek::idr_init(&idr_); }
    // Tests may end with ids still allocated, so destroy has to empty the map. The barrier comes
    // last because it waits for frees that were deferred through RCU.
    void TearDown() override
    {
        orvek::idr_destroy(&idr_);
        EXPECT_TRUE(orvek::idr_is_empty(&idr_));
        orvek::rcu_barrier();
    }
    idr idr_;
};

TEST_F(IdrTest, RandomAllocRemoveAgainstModel)
{
    std::mt19937 rng(9);
    std::map<unsigned long, void*> model;  // every allocated id, NULL pointers included
    for (int step = 0; step < 3000; ++step) {
        // About two steps in three allocate until the model holds 400 ids; at that size each step
        // removes. Removal on an empty model does nothing, but the checks below still run.
        if (rng() % 3 && model.size() < 400) {
            int start = rng() % 4 ? 0 : static_cast<int>(rng() % 3000);
            // An end of 0 means no upper limit. Otherwise the window is 1 to 500 ids wide and end
            // itself is excluded.
            int end = rng() % 4 ? 0 : start + 1 + static_cast<int>(rng() % 500);
            // About one pointer in eight is null on purpose: such an id is allocated although a
            // lookup returns null.
            void* p = rng() % 8 ? ptr(step) : nullptr;
            int id = orvek::idr_alloc(&idr_, p, start, end, orvek::GFP_KERNEL);
            // The allocator must return the lowest free id at or above start. With 0, 1 and 3
            // taken and start 0, the loop stops at 2.
            unsigned long expect = start;
            while (model.count(expect))
                ++expect;
            // With start 5, end 7 and ids 5 and 6 taken, expect reaches 7 and the range is full.
            // The model is left alone in that case.
            if (end > 0 && expect >= static_cast<unsigned long>(end)) {
                ASSERT_EQ(id, -ENOSPC);
            } else {
                ASSERT_EQ(id, static_cast<int>(expect));
                model[expect] = p;
            }
        } else if (!model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            // Remove returns the pointer that was stored, which may be null, so the result alone
            // does not tell whether the id was allocated.
            ASSERT_EQ(orvek::idr_remove(&idr_, it->first), it->second);
            model.erase(it);
        }
        tree_check::shape shape = tree_check::check_array(&idr_.idr_rt, true);
        // A failed expectation inside a helper does not end this test. Stopping here keeps later
        // steps from piling up errors and records the step that broke the tree.
        if (HasFailure())
            FAIL() << "at step " << step;
        std::set<unsigned long> allocated;
        for (auto& [id, p] : model)
            allocated.insert(id);
        // Ids holding null are in the model's keys too, so the marks must track allocation and not
        // the stored pointer.
        ASSERT_EQ(shape.marked[0], allocated) << "free tags at step " << step;
        if (step % 100 == 0) {
            for (auto& [id, p] : model)
                ASSERT_EQ(orvek::idr_find(&idr_, id), p);
            // idr_get_next walks the non-NULL pointers in order.
            std::vector<int> seen;
            void* entry;
            int id;
            idr_for_each_entry(&idr_, entry, id) seen.push_back(id);
            std::vector<int> expect;
            // The map is ordered by id, so leaving out the null pointers gives exactly the
            // sequence the walk should produce.
            for (auto& [i, p] : model)
                if (p)
                    expect.push_back(static_cast<int>(i));
            ASSERT_EQ(seen, expect);
            orvek::rcu_barrier();
        }
    }
}

TEST_F(IdrTest, BaseShiftsTheIds)
{
    // The fixture's own map has no base, so this one is separate and must be destroyed by hand.
    idr based;
    orvek::idr_init_base(&based, 1);
    // A start of 0 lies below the base, so allocation begins at 1.
    EXPECT_EQ(orvek::idr_alloc(&based, ptr(1), 0, 0, orvek::GFP_KERNEL), 1);
    EXPECT_EQ(orvek::idr_alloc(&based, ptr(2), 0, 0, orvek::GFP_KERNEL), 2);
    EXPECT_EQ(orvek::idr_find(&based, 1), ptr(1));
    // Id 0 is below the base and must give null instead of wrapping round to a huge index.
    EXPECT_EQ(orvek::idr_find(&based, 0), nullptr);
    EXPECT_EQ(orvek::idr_remove(&based, 1), ptr(1));
    orvek::idr_destroy(&based);
}

TEST_F(IdrTest, CyclicAllocationWrapsToStart)
{
    EXPECT_EQ(orvek::idr_alloc_cyclic(&idr_, ptr(1), 1, 4, orvek::GFP_KERNEL), 1);
    EXPECT_EQ(orvek::idr_alloc_cyclic(&idr_, ptr(2), 1, 4, orvek::GFP_KERNEL), 2);
    EXPECT_EQ(orvek::idr_alloc_cyclic(&idr_, ptr(3), 1, 4, orvek::GFP_KERNEL), 3);
    EXPECT_EQ(orvek::idr_remove(&idr_, 2), ptr(2));
    // After id 3 the search would resume at 4, which is the excluded end, so it wraps to 1. That
    // is taken, and 2 was just freed.
    EXPECT_EQ(orvek::idr_alloc_cyclic(&idr_, ptr(4), 1, 4, orvek::GFP_KERNEL), 2);
    EXPECT_EQ(idr_.next, 3u);
    // The search tries 3, then wraps to 1 and 2. With the three ids in use, it must stop after one
    // round.
    EXPECT_EQ(orvek::idr_alloc_cyclic(&idr_, ptr(5), 1, 4, orvek::GFP_KERNEL), -ENOSPC);
}

TEST_F(IdrTest, ReplaceAndRemoveOfNullPointers)
{
    // Null is a valid old pointer, so a missing id has to be reported as an error pointer.
    EXPECT_EQ(orvek::idr_replace(&idr_, ptr(1), 7), orvek::ERR_PTR(-ENOENT));
    EXPECT_EQ(orvek::idr_alloc(&idr_, nullptr, 0, 0, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(orvek::idr_alloc(&idr_, ptr(1), 0, 0, orvek::GFP_KERNEL), 1);
    EXPECT_EQ(orvek::idr_replace(&idr_, ptr(2), 0), nullptr) << "allocated id holding NULL";
    EXPECT_EQ(orvek::idr_find(&idr_, 0), ptr(2));
    EXPECT_EQ(orvek::idr_replace(&idr_, nullptr, 0), ptr(2));
    EXPECT_EQ(orvek::idr_replace(&idr_, ptr(3), 2), orvek::ERR_PTR(-ENOENT)) << "free id";
    EXPECT_EQ(orvek::idr_remove(&idr_, 0), nullptr);
    // Id 1 is still in use, so getting 0 shows that removal released an id whose pointer was null.
    EXPECT_EQ(orvek::idr_alloc(&idr_, ptr(4), 0, 0, orvek::GFP_KERNEL), 0) << "the removed id is free again";
}

TEST_F(IdrTest, NegativeStartAndForEach)
{
    // The capture has to exist before the call that prints the warning.
    support::console_capture con;
    EXPECT_EQ(orvek::idr_alloc(&idr_, ptr(1), -1, 0, orvek::GFP_KERNEL), -EINVAL);
    EXPECT_NE(con.text().find("WARNING"), std::string::npos);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(orvek::idr_alloc(&idr_, ptr(i), 0, 0, orvek::GFP_KERNEL), i);
    int sum = 0;
    // A callback result of 0 continues the walk, so all five ids are added: 0 + 1 + 2 + 3 + 4 =
    // 10.
    EXPECT_EQ(orvek::idr_for_each(
                  &idr_, [](int id, void*, void* data) { *static_cast<int*>(data) += id; return 0; }, &sum),
              0);
    EXPECT_EQ(sum, 10);
    // A non-zero result stops the walk and becomes the return value, here at id 3.
    EXPECT_EQ(orvek::idr_for_each(
                  &idr_, [](int id, void*, void*) { return id == 3 ? 42 : 0; }, nullptr),
              42);
    int next = 2;
    // The search includes the id passed in, so a caller that loops must add one before the next
    // call.
    EXPECT_EQ(orvek::idr_get_next(&idr_, &next), ptr(2));
    EXPECT_EQ(next, 2);
}

TEST_F(IdrTest, GetNextWarnsOnlyForAFoundIdBeyondIntRange)
{
    support::console_capture con;
    int next = -1;
    EXPECT_EQ(orvek::idr_get_next(&idr_, &next), nullptr);
    EXPECT_EQ(next, -1);
    EXPECT_EQ(con.text().find("WARNING"), std::string::npos) << "nothing found, nothing to report";

    // The id is both input and output: it gives the lowest id wanted and receives the one
    // allocated. The maximum is inclusive.
    orvek::u32 id = 0x80000000u;
    ASSERT_EQ(orvek::idr_alloc_u32(&idr_, ptr(1), &id, 0xfffffffful, orvek::GFP_KERNEL), 0);
    ASSERT_EQ(id, 0x80000000u);
    // INT_MIN converts to 0x80000000 as unsigned, so the search starts exactly at the allocated
    // id. That id is found but does not fit in an int.
    next = INT_MIN;
    EXPECT_EQ(orvek::idr_get_next(&idr_, &next), nullptr);
    EXPECT_EQ(next, INT_MIN) << "not written";
    EXPECT_NE(con.text().find("WARNING"), std::string::npos);
    EXPECT_EQ(orvek::idr_remove(&idr_, id), ptr(1));
}

TEST_F(IdrTest, AllocationFailureLeavesTheMapUnchanged)
{
    ASSERT_EQ(orvek::idr_alloc(&idr_, ptr(1), 0, 0, orvek::GFP_KERNEL), 0);
    {
        // Allocations fail until this scope closes. Id 100000 is far from id 0, so storing it
        // needs new tree nodes.
        fault::scope no_memory;
        EXPECT_EQ(orvek::idr_alloc(&idr_, ptr(2), 100000, 0, orvek::GFP_KERNEL), -ENOMEM);
    }
    // A failed attempt may have got part of the way, so the tree's structure is checked before the
    // same call is repeated.
    tree_check::check_array(&idr_.idr_rt, true);
    EXPECT_EQ(orvek::idr_alloc(&idr_, ptr(2), 100000, 0, orvek::GFP_KERNEL), 100000);
}

// ---- ida --------------------------------------------------------------------

class IdaTest : public ::testing::Test {
protected:
    void SetUp() override { orvek::ida_init(&ida_); }
    void TearDown() override
    {
        orvek::ida_destroy(&ida_);
        EXPECT_TRUE(orvek::ida_is_empty(&ida_));
        orvek::rcu_barrier();
    }
    ida ida_;
};

TEST_F(IdaTest, FirstIdsStayInline)
{
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(orvek::ida_alloc(&ida_, orvek::GFP_KERNEL), i);
    // With just index 0 in use, the entry sits directly in the array head and can be read without
    // a tree walk.
    void* entry = ida_.xa.head;
    EXPECT_TRUE(orvek::xa_is_value(entry)) << "no bitmap for the first 31 ids";
    // One bit of the 32-bit entry marks it as a value, which leaves 31 for ids. The bits for 0 to
    // 30 give 0x7fffffff.
    EXPECT_EQ(orvek::xa_to_value(entry), 0x7ffffffful);
    ASSERT_EQ(orvek::ida_alloc(&ida_, orvek::GFP_KERNEL), 31);
    entry = ida_.xa.head;
    ASSERT_FALSE(orvek::xa_is_value(entry));
    auto* bitmap = static_cast<orvek::ida_bitmap*>(entry);
    // The 31 inline bits must be carried over to the new bitmap and bit 31 added, which fills the
    // first word.
    EXPECT_EQ(bitmap->bitmap[0], 0xfffffffful);
    EXPECT_EQ(bitmap->bitmap[1], 0ul);
    // 1024 ids at one bit each take 128 bytes.
    EXPECT_EQ(orvek::ksize(bitmap), 128u);
}

TEST_F(IdaTest, FreeingInlineIdsEmptiesTheEntryAndDoubleFreeWarns)
{
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(orvek::ida_alloc(&ida_, orvek::GFP_KERNEL), i);
    for (unsigned i = 0; i < 31; ++i)
        orvek::ida_free(&ida_, i);
    // Clearing the last bit must remove the entry itself, since a leftover zero value would keep
    // the allocator from being empty.
    EXPECT_EQ(ida_.xa.head, nullptr);

    ASSERT_EQ(orvek::ida_alloc_min(&ida_, 5, orvek::GFP_KERNEL), 5);
    support::console_capture con;
    orvek::ida_free(&ida_, 5);
    EXPECT_EQ(con.text(), "");
    orvek::ida_free(&ida_, 5);
    EXPECT_NE(con.text().find("ida_free called for id=5 which is not allocated.\n"), std::string::npos) << con.text();
    // Captured text accumulates, so it is cleared to let the next check see new output alone.
    support::log_text.clear();
    orvek::ida_free(&ida_, static_cast<unsigned>(-3));
    EXPECT_EQ(con.text(), "") << "a negative id is ignored";
    // Id 5000 would be bit 904 of entry 4, and no entry exists there.
    orvek::ida_free(&ida_, 5000);
    EXPECT_NE(con.text().find("id=5000"), std::string::npos) << "an id never allocated";
}

TEST_F(IdaTest, RangesAndExhaustion)
{
    EXPECT_EQ(orvek::ida_alloc_range(&ida_, 10, 5, orvek::GFP_KERNEL), -ENOSPC);
    // Ids are returned as int, so a minimum above INT_MAX can never be met.
    EXPECT_EQ(orvek::ida_alloc_range(&ida_, 0x80000000u, ~0u, orvek::GFP_KERNEL), -ENOSPC);
    // Both ends are inclusive, 101 ids in all. The range crosses an entry boundary: 1000 to 1023
    // belong to entry 0 and 1024 to 1100 to entry 1.
    for (int i = 1000; i <= 1100; ++i)
        ASSERT_EQ(orvek::ida_alloc_range(&ida_, 1000, 1100, orvek::GFP_KERNEL), i);
    EXPECT_EQ(orvek::ida_alloc_range(&ida_, 1000, 1100, orvek::GFP_KERNEL), -ENOSPC);
    orvek::ida_free(&ida_, 1050);
    EXPECT_EQ(orvek::ida_alloc_range(&ida_, 1000, 1100, orvek::GFP_KERNEL), 1050);
    EXPECT_EQ(orvek::ida_alloc_max(&ida_, 0x7fffffff, orvek::GFP_KERNEL), 0);
    // The top of the space: a max above INT_MAX counts as INT_MAX.
    EXPECT_EQ(orvek::ida_alloc_range(&ida_, 0x7ffffffe, ~0u, orvek::GFP_KERNEL), 0x7ffffffe);
    EXPECT_EQ(orvek::ida_alloc_range(&ida_, 0x7ffffffe, ~0u, orvek::GFP_KERNEL), 0x7fffffff);
    EXPECT_EQ(orvek::ida_alloc_range(&ida_, 0x7ffffffe, ~0u, orvek::GFP_KERNEL), -ENOSPC);
}

TEST_F(IdaTest, RandomAllocFreeAgainstModel)
{
    std::mt19937 rng(21);
    std::set<unsigned> used;
    for (int step = 0; step < 6000; ++step) {
        if (rng() % 5 < 3) {
            unsigned min = rng() % 3 ? 0 : rng() % 5000;
            // Three times in four there is no practical limit. Otherwise max may equal min, a
            // range of a single id.
            unsigned max = rng() % 4 ? ~0u : min + rng() % 2000;
            int id = orvek::ida_alloc_range(&ida_, min, max, orvek::GFP_KERNEL);
            unsigned expect = min;
            while (used.count(expect))
                ++expect;
            // max is inclusive, hence > here where the idr model uses >= with its excluded end.
            if (expect > max) {
                ASSERT_EQ(id, -ENOSPC);
            } else {
                ASSERT_EQ(id, static_cast<int>(expect)) << "step " << step;
                used.insert(expect);
            }
        } else if (!used.empty()) {
            auto it = used.begin();
            std::advance(it, rng() % used.size());
            orvek::ida_free(&ida_, *it);
            used.erase(it);
        }
    }
    // Every id found in the allocator's entries, and nothing else.
    std::set<unsigned> found;
    unsigned long index;
    void* entry;
    xa_for_each(&ida_.xa, index, entry)
    {
        // Bit b of the entry at index is id index * 1024 + b. Id 5000 is index 4 and b 904, held
        // in word 28 at bit 8.
        for (unsigned b = 0; b < orvek::IDA_BITMAP_BITS; ++b) {
            // The entry must be tested for a value first, because a value is not a pointer to a
            // bitmap. The b < 31 guard also keeps the shift within the width of the word.
            bool set = orvek::xa_is_value(entry)
                           ? b < 31 && ((orvek::xa_to_value(entry) >> b) & 1)
                           : (static_cast<orvek::ida_bitmap*>(entry)->bitmap[b / 32] >> (b % 32)) & 1;
            if (set)
                found.insert(static_cast<unsigned>(index * 1024 + b));
        }
    }
    // Set equality catches both a lost id and a bit left set after a free.
    EXPECT_EQ(found, used);
}

TEST_F(IdaTest, AllocationFailures)
{
    // Fills the inline entry, so the next allocation has to obtain a bitmap.
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(orvek::ida_alloc(&ida_, orvek::GFP_KERNEL), i);
    {
        // The bitmap for id 31 cannot be had at all.
        fault::scope no_memory;
        EXPECT_EQ(orvek::ida_alloc(&ida_, orvek::GFP_KERNEL), -ENOMEM);
    }
    EXPECT_TRUE(orvek::xa_is_value(ida_.xa.head)) << "unchanged";
    {
        // The no-sleep bitmap fails, the sleeping retry succeeds.
        fault::scope one_failure(0, 1);
        EXPECT_EQ(orvek::ida_alloc(&ida_, orvek::GFP_KERNEL), 31);
    }
    {
        // A new entry far away needs nodes: the first pass fails for them,
        // the retry after xas_nomem gets them.
        fault::scope one_failure(0, 1);
        // 70000 / 1024 is 68, an index the single entry in the head cannot hold.
        EXPECT_EQ(orvek::ida_alloc_min(&ida_, 70000, orvek::GFP_KERNEL), 70000);
    }
    {
        fault::scope no_memory;
        EXPECT_EQ(orvek::ida_alloc_min(&ida_, 900000, orvek::GFP_KERNEL), -ENOMEM);
    }
    unsigned long index;
    void* entry;
    std::vector<unsigned long> entries;
    xa_for_each(&ida_.xa, index, entry) entries.push_back(index);
    // Entry 878, where id 900000 would go, must not be left behind by the failed call.
    EXPECT_EQ(entries, (std::vector<unsigned long>{0, 70000 / 1024}));
}

}  // namespace
