// Bridge-family link messages over a kernel routing-netlink socket: the
// RTNLGRP_LINK notices of ports joining, leaving and changing state, the
// port settings they carry, and get-link dumps with the filter masks (full
// and compressed VLAN lists, the tunnel map, the unbuilt parts).
#include <set>

#include "bridge_support.h"
#include "route_socket.h"

namespace brtest {
namespace {

// One link message of family 7.
struct link_msg {
    u16 type;
    ifinfomsg hdr;
    std::vector<nl_attr> attrs;
    const nl_attr* get(u16 t) const { return nl_find(attrs, t); }
    std::vector<nl_attr> protinfo() const
    {
        const nl_attr* p = get(IFLA_PROTINFO);
        return p ? nl_attrs(p->data) : std::vector<nl_attr>{};
    }
    // The VLAN records of the family part, as (flags, vid).
    std::vector<std::pair<u16, u16>> vlans() const
    {
        std::vector<std::pair<u16, u16>> out;
        if (const nl_attr* af = get(IFLA_AF_SPEC))
            for (auto& a : nl_attrs(af->data))
                if (a.type == IFLA_BRIDGE_VLAN_INFO && a.data.size() == 4) {
                    bridge_vlan_info vi;
                    std::memcpy(&vi, a.data.data(), 4);
                    out.push_back({vi.flags, vi.vid});
                }
        return out;
    }
    // The tunnel records, as (id, vid, flags).
    std::vector<std::tuple<u32, u16, u16>> tunnels() const
    {
        std::vector<std::tuple<u32, u16, u16>> out;
        if (const nl_attr* af = get(IFLA_AF_SPEC))
            for (auto& a : nl_attrs(af->data))
                if (a.type == IFLA_BRIDGE_VLAN_TUNNEL_INFO) {
                    auto in = nl_attrs(a.data);
                    const nl_attr* f = nl_find(in, IFLA_BRIDGE_VLAN_TUNNEL_FLAGS);
                    out.push_back({nl_find(in, IFLA_BRIDGE_VLAN_TUNNEL_ID)->u32v(),
                                   nl_find(in, IFLA_BRIDGE_VLAN_TUNNEL_VID)->u16v(), f ? f->u16v() : u16(0xffff)});
                }
        return out;
    }
};
std::vector<link_msg> link_msgs(const std::vector<nl_message>& msgs, int ifindex = 0)
{
    std::vector<link_msg> out;
    for (auto& m : msgs) {
        if (m.h.nlmsg_type != RTM_NEWLINK && m.h.nlmsg_type != RTM_DELLINK)
            continue;
        link_msg l;
        l.type = m.h.nlmsg_type;
        std::memcpy(&l.hdr, m.payload.data(), sizeof l.hdr);
        if (l.hdr.ifi_family != 7 || (ifindex && l.hdr.ifi_index != ifindex))
            continue;
        l.attrs = nl_attrs(m.payload, sizeof(ifinfomsg));
        out.push_back(l);
    }
    return out;
}

struct link_rig {
    bridge b;
    port_nic p1{1}, p2{2};
    route_socket mon{nl_group_bit(RTNLGRP_LINK)};
    link_rig() { EXPECT_EQ(b.add(p1), 0); }
    std::vector<link_msg> notices(int ifindex = 0) { return link_msgs(mon.take(), ifindex); }
    std::vector<link_msg> dump(u32 filter)
    {
        route_socket s;
        nl_builder m(RTM_GETLINK, NLM_F_DUMP);
        ifinfomsg ifm{};
        ifm.ifi_family = 7;
        m.put(&ifm, sizeof ifm);
        m.attr(IFLA_EXT_MASK, &filter, 4);
        s.send(m);
        std::vector<nl_message> all;
        for (;;) {
            auto part = s.take();
            if (part.empty())
                break;
            all.insert(all.end(), part.begin(), part.end());
        }
        return link_msgs(all);
    }
    const link_msg* of(const std::vector<link_msg>& v, port_nic& p)
    {
        for (auto& l : v)
            if (l.hdr.ifi_index == p.dev->ifindex)
                return &l;
        return nullptr;
    }
    void add_vlan(port_nic& p, u16 vid, u16 flags)
    {
        rtnl lock;
        bool changed = false;
        EXPECT_EQ(nbp_vlan_add(b.port(p), vid, flags, &changed, nullptr), 0);
    }
};

TEST(bridge_link_msgs, ports_joining_changing_and_leaving_are_announced)
{
    link_rig r;
    r.mon.take();
    EXPECT_EQ(r.b.add(r.p2), 0);
    auto n = r.notices(r.p2.dev->ifindex);
    ASSERT_FALSE(n.empty());
    const link_msg& joined = n.back();
    EXPECT_EQ(joined.type, RTM_NEWLINK);
    EXPECT_EQ(joined.hdr.ifi_type, r.p2.dev->type);
    EXPECT_EQ(joined.get(IFLA_MASTER)->u32v(), u32(r.b.dev->ifindex));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(joined.get(IFLA_IFNAME)->data.data())), "tp2");
    EXPECT_EQ(joined.get(IFLA_MTU)->u32v(), r.p2.dev->mtu);
    EXPECT_EQ(joined.get(IFLA_ADDRESS)->data, port_mac(2));
    EXPECT_EQ(joined.get(IFLA_LINK), nullptr) << "a device that is its own link";
    ASSERT_NE(joined.get(IFLA_PROTINFO), nullptr);
    EXPECT_TRUE(joined.get(IFLA_PROTINFO)->nested);
    auto pi = joined.protinfo();
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_STATE)->u8v(), BR_STATE_FORWARDING);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_NO)->u16v(), r.b.port(r.p2)->port_no);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_LEARNING)->u8v(), 1);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_MODE)->u8v(), 0);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_MCAST_WAKEUPCALL)->u8v(), 0);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_BACKUP_PORT), nullptr);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_BACKUP_NHID), nullptr);
    // The compressed VLAN list: the default PVID.
    EXPECT_EQ(joined.vlans(), (std::vector<std::pair<u16, u16>>{{0x06, 1}}));
    // Carrier loss disables the port.
    test_nic::set_carrier(r.p2.dev, false);
    sleep_ticks(2 * HZ);  // the link watch runs
    n = r.notices(r.p2.dev->ifindex);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(nl_find(n.back().protinfo(), IFLA_BRPORT_STATE)->u8v(), BR_STATE_DISABLED);
    EXPECT_EQ(n.back().get(IFLA_OPERSTATE)->u8v(), r.p2.dev->operstate);
    test_nic::set_carrier(r.p2.dev, true);
    sleep_ticks(2 * HZ);  // a carrier coming up is handled within a second
    n = r.notices(r.p2.dev->ifindex);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(nl_find(n.back().protinfo(), IFLA_BRPORT_STATE)->u8v(), BR_STATE_FORWARDING);
    // Leaving: a delete-link message without the port settings.
    EXPECT_EQ(r.b.del(r.p2), 0);
    n = r.notices(r.p2.dev->ifindex);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back().type, RTM_DELLINK);
    EXPECT_EQ(n.back().get(IFLA_PROTINFO), nullptr);
    EXPECT_EQ(n.back().get(IFLA_MASTER)->u32v(), u32(r.b.dev->ifindex));
}

TEST(bridge_link_msgs, port_settings_are_reported_as_stored)
{
    link_rig r;
    net_bridge_port* p = r.b.port(r.p1);
    {
        rtnl lock;
        spin_bh_guard g(&r.b.br->lock);
        p->designated_cost = 70000;
        p->flags |= BR_HAIRPIN_MODE | BR_ISOLATED;
        p->flags &= ~BR_LEARNING;
        p->backup_nhid = 77;
    }
    {
        rtnl lock;
        EXPECT_EQ(nbp_backup_change(p, r.p2.dev), -ENOENT) << "not a bridge port";
    }
    EXPECT_EQ(r.b.add(r.p2), 0);
    {
        rtnl lock;
        EXPECT_EQ(nbp_backup_change(p, r.p2.dev), 0);
    }
    auto d = r.dump(0);
    const link_msg* m = r.of(d, r.p1);
    ASSERT_NE(m, nullptr);
    auto pi = m->protinfo();
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_DESIGNATED_COST)->data.size(), 2u);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_DESIGNATED_COST)->u16v(), 4464) << "the low 16 bits of 70000";
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_MODE)->u8v(), 1);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_ISOLATED)->u8v(), 1);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_LEARNING)->u8v(), 0);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_BACKUP_PORT)->u32v(), u32(r.p2.dev->ifindex));
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_BACKUP_NHID)->u32v(), 77u);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_MRP_RING_OPEN)->u8v(), 0);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_MESSAGE_AGE_TIMER)->data.size(), 8u);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_LEARNING_SYNC), nullptr);
    // Without a VLAN filter bit only the ports answer, with no family part.
    for (auto& l : d)
        EXPECT_NE(l.hdr.ifi_index, r.b.dev->ifindex);
    EXPECT_EQ(m->get(IFLA_AF_SPEC), nullptr);
    {
        rtnl lock;
        EXPECT_EQ(nbp_backup_change(p, nullptr), 0);
    }
}

TEST(bridge_link_msgs, dumps_follow_the_filter_mask)
{
    link_rig r;
    // VIDs 1 (PVID, untagged), 2, 3, 4 and 7.
    for (u16 vid : {2, 3, 4, 7})
        r.add_vlan(r.p1, vid, 0);
    auto c = r.dump(RTEXT_FILTER_BRVLAN_COMPRESSED);
    const link_msg* m = r.of(c, r.p1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->vlans(), (std::vector<std::pair<u16, u16>>{{0x06, 1}, {0x08, 2}, {0x10, 4}, {0x00, 7}}));
    // The full list; with both bits the compressed one.
    auto full = r.dump(RTEXT_FILTER_BRVLAN);
    EXPECT_EQ(r.of(full, r.p1)->vlans(),
              (std::vector<std::pair<u16, u16>>{{0x06, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 7}}));
    auto both = r.dump(RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED);
    EXPECT_EQ(r.of(both, r.p1)->vlans().size(), 4u);
    // The bridge answers too when a VLAN bit is asked for: its own list.
    bool bridge_seen = false;
    for (auto& l : full)
        if (l.hdr.ifi_index == r.b.dev->ifindex) {
            bridge_seen = true;
            EXPECT_EQ(l.get(IFLA_MASTER)->u32v(), u32(r.b.dev->ifindex));
            EXPECT_EQ(l.get(IFLA_PROTINFO), nullptr);
            EXPECT_EQ(l.vlans(), (std::vector<std::pair<u16, u16>>{{0x06, 1}}));
        }
    EXPECT_TRUE(bridge_seen);
    // Ring redundancy alone: no family part at all.
    auto mrp = r.dump(RTEXT_FILTER_MRP);
    EXPECT_EQ(r.of(mrp, r.p1)->get(IFLA_AF_SPEC), nullptr);
    // 0x92 on a port of a bridge with MST: the VLAN list, not the states.
    // (MST is switched on while no port has VLANs.)
    EXPECT_EQ(r.b.del(r.p1), 0);
    {
        rtnl lock;
        EXPECT_EQ(br_vlan_filter_toggle(r.b.br, 1, nullptr), 0);
        EXPECT_EQ(br_mst_set_enabled(r.b.br, true, nullptr), 0);
    }
    EXPECT_EQ(r.b.add(r.p1), 0);
    for (u16 vid : {2, 3, 4, 7})
        r.add_vlan(r.p1, vid, 0);
    auto x = r.dump(0x92);
    m = r.of(x, r.p1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->vlans().size(), 5u);
    auto x_af = nl_attrs(m->get(IFLA_AF_SPEC)->data);
    EXPECT_EQ(nl_find(x_af, IFLA_BRIDGE_MST), nullptr);
    // 0x80 alone: the states.
    auto mst = r.dump(RTEXT_FILTER_MST);
    m = r.of(mst, r.p1);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->get(IFLA_AF_SPEC), nullptr);
    auto af = nl_attrs(m->get(IFLA_AF_SPEC)->data);
    ASSERT_NE(nl_find(af, IFLA_BRIDGE_MST), nullptr);
    EXPECT_TRUE(nl_find(af, IFLA_BRIDGE_MST)->nested);
}

TEST(bridge_link_msgs, the_tunnel_map_is_listed_in_ranges)
{
    link_rig r;
    for (u16 vid : {100, 101, 102, 110})
        r.add_vlan(r.p1, vid, 0);
    {
        rtnl lock;
        net_bridge_port* p = r.b.port(r.p1);
        p->flags |= BR_VLAN_TUNNEL;
        EXPECT_EQ(nbp_vlan_tunnel_info_add(p, 100, 5000), 0);
        EXPECT_EQ(nbp_vlan_tunnel_info_add(p, 101, 5001), 0);
        EXPECT_EQ(nbp_vlan_tunnel_info_add(p, 102, 5002), 0);
        EXPECT_EQ(nbp_vlan_tunnel_info_add(p, 110, 6000), 0);
        EXPECT_EQ(br_get_vlan_tunnel_info_size(nbp_vlan_group(p)), 3 * 28);
        EXPECT_EQ(br_get_vlan_tunnel_info_size(nullptr), 0);
    }
    auto d = r.dump(RTEXT_FILTER_BRVLAN_COMPRESSED);
    const link_msg* m = r.of(d, r.p1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->tunnels(), (std::vector<std::tuple<u32, u16, u16>>{
                                {5000, 100, BRIDGE_VLAN_INFO_RANGE_BEGIN},
                                {5002, 102, BRIDGE_VLAN_INFO_RANGE_END},
                                {6000, 110, 0}}));
    {
        rtnl lock;
        r.b.port(r.p1)->flags &= ~BR_VLAN_TUNNEL;
        nbp_vlan_tunnel_info_flush(r.b.port(r.p1));
    }
}

TEST(bridge_link_msgs, a_port_with_every_vlan_is_announced_whole)
{
    link_rig r;
    r.mon.take();
    // Alternating flags: no two neighbours compress into a range.
    for (u16 vid = 2; vid <= 4094; vid++)
        r.add_vlan(r.p1, vid, (vid % 2) ? BRIDGE_VLAN_INFO_UNTAGGED : 0);
    {
        rtnl lock;
        br_ifinfo_notify(RTM_NEWLINK, nullptr, r.b.port(r.p1));
    }
    auto n = r.notices(r.p1.dev->ifindex);
    ASSERT_EQ(n.size(), 1u);
    auto v = n[0].vlans();
    ASSERT_EQ(v.size(), 4094u);
    std::set<u16> vids;
    for (auto& [flags, vid] : v)
        vids.insert(vid);
    EXPECT_EQ(vids.size(), 4094u);
    EXPECT_EQ(*vids.rbegin(), 4094);
}

}  // namespace
}  // namespace brtest
