// The dummy module on the host: its source built as a module, with the
// module record defined here, its init and exit functions called as the
// loader calls them. Loads with several, no and a negative number of
// devices, the settings of each device, a load refused when the kind is
// already registered, a load whose second device the core refuses (which
// leaves nothing behind), counted and dropped frames, the address check of
// new links, the carrier request, and an unload that deletes the devices
// of every namespace.
#define ORVEK_MODULE 1
#include "dummy.cpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/notifier.h>
#include <orvek/nsproxy.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "net_namespace_internal.h"

namespace orvek {
extern "C" {
module __this_module = {.state = 0, .list = {}, .name = "dummy", .init = init_module, .exit = cleanup_module};
}
}  // namespace orvek

using namespace orvek;

namespace {

net_device* find(struct net* net, const char* name)
{
    rtnl_lock();
    net_device* dev = __dev_get_by_name(net, name);
    rtnl_unlock();
    return dev;
}

bool kind_registered()
{
    rtnl_lock();
    bool found = rtnl_link_kind_find("dummy") == &dummy_kind_ops;
    rtnl_unlock();
    return found;
}

int load(int count)
{
    numdummies = count;
    return init_module();
}

void unload()
{
    cleanup_module();
    flush_workqueue(netns_workqueue);
}

int count_devices(struct net* net)
{
    int n = 0;
    for (int i = 0; i < 8; i++)
        n += find(net, ("dummy" + std::to_string(i)).c_str()) != nullptr;
    return n;
}

TEST(dummy, load_makes_its_devices_with_their_settings_and_unload_removes_them)
{
    ASSERT_EQ(load(3), 0);
    EXPECT_TRUE(kind_registered());
    EXPECT_EQ(count_devices(&init_net), 3);
    EXPECT_EQ(find(&init_net, "dummy3"), nullptr);
    u8 first[ETH_ALEN];
    for (int i = 0; i < 3; i++) {
        std::string name = "dummy" + std::to_string(i);
        SCOPED_TRACE(name);
        net_device* dev = find(&init_net, name.c_str());
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->rtnl_link_ops, &dummy_kind_ops);
        EXPECT_EQ(dev->netdev_ops, &dummy_device_ops);
        EXPECT_EQ(dev->ethtool_ops, &dummy_ethtool_table);
        EXPECT_EQ(dev->name_assign_type, NET_NAME_ENUM);
        EXPECT_EQ(dev->type, ARPHRD_ETHER);
        EXPECT_EQ(dev->flags, unsigned(IFF_BROADCAST | IFF_NOARP));
        EXPECT_EQ(dev->priv_flags & (IFF_TX_SKB_SHARING | IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE),
                  IFF_TX_SKB_SHARING | IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE);
        EXPECT_EQ(dev->features & DUMMY_FEATURES, DUMMY_FEATURES);
        EXPECT_EQ(dev->hw_features & DUMMY_FEATURES, DUMMY_FEATURES);
        EXPECT_EQ(dev->hw_enc_features & DUMMY_FEATURES, DUMMY_FEATURES);
        EXPECT_TRUE(dev->needs_free_netdev);
        EXPECT_EQ(dev->mtu, 1500u);
        EXPECT_EQ(dev->min_mtu, 0u);
        EXPECT_EQ(dev->max_mtu, 0u);
        EXPECT_EQ(dev->tx_queue_len, 1000u);
        EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM);
        EXPECT_EQ(dev->dev_addr[0] & 3, 2) << "an individual, locally administered address";
        EXPECT_NE(dev->pcpu_stats, nullptr);
        if (i == 0)
            std::memcpy(first, dev->dev_addr, ETH_ALEN);
        else
            EXPECT_NE(std::memcmp(first, dev->dev_addr, ETH_ALEN), 0);
    }
    unload();
    EXPECT_EQ(count_devices(&init_net), 0);
    EXPECT_FALSE(kind_registered());
}

TEST(dummy, no_devices_for_zero_or_a_negative_count)
{
    for (int count : {0, -2}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(load(count), 0);
        EXPECT_TRUE(kind_registered());
        EXPECT_EQ(count_devices(&init_net), 0);
        unload();
        EXPECT_FALSE(kind_registered());
    }
}

TEST(dummy, a_kind_already_registered_refuses_the_load)
{
    ASSERT_EQ(load(1), 0);
    EXPECT_EQ(load(2), -EEXIST);
    EXPECT_EQ(count_devices(&init_net), 1);
    EXPECT_TRUE(kind_registered());
    unload();
    EXPECT_EQ(count_devices(&init_net), 0);
}

// Refuses the registration of "dummy1" with -EBUSY.
int refuse_dummy1(notifier_block*, unsigned long event, void* info)
{
    net_device* dev = netdev_notifier_info_to_dev(info);
    if (event == NETDEV_REGISTER && !std::strcmp(dev->name, "dummy1"))
        return notifier_from_errno(-EBUSY);
    return NOTIFY_DONE;
}

TEST(dummy, a_refused_device_ends_the_load_and_leaves_nothing)
{
    notifier_block nb{refuse_dummy1, nullptr, 0};
    ASSERT_EQ(register_netdevice_notifier(&nb), 0);
    EXPECT_EQ(load(3), -EBUSY);
    EXPECT_EQ(unregister_netdevice_notifier(&nb), 0);
    flush_workqueue(netns_workqueue);
    EXPECT_EQ(count_devices(&init_net), 0);
    EXPECT_FALSE(kind_registered());
    // And the next load works.
    ASSERT_EQ(load(2), 0);
    EXPECT_EQ(count_devices(&init_net), 2);
    unload();
}

// A frame of payload bytes after an Ethernet header, queued on dev.
int send(net_device* dev, unsigned payload)
{
    sk_buff* skb = alloc_skb(payload + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memset(skb_put(skb, payload), 0x5a, payload);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x88b5);
    static const u8 bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(dev->header_ops->create(skb, dev, 0x88b5, bcast, nullptr, skb->len), int(ETH_HLEN));
    skb_reset_mac_header(skb);
    return dev_queue_xmit(skb);
}

TEST(dummy, frames_are_counted_and_dropped)
{
    ASSERT_EQ(load(1), 0);
    net_device* dev = find(&init_net, "dummy0");
    ASSERT_NE(dev, nullptr);
    rtnl_lock();
    EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    for (unsigned len : {0u, 46u, 1500u, 9000u})
        EXPECT_EQ(send(dev, len), NET_XMIT_SUCCESS);
    rtnl_link_stats64 stats{};
    dev_get_stats(dev, &stats);
    EXPECT_EQ(stats.tx_packets, 4u);
    EXPECT_EQ(stats.tx_bytes, 4u * ETH_HLEN + 46u + 1500u + 9000u);
    EXPECT_EQ(stats.rx_packets, 0u);
    EXPECT_EQ(stats.rx_bytes, 0u);
    u64 packets = 0, bytes = 0;
    dev_lstats_read(dev, &packets, &bytes);
    EXPECT_EQ(packets, 4u);
    EXPECT_EQ(bytes, stats.tx_bytes);
    unload();
}

TEST(dummy, new_link_addresses_are_checked)
{
    struct {
        nlattr hdr;
        u8 data[8];
    } attr;
    const struct {
        const char* what;
        int len;
        u8 first, rest;
        int want;
    } cases[] = {
        {"an individual address", 6, 0x02, 0x11, 0},
        {"a 5-byte address", 5, 0x02, 0x11, -EINVAL},
        {"a 7-byte address", 7, 0x02, 0x11, -EINVAL},
        {"a group address", 6, 0x01, 0x11, -EADDRNOTAVAIL},
        {"the broadcast address", 6, 0xff, 0xff, -EADDRNOTAVAIL},
        {"all zeros", 6, 0x00, 0x00, -EADDRNOTAVAIL},
    };
    nlattr* tb[IFLA_MAX + 1] = {};
    EXPECT_EQ(dummy_link_check_addr(tb, nullptr, nullptr), 0) << "no address: the random one stays";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        attr.hdr.nla_len = u16(NLA_HDRLEN + c.len);
        attr.hdr.nla_type = IFLA_ADDRESS;
        std::memset(attr.data, c.rest, sizeof attr.data);
        attr.data[0] = c.first;
        tb[IFLA_ADDRESS] = &attr.hdr;
        EXPECT_EQ(dummy_link_check_addr(tb, nullptr, nullptr), c.want);
    }
}

TEST(dummy, the_carrier_follows_the_request)
{
    ASSERT_EQ(load(1), 0);
    net_device* dev = find(&init_net, "dummy0");
    ASSERT_NE(dev, nullptr);
    rtnl_lock();
    EXPECT_EQ(dummy_carrier_set(dev, false), 0);
    EXPECT_FALSE(netif_carrier_ok(dev));
    EXPECT_EQ(dummy_carrier_set(dev, true), 0);
    EXPECT_TRUE(netif_carrier_ok(dev));
    rtnl_unlock();
    unload();
}

TEST(dummy, unload_deletes_the_devices_of_every_namespace)
{
    struct net* other = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    ASSERT_EQ(load(2), 0);
    net_device* dev = find(&init_net, "dummy1");
    ASSERT_NE(dev, nullptr);
    rtnl_lock();
    EXPECT_EQ(dev_change_net_namespace(dev, other, "dummy%d"), 0);
    rtnl_unlock();
    EXPECT_EQ(find(&init_net, "dummy1"), nullptr);
    ASSERT_NE(find(other, "dummy1"), nullptr);
    unload();
    EXPECT_EQ(find(&init_net, "dummy0"), nullptr);
    EXPECT_EQ(find(other, "dummy1"), nullptr);
    put_net(other);
    flush_workqueue(netns_workqueue);
}

}  // namespace
