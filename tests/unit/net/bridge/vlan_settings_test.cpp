// Bridge-wide VLAN settings: the protocol change and its roll-back when a
// port's filter refuses, the group address and forward mask, the default
// PVID and the ports it moves, and the carrier of a bridge-bound VLAN
// device under random carrier and membership changes.
#include <cstring>
#include <map>
#include <random>
#include <set>

#include <orvek/if_vlan.h>
#include <orvek/if_vlan_abi.h>
#include <orvek/notifier.h>
#include <orvek/switchdev.h>

#include "bridge_support.h"
#include "vlan.h"
#include "vlan_port_support.h"

namespace brtest {
namespace {

using orvek::u16;

// The counterpart of port_add. It takes RTNL itself, so it must be called without the lock.
int port_del(net_bridge_port* p, u16 vid)
{
    rtnl lock;
    return nbp_vlan_delete(p, vid);
}

// Port NICs with an 802.1Q and 802.1ad receive filter each, which the test
// can make refuse one (protocol, VID).
struct filters {
    // Keyed by device, because the driver callbacks below are static and are told nothing but the
    // device they are called for.
    static inline std::map<const net_device*, std::set<std::pair<u16, u16>>> of;
    // Null refuses nothing. A refusal needs the device, the protocol and the VID to match
    // together.
    static inline const net_device* refuse_dev = nullptr;
    static inline std::pair<u16, u16> refuse{0, 0};
    static inline net_device_ops ops;
    static int add_vid(net_device* dev, be16 proto, u16 vid)
    {
        // Keys are kept in host order, so tests can compare them with plain values such as 0x88a8.
        const std::pair<u16, u16> k{be16_to_cpu(proto), vid};
        // Refused before anything is stored, so a refused VID never shows up as present in the
        // filter.
        if (dev == refuse_dev && k == refuse)
            return -ENOSPC;
        of[dev].insert(k);
        return 0;
    }
    static int kill_vid(net_device* dev, be16 proto, u16 vid)
    {
        // Erasing a pair that is not there does nothing, so a removal without an earlier add goes
        // unnoticed here.
        of[dev].erase({be16_to_cpu(proto), vid});
        return 0;
    }
};

struct filter_port {
    net_device* dev;
    explicit filter_port(uint8_t n)
    {
        // The options below only point at these characters, so the string has to outlive the
        // allocation call.
        std::string name = "tpf" + std::to_string(n);
        dev = test_nic::alloc(test_nic::options{.name = name.c_str(), .unicast_filter = true, .data = true});
        // A copy, so that the test NIC's own table stays as it is. All filter ports share this one
        // static table, and each constructor fills it again in the same way.
        filters::ops = *dev->netdev_ops;
        filters::ops.ndo_vlan_rx_add_vid = filters::add_vid;
        filters::ops.ndo_vlan_rx_kill_vid = filters::kill_vid;
        dev->netdev_ops = &filters::ops;
        // Both filters are announced before the registration, so the VLAN layer sees a filtering
        // device from the start.
        dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_HW_VLAN_STAG_FILTER;
        bytes a = port_mac(n);
        eth_hw_addr_set(dev, a.data());
        dev->flags |= IFF_BROADCAST | IFF_MULTICAST;
        dev->header_ops = &eth_header_ops;
        EXPECT_EQ(register_netdev(dev), 0);
        test_nic::set_carrier(dev, true);
        // Taken only now, because register_netdev takes RTNL itself.
        rtnl lock;
        EXPECT_EQ(dev_open(dev, nullptr), 0);
    }
    ~filter_port()
    {
        unregister_netdev(dev);
        free_netdev(dev);
        // Erased last: removals that arrive while the device is unregistered look up the map and
        // would put an entry back. The freed pointer serves only as a key here.
        filters::of.erase(dev);
    }
    // The VIDs of one protocol in the filter (VID 0, which the VLAN layer
    // adds for every filtering device, left out).
    std::set<u16> vids(u16 proto) const
    {
        std::set<u16> s;
        // The lookup makes an empty set for a device that has none, so a port whose filter was
        // never used gives an empty result.
        for (auto [p, v] : filters::of[dev])
            if (p == proto && v)
                s.insert(v);
        return s;
    }
};

// Records the attributes that switch offload is told for the bridge.
struct attr_listener {
    net_device* dev;
    std::vector<std::pair<int, u16>> seen;  // (attribute id, protocol or filtering)
    notifier_block nb{};
    // Set by the constructor and used by the static callback, so only one listener may be alive at
    // a time.
    static inline attr_listener* self;
    static int event(notifier_block*, unsigned long ev, void* ptr)
    {
        if (ev != SWITCHDEV_PORT_ATTR_SET)
            return NOTIFY_DONE;
        auto* info = static_cast<switchdev_notifier_port_attr_info*>(ptr);
        // Attributes set on another device, such as a port, are left out: the test compares the
        // whole list and would fail on extras.
        if (info->info.dev != self->dev)
            return NOTIFY_DONE;
        const switchdev_attr* a = info->attr;
        // The attribute carries the protocol in host order, which is why the test can expect
        // 0x88a8 as it stands.
        if (a->id == SWITCHDEV_ATTR_ID_BRIDGE_VLAN_PROTOCOL)
            self->seen.emplace_back(int(a->id), a->u.vlan_protocol);
        else if (a->id == SWITCHDEV_ATTR_ID_BRIDGE_VLAN_FILTERING)
            self->seen.emplace_back(int(a->id), u16(a->u.vlan_filtering));
        return NOTIFY_DONE;
    }
    explicit attr_listener(net_device* d) : dev(d)
    {
        self = this;
        nb.notifier_call = event;
        EXPECT_EQ(register_switchdev_blocking_notifier(&nb), 0);
    }
    ~attr_listener() { unregister_switchdev_blocking_notifier(&nb); }
};

TEST(bridge_vlan_settings, a_refused_protocol_change_rolls_back_every_port)
{
    bridge b;
    filter_port a(1), c(2), d(3);
    for (auto* p : {&a, &c, &d}) {
        rtnl lock;
        ASSERT_EQ(br_add_if(b.br, p->dev, nullptr), 0);
    }
    for (auto* p : {&a, &c, &d}) {
        ASSERT_EQ(port_add(br_port_get_rtnl(p->dev), 10, 0), 0);
        ASSERT_EQ(port_add(br_port_get_rtnl(p->dev), 20, 0), 0);
    }
    // Registered after the ports and VLANs are in place, so the list starts with the protocol
    // change.
    attr_listener l(b.dev);
    // The ports are walked newest first: the first port added is the third.
    filters::refuse_dev = a.dev;
    // VIDs are taken in rising order, so the refusal comes when the other two ports have all of 1,
    // 10 and 20 in the new filter and this one has 1 and 10. The roll-back has to undo finished
    // ports as well as a half-done one.
    filters::refuse = {0x88a8, 20};
    {
        rtnl lock;
        EXPECT_EQ(br_vlan_set_proto(b.br, 0x88a8, nullptr), -ENOSPC);
    }
    // The old filters must be complete again and the new ones empty, on the port that refused as
    // well as on those that had already agreed.
    for (auto* p : {&a, &c, &d}) {
        EXPECT_EQ(p->vids(0x8100), (std::set<u16>{1, 10, 20})) << p->dev->name;
        EXPECT_TRUE(p->vids(0x88a8).empty()) << p->dev->name;
    }
    EXPECT_EQ(b.br->vlan_proto, cpu_to_be16(0x8100));
    // Switch offload hears of the new protocol before the filters are tried, so the roll-back has
    // to tell it the old one again.
    EXPECT_EQ(l.seen, (std::vector<std::pair<int, u16>>{{SWITCHDEV_ATTR_ID_BRIDGE_VLAN_PROTOCOL, 0x88a8},
                                                        {SWITCHDEV_ATTR_ID_BRIDGE_VLAN_PROTOCOL, 0x8100}}));
    // Without the refusal the filters move to the new protocol.
    filters::refuse_dev = nullptr;
    {
        rtnl lock;
        EXPECT_EQ(br_vlan_set_proto(b.br, 0x88a8, nullptr), 0);
        // 0x0800 is the EtherType of IPv4 and not a VLAN protocol; the change just made has to
        // survive this refusal.
        EXPECT_EQ(br_vlan_set_proto(b.br, 0x0800, nullptr), -EPROTONOSUPPORT);
    }
    for (auto* p : {&a, &c, &d}) {
        EXPECT_TRUE(p->vids(0x8100).empty());
        EXPECT_EQ(p->vids(0x88a8), (std::set<u16>{1, 10, 20}));
    }
    // New entries use the new protocol's filter.
    ASSERT_EQ(port_add(br_port_get_rtnl(c.dev), 30, 0), 0);
    EXPECT_EQ(c.vids(0x88a8).count(30), 1u);
    // Leaving the bridge must empty the filter of the protocol now in force, not the one the VLANs
    // were added under.
    for (auto* p : {&a, &c, &d}) {
        rtnl lock;
        ASSERT_EQ(br_del_if(b.br, p->dev), 0);
    }
    for (auto* p : {&a, &c, &d})
        EXPECT_TRUE(p->vids(0x88a8).empty());
}

TEST(bridge_vlan_settings, group_address_and_forward_mask_follow_filtering_and_protocol)
{
    bridge b;
    rtnl lock;
    // Only filtering together with 802.1ad changes anything. The address then ends in 0x08 unless
    // an administrator set it. The mask has one bit for each last octet and leaves out the
    // bridge's own group address: bit 8 is not in 0xB801, so nothing goes, while an address ending
    // in 0x0D takes out bit 13 (0x2000) and leaves 0x9801.
    struct {
        bool filtering;
        u16 proto;
        bool admin_addr;
        uint8_t last;
        u16 mask;
    } cases[] = {
        {false, 0x8100, false, 0x00, 0},
        {true, 0x8100, false, 0x00, 0},
        {false, 0x88a8, false, 0x00, 0},
        {true, 0x88a8, false, 0x08, 0xB801},
        {true, 0x88a8, true, 0x0D, 0x9801},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.filtering << " " << std::hex << c.proto << " " << c.admin_addr);
        // Back to a plain bridge before each case. This still runs with the flag of the case
        // before, so the administrative address comes last in the table: a case after it would
        // begin with 0x0D and not with 0x00.
        ASSERT_EQ(br_vlan_filter_toggle(b.br, 0, nullptr), 0);
        ASSERT_EQ(br_vlan_set_proto(b.br, 0x8100, nullptr), 0);
        br_opt_toggle(b.br, BROPT_GROUP_ADDR_SET, c.admin_addr);
        if (c.admin_addr)
            b.br->group_addr[5] = 0x0D;
        // The protocol changes while filtering is still off, so in the fourth case it is the
        // filter switch that has to bring in the new address and mask.
        ASSERT_EQ(br_vlan_set_proto(b.br, c.proto, nullptr), 0);
        ASSERT_EQ(br_vlan_filter_toggle(b.br, c.filtering, nullptr), 0);
        EXPECT_EQ(b.br->group_addr[5], c.last);
        EXPECT_EQ(b.br->group_fwd_mask_required, c.mask);
    }
}

TEST(bridge_vlan_settings, the_default_pvid_moves_only_ports_that_still_carry_it)
{
    bridge b;
    port_nic p1(1), p2(2), p3(3);
    for (auto* p : {&p1, &p2, &p3})
        ASSERT_EQ(b.add(*p), 0);
    net_bridge_port *a = b.port(p1), *c = b.port(p2), *d = b.port(p3);
    // Port 2 got a PVID of its own; port 3 keeps VID 1 as PVID but tagged.
    ASSERT_EQ(port_add(c, 5, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
    // An add for a VID that is already there replaces its flags, so leaving out the untagged flag
    // makes the entry tagged.
    ASSERT_EQ(port_add(d, 1, BRIDGE_VLAN_INFO_PVID), 0);
    {
        rtnl lock;
        // 4095 is a reserved VID and can't be a PVID.
        EXPECT_EQ(br_vlan_set_default_pvid(b.br, 4095, nullptr), -EINVAL);
        EXPECT_EQ(br_vlan_set_default_pvid(b.br, 1, nullptr), 0) << "unchanged";
        ASSERT_EQ(br_vlan_filter_toggle(b.br, 1, nullptr), 0);
        // A new default is refused while filtering is on, so the test turns it off for the real
        // change.
        EXPECT_EQ(br_vlan_set_default_pvid(b.br, 20, nullptr), -EPERM);
        ASSERT_EQ(br_vlan_filter_toggle(b.br, 0, nullptr), 0);
        ASSERT_EQ(br_vlan_set_default_pvid(b.br, 20, nullptr), 0);
    }
    EXPECT_EQ(b.br->default_pvid, 20);
    // Lists the VIDs in list order but skips master entries that exist only because a port still
    // uses the VID.
    auto vids = [](net_bridge_vlan_group* vg) {
        std::vector<u16> v;
        net_bridge_vlan* e;
        list_for_each_entry(e, &vg->vlan_list, vlist) {
            if (br_vlan_should_use(e))
                v.push_back(e->vid);
        }
        return v;
    };
    // Ports 2 and 3 still hold VID 1, and port 2 holds VID 5, so masters for both remain. They are
    // only context by now and the bridge itself is in VLAN 20 alone.
    EXPECT_EQ(vids(br_vlan_group(b.br)), std::vector<u16>{20});
    EXPECT_EQ(br_vlan_group(b.br)->pvid, 20);
    EXPECT_EQ(vids(nbp_vlan_group(a)), std::vector<u16>{20});
    EXPECT_EQ(nbp_vlan_group(a)->pvid, 20);
    // VLAN 1 stays here too: a port with a PVID of its own is passed over as a whole.
    EXPECT_EQ(vids(nbp_vlan_group(c)), (std::vector<u16>{1, 5}));
    EXPECT_EQ(nbp_vlan_group(c)->pvid, 5);
    // A tagged PVID 1 is not what the default would have set up, so it counts as the port's own
    // choice and stays.
    EXPECT_EQ(vids(nbp_vlan_group(d)), std::vector<u16>{1});
    EXPECT_EQ(nbp_vlan_group(d)->pvid, 1);
    // A new port gets the new default; 0 takes it away everywhere it is
    // still carried.
    port_nic p4(4);
    ASSERT_EQ(b.add(p4), 0);
    EXPECT_EQ(nbp_vlan_group(b.port(p4))->pvid, 20);
    {
        rtnl lock;
        ASSERT_EQ(br_vlan_set_default_pvid(b.br, 0, nullptr), 0);
    }
    EXPECT_TRUE(vids(nbp_vlan_group(a)).empty());
    EXPECT_TRUE(vids(nbp_vlan_group(b.port(p4))).empty());
    EXPECT_TRUE(vids(br_vlan_group(b.br)).empty());
    // Taking the default away passes over this port just as the move did.
    EXPECT_EQ(vids(nbp_vlan_group(c)), (std::vector<u16>{1, 5}));
    port_nic p5(5);
    ASSERT_EQ(b.add(p5), 0);
    EXPECT_EQ(nbp_vlan_group(b.port(p5))->num_vlans, 0) << "no default PVID: no VLAN";
}

TEST(bridge_vlan_settings, a_bound_vlan_device_has_carrier_only_with_an_up_port_in_its_vlan)
{
    bridge b;
    port_nic p1(1), p2(2), p3(3);
    std::vector<port_nic*> ports{&p1, &p2, &p3};
    for (auto* p : ports)
        ASSERT_EQ(b.add(*p), 0);
    {
        rtnl lock;
        ASSERT_EQ(br_vlan_filter_toggle(b.br, 1, nullptr), 0);
    }
    dptest::drain();
    net_device* bound = nullptr;
    net_device* loose = nullptr;
    {
        rtnl lock;
        // Two devices that differ in the binding flag: VID 100 has it and VID 200 does not. They
        // are built by hand, so the private part has to be filled in before register_vlan_dev
        // reads it.
        for (auto [vid, flags, out] : {std::tuple{u16(100), u16(VLAN_FLAG_REORDER_HDR | VLAN_FLAG_BRIDGE_BINDING), &bound},
                                       std::tuple{u16(200), u16(VLAN_FLAG_REORDER_HDR), &loose}}) {
            std::string name = "br.v" + std::to_string(vid);
            net_device* dev = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), name.c_str(), NET_NAME_USER, vlan_setup, 1, 1);
            dev_net_set(dev, dev_net(b.dev));
            vlan_dev_priv* v = vlan_dev_priv_of(dev);
            v->vlan_proto = cpu_to_be16(ETH_P_8021Q);
            v->vlan_id = vid;
            v->real_dev = b.dev;
            v->flags = flags;
            dev->rtnl_link_ops = &vlan_link_ops;
            ASSERT_EQ(register_vlan_dev(dev, nullptr), 0);
            ASSERT_EQ(dev_open(dev, nullptr), 0);
            *out = dev;
        }
    }
    // Registering the bound device is enough to turn the bridge's option on.
    EXPECT_TRUE(br_opt_get(b.br, BROPT_VLAN_BRIDGE_BINDING));
    EXPECT_FALSE(netif_carrier_ok(bound)) << "no port has VID 100";
    // A fixed seed, so that a failing step comes back in the next run.
    std::mt19937 rng(135);
    // The model's starting point: no port is in VLAN 100, and all ports have carrier.
    std::vector<bool> member(ports.size(), false), carrier(ports.size(), true);
    bool seen_on = false, seen_off = false;
    for (int step = 0; step < 60; step++) {
        const size_t i = rng() % ports.size();
        net_bridge_port* p = b.port(*ports[i]);
        // Half of the steps, on average, flip a membership and the others flip a carrier, so each
        // kind of change is met in many states of the other.
        if (rng() % 2) {
            member[i] = !member[i];
            if (member[i])
                ASSERT_EQ(port_add(p, 100, 0), 0);
            else
                ASSERT_EQ(port_del(p, 100), 0);
        } else {
            carrier[i] = !carrier[i];
            test_nic::set_carrier(ports[i]->dev, carrier[i]);
            // The operational state follows through the link watch.
            sleep_ticks(2 * HZ);
        }
        dptest::drain();
        // One port that is a member and also has carrier is enough. With members {yes, no, yes}
        // and carriers {no, yes, yes} only the third port counts, and the device is on.
        bool want = false;
        for (size_t j = 0; j < ports.size(); j++)
            want |= member[j] && carrier[j];
        // The bound device also needs the carrier of the bridge it sits on.
        want &= netif_carrier_ok(b.dev);
        EXPECT_EQ(netif_carrier_ok(bound), want) << "step " << step;
        seen_on |= want;
        seen_off |= !want;
    }
    // Guards against a run in which the carrier never changed and the loop proved nothing.
    EXPECT_TRUE(seen_on && seen_off);
    // A device without the binding flag is not bound, and unlinking the
    // last bound device clears the option.
    {
        rtnl lock;
        // The device for VID 200 is still registered at this point, so the cleared option shows
        // that it was never counted.
        unregister_vlan_dev(bound, nullptr);
        EXPECT_FALSE(br_opt_get(b.br, BROPT_VLAN_BRIDGE_BINDING));
        unregister_vlan_dev(loose, nullptr);
    }
    dptest::drain();
}

// The bridge record of a forwarding path: (mode, VID).
std::pair<int, u16> bridge_hop(const net_device_path_stack& st)
{
    // The stack lists the devices a packet passes in order; the first bridge record is taken.
    for (int i = 0; i < st.num_paths; i++) {
        if (st.path[i].type == DEV_PATH_BRIDGE) {
            u16 vid;
            // The record is read as raw bytes, with the mode in byte 0 and the VID in bytes 2 and
            // 3. Copying avoids a read through a misaligned or wrongly typed pointer.
            std::memcpy(&vid, st.path[i].data + 2, 2);
            return {st.path[i].data[0], vid};
        }
    }
    // No bridge on the path. A mode of -1 matches none of the expected ones, so the comparison in
    // the test fails cleanly.
    return {-1, 0};
}

TEST(bridge_vlan_settings, forwarding_paths_through_the_bridge_say_what_happens_to_the_tag)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    const bytes h1 = host_mac(1), h2 = host_mac(2);
    {
        rtnl lock;
        ASSERT_EQ(br_vlan_filter_toggle(b.br, 1, nullptr), 0);
    }
    ASSERT_EQ(port_add(b.port(p1), 10, BRIDGE_VLAN_INFO_UNTAGGED), 0);
    ASSERT_EQ(port_add(b.port(p2), 10, 0), 0);
    ASSERT_EQ(port_add(b.port(p2), 1, 0), 0);  // VLAN 1 tagged on port 2
    // FDB entries are per VLAN, and the cases look up both hosts in VLAN 1 and in VLAN 10, so each
    // host is entered twice.
    for (u16 vid : {1, 10}) {
        rcu_read_guard g;
        br_fdb_update(b.br, b.port(p1), h1.data(), vid, 0);
        br_fdb_update(b.br, b.port(p2), h2.data(), vid, 0);
    }
    net_device* v10;
    {
        // The device is only registered and not opened; the path is worked out without sending a
        // frame.
        rtnl lock;
        v10 = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), "br.10", NET_NAME_USER, vlan_setup, 1, 1);
        dev_net_set(v10, dev_net(b.dev));
        vlan_dev_priv* v = vlan_dev_priv_of(v10);
        v->vlan_proto = cpu_to_be16(ETH_P_8021Q);
        v->vlan_id = 10;
        v->real_dev = b.dev;
        v->flags = VLAN_FLAG_REORDER_HDR;
        v10->rtnl_link_ops = &vlan_link_ops;
        ASSERT_EQ(register_vlan_dev(v10, nullptr), 0);
    }
    // The mode compares the tag a frame brings into the bridge with the one it leaves with. A
    // frame from the bridge device comes without a tag and gets PVID 1; one from br.10 comes
    // tagged with 10. Port 1 has both VLANs untagged and port 2 has both tagged, which gives the
    // four combinations.
    struct {
        const net_device* from;
        const bytes& to;
        int mode;
        u16 vid;
        const net_device* out;
    } cases[] = {
        {b.dev, h1, DEV_PATH_BR_VLAN_KEEP, 1, p1.dev},  // PVID 1, leaves untagged
        {b.dev, h2, DEV_PATH_BR_VLAN_TAG, 1, p2.dev},   // PVID 1, leaves tagged
        {v10, h1, DEV_PATH_BR_VLAN_UNTAG, 10, p1.dev},  // VLAN 10 tag taken off
        {v10, h2, DEV_PATH_BR_VLAN_KEEP, 10, p2.dev},   // VLAN 10 tag kept
    };
    for (auto& c : cases) {
        rcu_read_guard g;
        net_device_path_stack st{};
        ASSERT_GE(dev_fill_forward_path(c.from, c.to.data(), &st), 0);
        EXPECT_EQ(bridge_hop(st), (std::pair<int, u16>{c.mode, c.vid})) << c.from->name;
        // The path has to end at the NIC behind the port where the host was entered.
        EXPECT_EQ(st.path[st.num_paths - 1].dev, c.out);
    }
    {
        rcu_read_guard g;
        net_device_path_stack st{};
        const bytes unknown = host_mac(9);
        // A packet for an unknown address would be flooded, so there is no single path to report
        // and the call fails.
        EXPECT_LT(dev_fill_forward_path(b.dev, unknown.data(), &st), 0) << "no FDB entry";
    }
    {
        rtnl lock;
        // The VLAN device sits on top of the bridge, so it goes before the bridge is destroyed
        // with the scope.
        unregister_vlan_dev(v10, nullptr);
    }
}

}  // namespace
}  // namespace brtest
