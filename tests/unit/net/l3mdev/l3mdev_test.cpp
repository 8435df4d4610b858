// The layer-3 master hooks: without masters every answer is "none" and
// flows stay as they are; a device flagged as master with a table answers
// for itself; the table-lookup slot takes one function of one type.
#include <gtest/gtest.h>

#include "test_nic.h"

#include <orvek/errno.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>

namespace {

using namespace orvek;

struct registered_nic {
    net_device* dev = test_nic::alloc();
    registered_nic()
    {
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(register_netdev(dev), 0);
    }
    ~registered_nic()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

u32 table_of_master(const net_device*) { return 1001; }
dst_entry* no_route(const net_device*, flowi6*) { return nullptr; }
const l3mdev_ops master_ops = {.l3mdev_fib_table = table_of_master, .l3mdev_l3_rcv = nullptr,
                               .l3mdev_l3_out = nullptr, .l3mdev_link_scope_lookup = no_route};

TEST(L3mdev, WithoutMastersEveryAnswerIsNone)
{
    registered_nic a, b;
    int ia = a.dev->ifindex, ib = b.dev->ifindex;
    {
        rcu_read_guard g;
        EXPECT_EQ(l3mdev_master_ifindex_rcu(nullptr), 0);
        EXPECT_EQ(l3mdev_master_ifindex_rcu(a.dev), 0);
        EXPECT_EQ(l3mdev_master_upper_ifindex_by_index_rcu(&init_net, ia), 0);
        EXPECT_EQ(l3mdev_fib_table_rcu(a.dev), 0u);
    }
    EXPECT_EQ(l3mdev_fib_table_by_index(&init_net, 0), 0u);
    EXPECT_EQ(l3mdev_fib_table_by_index(&init_net, ib), 0u);
    EXPECT_EQ(l3mdev_fib_table_by_index(&init_net, 0x7fff), 0u);
    flowi6 fl6 = {.flowi6_oif = ia, .flowi6_iif = 0, .flowi6_l3mdev = 0};
    EXPECT_EQ(l3mdev_link_scope_lookup(&init_net, &fl6), nullptr);

    // Output interface, input interface (1 is loopback traffic, never
    // marked), unknown index, a preset master index.
    struct {
        flowi in;
    } flows[] = {{{ia, 0, 0}}, {{0, ib, 0}}, {{0, 1, 0}}, {{0x7fff, 0, 0}}, {{0, ia, 7}}, {{0, 0, 0}}};
    for (const auto& f : flows) {
        flowi fl = f.in;
        l3mdev_update_flow(&init_net, &fl);
        EXPECT_EQ(fl.flowi_oif, f.in.flowi_oif);
        EXPECT_EQ(fl.flowi_iif, f.in.flowi_iif);
        EXPECT_EQ(fl.flowi_l3mdev, f.in.flowi_l3mdev);
        rule_lookup_arg arg = {.l3_table = 254};
        EXPECT_EQ(l3mdev_fib_rule_match(&init_net, &fl, &arg), 0);
        EXPECT_EQ(arg.l3_table, 254u);
    }
}

TEST(L3mdev, AMasterAnswersForItself)
{
    registered_nic m, plain;
    m.dev->priv_flags |= IFF_L3MDEV_MASTER;
    m.dev->l3mdev_ops = &master_ops;
    int im = m.dev->ifindex;
    {
        rcu_read_guard g;
        EXPECT_EQ(l3mdev_master_ifindex_rcu(m.dev), im);
        EXPECT_EQ(l3mdev_master_upper_ifindex_by_index_rcu(&init_net, im), im);
        EXPECT_EQ(l3mdev_fib_table_rcu(m.dev), 1001u);
    }
    EXPECT_EQ(l3mdev_fib_table_by_index(&init_net, im), 1001u);
    // A flow out of the master takes the master's index and loses its
    // output interface: the table directs the lookup.
    flowi fl = {.flowi_oif = im, .flowi_iif = 0, .flowi_l3mdev = 0};
    l3mdev_update_flow(&init_net, &fl);
    EXPECT_EQ(fl.flowi_oif, 0);
    EXPECT_EQ(fl.flowi_l3mdev, im);
    rule_lookup_arg arg = {.l3_table = 254};
    EXPECT_EQ(l3mdev_fib_rule_match(&init_net, &fl, &arg), 1);
    EXPECT_EQ(arg.l3_table, 1001u);
    // A flow coming in through the master.
    flowi in = {.flowi_oif = 0, .flowi_iif = im, .flowi_l3mdev = 0};
    l3mdev_update_flow(&init_net, &in);
    EXPECT_EQ(in.flowi_l3mdev, im);
    // The master index must name a master.
    flowi other = {.flowi_oif = 0, .flowi_iif = 0, .flowi_l3mdev = plain.dev->ifindex};
    EXPECT_EQ(l3mdev_fib_rule_match(&init_net, &other, &arg), 0);
    m.dev->priv_flags &= ~IFF_L3MDEV_MASTER;
    m.dev->l3mdev_ops = nullptr;
}

int lookup_one(struct net*, u32 table) { return table == 1001 ? 42 : -ENODEV; }
int lookup_two(struct net*, u32) { return 7; }

TEST(L3mdev, TheTableLookupSlotHoldsOneFunction)
{
    EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, 1001), -EINVAL);
    EXPECT_EQ(l3mdev_table_lookup_register(L3MDEV_TYPE_UNSPEC, lookup_one), -EINVAL);
    EXPECT_EQ(l3mdev_table_lookup_register(l3mdev_type(2), lookup_one), -EINVAL);
    EXPECT_EQ(l3mdev_table_lookup_register(L3MDEV_TYPE_VRF, lookup_one), 0);
    EXPECT_EQ(l3mdev_table_lookup_register(L3MDEV_TYPE_VRF, lookup_two), -EBUSY);
    EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, 1001), 42);
    EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id(l3mdev_type(2), &init_net, 1001), -EINVAL);
    // Only the registered function clears the slot.
    l3mdev_table_lookup_unregister(L3MDEV_TYPE_VRF, lookup_two);
    EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, 1001), 42);
    l3mdev_table_lookup_unregister(L3MDEV_TYPE_VRF, lookup_one);
    EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, 1001), -EINVAL);
    EXPECT_EQ(l3mdev_table_lookup_register(L3MDEV_TYPE_VRF, lookup_two), 0);
    l3mdev_table_lookup_unregister(L3MDEV_TYPE_VRF, lookup_two);
}

}  // namespace
