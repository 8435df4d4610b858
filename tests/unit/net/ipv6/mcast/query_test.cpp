// Queries and other hosts' reports from the scapy fixture, in virtual time:
// the MLDv1 compatibility mode and the forced versions, the MLDv2 codes and
// robustness, general and group-and-source queries, report suppression,
// the MTU rules, records split at the MTU, and the /proc files.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mld_support.h"
#include "support/console_capture.h"
#include "support/proc_net.h"

#include <orvek/jiffies.h>

namespace {

using namespace mldtest;

std::vector<int> types_of(const std::vector<sent_msg>& msgs)
{
    std::vector<int> t;
    for (const auto& m : msgs)
        t.push_back(m.data.size() > 48 ? m.data[48] : -1);
    return t;
}

TEST(MldQueries, Version1QuerySwitchesTheDeviceToVersion1)
{
    mld_dev d("mlq%d");
    join(d, "ff05::1");
    d.collect(3 * HZ);
    d.receive(frame("q_v1"));
    run_ticks(1);
    // Robustness 2 x query interval 12500 + query response interval 1000.
    EXPECT_NEAR(double(long(d.idev->mc_v1_seen - jiffies)), 26000.0, 2.0);
    auto msgs = d.collect(10 * HZ + 2 + wheel_slack(10 * HZ + 2));
    ASSERT_EQ(msgs.size(), 1u);
    expect_envelopes(msgs, "ff05::1", "131");
    // A longer query is answered the MLDv1 way, its delay cut to 32767 ms.
    d.receive(frame("q_v1_long"));
    msgs = d.collect(3277 + 2 + wheel_slack(3277 + 2));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(types_of(msgs), std::vector<int>{131});
    // This host reported last, so leaving sends a Done.
    leave(d, "ff05::1");
    msgs = d.collect(3 * HZ);
    ASSERT_EQ(msgs.size(), 1u);
    expect_envelopes(msgs, "ff02::2", "132");
}

TEST(MldQueries, ForcedVersions)
{
    mld_dev d("mlq%d");
    d.idev->conf.force_mld_version = 2;
    join(d, "ff05::1");
    d.collect(3 * HZ);
    d.receive(frame("q_v1"));
    EXPECT_TRUE(d.collect(11 * HZ).empty());
    EXPECT_EQ(d.idev->mc_v1_seen, 0u);

    d.idev->conf.force_mld_version = 1;
    join(d, "ff05::2");
    auto msgs = d.collect(1);
    EXPECT_EQ(types_of(msgs), std::vector<int>{131});
    // An MLDv2 query is answered with MLDv1 reports.
    d.collect(11 * HZ);
    d.receive(frame("q_v2"));
    msgs = d.collect(2 * HZ);
    EXPECT_EQ(types_of(msgs), (std::vector<int>{131, 131}));
    d.idev->conf.force_mld_version = 0;
}

TEST(MldQueries, Version2CodesAndRobustness)
{
    mld_dev d("mlq%d");
    join(d, "ff05::1");
    d.collect(3 * HZ);
    d.receive(frame("q_v2_codes"));
    run_ticks(1);
    // MRC 0x8000: 0x1000 << 3 = 32768 ms; QQIC 0x80: 16 << 3 = 128 s.
    EXPECT_EQ(d.idev->mc_query_interval, 12800u);
    EXPECT_EQ(d.idev->mc_max_delay, 3277u);
    EXPECT_EQ(d.idev->mc_query_response_interval, 3277u);
    EXPECT_EQ(d.idev->mc_gq_running, 1);
    auto msgs = d.collect(3277 + 2);
    ASSERT_EQ(msgs.size(), 1u);
    expect_envelopes(msgs, "ff02::16", "143");
    EXPECT_EQ(v2_records(msgs[0].data), (std::vector<grec>{{MLD2_MODE_IS_EXCLUDE, "ff05::1", {}}}));
    EXPECT_EQ(d.idev->mc_gq_running, 0);

    test_support::console_capture con;
    d.receive(frame("q_v2_qrv1"));
    run_ticks(1);
    EXPECT_EQ(d.idev->mc_robustness, 2);
    EXPECT_TRUE(con.has("IPv6: MLD: clamping QRV from 1 to 2!"));
    d.collect(2 * HZ);
}

struct ignored_case {
    const char* frame;
    u8 pkt_type;
};

TEST(MldQueries, IgnoredQueries)
{
    const ignored_case cases[] = {
        {"q_v2_srcs", PACKET_MULTICAST},   // a general query naming sources
        {"q_v2_hl2", PACKET_MULTICAST},    // hop limit 2
        {"q_v2_global", PACKET_MULTICAST}, // not from a link-local querier
    };
    mld_dev d("mlq%d");
    join(d, "ff05::1");
    d.collect(3 * HZ);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        d.receive(frame(c.frame), c.pkt_type);
        run_ticks(1);
        EXPECT_EQ(d.idev->mc_gq_running, 0);
        EXPECT_TRUE(d.collect(2 * HZ).empty());
    }
}

TEST(MldQueries, GroupAndSourceQueries)
{
    mld_dev d("mlq%d");
    test_sock t;
    sock_join_source(t, d, "ff05::1", MCAST_INCLUDE, "2001:db8::1");
    auto msgs = d.collect(3 * HZ);
    ASSERT_EQ(msgs.size(), 2u);
    for (const auto& m : msgs)
        EXPECT_EQ(v2_records(m.data), (std::vector<grec>{{MLD2_ALLOW_NEW_SOURCES, "ff05::1", {"2001:db8::1"}}}));
    // A query naming none of the group's sources gets no answer.
    d.receive(frame("q_v2_gs_other"));
    EXPECT_TRUE(d.collect(11 * HZ).empty());
    // One naming its source gets that source.
    d.receive(frame("q_v2_gs_s1"));
    msgs = d.collect(11 * HZ);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(v2_records(msgs[0].data), (std::vector<grec>{{MLD2_MODE_IS_INCLUDE, "ff05::1", {"2001:db8::1"}}}));
    // A group query without sources: the whole state.
    d.receive(frame("q_v2_group"));
    msgs = d.collect(11 * HZ);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(v2_records(msgs[0].data), (std::vector<grec>{{MLD2_MODE_IS_INCLUDE, "ff05::1", {"2001:db8::1"}}}));
    sock_close(t);
    // Leaving an INCLUDE group blocks its sources, robustness times.
    msgs = d.collect(3 * HZ);
    ASSERT_EQ(msgs.size(), 2u);
    for (const auto& m : msgs)
        EXPECT_EQ(v2_records(m.data), (std::vector<grec>{{MLD2_BLOCK_OLD_SOURCES, "ff05::1", {"2001:db8::1"}}}));
}

// Two EXCLUDE joins both block S; when one lets it in, S is announced as
// allowed, robustness times.
TEST(MldQueries, SourceLeavingTheBlockedListIsAllowed)
{
    mld_dev d("mlq%d");
    test_sock t1, t2;
    sock_join_source(t1, d, "ff05::3", MCAST_EXCLUDE, "2001:db8::5");
    sock_join_source(t2, d, "ff05::3", MCAST_EXCLUDE, "2001:db8::5");
    d.collect(3 * HZ);
    in6_addr g = a6("ff05::3"), s = a6("2001:db8::5");
    EXPECT_FALSE(ipv6_chk_mcast_addr(d.dev, &g, &s));
    group_source_req r = gsr(d.dev->ifindex, g, s);
    rtnl_lock();
    EXPECT_EQ(ip6_mc_source(0, MCAST_EXCLUDE, t1.sk(), &r), 0);
    rtnl_unlock();
    EXPECT_TRUE(ipv6_chk_mcast_addr(d.dev, &g, &s));
    auto msgs = d.collect(3 * HZ);
    ASSERT_EQ(msgs.size(), 2u);
    for (const auto& m : msgs)
        EXPECT_EQ(v2_records(m.data), (std::vector<grec>{{MLD2_ALLOW_NEW_SOURCES, "ff05::3", {"2001:db8::5"}}}));
    sock_close(t1);
    sock_close(t2);
}

TEST(MldQueries, AnotherHostsReportSuppressesOurs)
{
    mld_dev d("mlq%d");
    d.idev->conf.force_mld_version = 1;
    join(d, "ff05::1");
    EXPECT_EQ(types_of(d.collect(1)), std::vector<int>{131});
    ipv6_mc_group* mc = d.group("ff05::1");
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(mc->flags & (MAF_TIMER_RUNNING | MAF_LAST_REPORTER), MAF_TIMER_RUNNING | MAF_LAST_REPORTER);
    // A report not sent to a group is not another listener's.
    d.receive(frame("r_v1"), PACKET_HOST);
    run_ticks(1);
    EXPECT_TRUE(mc->flags & MAF_TIMER_RUNNING);
    d.receive(frame("r_v1"));
    run_ticks(1);
    EXPECT_EQ(mc->flags & (MAF_TIMER_RUNNING | MAF_LAST_REPORTER), 0u);
    EXPECT_TRUE(d.collect(11 * HZ).empty());
    // Another host reported last: no Done.
    leave(d, "ff05::1");
    EXPECT_TRUE(d.collect(3 * HZ).empty());
    d.idev->conf.force_mld_version = 0;
}

TEST(MldQueries, SmallMtuSendsOnlyVersion1)
{
    mld_dev d("mlq%d", 1200);
    join(d, "ff05::1");
    EXPECT_TRUE(d.collect(3 * HZ).empty());
    d.idev->conf.force_mld_version = 1;
    join(d, "ff05::2");
    EXPECT_EQ(types_of(d.collect(1)), std::vector<int>{131});
    d.idev->conf.force_mld_version = 0;
}

TEST(MldQueries, CurrentStateReportIsSplitAtTheMtu)
{
    mld_dev d("mlq%d");
    constexpr int NG = 12, NSRC = 20;
    std::vector<test_sock> socks(NG);
    std::set<std::string> want;
    for (int i = 0; i < NG; i++) {
        std::string g = "ff05::1:" + std::to_string(i + 1);
        for (int j = 0; j < NSRC; j++)
            sock_join_source(socks[i], d, g.c_str(), MCAST_INCLUDE, ("2001:db8::" + std::to_string(j + 1)).c_str());
    }
    d.collect(3 * HZ);
    d.receive(frame("q_v2"));
    auto msgs = d.collect(11 * HZ);
    ASSERT_GE(msgs.size(), 3u);
    std::map<std::string, std::set<std::string>> got;
    for (const auto& m : msgs) {
        EXPECT_LE(m.data.size(), 1500u);
        for (const auto& r : v2_records(m.data)) {
            EXPECT_EQ(r.type, MLD2_MODE_IS_INCLUDE);
            got[r.group].insert(r.sources.begin(), r.sources.end());
        }
    }
    expect_envelopes(msgs, "ff02::16", "143");
    ASSERT_EQ(got.size(), size_t(NG));
    for (const auto& [g, srcs] : got)
        EXPECT_EQ(srcs.size(), size_t(NSRC)) << g;
    for (auto& t : socks)
        sock_close(t);
    d.collect(3 * HZ);
}

TEST(MldQueries, ProcFiles)
{
    mld_dev d("mlp%d");
    test_sock t;
    sock_join_source(t, d, "ff05::9", MCAST_INCLUDE, "2001:db8::1");
    join(d, "ff02::1");
    std::string igmp6 = testsupport::read_proc_net("igmp6");
    char line[160];
    snprintf(line, sizeof line, "%-4d %-15s ff020000000000000000000000000001     1 0000000C 0\n", d.dev->ifindex,
             d.dev->name);
    EXPECT_NE(igmp6.find(line), std::string::npos) << igmp6;
    snprintf(line, sizeof line, "%-4d %-15s ff050000000000000000000000000009     1 00000004 0\n", d.dev->ifindex,
             d.dev->name);
    EXPECT_NE(igmp6.find(line), std::string::npos) << igmp6;
    std::string mcf = testsupport::read_proc_net("mcfilter6");
    EXPECT_EQ(mcf.rfind("Idx Device                Multicast Address                   Source Address    INC    EXC\n", 0),
              0u);
    snprintf(line, sizeof line,
             "%3d %6.6s ff050000000000000000000000000009 20010db8000000000000000000000001      1      0\n",
             d.dev->ifindex, d.dev->name);
    EXPECT_NE(mcf.find(line), std::string::npos) << mcf;
    sock_close(t);
    leave(d, "ff02::1");
    d.collect(3 * HZ);
}

}  // namespace
