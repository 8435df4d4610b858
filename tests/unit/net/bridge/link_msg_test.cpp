// Bridge-family link messages over a kernel routing-netlink socket: the
// RTNLGRP_LINK notices of ports joining, leaving and changing state, the
// port settings they carry, and get-link dumps with the filter masks (full
// and compressed VLAN lists, the tunnel map, the unbuilt parts).
#include <set>

#include "bridge_support.h"
#include "route_socket.h"
#include "support/tshark.h"

namespace brtest {
namespace {

// One link message of family 7.
struct link_msg {
    // RTM_NEWLINK or RTM_DELLINK; link_msgs passes over other types.
    u16 type;
    ifinfomsg hdr;
    std::vector<nl_attr> attrs;
    // Null when the attribute is absent. The result points into attrs, so it must not outlive this
    // object.
    const nl_attr* get(u16 t) const { return nl_find(attrs, t); }
    std::vector<nl_attr> protinfo() const
    {
        const nl_attr* p = get(IFLA_PROTINFO);
        // A message without port settings gives an empty list, not an error.
        return p ? nl_attrs(p->data) : std::vector<nl_attr>{};
    }
    // The VLAN records of the family part, as (flags, vid).
    std::vector<std::pair<u16, u16>> vlans() const
    {
        // A range stays as its two records, begin and end, in the order of the message; nothing is
        // expanded here.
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
                    // A record without flags is shown as 0xffff, so it cannot be taken for one
                    // whose flags are 0. The id and the VID are expected in every record.
                    out.push_back({nl_find(in, IFLA_BRIDGE_VLAN_TUNNEL_ID)->u32v(),
                                   nl_find(in, IFLA_BRIDGE_VLAN_TUNNEL_VID)->u16v(), f ? f->u16v() : u16(0xffff)});
                }
        return out;
    }
};
// An ifindex of 0 keeps the messages of all devices.
std::vector<link_msg> link_msgs(const std::vector<nl_message>& msgs, int ifindex = 0)
{
    std::vector<link_msg> out;
    for (auto& m : msgs) {
        if (m.h.nlmsg_type != RTM_NEWLINK && m.h.nlmsg_type != RTM_DELLINK)
            continue;
        link_msg l;
        l.type = m.h.nlmsg_type;
        std::memcpy(&l.hdr, m.payload.data(), sizeof l.hdr);
        // The link group also carries ordinary link messages of other families, which would
        // otherwise be counted as bridge notices.
        if (l.hdr.ifi_family != 7 || (ifindex && l.hdr.ifi_index != ifindex))
            continue;
        l.attrs = nl_attrs(m.payload, sizeof(ifinfomsg));
        out.push_back(l);
    }
    return out;
}

// A bridge with p1 as its port and p2 still outside, watched by a monitor socket. The monitor is
// open before p1 joins, so the notices of that join wait in it until a test calls mon.take().
struct link_rig {
    bridge b;
    port_nic p1{1}, p2{2};
    route_socket mon{nl_group_bit(RTNLGRP_LINK)};
    link_rig() { EXPECT_EQ(b.add(p1), 0); }
    std::vector<link_msg> notices(int ifindex = 0) { return link_msgs(mon.take(), ifindex); }
    std::vector<link_msg> dump(u32 filter)
    {
        // A socket of its own keeps the dump's answers apart from the notices waiting in mon.
        route_socket s;
        nl_builder m(RTM_GETLINK, NLM_F_DUMP);
        ifinfomsg ifm{};
        // Family 7 is the bridge family; it selects the bridge form of the dump.
        ifm.ifi_family = 7;
        m.put(&ifm, sizeof ifm);
        m.attr(IFLA_EXT_MASK, &filter, 4);
        s.send(m);
        std::vector<nl_message> all;
        // A dump arrives in several parts, so parts are taken until an empty one shows the end.
        for (;;) {
            auto part = s.take();
            if (part.empty())
                break;
            all.insert(all.end(), part.begin(), part.end());
        }
        return link_msgs(all);
    }
    // Returns a pointer into v, or null when the port has no message. The list must live as long
    // as the result is used.
    const link_msg* of(const std::vector<link_msg>& v, port_nic& p)
    {
        for (auto& l : v)
            if (l.hdr.ifi_index == p.dev->ifindex)
                return &l;
        return nullptr;
    }
    void add_vlan(port_nic& p, u16 vid, u16 flags)
    {
        // Goes straight to nbp_vlan_add, which sends no link notice. The test with the full VLAN
        // list depends on this when it counts exactly one.
        rtnl lock;
        bool changed = false;
        EXPECT_EQ(nbp_vlan_add(b.port(p), vid, flags, &changed, nullptr), 0);
    }
};

TEST(bridge_link_msgs, ports_joining_changing_and_leaving_are_announced)
{
    link_rig r;
    // Drops the notices of p1 joining, so that what follows is about p2.
    r.mon.take();
    EXPECT_EQ(r.b.add(r.p2), 0);
    auto n = r.notices(r.p2.dev->ifindex);
    ASSERT_FALSE(n.empty());
    // The last notice shows the final state, as joining can send more than one. This refers into n
    // and must not be used after n is assigned again below.
    const link_msg& joined = n.back();
    EXPECT_EQ(joined.type, RTM_NEWLINK);
    EXPECT_EQ(joined.hdr.ifi_type, r.p2.dev->type);
    EXPECT_EQ(joined.get(IFLA_MASTER)->u32v(), u32(r.b.dev->ifindex));
    // The name is sent with its terminating zero, so it can be read as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(joined.get(IFLA_IFNAME)->data.data())), "tp2");
    EXPECT_EQ(joined.get(IFLA_MTU)->u32v(), r.p2.dev->mtu);
    EXPECT_EQ(joined.get(IFLA_ADDRESS)->data, port_mac(2));
    EXPECT_EQ(joined.get(IFLA_LINK), nullptr) << "a device that is its own link";
    ASSERT_NE(joined.get(IFLA_PROTINFO), nullptr);
    // The nested flag tells this list of settings from the older form of the attribute, a single
    // state byte.
    EXPECT_TRUE(joined.get(IFLA_PROTINFO)->nested);
    auto pi = joined.protinfo();
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_STATE)->u8v(), BR_STATE_FORWARDING);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_NO)->u16v(), r.b.port(r.p2)->port_no);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_LEARNING)->u8v(), 1);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_MODE)->u8v(), 0);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_MCAST_WAKEUPCALL)->u8v(), 0);
    // The backup port and the backup nexthop appear only when they are set.
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_BACKUP_PORT), nullptr);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_BACKUP_NHID), nullptr);
    // The compressed VLAN list: the default PVID.
    EXPECT_EQ(joined.vlans(), (std::vector<std::pair<u16, u16>>{{0x06, 1}}));
    // Carrier loss disables the port.
    test_nic::set_carrier(r.p2.dev, false);
    sleep_ticks(2 * HZ);  // the link watch runs
    n = r.notices(r.p2.dev->ifindex);
    ASSERT_FALSE(n.empty());
    // protinfo() returns a temporary, so the pointer from nl_find is good only until the end of
    // this statement.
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
    // The message still names the bridge that the port has left.
    EXPECT_EQ(n.back().get(IFLA_MASTER)->u32v(), u32(r.b.dev->ifindex));
}

// The analyser reads the notices of a port joining, going down and
// leaving as well-formed link messages of the bridge family naming the
// port.
TEST(bridge_link_msgs, the_analyser_reads_the_notices_as_link_messages)
{
    link_rig r;
    r.mon.take();
    EXPECT_EQ(r.b.add(r.p2), 0);
    test_nic::set_carrier(r.p2.dev, false);
    sleep_ticks(2 * HZ);
    EXPECT_EQ(r.b.del(r.p2), 0);
    std::vector<testsupport::frame_bytes> frames;
    for (auto& m : r.mon.take()) {
        // The same selection as in link_msgs, but the raw bytes are kept because the analyser
        // needs whole messages.
        if (m.h.nlmsg_type != RTM_NEWLINK && m.h.nlmsg_type != RTM_DELLINK)
            continue;
        ifinfomsg h;
        std::memcpy(&h, m.payload.data(), sizeof h);
        if (h.ifi_family != 7)
            continue;
        // The capture header: link type netlink, protocol 0 (routing).
        testsupport::frame_bytes f(16, 0);
        // Bytes 2 and 3 hold the device type in network order: 0x0338 is 824, the number for
        // netlink.
        f[2] = 0x03;
        f[3] = 0x38;
        // The 16 bytes of the netlink header come first, then the payload.
        f.insert(f.end(), reinterpret_cast<const u8*>(&m.h), reinterpret_cast<const u8*>(&m.h) + 16);
        f.insert(f.end(), m.payload.begin(), m.payload.end());
        frames.push_back(f);
    }
    ASSERT_GE(frames.size(), 3u) << "joined, went down, left";
    // 253 is the capture link type for netlink.
    auto rows = testsupport::tshark_fields(253, frames, {},
                                           {"_ws.malformed", "netlink-route.ifi_family", "netlink-route.ifi_index",
                                            "netlink-route.ifla_ifname", "netlink-route.ifla_mtu"});
    ASSERT_EQ(rows.size(), frames.size());
    for (auto& row : rows) {
        // The first field is filled only when the analyser finds a message malformed.
        EXPECT_EQ(row[0], "");
        EXPECT_EQ(row[1], "7");
        EXPECT_EQ(row[2], std::to_string(r.p2.dev->ifindex));
        EXPECT_EQ(row[3], "tp2");
        EXPECT_EQ(row[4], std::to_string(r.p2.dev->mtu));
    }
}

TEST(bridge_link_msgs, port_settings_are_reported_as_stored)
{
    link_rig r;
    net_bridge_port* p = r.b.port(r.p1);
    {
        rtnl lock;
        // The fields are set behind the message path, so the bridge's lock is taken as well as
        // RTNL.
        spin_bh_guard g(&r.b.br->lock);
        // The message has 16 bits for this cost: 70000 - 65536 = 4464.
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
        // The same call that failed above succeeds now that p2 is a port.
        EXPECT_EQ(nbp_backup_change(p, r.p2.dev), 0);
    }
    auto d = r.dump(0);
    const link_msg* m = r.of(d, r.p1);
    ASSERT_NE(m, nullptr);
    auto pi = m->protinfo();
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_DESIGNATED_COST)->data.size(), 2u);
    EXPECT_EQ(nl_find(pi, IFLA_BRPORT_DESIGNATED_COST)->u16v(), 4464) << "the low 16 bits of 70000";
    // The mode attribute reports the hairpin flag set above.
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
        // A null device clears the backup port.
        EXPECT_EQ(nbp_backup_change(p, nullptr), 0);
    }
}

TEST(bridge_link_msgs, dumps_follow_the_filter_mask)
{
    link_rig r;
    // VIDs 1 (PVID, untagged), 2, 3, 4 and 7.
    for (u16 vid : {2, 3, 4, 7})
        r.add_vlan(r.p1, vid, 0);
    // VIDs 2 to 4 have equal flags and shrink to a begin record (0x08) and an end record (0x10).
    // VID 1 differs in flags and 7 is not adjacent, so both stay single: four records.
    auto c = r.dump(RTEXT_FILTER_BRVLAN_COMPRESSED);
    const link_msg* m = r.of(c, r.p1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->vlans(), (std::vector<std::pair<u16, u16>>{{0x06, 1}, {0x08, 2}, {0x10, 4}, {0x00, 7}}));
    // The full list; with both bits the compressed one.
    auto full = r.dump(RTEXT_FILTER_BRVLAN);
    EXPECT_EQ(r.of(full, r.p1)->vlans(),
              (std::vector<std::pair<u16, u16>>{{0x06, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 7}}));
    // Four records, not five, show that the compressed form wins when both bits are set.
    auto both = r.dump(RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED);
    EXPECT_EQ(r.of(both, r.p1)->vlans().size(), 4u);
    // The bridge answers too when a VLAN bit is asked for: its own list.
    bool bridge_seen = false;
    for (auto& l : full)
        if (l.hdr.ifi_index == r.b.dev->ifindex) {
            bridge_seen = true;
            // The bridge names itself as the master in its own message.
            EXPECT_EQ(l.get(IFLA_MASTER)->u32v(), u32(r.b.dev->ifindex));
            EXPECT_EQ(l.get(IFLA_PROTINFO), nullptr);
            // VIDs 2, 3, 4 and 7 were added to the port only and are not in the bridge's own list.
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
    // 0x92 is 0x80 (the MST states), 0x10 (ring redundancy) and 0x02 (the full VLAN list).
    auto x = r.dump(0x92);
    m = r.of(x, r.p1);
    ASSERT_NE(m, nullptr);
    // Five records are the full list of VIDs 1, 2, 3, 4 and 7.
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
        // The ids of 100 to 102 rise in step with the VIDs, which makes them one range. 110 is
        // apart and stays single.
        EXPECT_EQ(nbp_vlan_tunnel_info_add(p, 100, 5000), 0);
        EXPECT_EQ(nbp_vlan_tunnel_info_add(p, 101, 5001), 0);
        EXPECT_EQ(nbp_vlan_tunnel_info_add(p, 102, 5002), 0);
        EXPECT_EQ(nbp_vlan_tunnel_info_add(p, 110, 6000), 0);
        // A range counts as two records, so there are three. One takes 28 bytes: a 4-byte nest
        // header and three attributes of 8 bytes, for id, VID and flags.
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
        // The bridge argument is null because the notice is about a port.
        br_ifinfo_notify(RTM_NEWLINK, nullptr, r.b.port(r.p1));
    }
    auto n = r.notices(r.p1.dev->ifindex);
    ASSERT_EQ(n.size(), 1u);
    auto v = n[0].vlans();
    // VID 1 from joining and 2 to 4094 from the loop, one record apiece.
    ASSERT_EQ(v.size(), 4094u);
    // A set drops duplicates, so an equal count below means no VID was sent twice in place of
    // another.
    std::set<u16> vids;
    for (auto& [flags, vid] : v)
        vids.insert(vid);
    EXPECT_EQ(vids.size(), 4094u);
    EXPECT_EQ(*vids.rbegin(), 4094);
}


// ---- Set-link and delete-link ----

constexpr int GRP_BRVLAN = 33;

// A set-link or delete-link request of family 7 for a device.
struct link_req {
    // Public so that a test can write parts the helpers do not cover. vlans() and port() return
    // the request itself, so both can be chained into one message.
    nl_builder m;
    link_req(u16 type, int ifindex, u16 flags = 0) : m(type, u16(NLM_F_ACK | flags))
    {
        ifinfomsg ifm{};
        ifm.ifi_family = 7;
        ifm.ifi_index = ifindex;
        m.put(&ifm, sizeof ifm);
    }
    // The family part: VLAN records, then tunnel records (id, vid, flags).
    link_req& vlans(const std::vector<std::pair<u16, u16>>& v,
                    const std::vector<std::tuple<u32, u16, u16>>& tun = {}, int br_flags = -1)
    {
        // The records keep the caller's order, which matters because a range is a begin record
        // followed directly by its end.
        size_t n = m.nest(IFLA_AF_SPEC);
        // 0 would be a flags value to send, so -1 stands for leaving the attribute out.
        if (br_flags >= 0) {
            u16 f = u16(br_flags);
            m.attr(IFLA_BRIDGE_FLAGS, &f, 2);
        }
        for (auto& [flags, vid] : v) {
            bridge_vlan_info vi{flags, vid};
            m.attr(IFLA_BRIDGE_VLAN_INFO, &vi, 4);
        }
        for (auto& [id, vid, flags] : tun) {
            size_t t = m.nest(u16(IFLA_BRIDGE_VLAN_TUNNEL_INFO | NLA_F_NESTED));
            m.attr(IFLA_BRIDGE_VLAN_TUNNEL_ID, &id, 4);
            m.attr(IFLA_BRIDGE_VLAN_TUNNEL_VID, &vid, 2);
            m.attr(IFLA_BRIDGE_VLAN_TUNNEL_FLAGS, &flags, 2);
            m.end(t);
        }
        m.end(n);
        return *this;
    }
    // Port attributes: (type, value, size).
    link_req& port(const std::vector<std::tuple<u16, u32, int>>& attrs)
    {
        // Without the nested flag this attribute would be read as a single state byte.
        size_t n = m.nest(u16(IFLA_PROTINFO | NLA_F_NESTED));
        // Sends the first size bytes of a 32-bit value. On a little-endian machine these are the
        // low ones, so 200 with size 1 or 2 is still 200.
        for (auto& [type, value, size] : attrs)
            m.attr(type, &value, size_t(size));
        m.end(n);
        return *this;
    }
};

// Adds a request socket and lets the monitor hear VLAN notices as well as link notices, so one
// look() can count both.
struct setlink_rig : link_rig {
    route_socket req;
    setlink_rig() { mon.join(GRP_BRVLAN); }
    std::pair<int, std::string> ask(link_req& q) { return req.ask(q.m); }
    bool has_vlan(port_nic& p, u16 vid, u16* flags = nullptr)
    {
        // The flags are written only when the VLAN exists; callers set their variable beforehand.
        net_bridge_vlan* v = br_vlan_find(nbp_vlan_group(b.port(p)), vid);
        if (v && flags)
            *flags = v->flags;
        return v;
    }
    // The VLAN notices (first VID, last VID) and the link notices of the
    // port since the last look.
    std::pair<std::vector<std::pair<u16, u16>>, int> look(port_nic& p)
    {
        // Empties the monitor, so a later call sees only what came after this one. The link
        // notices are counted for the given port alone, the VLAN notices are taken from any
        // device.
        std::vector<std::pair<u16, u16>> vlan_notes;
        int links = 0;
        for (auto& m : mon.take()) {
            if (m.h.nlmsg_type == RTM_NEWVLAN) {
                // The VLAN message starts with a fixed header of 8 bytes.
                for (auto& e : nl_attrs(m.payload, 8)) {
                    auto in = nl_attrs(e.data);
                    // In an entry, attribute 1 holds the flags and first VID, and attribute 2,
                    // when present, the last VID.
                    const nl_attr* info = nl_find(in, 1);
                    if (!info)
                        continue;
                    bridge_vlan_info vi;
                    std::memcpy(&vi, info->data.data(), 4);
                    const nl_attr* range = nl_find(in, 2);
                    // An entry without a range covers one VID and is listed as (vid, vid).
                    vlan_notes.push_back({vi.vid, range ? range->u16v() : vi.vid});
                }
            } else if (m.h.nlmsg_type == RTM_NEWLINK && m.payload.size() >= 16) {
                ifinfomsg h;
                std::memcpy(&h, m.payload.data(), sizeof h);
                // Adds one when both conditions hold.
                links += h.ifi_family == 7 && h.ifi_index == p.dev->ifindex;
            }
        }
        return {vlan_notes, links};
    }
};

using vlan_list = std::vector<std::pair<u16, u16>>;

TEST(bridge_setlink, vlan_ranges_are_added_with_the_begin_flags_and_noticed_once)
{
    setlink_rig r;
    const int p1 = r.p1.dev->ifindex;
    r.mon.take();
    link_req q(RTM_SETLINK, p1);
    // Untagged is given on the begin record alone, yet it has to reach all eleven VIDs.
    q.vlans({{BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_RANGE_BEGIN, 10}, {BRIDGE_VLAN_INFO_RANGE_END, 20}});
    EXPECT_EQ(r.ask(q).first, 0);
    for (u16 vid = 10; vid <= 20; vid++) {
        u16 flags = 0;
        ASSERT_TRUE(r.has_vlan(r.p1, vid, &flags)) << vid;
        EXPECT_TRUE(flags & BRIDGE_VLAN_INFO_UNTAGGED) << vid;
    }
    EXPECT_FALSE(r.has_vlan(r.p1, 21));
    auto [notes, links] = r.look(r.p1);
    // One entry for the whole range, not eleven.
    EXPECT_EQ(notes, (vlan_list{{10, 20}}));
    EXPECT_EQ(links, 1);
    // Malformed lists.
    struct {
        vlan_list v;
        const char* msg;
    } cases[] = {
        {{{BRIDGE_VLAN_INFO_RANGE_BEGIN, 30}, {0, 31}}, "bridge: Vlan range end flag is missing"},
        {{{BRIDGE_VLAN_INFO_RANGE_BEGIN, 30}, {BRIDGE_VLAN_INFO_RANGE_END, 30}},
         "bridge: End vlan id is less than or equal to start vlan id"},
        {{{BRIDGE_VLAN_INFO_RANGE_BEGIN | BRIDGE_VLAN_INFO_PVID, 30}, {BRIDGE_VLAN_INFO_RANGE_END, 31}},
         "bridge: Pvid isn't allowed in a range"},
        {{{0, 4095}}, "bridge: Vlan id is invalid"},
        {{{0, 0}}, "bridge: Vlan id is invalid"},
    };
    // In turn: a begin followed by a plain record, an end equal to its start, a PVID over two VIDs
    // though a port has just one, and VIDs on both sides of the valid 1 to 4094. The error text is
    // compared too, since the code is the same for all five.
    for (auto& c : cases) {
        link_req bad(RTM_SETLINK, p1);
        bad.vlans(c.v);
        EXPECT_EQ(r.ask(bad), (std::pair<int, std::string>{-EINVAL, c.msg}));
    }
    // VID 30 began three of the refused ranges, and none of them left it behind.
    EXPECT_FALSE(r.has_vlan(r.p1, 30));
    EXPECT_EQ(r.look(r.p1).second, 0) << "nothing changed, nothing announced";
    // Deleting a VLAN the port lacks succeeds quietly; one it has is
    // announced.
    link_req d1(RTM_DELLINK, p1);
    d1.vlans({{0, 99}});
    EXPECT_EQ(r.ask(d1).first, 0);
    EXPECT_EQ(r.look(r.p1).second, 0);
    link_req d2(RTM_DELLINK, p1);
    // 15 lies inside the range added above and can be removed by itself.
    d2.vlans({{0, 15}});
    EXPECT_EQ(r.ask(d2).first, 0);
    EXPECT_FALSE(r.has_vlan(r.p1, 15));
    EXPECT_EQ(r.look(r.p1).second, 1);
    // The unbuilt parts are refused.
    link_req mrp(RTM_SETLINK, p1);
    {
        // Built by hand because vlans() writes no ring attribute.
        size_t n = mrp.m.nest(IFLA_AF_SPEC);
        u32 z = 0;
        mrp.m.attr(IFLA_BRIDGE_MRP, &z, 4);
        mrp.m.end(n);
    }
    EXPECT_EQ(r.ask(mrp).first, -EOPNOTSUPP);
    // The bridge's own VLANs through its own operations.
    link_req self(RTM_SETLINK, r.b.dev->ifindex);
    // The self flag sends the request to the bridge's own operations; without it the request would
    // go to a master, which the bridge does not have.
    self.vlans({{0, 40}}, {}, BRIDGE_FLAGS_SELF);
    EXPECT_EQ(r.ask(self).first, 0);
    net_bridge_vlan* bv = br_vlan_find(br_vlan_group(r.b.br), 40);
    ASSERT_NE(bv, nullptr);
    // The flag marks a VLAN the bridge itself belongs to, as opposed to an entry held only on
    // behalf of its ports.
    EXPECT_TRUE(bv->flags & BRIDGE_VLAN_INFO_BRENTRY);
}

TEST(bridge_setlink, tunnel_ranges_need_matching_ids)
{
    setlink_rig r;
    const int p1 = r.p1.dev->ifindex;
    link_req on(RTM_SETLINK, p1);
    // The tunnel flag and the VLANs 100 to 102 go in one message; the mappings below need both.
    on.port({{IFLA_BRPORT_VLAN_TUNNEL, 1, 1}})
        .vlans({{BRIDGE_VLAN_INFO_RANGE_BEGIN, 100}, {BRIDGE_VLAN_INFO_RANGE_END, 102}});
    EXPECT_EQ(r.ask(on).first, 0);
    EXPECT_TRUE(r.b.port(r.p1)->flags & BR_VLAN_TUNNEL);
    r.mon.take();
    link_req bad(RTM_SETLINK, p1);
    // The VIDs span two steps and the ids three, so they cannot be paired one to one.
    bad.vlans({}, {{5000, 100, BRIDGE_VLAN_INFO_RANGE_BEGIN}, {5003, 102, BRIDGE_VLAN_INFO_RANGE_END}});
    EXPECT_EQ(r.ask(bad).first, -EINVAL) << "102 - 100 is not 5003 - 5000";
    link_req high(RTM_SETLINK, p1);
    high.vlans({}, {{5000, 4095, 0}});
    EXPECT_EQ(r.ask(high).first, -ERANGE);
    link_req good(RTM_SETLINK, p1);
    good.vlans({}, {{5000, 100, BRIDGE_VLAN_INFO_RANGE_BEGIN}, {5002, 102, BRIDGE_VLAN_INFO_RANGE_END}});
    EXPECT_EQ(r.ask(good).first, 0);
    // The two refused requests since the monitor was emptied added no notice; the single one is
    // from the good request.
    auto [notes, links] = r.look(r.p1);
    EXPECT_EQ(notes, (vlan_list{{100, 102}}));
    EXPECT_EQ(links, 1);
    auto d = r.dump(RTEXT_FILTER_BRVLAN_COMPRESSED);
    EXPECT_EQ(r.of(d, r.p1)->tunnels(), (std::vector<std::tuple<u32, u16, u16>>{
                                            {5000, 100, BRIDGE_VLAN_INFO_RANGE_BEGIN},
                                            {5002, 102, BRIDGE_VLAN_INFO_RANGE_END}}));
    // A single mapping deleted.
    link_req del(RTM_DELLINK, p1);
    del.vlans({}, {{5001, 101, 0}});
    EXPECT_EQ(r.ask(del).first, 0);
    d = r.dump(RTEXT_FILTER_BRVLAN_COMPRESSED);
    // With 101 gone, 100 and 102 are no longer neighbours and are listed as two single records.
    // Before, the two records were the begin and end of one range.
    EXPECT_EQ(r.of(d, r.p1)->tunnels().size(), 2u);
    // A tunnel record on a port without the tunnel flag.
    link_req off(RTM_SETLINK, p1);
    off.port({{IFLA_BRPORT_VLAN_TUNNEL, 0, 1}});
    EXPECT_EQ(r.ask(off).first, 0);
    // The dump's list is a temporary, but it lives to the end of the statement, so the pointer
    // that of() returns into it still holds here.
    EXPECT_EQ(r.of(r.dump(RTEXT_FILTER_BRVLAN_COMPRESSED), r.p1)->tunnels().size(), 0u) << "flushed";
    link_req none(RTM_SETLINK, p1);
    none.vlans({}, {{5000, 100, 0}});
    // The same mapping was accepted while the flag was set.
    EXPECT_EQ(r.ask(none).first, -EINVAL);
}

TEST(bridge_setlink, port_attributes_are_applied_in_order_and_checked)
{
    setlink_rig r;
    const int p1 = r.p1.dev->ifindex;
    net_bridge_port* p = r.b.port(r.p1);
    link_req q(RTM_SETLINK, p1);
    // The entries are type, value and size in bytes; the sizes differ because the attributes do.
    q.port({{IFLA_BRPORT_MODE, 1, 1}, {IFLA_BRPORT_COST, 200, 4}, {IFLA_BRPORT_PRIORITY, 5, 2},
            {IFLA_BRPORT_GROUP_FWD_MASK, 0x4, 2}, {IFLA_BRPORT_MCAST_MAX_GROUPS, 9, 4}});
    r.mon.take();
    EXPECT_EQ(r.ask(q).first, 0);
    EXPECT_TRUE(p->flags & BR_HAIRPIN_MODE);
    EXPECT_EQ(p->path_cost, 200u);
    EXPECT_EQ(p->priority, 5);
    EXPECT_EQ(p->group_fwd_mask, 0x4);
    EXPECT_EQ(br_multicast_ngroups_get_max(&p->multicast_ctx), 9u);
    auto n = r.notices(p1);
    // Five settings in one request make one notice.
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(nl_find(n[0].protinfo(), IFLA_BRPORT_COST)->u32v(), 200u);
    // Refusals.
    link_req mask(RTM_SETLINK, p1);
    // A port refuses bit 1 but took 0x4 above, a bit the bridge's own mask does not allow.
    mask.port({{IFLA_BRPORT_GROUP_FWD_MASK, 0x2, 2}});
    EXPECT_EQ(r.ask(mask).first, -EINVAL);
    link_req backup(RTM_SETLINK, p1);
    // No device has this index.
    backup.port({{IFLA_BRPORT_BACKUP_PORT, 99999, 4}});
    EXPECT_EQ(r.ask(backup).first, -ENOENT);
    link_req ngroups(RTM_SETLINK, p1);
    // The number of groups joined is a count kept by the bridge; it can be read but not set.
    ngroups.port({{IFLA_BRPORT_MCAST_N_GROUPS, 1, 4}});
    EXPECT_EQ(r.ask(ngroups).first, -EINVAL);
    link_req cnt(RTM_SETLINK, p1);
    cnt.port({{IFLA_BRPORT_MCAST_EHT_HOSTS_CNT, 1, 4}});
    EXPECT_EQ(r.ask(cnt).first, -EINVAL) << "validated strictly from 38 on";
    EXPECT_EQ(r.notices(p1).size(), 0u) << "failures are not announced";
    // MAB without a locked port: nothing of the message stays.
    link_req mab(RTM_SETLINK, p1);
    mab.port({{IFLA_BRPORT_MODE, 0, 1}, {IFLA_BRPORT_MAB, 1, 1}});
    EXPECT_EQ(r.ask(mab), (std::pair<int, std::string>{
                              -EINVAL, "Bridge port must be locked and have learning enabled when MAB is enabled"}));
    // The hairpin mode from the first request is still on, so the mode 0 that came before MAB in
    // this message was taken back.
    EXPECT_TRUE(p->flags & BR_HAIRPIN_MODE);
    EXPECT_FALSE(p->flags & BR_PORT_MAB);
    // Locked with MAB; clearing MAB flushes only the locked entries.
    link_req lock_mab(RTM_SETLINK, p1);
    // Both go in one message: the rule is checked against the flags that result, and learning is
    // already on.
    lock_mab.port({{IFLA_BRPORT_LOCKED, 1, 1}, {IFLA_BRPORT_MAB, 1, 1}});
    EXPECT_EQ(r.ask(lock_mab).first, 0);
    const u8 locked_mac[6] = {0x02, 0, 0, 0, 0, 0x51}, plain_mac[6] = {0x02, 0, 0, 0, 0, 0x52};
    {
        rtnl lock;
        // The two entries differ, apart from the address, only in the fifth argument, which marks
        // the first one as locked.
        EXPECT_EQ(br_fdb_external_learn_add(r.b.br, p, locked_mac, 1, true, false), 0);
        EXPECT_EQ(br_fdb_external_learn_add(r.b.br, p, plain_mac, 1, false, false), 0);
    }
    link_req mab_off(RTM_SETLINK, p1);
    mab_off.port({{IFLA_BRPORT_MAB, 0, 1}});
    EXPECT_EQ(r.ask(mab_off).first, 0);
    {
        // The lookup walks entries under RCU, so the results are compared inside the read section.
        rcu_read_guard g;
        EXPECT_EQ(br_fdb_find_rcu(r.b.br, locked_mac, 1), nullptr);
        EXPECT_NE(br_fdb_find_rcu(r.b.br, plain_mac, 1), nullptr);
    }
    // States (as a user-space STP sets them): a plain byte, the carrier
    // rule, and the bridge's own STP.
    {
        rtnl lock;
        r.b.br->stp_enabled = BR_USER_STP;
    }
    link_req plain(RTM_SETLINK, p1);
    u8 st = BR_STATE_BLOCKING;
    // The older form of the attribute: one state byte with no nested flag.
    plain.m.attr(IFLA_PROTINFO, &st, 1);
    EXPECT_EQ(r.ask(plain).first, 0);
    EXPECT_EQ(p->state, BR_STATE_BLOCKING);
    link_req badst(RTM_SETLINK, p1);
    // The states end at 4 (blocking), so 5 is the first invalid value.
    badst.port({{IFLA_BRPORT_STATE, 5, 1}});
    EXPECT_EQ(r.ask(badst).first, -EINVAL);
    test_nic::set_carrier(r.p1.dev, false);
    // The link watch handles the change of carrier later, so the test waits before relying on it.
    sleep_ticks(2 * HZ);
    link_req fwd(RTM_SETLINK, p1);
    fwd.port({{IFLA_BRPORT_STATE, BR_STATE_FORWARDING, 1}});
    // Without a carrier a port can only be set to disabled, as the next request shows.
    EXPECT_EQ(r.ask(fwd).first, -ENETDOWN);
    link_req dis(RTM_SETLINK, p1);
    dis.port({{IFLA_BRPORT_STATE, BR_STATE_DISABLED, 1}});
    EXPECT_EQ(r.ask(dis).first, 0);
    test_nic::set_carrier(r.p1.dev, true);
    sleep_ticks(2 * HZ);
    {
        rtnl lock;
        r.b.br->stp_enabled = BR_KERNEL_STP;
    }
    // The same request as before, refused for another reason: the bridge now runs the spanning
    // tree itself and port states are not for user space to set.
    EXPECT_EQ(r.ask(fwd).first, -EBUSY);
    {
        rtnl lock;
        r.b.br->stp_enabled = BR_USER_STP;
    }
    EXPECT_EQ(r.ask(fwd).first, 0);
    EXPECT_EQ(p->state, BR_STATE_FORWARDING);
    // Declared after the rig, so the lock is released before the rig is taken apart.
    rtnl lock;
    r.b.br->stp_enabled = BR_NO_STP;
}

TEST(bridge_setlink, delete_link_needs_a_bridge_or_a_port)
{
    setlink_rig r;
    // These messages are not sent: their bytes are handed straight to br_dellink and br_setlink,
    // which is why RTNL is taken here by hand.
    nl_builder empty(RTM_DELLINK, 0);
    ifinfomsg ifm{};
    ifm.ifi_family = 7;
    empty.put(&ifm, sizeof ifm);
    rtnl lock;
    // Without a family part or port settings there is nothing to delete, and that counts as
    // success.
    EXPECT_EQ(br_dellink(r.b.dev, reinterpret_cast<nlmsghdr*>(empty.b.data()), 0), 0);
    nl_builder withspec(RTM_DELLINK, 0);
    withspec.put(&ifm, sizeof ifm);
    size_t n = withspec.nest(IFLA_AF_SPEC);
    bridge_vlan_info vi{0, 10};
    withspec.attr(IFLA_BRIDGE_VLAN_INFO, &vi, 4);
    withspec.end(n);
    // p2 was never added, so it is neither a bridge nor a port, and a valid VLAN record does not
    // help.
    EXPECT_EQ(br_dellink(r.p2.dev, reinterpret_cast<nlmsghdr*>(withspec.b.data()), 0), -EINVAL);
    EXPECT_EQ(br_setlink(r.p2.dev, reinterpret_cast<nlmsghdr*>(withspec.b.data()), 0, nullptr), -EINVAL);
}

}  // namespace
}  // namespace brtest
