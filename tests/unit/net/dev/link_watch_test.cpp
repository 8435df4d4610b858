// The link watch in virtual time, driven by carrier changes of test NICs as
// their PHY interrupt would report them: one batch a second with one
// state-change notification per device, the urgent bypass, the budget, the
// link modes and a device unregistered while its event is pending.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev_support.h"

#include <orvek/delay.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>

namespace link_watch_test {

using namespace orvek;
using namespace devtest;

namespace {

// Records the state-change notifications only.
struct change_recorder : global_recorder {
    std::vector<std::string> changes()
    {
        std::vector<std::string> out;
        for (const std::string& e : take())
            if (e.rfind("NETDEV_CHANGE ", 0) == 0)
                out.push_back(e);
        return out;
    }
};

bool pending(const net_device* dev) { return test_bit(LINK_STATE_LINKWATCH_PENDING, &dev->state); }

// Runs every pending event now, which also starts a one-second window.
void run_queue_now()
{
    rtnl_lock();
    linkwatch_run_queue();
    rtnl_unlock();
}

void open(net_device* dev)
{
    rtnl_lock();
    EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
}

TEST(link_watch, changes_inside_the_window_go_in_one_batch)
{
    registered_nic a, b;
    open(a.dev);
    open(b.dev);
    run_queue_now();
    change_recorder rec;
    unsigned long window_end = jiffies + HZ;

    test_nic::set_carrier(a.dev, false);
    test_nic::set_carrier(a.dev, true);
    {
        // As from the PHY's interrupt handler: interrupts off.
        unsigned long flags = local_irq_save();
        test_nic::set_carrier(b.dev, false);
        test_nic::set_carrier(b.dev, true);
        local_irq_restore(flags);
    }
    test_nic::set_carrier(b.dev, false);
    msleep(100);
    EXPECT_TRUE(time_before(jiffies, window_end));
    EXPECT_TRUE(pending(a.dev));
    EXPECT_TRUE(pending(b.dev));
    EXPECT_EQ(rec.changes(), std::vector<std::string>{});

    msleep(1000);
    EXPECT_FALSE(pending(a.dev));
    EXPECT_FALSE(pending(b.dev));
    std::vector<std::string> got = rec.changes();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"NETDEV_CHANGE " + std::string(a->name),
                                             "NETDEV_CHANGE " + std::string(b->name)}));
    EXPECT_EQ(a->operstate, IF_OPER_UP);
    EXPECT_EQ(b->operstate, IF_OPER_DOWN);
}

TEST(link_watch, a_discipline_waiting_for_the_link_runs_at_once)
{
    registered_nic a;
    open(a.dev);
    test_nic::set_carrier(a.dev, false);
    run_queue_now();  // deactivates the disciplines, starts the window
    ASSERT_EQ(a->operstate, IF_OPER_DOWN);
    netdev_queue* txq = netdev_get_tx_queue(a.dev, 0);
    ASSERT_NE(txq->qdisc, txq->qdisc_sleeping);
    change_recorder rec;
    unsigned long window_end = jiffies + HZ;

    test_nic::set_carrier(a.dev, true);
    msleep(10);
    EXPECT_TRUE(time_before(jiffies, window_end));
    EXPECT_EQ(rec.changes(), std::vector<std::string>{"NETDEV_CHANGE " + std::string(a->name)});
    EXPECT_EQ(a->operstate, IF_OPER_UP);
    EXPECT_EQ(txq->qdisc, txq->qdisc_sleeping);
}

TEST(link_watch, a_device_that_is_down_waits_for_the_batch)
{
    registered_nic a;  // registered, not opened: never urgent
    run_queue_now();
    change_recorder rec;
    test_nic::set_carrier(a.dev, false);
    msleep(10);
    EXPECT_TRUE(pending(a.dev));
    // Registered with carrier: no state was computed yet.
    EXPECT_EQ(a->operstate, IF_OPER_UNKNOWN);
    // Past the batch a second after the last run, with room for the timer
    // wheel's rounding of a one-second delay (up to 7 ticks late).
    msleep(1100);
    EXPECT_FALSE(pending(a.dev));
    EXPECT_EQ(a->operstate, IF_OPER_DOWN);
    // A device that is down sends no notification.
    EXPECT_EQ(rec.changes(), std::vector<std::string>{});
}

TEST(link_watch, a_run_takes_a_hundred_devices_and_leaves_the_rest_scheduled)
{
    std::vector<std::unique_ptr<registered_nic>> nics;
    for (int i = 0; i < 150; i++)
        nics.push_back(std::make_unique<registered_nic>());
    run_queue_now();
    for (auto& n : nics)
        test_nic::set_carrier(n->dev, false);
    auto count_pending = [&] {
        int c = 0;
        for (auto& n : nics)
            c += pending(n->dev);
        return c;
    };
    EXPECT_EQ(count_pending(), 150);
    rtnl_lock();
    linkwatch_run_queue();
    EXPECT_EQ(count_pending(), 50);
    rtnl_unlock();
    // The first hundred fired first and went first.
    for (int i = 0; i < 150; i++)
        EXPECT_EQ(pending(nics[size_t(i)]->dev), i >= 100) << i;
    msleep(1100);
    EXPECT_EQ(count_pending(), 0);
    for (auto& n : nics)
        EXPECT_EQ(n->dev->operstate, IF_OPER_DOWN);
}

TEST(link_watch, link_modes_shape_the_operational_state)
{
    const struct {
        u8 mode;
        bool carrier;
        bool dormant;
        u8 want;
    } cases[] = {
        {IF_LINK_MODE_DEFAULT, true, false, IF_OPER_UP},
        {IF_LINK_MODE_DORMANT, true, false, IF_OPER_DORMANT},
        {IF_LINK_MODE_TESTING, true, false, IF_OPER_TESTING},
        {IF_LINK_MODE_TESTING, true, true, IF_OPER_DORMANT},
        {IF_LINK_MODE_DEFAULT, true, true, IF_OPER_DORMANT},
        {IF_LINK_MODE_DORMANT, false, false, IF_OPER_DOWN},
        {IF_LINK_MODE_TESTING, false, false, IF_OPER_DOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.carrier ? " carrier" : " no carrier") +
                     (c.dormant ? " dormant" : ""));
        registered_nic a;
        open(a.dev);
        test_nic::set_carrier(a.dev, false);
        run_queue_now();
        ASSERT_EQ(a->operstate, IF_OPER_DOWN);
        a->link_mode = c.mode;
        if (c.dormant)
            set_bit(LINK_STATE_DORMANT, &a->state);
        test_nic::set_carrier(a.dev, c.carrier);
        linkwatch_fire_event(a.dev);
        run_queue_now();
        EXPECT_EQ(a->operstate, c.want);
        clear_bit(LINK_STATE_DORMANT, &a->state);
    }
}

int lower_index;
int stacked_iflink(const net_device*) { return lower_index; }

TEST(link_watch, a_stacked_device_without_carrier_is_lower_layer_down_when_its_peer_is)
{
    registered_nic lower, upper;
    net_device_ops stacked = *upper->netdev_ops;
    stacked.ndo_get_iflink = stacked_iflink;
    const net_device_ops* own = upper->netdev_ops;
    lower_index = lower->ifindex;
    upper->netdev_ops = &stacked;
    test_nic::set_carrier(lower.dev, false);
    test_nic::set_carrier(upper.dev, false);
    run_queue_now();
    EXPECT_EQ(upper->operstate, IF_OPER_LOWERLAYERDOWN);
    EXPECT_EQ(lower->operstate, IF_OPER_DOWN);
    test_nic::set_carrier(lower.dev, true);
    linkwatch_fire_event(upper.dev);
    run_queue_now();
    EXPECT_EQ(upper->operstate, IF_OPER_DOWN);
    upper->netdev_ops = own;
}

TEST(link_watch, a_device_unregistered_while_pending_gives_its_reference_back)
{
    change_recorder rec;
    net_device* dev = test_nic::alloc();
    ASSERT_EQ(register_netdev(dev), 0);
    open(dev);
    run_queue_now();
    int refs = netdev_refcnt_read(dev);
    test_nic::set_carrier(dev, false);
    ASSERT_TRUE(pending(dev));
    EXPECT_EQ(netdev_refcnt_read(dev), refs + 1);
    rec.take();
    // Unregistration waits for every reference, the list's included.
    unregister_netdev(dev);
    EXPECT_FALSE(pending(dev));
    EXPECT_TRUE(list_empty(&dev->link_watch_list));
    EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
    free_netdev(dev);
    // Nothing is left for the next batch.
    msleep(1100);
}

}  // namespace

}  // namespace link_watch_test
