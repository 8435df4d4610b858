// The MPIC global timers against the MPIC model's timer bank: the group set
// up from the tree, the allocation order of single and chained timers, their
// loading, start, stop, remaining time and release.
#include <orvek/arch/mpic_timer.h>
#include <orvek/device.h>
#include <orvek/slab.h>

#include "mpic_support.h"

namespace {

using namespace mpic_test;

orvek::irqreturn_t timer_handler(int, void*) { return orvek::IRQ_RET_HANDLED; }

// Gives each test a timer bank set up from a device tree. The groups hang on a global list, so
// TearDown has to empty it, or the next test would find this one's group at the head.
class MpicTimers : public Mpic {
protected:
    void TearDown() override
    {
        // Groups and the system-core record live for good in the kernel;
        // each test starts without any.
        if (initialised)
            orvek::unregister_syscore_ops(&orvek::mpic_timer_syscore_ops);
        // Unlinks a group before freeing it, because its list node lies inside the freed memory.
        while (!list_empty(&orvek::mpic_timer_groups)) {
            auto* g = list_first_entry(&orvek::mpic_timer_groups, orvek::mpic_timer_group, node);
            list_del(&g->node);
            orvek::iounmap(g->regs);
            orvek::iounmap(g->control_reg);
            orvek::kfree(g);
        }
        Mpic::TearDown();
    }
    void start_tree(const char* tree)
    {
        load(tree);
        m = start();
        ASSERT_NE(m, nullptr);
        initialised = true;
        ASSERT_EQ(orvek::mpic_timer_init(), 0);
        group = list_first_entry(&orvek::mpic_timer_groups, orvek::mpic_timer_group, node);
    }
    orvek::mpic_timer_handle* request(orvek::time64_t seconds)
    {
        return orvek::mpic_request_timer(timer_handler, &cookie, seconds);
    }
    // Word 1 of a timer's registers holds the base count, where bit 31 keeps the timer stopped.
    // Word 0 is the running count, and word 2 carries the interrupt mask in bit 31.
    u32 base_count(unsigned n) const { return model.timer[n][1]; }

    orvek::mpic* m = nullptr;
    orvek::mpic_timer_group* group = nullptr;
    int cookie = 0;
    bool initialised = false;
};

TEST_F(MpicTimers, GroupWithoutRangesMapsFourTimerInterrupts)
{
    start_tree("mpic-timers");
    EXPECT_EQ(group->timer_freq, 1000000u) << "64 MHz input divided by 64";
    // The idle mask counts from the top: bit 3 stands for timer 0 and bit 0 for timer 3, so 0x3
    // means timers 2 and 3.
    EXPECT_EQ(group->idle, 0xfu);
    EXPECT_EQ(group->flags, orvek::MPIC_TIMER_GROUP_FSL);
    EXPECT_EQ(model.timer_control[0] & 0x300u, 0x300u);
    for (unsigned n = 0; n < 4; ++n) {
        orvek::irq_data* d = orvek::irq_get_irq_data(group->timers[n].irq);
        ASSERT_NE(d, nullptr) << n;
        EXPECT_EQ(d->hwirq, m->timer_vectors[n]) << "specifier index " << n;
        EXPECT_EQ(d->chip, &m->timer_chip);
    }
}

TEST_F(MpicTimers, ResumeHookRegisteredAndRewritesTheClockRatio)
{
    start_tree("mpic-timers");
    EXPECT_EQ(orvek::mpic_timer_syscore_ops.resume, &orvek::mpic_timer_resume);
    EXPECT_EQ(orvek::mpic_timer_syscore_ops.suspend, nullptr);
    EXPECT_EQ(orvek::mpic_timer_syscore_ops.shutdown, nullptr);
    EXPECT_NE(orvek::mpic_timer_syscore_ops.node.next, nullptr) << "on the system-core list";
    model.timer_control[0] &= ~0x300u;  // the ratio lost over a suspend
    orvek::mpic_timer_syscore_ops.resume();
    EXPECT_EQ(model.timer_control[0] & 0x300u, 0x300u);
}

TEST_F(MpicTimers, SingleTimersTakenFromTheTopAndLoadedStopped)
{
    start_tree("mpic-timers");
    // Going downwards leaves the pair 0-1 whole after two single requests.
    const unsigned expected[] = {3, 2, 1, 0};
    orvek::mpic_timer_handle* h[4];
    for (unsigned i = 0; i < 4; ++i) {
        h[i] = request(i + 1);
        ASSERT_NE(h[i], nullptr) << i;
        EXPECT_EQ(h[i]->num, expected[i]);
        EXPECT_EQ(h[i]->cascade, nullptr);
        // One second at 1 MHz is 1000000 ticks, 0xf4240, written as 0x800f4240 with the stop bit.
        EXPECT_EQ(base_count(expected[i]), 0x80000000u | ((i + 1) * 1000000u));
        EXPECT_EQ(model.timer[expected[i]][2] & 0x80000000u, 0u) << "its interrupt is unmasked";
    }
    EXPECT_EQ(request(1), nullptr) << "all four are busy";
    orvek::mpic_start_timer(h[0]);
    EXPECT_EQ(base_count(3), 1000000u);
    orvek::mpic_stop_timer(h[0]);
    EXPECT_EQ(base_count(3), 0x80000000u | 1000000u);
    // h[2] holds timer 1. Freeing masks its interrupt and makes it the one idle timer for the
    // request below.
    orvek::mpic_free_timer(h[2]);
    EXPECT_EQ(model.timer[1][2] & 0x80000000u, 0x80000000u);
    orvek::mpic_timer_handle* again = request(5);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->num, 1u) << "the freed timer is taken again";
}

TEST_F(MpicTimers, ZeroSecondsIsAStoppedZeroPeriod)
{
    start_tree("mpic-timers");
    orvek::mpic_timer_handle* h = request(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(base_count(h->num), 0x80000000u);
}

TEST_F(MpicTimers, LongPeriodChainsTimersZeroAndOne)
{
    start_tree("mpic-timers");
    // 2147 s are 2147000000 ticks, just under the 31-bit limit of 2147483647. One second more no
    // longer fits and needs a pair.
    orvek::mpic_timer_handle* single = request(2147);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->cascade, nullptr) << "2147 s fit one timer at 1 MHz";
    orvek::mpic_free_timer(single);

    orvek::mpic_timer_handle* h = request(2148);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->cascade, nullptr);
    EXPECT_EQ(h->num, 1u) << "timer 1 controls the pair 0-1";
    EXPECT_EQ(group->idle, 0x3u);
    EXPECT_EQ(model.timer_control[0], 0x01000301u) << "cascade and roll-over of 0-1";
    EXPECT_EQ(base_count(1), 0x80000000u) << "2148000000 / 0xffffffff = 0, stopped";
    // Timer 0 takes the remainder of the division by 0xffffffff. As the quotient is 0, that is the
    // whole tick count.
    EXPECT_EQ(base_count(0), 2148000000u);

    model.timer[1][0] = 0x80000001;  // toggle bit and one upper count
    model.timer[0][0] = 5;
    orvek::time64_t left = -1;
    orvek::mpic_get_remain_time(h, &left);
    // The toggle bit is dropped, so 1 * 0xffffffff + 5 = 4294967300 ticks are left, which at 1 MHz
    // round down to 4294 s.
    EXPECT_EQ(left, orvek::time64_t((0xffffffffull + 5) / 1000000));

    orvek::mpic_free_timer(h);
    // The cascade and roll-over bits are gone and the clock ratio stays, as other timers of the
    // group still run from it.
    EXPECT_EQ(model.timer_control[0], 0x300u);
    EXPECT_EQ(group->idle, 0xfu);
}

TEST_F(MpicTimers, RefusedRequests)
{
    start_tree("mpic-timers");
    EXPECT_EQ(request(-1), nullptr);
    // 18446744073710 s is the first whole second whose tick count overflows 64 bits.
    EXPECT_EQ(request(orvek::time64_t(~0ull / 1000000 + 1)), nullptr);
    // A pair holds at most 31 bits of upper count times 0xffffffff ticks.
    EXPECT_EQ(request(0x7fffffffll * 0xffffffffll / 1000000 + 1), nullptr) << "beyond a chained pair";
    EXPECT_EQ(group->idle, 0xfu);
}

TEST_F(MpicTimers, AvailableRangesLimitTheGroup)
{
    start_tree("mpic-timers-ranges");
    EXPECT_EQ(group->idle, 0x3u) << "timers 2 and 3";
    EXPECT_EQ(orvek::irq_get_irq_data(group->timers[2].irq)->hwirq, m->timer_vectors[2]);
    EXPECT_EQ(orvek::irq_get_irq_data(group->timers[3].irq)->hwirq, m->timer_vectors[3]);
    orvek::mpic_timer_handle* h = request(3000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->num, 3u) << "the only free pair, 2-3";
    // The bits for 2-3 lie two places above those for 0-1: 4 in place of 1, in both the top and
    // the low byte.
    EXPECT_EQ(model.timer_control[0], 0x04000304u);
    EXPECT_EQ(request(1), nullptr);
}

}  // namespace
