// Link statistics messages: get, dump and the offloaded layer-3 switch on
// test NICs, and a bridge's kind statistics too long for one message.
#include <set>

#include "br_private.h"
#include "rtnl_fixture.h"
#include "support/console_capture.h"

namespace rtnltest {
namespace {

// Requests carry a fixed statistics header with a device index and a filter mask, and replies are
// read by stepping over the same header and walking the nested attributes behind it. Bit n of the
// mask asks for attribute n + 1, so 0x1 selects the plain counters and 0x8 the offload statistics.
// The tests cover refused requests, single answers, dumps over several messages, and the layer-3
// switch with its announcements. Those that build a bridge or replace driver hooks undo it before
// the fixture tears the NICs down.
msg_builder stats_req(u16 type, u16 flags, int ifindex, u32 mask, u8 family = 0)
{
    msg_builder m(type, u16(NLM_F_REQUEST | flags), 3);
    if_stats_msg h{};
    h.family = family;
    h.ifindex = u32(ifindex);
    h.filter_mask = mask;
    m.raw(&h, sizeof(h));
    return m;
}

std::vector<attr_view> stats_attrs(const nl_msg& m)
{
    // The payload must hold at least the whole header, because the subtraction is unsigned.
    return attrs(m.payload.data() + sizeof(if_stats_msg), m.payload.size() - sizeof(if_stats_msg));
}

// A nested filters attribute holding one filter.
std::vector<u8> filters(u16 type, u32 value)
{
    // Four bytes of header and four of value. The type names the statistics attribute being
    // filtered, and the value is a bit mask of the attributes wanted inside it.
    std::vector<u8> n(8);
    u16 h[2] = {8, type};
    std::memcpy(n.data(), h, 4);
    std::memcpy(n.data() + 4, &value, 4);
    return n;
}

class Stats : public RtnlTest {};

TEST_F(Stats, RequestChecks)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    auto f4 = filters(IFLA_STATS_LINK_OFFLOAD_XSTATS, 2);
    // One request that must be refused, with the exact error and extended message; an empty msg
    // means that none is sent.
    struct refusal {
        const char* what;
        msg_builder m;
        bool strict;
        int error;
        const char* msg;
    };
    // Not const, because ask takes its builder by non-const reference. In the strict row 0x40 is
    // bit 6, which would be attribute 7. In the filter row the mask asks for attribute 1 while the
    // filter is for the offload attribute, bit 0x8.
    refusal cases[] = {
        {"no mask", stats_req(RTM_GETSTATS, NLM_F_ACK, dev->ifindex, 0), false, -EINVAL,
         "Filter mask must be set for stats get"},
        {"mask past the attributes, strictly", stats_req(RTM_GETSTATS, NLM_F_ACK, dev->ifindex, 0x40), true,
         -EINVAL, "Invalid stats requested through filter mask"},
        {"a filter for an attribute not asked for",
         stats_req(RTM_GETSTATS, NLM_F_ACK, dev->ifindex, 0x1)
             .attr(IFLA_STATS_GETSET_FILTERS | NLA_F_NESTED, f4.data(), f4.size()),
         false, -EINVAL, "Filtered attribute not enabled in filter_mask"},
        {"no index", stats_req(RTM_GETSTATS, NLM_F_ACK, 0, 0x1), false, -EINVAL, ""},
        {"no such device", stats_req(RTM_GETSTATS, NLM_F_ACK, 99999, 0x1), false, -ENODEV, ""},
        {"dump without a mask", stats_req(RTM_GETSTATS, NLM_F_DUMP, 0, 0), false, -EINVAL,
         "Filter mask must be set for stats dump"},
        {"set with a family", stats_req(RTM_SETSTATS, NLM_F_ACK, dev->ifindex, 0, 2), false, -EINVAL,
         "Address family should be AF_UNSPEC"},
        {"set with a mask", stats_req(RTM_SETSTATS, NLM_F_ACK, dev->ifindex, 1), false, -EINVAL,
         "Filter mask must be 0 for stats set"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written for every case because they share one socket and the option would otherwise
        // carry over.
        ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, c.strict ? 1 : 0), 0);
        // The dump row does not ask for an acknowledgement; ask also reads an error from a dump's
        // closing message.
        ack a = ask(fd, c.m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
}

TEST_F(Stats, GetAndDumpCounters)
{
    net_device* dev = add_nic();
    add_nic();
    // Planted directly in the device, to be found again in the 64-bit record.
    dev->stats.rx_packets = 7;
    dev->stats.tx_bytes = 1234;
    int fd = route_socket();
    msg_builder get = stats_req(RTM_GETSTATS, 0, dev->ifindex, 0x1);
    auto r = request(fd, get);
    // The request asks for no acknowledgement, so the answer is the only message.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.nlmsg_type, RTM_NEWSTATS);
    if_stats_msg h;
    std::memcpy(&h, r[0].payload.data(), sizeof(h));
    EXPECT_EQ(h.ifindex, u32(dev->ifindex));
    EXPECT_EQ(h.filter_mask, 1u);
    auto v = stats_attrs(r[0]);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].type, IFLA_STATS_LINK_64);
    // 200 bytes are 25 counters of 64 bits.
    ASSERT_EQ(v[0].data.size(), 200u);
    rtnl_link_stats64 s;
    std::memcpy(&s, v[0].data.data(), sizeof(s));
    EXPECT_EQ(s.rx_packets, 7u);
    EXPECT_EQ(s.tx_bytes, 1234u);

    // Every device, one 200-byte attribute each; the kind statistics of
    // devices without a kind are empty messages.
    for (u32 mask : {0x1u, 0x2u}) {
        SCOPED_TRACE(mask);
        msg_builder dump = stats_req(RTM_GETSTATS, NLM_F_DUMP, 0, mask);
        // Collects the answered indexes, since a dump may also list devices the test did not make.
        std::set<int> seen;
        for (auto& m : request(fd, dump)) {
            if (m.h.nlmsg_type != RTM_NEWSTATS)
                continue;
            EXPECT_EQ(m.h.nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
            std::memcpy(&h, m.payload.data(), sizeof(h));
            seen.insert(int(h.ifindex));
            auto a = stats_attrs(m);
            if (mask == 1) {
                ASSERT_EQ(a.size(), 1u);
                EXPECT_EQ(a[0].data.size(), 200u);
            } else {
                // A device with nothing to report still gets a message holding only the header.
                EXPECT_TRUE(a.empty());
            }
        }
        // Only the test's own NICs are required to appear.
        for (net_device* d : nics)
            EXPECT_EQ(seen.count(d->ifindex), 1u) << d->name;
    }
}

TEST_F(Stats, OffloadedL3SwitchAndItsNotification)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    int listener = route_socket();
    // The statistics group is joined by its number through a socket option, not by a bit mask at
    // bind time.
    ASSERT_EQ(setopt(listener, NETLINK_ADD_MEMBERSHIP, RTNLGRP_STATS), 0);
    u8 on = 1;
    msg_builder enable = stats_req(RTM_SETSTATS, NLM_F_ACK, dev->ifindex, 0);
    enable.attr(IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, &on, 1);
    EXPECT_EQ(ask(fd, enable).error, 0);
    auto notes = drain(listener);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].h.nlmsg_type, RTM_NEWSTATS);
    // The path down is offload statistics, then the info nest, then the entry numbered 3 for layer
    // 3, then its request byte, which repeats the value just set.
    auto off = find_attr(stats_attrs(notes[0]), IFLA_STATS_LINK_OFFLOAD_XSTATS);
    ASSERT_TRUE(off);
    auto info = find_attr(attrs(off->data.data(), off->data.size()), IFLA_OFFLOAD_XSTATS_HW_S_INFO);
    ASSERT_TRUE(info);
    auto l3 = find_attr(attrs(info->data.data(), info->data.size()), 3);
    ASSERT_TRUE(l3);
    auto req = find_attr(attrs(l3->data.data(), l3->data.size()), IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->data, std::vector<u8>{1});
    // Again: success without a notification.
    EXPECT_EQ(ask(fd, enable).error, 0);
    // Only a change of state is announced, so a repeated enable must stay silent.
    EXPECT_TRUE(drain(listener).empty());

    // Enabled, the offload attribute carries the layer-3 counters.
    msg_builder get = stats_req(RTM_GETSTATS, 0, dev->ifindex, 0x8);
    auto r = request(fd, get);
    ASSERT_EQ(r.size(), 1u);
    off = find_attr(stats_attrs(r[0]), IFLA_STATS_LINK_OFFLOAD_XSTATS);
    ASSERT_TRUE(off);
    auto inner = attrs(off->data.data(), off->data.size());
    EXPECT_EQ(find_attr(inner, IFLA_OFFLOAD_XSTATS_CPU_HIT), nullptr);  // the NIC has none
    ASSERT_NE(find_attr(inner, IFLA_OFFLOAD_XSTATS_L3_STATS), nullptr);
    // 72 bytes are nine 64-bit counters.
    EXPECT_EQ(find_attr(inner, IFLA_OFFLOAD_XSTATS_L3_STATS)->data.size(), 72u);

    u8 zero = 0;
    msg_builder disable = stats_req(RTM_SETSTATS, NLM_F_ACK, dev->ifindex, 0);
    disable.attr(IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, &zero, 1);
    EXPECT_EQ(ask(fd, disable).error, 0);
    EXPECT_EQ(drain(listener).size(), 1u);
    // Disabled and without CPU-hit counters: nothing to put, no nest.
    msg_builder only_l3 = stats_req(RTM_GETSTATS, 0, dev->ifindex, 0x8);
    // 0x5 selects the CPU-hit and layer-3 counters, bits 0 and 2, and leaves out the info nest
    // between them, so that the answer can come out empty.
    auto f = filters(IFLA_STATS_LINK_OFFLOAD_XSTATS, 0x5);
    only_l3.attr(IFLA_STATS_GETSET_FILTERS | NLA_F_NESTED, f.data(), f.size());
    r = request(fd, only_l3);
    ASSERT_EQ(r.size(), 1u);
    // The message itself is still sent, with the header alone.
    EXPECT_TRUE(stats_attrs(r[0]).empty());
}

// The VLAN IDs of the bridge statistics blocks in a message's kind (attr 2)
// or slave kind (attr 3) statistics.
std::vector<u16> xstats_vids(const nl_msg& m, u16 attr)
{
    // Walks three levels: the kind attribute, the bridge blocks in it and the VLAN records in
    // those. A message without the attribute gives an empty list. Record order is kept, so the
    // parts of a dump can be joined.
    std::vector<u16> vids;
    auto top = find_attr(stats_attrs(m), attr);
    if (!top)
        return vids;
    for (auto& block : attrs(top->data.data(), top->data.size()))
        if (block.type == LINK_XSTATS_TYPE_BRIDGE)
            for (auto& rec : attrs(block.data.data(), block.data.size()))
                if (rec.type == BRIDGE_XSTATS_VLAN) {
                    bridge_vlan_xstats x;
                    // Copied out, so the record is not read through a cast pointer into the byte
                    // buffer.
                    std::memcpy(&x, rec.data.data(), sizeof x);
                    vids.push_back(x.vid);
                }
    return vids;
}

TEST_F(Stats, KindStatisticsPastOneAttributeAreRefusedToAGetAndDumpedWhole)
{
    // 1600 VLANs take 70,400 bytes of records in a bridge's and its port's
    // statistics blocks: more than an attribute's 16-bit length holds. A
    // get has one message for them and is refused with -EMSGSIZE (without
    // a warning: the buffer was not short); a dump carries them on in its
    // next messages.
    test_nic::options o;
    o.name = "sport0";
    net_device* port = test_nic::alloc(o);
    ASSERT_NE(port, nullptr);
    // The NIC is made by hand here because add_nic offers no way to set an address before
    // registration.
    const u8 mac[6] = {0x02, 0x53, 0, 0, 0, 1};
    eth_hw_addr_set(port, mac);
    dev_net_set(port, current->nsproxy->net_ns);
    ASSERT_EQ(register_netdev(port), 0);
    // From here TearDown unregisters and frees the port.
    nics.push_back(port);
    struct net* net = current->nsproxy->net_ns;
    // Creating the bridge, looking it up and adding the port happen under one hold of the lock.
    rtnl_lock();
    ASSERT_EQ(br_add_bridge(net, "sbr0"), 0);
    net_device* br_dev = __dev_get_by_name(net, "sbr0");
    auto* br = static_cast<net_bridge*>(netdev_priv(br_dev));
    EXPECT_EQ(br_add_if(br, port, nullptr), 0);
    rtnl_unlock();
    // Adds an inclusive range of VLANs to the port and to the bridge itself, so that both
    // statistics blocks grow alike. The ranges start at 2 because VLAN 1 is already there by
    // default: 2 to 1400 gives 1400 records in all.
    auto add_vlans = [&](u16 from, u16 to) {
        rtnl_lock();
        bool changed;
        for (u16 vid = from; vid <= to; vid++) {
            EXPECT_EQ(nbp_vlan_add(br_port_get_rtnl(port), vid, 0, &changed, nullptr), 0);
            EXPECT_EQ(br_vlan_add(br, vid, BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr), 0);
        }
        rtnl_unlock();
    };
    int fd = route_socket();
    // A device, the mask to ask with and the attribute in which its VLAN records are expected. The
    // last case asks for the port's block along with four other attributes, which must neither
    // hide it nor change the outcome.
    struct ask_case {
        net_device* dev;
        u32 mask;
        u16 attr;
    };
    const ask_case cases[] = {
        {br_dev, 0x2, IFLA_STATS_LINK_XSTATS},
        {port, 0x4, IFLA_STATS_LINK_XSTATS_SLAVE},
        {port, 0x1f, IFLA_STATS_LINK_XSTATS_SLAVE},
    };
    // Below the limit a get answers with every record.
    add_vlans(2, 1400);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dev->name << " mask " << c.mask);
        msg_builder get = stats_req(RTM_GETSTATS, 0, c.dev->ifindex, c.mask);
        auto r = request(fd, get);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].h.nlmsg_type, RTM_NEWSTATS);
        // At 44 bytes a record, 1400 records take 61,600 bytes, still below the 65,535 an
        // attribute can state.
        EXPECT_EQ(xstats_vids(r[0], c.attr).size(), 1400u);
    }
    // The next 200 VLANs bring the records to 1600 x 44 = 70,400 bytes, past that limit.
    add_vlans(1401, 1600);
    {
        // Only warnings printed within this block are counted.
        test_support::console_capture cap;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.dev->name << " mask " << c.mask);
            msg_builder get = stats_req(RTM_GETSTATS, NLM_F_ACK, c.dev->ifindex, c.mask);
            EXPECT_EQ(ask(fd, get).error, -EMSGSIZE);
        }
        EXPECT_EQ(cap.warnings(), 0u);
        // The other attributes of the same devices are still answered.
        msg_builder get = stats_req(RTM_GETSTATS, 0, port->ifindex, 0x1);
        auto r = request(fd, get);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].h.nlmsg_type, RTM_NEWSTATS);
    }
    // A dump sends both blocks whole over several messages, each record once.
    for (const auto& c : {cases[0], cases[1]}) {
        SCOPED_TRACE(c.dev->name);
        msg_builder dump = stats_req(RTM_GETSTATS, NLM_F_DUMP, 0, c.mask);
        std::vector<u16> vids;
        for (auto& m : request(fd, dump)) {
            if (m.h.nlmsg_type != RTM_NEWSTATS)
                continue;
            if_stats_msg h;
            std::memcpy(&h, m.payload.data(), sizeof(h));
            // A dump covers every device, so messages about others are skipped.
            if (int(h.ifindex) != c.dev->ifindex)
                continue;
            // One device may fill several messages, and their parts are joined in order of
            // arrival.
            auto part = xstats_vids(m, c.attr);
            vids.insert(vids.end(), part.begin(), part.end());
        }
        ASSERT_EQ(vids.size(), 1600u);
        // Entry i must be VLAN i + 1, from 1 up to 1600, which rules out gaps, repeats and
        // reordering where a message ends.
        for (size_t i = 0; i < vids.size(); i++)
            EXPECT_EQ(vids[i], u16(i + 1));
    }
    rtnl_lock();
    // The bridge goes before TearDown unregisters its port.
    br_del_bridge(net, "sbr0");
    rtnl_unlock();
}

// CPU-hit counters of a NIC whose driver claims them; the answer the driver
// gives comes from the test.
int cpu_hit_answer = 0;
// Claims CPU-hit counters and no other kind.
bool has_cpu_hit(const net_device*, int attr_id) { return attr_id == IFLA_OFFLOAD_XSTATS_CPU_HIT; }
int get_cpu_hit(int, const net_device*, void* data)
{
    // On an error the caller's buffer is left untouched.
    if (cpu_hit_answer)
        return cpu_hit_answer;
    rtnl_link_stats64 s{};
    // A recognisable value that the test looks for in the reply.
    s.rx_packets = 41;
    std::memcpy(data, &s, sizeof(s));
    return 0;
}

TEST_F(Stats, CpuHitCountersTheDriverTurnsOutNotToHaveLeaveNoAttribute)
{
    net_device* dev = add_nic();
    // A static copy of the NIC's own table keeps its other hooks working, and it stays valid as
    // long as the device points to it.
    static net_device_ops ops = *dev->netdev_ops;
    ops.ndo_has_offload_stats = has_cpu_hit;
    ops.ndo_get_offload_stats = get_cpu_hit;
    const net_device_ops* own = dev->netdev_ops;
    dev->netdev_ops = &ops;
    rtnl_lock();
    // Layer-3 statistics are enabled so that something must follow the CPU-hit counters in both
    // rounds.
    ASSERT_EQ(netdev_offload_xstats_enable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr), 0);
    rtnl_unlock();
    int fd = route_socket();
    struct answer {
        int driver;
        bool cpu_hit;
    };
    // With -ENODATA the first hook has promised counters that the second does not deliver; the
    // attribute must then be absent while the request as a whole still succeeds.
    for (const answer& a : {answer{0, true}, answer{-ENODATA, false}}) {
        SCOPED_TRACE(a.driver);
        cpu_hit_answer = a.driver;
        msg_builder get = stats_req(RTM_GETSTATS, 0, dev->ifindex, 0x8);
        auto r = request(fd, get);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].h.nlmsg_type, RTM_NEWSTATS);
        auto off = find_attr(stats_attrs(r[0]), IFLA_STATS_LINK_OFFLOAD_XSTATS);
        ASSERT_TRUE(off);
        auto inner = attrs(off->data.data(), off->data.size());
        auto hit = find_attr(inner, IFLA_OFFLOAD_XSTATS_CPU_HIT);
        EXPECT_EQ(hit != nullptr, a.cpu_hit);
        if (hit) {
            ASSERT_EQ(hit->data.size(), 200u);
            rtnl_link_stats64 s;
            std::memcpy(&s, hit->data.data(), sizeof(s));
            EXPECT_EQ(s.rx_packets, 41u);
        }
        // The layer-3 counters follow either way.
        EXPECT_NE(find_attr(inner, IFLA_OFFLOAD_XSTATS_L3_STATS), nullptr);
        EXPECT_NE(find_attr(inner, IFLA_OFFLOAD_XSTATS_HW_S_INFO), nullptr);
    }
    rtnl_lock();
    EXPECT_EQ(netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3), 0);
    rtnl_unlock();
    // The NIC gets its own table back before TearDown unregisters it.
    dev->netdev_ops = own;
}

}  // namespace
}  // namespace rtnltest
