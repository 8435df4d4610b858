// The VLAN device and its life beside the real device: the automatic VID 0
// of filtering devices, loose and bridge binding, MTU limits and their
// propagation, address synchronisation with stolen and own addresses,
// features, the batch unregistration order, refused type changes, and the
// priority maps and flags.
#include <orvek/ethtool.h>
#include <orvek/net.h>
#include <orvek/net_tstamp.h>
#include <orvek/phy.h>
#include <orvek/notifier.h>

#include "vlan_support.h"

using namespace vlantest;

namespace {

TEST(vlan_lifecycle, a_filtering_device_gets_vid_0_while_up)
{
    // The filter feature makes coming up register VID 0 without any VLAN device, and auto_vid0
    // marks that reference as the automatic one. Each take_calls is expected to give only the
    // calls since the previous one, so the second list holds the kill alone. Once the last VID is
    // dropped, vlan_info must be null again.
    net_device* real = add_real("vreal0", NETIF_F_HW_VLAN_CTAG_FILTER);
    ASSERT_EQ(set_up(real, true), 0);
    EXPECT_EQ(take_calls(real), (std::vector<std::string>{"add 8100/0"}));
    ASSERT_NE(vlan_info_of(real), nullptr);
    EXPECT_TRUE(vlan_info_of(real)->auto_vid0);
    ASSERT_EQ(set_up(real, false), 0);
    EXPECT_EQ(take_calls(real), (std::vector<std::string>{"kill 8100/0"}));
    EXPECT_EQ(real->vlan_info, nullptr);

    // VID 0 also held by a VLAN device: going down drops only the
    // automatic reference.
    net_device* v0 = make_vlan(real, ETH_P_8021Q, 0);
    ASSERT_NE(v0, nullptr);
    EXPECT_EQ(take_calls(real), (std::vector<std::string>{"add 8100/0"}));
    // v0 already holds VID 0, so coming up adds a second reference and going down drops it,
    // neither with a driver call. The filter entry stays until del_vlan gives up the last
    // reference, which brings the kill and removes vlan_info.
    ASSERT_EQ(set_up(real, true), 0);
    ASSERT_EQ(set_up(real, false), 0);
    EXPECT_TRUE(take_calls(real).empty());
    ASSERT_NE(vlan_info_of(real), nullptr);
    EXPECT_FALSE(vlan_info_of(real)->auto_vid0);
    del_vlan(v0);
    EXPECT_EQ(take_calls(real), (std::vector<std::string>{"kill 8100/0"}));
    EXPECT_EQ(real->vlan_info, nullptr);
    del_real(real);
}

TEST(vlan_lifecycle, the_real_device_going_down_closes_all_but_loosely_bound_devices)
{
    // Both VLAN devices are created while the real device is down and differ only in loose
    // binding. The refused open of the tight one does not stick to it: it comes up with the real
    // device later, and again after the second down and up.
    net_device* real = add_real("vreal0");
    net_device* tight = make_vlan(real, ETH_P_8021Q, 10);
    net_device* loose = make_vlan(real, ETH_P_8021Q, 11, VLAN_FLAG_REORDER_HDR | VLAN_FLAG_LOOSE_BINDING);
    ASSERT_NE(loose, nullptr);
    // The real device is down: only the loose one opens.
    EXPECT_EQ(set_up(tight, true), -ENETDOWN);
    EXPECT_EQ(set_up(loose, true), 0);
    ASSERT_EQ(set_up(real, true), 0);
    EXPECT_TRUE(tight->flags & IFF_UP) << "opened with the real device";
    EXPECT_TRUE(loose->flags & IFF_UP);
    ASSERT_EQ(set_up(real, false), 0);
    EXPECT_FALSE(tight->flags & IFF_UP);
    EXPECT_TRUE(loose->flags & IFF_UP);
    ASSERT_EQ(set_up(real, true), 0);
    EXPECT_TRUE(tight->flags & IFF_UP);
    del_vlan(tight);
    del_vlan(loose);
    // The VLAN devices go first, and the real device is closed before it is deleted.
    set_up(real, false);
    del_real(real);
}

TEST(vlan_lifecycle, bridge_binding_leaves_the_carrier_to_the_bridge)
{
    net_device* real = add_real("vreal0");
    ASSERT_EQ(set_up(real, true), 0);
    net_device* plain = make_vlan(real, ETH_P_8021Q, 10);
    net_device* bound = make_vlan(real, ETH_P_8021Q, 11, VLAN_FLAG_REORDER_HDR | VLAN_FLAG_BRIDGE_BINDING);
    ASSERT_NE(bound, nullptr);
    ASSERT_EQ(set_up(plain, true), 0);
    ASSERT_EQ(set_up(bound, true), 0);
    // Both devices were opened over the same running real device, so the binding flag alone
    // accounts for the difference. The bound one is in no bridge here, and its carrier stays off
    // although it opened without error.
    EXPECT_TRUE(netif_carrier_ok(plain));
    EXPECT_FALSE(netif_carrier_ok(bound));
    del_vlan(plain);
    del_vlan(bound);
    set_up(real, false);
    del_real(real);
}

TEST(vlan_lifecycle, mtu_is_bounded_by_the_real_device_and_follows_its_drops)
{
    net_device* real = add_real("vreal0");
    net_device* big = make_vlan(real, ETH_P_8021Q, 10);
    net_device* small = make_vlan(real, ETH_P_8021Q, 11);
    ASSERT_NE(small, nullptr);
    rtnl_lock();
    // The real device's MTU is the upper limit, so 1501 is refused and big keeps the value it was
    // created with. When the real device then drops to 1400, big lies above the new limit and is
    // cut to it, while small at 1300 still fits and is left alone. The RTNL lock is held across
    // all MTU changes.
    EXPECT_EQ(dev_set_mtu(big, 1501), -ERANGE);
    EXPECT_EQ(dev_set_mtu(small, 1300), 0);
    EXPECT_EQ(dev_set_mtu(real, 1400), 0);
    rtnl_unlock();
    EXPECT_EQ(big->mtu, 1400u);
    EXPECT_EQ(small->mtu, 1300u);
    del_vlan(big);
    del_vlan(small);
    del_real(real);
}

// Tells whether addr is in the device's secondary unicast list, the addresses it accepts besides
// its own dev_addr. An empty list gives false.
bool in_uc(net_device* dev, const u8* addr)
{
    for (netdev_hw_addr& ha : list_entries<&netdev_hw_addr::list>(&dev->uc_list.list))
        if (ether_addr_equal(ha.addr, addr))
            return true;
    return false;
}

TEST(vlan_lifecycle, addresses_follow_the_real_device_stolen_or_filtered)
{
    net_device* real = add_real("vreal0");
    ASSERT_EQ(set_up(real, true), 0);
    net_device* stolen = make_vlan(real, ETH_P_8021Q, 10);
    net_device* own = make_vlan(real, ETH_P_8021Q, 11);
    ASSERT_NE(own, nullptr);
    // A VLAN device created without an address of its own takes the real device's and is marked as
    // stolen. That mark separates the two devices here: stolen has to follow each later change of
    // the real address, while own keeps the address set below and needs a filter entry whenever it
    // differs from the real one.
    EXPECT_EQ(stolen->addr_assign_type, NET_ADDR_STOLEN);
    EXPECT_TRUE(ether_addr_equal(stolen->dev_addr, REAL_ADDR));
    const u8 own_addr[6] = {0x02, 0, 0, 0, 0, 0x55};
    const u8 next_addr[6] = {0x02, 0, 0, 0, 0, 0x66};
    rtnl_lock();
    sockaddr sa{};
    sa.sa_family = ARPHRD_ETHER;
    std::memcpy(sa.sa_data, own_addr, 6);
    // The address is set while own is still closed, and the filter entry is looked for only after
    // it has been opened. From then on own is up, so each change of the real address has to add or
    // remove the entry at once.
    ASSERT_EQ(dev_set_mac_address(own, &sa, nullptr), 0);
    rtnl_unlock();
    ASSERT_EQ(set_up(stolen, true), 0);
    ASSERT_EQ(set_up(own, true), 0);
    EXPECT_TRUE(in_uc(real, own_addr)) << "an own address is filtered on the real device";

    rtnl_lock();
    // The real device takes the VLAN device's address: no filter needed.
    std::memcpy(sa.sa_data, own_addr, 6);
    ASSERT_EQ(dev_set_mac_address(real, &sa, nullptr), 0);
    EXPECT_FALSE(in_uc(real, own_addr));
    EXPECT_TRUE(ether_addr_equal(stolen->dev_addr, own_addr)) << "a stolen address follows";
    // And moves on: the VLAN device's address needs its filter again.
    std::memcpy(sa.sa_data, next_addr, 6);
    ASSERT_EQ(dev_set_mac_address(real, &sa, nullptr), 0);
    EXPECT_TRUE(in_uc(real, own_addr));
    EXPECT_TRUE(ether_addr_equal(stolen->dev_addr, next_addr));
    rtnl_unlock();

    del_vlan(stolen);
    del_vlan(own);
    set_up(real, false);
    del_real(real);
}

TEST(vlan_lifecycle, fix_features_keeps_what_the_real_device_can_do_inside_a_tag)
{
    struct {
        const char* what;
        // The first two values are stored in the real device's features and vlan_features,
        // requested is passed to the callback, and want is the exact result. A requested feature
        // survives when both real sets hold it, so in the last row SG stays but HW_CSUM, missing
        // from real_features, goes. The first row gets HW_CSUM because the IPv4 and IPv6 checksum
        // bits together cover it. LLTX is in every result though no row requests it.
        netdev_features_t real_features, real_vlan, requested, want;
    } cases[] = {
        {"checksums of both families stand for the generic one", NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_SG,
         NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_SG, NETIF_F_HW_CSUM | NETIF_F_SG,
         NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_LLTX},
        {"nothing inside a tag", NETIF_F_SG | NETIF_F_HW_CSUM, 0, NETIF_F_SG | NETIF_F_HW_CSUM, NETIF_F_LLTX},
        {"software features are always kept", 0, 0, NETIF_F_GSO | NETIF_F_GRO | NETIF_F_TSO,
         NETIF_F_GSO | NETIF_F_GRO | NETIF_F_TSO | NETIF_F_LLTX},
        {"not used on the device, not used above", NETIF_F_SG, NETIF_F_SG | NETIF_F_HW_CSUM,
         NETIF_F_SG | NETIF_F_HW_CSUM, NETIF_F_SG | NETIF_F_LLTX},
    };
    net_device* real = add_real("vreal0");
    net_device* v = make_vlan(real, ETH_P_8021Q, 10);
    ASSERT_NE(v, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fields are written directly and the callback is called by hand, so each row depends
        // on its own values alone and not on a feature update of the whole device.
        real->features = c.real_features;
        real->vlan_features = c.real_vlan;
        EXPECT_EQ(v->netdev_ops->ndo_fix_features(v, c.requested), c.want);
    }
    del_vlan(v);
    del_real(real);
}

// Records the order in which VLAN devices unregister.
std::vector<std::string> unregistered;
// The chain calls this for every device event, so both tests are needed: the event type, and the
// VLAN check that keeps the real device's own unregistration out of the list. NOTIFY_DONE lets the
// remaining notifiers run.
int record_unregister(notifier_block*, unsigned long ev, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    if (ev == NETDEV_UNREGISTER && is_vlan_dev(dev))
        unregistered.push_back(dev->name);
    return NOTIFY_DONE;
}

TEST(vlan_lifecycle, removing_the_real_device_removes_its_vlan_devices_in_table_order)
{
    net_device* real = add_real("vreal0");
    ASSERT_NE(make_vlan(real, ETH_P_8021AD, 5, VLAN_FLAG_REORDER_HDR, "svlan5"), nullptr);
    ASSERT_NE(make_vlan(real, ETH_P_8021Q, 20), nullptr);
    ASSERT_NE(make_vlan(real, ETH_P_8021Q, 10), nullptr);
    notifier_block nb{};
    nb.notifier_call = record_unregister;
    ASSERT_EQ(register_netdevice_notifier(&nb), 0);
    // Clearing after the registration drops whatever it may have recorded, so the list covers
    // del_real alone. No del_vlan is called, since deleting the real device has to remove the
    // three itself. They were made as svlan5, 20, 10 and must go as 10, 20, svlan5: 802.1Q before
    // 802.1ad, and the lower VID first.
    unregistered.clear();
    del_real(real);
    EXPECT_EQ(unregistered, (std::vector<std::string>{"vreal0.10", "vreal0.20", "svlan5"}));
    // nb lives on this stack frame, so it must leave the chain before the test returns.
    unregister_netdevice_notifier(&nb);
}

TEST(vlan_lifecycle, a_type_change_of_a_device_with_vlans_is_refused)
{
    net_device* real = add_real("vreal0");
    rtnl_lock();
    // notifier_to_errno turns both NOTIFY_DONE and NOTIFY_OK into 0, so either counts as consent.
    // The second call compares the raw value, because there the veto itself is expected.
    EXPECT_EQ(notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, real)), 0);
    rtnl_unlock();
    net_device* v = make_vlan(real, ETH_P_8021Q, 10);
    ASSERT_NE(v, nullptr);
    rtnl_lock();
    EXPECT_EQ(call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, real), NOTIFY_BAD);
    rtnl_unlock();
    del_vlan(v);
    del_real(real);
}

TEST(vlan_lifecycle, devices_that_cannot_carry_vlans_are_refused)
{
    net_device* challenged = add_real("vreal0", NETIF_F_VLAN_CHALLENGED);
    net_device* other = add_real("vreal1");
    other->type = 512;  // not Ethernet
    {
        rtnl_held r;
        // One device is refused for its feature flag and the other for its link type, with the
        // same error and text. The ack is new in each round, so a message from the first device
        // cannot satisfy the check for the second.
        for (net_device* d : {challenged, other}) {
            netlink_ext_ack ack{};
            EXPECT_EQ(vlan_check_real_dev(d, CTAG, 10, &ack), -EOPNOTSUPP);
            EXPECT_STREQ(ack._msg, "8021q: VLANs not supported on device");
        }
        // The type is put back before the device is deleted, so that it is torn down as the
        // Ethernet device it was created as.
        other->type = ARPHRD_ETHER;
    }
    del_real(challenged);
    del_real(other);
}

TEST(vlan_dev, priority_maps_and_flags)
{
    net_device* real = add_real("vreal0");
    net_device* v = make_vlan(real, ETH_P_8021Q, 10);
    ASSERT_NE(v, nullptr);
    vlan_dev_priv* vlan = vlan_dev_priv_of(v);

    // The PCP is taken modulo 8.
    vlan_dev_set_ingress_priority(v, 40, 9);
    // 9 modulo 8 is 1, so the mapping lands in slot 1. The counter follows nonzero mappings:
    // setting PCP 1 back to priority 0 takes it from 1 to 0.
    EXPECT_EQ(vlan->ingress_priority_map[1], 40u);
    EXPECT_EQ(vlan->nr_ingress_mappings, 1u);
    vlan_dev_set_ingress_priority(v, 0, 1);
    EXPECT_EQ(vlan->nr_ingress_mappings, 0u);

    // Priority 17 lives in bucket 1; back to PCP 0 keeps the entry.
    ASSERT_EQ(vlan_dev_set_egress_priority(v, 17, 5), 0);
    EXPECT_EQ(vlan->nr_egress_mappings, 1u);
    ASSERT_NE(vlan->egress_priority_map[1], nullptr);
    // The mask is the PCP already shifted to its place in the tag, the top three bits: 5 << 13 is
    // 0xa000. Priority 1 falls into the same bucket as 17, since both have 1 in the low four bits,
    // but it has no entry and gives 0. A lookup therefore has to compare the whole priority, not
    // just the bucket.
    EXPECT_EQ(vlan_dev_get_egress_qos_mask(v, 17), 5u << 13);
    EXPECT_EQ(vlan_dev_get_egress_qos_mask(v, 1), 0u);
    ASSERT_EQ(vlan_dev_set_egress_priority(v, 17, 0), 0);
    EXPECT_EQ(vlan->nr_egress_mappings, 0u);
    EXPECT_NE(vlan->egress_priority_map[1], nullptr);

    // The rows build on each other, as the flags carry over. Starting from 0x1, the unknown bit
    // 0x20 is refused and changes nothing; adding 0x2 and 0x8 gives 0xb; clearing 0x1 gives 0xa;
    // and 0xff under mask 0x10 sets that one bit, giving 0x1a.
    struct {
        u32 flags, mask;
        int err;
        u16 after;
    } flag_cases[] = {
        {0x20, 0x20, -EINVAL, VLAN_FLAG_REORDER_HDR},
        {VLAN_FLAG_GVRP | VLAN_FLAG_MVRP, VLAN_FLAG_GVRP | VLAN_FLAG_MVRP, 0, 0xb},
        {0, VLAN_FLAG_REORDER_HDR, 0, 0xa},
        {0xff, 0x10, 0, 0x1a},
    };
    for (const auto& c : flag_cases) {
        EXPECT_EQ(vlan_dev_change_flags(v, c.flags, c.mask), c.err);
        EXPECT_EQ(vlan->flags, c.after);
    }
    del_vlan(v);
    del_real(real);
}

// Time-stamping information of a VLAN device is its real device's: a PHY
// that stamps answers first, else software stamping.
int stamper_ts_info(mii_timestamper*, ethtool_ts_info* info)
{
    // Both values differ from the software answer, which has no hardware flag and clock index -1,
    // so the test can tell which source replied.
    info->so_timestamping = SOF_TIMESTAMPING_RX_HARDWARE;
    info->phc_index = 3;
    return 0;
}

TEST(vlan_dev, time_stamping_information_comes_from_the_real_devices_phy)
{
    net_device* real = add_real("vreal0");
    net_device* v = make_vlan(real, ETH_P_8021Q, 10);
    ASSERT_NE(v, nullptr);
    ethtool_ts_info info{};
    ASSERT_EQ(v->ethtool_ops->get_ts_info(v, &info), 0);
    EXPECT_EQ(info.so_timestamping, SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
    EXPECT_EQ(info.phc_index, -1);

    static mii_timestamper stamper = {.ts_info = stamper_ts_info, .hwtstamp = nullptr};
    static phy_device phy{};
    phy.mii_ts = &stamper;
    real->phydev = &phy;
    // Cleared so that nothing from the software answer is left over to be mistaken for the PHY's.
    info = {};
    ASSERT_EQ(v->ethtool_ops->get_ts_info(v, &info), 0);
    EXPECT_EQ(info.so_timestamping, SOF_TIMESTAMPING_RX_HARDWARE);
    EXPECT_EQ(info.phc_index, 3);
    real->phydev = nullptr;
    del_vlan(v);
    del_real(real);
}

}  // namespace
