// Memory pools on the booted board: the reserve filled at set-up and used
// only when the backing allocator fails, the flags the backing allocator
// sees, frees that refill the reserve first, a sleeping allocation woken by a
// free or retrying after its time-out, resizing both ways, and the callback
// pairs over the real allocators. The tests run as PID 1; blocked allocators
// are kernel threads.
#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/interrupt.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/mempool.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/timer.h>

#include "lib/workqueue_boot.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

using orvek::gfp_t;
using orvek::mempool;

// A backing allocator with fault injection: it hands out heap blocks, notes
// the flags of every request and whether interrupts were masked, and fails
// while `fail` is set or once `successes_left` reaches 0.
struct fake_backing {
    bool fail = false;
    int successes_left = -1;  // -1: no limit
    // Logged before the failure check, so refused requests are in here too; a test clears it or
    // notes its size first to look at one allocation alone.
    std::vector<gfp_t> requests;
    std::set<void*> live;
    std::vector<void*> freed;
    // Sticky: one callback run with interrupts masked leaves it set until TearDown checks it.
    bool called_masked = false;
};

void* fake_alloc(gfp_t gfp, void* arg)
{
    auto* b = static_cast<fake_backing*>(arg);
    b->requests.push_back(gfp);
    b->called_masked |= orvek::irqs_disabled();
    if (b->fail || b->successes_left == 0)
        return nullptr;
    // Only a positive limit counts down, so -1 stays unlimited. With 2, two requests get a block
    // and the third finds 0 and gets null.
    if (b->successes_left > 0)
        --b->successes_left;
    void* e = new char[16];
    b->live.insert(e);
    return e;
}

void fake_free(void* element, void* arg)
{
    auto* b = static_cast<fake_backing*>(arg);
    b->called_masked |= orvek::irqs_disabled();
    // The erase returns 0 for a pointer that was not handed out or has already come back, so
    // foreign elements and double frees both show here.
    EXPECT_EQ(b->live.erase(element), 1u) << "only elements the backing handed out come back to it";
    b->freed.push_back(element);
    delete[] static_cast<char*>(element);
}

// A new element straight from the backing, as another user of it would hold.
void* take_from_backing(fake_backing* b)
{
    // Lifts `fail` for one call and then takes the request out of the log, so the call leaves no
    // trace in request counts. `successes_left` still applies, and at 0 the result would be null.
    bool failing = b->fail;
    b->fail = false;
    void* e = fake_alloc(orvek::GFP_KERNEL, b);
    b->fail = failing;
    b->requests.pop_back();
    return e;
}

constexpr int NO_MEMORY = -12;  // -ENOMEM (the host C library defines the macro)
// What the tests expect the pool to add to a caller's flags before it asks the backing; the fill
// at set-up goes out without these.
constexpr gfp_t POOL_ADDS = orvek::__GFP_NOMEMALLOC | orvek::__GFP_NORETRY | orvek::__GFP_NOWARN;

class MempoolTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Lets threads a test started run to their end first; the one task then left to count is
        // the test's own.
        wq_boot::run_queued_work();
        EXPECT_FALSE(backing.called_masked) << "callbacks run with interrupts as the caller had them";
        EXPECT_EQ(orvek::nr_running(), 1u) << "every thread a test made has finished";
    }
    void init(int n) { ASSERT_EQ(orvek::mempool_init(&pool, n, fake_alloc, fake_free, &backing), 0); }
    // Frees what the test still holds and empties the pool; nothing leaks.
    void finish(std::vector<void*>& held)
    {
        // These frees fill gaps in the reserve first, and mempool_exit then hands the reserve to
        // the backing, so after both `live` has to be empty. The list is cleared so that no
        // element can be freed a second time through it.
        for (void* e : held)
            orvek::mempool_free(e, &pool);
        held.clear();
        orvek::mempool_exit(&pool);
        EXPECT_EQ(pool.reserve, nullptr);
        EXPECT_TRUE(backing.live.empty());
    }
    fake_backing backing;
    mempool pool{};
};

TEST_F(MempoolTest, InitFillsTheReserveFromTheBackingAllocator)
{
    init(4);
    EXPECT_EQ(pool.reserve_size, 4);
    EXPECT_EQ(pool.reserve_count, 4);
    EXPECT_EQ(backing.live.size(), 4u);
    for (gfp_t g : backing.requests)
        EXPECT_EQ(g, orvek::GFP_KERNEL);
    std::vector<void*> none;
    finish(none);
    EXPECT_EQ(backing.freed.size(), 4u);
}

// Each row is tried with mempool_init and with mempool_create, because the second also has its own
// record to give back and reports failure as null, not as an error code.
TEST_F(MempoolTest, FailedInitLeavesNothingAllocated)
{
    // With 0 successes the first request fails, so one is logged. With 2, the third fails and the
    // two blocks already in the reserve have to go back. At 0x40000000 slots the array of pointers
    // alone would take 8 GiB, so set-up fails before the backing is asked.
    struct {
        int min_nr;
        int successes;
        size_t requests;
    } cases[] = {{4, 0, 1}, {4, 2, 3}, {0x40000000, -1, 0}};
    for (auto& c : cases) {
        fake_backing b;
        b.successes_left = c.successes;
        mempool p{};
        EXPECT_EQ(orvek::mempool_init(&p, c.min_nr, fake_alloc, fake_free, &b), NO_MEMORY) << c.min_nr;
        EXPECT_EQ(p.reserve, nullptr);
        EXPECT_EQ(p.reserve_count, 0);
        EXPECT_EQ(b.requests.size(), c.requests);
        EXPECT_TRUE(b.live.empty());

        fake_backing b2;
        b2.successes_left = c.successes;
        EXPECT_EQ(orvek::mempool_create(c.min_nr, fake_alloc, fake_free, &b2), nullptr);
        EXPECT_TRUE(b2.live.empty());
    }
}

TEST_F(MempoolTest, CreateAndDestroyOwnTheRecord)
{
    mempool* p = orvek::mempool_create(3, fake_alloc, fake_free, &backing);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->reserve_count, 3);
    void* e = orvek::mempool_alloc(p, orvek::GFP_KERNEL);
    EXPECT_EQ(p->reserve_count, 3) << "the backing allocator serves first";
    orvek::mempool_free(e, p);
    EXPECT_EQ(backing.freed.size(), 1u) << "a full reserve sends frees to the backing";
    orvek::mempool_destroy(p);
    EXPECT_TRUE(backing.live.empty());
    orvek::mempool_destroy(nullptr);
}

TEST_F(MempoolTest, AtomicAllocationsDrainTheReserveThenFail)
{
    init(4);
    std::vector<void*> reserve(pool.reserve, pool.reserve + 4);
    backing.fail = true;
    backing.requests.clear();
    std::vector<void*> held;
    for (int i = 0; i < 4; ++i) {
        void* e = orvek::mempool_alloc(&pool, orvek::GFP_ATOMIC);
        // The top slot goes first: i = 0 gets slot 3 and i = 3 gets slot 0.
        EXPECT_EQ(e, reserve[3 - i]) << "the reserve is a stack";
        held.push_back(e);
    }
    EXPECT_EQ(orvek::mempool_alloc(&pool, orvek::GFP_ATOMIC), nullptr);
    EXPECT_EQ(pool.reserve_count, 0);
    // Four served from the reserve plus the one that got null make 5. GFP_ATOMIC loses nothing in
    // the light attempt, as the flags below show, so there is no fuller one to follow.
    ASSERT_EQ(backing.requests.size(), 5u) << "one backing request per atomic allocation";
    for (gfp_t g : backing.requests)
        EXPECT_EQ(g, orvek::GFP_ATOMIC | POOL_ADDS);
    backing.fail = false;
    finish(held);
}

TEST_F(MempoolTest, FirstAttemptAvoidsReclaimAndIoThenTheFullFlagsAreTried)
{
    init(1);
    backing.fail = true;
    backing.requests.clear();
    std::vector<void*> held{orvek::mempool_alloc(&pool, orvek::GFP_KERNEL)};
    ASSERT_NE(held[0], nullptr);
    const gfp_t full = orvek::GFP_KERNEL | POOL_ADDS;
    // What the first attempt leaves out: the backing may neither reclaim directly nor start I/O,
    // so a caller gets a reserve element before it pays for either.
    const gfp_t light = full & ~(orvek::__GFP_DIRECT_RECLAIM | orvek::__GFP_IO);
    ASSERT_EQ(backing.requests.size(), 1u) << "the reserve serves before reclaim is tried";
    EXPECT_EQ(backing.requests[0], light);

    // Reserve empty, a caller that may not sleep: the light try, the full
    // try, then null.
    backing.requests.clear();
    const gfp_t no_sleep = orvek::GFP_KERNEL & ~orvek::__GFP_DIRECT_RECLAIM;
    EXPECT_EQ(orvek::mempool_alloc(&pool, no_sleep), nullptr);
    ASSERT_EQ(backing.requests.size(), 2u);
    // no_sleep has no direct-reclaim bit to lose, so the two attempts differ in __GFP_IO alone.
    EXPECT_EQ(backing.requests[0], (no_sleep | POOL_ADDS) & ~orvek::__GFP_IO);
    EXPECT_EQ(backing.requests[1], no_sleep | POOL_ADDS);
    backing.fail = false;
    finish(held);
}

TEST_F(MempoolTest, FreesRefillTheReserveBeforeTheBackingAllocator)
{
    init(4);
    backing.fail = true;
    std::vector<void*> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(orvek::mempool_alloc(&pool, orvek::GFP_ATOMIC));
    held.push_back(take_from_backing(&backing));
    ASSERT_EQ(pool.reserve_count, 2);
    // The count goes from 2 to 3 to 4: held[2] lands in slot 2 and held[0] in slot 3. The next
    // free finds the reserve full.
    orvek::mempool_free(held[2], &pool);
    orvek::mempool_free(held[0], &pool);
    EXPECT_EQ(pool.reserve_count, 4);
    EXPECT_TRUE(backing.freed.empty()) << "both frees went to the reserve";
    EXPECT_EQ(pool.reserve[3], held[0]);
    orvek::mempool_free(held[1], &pool);
    EXPECT_EQ(backing.freed, std::vector<void*>{held[1]});
    orvek::mempool_free(nullptr, &pool);
    EXPECT_EQ(pool.reserve_count, 4);
    // All three elements have been given back, so finish() must not free them again.
    held.clear();
    finish(held);
}

TEST_F(MempoolTest, BlockedKernelAllocationGetsExactlyTheFreedElement)
{
    init(1);
    backing.fail = true;
    std::vector<void*> held{orvek::mempool_alloc(&pool, orvek::GFP_ATOMIC)};
    void* got = nullptr;
    bool returned = false;
    // The thread writes to locals of this test by reference, so it has to finish before the test
    // returns.
    orvek::task_struct* t = wq_boot::spawn([&] {
        got = orvek::mempool_alloc(&pool, orvek::GFP_KERNEL);
        returned = true;
    });
    ASSERT_NE(t, nullptr);
    wq_boot::run_queued_work();
    ASSERT_FALSE(returned) << "an empty pool makes a sleeping caller wait";

    unsigned long before = orvek::jiffies;
    void* other = take_from_backing(&backing);
    // Puts the element into the empty reserve, from which the woken thread takes it, so the count
    // ends at 0 again.
    orvek::mempool_free(other, &pool);
    wq_boot::run_queued_work();
    EXPECT_TRUE(returned);
    EXPECT_EQ(got, other) << "the waiter receives the element just freed";
    // The subtraction stays right if jiffies wraps. The bound of 5 ticks is far below the 500 of
    // the time-out.
    EXPECT_LT(long(orvek::jiffies - before), 5) << "woken by the free, not the time-out";
    EXPECT_EQ(pool.reserve_count, 0);
    held.push_back(got);
    backing.fail = false;
    finish(held);
}

TEST_F(MempoolTest, WaitingAllocationRetriesTheBackingAfterFiveSeconds)
{
    init(1);
    backing.fail = true;
    std::vector<void*> held{orvek::mempool_alloc(&pool, orvek::GFP_KERNEL)};
    void* got = nullptr;
    unsigned long start = 0, end = 0;
    wq_boot::spawn([&] {
        start = orvek::jiffies;
        got = orvek::mempool_alloc(&pool, orvek::GFP_KERNEL);
        end = orvek::jiffies;
    });
    wq_boot::run_queued_work();
    ASSERT_EQ(got, nullptr);
    size_t tries = backing.requests.size();
    backing.fail = false;  // memory comes back, but no element is freed
    // Sleeps 10 seconds, twice the pool's time-out, so the thread has long finished when `got` is
    // read. With no free to wake it, the time-out is its one way out.
    orvek::schedule_timeout_uninterruptible(10 * orvek::HZ);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(backing.live.count(got)) << "the element came from the backing allocator";
    EXPECT_EQ(backing.requests.size(), tries + 1) << "one retry after the time-out";
    // The timer wheel may round a 500-tick time-out up to its level's
    // granularity of 8 ticks.
    EXPECT_GE(long(end - start), 500);
    EXPECT_LE(long(end - start), 508);
    held.push_back(got);
    finish(held);
}

TEST_F(MempoolTest, ShrinkingFreesSurplusReserveAtOnce)
{
    init(4);
    // The surplus comes off the top of the stack, so the two bottom slots must keep their
    // elements.
    std::vector<void*> bottom(pool.reserve, pool.reserve + 2);
    ASSERT_EQ(orvek::mempool_resize(&pool, 2), 0);
    EXPECT_EQ(pool.reserve_size, 2);
    EXPECT_EQ(pool.reserve_count, 2);
    EXPECT_EQ(backing.freed.size(), 2u);
    EXPECT_EQ(std::vector<void*>(pool.reserve, pool.reserve + 2), bottom);

    // A reserve already below the new size loses nothing.
    backing.fail = true;
    std::vector<void*> held{orvek::mempool_alloc(&pool, orvek::GFP_ATOMIC)};
    // One of the two elements is out, so the count is already 1 and shrinking to 1 has nothing to
    // free.
    ASSERT_EQ(orvek::mempool_resize(&pool, 1), 0);
    EXPECT_EQ(pool.reserve_count, 1);
    EXPECT_EQ(backing.freed.size(), 2u);
    orvek::mempool_free(held[0], &pool);
    EXPECT_EQ(backing.freed.size(), 3u) << "frees beyond the new size go to the backing";
    held.clear();
    backing.fail = false;
    finish(held);
}

TEST_F(MempoolTest, GrowingTopsUpAndToleratesBackingFailures)
{
    init(2);
    std::vector<void*> old(pool.reserve, pool.reserve + 2);
    backing.successes_left = 2;
    // Three more slots but two successes: 2 old elements and 2 new ones make 4 of 5.
    ASSERT_EQ(orvek::mempool_resize(&pool, 5), 0) << "missing elements come later from frees";
    EXPECT_EQ(pool.reserve_size, 5);
    EXPECT_EQ(pool.reserve_count, 4);
    EXPECT_EQ(std::vector<void*>(pool.reserve, pool.reserve + 2), old);
    backing.successes_left = -1;
    void* e = take_from_backing(&backing);
    orvek::mempool_free(e, &pool);
    EXPECT_EQ(pool.reserve_count, 5);
    EXPECT_TRUE(backing.freed.empty());

    // An array of that many pointers cannot be had; the failure has to leave size and count as
    // they were.
    EXPECT_EQ(orvek::mempool_resize(&pool, 0x40000000), NO_MEMORY);
    EXPECT_EQ(pool.reserve_size, 5);
    EXPECT_EQ(pool.reserve_count, 5);
    std::vector<void*> none;
    finish(none);
}

// The three callback pairs over the real allocators: elements are usable
// memory, and the reserve takes them back.
TEST(MempoolBackings, CallbackPairsServeAndTakeBackRealMemory)
{
    orvek::kmem_cache* cache = orvek::kmem_cache_create("mempool_test", 96, 8, 0, nullptr);
    ASSERT_NE(cache, nullptr);
    // `arg` means something else to each pair: the cache, the size in bytes, or the page order,
    // where order 1 gives the 2 pages in `bytes`.
    struct {
        const char* name;
        orvek::mempool_alloc_t alloc;
        orvek::mempool_free_t free;
        void* arg;
        size_t bytes;
        bool pages;
    } pairs[] = {
        {"slab", orvek::mempool_alloc_slab, orvek::mempool_free_slab, cache, 96, false},
        {"kmalloc", orvek::mempool_kmalloc, orvek::mempool_kfree, reinterpret_cast<void*>(uintptr_t(200)), 200, false},
        {"pages", orvek::mempool_alloc_pages, orvek::mempool_free_pages, reinterpret_cast<void*>(uintptr_t(1)),
         2 * orvek::PAGE_SIZE, true},
    };
    for (auto& p : pairs) {
        mempool* pool = orvek::mempool_create(2, p.alloc, p.free, p.arg);
        ASSERT_NE(pool, nullptr) << p.name;
        std::set<void*> seen(pool->reserve, pool->reserve + 2);
        std::vector<void*> held;
        for (int i = 0; i < 3; ++i) {
            void* e = orvek::mempool_alloc(pool, orvek::GFP_KERNEL);
            ASSERT_NE(e, nullptr) << p.name;
            EXPECT_TRUE(seen.insert(e).second) << p.name << ": elements are distinct";
            // The page pair hands out page records, so the memory has to be looked up; the other
            // two return it directly.
            void* mem = p.pages ? orvek::page_address(static_cast<orvek::page*>(e)) : e;
            std::memset(mem, 0x5a, p.bytes);
            held.push_back(e);
        }
        for (void* e : held)
            orvek::mempool_free(e, pool);
        EXPECT_EQ(pool->reserve_count, 2) << p.name;
        orvek::mempool_destroy(pool);
    }
    orvek::kmem_cache_destroy(cache);
    wq_boot::run_queued_work();
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wq_boot::boot_to_workqueues();
    // Stays 1, a failure, unless the tests run and set it.
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
