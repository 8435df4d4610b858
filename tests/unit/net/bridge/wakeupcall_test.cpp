// The multicast wake-up call and the IGMP/MLD statistics. An MLD general
// query out of a port with the option arms echo requests to every host
// learned behind it (read by tshark); an echo reply with the wake-up
// identifier draws a unicast MLD query without response delay; the
// counters of messages received, sent and malformed.
#include <set>

#include "bridge_support.h"
#include "support/tshark.h"

#include <orvek/addrconf.h>
#include <orvek/inet.h>

namespace brtest {
namespace {

using testsupport::tshark_fields;
using row = std::vector<std::string>;

// A frame from a host, just for learning its MAC.
bytes from_host(uint8_t n)
{
    bytes f = host_mac(7);
    bytes src = host_mac(n);
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(0x88);
    f.push_back(0xb5);
    f.resize(60, 0);
    return f;
}

bool is_icmpv6(const bytes& w, uint8_t type)
{
    // Ethernet, IPv6 with ICMPv6 straight behind (echo) or after an 8-byte
    // hop-by-hop header (MLD).
    if (w.size() < 62 || w[12] != 0x86 || w[13] != 0xdd)
        return false;
    if (w[20] == 58)
        return w[54] == type;
    return w[20] == 0 && w.size() > 62 && w[54] == 58 && w[62] == type;
}

struct wrig {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3};
    std::map<std::string, bytes> f = load_frames();
    wrig()
    {
        EXPECT_EQ(b.add(p1), 0);
        EXPECT_EQ(b.add(p2), 0);
        EXPECT_EQ(b.add(p3), 0);
        {
            // An address for the bridge's MLD queries and echo requests.
            rtnl lock;
            inet6_dev* idev = ipv6_find_idev(b.dev);
            EXPECT_FALSE(IS_ERR_OR_NULL(idev));
            in6_addr a{};
            EXPECT_EQ(in6_pton("2001:db8::fe", -1, a.s6_addr, -1, nullptr), 1);
            ifa6_config cfg = {.pfx = &a,
                               .plen = 64,
                               .ifa_proto = 0,
                               .peer_pfx = nullptr,
                               .rt_priority = 0,
                               .ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD,
                               .preferred_lft = INFINITY_LIFE_TIME,
                               .valid_lft = INFINITY_LIFE_TIME,
                               .scope = u16(ipv6_addr_scope(&a))};
            inet6_ifaddr* ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
            EXPECT_FALSE(IS_ERR(ifp));
            if (!IS_ERR(ifp))
                in6_ifa_put(ifp);
        }
        take();
    }
    ~wrig()
    {
        rtnl lock;
        addrconf_ifdown(b.dev, true);
    }
    void take()
    {
        for (port_nic* p : {&p1, &p2, &p3})
            p->take();
    }
};

using std::set;

TEST(bridge_wakeupcall, the_option_takes_counts_up_to_255)
{
    wrig r;
    net_bridge_port* p = r.b.port(r.p1);
    EXPECT_EQ(p->multicast_wakeupcall, 0);
    EXPECT_EQ(br_multicast_set_wakeupcall(p, 256), -EINVAL);
    EXPECT_EQ(p->multicast_wakeupcall, 0);
    EXPECT_EQ(br_multicast_set_wakeupcall(p, 255), 0);
    EXPECT_EQ(p->multicast_wakeupcall, 255);
    EXPECT_EQ(br_multicast_set_wakeupcall(p, 0), 0);
    EXPECT_EQ(p->multicast_wakeupcall, 0);
}

TEST(bridge_wakeupcall, an_mld_general_query_is_followed_by_echo_requests_to_each_host_behind_the_port)
{
    wrig r;
    ASSERT_EQ(br_multicast_set_wakeupcall(r.b.port(r.p1), 3), 0);
    r.p1.receive(from_host(1));
    r.p1.receive(from_host(4));
    r.p2.receive(from_host(2));
    r.take();
    const unsigned long start = jiffies;
    // The jiffy the first MLD query reached port 1's wire. The bridge arms
    // the wake-up timers as it hands the query to the port, in the same
    // jiffy or, when the NIC still holds earlier frames, before it.
    struct query_watch {
        unsigned long start;
        long at = -1;
    } query{start};
    test_nic::data(r.p1.dev).on_wire_arg = &query;
    test_nic::data(r.p1.dev).on_wire = [](const std::vector<uint8_t>& w, void* arg) {
        auto* q = static_cast<query_watch*>(arg);
        if (q->at < 0 && is_icmpv6(w, 130))
            q->at = long(jiffies - q->start);
    };
    ASSERT_EQ(br_multicast_set_querier(&r.b.br->multicast_ctx, 1), 0);
    std::vector<bytes> echoes, other_ports;
    // Each echo request left the bridge no earlier than the poll before the
    // one that saw it and no later than that one (frames the NIC holds until
    // a poll completes the earlier ones go out at that poll).
    std::vector<long> echo_seen, echo_after;
    long polled = 0;
    while (jiffies - start < 12 * HZ) {
        sleep_ticks(HZ / 10);
        const long now = long(jiffies - start);
        for (auto& w : r.p1.take()) {
            if (is_icmpv6(w, 128)) {
                echoes.push_back(w);
                echo_seen.push_back(now);
                echo_after.push_back(polled);
            }
        }
        for (port_nic* p : {&r.p2, &r.p3})
            for (auto& w : p->take())
                if (is_icmpv6(w, 128))
                    other_ports.push_back(w);
        polled = now;
    }
    test_nic::data(r.p1.dev).on_wire = nullptr;
    const long query_at = query.at;
    ASSERT_GE(query_at, 0) << "an MLD general query went out of port 1";
    EXPECT_TRUE(other_ports.empty()) << "ports without the option send no echo requests";
    ASSERT_EQ(echoes.size(), 6u);
    // Each host's timer is due at the query plus a draw below 3/4 of the
    // 10 s response interval. The timer wheel runs a timer at the end of its
    // bucket, never before it is due: 5.04 s to 40.31 s ahead the buckets
    // are 64 jiffies wide, nearer ones narrower. An echo request that falls
    // due while the NIC still holds the query goes out behind it.
    const long due_by = query_at + long(75 * HZ / 10) - 1;
    const long sent_by = due_by + 64;
    for (size_t i = 0; i < echoes.size(); i++) {
        EXPECT_GE(echo_seen[i], query_at);
        EXPECT_LE(echo_after[i], sent_by) << "seen at " << echo_seen[i] << ", query at " << query_at;
    }
    auto rows = tshark_fields(testsupport::LINK_ETHERNET, echoes, {},
                              {"eth.dst", "eth.src", "ipv6.dst", "ipv6.src", "ipv6.hlim", "icmpv6.type",
                               "icmpv6.echo.identifier", "icmpv6.echo.sequence_number", "icmpv6.checksum.status"});
    std::map<std::string, int> per_host;
    const std::string bridge_mac = [&] {
        char b[18];
        snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", r.b.dev->dev_addr[0], r.b.dev->dev_addr[1],
                 r.b.dev->dev_addr[2], r.b.dev->dev_addr[3], r.b.dev->dev_addr[4], r.b.dev->dev_addr[5]);
        return std::string(b);
    }();
    for (auto& rw : rows) {
        ASSERT_EQ(rw.size(), 9u);
        per_host[rw[0]]++;
        const std::string host_ll = rw[0] == "02:00:5e:10:00:01" ? "fe80::5eff:fe10:1" : "fe80::5eff:fe10:4";
        EXPECT_EQ(rw, (row{rw[0], bridge_mac, host_ll, "2001:db8::fe", "1", "128", "0xec6b", "0", "1"}));
    }
    EXPECT_EQ(per_host, (std::map<std::string, int>{{"02:00:5e:10:00:01", 3}, {"02:00:5e:10:00:04", 3}}));
}

TEST(bridge_wakeupcall, hosts_learned_with_a_vlan_get_no_echo_requests)
{
    wrig r;
    {
        rtnl lock;
        ASSERT_EQ(br_vlan_filter_toggle(r.b.br, 1, nullptr), 0);
    }
    ASSERT_EQ(br_multicast_set_wakeupcall(r.b.port(r.p1), 3), 0);
    r.p1.receive(from_host(1));  // learned in the PVID, VLAN 1
    r.take();
    ASSERT_EQ(br_multicast_set_querier(&r.b.br->multicast_ctx, 1), 0);
    size_t queries = 0, echoes = 0;
    for (int i = 0; i < 120; i++) {
        sleep_ticks(HZ / 10);
        for (auto& w : r.p1.take()) {
            queries += is_icmpv6(w, 130);
            echoes += is_icmpv6(w, 128);
        }
    }
    EXPECT_GE(queries, 1u);
    EXPECT_EQ(echoes, 0u);
}

TEST(bridge_wakeupcall, an_igmp_query_arms_nothing)
{
    wrig r;
    ASSERT_EQ(br_multicast_set_wakeupcall(r.b.port(r.p1), 1), 0);
    r.p1.receive(from_host(1));
    // The bridge without IPv6 queries: only IGMP ones go out.
    {
        rtnl lock;
        addrconf_ifdown(r.b.dev, false);
    }
    ASSERT_EQ(br_multicast_set_querier(&r.b.br->multicast_ctx, 1), 0);
    sleep_ticks(12 * HZ);
    size_t echoes = 0;
    for (auto& w : r.p1.take())
        echoes += is_icmpv6(w, 128);
    EXPECT_EQ(echoes, 0u);
}

TEST(bridge_wakeupcall, an_echo_reply_with_the_identifier_draws_a_unicast_query_without_delay)
{
    wrig r;
    ASSERT_EQ(br_multicast_set_wakeupcall(r.b.port(r.p1), 2), 0);
    auto to_bridge = [&](const char* name) {
        bytes w = r.f.at(name);
        std::copy(r.b.dev->dev_addr, r.b.dev->dev_addr + 6, w.begin());
        return w;
    };
    const u64 before = r.b.rx_packets();
    r.p1.receive(to_bridge("wake_reply_1"));
    auto q = r.p1.take();
    ASSERT_EQ(q.size(), 1u);
    auto rows = tshark_fields(testsupport::LINK_ETHERNET, q, {},
                              {"eth.dst", "ipv6.dst", "icmpv6.type", "icmpv6.mld.maximum_response_delay",
                               "icmpv6.mld.multicast_address", "icmpv6.checksum.status"});
    EXPECT_EQ(rows, (std::vector<row>{{"02:00:5e:10:00:01", "ff02::1", "130", "0", "::", "1"}}));
    EXPECT_TRUE(r.p2.take().empty());
    EXPECT_TRUE(r.p3.take().empty());
    // The echo reply itself still reached the bridge device.
    EXPECT_EQ(r.b.rx_packets() - before, 1u);
    // No query for another identifier, a bad checksum, an extension header,
    // or on a port without the option.
    for (const char* name : {"wake_reply_other_id", "wake_reply_bad_csum", "wake_reply_exthdr"}) {
        SCOPED_TRACE(name);
        r.p1.receive(to_bridge(name));
        EXPECT_TRUE(r.p1.take().empty());
    }
    r.p2.receive(to_bridge("wake_reply_1"));
    r.take();
    size_t queries = 0;
    for (port_nic* p : {&r.p1, &r.p2, &r.p3})
        for (auto& w : p->take())
            queries += is_icmpv6(w, 130);
    EXPECT_EQ(queries, 0u);
}

// ---- Statistics ----

TEST(bridge_mcast_stats, messages_are_counted_per_port_and_direction_only_while_enabled)
{
    wrig r;
    br_mcast_stats st;
    r.p1.receive(r.f.at("igmp2_report_1"));
    br_multicast_get_stats(r.b.br, r.b.port(r.p1), &st);
    EXPECT_EQ(st.igmp_v2reports[BR_MCAST_DIR_RX], 0u) << "statistics off: nothing counted";
    br_opt_toggle(r.b.br, BROPT_MULTICAST_STATS_ENABLED, true);
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.p1.receive(r.f.at("igmp2_leave_1"));
    r.p1.receive(r.f.at("mld1_report_1"));
    r.p1.receive(r.f.at("mld2_report_2"));
    r.p1.receive(r.f.at("igmp_bad_csum"));
    // An 8-byte query with code 0 is IGMP version 1; with a code, version 2.
    r.p3.receive(r.f.at("igmp1_query_3"));
    r.p3.receive(r.f.at("igmp_query_foreign"));
    br_multicast_get_stats(r.b.br, r.b.port(r.p1), &st);
    EXPECT_EQ(st.igmp_v2reports[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(st.igmp_leaves[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(st.mld_v1reports[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(st.mld_v2reports[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(st.igmp_parse_errors, 1u);
    // The queries from port 3 were flooded out of port 1.
    EXPECT_EQ(st.igmp_v1queries[BR_MCAST_DIR_TX], 1u);
    EXPECT_EQ(st.igmp_v2queries[BR_MCAST_DIR_TX], 1u);
    br_multicast_get_stats(r.b.br, r.b.port(r.p3), &st);
    EXPECT_EQ(st.igmp_v1queries[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(st.igmp_v2queries[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(st.mcast_bytes[0] + st.mcast_bytes[1] + st.mcast_packets[0] + st.mcast_packets[1], 0u);
    // The queries also went up to the host: the bridge device sent them.
    br_multicast_get_stats(r.b.br, nullptr, &st);
    EXPECT_EQ(st.igmp_v1queries[BR_MCAST_DIR_TX], 1u);
    EXPECT_EQ(st.igmp_v2queries[BR_MCAST_DIR_TX], 1u);
    // Our own queries: sent on the ports, received by the bridge itself.
    // The foreign querier's 255 s of silence end (the timer wheel may be
    // an eighth late).
    sleep_ticks(300 * HZ);
    br_multicast_get_stats(r.b.br, r.b.port(r.p2), &st);
    const u64 igmp_tx = st.igmp_v2queries[BR_MCAST_DIR_TX];  // the flooded foreign one
    ASSERT_EQ(br_multicast_set_querier(&r.b.br->multicast_ctx, 1), 0);
    sleep_ticks(HZ);
    br_multicast_get_stats(r.b.br, r.b.port(r.p2), &st);
    EXPECT_GT(st.igmp_v2queries[BR_MCAST_DIR_TX], igmp_tx);
    EXPECT_GE(st.mld_v1queries[BR_MCAST_DIR_TX], 1u);
    br_multicast_get_stats(r.b.br, nullptr, &st);
    EXPECT_GE(st.igmp_v2queries[BR_MCAST_DIR_RX], 1u);
}

}  // namespace
}  // namespace brtest

namespace brtest {
namespace {

// ---- Snooping on and off, interval setters, exported queries ----

TEST(bridge_mcast_ctx, switching_snooping_off_drops_learned_groups_and_router_ports)
{
    wrig r;
    ASSERT_EQ(br_multicast_set_querier(&r.b.br->multicast_ctx, 1), 0);
    sleep_ticks(11 * HZ);
    EXPECT_TRUE(br_multicast_enabled(r.b.dev));
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.p3.receive(r.f.at("pim_hello_3"));
    net_bridge_mcast_port_ctx* c3 = &r.b.port(r.p3)->multicast_ctx;
    EXPECT_FALSE(hlist_unhashed(&c3->ip4_rlist));
    EXPECT_TRUE(br_multicast_has_router_adjacent(r.p1.dev, ETH_P_IP));
    EXPECT_FALSE(br_multicast_has_router_adjacent(r.p3.dev, ETH_P_IP)) << "only itself";
    EXPECT_TRUE(br_multicast_has_router_adjacent(r.p1.dev, 0x0806)) << "other protocols: maybe";
    EXPECT_FALSE(br_multicast_has_router_adjacent(r.b.dev, ETH_P_IP)) << "not a port";
    EXPECT_TRUE(br_multicast_has_querier_anywhere(r.p1.dev, ETH_P_IP));
    EXPECT_FALSE(br_multicast_has_querier_adjacent(r.p1.dev, ETH_P_IP)) << "the bridge is the querier";
    {
        rtnl lock;
        EXPECT_EQ(br_multicast_toggle(r.b.br, 0, nullptr), 0);
    }
    EXPECT_FALSE(br_multicast_enabled(r.b.dev));
    EXPECT_EQ(r.b.port(r.p1)->multicast_ctx.mcast_n_groups, 0u);
    EXPECT_TRUE(hlist_unhashed(&c3->ip4_rlist));
    EXPECT_FALSE(br_multicast_has_router_adjacent(r.p1.dev, ETH_P_IP));
    // Off, group traffic is flooded.
    r.take();
    r.p3.receive(r.f.at("mcast_data_3"));
    EXPECT_EQ(r.p1.take().size(), 1u);
    EXPECT_EQ(r.p2.take().size(), 1u);
    // On again: learning resumes.
    {
        rtnl lock;
        EXPECT_EQ(br_multicast_toggle(r.b.br, 1, nullptr), 0);
    }
    EXPECT_TRUE(br_multicast_enabled(r.b.dev));
    r.p1.receive(r.f.at("igmp2_report_1"));
    EXPECT_EQ(r.b.port(r.p1)->multicast_ctx.mcast_n_groups, 1u);
}

TEST(bridge_mcast_ctx, a_foreign_querier_behind_another_port_is_adjacent)
{
    wrig r;
    r.p3.receive(r.f.at("igmp_query_foreign"));
    EXPECT_TRUE(br_multicast_has_querier_adjacent(r.p1.dev, ETH_P_IP));
    EXPECT_FALSE(br_multicast_has_querier_adjacent(r.p3.dev, ETH_P_IP));
    EXPECT_FALSE(br_multicast_has_querier_adjacent(r.p1.dev, ETH_P_IPV6));
    EXPECT_FALSE(br_multicast_has_querier_anywhere(r.p1.dev, 0x0806));
}

TEST(bridge_mcast_ctx, query_intervals_are_clamped_to_a_second_and_a_day)
{
    wrig r;
    net_bridge_mcast_ctx* c = &r.b.br->multicast_ctx;
    struct {
        unsigned long in, out;
    } cases[] = {{50, 100}, {0, 100}, {100, 100}, {12500, 12500}, {8640000, 8640000}, {9000000, 8640000}};
    for (auto& t : cases) {
        EXPECT_EQ(br_multicast_set_query_intvl(c, t.in), 0);
        EXPECT_EQ(c->multicast_query_interval, t.out) << t.in;
        EXPECT_EQ(br_multicast_set_startup_query_intvl(c, t.in), 0);
        EXPECT_EQ(c->multicast_startup_query_interval, t.out) << t.in;
    }
}

}  // namespace
}  // namespace brtest
