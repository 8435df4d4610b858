// Offload statistics with fake drivers on the namespace's chain: enable
// and its robust refusal, reads that add the drivers' deltas, use queries,
// pushes, and the wrong statistics type.
#include "dev_support.h"

namespace offload_stats_test {

using namespace orvek;
using namespace devtest;

namespace {

// A driver answering the offload events: reports `delta` packets on each
// read, refuses enabling with `refuse_enable`, and records its events.
struct fake_driver {
    // The chain holds the address of this member, and call() computes the driver from it. The
    // object must therefore not move while it is subscribed.
    notifier_block nb{};
    u64 delta = 0;
    // When false the driver stays silent on a use query, and a query that nobody answers counts as
    // unused.
    bool answers_used = false;
    // A negative errno, or 0 to accept. It is returned through notifier_from_errno, which also
    // stops the chain.
    int refuse_enable = 0;
    std::vector<std::string> seen;
    fake_driver() { nb.notifier_call = &fake_driver::call; }
    // Static, because notifier_call is a plain function pointer. It steps back from nb to the
    // enclosing driver by the member's offset. The block hears other device events too, so info is
    // read only in the cases for the offload reports, and the rest fall out of the switch to
    // NOTIFY_DONE.
    static int call(notifier_block* nb, unsigned long ev, void* ptr)
    {
        fake_driver* d = reinterpret_cast<fake_driver*>(reinterpret_cast<char*>(nb) - offsetof(fake_driver, nb));
        auto* info = static_cast<netdev_notifier_offload_xstats_info*>(ptr);
        switch (ev) {
        case NETDEV_OFFLOAD_XSTATS_ENABLE:
            // Recorded before the refusal is considered, so a refusing driver still shows that it
            // was asked.
            d->seen.push_back("enable");
            if (d->refuse_enable)
                return notifier_from_errno(d->refuse_enable);
            break;
        case NETDEV_OFFLOAD_XSTATS_DISABLE:
            d->seen.push_back("disable");
            break;
        case NETDEV_OFFLOAD_XSTATS_REPORT_DELTA:
            // A zero delta means no answer at all, not an answer of zero. The reader then finds
            // used false.
            if (d->delta) {
                hw_stats64 s{};
                s.rx_packets = d->delta;
                // Adds one per answer, so the multicast total counts the answered reads.
                s.multicast = 1;
                netdev_offload_xstats_report_delta(info->report_delta, &s);
            }
            break;
        case NETDEV_OFFLOAD_XSTATS_REPORT_USED:
            if (d->answers_used)
                netdev_offload_xstats_report_used(info->report_used);
            break;
        }
        return NOTIFY_DONE;
    }
};

// Keeps a driver subscribed to the initial namespace for the life of the guard. It holds a
// reference, so the driver has to be declared first and thereby destroyed last.
struct on_chain {
    fake_driver& d;
    explicit on_chain(fake_driver& drv) : d(drv)
    {
        EXPECT_EQ(register_netdevice_notifier_net(&init_net, &d.nb), 0);
    }
    ~on_chain() { unregister_netdevice_notifier_net(&init_net, &d.nb); }
};

constexpr int L3 = NETDEV_OFFLOAD_XSTATS_TYPE_L3;

}  // namespace

TEST(netdev_offload_xstats, reads_add_the_drivers_deltas)
{
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    fake_driver a, b;
    a.delta = 10;
    on_chain ca(a), cb(b);
    // Declared after the chain guards, so the RTNL is released before their destructors
    // unsubscribe the drivers.
    rtnl lock;
    EXPECT_FALSE(netdev_offload_xstats_enabled(nic.dev, L3));
    // Enabling does not nest: switching off what is off and switching on what is on both give
    // -EALREADY.
    EXPECT_EQ(netdev_offload_xstats_disable(nic.dev, L3), -EALREADY);
    ASSERT_EQ(netdev_offload_xstats_enable(nic.dev, L3, nullptr), 0);
    EXPECT_EQ(netdev_offload_xstats_enable(nic.dev, L3, nullptr), -EALREADY);
    hw_stats64 s{};
    bool used = false;
    ASSERT_EQ(netdev_offload_xstats_get(nic.dev, L3, &s, &used, nullptr), 0);
    // The device keeps the running totals and each read adds the new deltas. Two reads give 10 +
    // 10 = 20 packets and 1 + 1 = 2 multicast.
    ASSERT_EQ(netdev_offload_xstats_get(nic.dev, L3, &s, &used, nullptr), 0);
    EXPECT_EQ(s.rx_packets, 20u);
    EXPECT_EQ(s.multicast, 2u);
    EXPECT_TRUE(used);

    hw_stats64 push{};
    push.tx_bytes = 5;
    // Goes straight into the device's totals without asking a driver, so the 5 bytes appear in the
    // next read.
    netdev_offload_xstats_push_delta(nic.dev, L3, &push);
    a.delta = 0;  // nobody answers now
    ASSERT_EQ(netdev_offload_xstats_get(nic.dev, L3, &s, &used, nullptr), 0);
    // Still 20, because the read overwrites s with the totals instead of adding to it.
    EXPECT_EQ(s.rx_packets, 20u);
    EXPECT_EQ(s.tx_bytes, 5u);
    // Tells whether a driver answered this one read, so it is false although the totals are not
    // zero.
    EXPECT_FALSE(used);

    // Use queries.
    b.answers_used = true;
    ASSERT_EQ(netdev_offload_xstats_get(nic.dev, L3, nullptr, &used, nullptr), 0);
    EXPECT_TRUE(used);
    EXPECT_EQ(netdev_offload_xstats_disable(nic.dev, L3), 0);
    b.answers_used = false;
    // Preset to true, so the false below must have been written by the call.
    used = true;
    libtest::log_capture log;
    // With the statistics off, a use query still succeeds and reports unused, but it logs a
    // warning. Asking for the counters themselves fails with -EINVAL.
    ASSERT_EQ(netdev_offload_xstats_get(nic.dev, L3, nullptr, &used, nullptr), 0);
    EXPECT_FALSE(used);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    EXPECT_EQ(netdev_offload_xstats_get(nic.dev, L3, &s, &used, nullptr), -EINVAL);
}

TEST(netdev_offload_xstats, a_refusing_driver_leaves_them_off)
{
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    fake_driver first, refuser, after;
    refuser.refuse_enable = -ENOSPC;
    on_chain c1(first), c2(refuser), c3(after);
    rtnl lock;
    EXPECT_EQ(netdev_offload_xstats_enable(nic.dev, L3, nullptr), -ENOSPC);
    EXPECT_FALSE(netdev_offload_xstats_enabled(nic.dev, L3));
    // A refused enable must not leave its counters attached to the device.
    EXPECT_EQ(nic->l3_offload_stats, nullptr);
    // Blocks are called in registration order; those before the refusal
    // hear the disable, the one after hears nothing.
    EXPECT_EQ(first.seen, (std::vector<std::string>{"enable", "disable"}));
    // The refusing driver gets no disable, since it never accepted the enable.
    EXPECT_EQ(refuser.seen, (std::vector<std::string>{"enable"}));
    EXPECT_TRUE(after.seen.empty());
}

TEST(netdev_offload_xstats, unregistration_disables_them_and_other_types_are_refused)
{
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    fake_driver d;
    on_chain c(d);
    {
        rtnl lock;
        libtest::log_capture log;
        EXPECT_FALSE(netdev_offload_xstats_enabled(nic.dev, 2));
        EXPECT_EQ(netdev_offload_xstats_enable(nic.dev, 2, nullptr), -EINVAL);
        // Disabling first asks whether the type is on. An unknown type never is, hence -EALREADY
        // and not the -EINVAL that enabling gives.
        EXPECT_EQ(netdev_offload_xstats_disable(nic.dev, 2), -EALREADY);
        ASSERT_EQ(netdev_offload_xstats_enable(nic.dev, L3, nullptr), 0);
    }
    d.seen.clear();
    // Unregisters the NIC while the driver is still subscribed, so that it can record the disable.
    // The earlier enable was cleared just before.
    nic.release();
    EXPECT_EQ(d.seen, (std::vector<std::string>{"disable"}));
}

TEST(netdev_hw_stats64_add, adds_every_counter_with_wrap_around)
{
    hw_stats64 a, b;
    u64* pa = reinterpret_cast<u64*>(&a);
    u64* pb = reinterpret_cast<u64*>(&b);
    for (int i = 0; i < 9; i++) {
        // For i = 3 the sum is (2^64 - 4) + 5 = 2^64 + 1, which wraps to 1. The pairs differ for
        // each index, so adding a counter to the wrong neighbour would not give 1.
        pa[i] = ~0ull - u64(i);
        pb[i] = u64(i) + 2;
    }
    netdev_hw_stats64_add(&a, &b);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(pa[i], 1u) << i;
}

}  // namespace offload_stats_test
