// Multicast snooping on frames scapy builds: IGMP and MLD reports make
// groups, data to a group reaches only member and router ports, leaves and
// expiry remove members in virtual time, the querier's queries (read by
// tshark) and the election, router ports and the group limits. Long timers
// fire up to an eighth late (the timer wheel's granularity), so times are
// checked within that.
#include <set>

#include "bridge_support.h"
#include "support/tshark.h"

#include <orvek/nlattr.h>

namespace brtest {
namespace {

struct mrig {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3};
    std::map<std::string, bytes> f = load_frames();
    mrig()
    {
        EXPECT_EQ(b.add(p1), 0);
        EXPECT_EQ(b.add(p2), 0);
        EXPECT_EQ(b.add(p3), 0);
        take();
    }
    net_bridge_mcast_ctx* ctx() { return &b.br->multicast_ctx; }
    // Turns the querier on and waits out the query-delay window.
    void querier_on()
    {
        EXPECT_EQ(br_multicast_set_querier(ctx(), 1), 0);
        sleep_ticks(11 * HZ);
        take();
    }
    void take()
    {
        for (port_nic* p : {&p1, &p2, &p3})
            p->take();
    }
    std::set<int> sent(const bytes& frame)
    {
        std::set<int> s;
        int n = 1;
        for (port_nic* p : {&p1, &p2, &p3}) {
            for (auto& w : p->take())
                if (w == frame)
                    s.insert(n);
            n++;
        }
        return s;
    }
    // The ports a frame received on port `in` goes out of.
    std::set<int> forward(port_nic& in, const std::string& name)
    {
        take();
        in.receive(f.at(name));
        return sent(f.at(name));
    }
    net_bridge_mdb_entry* group4(const char* addr)
    {
        br_ip k{};
        k.proto = cpu_to_be16(ETH_P_IP);
        in4_pton_be(addr, &k.dst.ip4);
        spin_bh_guard g(&b.br->multicast_lock);
        return br_mdb_ip_get(b.br, &k);
    }
    static void in4_pton_be(const char* s, be32* out)
    {
        unsigned a, bb, c, d;
        ASSERT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &bb, &c, &d), 4);
        *out = cpu_to_be32((a << 24) | (bb << 16) | (c << 8) | d);
    }
    net_bridge_mdb_entry* group6(uint8_t last)
    {
        br_ip k{};
        k.proto = cpu_to_be16(ETH_P_IPV6);
        k.dst.ip6.s6_addr[0] = 0xff;
        k.dst.ip6.s6_addr[1] = 0x1e;
        k.dst.ip6.s6_addr[15] = last;
        spin_bh_guard g(&b.br->multicast_lock);
        return br_mdb_ip_get(b.br, &k);
    }
    bool router_port4(port_nic& p) { return !hlist_unhashed(&b.port(p)->multicast_ctx.ip4_rlist); }
};

using std::set;

TEST(bridge_multicast, without_a_querier_group_traffic_is_still_flooded)
{
    mrig r;
    r.p1.receive(r.f.at("igmp2_report_1"));
    EXPECT_NE(r.group4("239.1.2.3"), nullptr);
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), (set<int>{1, 2}));
}

TEST(bridge_multicast, an_igmpv2_report_makes_data_reach_only_the_member_port)
{
    mrig r;
    r.querier_on();
    // The report itself goes to router ports only: there are none.
    EXPECT_EQ(r.forward(r.p1, "igmp2_report_1"), set<int>{});
    net_bridge_mdb_entry* mp = r.group4("239.1.2.3");
    ASSERT_NE(mp, nullptr);
    ASSERT_NE(mp->ports, nullptr);
    EXPECT_EQ(mp->ports->key.port, r.b.port(r.p1));
    EXPECT_EQ(mp->ports->filter_mode, BR_MCAST_EXCLUDE);
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), set<int>{1});
    // A second member on port 2.
    r.p2.receive(r.f.at("igmp2_report_2"));
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), (set<int>{1, 2}));
    // An unregistered group goes to router ports only.
    EXPECT_EQ(r.forward(r.p3, "mcast_data_9"), set<int>{});
    // Link-local groups are never snooped: flooded.
    EXPECT_EQ(r.forward(r.p3, "mcast_data_local"), (set<int>{1, 2}));
    EXPECT_EQ(br_multicast_ngroups_get(&r.b.port(r.p1)->multicast_ctx), 1u);
}

TEST(bridge_multicast, a_report_for_a_link_local_group_makes_no_entry)
{
    mrig r;
    r.querier_on();
    EXPECT_EQ(r.forward(r.p1, "igmp2_report_local"), set<int>{});
    EXPECT_EQ(r.group4("224.0.0.251"), nullptr);
}

TEST(bridge_multicast, membership_expires_after_the_membership_interval)
{
    mrig r;
    r.querier_on();
    r.p1.receive(r.f.at("igmp2_report_1"));
    sleep_ticks(259 * HZ);
    EXPECT_NE(r.group4("239.1.2.3"), nullptr);
    sleep_ticks(33 * HZ);
    EXPECT_EQ(r.group4("239.1.2.3"), nullptr);
    EXPECT_EQ(br_multicast_ngroups_get(&r.b.port(r.p1)->multicast_ctx), 0u);
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), set<int>{});
}

TEST(bridge_multicast, a_leave_draws_a_group_specific_query_and_ends_the_membership_after_lmqt)
{
    mrig r;
    r.querier_on();
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.take();
    r.p1.receive(r.f.at("igmp2_leave_1"));
    auto q = r.p1.take();
    ASSERT_EQ(q.size(), 1u);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, q, {},
                                           {"eth.dst", "ip.dst", "igmp.type", "igmp.max_resp", "igmp.maddr", "ip.ttl",
                                            "igmp.checksum.status", "ip.opt.ra"});
    ASSERT_EQ(rows.size(), 1u);
    // Code 10: one second, in tenths.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"01:00:5e:00:00:01", "224.0.0.1", "0x11", "10", "239.1.2.3", "1",
                                                 "1", "0"}));
    // Still a member until the last member query time (2 s) ends.
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), set<int>{1});
    sleep_ticks(3 * HZ);
    EXPECT_EQ(r.group4("239.1.2.3"), nullptr);
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), set<int>{});
}

TEST(bridge_multicast, fast_leave_removes_the_port_at_once)
{
    mrig r;
    r.querier_on();
    r.b.port(r.p1)->flags |= BR_MULTICAST_FAST_LEAVE;
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.p2.receive(r.f.at("igmp2_report_2"));
    r.p1.receive(r.f.at("igmp2_leave_1"));
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), set<int>{2});
}

TEST(bridge_multicast, without_the_querier_a_leave_shortens_the_membership_to_lmqt)
{
    mrig r;
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.take();
    r.p1.receive(r.f.at("igmp2_leave_1"));
    EXPECT_TRUE(r.p1.take().empty());  // no query (and the leave is not sent back)
    sleep_ticks(3 * HZ);
    EXPECT_EQ(r.group4("239.1.2.3"), nullptr);
}

TEST(bridge_multicast, igmpv3_records_in_version_2_mode_join_and_leave)
{
    mrig r;
    r.querier_on();
    r.p1.receive(r.f.at("igmp3_report_1"));
    EXPECT_EQ(r.forward(r.p3, "mcast_data_4"), set<int>{1});
    r.p1.receive(r.f.at("igmp3_toin_empty_1"));
    sleep_ticks(3 * HZ);
    EXPECT_EQ(r.forward(r.p3, "mcast_data_4"), set<int>{});
}

TEST(bridge_multicast, malformed_messages_are_dropped)
{
    mrig r;
    r.querier_on();
    EXPECT_EQ(r.forward(r.p1, "igmp_bad_csum"), set<int>{});
    EXPECT_EQ(r.group4("239.1.2.3"), nullptr);
    // Without the querier, the same frame would be flooded if it passed.
    EXPECT_EQ(br_multicast_set_querier(r.ctx(), 0), 0);
    EXPECT_EQ(r.forward(r.p1, "igmp_bad_csum"), set<int>{});
    EXPECT_EQ(r.forward(r.p1, "igmp3_truncated_1"), set<int>{});
    EXPECT_EQ(r.group4("239.1.2.6"), nullptr);
}

TEST(bridge_multicast, general_queries_follow_the_startup_then_the_query_interval)
{
    mrig r;
    const unsigned long start = jiffies;
    EXPECT_EQ(br_multicast_set_querier(r.ctx(), 1), 0);
    std::vector<unsigned long> at;
    std::vector<bytes> frames;
    while (jiffies - start < 300 * HZ) {
        sleep_ticks(HZ / 4);
        for (auto& w : r.p2.take()) {
            at.push_back((jiffies - start) / (HZ / 4));  // in quarter seconds
            frames.push_back(w);
        }
        r.p1.take();
        r.p3.take();
    }
    // 0, 31.25, 156.25 and 281.25 s (in quarter seconds, an eighth late at
    // most).
    ASSERT_EQ(at.size(), 4u);
    EXPECT_LE(at[0], 1u);
    EXPECT_GE(at[1] - at[0], 124u);
    EXPECT_LE(at[1] - at[0], 125u + 16);
    EXPECT_GE(at[2] - at[1], 500u);
    EXPECT_LE(at[2] - at[1], 500u + 63);
    EXPECT_GE(at[3] - at[2], 500u);
    EXPECT_LE(at[3] - at[2], 500u + 63);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames, {},
                                           {"ip.dst", "igmp.type", "igmp.version", "igmp.max_resp", "igmp.maddr",
                                            "igmp.checksum.status", "ip.src", "ip.flags.df"});
    ASSERT_EQ(rows.size(), 4u);
    for (auto& row : rows)
        EXPECT_EQ(row, (std::vector<std::string>{"224.0.0.1", "0x11", "2", "100", "0.0.0.0", "1", "0.0.0.0", "1"}));
}

TEST(bridge_multicast, igmpv3_query_codes_use_the_exponent_form_above_12_7_seconds)
{
    mrig r;
    r.ctx()->multicast_igmp_version = 3;
    r.ctx()->multicast_query_response_interval = 20 * HZ;  // 200 tenths
    r.ctx()->multicast_query_interval = 200 * HZ;
    EXPECT_EQ(br_multicast_set_querier(r.ctx(), 1), 0);
    sleep_ticks(1);
    auto q = r.p2.take();
    ASSERT_GE(q.size(), 1u);
    q.resize(1);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, q, {},
                                           {"igmp.version", "igmp.max_resp", "igmp.qqic", "igmp.qrv",
                                            "igmp.checksum.status"});  // 1: correct
    ASSERT_EQ(rows.size(), 1u);
    // 200 tenths and 200 s both encode as 0x89 (mantissa 9, exponent 0:
    // (16 + 9) << 3 = 200), which the analyser decodes back to 200 for the
    // response time and shows as the code 137 for QQIC; the low 8 bits
    // (0xc8) would have read as 3072.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"3", "200", "137", "2", "1"}));
}

TEST(bridge_multicast, a_lower_foreign_querier_silences_ours_and_makes_its_port_a_router_port)
{
    mrig r;
    r.querier_on();
    r.p3.receive(r.f.at("igmp_query_foreign"));
    EXPECT_TRUE(r.router_port4(r.p3));
    EXPECT_EQ(r.ctx()->ip4_querier.port_ifidx, r.p3.dev->ifindex);
    // Data goes to the router port (and to members).
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.take();
    r.p2.receive(r.f.at("mcast_data_3"));
    EXPECT_EQ(r.sent(r.f.at("mcast_data_3")), (set<int>{1, 3}));
    // Our queries stay off for the querier interval (255 s).
    sleep_ticks(250 * HZ);
    size_t queries = 0;
    for (auto& w : r.p1.take())
        if (w.size() > 46 && w[23] == 2 && w[38] == 0x11)
            queries++;
    EXPECT_EQ(queries, 0u);
    // The router port lapses after the querier interval as well.
    sleep_ticks(40 * HZ);
    EXPECT_FALSE(r.router_port4(r.p3));
}

// The attribute types of a querier-state nest (type 99 here), in order.
std::vector<int> querier_state(mrig& r, std::map<int, bytes>* values = nullptr)
{
    sk_buff* skb = alloc_skb(512, GFP_KERNEL);
    EXPECT_EQ(br_multicast_dump_querier_state(skb, r.ctx(), 99), 0);
    std::vector<int> types;
    if (skb->len) {
        auto* nest = reinterpret_cast<nlattr*>(skb->data);
        EXPECT_EQ(nest->nla_type, 99 | NLA_F_NESTED);
        EXPECT_LE(nest->nla_len, br_multicast_querier_state_size());
        nlattr* a;
        int rem;
        nla_for_each_nested(a, nest, rem) {
            if (nla_type(a) == 4)  // padding, where the 64-bit value needs it
                continue;
            types.push_back(nla_type(a));
            if (values)
                (*values)[nla_type(a)] = bytes(static_cast<u8*>(nla_data(a)), static_cast<u8*>(nla_data(a)) + nla_len(a));
        }
    }
    kfree_skb(skb);
    return types;
}

TEST(bridge_multicast, the_querier_state_nest)
{
    mrig r;
    EXPECT_TRUE(querier_state(r).empty()) << "neither querier nor hearing one";
    r.querier_on();
    EXPECT_EQ(querier_state(r), (std::vector<int>{1, 5}));
    r.p3.receive(r.f.at("igmp_query_foreign"));
    std::map<int, bytes> v;
    EXPECT_EQ(querier_state(r, &v), (std::vector<int>{1, 3, 2, 5}));
    EXPECT_EQ(v[1], (bytes{10, 0, 0, 9}));
    u32 ifidx;
    std::memcpy(&ifidx, v[2].data(), 4);
    EXPECT_EQ(int(ifidx), r.p3.dev->ifindex);
    u64 left;
    std::memcpy(&left, v[3].data(), 8);
    EXPECT_GT(left, 25000u);
    EXPECT_LE(left, 25500u);
}

TEST(bridge_multicast, a_pim_hello_makes_a_router_port_another_pim_message_does_not)
{
    mrig r;
    r.p3.receive(r.f.at("pim_register_3"));
    EXPECT_FALSE(r.router_port4(r.p3));
    r.p3.receive(r.f.at("pim_hello_3"));
    EXPECT_TRUE(r.router_port4(r.p3));
    r.querier_on();
    EXPECT_EQ(r.forward(r.p1, "mcast_data_9"), set<int>{3});
}

TEST(bridge_multicast, router_modes)
{
    mrig r;
    net_bridge_mcast_port_ctx* pm = &r.b.port(r.p2)->multicast_ctx;
    EXPECT_EQ(br_multicast_set_port_router(pm, 7), -EINVAL);
    EXPECT_EQ(br_multicast_set_port_router(pm, MDB_RTR_TYPE_PERM), 0);
    EXPECT_TRUE(r.router_port4(r.p2));
    r.querier_on();
    EXPECT_EQ(r.forward(r.p1, "mcast_data_9"), set<int>{2});
    EXPECT_EQ(br_multicast_set_port_router(pm, MDB_RTR_TYPE_DISABLED), 0);
    EXPECT_FALSE(r.router_port4(r.p2));
    // Mode 3: a router port for the querier interval, then back to mode 1.
    EXPECT_EQ(br_multicast_set_port_router(pm, MDB_RTR_TYPE_TEMP), 0);
    EXPECT_TRUE(r.router_port4(r.p2));
    sleep_ticks(200 * HZ);
    EXPECT_EQ(br_multicast_set_port_router(pm, MDB_RTR_TYPE_TEMP), 0);  // restarts the timers
    sleep_ticks(100 * HZ);
    EXPECT_TRUE(r.router_port4(r.p2));
    sleep_ticks(190 * HZ);
    EXPECT_FALSE(r.router_port4(r.p2));
    EXPECT_EQ(pm->multicast_router, MDB_RTR_TYPE_TEMP_QUERY);
    // A disabled port never becomes a router port.
    EXPECT_EQ(br_multicast_set_port_router(pm, MDB_RTR_TYPE_DISABLED), 0);
    r.p2.receive(r.f.at("pim_hello_3"));
    EXPECT_FALSE(r.router_port4(r.p2));
    EXPECT_EQ(br_multicast_set_router(r.ctx(), 9), -EINVAL);
    EXPECT_EQ(br_multicast_set_router(r.ctx(), MDB_RTR_TYPE_PERM), 0);
    EXPECT_TRUE(br_multicast_is_router(r.ctx(), nullptr));
}

TEST(bridge_multicast, the_port_group_limit_refuses_further_groups)
{
    mrig r;
    r.querier_on();
    br_multicast_ngroups_set_max(&r.b.port(r.p1)->multicast_ctx, 1);
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.p1.receive(r.f.at("igmp2_report_1b"));
    EXPECT_EQ(br_multicast_ngroups_get(&r.b.port(r.p1)->multicast_ctx), 1u);
    net_bridge_mdb_entry* mp = r.group4("239.1.2.5");
    EXPECT_TRUE(mp == nullptr || mp->ports == nullptr);
}

TEST(bridge_multicast, the_entry_limit_switches_snooping_off)
{
    mrig r;
    r.querier_on();
    r.b.br->hash_max = 1;
    r.p1.receive(r.f.at("igmp2_report_1"));
    EXPECT_TRUE(br_opt_get(r.b.br, BROPT_MULTICAST_ENABLED));
    r.p1.receive(r.f.at("igmp2_report_1b"));
    EXPECT_FALSE(br_opt_get(r.b.br, BROPT_MULTICAST_ENABLED));
    // Snooping off: everything is flooded again.
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), (set<int>{1, 2}));
}

TEST(bridge_multicast, multicast_to_unicast_copies_frames_to_each_member)
{
    mrig r;
    r.querier_on();
    r.b.port(r.p1)->flags |= BR_MULTICAST_TO_UNICAST;
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.take();
    r.p3.receive(r.f.at("mcast_data_3"));
    auto w = r.p1.take();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(bytes(w[0].begin(), w[0].begin() + 6), host_mac(1));
    EXPECT_TRUE(std::equal(w[0].begin() + 6, w[0].end(), r.f.at("mcast_data_3").begin() + 6));
}

TEST(bridge_multicast, mld_reports_and_done)
{
    mrig r;
    // MLD counts a querier only while the bridge has an IPv6 address; a
    // foreign MLD querier is not part of these frames, so the bridge's
    // own querier decides.
    r.querier_on();
    br_opt_toggle(r.b.br, BROPT_HAS_IPV6_ADDR, true);
    r.p1.receive(r.f.at("mld1_report_1"));
    ASSERT_NE(r.group6(1), nullptr);
    r.p2.receive(r.f.at("mld2_report_2"));
    ASSERT_NE(r.group6(2), nullptr);
    EXPECT_EQ(r.forward(r.p3, "mcast6_data_1"), set<int>{1});
    EXPECT_EQ(r.forward(r.p3, "mcast6_data_2"), set<int>{2});
    r.b.port(r.p1)->flags |= BR_MULTICAST_FAST_LEAVE;
    r.p1.receive(r.f.at("mld1_done_1"));
    EXPECT_EQ(r.forward(r.p3, "mcast6_data_1"), set<int>{});
}

// The port group of port 1 in 239.1.3.1 and its sources (10.1.0.N: N).
struct sg_state {
    bool exists = false;
    u8 mode = 0;
    std::set<int> sources;
};

sg_state port_group_state(mrig& r)
{
    sg_state st;
    net_bridge_mdb_entry* mp = r.group4("239.1.3.1");
    if (!mp || !mp->ports)
        return st;
    st.exists = true;
    st.mode = mp->ports->filter_mode;
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &mp->ports->src_list, node)
        st.sources.insert(int(be32_to_cpu(ent->addr.src.ip4) & 0xff));
    return st;
}

TEST(bridge_multicast, igmpv3_source_filtering_follows_the_router_state_machine)
{
    mrig r;
    ASSERT_EQ(br_multicast_set_igmp_version(r.ctx(), 4), -EINVAL);
    ASSERT_EQ(br_multicast_set_igmp_version(r.ctx(), 3), 0);
    r.querier_on();
    // IS_IN {S2, S3}: INCLUDE mode; only those sources reach port 1.
    r.p1.receive(r.f.at("v3_isin_s2s3"));
    sg_state st = port_group_state(r);
    ASSERT_TRUE(st.exists);
    EXPECT_EQ(st.mode, BR_MCAST_INCLUDE);
    EXPECT_EQ(st.sources, (set<int>{2, 3}));
    EXPECT_EQ(r.forward(r.p3, "sg_data_2"), set<int>{1});
    EXPECT_EQ(r.forward(r.p3, "sg_data_3"), set<int>{1});
    EXPECT_EQ(r.forward(r.p3, "sg_data_1"), set<int>{});
    // TO_EX {S1, S2}: S3 goes, S1 comes without a timer (blocked), S2 is
    // queried (group-and-source query, S flag set); EXCLUDE mode.
    r.take();
    r.p1.receive(r.f.at("v3_toex_s1s2"));
    st = port_group_state(r);
    EXPECT_EQ(st.mode, BR_MCAST_EXCLUDE);
    EXPECT_EQ(st.sources, (set<int>{1, 2}));
    auto q = r.p1.take();
    ASSERT_EQ(q.size(), 1u);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, q, {},
                                           {"ip.dst", "igmp.maddr", "igmp.s", "igmp.num_src", "igmp.saddr",
                                            "igmp.checksum.status"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"239.1.3.1", "239.1.3.1", "1", "1", "10.1.0.2", "1"}));
    // S3's emptied S,G entry goes on the next tick.
    sleep_ticks(1);
    EXPECT_EQ(r.forward(r.p3, "sg_data_1"), set<int>{});   // blocked
    EXPECT_EQ(r.forward(r.p3, "sg_data_2"), set<int>{1});  // still timed
    EXPECT_EQ(r.forward(r.p3, "sg_data_9"), set<int>{1});  // EXCLUDE: any other source
    EXPECT_EQ(r.forward(r.p3, "sg_data_3"), set<int>{1});
    // One retransmission after the last member interval, without the S
    // flag; then S2's timer (LMQT) runs out and S2 is blocked too.
    sleep_ticks(HZ + HZ / 4);
    q = r.p1.take();
    ASSERT_EQ(q.size(), 1u);
    rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, q, {}, {"igmp.s", "igmp.saddr"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "10.1.0.2"}));
    sleep_ticks(2 * HZ);
    EXPECT_TRUE(r.p1.take().empty()) << "no retransmission left";
    EXPECT_EQ(r.forward(r.p3, "sg_data_2"), set<int>{});
    EXPECT_EQ(r.forward(r.p3, "sg_data_9"), set<int>{1});
    // The membership timer (GMI) ends EXCLUDE mode: the sources without a
    // timer go, and with them the port group.
    sleep_ticks(300 * HZ);
    EXPECT_FALSE(port_group_state(r).exists);
    EXPECT_EQ(r.forward(r.p3, "sg_data_9"), set<int>{});
}

TEST(bridge_multicast, invalid_sources_and_the_33rd_are_not_recorded)
{
    mrig r;
    ASSERT_EQ(br_multicast_set_igmp_version(r.ctx(), 3), 0);
    r.querier_on();
    r.p1.receive(r.f.at("v3_allow_many"));
    sg_state st = port_group_state(r);
    ASSERT_TRUE(st.exists);
    EXPECT_EQ(st.sources.size(), 32u);
    net_bridge_mdb_entry* mp = r.group4("239.1.3.1");
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &mp->ports->src_list, node) {
        const u32 a = be32_to_cpu(ent->addr.src.ip4);
        EXPECT_NE(a, 0u);
        EXPECT_NE(a >> 28, 0xeu);
    }
    // In INCLUDE mode, BLOCK queries the listed source; it stays until its
    // timer says otherwise.
    r.take();
    r.p1.receive(r.f.at("v3_block_s2"));
    EXPECT_EQ(port_group_state(r).sources.size(), 32u);
}

// Frames the host sends through the bridge device, the IP header aligned
// as the host's stack aligns it unless another headroom is given.
void host_send(mrig& r, const bytes& f, uint16_t proto, unsigned headroom = 66)
{
    sk_buff* skb = alloc_skb(unsigned(f.size()) + headroom, GFP_KERNEL);
    skb_reserve(skb, int(headroom));
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = r.b.dev;
    skb->protocol = cpu_to_be16(proto);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    dptest::in_bh([&] { return dev_queue_xmit(skb); });
    dptest::drain();
}

TEST(bridge_multicast, host_sent_group_traffic_reaches_members_and_a_host_report_joins_the_bridge)
{
    mrig r;
    r.querier_on();
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.take();
    host_send(r, r.f.at("mcast_data_3"), ETH_P_IP);
    EXPECT_EQ(r.sent(r.f.at("mcast_data_3")), set<int>{1});
    // The host's own report: the bridge joins (no port group), and the
    // report goes to router ports only.
    host_send(r, r.f.at("igmp2_report_2"), ETH_P_IP);
    EXPECT_EQ(r.sent(r.f.at("igmp2_report_2")), set<int>{});
    net_bridge_mdb_entry* mp = r.group4("239.1.2.3");
    ASSERT_NE(mp, nullptr);
    EXPECT_TRUE(mp->host_joined);
    // Group traffic from a port now also reaches the host.
    const u64 before = r.b.rx_packets();
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), set<int>{1});
    EXPECT_EQ(r.b.rx_packets() - before, 1u);
    // Unregistered groups do not.
    const u64 before2 = r.b.rx_packets();
    EXPECT_EQ(r.forward(r.p3, "mcast_data_9"), set<int>{});
    EXPECT_EQ(r.b.rx_packets() - before2, 0u);
}

TEST(bridge_multicast, host_sent_frames_with_an_unaligned_network_header_are_snooped)
{
    // A sender may build its frames at any offset: with 64 bytes of
    // headroom the IP header starts 2 bytes past a 4-byte boundary, and
    // every header the snooping code reads is read where it lies.
    mrig r;
    r.querier_on();
    br_opt_toggle(r.b.br, BROPT_HAS_IPV6_ADDR, true);
    for (unsigned headroom : {64u, 65u, 67u}) {
        SCOPED_TRACE(headroom);
        r.p1.receive(r.f.at("mld1_report_1"));
        r.p1.receive(r.f.at("igmp2_report_1"));
        r.take();
        // Group data from the host reaches the member port only.
        host_send(r, r.f.at("mcast6_data_1"), ETH_P_IPV6, headroom);
        EXPECT_EQ(r.sent(r.f.at("mcast6_data_1")), set<int>{1});
        host_send(r, r.f.at("mcast_data_3"), ETH_P_IP, headroom);
        EXPECT_EQ(r.sent(r.f.at("mcast_data_3")), set<int>{1});
        // The host's own MLDv1 and MLDv2 reports join the bridge itself.
        host_send(r, r.f.at("mld1_report_1"), ETH_P_IPV6, headroom);
        host_send(r, r.f.at("mld2_report_2"), ETH_P_IPV6, headroom);
        net_bridge_mdb_entry* g1 = r.group6(1);
        net_bridge_mdb_entry* g2 = r.group6(2);
        ASSERT_NE(g1, nullptr);
        ASSERT_NE(g2, nullptr);
        EXPECT_TRUE(g1->host_joined);
        EXPECT_TRUE(g2->host_joined);
        host_send(r, r.f.at("igmp2_report_2"), ETH_P_IP, headroom);
        ASSERT_NE(r.group4("239.1.2.3"), nullptr);
        EXPECT_TRUE(r.group4("239.1.2.3")->host_joined);
    }
}

TEST(bridge_multicast, without_an_ipv6_address_no_mld_query_is_sent_and_ipv6_groups_are_flooded)
{
    mrig r;
    EXPECT_EQ(br_multicast_set_querier(r.ctx(), 1), 0);
    sleep_ticks(11 * HZ);
    size_t mld = 0;
    for (auto& w : r.p2.take())
        mld += w.size() > 14 && w[12] == 0x86 && w[13] == 0xdd;
    EXPECT_EQ(mld, 0u);
    EXPECT_FALSE(br_opt_get(r.b.br, BROPT_HAS_IPV6_ADDR));
    // No MLD querier counts, so a known IPv6 group is still flooded.
    r.p1.receive(r.f.at("mld1_report_1"));
    ASSERT_NE(r.group6(1), nullptr);
    EXPECT_EQ(r.forward(r.p3, "mcast6_data_1"), (set<int>{1, 2}));
    // IPv4 snooping is not affected.
    r.p1.receive(r.f.at("igmp2_report_1"));
    EXPECT_EQ(r.forward(r.p3, "mcast_data_3"), set<int>{1});
}

TEST(bridge_multicast, a_port_leaving_takes_its_groups_along)
{
    mrig r;
    r.querier_on();
    r.p1.receive(r.f.at("igmp2_report_1"));
    r.p2.receive(r.f.at("igmp2_report_2"));
    EXPECT_EQ(r.b.del(r.p1), 0);
    dptest::drain();
    net_bridge_mdb_entry* mp = r.group4("239.1.2.3");
    ASSERT_NE(mp, nullptr);
    ASSERT_NE(mp->ports, nullptr);
    EXPECT_EQ(mp->ports->key.port, r.b.port(r.p2));
    EXPECT_EQ(mp->ports->next, nullptr);
}

}  // namespace
}  // namespace brtest
