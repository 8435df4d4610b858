// IGMP reports in virtual time as the protocol analyser reads them: the
// header every message carries, the version 3 change records of joins and
// leaves with their repetitions, version 2 reports and leaves, records cut
// or continued at a small MTU, what a device MTU below 68 and link-local
// groups send, and the device event that asks for every report again.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "igmp_support.h"

#include <orvek/netdevice.h>

namespace {

using namespace igmptest;

constexpr u32 G1 = 0xEF010203u;  // 239.1.2.3

// The frames sent during the next n ticks, each with the tick it left at.
struct timed_frames {
    std::vector<frame> frames;
    std::vector<long> at;
};
timed_frames run_and_collect(test_link& l, long ticks)
{
    timed_frames out;
    for (long t = 1; t <= ticks; t++) {
        run_ticks(1);
        for (auto& f : l.take()) {
            out.frames.push_back(f);
            out.at.push_back(t);
        }
    }
    return out;
}

// The frames of the first timer run that sends any, within limit ticks: a
// change report's first transmission, and not its repetition, which is due
// a random part of the report interval later (2 ticks at the least) and
// may come within a fixed number of ticks.
timed_frames first_sent(test_link& l, long limit = 10)
{
    timed_frames out;
    for (long t = 1; t <= limit && out.frames.empty(); t++) {
        run_ticks(1);
        for (auto& f : l.take()) {
            out.frames.push_back(f);
            out.at.push_back(t);
        }
    }
    return out;
}

void expect_igmp_headers(const std::vector<frame>& frames, const char* dst, const char* type)
{
    auto rows = igmp_fields(frames, HEADER_FIELDS);
    ASSERT_EQ(rows.size(), frames.size());
    for (const auto& r : rows)
        EXPECT_EQ(r, (std::vector<std::string>{"1", "1", "0xc0", "0", dst, type, "1"}));
}

TEST(IgmpReports, Version3JoinAndLeaveRepeatRobustnessTimes)
{
    test_link l("igr%d", 0x21, "10.3.0.1");
    join(l.dev, "239.1.2.3");
    timed_frames t = run_and_collect(l, 2 * HZ);
    ASSERT_EQ(t.frames.size(), 2u);
    EXPECT_EQ(t.at[0], 2);
    EXPECT_LE(t.at[1], 2 + HZ + 2);
    expect_igmp_headers(t.frames, "224.0.0.22", "0x22");
    for (const auto& f : t.frames)
        EXPECT_EQ(v3_records(f), (std::vector<grec>{{IGMPV3_CHANGE_TO_EXCLUDE, G1, {}}}));
    // The source is the device's address.
    auto src = igmp_fields(t.frames, {"ip.src"});
    EXPECT_EQ(src[0][0], "10.3.0.1");
    EXPECT_TRUE(run_and_collect(l, 3 * HZ).frames.empty());

    leave(l.dev, "239.1.2.3");
    t = run_and_collect(l, 3 * HZ);
    ASSERT_EQ(t.frames.size(), 2u);
    for (const auto& f : t.frames)
        EXPECT_EQ(v3_records(f), (std::vector<grec>{{IGMPV3_CHANGE_TO_INCLUDE, G1, {}}}));
    rtnl_lock();
    EXPECT_EQ(l.in_dev()->mc_tomb, nullptr);
    rtnl_unlock();
}

TEST(IgmpReports, RejoiningTakesTheDeletionRecordBack)
{
    test_link l("igr%d", 0x22, "10.3.0.1");
    join(l.dev, "239.1.2.3");
    run_and_collect(l, 3 * HZ);
    leave(l.dev, "239.1.2.3");
    timed_frames t = first_sent(l);
    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(v3_records(t.frames[0])[0].type, IGMPV3_CHANGE_TO_INCLUDE);
    // Back before the second repetition: the change goes on as exclude.
    join(l.dev, "239.1.2.3");
    rtnl_lock();
    EXPECT_EQ(l.in_dev()->mc_tomb, nullptr);
    rtnl_unlock();
    t = run_and_collect(l, 3 * HZ);
    ASSERT_FALSE(t.frames.empty());
    for (const auto& f : t.frames)
        EXPECT_EQ(v3_records(f), (std::vector<grec>{{IGMPV3_CHANGE_TO_EXCLUDE, G1, {}}}));
    leave(l.dev, "239.1.2.3");
    run_and_collect(l, 3 * HZ);
}

TEST(IgmpReports, SourceChangesFollowTheStateChangeRules)
{
    test_link l("igr%d", 0x23, "10.3.0.1");
    // Include {S1, S2}: the new sources are allowed.
    join(l.dev, "239.1.2.3", MCAST_INCLUDE, {0x0A000001u, 0x0A000002u});
    timed_frames t = run_and_collect(l, 3 * HZ);
    ASSERT_EQ(t.frames.size(), 2u);
    for (const auto& f : t.frames)
        EXPECT_EQ(v3_records(f), (std::vector<grec>{{IGMPV3_ALLOW_NEW_SOURCES, G1, {0x0A000001u, 0x0A000002u}}}));
    // Dropping S1: it is blocked.
    rtnl_lock();
    be32 g = in_aton("239.1.2.3");
    be32 s1 = cpu_to_be32(0x0A000001u);
    ip_mc_del_src(l.in_dev(), &g, MCAST_INCLUDE, 1, &s1, 1);
    rtnl_unlock();
    t = run_and_collect(l, 3 * HZ);
    ASSERT_EQ(t.frames.size(), 2u);
    for (const auto& f : t.frames)
        EXPECT_EQ(v3_records(f), (std::vector<grec>{{IGMPV3_BLOCK_OLD_SOURCES, G1, {0x0A000001u}}}));
    // An any-source join on top turns the group to exclude {}.
    join(l.dev, "239.1.2.3");
    t = run_and_collect(l, 3 * HZ);
    ASSERT_EQ(t.frames.size(), 2u);
    for (const auto& f : t.frames)
        EXPECT_EQ(v3_records(f), (std::vector<grec>{{IGMPV3_CHANGE_TO_EXCLUDE, G1, {}}}));
    leave(l.dev, "239.1.2.3");
    leave(l.dev, "239.1.2.3");
    run_and_collect(l, 3 * HZ);
}

TEST(IgmpReports, Version2ReportsAndTheLeaveOfTheLastReporter)
{
    test_link l("igr%d", 0x24, "10.3.0.1");
    IN_DEV_CONF_SET(l.in_dev(), FORCE_IGMP_VERSION, 2);
    join(l.dev, "239.1.2.3");
    timed_frames t = run_and_collect(l, 11 * HZ);
    ASSERT_EQ(t.frames.size(), 2u);
    EXPECT_EQ(t.at[0], 2);
    EXPECT_LE(t.at[1], 2 + 10 * HZ + 2);
    expect_igmp_headers(t.frames, "239.1.2.3", "0x16");
    leave(l.dev, "239.1.2.3");
    t = run_and_collect(l, 2);
    ASSERT_EQ(t.frames.size(), 1u);
    expect_igmp_headers(t.frames, "224.0.0.2", "0x17");

    // Another host's report (received as multicast) makes us silent: no
    // report of ours, and no leave.
    join(l.dev, "239.1.2.4");
    igmp_in(l.dev, v2_message(0x16, 0, "239.1.2.4"));
    EXPECT_TRUE(run_and_collect(l, 11 * HZ).frames.empty());
    leave(l.dev, "239.1.2.4");
    EXPECT_TRUE(run_and_collect(l, 2).frames.empty());
    // Received as unicast it is ignored.
    join(l.dev, "239.1.2.5");
    igmp_in(l.dev, v2_message(0x16, 0, "239.1.2.5"), PACKET_HOST);
    EXPECT_EQ(run_and_collect(l, 11 * HZ).frames.size(), 2u);
    leave(l.dev, "239.1.2.5");
    run_and_collect(l, 2);
    IN_DEV_CONF_SET(l.in_dev(), FORCE_IGMP_VERSION, 0);
}

TEST(IgmpReports, LinkLocalGroupsTheAllHostsGroupAndTinyMtus)
{
    test_link l("igr%d", 0x25, "10.3.0.1");
    join(l.dev, "224.0.0.251");
    EXPECT_EQ(run_and_collect(l, 2 * HZ).frames.size(), 2u);
    leave(l.dev, "224.0.0.251");
    run_and_collect(l, 2 * HZ);
    init_net.ipv4.sysctl_igmp_llm_reports = 0;
    join(l.dev, "224.0.0.251");
    EXPECT_TRUE(run_and_collect(l, 2 * HZ).frames.empty());
    leave(l.dev, "224.0.0.251");
    init_net.ipv4.sysctl_igmp_llm_reports = 1;
    EXPECT_TRUE(run_and_collect(l, 2 * HZ).frames.empty());

    rtnl_lock();
    l.dev->mtu = 67;
    rtnl_unlock();
    join(l.dev, "239.1.2.6");
    EXPECT_TRUE(run_and_collect(l, 2 * HZ).frames.empty());
    leave(l.dev, "239.1.2.6");
    run_and_collect(l, 2 * HZ);
    rtnl_lock();
    l.dev->mtu = 1500;
    rtnl_unlock();
}

TEST(IgmpReports, AtMtu576ExcludeRecordsAreCutAndTheOthersContinued)
{
    test_link l("igr%d", 0x26, "10.3.0.1");
    rtnl_lock();
    l.dev->mtu = 576;
    rtnl_unlock();
    std::vector<u32> srcs;
    for (u32 i = 0; i < 200; i++)
        srcs.push_back(0x0A640000u + i);
    const unsigned fit = (576 - 24 - 8 - 8) / 4;  // sources in one record of a fresh packet

    // Include mode: the allowed sources go on in a second packet.
    join(l.dev, "239.1.2.7", MCAST_INCLUDE, srcs);
    timed_frames t = first_sent(l);
    ASSERT_EQ(t.frames.size(), 2u);
    for (const auto& f : t.frames)
        EXPECT_LE(f.size(), 14u + 576u);
    auto r0 = v3_records(t.frames[0]), r1 = v3_records(t.frames[1]);
    ASSERT_EQ(r0.size(), 1u);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r0[0].type, IGMPV3_ALLOW_NEW_SOURCES);
    EXPECT_EQ(r1[0].type, IGMPV3_ALLOW_NEW_SOURCES);
    EXPECT_EQ(r0[0].sources.size(), fit);
    std::vector<u32> all = r0[0].sources;
    all.insert(all.end(), r1[0].sources.begin(), r1[0].sources.end());
    EXPECT_EQ(all, srcs);
    expect_igmp_headers(t.frames, "224.0.0.22", "0x22");
    // A general query's answer, MODE_IS_INCLUDE, is continued too.
    igmp_in(l.dev, v3_query(10, "0.0.0.0", 2, 125));
    t = run_and_collect(l, 2 * HZ);
    std::vector<u32> listed;
    for (const auto& f : t.frames)
        for (const auto& g : v3_records(f))
            if (g.type == IGMPV3_MODE_IS_INCLUDE)
                listed.insert(listed.end(), g.sources.begin(), g.sources.end());
    EXPECT_EQ(listed, srcs);
    leave(l.dev, "239.1.2.7");
    run_and_collect(l, 3 * HZ);

    // Exclude mode: CHANGE_TO_EXCLUDE and MODE_IS_EXCLUDE are cut.
    join(l.dev, "239.1.2.8", MCAST_EXCLUDE, srcs);
    t = first_sent(l);
    ASSERT_EQ(t.frames.size(), 1u);
    auto rec = v3_records(t.frames[0]);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].type, IGMPV3_CHANGE_TO_EXCLUDE);
    EXPECT_EQ(rec[0].sources, std::vector<u32>(srcs.begin(), srcs.begin() + fit));
    run_and_collect(l, 2 * HZ);
    igmp_in(l.dev, v3_query(10, "0.0.0.0", 2, 125));
    t = run_and_collect(l, 2 * HZ);
    ASSERT_EQ(t.frames.size(), 1u);
    rec = v3_records(t.frames[0]);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].type, IGMPV3_MODE_IS_EXCLUDE);
    EXPECT_EQ(rec[0].sources.size(), fit);
    leave(l.dev, "239.1.2.8");
    run_and_collect(l, 3 * HZ);
    rtnl_lock();
    l.dev->mtu = 1500;
    rtnl_unlock();
}

TEST(IgmpReports, TheResendEventReportsEveryGroupAtOnce)
{
    test_link l("igr%d", 0x27, "10.3.0.1");
    join(l.dev, "239.1.2.9");
    join(l.dev, "239.1.2.10");
    run_and_collect(l, 3 * HZ);
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, l.dev);
    rtnl_unlock();
    auto sent = l.take();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<u32> groups;
    for (const auto& f : sent)
        for (const auto& g : v3_records(f)) {
            EXPECT_EQ(g.type, IGMPV3_MODE_IS_EXCLUDE);
            groups.push_back(g.group);
        }
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<u32>{0xEF010209u, 0xEF01020Au}));
    leave(l.dev, "239.1.2.9");
    leave(l.dev, "239.1.2.10");
    run_and_collect(l, 3 * HZ);
}

}  // namespace
