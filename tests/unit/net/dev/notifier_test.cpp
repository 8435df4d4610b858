// The netdevice notifier chains: replay to new subscribers and its
// unwinding, the order of the two chains and the stop bit, event names.
#include <cerrno>

#include "dev_support.h"

namespace notifier_test {

using namespace orvek;
using devtest::recorder;
using devtest::registered_nic;
using devtest::rtnl;

namespace {

using devtest::named;

// Samples the table at both ends. Code 0 lies below the first event and 41 lies one past
// NETDEV_XDP_FEAT_CHANGE, and both must give the fallback string.
TEST(netdev_cmd_to_name, names_every_event_and_nothing_else)
{
    const struct {
        unsigned long cmd;
        const char* name;
    } cases[] = {
        {0, "UNKNOWN_NETDEV_EVENT"},
        {NETDEV_UP, "NETDEV_UP"},
        {NETDEV_CHANGENAME, "NETDEV_CHANGENAME"},
        {NETDEV_PRE_UNINIT, "NETDEV_PRE_UNINIT"},
        {NETDEV_CHANGE_TX_QUEUE_LEN, "NETDEV_CHANGE_TX_QUEUE_LEN"},
        {NETDEV_XDP_FEAT_CHANGE, "NETDEV_XDP_FEAT_CHANGE"},
        {41, "UNKNOWN_NETDEV_EVENT"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(netdev_cmd_to_name(c.cmd), c.name) << c.cmd;
    // Ties the 41 row above to this event. A new event added after it would take 41, and that row
    // would then have to move up.
    EXPECT_EQ(NETDEV_XDP_FEAT_CHANGE, 40u);
}

// Uses one running device and one that is down, because the replay sends NETDEV_REGISTER for both
// but NETDEV_UP for the running one alone. Unregistering the block plays the opposite sequence to
// it: the two down events for rpl0 first, then NETDEV_UNREGISTER for each device.
TEST(register_netdevice_notifier, replays_registration_and_up_for_existing_devices)
{
    registered_nic up(named("rpl0")), down(named("rpl1"));
    {
        // The guard has its own scope so that the RTNL is free again before
        // register_netdevice_notifier is called.
        rtnl lock;
        ASSERT_EQ(dev_open(up.dev, nullptr), 0);
    }
    recorder rec;
    ASSERT_EQ(register_netdevice_notifier(&rec.nb), 0);
    std::vector<std::string> ev = rec.take();
    // Devices of earlier tests may exist; only these two matter here.
    std::vector<std::string> mine;
    for (const std::string& e : ev) {
        if (e.find("rpl") != std::string::npos)
            mine.push_back(e);
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"NETDEV_REGISTER rpl0", "NETDEV_UP rpl0", "NETDEV_REGISTER rpl1"}));
    ASSERT_EQ(unregister_netdevice_notifier(&rec.nb), 0);
    // The vector is reused for the events of the unregistration. Without the clear, the three
    // replayed events would still stand in front of them.
    mine.clear();
    for (const std::string& e : rec.take()) {
        if (e.find("rpl") != std::string::npos)
            mine.push_back(e);
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"NETDEV_GOING_DOWN rpl0", "NETDEV_DOWN rpl0", "NETDEV_UNREGISTER rpl0",
                                              "NETDEV_UNREGISTER rpl1"}));
    // The down events above were played to the departing block alone. rpl0 itself is still up and
    // has to be closed here.
    rtnl lock;
    dev_close(up.dev);
}

// Three NICs join the loopback device in a fresh namespace, and the recorder refuses the replay of
// the last one. The rollback starts at the device before the refused one, so it runs ns1, ns0, lo.
// ns2 gets no NETDEV_UNREGISTER because its NETDEV_REGISTER was never accepted.
TEST(register_netdevice_notifier_net, a_refused_third_replay_unwinds_the_first_two_in_reverse)
{
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(net));
    std::vector<net_device*> devs;
    for (const char* n : {"ns0", "ns1", "ns2"}) {
        net_device* d = test_nic::alloc(named(n));
        // Must come before register_netdev, which lists the device in the namespace it points to
        // at that moment. A newly allocated device points to init_net.
        dev_net_set(d, net);
        ASSERT_EQ(register_netdev(d), 0);
        devs.push_back(d);
    }
    recorder rec;
    rec.refusals.push_back({NETDEV_REGISTER, "ns2", -EPERM});
    EXPECT_EQ(register_netdevice_notifier_net(net, &rec.nb), -EPERM);
    // The namespace's loopback device comes first.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_REGISTER lo", "NETDEV_REGISTER ns0", "NETDEV_REGISTER ns1",
                                                    "NETDEV_REGISTER ns2", "NETDEV_UNREGISTER ns1", "NETDEV_UNREGISTER ns0",
                                                    "NETDEV_UNREGISTER lo"}));
    // Not left on the chain: later events do not reach it.
    {
        rtnl lock;
        ASSERT_EQ(dev_open(devs[0], nullptr), 0);
        dev_close(devs[0]);
    }
    EXPECT_TRUE(rec.take().empty());
    // Without the refusal it stays and sees this namespace only.
    rec.refusals.clear();
    ASSERT_EQ(register_netdevice_notifier_net(net, &rec.nb), 0);
    // Drops the successful replay, so the next check sees nothing but what the new device causes.
    rec.take();
    // This NIC registers in the initial namespace, so its events run on that namespace's chain and
    // not on the one of net.
    registered_nic elsewhere(named("other%d"));
    EXPECT_TRUE(rec.take().empty());
    ASSERT_EQ(unregister_netdevice_notifier_net(net, &rec.nb), 0);
    // One NETDEV_UNREGISTER each for lo, ns0, ns1 and ns2 makes 4. None of them is up at this
    // point, so no down events are added.
    EXPECT_EQ(rec.take().size(), 4u);
    // The devices are removed before put_net, because a movable device left in a dying namespace
    // would be sent back to the initial one.
    for (net_device* d : devs) {
        unregister_netdev(d);
        free_netdev(d);
    }
    put_net(net);
}

// The chain of the device's namespace runs before the global chain. A stop returned by the local
// block therefore ends the event before the global block is reached, which the empty global record
// shows.
TEST(call_netdevice_notifiers, a_namespace_subscriber_stop_keeps_the_global_chain_from_the_event)
{
    registered_nic nic(named("stop0"));
    recorder local, global;
    ASSERT_EQ(register_netdevice_notifier_net(&init_net, &local.nb), 0);
    ASSERT_EQ(register_netdevice_notifier(&global.nb), 0);
    // Both registrations replayed the existing devices. Those events are dropped so that the later
    // comparisons are exact.
    local.take();
    global.take();
    local.refusals.push_back({NETDEV_PRECHANGEMTU, "stop0", -EBUSY});
    {
        rtnl lock;
        // The veto arrives before the new value is stored, so the call returns the subscriber's
        // error and the MTU keeps its default of 1500.
        EXPECT_EQ(dev_set_mtu(nic.dev, 1400), -EBUSY);
        EXPECT_EQ(nic->mtu, 1500u);
        // The raw result carries the stop bit and 1 minus the error.
        int raw = call_netdevice_notifiers(NETDEV_PRECHANGEMTU, nic.dev);
        // With EBUSY as 16, the low part is 1 + 16 = 17 and the whole result is 0x8011.
        // notifier_to_errno clears the stop bit and computes 1 - 17 = -16.
        EXPECT_EQ(raw, 0x8000 | (1 + EBUSY));
        EXPECT_EQ(notifier_to_errno(raw), -EBUSY);
    }
    // Two records: one from dev_set_mtu and one from the direct call_netdevice_notifiers.
    EXPECT_EQ(local.take(), (std::vector<std::string>{"NETDEV_PRECHANGEMTU stop0", "NETDEV_PRECHANGEMTU stop0"}));
    EXPECT_TRUE(global.take().empty());
    unregister_netdevice_notifier_net(&init_net, &local.nb);
    unregister_netdevice_notifier(&global.nb);
}

// The NIC makes sure there is a device to replay. An empty record after the second attempt
// therefore means the refusal came before any replay, and the single unregistration at the end is
// enough.
TEST(register_netdevice_notifier, a_block_already_on_the_chain_is_refused_without_replay)
{
    registered_nic nic(named("twice0"));
    recorder rec;
    ASSERT_EQ(register_netdevice_notifier_net(&init_net, &rec.nb), 0);
    rec.take();
    EXPECT_NE(register_netdevice_notifier_net(&init_net, &rec.nb), 0);
    EXPECT_TRUE(rec.take().empty());
    unregister_netdevice_notifier_net(&init_net, &rec.nb);
}

TEST(register_netdevice_notifier_dev_net, the_block_follows_its_device_between_namespaces)
{
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(net));
    registered_nic nic(named("mover0"));
    recorder rec;
    // Links the block to the device. It has to stay alive as long as the subscription does, and
    // the same object must be passed when unregistering.
    netdev_net_notifier nn;
    ASSERT_EQ(register_netdevice_notifier_dev_net(nic.dev, &rec.nb, &nn), 0);
    rec.take();
    {
        rtnl lock;
        ASSERT_EQ(dev_change_net_namespace(nic.dev, net, nullptr), 0);
    }
    std::vector<std::string> ev = rec.take();
    ASSERT_FALSE(ev.empty());
    // The block changes chains before the device is announced in its new namespace, so it hears
    // that announcement as the last event of the move.
    EXPECT_EQ(ev.back(), "NETDEV_REGISTER mover0");
    EXPECT_EQ(dev_net(nic.dev), net);
    // Now on the new namespace's chain, and off the old one's.
    registered_nic here(named("here0"));
    EXPECT_TRUE(rec.take().empty());
    // The subscription covers the whole namespace the device lives in, so the block must also hear
    // about an unrelated device registered there.
    net_device* there = test_nic::alloc(named("there0"));
    dev_net_set(there, net);
    ASSERT_EQ(register_netdev(there), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_POST_INIT there0", "NETDEV_REGISTER there0"}));
    unregister_netdev(there);
    free_netdev(there);
    ASSERT_EQ(unregister_netdevice_notifier_dev_net(nic.dev, &rec.nb, &nn), 0);
    {
        rtnl lock;
        // nic stays registered until its destructor runs, so it is brought home before the test
        // gives up its reference to the namespace.
        ASSERT_EQ(dev_change_net_namespace(nic.dev, &init_net, nullptr), 0);
    }
    put_net(net);
}

// Two blocks follow the same device, and the first one refuses the MTU change. The second stays
// silent only if it is still behind the first after the move. Had the move reversed them, second
// would have recorded the event before the refusal.
TEST(register_netdevice_notifier_dev_net, blocks_keep_their_order_when_they_move_with_the_device)
{
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(net));
    registered_nic nic(named("order0"));
    recorder first, second;
    netdev_net_notifier nn_first, nn_second;
    ASSERT_EQ(register_netdevice_notifier_dev_net(nic.dev, &first.nb, &nn_first), 0);
    ASSERT_EQ(register_netdevice_notifier_dev_net(nic.dev, &second.nb, &nn_second), 0);
    // The block registered first refuses, so the one behind it never hears.
    first.refusals.push_back({NETDEV_PRECHANGEMTU, "order0", -EBUSY});
    {
        rtnl lock;
        ASSERT_EQ(dev_change_net_namespace(nic.dev, net, nullptr), 0);
        // Throws away the replays and the events of the move, leaving the MTU change as the only
        // thing to compare.
        first.take();
        second.take();
        EXPECT_EQ(dev_set_mtu(nic.dev, 1400), -EBUSY);
    }
    EXPECT_EQ(first.take(), (std::vector<std::string>{"NETDEV_PRECHANGEMTU order0"}));
    EXPECT_TRUE(second.take().empty());
    ASSERT_EQ(unregister_netdevice_notifier_dev_net(nic.dev, &second.nb, &nn_second), 0);
    ASSERT_EQ(unregister_netdevice_notifier_dev_net(nic.dev, &first.nb, &nn_first), 0);
    {
        rtnl lock;
        ASSERT_EQ(dev_change_net_namespace(nic.dev, &init_net, nullptr), 0);
    }
    put_net(net);
}

// The first call is made while the device is down and must produce nothing. The same call after
// dev_open must produce NETDEV_CHANGE.
TEST(netdev_state_change, tells_the_chain_only_about_devices_that_are_up)
{
    devtest::global_recorder rec;
    registered_nic nic(named("state0"));
    rec.take();
    rtnl lock;
    netdev_state_change(nic.dev);
    EXPECT_TRUE(rec.take().empty());
    ASSERT_EQ(dev_open(nic.dev, nullptr), 0);
    rec.take();
    netdev_state_change(nic.dev);
    netdev_features_change(nic.dev);
    // Sends two events, NETDEV_NOTIFY_PEERS and then NETDEV_RESEND_IGMP, so the three calls here
    // leave four records.
    __netdev_notify_peers(nic.dev);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_CHANGE state0", "NETDEV_FEAT_CHANGE state0",
                                                    "NETDEV_NOTIFY_PEERS state0", "NETDEV_RESEND_IGMP state0"}));
    dev_close(nic.dev);
}

}  // namespace

}  // namespace notifier_test
