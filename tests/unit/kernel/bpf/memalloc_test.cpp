// The BPF object allocator: the size classes, prefill and refill from the
// interrupt work, trimming to halfway between the watermarks, frees that wait
// for a grace period, frees that find a cache busy (an interrupt in the middle
// of this CPU's list access), per-CPU and fixed-size units, and destruction
// with grace-period callbacks still pending.
#include <orvek/bpf_mem_alloc.h>
#include <orvek/bpf_protos.h>
#include <orvek/irqflags.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

namespace bpf_memalloc_tests {
namespace {

using orvek::bpf_mem_cache;

constexpr int CLASS_SIZES[orvek::NUM_CACHES] = {96, 192, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};

bpf_mem_cache* owner_of(void* obj) { return *reinterpret_cast<bpf_mem_cache**>(static_cast<char*>(obj) - 4); }

int llist_len(const orvek::llist_head* h)
{
    int n = 0;
    for (orvek::llist_node* p = h->first; p; p = p->next)
        n++;
    return n;
}

// The cache of the class whose unit size is size.
bpf_mem_cache* class_cache(struct orvek::bpf_mem_alloc* ma, int size)
{
    for (int i = 0; i < orvek::NUM_CACHES; i++)
        if (CLASS_SIZES[i] == size)
            return &ma->caches->cache[i];
    return nullptr;
}

// Lets every grace period and the work queued behind them finish.
void settle()
{
    orvek::rcu_barrier();
    orvek::rcu_barrier_tasks_trace();
    wq_boot::run_queued_work();
}

struct MemAlloc : ::testing::Test {
    struct orvek::bpf_mem_alloc ma = {};
    void TearDown() override
    {
        orvek::bpf_mem_alloc_destroy(&ma);
        settle();
    }
};

TEST_F(MemAlloc, RequestsPickTheSmallestClassThatHoldsThemWithTheirHeader)
{
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&ma, 0, false), 0);
    EXPECT_EQ(orvek::bpf_mem_alloc(&ma, 0), nullptr);
    EXPECT_EQ(orvek::bpf_mem_alloc(&ma, 4093), nullptr);
    EXPECT_EQ(orvek::bpf_mem_alloc(&ma, SIZE_MAX), nullptr) << "not wrapped into a small class";
    struct row {
        size_t n;
        int unit;
    } const rows[] = {{1, 16}, {12, 16}, {13, 32}, {60, 64}, {61, 96}, {92, 96}, {93, 128}, {188, 192},
                      {189, 256}, {252, 256}, {253, 512}, {1020, 1024}, {2045, 4096}, {4092, 4096}};
    for (const row& r : rows) {
        void* p = orvek::bpf_mem_alloc(&ma, r.n);
        ASSERT_NE(p, nullptr) << r.n;
        EXPECT_EQ(owner_of(p)->unit_size, r.unit) << r.n;
        std::memset(p, 0xa5, r.n);  // the whole request is usable
        orvek::bpf_mem_free(&ma, p);
    }
    // Every size against the model: the smallest unit of at least n + 4.
    for (size_t n = 1; n <= 4092; n++) {
        int want = 1 << 30;
        for (int s : CLASS_SIZES)
            if (size_t(s) >= n + 4 && s < want)
                want = s;
        void* p = orvek::bpf_mem_alloc(&ma, n);
        ASSERT_NE(p, nullptr) << n;
        ASSERT_EQ(owner_of(p)->unit_size, want) << n;
        orvek::bpf_mem_free(&ma, p);
    }
    orvek::bpf_mem_free(&ma, nullptr);  // ignored
}

TEST_F(MemAlloc, WatermarksAndPrefillFollowTheUnitSize)
{
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&ma, 0, false), 0);
    struct row {
        int unit, low, high, batch, prefill;
    } const rows[] = {{16, 32, 96, 48, 4},  {256, 32, 96, 48, 4}, {512, 16, 48, 24, 1},
                      {1024, 8, 24, 12, 1}, {2048, 4, 12, 6, 1},  {4096, 2, 6, 3, 1}};
    for (const row& r : rows) {
        bpf_mem_cache* c = class_cache(&ma, r.unit);
        EXPECT_EQ(c->low_watermark, r.low) << r.unit;
        EXPECT_EQ(c->high_watermark, r.high) << r.unit;
        EXPECT_EQ(c->batch, r.batch) << r.unit;
        EXPECT_EQ(c->free_cnt, r.prefill) << r.unit;
        EXPECT_EQ(c->tgt, c);
    }
    // A fixed size: unit = size + 4; a 3000-byte unit: 8192/3000, 24576/3000.
    struct orvek::bpf_mem_alloc fixed = {};
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&fixed, 2996, false), 0);
    EXPECT_EQ(fixed.cache->unit_size, 3000);
    EXPECT_EQ(fixed.cache->low_watermark, 2);
    EXPECT_EQ(fixed.cache->high_watermark, 8);
    EXPECT_EQ(fixed.cache->batch, 3);
    EXPECT_EQ(fixed.cache->free_cnt, 1);
    orvek::bpf_mem_alloc_destroy(&fixed);
    EXPECT_EQ(fixed.cache, nullptr);
}

TEST_F(MemAlloc, PerCpuAnySizeIsRefused)
{
    EXPECT_EQ(orvek::bpf_mem_alloc_init(&ma, 0, true), -EINVAL);
    EXPECT_EQ(ma.caches, nullptr);
}

TEST_F(MemAlloc, TheFifthUnitWaitsForTheRefillWork)
{
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&ma, 0, false), 0);
    bpf_mem_cache* c = class_cache(&ma, 16);
    ASSERT_EQ(c->free_cnt, 4);
    std::vector<void*> got;
    unsigned long flags = orvek::local_irq_save();
    for (int i = 0; i < 5; i++)
        got.push_back(orvek::bpf_mem_alloc(&ma, 8));
    EXPECT_EQ(c->free_cnt, 0);
    orvek::local_irq_restore(flags);  // the refill work runs now
    for (int i = 0; i < 4; i++)
        EXPECT_NE(got[size_t(i)], nullptr) << i;
    EXPECT_EQ(got[4], nullptr);
    EXPECT_EQ(c->free_cnt, 48);
    for (void* p : got)
        orvek::bpf_mem_free(&ma, p);
    EXPECT_EQ(c->free_cnt, 52);
}

TEST_F(MemAlloc, FreeingManyTrimsHalfwayBetweenTheWatermarks)
{
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&ma, 0, false), 0);
    bpf_mem_cache* c = class_cache(&ma, 32);
    std::vector<void*> got;
    for (int i = 0; i < 100; i++) {
        void* p = orvek::bpf_mem_alloc(&ma, 20);
        if (p)
            got.push_back(p);
    }
    // Each allocation below the low watermark has refilled at once.
    EXPECT_EQ(got.size(), 100u);
    // Freed with interrupts off: the refill work runs once, afterwards.
    unsigned long flags = orvek::local_irq_save();
    for (void* p : got)
        orvek::bpf_mem_free(&ma, p);
    EXPECT_GT(c->free_cnt, 96);
    orvek::local_irq_restore(flags);
    EXPECT_LE(c->free_cnt, (96 + 32) / 2);
    EXPECT_GE(c->free_cnt, 32);
    EXPECT_FALSE(orvek::llist_empty(&c->waiting_for_gp_ttrace)) << "the trimmed units wait for a grace period";
    EXPECT_EQ(c->free_cnt, llist_len(&c->free_llist));
    settle();
    EXPECT_TRUE(orvek::llist_empty(&c->waiting_for_gp_ttrace)) << "trimmed units released after the grace period";
}

TEST_F(MemAlloc, AUnitFreedThroughRcuIsNotReusedBeforeTheGracePeriod)
{
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&ma, 0, false), 0);
    bpf_mem_cache* c = class_cache(&ma, 64);
    auto* p = static_cast<unsigned char*>(orvek::bpf_mem_alloc(&ma, 50));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, 50);
    orvek::rcu_read_lock();
    orvek::bpf_mem_free_rcu(&ma, p);
    // The refill work has handed it to a grace period that this reader holds up.
    EXPECT_EQ(llist_len(&c->waiting_for_gp), 1);
    std::vector<void*> got;
    for (int i = 0; i < 300; i++) {
        void* q = orvek::bpf_mem_alloc(&ma, 50);
        if (q)
            got.push_back(q);
        EXPECT_NE(q, p) << i;
    }
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(p[i], 0x5a) << "still readable and untouched inside the read section";
    orvek::rcu_read_unlock();
    for (void* q : got)
        orvek::bpf_mem_free(&ma, q);
    settle();
    EXPECT_TRUE(orvek::llist_empty(&c->waiting_for_gp));
    EXPECT_EQ(orvek::atomic_read(&c->call_rcu_in_progress), 0);
}

TEST_F(MemAlloc, AccessesThatFindTheCacheBusyUseTheExtraLists)
{
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&ma, 0, false), 0);
    bpf_mem_cache* c = class_cache(&ma, 128);
    void* a = orvek::bpf_mem_alloc(&ma, 100);
    void* b = orvek::bpf_mem_alloc(&ma, 100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    int before = c->free_cnt;
    // As an interrupt arriving while this CPU changes the free list sees it.
    unsigned long flags = orvek::local_irq_save();
    c->active++;
    EXPECT_EQ(orvek::bpf_mem_alloc(&ma, 100), nullptr) << "the list is not touched";
    orvek::bpf_mem_free(&ma, a);
    orvek::bpf_mem_free_rcu(&ma, b);
    EXPECT_EQ(c->free_cnt, before);
    EXPECT_EQ(llist_len(&c->free_llist_extra), 1);
    EXPECT_EQ(llist_len(&c->free_llist_extra_rcu), 1);
    c->active--;
    orvek::local_irq_restore(flags);
    // The refill work moved the RCU free onto the grace-period path.
    EXPECT_TRUE(orvek::llist_empty(&c->free_llist_extra_rcu));
    EXPECT_EQ(c->active, 0);
    settle();
    EXPECT_EQ(orvek::atomic_read(&c->call_rcu_in_progress), 0);
    // The plain free waits on the extra list for the next trim, or destruction.
    EXPECT_EQ(llist_len(&c->free_llist_extra), 1);
}

TEST_F(MemAlloc, FixedSizeAndPerCpuUnits)
{
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&ma, 40, false), 0);
    ASSERT_NE(ma.cache, nullptr);
    EXPECT_EQ(ma.cache->unit_size, 44);
    EXPECT_EQ(ma.cache->percpu_size, 0);
    void* p = orvek::bpf_mem_cache_alloc(&ma);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 40);
    EXPECT_EQ(owner_of(p), ma.cache);
    orvek::bpf_mem_cache_free(&ma, p);
    orvek::bpf_mem_cache_free(&ma, nullptr);

    // An empty cache (no refill asked for while it empties): the
    // non-sleeping form gives none, the sleeping form allocates directly.
    int low = ma.cache->low_watermark;
    ma.cache->low_watermark = -1;
    std::vector<void*> drained;
    while (void* u = orvek::bpf_mem_cache_alloc(&ma))
        drained.push_back(u);
    EXPECT_EQ(ma.cache->free_cnt, 0);
    EXPECT_EQ(orvek::bpf_mem_cache_alloc_flags(&ma, orvek::GFP_ATOMIC), nullptr);
    void* direct = orvek::bpf_mem_cache_alloc_flags(&ma, orvek::GFP_KERNEL);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(owner_of(direct), ma.cache);
    EXPECT_EQ(ma.cache->free_cnt, 0);
    ma.cache->low_watermark = low;
    for (void* u : drained)
        orvek::bpf_mem_cache_free(&ma, u);
    orvek::bpf_mem_cache_raw_free(direct);
    orvek::bpf_mem_cache_raw_free(nullptr);

    struct orvek::bpf_mem_alloc pc = {};
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&pc, 24, true), 0);
    EXPECT_EQ(pc.cache->unit_size, 24);
    EXPECT_EQ(pc.cache->percpu_size, 8);
    void* q = orvek::bpf_mem_cache_alloc(&pc);
    ASSERT_NE(q, nullptr);
    void* area = *static_cast<void**>(q);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % 8, 0u);
    std::memset(area, 7, 24);  // the area holds the unit size
    orvek::bpf_mem_cache_free_rcu(&pc, q);
    settle();
    orvek::bpf_mem_alloc_destroy(&pc);
    EXPECT_EQ(pc.cache, nullptr);
}

TEST_F(MemAlloc, DestroyingWithCallbacksPendingFinishesInTheBackground)
{
    ASSERT_EQ(orvek::bpf_mem_alloc_init(&ma, 0, false), 0);
    bpf_mem_cache* c = class_cache(&ma, 16);
    void* p = orvek::bpf_mem_alloc(&ma, 4);
    ASSERT_NE(p, nullptr);
    orvek::rcu_read_lock();
    orvek::bpf_mem_free_rcu(&ma, p);
    ASSERT_EQ(orvek::atomic_read(&c->call_rcu_in_progress), 1);
    orvek::bpf_mem_alloc_destroy(&ma);
    orvek::rcu_read_unlock();
    // The record is zero at once; the caches go with the queued work.
    const struct orvek::bpf_mem_alloc zero = {};
    EXPECT_EQ(ma.caches, nullptr);
    EXPECT_EQ(ma.cache, nullptr);
    EXPECT_EQ(std::memcmp(&ma, &zero, sizeof(ma)), 0);
    settle();  // LeakSanitizer checks that the copy and the caches went
}

TEST_F(MemAlloc, TheGlobalAllocatorIsSetUpAtBoot)
{
    EXPECT_TRUE(orvek::bpf_global_ma_set);
    void* p = orvek::bpf_mem_alloc(&orvek::bpf_global_ma, 200);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(owner_of(p)->unit_size, 256);
    orvek::bpf_mem_free_rcu(&orvek::bpf_global_ma, p);
    settle();
}

}  // namespace
}  // namespace bpf_memalloc_tests
