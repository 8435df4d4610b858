// Queue counts in use, traffic classes and subordinate channels: the
// repairs of the class map with their warnings, the discipline resets on
// shrinking, the rollback of a failed grow, and the bounds.
#include "dev_support.h"

#include <orvek/pkt_sched.h>

namespace queues_test {

using namespace orvek;
using namespace devtest;

namespace {
// Filled by the qdisc_reset wrapper in call order. It is shared by the tests of this file, so a
// test clears it right before the call it wants to observe.
std::vector<Qdisc*> resets;
int refuse_tx_dirs = 0;  // error the transmit queue directories give, 0 none
}  // namespace

extern "C" {
// These pairs rely on the linker's symbol wrapping: calls go to the __wrap_ function, and __real_
// reaches the original. The suffixes are mangled C++ names, so a change of signature or namespace
// must be repeated here by hand. extern "C" keeps the names from being mangled a second time.
void __real__ZN5orvek11qdisc_resetEPNS_5QdiscE(Qdisc* q);
void __wrap__ZN5orvek11qdisc_resetEPNS_5QdiscE(Qdisc* q)
{
    resets.push_back(q);
    __real__ZN5orvek11qdisc_resetEPNS_5QdiscE(q);
}
int __real__ZN5orvek28netdev_queue_update_kobjectsEPNS_10net_deviceEii(net_device* dev, int o, int n);
int __wrap__ZN5orvek28netdev_queue_update_kobjectsEPNS_10net_deviceEii(net_device* dev, int o, int n)
{
    // Returns before the real function runs, so no directory has changed and the caller has only
    // its own counts to undo.
    if (refuse_tx_dirs)
        return refuse_tx_dirs;
    return __real__ZN5orvek28netdev_queue_update_kobjectsEPNS_10net_deviceEii(dev, o, n);
}
}

// A class survives a shrink when its offset plus count is at most the new queue count. With 2
// queues left, class 1 at {2, 2} ends at 4 and its priorities fall back to class 0. Class 0 at {3,
// 0} ends at 3, which drops classification altogether. Class 1 at {1, 1} ends at 2 and fits.
TEST(netif_set_real_num_tx_queues, repairs_the_class_map)
{
    struct row {
        const char* what;
        // Written as {count, offset}, so {2, 2} means queues 2 and 3.
        netdev_tc_txq class0, class1;
        unsigned shrink_to;
        int num_tc_after;
        std::vector<int> warned_priorities;  // priorities that moved to class 0
        bool disabled;
    };
    const row rows[] = {
        {"class 1 beyond the new count", {2, 0}, {2, 2}, 2, 2, {1, 3, 5, 7, 9, 11, 13, 15}, false},
        {"class 0 beyond the new count", {3, 0}, {1, 3}, 2, 0, {}, true},
        {"everything still fits", {1, 0}, {1, 1}, 2, 2, {}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        registered_nic nic({.txqs = 4});
        ASSERT_NE(nic.dev, nullptr);
        rtnl lock;
        // Puts all four queues in use first, so that shrink_to is a real reduction.
        ASSERT_EQ(netif_set_real_num_tx_queues(nic.dev, 4), 0);
        ASSERT_EQ(netdev_set_num_tc(nic.dev, 2), 0);
        ASSERT_EQ(netdev_set_tc_queue(nic.dev, 0, r.class0.count, r.class0.offset), 0);
        ASSERT_EQ(netdev_set_tc_queue(nic.dev, 1, r.class1.count, r.class1.offset), 0);
        for (int p = 0; p < 16; p++)
            nic->prio_tc_map[p] = u8(p % 2);
        libtest::log_capture log;
        resets.clear();
        ASSERT_EQ(netif_set_real_num_tx_queues(nic.dev, r.shrink_to), 0);
        EXPECT_EQ(nic->real_num_tx_queues, r.shrink_to);
        EXPECT_EQ(nic->num_tc, r.num_tc_after);
        for (int p = 0; p < 16; p++) {
            bool moved = std::find(r.warned_priorities.begin(), r.warned_priorities.end(), p) !=
                         r.warned_priorities.end();
            // In the disabled row the map keeps its p % 2 pattern: the class count drops to 0, but
            // the priorities are not rewritten and no line is logged for them.
            EXPECT_EQ(nic->prio_tc_map[p], moved ? 0 : p % 2) << p;
            std::string line = "Priority " + std::to_string(p) + " to tc mapping 1 is no longer valid";
            EXPECT_EQ(log.text().find(line) != std::string::npos, moved) << p;
        }
        EXPECT_EQ(log.text().find("Priority traffic classification disabled!") != std::string::npos, r.disabled);
        // The queues above the new count had their disciplines reset.
        std::vector<Qdisc*> expect;
        // A shrink from 4 to 2 must reset the disciplines of queues 2 and 3, in that order.
        for (unsigned i = r.shrink_to; i < 4; i++)
            expect.push_back(netdev_get_tx_queue(nic.dev, i)->qdisc_sleeping);
        EXPECT_EQ(resets, expect);
    }
}

TEST(netif_set_real_num_queues, bounds_and_rollback)
{
    registered_nic nic({.txqs = 4, .rxqs = 4});
    ASSERT_NE(nic.dev, nullptr);
    rtnl lock;
    // Starting from one queue each way gives the failed growth below a known count to return to.
    ASSERT_EQ(netif_set_real_num_queues(nic.dev, 1, 1), 0);
    struct row {
        unsigned tx, rx;
        int err;
    };
    // Zero and one more than the 4 allocated are refused for either direction. Both numbers are
    // checked before anything is applied, so a valid count paired with a bad one is not applied
    // either.
    const row bad[] = {{0, 1, -EINVAL}, {5, 1, -EINVAL}, {1, 0, -EINVAL}, {1, 5, -EINVAL}};
    for (const row& r : bad) {
        EXPECT_EQ(netif_set_real_num_queues(nic.dev, r.tx, r.rx), r.err);
        EXPECT_EQ(nic->real_num_tx_queues, 1u);
        EXPECT_EQ(nic->real_num_rx_queues, 1u);
    }
    EXPECT_EQ(netif_set_real_num_tx_queues(nic.dev, 0), -EINVAL);
    EXPECT_EQ(netif_set_real_num_rx_queues(nic.dev, 5), -EINVAL);
    // The transmit side refuses to grow: the receive count goes back.
    refuse_tx_dirs = -ENOMEM;
    EXPECT_EQ(netif_set_real_num_queues(nic.dev, 3, 3), -ENOMEM);
    // The switch is global and would also make the successful growth below fail.
    refuse_tx_dirs = 0;
    EXPECT_EQ(nic->real_num_rx_queues, 1u);
    EXPECT_EQ(nic->real_num_tx_queues, 1u);
    EXPECT_EQ(netif_set_real_num_queues(nic.dev, 3, 4), 0);
    EXPECT_EQ(nic->real_num_tx_queues, 3u);
    EXPECT_EQ(nic->real_num_rx_queues, 4u);
    EXPECT_EQ(netif_set_real_num_queues(nic.dev, 2, 1), 0);
    EXPECT_EQ(nic->real_num_tx_queues, 2u);
    EXPECT_EQ(nic->real_num_rx_queues, 1u);
    // An unregistered device just stores the count.
    net_device* fresh = test_nic::alloc({.txqs = 4});
    ASSERT_NE(fresh, nullptr);
    // The refusal is armed to show that the directories are not touched before registration. If
    // they were, the call would return -ENOMEM and not 0.
    refuse_tx_dirs = -ENOMEM;
    EXPECT_EQ(netif_set_real_num_tx_queues(fresh, 4), 0);
    refuse_tx_dirs = 0;
    EXPECT_EQ(fresh->real_num_tx_queues, 4u);
    free_netdev(fresh);
}

TEST(netdev_traffic_classes, tables_and_subordinate_channels)
{
    registered_nic nic({.txqs = 4});
    registered_nic sb;
    ASSERT_TRUE(nic.dev && sb.dev);
    rtnl lock;
    ASSERT_EQ(netif_set_real_num_tx_queues(nic.dev, 4), 0);
    EXPECT_EQ(netdev_txq_to_tc(nic.dev, 3), 0);  // no classes
    // One more than the limit of 16 classes.
    EXPECT_EQ(netdev_set_num_tc(nic.dev, 17), -EINVAL);
    ASSERT_EQ(netdev_set_num_tc(nic.dev, 2), 0);
    // With two classes the valid numbers are 0 and 1.
    EXPECT_EQ(netdev_set_tc_queue(nic.dev, 2, 1, 0), -EINVAL);
    ASSERT_EQ(netdev_set_tc_queue(nic.dev, 0, 2, 0), 0);
    ASSERT_EQ(netdev_set_tc_queue(nic.dev, 1, 1, 2), 0);
    struct row {
        unsigned queue;
        int tc;
    };
    // Queue 3 belongs to neither range and gives -1. Without any classes, as checked above, the
    // same queue counted as class 0.
    for (const row& r : {row{0, 0}, row{1, 0}, row{2, 1}, row{3, -1}})
        EXPECT_EQ(netdev_txq_to_tc(nic.dev, r.queue), r.tc) << r.queue;

    // Subordinate channels: the device must be marked first.
    EXPECT_EQ(netdev_bind_sb_channel_queue(nic.dev, sb.dev, 1, 2, 2), -EINVAL);
    EXPECT_EQ(netdev_set_sb_channel(nic.dev, 1), -ENODEV);  // several queues
    // One above 0x7fff, the largest channel number, since the channel is kept negated in a signed
    // 16-bit field.
    EXPECT_EQ(netdev_set_sb_channel(sb.dev, 0x8000), -EINVAL);
    ASSERT_EQ(netdev_set_sb_channel(sb.dev, 3), 0);
    // The sign tells the two uses of num_tc apart: a positive value counts classes, a negative one
    // marks a subordinate device, here for channel 3.
    EXPECT_EQ(sb->num_tc, -3);
    EXPECT_EQ(netdev_bind_sb_channel_queue(nic.dev, sb.dev, 2, 1, 0), -EINVAL);  // no such class
    EXPECT_EQ(netdev_bind_sb_channel_queue(nic.dev, sb.dev, 1, 2, 3), -EINVAL);  // beyond the queues
    // Queues 2 and 3 end exactly at the count of 4, while offset 3 above would have ended at 5.
    // The binding is stored on both sides: the range in the subordinate's own table, and a pointer
    // to the subordinate in each queue.
    ASSERT_EQ(netdev_bind_sb_channel_queue(nic.dev, sb.dev, 1, 2, 2), 0);
    EXPECT_EQ(sb->tc_to_txq[1].count, 2);
    EXPECT_EQ(sb->tc_to_txq[1].offset, 2);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(netdev_get_tx_queue(nic.dev, i)->sb_dev, i >= 2 ? sb.dev : nullptr) << i;
    // A new class count unbinds the subordinate device.
    ASSERT_EQ(netdev_set_num_tc(nic.dev, 2), 0);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(netdev_get_tx_queue(nic.dev, i)->sb_dev, nullptr) << i;
    EXPECT_EQ(sb->tc_to_txq[1].count, 0);

    // Gives the reset a mapping to clear, as otherwise the zero expected below would prove
    // nothing.
    nic->prio_tc_map[5] = 1;
    netdev_reset_tc(nic.dev);
    EXPECT_EQ(nic->num_tc, 0);
    EXPECT_EQ(nic->tc_to_txq[0].count, 0);
    EXPECT_EQ(nic->prio_tc_map[5], 0);
    sb->num_tc = 0;
    EXPECT_EQ(netif_get_num_default_rss_queues(), 1);
}

}  // namespace queues_test
