// Link statistics messages: get, dump and the offloaded layer-3 switch on
// test NICs.
#include <set>

#include "rtnl_fixture.h"

namespace rtnltest {
namespace {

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
    return attrs(m.payload.data() + sizeof(if_stats_msg), m.payload.size() - sizeof(if_stats_msg));
}

// A nested filters attribute holding one filter.
std::vector<u8> filters(u16 type, u32 value)
{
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
    struct refusal {
        const char* what;
        msg_builder m;
        bool strict;
        int error;
        const char* msg;
    };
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
        ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, c.strict ? 1 : 0), 0);
        ack a = ask(fd, c.m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
}

TEST_F(Stats, GetAndDumpCounters)
{
    net_device* dev = add_nic();
    add_nic();
    dev->stats.rx_packets = 7;
    dev->stats.tx_bytes = 1234;
    int fd = route_socket();
    msg_builder get = stats_req(RTM_GETSTATS, 0, dev->ifindex, 0x1);
    auto r = request(fd, get);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.nlmsg_type, RTM_NEWSTATS);
    if_stats_msg h;
    std::memcpy(&h, r[0].payload.data(), sizeof(h));
    EXPECT_EQ(h.ifindex, u32(dev->ifindex));
    EXPECT_EQ(h.filter_mask, 1u);
    auto v = stats_attrs(r[0]);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].type, IFLA_STATS_LINK_64);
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
                EXPECT_TRUE(a.empty());
            }
        }
        for (net_device* d : nics)
            EXPECT_EQ(seen.count(d->ifindex), 1u) << d->name;
    }
}

TEST_F(Stats, OffloadedL3SwitchAndItsNotification)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    int listener = route_socket();
    ASSERT_EQ(setopt(listener, NETLINK_ADD_MEMBERSHIP, RTNLGRP_STATS), 0);
    u8 on = 1;
    msg_builder enable = stats_req(RTM_SETSTATS, NLM_F_ACK, dev->ifindex, 0);
    enable.attr(IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, &on, 1);
    EXPECT_EQ(ask(fd, enable).error, 0);
    auto notes = drain(listener);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].h.nlmsg_type, RTM_NEWSTATS);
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
    EXPECT_EQ(find_attr(inner, IFLA_OFFLOAD_XSTATS_L3_STATS)->data.size(), 72u);

    u8 zero = 0;
    msg_builder disable = stats_req(RTM_SETSTATS, NLM_F_ACK, dev->ifindex, 0);
    disable.attr(IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, &zero, 1);
    EXPECT_EQ(ask(fd, disable).error, 0);
    EXPECT_EQ(drain(listener).size(), 1u);
    // Disabled and without CPU-hit counters: nothing to put, no nest.
    msg_builder only_l3 = stats_req(RTM_GETSTATS, 0, dev->ifindex, 0x8);
    auto f = filters(IFLA_STATS_LINK_OFFLOAD_XSTATS, 0x5);
    only_l3.attr(IFLA_STATS_GETSET_FILTERS | NLA_F_NESTED, f.data(), f.size());
    r = request(fd, only_l3);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(stats_attrs(r[0]).empty());
}

}  // namespace
}  // namespace rtnltest
