// The per-CPU allocator: alignment and zeroing, bad requests, reuse of freed
// areas, new chunks when the first is full, the balance work and its yields,
// and the layout the start-up reports.
#include <gtest/gtest.h>

#include <orvek/irqflags.h>
#include <orvek/percpu_alloc.h>
#include <orvek/slab.h>
#include <orvek/workqueue.h>

#include "../../lib/test_support.h"
#include "percpu_internal.h"
#include "lib/workqueue_boot.h"
#include "support/kernel_log.h"

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

// While note_yields is set, each voluntary reschedule notes the per-CPU
// pages counted at that moment.
namespace percpu_yields {
bool note_yields;
unsigned long noted[64];
unsigned count;
}  // namespace percpu_yields
extern "C" int __real__ZN5orvek14__cond_reschedEv();
extern "C" int __wrap__ZN5orvek14__cond_reschedEv()
{
    using namespace percpu_yields;
    if (note_yields && count < std::size(noted))
        noted[count++] = orvek::pcpu_nr_pages();
    return __real__ZN5orvek14__cond_reschedEv();
}

namespace {

class PercpuEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The balance work runs on the workqueues' workers.
        wq_boot::boot_to_workqueues();
        orvek::percpu_enable_async();
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new PercpuEnvironment);

unsigned long addr(void* p) { return reinterpret_cast<unsigned long>(p); }

TEST(Percpu, SmallAreasAreAlignedZeroedAndConsecutive)
{
    // The first chunk holds the caches' records with small holes between
    // them; once those are used up, 4-byte requests are consecutive.
    std::vector<void*> fill;
    for (int i = 0; i < 256; ++i)
        fill.push_back(orvek::__alloc_percpu(4, 4));
    for (int i = 248; i < 255; ++i)
        EXPECT_EQ(addr(fill[i + 1]), addr(fill[i]) + 4) << "consecutive 4-byte requests";
    auto* a = static_cast<unsigned char*>(orvek::__alloc_percpu(1, 1));
    auto* b = static_cast<unsigned char*>(orvek::__alloc_percpu(4, 4));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(addr(a) % 4, 0u);
    EXPECT_EQ(addr(b), addr(a) + 4);
    a[0] = 0xff;
    orvek::free_percpu(a);
    auto* c = static_cast<unsigned char*>(orvek::__alloc_percpu(4, 4));
    EXPECT_EQ(c, a) << "a freed area is used again";
    EXPECT_EQ(c[0], 0) << "every area is zeroed";
    void* d = orvek::__alloc_percpu(24, 64);
    EXPECT_EQ(addr(d) % 64, 0u);
    for (void* p : {static_cast<void*>(b), static_cast<void*>(c), d})
        orvek::free_percpu(p);
    for (void* p : fill)
        orvek::free_percpu(p);
    orvek::free_percpu(nullptr);
}

TEST(Percpu, IllegalRequestsWarnUnlessAskedNotTo)
{
    const std::pair<size_t, size_t> bad[] = {{0, 4}, {32772, 4}, {8, 8192}, {8, 12}};
    for (auto [size, align] : bad) {
        libtest::log_capture log;
        EXPECT_EQ(orvek::__alloc_percpu(size, align), nullptr) << size << " " << align;
        EXPECT_NE(log.text().find("illegal size"), std::string::npos);
        libtest::log_capture quiet;
        EXPECT_EQ(orvek::__alloc_percpu_gfp(size, align, orvek::GFP_KERNEL | orvek::__GFP_NOWARN), nullptr);
        EXPECT_EQ(quiet.text().find("illegal size"), std::string::npos);
    }
}

TEST(Percpu, FullChunksGrowAndEmptyOnesAreReleased)
{
    EXPECT_GE(orvek::pcpu_nr_pages(), 8u);
    // A whole unit fits only an entirely free chunk: the empty one an
    // earlier release kept, or else a new one.
    void* whole = orvek::__alloc_percpu(32768, 4096);
    ASSERT_NE(whole, nullptr);
    unsigned long pages = orvek::pcpu_nr_pages();
    std::memset(whole, 0x77, 32768);
    // No entirely free chunk is left: the second grows the area.
    void* whole2 = orvek::__alloc_percpu(32768, 4096);
    ASSERT_NE(whole2, nullptr);
    EXPECT_GE(orvek::pcpu_nr_pages(), pages + 8);
    orvek::free_percpu(whole);
    orvek::free_percpu(whole2);
    // Two entirely free chunks: the balance work keeps only the first.
    wq_boot::run_queued_work();
    EXPECT_LE(orvek::pcpu_nr_pages(), pages);
}

// The start-up's debug report of the layout: no static or reserved part,
// one unit of 32 KiB, then the unit map: group 0's one unit, used by CPU 0.
TEST(Percpu, StartUpReportsTheLayoutAndItsUnitMap)
{
    std::string log = test_support::kernel_log();
    EXPECT_NE(log.find("pcpu-alloc: s0 r0 d32768 u32768 alloc=1*32768\npcpu-alloc: [0] 0 \n"), std::string::npos)
        << log;
}

// Freeing surplus chunks, the balance work gives the processor up after
// each one it destroys, not only once it is done.
TEST(Percpu, TheBalanceWorkYieldsAfterEachChunkItFrees)
{
    using namespace percpu_yields;
    wq_boot::run_queued_work();
    std::vector<void*> wholes;
    for (int i = 0; i < 3; ++i) {
        wholes.push_back(orvek::__alloc_percpu(32768, 4096));
        ASSERT_NE(wholes.back(), nullptr);
    }
    for (void* p : wholes)
        orvek::free_percpu(p);
    unsigned long before = orvek::pcpu_nr_pages();
    count = 0;
    note_yields = true;
    wq_boot::run_queued_work();
    note_yields = false;
    unsigned long after = orvek::pcpu_nr_pages();
    ASSERT_LE(after + 16, before) << "at least two surplus chunks destroyed";
    std::set<unsigned long> below;
    for (unsigned i = 0; i < count; ++i)
        if (noted[i] < before)
            below.insert(noted[i]);
    EXPECT_GE(below.size(), 2u) << "a yield while chunks were still to be destroyed";
}

// The first chunk lives for ever: even standing in the free slot behind
// another entirely free chunk it is left in place, with a warning, while the
// other surplus chunks go.
TEST(Percpu, TheBalanceWorkNeverDestroysTheFirstChunk)
{
    using namespace orvek;
    wq_boot::run_queued_work();
    // An entirely free chunk heads the free slot, with the first chunk put
    // behind it.
    void* whole = __alloc_percpu(32768, 4096);
    ASSERT_NE(whole, nullptr);
    auto* other = reinterpret_cast<pcpu_chunk*>(virt_to_page(whole)->index);
    free_percpu(whole);
    pcpu_chunk* boot = pcpu_boot_chunk;
    int boot_slot = pcpu_chunk_slot(boot);
    unsigned long flags = local_irq_save();
    list_move_tail(&boot->slot_link, &pcpu_slot[pcpu_chunk_slot(other)]);
    local_irq_restore(flags);
    unsigned long pages = pcpu_nr_pages();
    libtest::log_capture log;
    free_percpu(__alloc_percpu(32768, 4096));  // the free queues the balance work
    wq_boot::run_queued_work();
    flags = local_irq_save();
    list_move(&boot->slot_link, &pcpu_slot[boot_slot]);
    local_irq_restore(flags);
    EXPECT_EQ(pcpu_nr_pages(), pages) << "no chunk destroyed";
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    void* small = __alloc_percpu(4, 4);
    ASSERT_NE(small, nullptr);
    free_percpu(small);
}

TEST(Percpu, AtomicFailureAsksTheBalanceWorkForAChunk)
{
    std::vector<void*> held;
    // Fill every chunk with whole units (sleeping requests create chunks).
    void* p;
    while ((p = orvek::__alloc_percpu_gfp(32768, 4096, orvek::GFP_ATOMIC | orvek::__GFP_NOWARN)))
        held.push_back(p);
    unsigned long pages = orvek::pcpu_nr_pages();
    EXPECT_EQ(orvek::__alloc_percpu_gfp(32768, 4096, orvek::GFP_ATOMIC | orvek::__GFP_NOWARN), nullptr);
    wq_boot::run_queued_work();
    EXPECT_EQ(orvek::pcpu_nr_pages(), pages + 8) << "a chunk with 8 empty pages";
    p = orvek::__alloc_percpu_gfp(32768, 4096, orvek::GFP_ATOMIC);
    EXPECT_NE(p, nullptr);
    held.push_back(p);
    for (void* h : held)
        orvek::free_percpu(h);
    wq_boot::run_queued_work();
}

}  // namespace

// The tests run as PID 1 of the booted board: cache destruction and flushes
// wait for work items, which a test's own host thread could not.
int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_in_kernel();
}
