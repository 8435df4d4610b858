// IGMP queries of the three versions, report suppression by an lwIP host
// after a version 2 query, the packet check the bridge uses, and
// /proc/net/igmp and /proc/net/mcfilter.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "igmp_support.h"
#include "lwip_peer.h"

namespace {

using namespace igmptest;

std::vector<frame> collect(test_link& l, long ticks)
{
    std::vector<frame> out;
    for (long t = 0; t < ticks; t++) {
        run_ticks(1);
        for (auto& f : l.take())
            out.push_back(f);
    }
    return out;
}

TEST(IgmpQueries, OlderQueriersSwitchTheVersionForTheirPresenceTime)
{
    test_link l("igq%d", 0x31, "10.4.0.1");
    join(l.dev, "239.2.0.1");
    // The first change report; its repetition, due a random part of the
    // report interval later (2 ticks at the least), stays pending.
    std::vector<frame> first;
    for (int t = 0; t < 10 && first.empty(); t++)
        first = collect(l, 1);
    ASSERT_EQ(first.size(), 1u);
    in_device* in_dev = l.in_dev();
    EXPECT_GT(atomic_read(&in_dev->ifc_count), 0);

    // A version 1 query: reports in version 1 for 2 x 125 s + 10 s, and
    // the pending version 3 change reports are gone.
    unsigned long now = jiffies;
    igmp_in(l.dev, v2_message(0x11, 0, "0.0.0.0"), PACKET_MULTICAST);
    EXPECT_EQ(in_dev->v1_seen, now + 260 * HZ);
    EXPECT_EQ(atomic_read(&in_dev->ifc_count), 0);
    EXPECT_FALSE(timer_pending(&in_dev->ifc_timer));
    auto sent = collect(l, 10 * HZ + 3);
    ASSERT_EQ(sent.size(), 1u);
    auto rows = igmp_fields(sent, {"igmp.type", "ip.dst"});
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0x12", "239.2.0.1"}));
    in_dev->v1_seen = 0;

    // A version 2 query with code 100: version 2 for 260 s, a report
    // within 10 s.
    now = jiffies;
    igmp_in(l.dev, v2_message(0x11, 100, "0.0.0.0"));
    EXPECT_EQ(in_dev->v2_seen, now + 260 * HZ);
    sent = collect(l, 10 * HZ + 3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(igmp_fields(sent, {"igmp.type"})[0][0], "0x16");
    in_dev->v2_seen = 0;
    leave(l.dev, "239.2.0.1");
    collect(l, 3 * HZ);
}

// Behind a layer-3 master the query counts for the device it arrived on.
TEST(IgmpQueries, AQueryThroughALayer3MasterCountsForTheDeviceItArrivedOn)
{
    test_link slave("igs%d", 0x41, "10.5.0.1");
    test_link master("igm%d", 0x42, "10.6.0.1");
    master.dev->priv_flags |= IFF_L3MDEV_MASTER;
    unsigned long now = jiffies;
    igmp_in(master.dev, v2_message(0x11, 100, "0.0.0.0"), PACKET_MULTICAST, slave.dev->ifindex);
    master.dev->priv_flags &= ~IFF_L3MDEV_MASTER;
    EXPECT_EQ(slave.in_dev()->v2_seen, now + 260 * HZ);
    EXPECT_EQ(master.in_dev()->v2_seen, 0ul);
    slave.in_dev()->v2_seen = 0;
}

// A querier's version 2 general query as a whole frame on the wire: to
// 224.0.0.1 with TTL 1, TOS 0xC0 and the router alert option.
frame v2_query_frame(u8 code)
{
    std::vector<u8> ip = {0x46, 0xc0, 0, 32, 0, 0, 0x40, 0, 1, 2, 0, 0, 10, 4, 0, 9, 224, 0, 0, 1, 0x94, 4, 0, 0};
    u16 c = u16(~csum_fold16(csum_partial(ip.data(), int(ip.size()), 0)));
    ip[10] = u8(c >> 8);
    ip[11] = u8(c);
    std::vector<u8> igmp = v2_message(0x11, code, "0.0.0.0");
    c = u16(~csum_fold16(csum_partial(igmp.data(), int(igmp.size()), 0)));
    igmp[2] = u8(c >> 8);
    igmp[3] = u8(c);
    frame f = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x02, 0, 0, 0, 0, 0x09, 0x08, 0x00};
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), igmp.begin(), igmp.end());
    return f;
}

struct lwip_wire {
    std::vector<frame> out;
    static void tx(void* ctx, const void* f, size_t len)
    {
        const u8* p = static_cast<const u8*>(f);
        static_cast<lwip_wire*>(ctx)->out.emplace_back(p, p + len);
    }
};

// After a version 2 query, the report an independent host sends for a
// group both hold makes ours unnecessary: only the group it does not hold
// is reported by us.
TEST(IgmpQueries, AnotherHostsReportAfterAVersion2QuerySuppressesOurs)
{
    test_link l("igq%d", 0x34, "10.4.0.1");
    lwip_wire w;
    const u8 peer_mac[6] = {0x02, 0, 0, 0, 0, 0x35};
    lwpeer* peer = lwpeer_new(peer_mac, "10.4.0.2", "255.255.255.0", nullptr, 1500, lwip_wire::tx, &w);
    ASSERT_NE(peer, nullptr);
    join(l.dev, "239.2.0.7");
    join(l.dev, "239.2.0.8");
    collect(l, 3 * HZ);  // our own change reports
    ASSERT_EQ(lwpeer_igmp_join(peer, "239.2.0.7"), 0);
    lwpeer_advance(1000);
    w.out.clear();  // its unsolicited reports

    // The query reaches both hosts; lwIP answers within the 10 s it
    // allows while our clock stands still, and we hear its report.
    frame q = v2_query_frame(100);
    l.rx(q);
    EXPECT_NE(l.in_dev()->v2_seen, 0ul);
    ASSERT_EQ(lwpeer_input(peer, q.data(), q.size()), 0);
    for (int t = 0; t < 100 && w.out.empty(); t++)
        lwpeer_advance(100);
    ASSERT_EQ(w.out.size(), 1u);
    auto theirs = igmp_fields(w.out, {"igmp.type", "ip.dst", "igmp.maddr"});
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0], (std::vector<std::string>{"0x16", "239.2.0.7", "239.2.0.7"}));
    l.rx(w.out[0]);

    auto ours = igmp_fields(collect(l, 10 * HZ + 3), {"igmp.type", "ip.dst"});
    EXPECT_EQ(ours, (std::vector<std::vector<std::string>>{{"0x16", "239.2.0.8"}}));

    l.in_dev()->v2_seen = 0;
    lwpeer_free(peer);
    leave(l.dev, "239.2.0.7");
    leave(l.dev, "239.2.0.8");
    collect(l, 3 * HZ);
}

TEST(IgmpQueries, Version3QueryFields)
{
    test_link l("igq%d", 0x32, "10.4.0.1");
    in_device* in_dev = l.in_dev();
    struct {
        const char* what;
        u8 code, qrv, qqic;
        unsigned long qi, qri_before, qri_after;
        int dev_qrv;
    } cases[] = {
        {"QQIC 0 resets the interval", 100, 3, 0, 125 * HZ, 10 * HZ, 10 * HZ, 3},
        {"QQIC 10 lowers the response interval", 100, 0, 10, 10 * HZ, 10 * HZ, 9 * HZ, 2},
        {"an encoded QQIC", 100, 2, 0x8a, (u32(0x1a) << 3) * HZ, 10 * HZ, 10 * HZ, 2},
    };
    for (const auto& c : cases) {
        in_dev->query_response_interval = c.qri_before;
        igmp_in(l.dev, v3_query(c.code, "0.0.0.0", c.qrv, c.qqic));
        EXPECT_EQ(in_dev->query_interval, c.qi) << c.what;
        EXPECT_EQ(in_dev->query_response_interval, c.qri_after) << c.what;
        EXPECT_EQ(in_dev->qrv, c.dev_qrv) << c.what;
        collect(l, 10 * HZ + 3);
    }
    in_dev->query_response_interval = 10 * HZ;
    in_dev->query_interval = 125 * HZ;
    in_dev->qrv = 2;

    // A general query with sources is dropped.
    EXPECT_FALSE(in_dev->gq_running);
    igmp_in(l.dev, v3_query(100, "0.0.0.0", 2, 125, {"10.0.0.1"}));
    EXPECT_FALSE(in_dev->gq_running);
    // A second query never moves the timer later (its random delay, up to
    // 10 s, only moves it when it falls before the running one's).
    igmp_in(l.dev, v3_query(1, "0.0.0.0", 2, 125));
    ASSERT_TRUE(in_dev->gq_running);
    unsigned long armed = in_dev->gq_timer.expires;
    igmp_in(l.dev, v3_query(100, "0.0.0.0", 2, 125));
    EXPECT_FALSE(time_after(in_dev->gq_timer.expires, armed));
    collect(l, 11 * HZ);
    EXPECT_FALSE(in_dev->gq_running);
}

TEST(IgmpQueries, GroupAndSourceSpecificQueriesAnswerTheAskedSources)
{
    test_link l("igq%d", 0x33, "10.4.0.1");
    join(l.dev, "239.2.0.2", MCAST_INCLUDE, {0x0A000001u, 0x0A000002u, 0x0A000003u});
    collect(l, 3 * HZ);
    // Asking for S2 and an unknown source: the answer lists S2 only.
    igmp_in(l.dev, v3_query(10, "239.2.0.2", 2, 125, {"10.0.0.2", "10.9.9.9"}));
    auto sent = collect(l, HZ + 3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(v3_records(sent[0]), (std::vector<grec>{{IGMPV3_MODE_IS_INCLUDE, 0xEF020002u, {0x0A000002u}}}));
    // Asking only for sources the group does not have: no answer.
    igmp_in(l.dev, v3_query(10, "239.2.0.2", 2, 125, {"10.9.9.9"}));
    EXPECT_TRUE(collect(l, HZ + 3).empty());
    leave(l.dev, "239.2.0.2");
    collect(l, 3 * HZ);
}

// ---- The packet check ----

sk_buff* ip_packet(const char* dst, u8 proto, const std::vector<u8>& payload, bool fix_csum = true)
{
    sk_buff* skb = alloc_skb(unsigned(128 + payload.size()), GFP_KERNEL);
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    auto* iph = static_cast<iphdr*>(skb_put(skb, 20));
    std::memset(iph, 0, 20);
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16(u16(20 + payload.size()));
    iph->ttl = 1;
    iph->protocol = proto;
    iph->saddr = in_aton("10.0.0.9");
    iph->daddr = in_aton(dst);
    ip_send_check(iph);
    u8* p = static_cast<u8*>(skb_put(skb, unsigned(payload.size())));
    std::memcpy(p, payload.data(), payload.size());
    if (fix_csum && proto == 2 && payload.size() >= 4) {
        p[2] = p[3] = 0;
        u16 c = u16(~csum_fold16(csum_partial(p, int(payload.size()), 0)));
        p[2] = u8(c >> 8);
        p[3] = u8(c);
    }
    return skb;
}

TEST(IgmpCheck, ValidAndInvalidPackets)
{
    struct {
        const char* what;
        const char* dst;
        u8 proto;
        std::vector<u8> payload;
        bool fix;
        int result;
    } cases[] = {
        {"a version 2 report", "239.1.1.1", 2, v2_message(0x16, 0, "239.1.1.1"), true, 0},
        {"a leave", "224.0.0.2", 2, v2_message(0x17, 0, "239.1.1.1"), true, 0},
        {"a general query to all hosts", "224.0.0.1", 2, v2_message(0x11, 100, "0.0.0.0"), true, 0},
        {"a general query to a unicast address", "10.0.0.1", 2, v2_message(0x11, 100, "0.0.0.0"), true, -EINVAL},
        {"a version 3 query", "224.0.0.1", 2, v3_query(10, "0.0.0.0", 2, 125), true, 0},
        {"a 10-byte query", "224.0.0.1", 2, {0x11, 10, 0, 0, 0, 0, 0, 0, 0, 0}, true, -EINVAL},
        {"a bad checksum", "239.1.1.1", 2, {0x16, 0, 0x12, 0x34, 239, 1, 1, 1}, false, -EINVAL},
        {"a short message", "239.1.1.1", 2, {0x16, 0, 0, 0}, true, -EINVAL},
        {"a version 3 report without its header", "224.0.0.22", 2, {0x22, 0, 0, 0, 0, 0}, true, -EINVAL},
        {"an unknown type", "239.1.1.1", 2, v2_message(0x30, 0, "239.1.1.1"), true, -ENOMSG},
        {"a UDP packet", "239.1.1.1", 17, {0, 1, 0, 2, 0, 8, 0, 0}, true, -ENOMSG},
    };
    for (const auto& c : cases) {
        sk_buff* skb = ip_packet(c.dst, c.proto, c.payload, c.fix);
        EXPECT_EQ(ip_mc_check_igmp(skb), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(skb_transport_offset(skb), 20) << c.what;
        }
        kfree_skb(skb);
    }
    // A bad IP header checksum.
    sk_buff* skb = ip_packet("239.1.1.1", 2, v2_message(0x16, 0, "239.1.1.1"));
    ip_hdr(skb)->ttl = 2;
    EXPECT_EQ(ip_mc_check_igmp(skb), -EINVAL);
    kfree_skb(skb);
}

// ---- /proc ----

TEST(IgmpProc, GroupsAndSources)
{
    test_link l("igp%d", 0x34, "10.4.0.1");
    std::string dn = l.dev->name;
    std::string idx = std::to_string(l.dev->ifindex);
    std::string text = read_proc_net("igmp");
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    char head[64];
    std::snprintf(head, sizeof head, "%d\t%-10s: %5d %7s\n", l.dev->ifindex, dn.c_str(), 1, "V3");
    EXPECT_NE(text.find(std::string(head) + "\t\t\t\tE0000001     1 0:00000000\t\t0\n"), std::string::npos) << text;

    join(l.dev, "239.3.0.1", MCAST_INCLUDE, {0x0A000001u, 0x0A000002u});
    join(l.dev, "239.3.0.2");
    collect(l, 3 * HZ);
    text = read_proc_net("igmp");
    std::snprintf(head, sizeof head, "%d\t%-10s: %5d %7s\n", l.dev->ifindex, dn.c_str(), 3, "V3");
    EXPECT_NE(text.find(std::string(head) + "\t\t\t\tEF030002     1 0:00000000\t\t0\n" +
                        "\t\t\t\tEF030001     1 0:00000000\t\t0\n" + "\t\t\t\tE0000001     1 0:00000000\t\t0\n"),
              std::string::npos)
        << text;
    // Small reads give the same text.
    EXPECT_EQ(read_proc_net("igmp", 20), text);

    // The newest group has no sources; the older one's are listed.
    std::string mcf = read_proc_net("mcfilter");
    EXPECT_EQ(mcf.substr(0, mcf.find('\n') + 1), "Idx Device        MCA        SRC    INC    EXC\n");
    char line[128];
    std::string want;
    for (u32 s : {0x0A000001u, 0x0A000002u}) {
        std::snprintf(line, sizeof line, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", l.dev->ifindex, dn.c_str(),
                      0xEF030001u, s, 1ul, 0ul);
        want += line;
    }
    EXPECT_NE(mcf.find(want), std::string::npos) << mcf;
    EXPECT_EQ(mcf.find("0xef030002"), std::string::npos);
    EXPECT_EQ(read_proc_net("mcfilter", 30), mcf);

    // The version in force shows.
    IN_DEV_CONF_SET(l.in_dev(), FORCE_IGMP_VERSION, 2);
    EXPECT_NE(read_proc_net("igmp").find(dn + std::string(10 - std::min<size_t>(10, dn.size()), ' ') + ":     3      V2\n"),
              std::string::npos);
    IN_DEV_CONF_SET(l.in_dev(), FORCE_IGMP_VERSION, 0);
    leave(l.dev, "239.3.0.1");
    leave(l.dev, "239.3.0.2");
    collect(l, 3 * HZ);
}

}  // namespace
