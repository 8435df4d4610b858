// The bridge device and its ports: set-up defaults, address and option
// rules, which devices can become ports, port numbers, path costs, MTU,
// the undo of a failed add, and netpoll through the ports.
#include "bridge_support.h"

#include <orvek/netlink.h>
#include <orvek/netpoll.h>

namespace brtest {
namespace {

// Drives the bridge's own functions on devices registered in the initial namespace and checks the
// state left in the bridge, its ports and the network devices. The bridge and port_nic objects
// undo their set-up when their scope ends, so a test mostly adds ports, changes something and
// compares. Their add and del helpers take the RTNL lock themselves, so tests call them with the
// lock free and open an rtnl scope around direct calls. Where such a lock lasts to the end of a
// test it is declared after those objects, and so is released before their destructors need it.
TEST(bridge_device, a_new_bridge_has_the_documented_defaults)
{
    bridge b;
    const u8* a = b.dev->dev_addr;
    EXPECT_EQ(a[0] & 0x01, 0) << "unicast";
    EXPECT_EQ(a[0] & 0x02, 0x02) << "locally administered";
    EXPECT_EQ(b.dev->addr_assign_type, NET_ADDR_RANDOM);
    // The two priority bytes are in network order and together make 0x8000, or 32768.
    EXPECT_EQ(b.br->bridge_id_.prio[0], 0x80);
    EXPECT_EQ(b.br->bridge_id_.prio[1], 0x00);
    EXPECT_EQ(0, std::memcmp(b.br->bridge_id_.addr, a, 6));
    EXPECT_EQ(b.br->max_age, 2000u);
    EXPECT_EQ(b.br->hello_time, 200u);
    EXPECT_EQ(b.br->forward_delay, 1500u);
    EXPECT_EQ(b.br->ageing_time, 30000u);
    EXPECT_EQ(b.br->bridge_ageing_time, 30000u);
    EXPECT_EQ(b.br->stp_enabled, BR_NO_STP);
    // 01:80:c2:00:00:00 is the 802.1D group address to which spanning tree frames are sent.
    const u8 group[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(b.br->group_addr, group, 6));
    EXPECT_EQ(b.dev->max_mtu, 65535u);
    EXPECT_TRUE(b.dev->priv_flags & IFF_EBRIDGE);
}

TEST(bridge_device, the_address_must_be_a_valid_unicast_one)
{
    bridge b;
    // The first address has the group bit set and the second is all zero. The valid one comes
    // last, because the checks after the loop expect it to be the address in force.
    struct {
        u8 addr[6];
        int want;
    } cases[] = {
        {{0x01, 0, 0, 0, 0, 1}, -EADDRNOTAVAIL},
        {{0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
        {{0x02, 1, 2, 3, 4, 5}, 0},
    };
    for (auto& c : cases) {
        // The setter takes a socket address, whose first two bytes are the family, so the hardware
        // address starts at offset 2.
        u8 sa[16] = {};
        std::memcpy(sa + 2, c.addr, 6);
        rtnl lock;
        EXPECT_EQ(b.dev->netdev_ops->ndo_set_mac_address(b.dev, sa), c.want);
    }
    EXPECT_EQ(0, std::memcmp(b.dev->dev_addr, cases[2].addr, 6));
    EXPECT_EQ(0, std::memcmp(b.br->bridge_id_.addr, cases[2].addr, 6)) << "the identifier follows the address";
}

TEST(bridge_device, boolean_options_refuse_unknown_bits_and_touch_only_the_masked_ones)
{
    bridge b;
    netlink_ext_ack ext{};
    // Bit 3 is the first one past the known options, whose mask is 0x7, and the message must name
    // it by number.
    bridge_boolopt_multi bad = {.optval = 0, .optmask = 0x8};
    EXPECT_EQ(br_boolopt_multi_toggle(b.br, &bad, &ext), -EINVAL);
    ASSERT_NE(ext._msg, nullptr);
    EXPECT_STREQ(ext._msg, "bridge: Unknown boolean option 3");

    {
        rtnl lock;
        // Option 2 is switched on first so that the masked write below has something to clear.
        ASSERT_EQ(br_boolopt_toggle(b.br, 2, true, &ext), 0);  // no port has VLANs
    }
    br_opt_toggle(b.br, BROPT_MCAST_VLAN_SNOOPING_ENABLED, true);
    // The mask 0x5 selects bits 0 and 2, and the value 0x1 sets bit 0 and clears bit 2. Bit 1 is
    // outside the mask and keeps the value just given to it, so the bits read back are 0x1 | 0x2 =
    // 0x3.
    bridge_boolopt_multi bm = {.optval = 0x1, .optmask = 0x5};
    EXPECT_EQ(br_boolopt_multi_toggle(b.br, &bm, &ext), 0);
    EXPECT_TRUE(br_opt_get(b.br, BROPT_NO_LL_LEARN));
    EXPECT_FALSE(br_opt_get(b.br, BROPT_MST_ENABLED));
    EXPECT_TRUE(br_opt_get(b.br, BROPT_MCAST_VLAN_SNOOPING_ENABLED)) << "not in the mask";
    bridge_boolopt_multi got{};
    br_boolopt_multi_get(b.br, &got);
    EXPECT_EQ(got.optval, 0x3u);
    EXPECT_EQ(got.optmask, 0x7u);
}

// The fake route: the bridge's own route record, pointing at the bridge
// device, reporting its MTU, unmoved by path-MTU updates and redirects, and
// dropped from a frame before the frame leaves the bridge.
TEST(bridge_device, the_fake_route_reports_the_bridge_mtu_and_ignores_route_updates)
{
    bridge b;
    dst_entry* dst = &b.br->fake_rtable.dst;
    EXPECT_EQ(dst->device, b.dev);
    EXPECT_EQ(dst->dst_flags, DST_FLAG_NOXFRM | DST_FLAG_FAKE_RTABLE);
    // The metrics must be writable, because a change of the bridge's MTU is expected to show in
    // the stored RTAX_MTU as well as in dst_mtu.
    EXPECT_FALSE(dst_metrics_read_only(dst));
    EXPECT_EQ(dst_mtu(dst), b.dev->mtu);
    EXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), b.dev->mtu);
    {
        rtnl lock;
        ASSERT_EQ(dev_set_mtu(b.dev, 1400), 0);
    }
    EXPECT_EQ(dst_mtu(dst), 1400u);
    EXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), 1400u);
    // 1280 is below the current 1400, so a route that honoured the update would show it in the two
    // checks that follow.
    dst->family_ops->update_pmtu(dst, nullptr, nullptr, 1280, true);
    dst->family_ops->redirect(dst, nullptr, nullptr);
    EXPECT_EQ(dst_mtu(dst), 1400u);
    EXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), 1400u);
    EXPECT_EQ(dst->family_ops->cow_metrics(dst, 0), nullptr);
    EXPECT_EQ(dst->family_ops->neigh_lookup(dst, nullptr, nullptr), nullptr);

    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    // The frame borrows the route without taking a reference, so dropping it only has to clear the
    // pointer; the route itself belongs to the bridge.
    skb_dst_set_noref(skb, dst);
    br_drop_fake_rtable(skb);
    EXPECT_EQ(skb_dst(skb), nullptr);
    kfree_skb(skb);
}

TEST(bridge_ports, devices_that_cannot_be_ports_are_refused)
{
    bridge b;
    bridge other;
    port_nic ok(1);
    port_nic zero(2);
    {
        rtnl lock;
        const u8 z[6] = {};
        // Written straight into the device address, since the set-address path refuses a zero
        // address.
        dev_addr_mod(zero.dev, 0, z, 6);
    }
    // Taken only now because the port_nic constructor takes the same lock to open its device.
    rtnl lock;
    EXPECT_EQ(br_add_if(b.br, init_net.loopback_dev, nullptr), -EINVAL);
    EXPECT_EQ(br_add_if(b.br, zero.dev, nullptr), -EINVAL);
    netlink_ext_ack ext{};
    EXPECT_EQ(br_add_if(b.br, other.dev, &ext), -ELOOP);
    EXPECT_STREQ(ext._msg, "Can not enslave a bridge to a bridge");
    ok.dev->priv_flags |= IFF_DONT_BRIDGE;
    // A fresh record, so the text compared below cannot be the one left by the bridge-in-bridge
    // refusal.
    netlink_ext_ack refused{};
    EXPECT_EQ(br_add_if(b.br, ok.dev, &refused), -EOPNOTSUPP);
    EXPECT_STREQ(refused._msg, "Device does not allow enslaving to a bridge");
    // Cleared so that the same device can show the accepted case, then the refusals that depend on
    // it being a port already.
    ok.dev->priv_flags &= ~IFF_DONT_BRIDGE;
    EXPECT_EQ(br_add_if(b.br, ok.dev, nullptr), 0);
    EXPECT_EQ(br_add_if(other.br, ok.dev, nullptr), -EBUSY) << "already enslaved";
    EXPECT_EQ(br_del_if(other.br, ok.dev), -EINVAL) << "not a port of that bridge";
    EXPECT_EQ(br_del_if(b.br, ok.dev), 0);
    EXPECT_FALSE(netif_is_bridge_port(ok.dev));
    // A device has one receive handler slot, and a port that left must free it or no other user
    // could claim the device.
    EXPECT_EQ(ok.dev->rx_handler, nullptr);
}

TEST(bridge_ports, a_port_takes_the_lowest_free_number)
{
    bridge b;
    port_nic p1(1), p2(2), p3(3);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    ASSERT_EQ(b.add(p3), 0);
    EXPECT_EQ(b.port(p1)->port_no, 1);
    EXPECT_EQ(b.port(p2)->port_no, 2);
    EXPECT_EQ(b.port(p3)->port_no, 3);
    ASSERT_EQ(b.del(p2), 0);
    // Created after p2 left, when 1 and 3 are in use, so the lowest free number is 2 and not 4.
    port_nic p4(4);
    ASSERT_EQ(b.add(p4), 0);
    EXPECT_EQ(b.port(p4)->port_no, 2) << "the freed number is reused";
    EXPECT_EQ(b.port(p4)->flags, BR_NEW_PORT_FLAGS | BR_PROMISC) << "filtering off: every port promiscuous";
    EXPECT_EQ(b.port(p4)->priority, 32);
    // The priority sits above the 10 bits of the port number: 32 << 10 is 0x8000, and port 2 makes
    // it 0x8002.
    EXPECT_EQ(b.port(p4)->port_id_, (32u << 10) | 2u);
}

TEST(bridge_ports, the_path_cost_follows_the_speed_table_then_the_name)
{
    // A speed that was read and is in the table decides alone. One that is not, such as 20, falls
    // back to the name: 7 for lec, 2500 for plip and 100 for others. When the speed could not be
    // read its value is ignored, so eth0 at 1000 costs 100 and not 5.
    struct {
        const char* name;
        bool read;
        u32 speed;
        int cost;
    } cases[] = {
        {"eth0", true, 10, 100},     {"eth0", true, 100, 19},     {"eth0", true, 1000, 5},
        {"eth0", true, 2500, 4},     {"eth0", true, 5000, 3},     {"eth0", true, 10000, 2},
        {"eth0", true, 40000, 1},    {"eth0", true, 0xffffffffu, 100}, {"eth0", true, 20, 100},
        {"lec0", true, 20, 7},       {"plip0", true, 20, 2500},   {"lec0", false, 1000, 7},
        {"eth0", false, 1000, 100},
    };
    for (auto& c : cases)
        EXPECT_EQ(br_port_cost_from_speed(c.name, c.read, c.speed), c.cost) << c.name << " " << c.speed;
}

TEST(bridge_ports, the_bridge_mtu_follows_the_smallest_port_until_set_by_hand)
{
    bridge b;
    port_nic p1(1), p2(2);
    {
        rtnl lock;
        ASSERT_EQ(dev_set_mtu(p1.dev, 1400), 0);
    }
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    EXPECT_EQ(b.dev->mtu, 1400u);
    {
        rtnl lock;
        ASSERT_EQ(dev_set_mtu(p1.dev, 1300), 0);
    }
    EXPECT_EQ(b.dev->mtu, 1300u) << "a port's MTU change is followed";
    // The bridge's MTU has moved twice by now, but on behalf of its ports, and that must not count
    // as a choice by the user.
    EXPECT_FALSE(br_opt_get(b.br, BROPT_MTU_SET_BY_USER));
    {
        rtnl lock;
        ASSERT_EQ(dev_set_mtu(b.dev, 1200), 0);
    }
    EXPECT_TRUE(br_opt_get(b.br, BROPT_MTU_SET_BY_USER));
    // Following the ports would give 1300, the MTU of p1, when this one joins. The value set by
    // hand has to stay.
    port_nic p3(3);
    ASSERT_EQ(b.add(p3), 0);
    EXPECT_EQ(b.dev->mtu, 1200u);
}

// The bridge asks for the largest headroom of its ports, leaving out a port
// whose headroom is marked phony.
TEST(bridge_ports, the_bridge_headroom_follows_the_ports_but_not_a_phony_one)
{
    bridge b;
    port_nic p1(1), p2(2), p3(3);
    // The phony port asks for the most, so counting it by mistake would show as 64 in each check
    // below.
    p1.dev->needed_headroom = 64;
    p1.dev->priv_flags |= IFF_PHONY_HEADROOM;
    p2.dev->needed_headroom = 16;
    p3.dev->needed_headroom = 32;
    ASSERT_EQ(b.add(p1), 0);
    EXPECT_EQ(b.dev->needed_headroom, 0u);
    ASSERT_EQ(b.add(p2), 0);
    EXPECT_EQ(b.dev->needed_headroom, 16u);
    ASSERT_EQ(b.add(p3), 0);
    EXPECT_EQ(b.dev->needed_headroom, 32u);
    // The port with the largest need leaves, so the maximum must be worked out again from those
    // that remain; a value that only grew would stay at 32.
    ASSERT_EQ(b.del(p3), 0);
    EXPECT_EQ(b.dev->needed_headroom, 16u) << "recomputed without the phony one";
    ASSERT_EQ(b.del(p2), 0);
    EXPECT_EQ(b.dev->needed_headroom, 0u);
    p1.dev->priv_flags &= ~IFF_PHONY_HEADROOM;
}

TEST(bridge_ports, with_stp_off_an_enabled_port_forwards_at_once_and_the_carrier_comes_up)
{
    bridge b;
    port_nic p1(1), p2(2);
    // One port comes and goes first, so the carrier is checked after the bridge has lost its last
    // forwarding port and not merely in its initial state.
    ASSERT_EQ(b.add(p2), 0);
    ASSERT_EQ(b.del(p2), 0);
    EXPECT_FALSE(netif_carrier_ok(b.dev)) << "no port forwards";
    ASSERT_EQ(b.add(p1), 0);
    EXPECT_EQ(b.port(p1)->state, BR_STATE_FORWARDING);
    EXPECT_TRUE(netif_carrier_ok(b.dev));
    // The port's local address is in the table without VID.
    rcu_read_guard g;
    // The lookup and the use of the entry both need the RCU read section opened above, which keeps
    // the entry from being freed meanwhile.
    net_bridge_fdb_entry* f = br_fdb_find_rcu(b.br, port_mac(1).data(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(test_bit(BR_FDB_LOCAL, &f->flags));
    EXPECT_EQ(f->dst, b.port(p1));
}

TEST(bridge_ports, the_last_port_leaving_zeroes_the_identifier)
{
    bridge b;
    port_nic p1(1), p2(2);
    // The larger address joins first, so the bridge has to move to the smaller one when p1
    // arrives, and back again when p1 leaves.
    ASSERT_EQ(b.add(p2), 0);
    ASSERT_EQ(b.add(p1), 0);
    EXPECT_EQ(0, std::memcmp(b.dev->dev_addr, port_mac(1).data(), 6)) << "the smallest port address";
    ASSERT_EQ(b.del(p1), 0);
    EXPECT_EQ(0, std::memcmp(b.dev->dev_addr, port_mac(2).data(), 6));
    ASSERT_EQ(b.del(p2), 0);
    const u8 z[6] = {};
    EXPECT_EQ(0, std::memcmp(b.br->bridge_id_.addr, z, 6));
    // The random address the bridge started with does not come back once the last port is gone.
    EXPECT_EQ(0, std::memcmp(b.dev->dev_addr, z, 6));
}

TEST(bridge_ports, a_port_cannot_back_itself_up_and_leaving_clears_it_as_backup)
{
    bridge b;
    port_nic p1(1), p2(2), p3(3);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    ASSERT_EQ(b.add(p3), 0);
    net_bridge_port* n1 = b.port(p1);
    net_bridge_port* n3 = b.port(p3);
    rtnl lock;
    // Three answers are told apart: the port itself is invalid, a device that is no bridge port is
    // not found, and another port is accepted.
    EXPECT_EQ(nbp_backup_change(n1, p1.dev), -EINVAL);
    EXPECT_EQ(nbp_backup_change(n1, init_net.loopback_dev), -ENOENT);
    EXPECT_EQ(nbp_backup_change(n1, p2.dev), 0);
    EXPECT_EQ(nbp_backup_change(n3, p2.dev), 0);
    // The count is kept on the backup port, one for each port that names it.
    EXPECT_EQ(br_port_get_rtnl(p2.dev)->backup_redirected_cnt, 2);
    // Called directly because the lock is already held and b.del would take it again. The ports
    // naming p2 as backup must lose the pointer here, or they would keep one to a port that has
    // gone.
    EXPECT_EQ(br_del_if(b.br, p2.dev), 0);
    EXPECT_EQ(n1->backup_port, nullptr);
    EXPECT_EQ(n3->backup_port, nullptr);
}

TEST(bridge_ports, a_port_may_not_change_its_type)
{
    bridge b;
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    rtnl lock;
    // The event only asks whether the type may change, so a non-zero answer is the veto and the
    // device itself is not altered.
    EXPECT_NE(call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, p1.dev), 0);
}

}  // namespace
}  // namespace brtest

namespace brtest {
namespace {

// Does nothing with a frame; it exists to occupy the receive handler slot.
rx_handler_result other_handler(sk_buff**) { return RX_HANDLER_PASS; }

// Vetoes a change of address on bridge devices alone and lets other devices and events through.
// The errno is wrapped in the notifier's return format, and br_add_if is expected to hand the same
// -EADDRINUSE to its caller.
int refuse_bridge_address(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    return event == NETDEV_PRE_CHANGEADDR && netif_is_bridge_master(dev) ? notifier_from_errno(-EADDRINUSE)
                                                                         : NOTIFY_DONE;
}

// What a failed add must leave as it was.
struct device_snapshot {
    unsigned flags;
    u64 priv_flags;
    unsigned promiscuity, allmulti;
    void* rx_handler;
    int uc_count;
    bool has_master;
    // Must run under RTNL, which the lookup of the upper device needs.
    explicit device_snapshot(net_device* d)
        : flags(d->flags), priv_flags(d->priv_flags), promiscuity(d->promiscuity), allmulti(d->allmulti),
          rx_handler(d->rx_handler), uc_count(d->uc_list.count), has_master(netdev_master_upper_dev_get(d) != nullptr)
    {
    }
    // The defaulted comparison covers each member, so a field added here is compared too, provided
    // the constructor fills it.
    bool operator==(const device_snapshot&) const = default;
};

TEST(bridge_ports, a_failed_add_leaves_the_device_and_the_bridge_as_they_were)
{
    bridge b;
    port_nic member(1);
    ASSERT_EQ(b.add(member), 0);

    // The receive handler is taken by someone else.
    {
        port_nic p(2);
        rtnl lock;
        // Done before the snapshot, so the foreign handler is part of the state that the failed
        // add must preserve.
        ASSERT_EQ(netdev_rx_handler_register(p.dev, other_handler, nullptr), 0);
        device_snapshot before(p.dev);
        EXPECT_EQ(br_add_if(b.br, p.dev, nullptr), -EBUSY);
        EXPECT_TRUE(device_snapshot(p.dev) == before);
        netdev_rx_handler_unregister(p.dev);
    }
    // The bridge's address may not change to the port's.
    {
        // This port's address is larger than the member's, so the bridge would keep its own. The
        // refusal is expected all the same, which shows that permission is asked before an address
        // is chosen.
        port_nic p(3);
        notifier_block nb = {.notifier_call = refuse_bridge_address};
        // Registered and unregistered outside the RTNL scope, as both calls take that lock. The
        // block lives on the stack, so the checks in between use EXPECT and cannot skip the
        // removal.
        ASSERT_EQ(register_netdevice_notifier(&nb), 0);
        {
            rtnl lock;
            device_snapshot before(p.dev);
            EXPECT_EQ(br_add_if(b.br, p.dev, nullptr), -EADDRINUSE);
            EXPECT_TRUE(device_snapshot(p.dev) == before);
        }
        ASSERT_EQ(unregister_netdevice_notifier(&nb), 0);
        rcu_read_guard g;
        EXPECT_EQ(br_fdb_find_rcu(b.br, port_mac(3).data(), 0), nullptr) << "its local entry went";
    }
    int ports = 0;
    net_bridge_port* np;
    br_for_each_port(np, b.br)
        ports++;
    EXPECT_EQ(ports, 1);
    EXPECT_EQ(b.port(member)->port_no, 1);
    port_nic again(4);
    // A real add shows what the counts cannot: a number still reserved by either failure would
    // push this port to 3 or beyond.
    ASSERT_EQ(b.add(again), 0);
    EXPECT_EQ(b.port(again)->port_no, 2) << "the failed adds left no number taken";
}

// Netpoll through a bridge: each port gets an instance of its own, a port
// added later too, and a message goes out on the port whose address the
// forwarding database knows, straight through that port's instance.
TEST(bridge_netpoll, every_port_gets_an_instance_and_messages_go_out_on_the_known_port)
{
    // Declared before the bridge, so the bridge is deleted first while its ports are still
    // registered.
    port_nic p1(61), p2(62), p3(63);
    bridge b;
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    EXPECT_EQ(b.port(p1)->np, nullptr) << "no instance before netpoll uses the bridge";

    netpoll np{};
    np.name = "brtest";
    // Local port and address come first, then the remote's port, address and hardware address,
    // which is host_mac(7). The device name between them is left empty and filled in below, since
    // the bridge gets its name when it is made. The parser splits the text in place, so it must be
    // a writable array.
    char opts[] = "6665@10.0.0.1/,9999@10.0.0.2/02:00:5e:10:00:07";
    ASSERT_EQ(netpoll_parse_options(&np, opts), 0);
    std::strcpy(np.dev_name, b.dev->name);
    ASSERT_EQ(netpoll_setup(&np), 0);
    ASSERT_NE(b.port(p1)->np, nullptr);
    ASSERT_NE(b.port(p2)->np, nullptr);
    EXPECT_EQ(b.port(p1)->np->dev, p1.dev);
    EXPECT_EQ(b.port(p2)->np->dev, p2.dev);
    ASSERT_EQ(b.add(p3), 0);
    ASSERT_NE(b.port(p3)->np, nullptr) << "a port added later gets one too";

    // The remote's address is learnt on p2.
    const bytes remote = host_mac(7);
    p2.receive(eth_frame(broadcast_mac, remote, 0x0800, bytes(46, 0)));
    // The broadcast was flooded to the other ports, so the wires are emptied and what appears
    // later can only come from the netpoll message.
    p1.take();
    p2.take();
    p3.take();
    {
        // Netpoll sends with interrupts off, as it may be called from any context.
        irq_save_guard irqs;
        netpoll_send_udp(&np, "hello", 5);
    }
    auto on2 = p2.take();
    EXPECT_TRUE(p1.take().empty());
    EXPECT_TRUE(p3.take().empty());
    ASSERT_EQ(on2.size(), 1u);
    // The headers are 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP, so the 5-byte text starts at
    // offset 42.
    ASSERT_GE(on2[0].size(), 14u + 20 + 8 + 5);
    EXPECT_TRUE(std::equal(remote.begin(), remote.end(), on2[0].begin())) << "to the remote's address";
    EXPECT_EQ(on2[0][12], 0x08);
    EXPECT_EQ(on2[0][13], 0x00);
    EXPECT_EQ(0, std::memcmp(&on2[0][14 + 28], "hello", 5));

    // A port leaving takes its instance with it; clean-up takes the rest.
    ASSERT_EQ(b.del(p3), 0);
    // Run while p1 and p2 are still ports, so clean-up has to reach through the bridge and release
    // their instances as well as its own.
    netpoll_cleanup(&np);
    EXPECT_EQ(b.port(p1)->np, nullptr);
    EXPECT_EQ(b.port(p2)->np, nullptr);
    EXPECT_EQ(b.dev->npinfo, nullptr);
    EXPECT_EQ(p1.dev->npinfo, nullptr);
    EXPECT_EQ(p2.dev->npinfo, nullptr);
}

}  // namespace
}  // namespace brtest
