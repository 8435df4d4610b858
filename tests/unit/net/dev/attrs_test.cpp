// Single attributes: MTU with its compensating event, queue length,
// hardware address, carrier and protocol-down, presence and segmentation
// limits.
#include <cerrno>

#include "dev_support.h"

#include <orvek/netlink.h>

namespace attrs_test {

using namespace orvek;
using devtest::global_recorder;
using devtest::registered_nic;
using devtest::rtnl;
using test_nic::op;

namespace {

// The socket address the hardware-address calls take: family, 14 bytes.
struct hw_sockaddr {
    u16 family;
    unsigned char data[14];
};
sockaddr* as_sockaddr(hw_sockaddr* a) { return reinterpret_cast<sockaddr*>(a); }

TEST(dev_validate_mtu, bounds_and_their_messages)
{
    registered_nic nic;
    const struct {
        unsigned min, max;
        int mtu;
        int err;
        const char* msg;
    } cases[] = {
        {68, 1500, 68, 0, nullptr},
        {68, 1500, 1500, 0, nullptr},
        {68, 1500, 1501, -EINVAL, "mtu greater than device maximum"},
        {68, 1500, 67, -EINVAL, "mtu less than device minimum"},
        {68, 1500, -1, -EINVAL, "mtu less than device minimum"},
        {68, 0, 100000, 0, nullptr},
        {68, 0, 67, -EINVAL, "mtu less than device minimum"},
    };
    for (const auto& c : cases) {
        nic->min_mtu = c.min;
        nic->max_mtu = c.max;
        netlink_ext_ack extack = {};
        EXPECT_EQ(dev_validate_mtu(nic.dev, c.mtu, &extack), c.err) << c.mtu;
        if (c.msg)
            EXPECT_STREQ(extack._msg, c.msg);
        else
            EXPECT_EQ(extack._msg, nullptr);
    }
    nic->min_mtu = 68;
    nic->max_mtu = 9000;
}

TEST(dev_set_mtu_ext, a_change_runs_the_driver_between_the_two_events)
{
    global_recorder rec;
    registered_nic nic;
    rec.take();
    test_nic::take_calls(nic.dev);
    rtnl lock;
    ASSERT_EQ(dev_set_mtu(nic.dev, 1400), 0);
    EXPECT_EQ(nic->mtu, 1400u);
    EXPECT_EQ(test_nic::take_calls(nic.dev), (std::vector<std::string>{"change_mtu 1400"}));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRECHANGEMTU tnic0", "NETDEV_CHANGEMTU tnic0"}));
    EXPECT_EQ(rec.mtu_before, (std::vector<unsigned>{1500}));
    ASSERT_EQ(dev_set_mtu(nic.dev, 1400), 0);  // the same value: nothing
    EXPECT_TRUE(rec.take().empty());
    test_nic::state(nic.dev).fail[op::change_mtu] = -EIO;
    EXPECT_EQ(dev_set_mtu(nic.dev, 1300), -EIO);
    EXPECT_EQ(nic->mtu, 1400u);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRECHANGEMTU tnic0"}));
}

TEST(dev_set_mtu_ext, a_refused_change_goes_back_with_a_second_event)
{
    global_recorder rec;
    registered_nic nic;
    rec.take();
    rec.mtu_before.clear();
    rec.refusals.push_back({NETDEV_CHANGEMTU, "", -EBUSY, 0});
    test_nic::take_calls(nic.dev);
    rtnl lock;
    EXPECT_EQ(dev_set_mtu_ext(nic.dev, 2000, nullptr), -EBUSY);
    EXPECT_EQ(nic->mtu, 1500u);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRECHANGEMTU tnic0", "NETDEV_CHANGEMTU tnic0",
                                                    "NETDEV_CHANGEMTU tnic0"}));
    // First with the old MTU as the previous one, then with the refused one.
    EXPECT_EQ(rec.mtu_before, (std::vector<unsigned>{1500, 2000}));
    EXPECT_EQ(test_nic::take_calls(nic.dev), (std::vector<std::string>{"change_mtu 2000", "change_mtu 1500"}));
}

TEST(dev_set_mtu_ext, an_absent_device_gives_enodev)
{
    registered_nic nic;
    netif_device_detach(nic.dev);
    rtnl lock;
    EXPECT_EQ(dev_set_mtu(nic.dev, 1400), -ENODEV);
    netif_device_attach(nic.dev);
}

TEST(dev_change_tx_queue_len, bounds_refusal_and_restore)
{
    global_recorder rec;
    registered_nic nic;
    libtest::log_capture log;
    rec.take();
    rtnl lock;
    EXPECT_EQ(dev_change_tx_queue_len(nic.dev, 32768), -ERANGE);
    EXPECT_EQ(dev_change_tx_queue_len(nic.dev, 1000), 0);
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(dev_change_tx_queue_len(nic.dev, 32767), 0);
    EXPECT_EQ(nic->tx_queue_len, 32767u);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_CHANGE_TX_QUEUE_LEN tnic0"}));
    rec.refusals.push_back({NETDEV_CHANGE_TX_QUEUE_LEN, "", -EPERM});
    EXPECT_EQ(dev_change_tx_queue_len(nic.dev, 10), -EPERM);
    EXPECT_EQ(nic->tx_queue_len, 32767u);
    EXPECT_NE(log.text().find("tnic0: refused to change device tx_queue_len"), std::string::npos);
}

TEST(dev_set_mac_address, the_driver_is_called_only_for_a_new_address)
{
    global_recorder rec;
    registered_nic nic;
    rec.take();
    test_nic::take_calls(nic.dev);
    hw_sockaddr sa = {1, {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}};
    rtnl lock;
    ASSERT_EQ(dev_set_mac_address_user(nic.dev, as_sockaddr(&sa), nullptr), 0);
    EXPECT_EQ(std::memcmp(nic->dev_addr, sa.data, 6), 0);
    EXPECT_EQ(nic->addr_assign_type, NET_ADDR_SET);
    EXPECT_EQ(test_nic::take_calls(nic.dev), (std::vector<std::string>{"set_mac_address"}));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRE_CHANGEADDR tnic0", "NETDEV_CHANGEADDR tnic0"}));
    nic->addr_assign_type = NET_ADDR_PERM;
    ASSERT_EQ(dev_set_mac_address(nic.dev, as_sockaddr(&sa), nullptr), 0);
    EXPECT_TRUE(test_nic::take_calls(nic.dev).empty());
    EXPECT_EQ(nic->addr_assign_type, NET_ADDR_SET);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRE_CHANGEADDR tnic0", "NETDEV_CHANGEADDR tnic0"}));

    hw_sockaddr back = {};
    EXPECT_EQ(dev_get_mac_address(as_sockaddr(&back), &init_net, nic->name), 0);
    EXPECT_EQ(back.family, 1);
    EXPECT_EQ(std::memcmp(back.data, sa.data, 6), 0);
    char missing[] = "nosuch0";
    EXPECT_EQ(dev_get_mac_address(as_sockaddr(&back), &init_net, missing), -ENODEV);
}

TEST(dev_set_mac_address, refusals)
{
    global_recorder rec;
    registered_nic nic;
    test_nic::options bare;
    bare.with_ops = false;
    registered_nic noops(bare);
    hw_sockaddr sa = {1, {0x02, 1, 2, 3, 4, 5}};
    hw_sockaddr wrong_family = {772, {0x02, 1, 2, 3, 4, 5}};
    rtnl lock;
    EXPECT_EQ(dev_set_mac_address(noops.dev, as_sockaddr(&sa), nullptr), -EOPNOTSUPP);
    EXPECT_EQ(dev_set_mac_address(nic.dev, as_sockaddr(&wrong_family), nullptr), -EINVAL);
    rec.refusals.push_back({NETDEV_PRE_CHANGEADDR, "", -EADDRINUSE});
    EXPECT_EQ(dev_set_mac_address(nic.dev, as_sockaddr(&sa), nullptr), -EADDRINUSE);
    rec.refusals.clear();
    test_nic::state(nic.dev).fail[op::set_mac_address] = -EBUSY;
    EXPECT_EQ(dev_set_mac_address(nic.dev, as_sockaddr(&sa), nullptr), -EBUSY);
    EXPECT_NE(nic->addr_assign_type, NET_ADDR_SET);
    netif_device_detach(nic.dev);
    EXPECT_EQ(dev_set_mac_address(nic.dev, as_sockaddr(&sa), nullptr), -ENODEV);
    netif_device_attach(nic.dev);
}

TEST(dev_change_carrier, goes_through_the_driver)
{
    registered_nic nic;
    test_nic::options bare;
    bare.with_ops = false;
    registered_nic noops(bare);
    rtnl lock;
    EXPECT_EQ(dev_change_carrier(noops.dev, false), -EOPNOTSUPP);
    int downs = atomic_read(&nic->carrier_down_count);
    ASSERT_EQ(dev_change_carrier(nic.dev, false), 0);
    EXPECT_FALSE(netif_carrier_ok(nic.dev));
    EXPECT_EQ(atomic_read(&nic->carrier_down_count), downs + 1);
    ASSERT_EQ(dev_change_carrier(nic.dev, true), 0);
    EXPECT_TRUE(netif_carrier_ok(nic.dev));
    netif_device_detach(nic.dev);
    EXPECT_EQ(dev_change_carrier(nic.dev, true), -ENODEV);
    netif_device_attach(nic.dev);
}

TEST(dev_change_proto_down, needs_the_private_flag_and_switches_the_carrier)
{
    registered_nic nic;
    rtnl lock;
    EXPECT_EQ(dev_change_proto_down(nic.dev, true), -EOPNOTSUPP);
    nic->priv_flags |= IFF_CHANGE_PROTO_DOWN;
    ASSERT_EQ(dev_change_proto_down(nic.dev, true), 0);
    EXPECT_TRUE(nic->proto_down);
    EXPECT_FALSE(netif_carrier_ok(nic.dev));
    ASSERT_EQ(dev_change_proto_down(nic.dev, false), 0);
    EXPECT_FALSE(nic->proto_down);
    EXPECT_TRUE(netif_carrier_ok(nic.dev));
}

TEST(dev_change_proto_down_reason, masks_select_the_bits_that_change)
{
    registered_nic nic;
    const struct {
        unsigned long before, mask;
        u32 value;
        unsigned long after;
    } cases[] = {
        {0x3, 0x5, 0x4, 0x6},
        {0x3, 0, 0x4, 0x4},
        {0xff, 0xf0, 0, 0x0f},
    };
    for (const auto& c : cases) {
        nic->proto_down_reason = c.before;
        dev_change_proto_down_reason(nic.dev, c.mask, c.value);
        EXPECT_EQ(nic->proto_down_reason, c.after);
    }
}

TEST(netif_device_detach, a_closed_device_only_loses_presence_a_running_one_stops_its_queues)
{
    test_nic::options o;
    o.txqs = 3;
    registered_nic nic(o);
    netif_device_detach(nic.dev);
    EXPECT_FALSE(netif_device_present(nic.dev));
    for (unsigned i = 0; i < 3; i++)
        EXPECT_FALSE(test_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(nic.dev, i)->state));
    netif_device_attach(nic.dev);
    rtnl lock;
    ASSERT_EQ(dev_open(nic.dev, nullptr), 0);
    netif_device_detach(nic.dev);
    for (unsigned i = 0; i < 3; i++)
        EXPECT_TRUE(test_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(nic.dev, i)->state));
    netif_device_attach(nic.dev);
    for (unsigned i = 0; i < 3; i++)
        EXPECT_FALSE(test_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(nic.dev, i)->state));
    dev_close(nic.dev);
}

TEST(netif_set_tso_max_size, lowers_the_stack_limits_with_it)
{
    const struct {
        unsigned size;
        unsigned tso, gso, gso_ipv4;
    } cases[] = {
        {1000000, 524280, 65536, 65536},
        {65536, 65536, 65536, 65536},
        {40000, 40000, 40000, 40000},
    };
    for (const auto& c : cases) {
        test_nic::options o;
        net_device* dev = test_nic::alloc(o);
        netif_set_tso_max_size(dev, c.size);
        EXPECT_EQ(dev->tso_max_size, c.tso) << c.size;
        EXPECT_EQ(dev->gso_max_size, c.gso) << c.size;
        EXPECT_EQ(dev->gso_ipv4_max_size, c.gso_ipv4) << c.size;
        netif_set_tso_max_segs(dev, 100);
        EXPECT_EQ(dev->tso_max_segs, 100);
        EXPECT_EQ(dev->gso_max_segs, 100);
        net_device* to = test_nic::alloc(o);
        netif_inherit_tso_max(to, dev);
        EXPECT_EQ(to->tso_max_size, dev->tso_max_size);
        EXPECT_EQ(to->gso_max_segs, 100);
        free_netdev(to);
        free_netdev(dev);
    }
}

TEST(netif_stacked_transfer_operstate, dormant_testing_and_carrier_follow_the_lower_device)
{
    registered_nic lower, upper;
    test_nic::set_carrier(lower.dev, false);
    lower->operstate = IF_OPER_DORMANT;
    netif_stacked_transfer_operstate(lower.dev, upper.dev);
    EXPECT_TRUE(netif_dormant(upper.dev));
    EXPECT_FALSE(netif_testing(upper.dev));
    EXPECT_FALSE(netif_carrier_ok(upper.dev));
    test_nic::set_carrier(lower.dev, true);
    lower->operstate = IF_OPER_TESTING;
    int ups = atomic_read(&upper->carrier_up_count);
    netif_stacked_transfer_operstate(lower.dev, upper.dev);
    EXPECT_FALSE(netif_dormant(upper.dev));
    EXPECT_TRUE(netif_testing(upper.dev));
    EXPECT_TRUE(netif_carrier_ok(upper.dev));
    EXPECT_EQ(atomic_read(&upper->carrier_up_count), ups + 1);
}

TEST(dev_get_iflink, is_the_own_index_without_the_driver_slot)
{
    registered_nic nic;
    EXPECT_EQ(dev_get_iflink(nic.dev), nic->ifindex);
    char name[16];
    EXPECT_EQ(dev_get_phys_port_name(nic.dev, name, sizeof(name)), -EOPNOTSUPP);
    EXPECT_EQ(dev_get_phys_port_id(nic.dev, nullptr), -EOPNOTSUPP);
    dev_set_group(nic.dev, 7);
    EXPECT_EQ(nic->group, 7);
}

}  // namespace

}  // namespace attrs_test
