// The CPU mask kfuncs: every operation over random mask words against a
// bit-set model of the one possible CPU, the single-CPU operations on valid
// and invalid CPUs, references, and the release that lets the record be
// reused only after a grace period.
#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <vector>

#include <orvek/bpf_protos.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>

#include "lib/workqueue_boot.h"

using namespace orvek;

namespace {

// The model and the limits in the tests below follow this count; bit 0 is the one valid bit of a
// mask word.
constexpr unsigned CPUS = 1;
using bits = std::bitset<CPUS>;

// The valid CPUs of a mask word.
bits model(unsigned long w) { return bits(w & ((1ul << CPUS) - 1)); }

// Returns CPUS when no bit is set, the same convention as the kfuncs, so the results can be
// compared directly.
u32 first(const bits& b)
{
    for (unsigned i = 0; i < CPUS; i++)
        if (b[i])
            return i;
    return CPUS;
}

// Keeps the word as given, including bits beyond the last valid CPU, so the tests can check that
// these are ignored.
cpumask kmask(unsigned long w) { return cpumask{{w}}; }

// Owns one reference to each mask in held and drops it in TearDown. A test that takes a further
// reference must release it itself, and a mask released in the test body must not be put in held.
struct Cpumask : ::testing::Test {
    std::vector<bpf_cpumask*> held;
    bpf_cpumask* make(unsigned long w)
    {
        bpf_cpumask* m = bpf_cpumask_create();
        EXPECT_NE(m, nullptr);
        if (m) {
            held.push_back(m);
            // The word is written directly, not through the kfuncs, so that bits of invalid CPUs
            // can be set as well.
            m->mask.bits[0] = w;
        }
        return m;
    }
    // The order matters: releases come first because they start the deferred frees, then both
    // barriers wait for pending callbacks, and the queued work runs last so that whatever was
    // queued until then is included.
    void TearDown() override
    {
        for (bpf_cpumask* m : held)
            bpf_cpumask_release(m);
        rcu_barrier();
        rcu_barrier_tasks_trace();
        wq_boot::run_queued_work();
    }
};

TEST_F(Cpumask, CreateGivesAnEmptyMaskWithOneReference)
{
    // Created directly, because make() overwrites the word and would hide what a new mask
    // contains.
    bpf_cpumask* m = bpf_cpumask_create();
    ASSERT_NE(m, nullptr);
    held.push_back(m);
    EXPECT_EQ(m->mask.bits[0], 0ul);
    EXPECT_EQ(refcount_read(&m->usage), 1u);
    EXPECT_EQ(bpf_cpumask_acquire(m), m);
    EXPECT_EQ(refcount_read(&m->usage), 2u);
    // Drops the acquired reference; the original one is left for TearDown.
    bpf_cpumask_release(m);
    EXPECT_EQ(refcount_read(&m->usage), 1u);
}

TEST_F(Cpumask, OperationsAgainstABitSet)
{
    std::mt19937 rng(130);
    // The values cover no valid CPU (0, 2, ~1ul), the valid one alone (1) and the valid one with
    // invalid bits beside it (3, ~0ul).
    unsigned long edges[] = {0, 1, 2, 3, ~0ul, ~1ul, 0x80000000ul};
    bpf_cpumask* dst = make(0);
    for (int i = 0; i < 400; i++) {
        // The first 49 rounds form all pairs of the seven edge values: round 9 takes edges[2] and
        // edges[1], that is 2 and 1. Later rounds use random words from the fixed seed, so a
        // failure can be repeated.
        unsigned long w1 = i < 49 ? edges[i % 7] : rng(), w2 = i < 49 ? edges[i / 7] : rng();
        cpumask a = kmask(w1), b = kmask(w2);
        bits ma = model(w1), mb = model(w2);
        SCOPED_TRACE(testing::Message() << std::hex << w1 << " " << w2);
        // For w1 = 2 the only set bit belongs to no valid CPU, so the answer is 1, the number of
        // CPUs.
        EXPECT_EQ(bpf_cpumask_first(&a), first(ma));
        EXPECT_EQ(bpf_cpumask_first_zero(&a), first(~ma));
        EXPECT_EQ(bpf_cpumask_first_and(&a, &b), first(ma & mb));
        // With a single CPU there is nothing to distribute over, so the result must equal the
        // first set CPU.
        EXPECT_EQ(bpf_cpumask_any_distribute(&a), first(ma));
        EXPECT_EQ(bpf_cpumask_any_and_distribute(&a, &b), first(ma & mb));
        // Invalid bits don't count: 0 and 2 are equal here.
        EXPECT_EQ(bpf_cpumask_equal(&a, &b), ma == mb);
        EXPECT_EQ(bpf_cpumask_intersects(&a, &b), (ma & mb).any());
        EXPECT_EQ(bpf_cpumask_subset(&a, &b), (ma & ~mb).none());
        EXPECT_EQ(bpf_cpumask_empty(&a), ma.none());
        EXPECT_EQ(bpf_cpumask_full(&a), ma.all());
        // Random contents beforehand make sure that the result replaces the old word and is not
        // merged into it.
        dst->mask.bits[0] = rng();
        EXPECT_EQ(bpf_cpumask_and(dst, &a, &b), (ma & mb).any());
        // The stored word goes through the model first, so nothing is demanded of its invalid
        // bits.
        EXPECT_EQ(model(dst->mask.bits[0]), ma & mb);
        bpf_cpumask_or(dst, &a, &b);
        EXPECT_EQ(model(dst->mask.bits[0]), ma | mb);
        bpf_cpumask_xor(dst, &a, &b);
        EXPECT_EQ(model(dst->mask.bits[0]), ma ^ mb);
        bpf_cpumask_copy(dst, &a);
        EXPECT_EQ(dst->mask.bits[0], w1) << "the whole word is copied";
        // A program's mask serves as a read-only argument too.
        EXPECT_EQ(bpf_cpumask_equal(&dst->mask, &a), true);
        bpf_cpumask_setall(dst);
        EXPECT_TRUE(bpf_cpumask_full(&dst->mask));
        EXPECT_EQ(dst->mask.bits[0], cpu_possible_mask->bits[0]);
        bpf_cpumask_clear(dst);
        EXPECT_TRUE(bpf_cpumask_empty(&dst->mask));
    }
}

TEST_F(Cpumask, SingleCpuOperationsIgnoreInvalidCpus)
{
    bpf_cpumask* m = make(0);
    // CPU 1 is the first invalid number. 32 and 64 matter because a shift count reduced to the
    // word width would turn them into bit 0, a valid CPU.
    for (u32 cpu : {1u, 2u, 31u, 32u, 64u, 0xffffffffu}) {
        bpf_cpumask_set_cpu(cpu, m);
        EXPECT_EQ(m->mask.bits[0], 0ul) << cpu;
        EXPECT_FALSE(bpf_cpumask_test_and_set_cpu(cpu, m)) << cpu;
        EXPECT_EQ(m->mask.bits[0], 0ul) << cpu;
    }
    // Now the bits themselves are set, so a false answer must come from the range check and not
    // from the bit.
    m->mask.bits[0] = ~0ul;
    for (u32 cpu : {1u, 2u, 31u, 32u, 0xffffffffu}) {
        EXPECT_FALSE(bpf_cpumask_test_cpu(cpu, &m->mask)) << cpu;
        bpf_cpumask_clear_cpu(cpu, m);
        EXPECT_FALSE(bpf_cpumask_test_and_clear_cpu(cpu, m)) << cpu;
        EXPECT_EQ(m->mask.bits[0], ~0ul) << cpu;
    }
    m->mask.bits[0] = 0;
    EXPECT_EQ(bpf_cpumask_first(&m->mask), 1u) << "none set: the number of CPUs";
    // The test-and-change calls return the bit as it was before: false here, true for the second
    // set below, then true and false for the two clears.
    EXPECT_FALSE(bpf_cpumask_test_and_set_cpu(0, m));
    EXPECT_TRUE(bpf_cpumask_test_cpu(0, &m->mask));
    EXPECT_EQ(bpf_cpumask_first(&m->mask), 0u);
    EXPECT_TRUE(bpf_cpumask_test_and_set_cpu(0, m));
    EXPECT_TRUE(bpf_cpumask_test_and_clear_cpu(0, m));
    EXPECT_FALSE(bpf_cpumask_test_and_clear_cpu(0, m));
    bpf_cpumask_set_cpu(0, m);
    EXPECT_EQ(m->mask.bits[0], 1ul);
    bpf_cpumask_clear_cpu(0, m);
    EXPECT_EQ(m->mask.bits[0], 0ul);
    // A set mask and an empty one: false, and the destination is empty.
    bpf_cpumask* d = make(1);
    cpumask full = kmask(1), none = kmask(0);
    EXPECT_FALSE(bpf_cpumask_and(d, &full, &none));
    EXPECT_TRUE(bpf_cpumask_empty(&d->mask));
}

TEST_F(Cpumask, AReleasedMaskIsNotReusedBeforeAGracePeriod)
{
    // Not added to held, since this test gives up the only reference itself.
    bpf_cpumask* m = bpf_cpumask_create();
    ASSERT_NE(m, nullptr);
    m->mask.bits[0] = 1;
    // The read section opens before the release, so a grace period that starts with the release
    // can't end until the unlock. That keeps the record from being handed out again and makes the
    // later read of m valid.
    rcu_read_lock();
    bpf_cpumask_release(m);
    // If the record had gone back to the allocator early, one of these many new masks would be
    // likely to get its address.
    for (int i = 0; i < 200; i++) {
        bpf_cpumask* n = make(0);
        ASSERT_NE(n, m) << i;
    }
    EXPECT_EQ(m->mask.bits[0], 1ul) << "still readable inside the read section";
    rcu_read_unlock();
}

}  // namespace
