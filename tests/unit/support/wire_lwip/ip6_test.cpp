// IPv6 between the two lwIP copies over the wire: addresses and their
// duplicate detection, echo requests and datagrams of both families in the
// same dual-stack hosts, MLD, and the counters.
#include <cstring>

#include "lwip_pair.h"

namespace wiretest {
namespace {

// The vector starts at the 8 entries the call may fill and is then cut to the count returned. A
// zero or negative count gives an empty vector, so index the result only once addresses are known
// to exist, as after ip6_up().
std::vector<lwpeer_ip6_addr> addrs(lwip_end& e)
{
    std::vector<lwpeer_ip6_addr> a(8);
    int n = e.copy.ip6_addrs(e.peer, a.data(), unsigned(a.size()));
    a.resize(n > 0 ? size_t(n) : 0);
    return a;
}

TEST(Ip6, AddressesAreTentativeUntilDuplicateDetectionEnds)
{
    lwip_pair p;
    EXPECT_TRUE(addrs(p.end0).empty());
    ASSERT_EQ(p.end0.copy.ip6_enable(p.end0.peer, 0), 0);
    // The return value is the address's index in the list: the link-local one made by ip6_enable
    // holds 0, so the first static address gets 1 and shows up below as a[1].
    EXPECT_EQ(p.end0.copy.ip6_add(p.end0.peer, IP6_0), 1);
    auto a = addrs(p.end0);
    ASSERT_EQ(a.size(), 2u);
    // The link-local address is made from the MAC address.
    EXPECT_STREQ(a[0].text, "fe80::ff:fe77:1");
    EXPECT_EQ(a[0].origin, LWPEER_IP6_LINK_LOCAL);
    EXPECT_STREQ(a[1].text, IP6_0);
    EXPECT_EQ(a[1].origin, LWPEER_IP6_STATIC);
    for (const auto& x : a)
        EXPECT_EQ(x.state, LWPEER_IP6_TENTATIVE) << x.text;
    // all_preferred() is false for an empty list as well as for an address in any other state, so
    // this cannot pass by finding nothing.
    ASSERT_TRUE(run_until([&] { return p.all_preferred(0); }, 5000, 10));
    // Link-local and multicast addresses are no static ones.
    EXPECT_EQ(p.end0.copy.ip6_add(p.end0.peer, "fe80::1"), -1);
    EXPECT_EQ(p.end0.copy.ip6_add(p.end0.peer, "ff02::1"), -1);
    EXPECT_EQ(p.end0.copy.ip6_add(p.end0.peer, "not an address"), -1);
}

TEST(Ip6, AnAddressAnotherHostHoldsIsDuplicated)
{
    lwip_pair p;
    ASSERT_TRUE(p.ip6_up());
    // The second host claims the first's address: the first defends it.
    ASSERT_EQ(p.end1.copy.ip6_add(p.end1.peer, IP6_0), 2);
    // A fixed wait, because run_until() with all_preferred(1) could not succeed here: the
    // duplicated address never becomes preferred.
    advance_ms(3000);
    auto a = addrs(p.end1);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_STREQ(a[2].text, IP6_0);
    EXPECT_EQ(a[2].state, LWPEER_IP6_DUPLICATED);
    EXPECT_EQ(addrs(p.end0)[1].state, LWPEER_IP6_PREFERRED);
}

// The target is a function rather than a string because the link-local address is known only once
// the pair is running. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct ping_case {
    const char* name;
    bool v6;
    const char* (*target)(lwip_pair& p);
};

// Keeps the text alive after the target function returns, since addrs() hands back a temporary
// vector. The pointer taken from it holds until the next assignment.
std::string link_local_1;

const ping_case PINGS[] = {
    {"ipv4", false, [](lwip_pair&) { return IP4_1; }},
    {"ipv6_static", true, [](lwip_pair&) { return IP6_1; }},
    {"ipv6_link_local", true,
     [](lwip_pair& p) {
         link_local_1 = addrs(p.end1)[0].text;
         return link_local_1.c_str();
     }},
};

struct Ping : ::testing::TestWithParam<ping_case> {};

TEST_P(Ping, EchoRequestsOfEitherFamilyAreAnsweredWithTheirPayload)
{
    const ping_case& c = GetParam();
    lwip_pair p;
    ASSERT_TRUE(p.ip6_up());
    // Must follow ip6_up(): the link-local case reads entry 0 of the second host's list.
    const char* dst = c.target(p);
    // lwIP keeps only the last datagram waiting for an ARP answer: one
    // request first, to learn the address.
    ASSERT_EQ(p.end0.copy.ping(p.end0.peer, dst, 0x77, 0, 8), 0);
    advance_ms(50);
    // Takes the 8-byte reply to request 0 off the queue, so that the loop below starts at sequence
    // 1.
    EXPECT_EQ(p.end0.copy.ping_recv(p.end0.peer, nullptr, nullptr, nullptr, nullptr), 8);
    struct lwpeer_counts before, after;
    // Counted from here, after the first request, so that the differences cover just the three
    // that follow.
    p.end1.copy.counts(&before);
    for (unsigned seq = 1; seq <= 3; seq++)
        ASSERT_EQ(p.end0.copy.ping(p.end0.peer, dst, 0x77, seq, 100 * seq), 0);
    advance_ms(50);
    for (unsigned seq = 1; seq <= 3; seq++) {
        char src[LWPEER_ADDRSTRLEN];
        unsigned id = 0, got_seq = 0;
        int ok = 0;
        // Each request has its own length (100, 200, 300), so the returned length also shows which
        // reply this is.
        ASSERT_EQ(p.end0.copy.ping_recv(p.end0.peer, src, &id, &got_seq, &ok), long(100 * seq));
        EXPECT_STREQ(src, dst);
        EXPECT_EQ(id, 0x77u);
        EXPECT_EQ(got_seq, seq);
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(p.end0.copy.ping_recv(p.end0.peer, nullptr, nullptr, nullptr, nullptr), -1);
    p.end1.copy.counts(&after);
    if (c.v6) {
        // A lower bound, as neighbour discovery also runs over ICMPv6 and may add messages. ARP is
        // not ICMP, so the IPv4 count below can be exact.
        EXPECT_GE(after.icmp6_recv - before.icmp6_recv, 3u);
        EXPECT_GE(after.ip6_recv - before.ip6_recv, 3u);
    } else {
        EXPECT_EQ(after.icmp_recv - before.icmp_recv, 3u);
    }
    EXPECT_EQ(after.icmp6_chkerr, before.icmp6_chkerr);
    wire_check_result r = wire_check(p.wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

INSTANTIATE_TEST_SUITE_P(Wire, Ping, ::testing::ValuesIn(PINGS), [](const auto& info) { return info.param.name; });

TEST(Ip6, DatagramsOfBothFamiliesReachTheSamePort)
{
    lwip_pair p;
    ASSERT_TRUE(p.ip6_up());
    ASSERT_EQ(p.end1.copy.udp_open(p.end1.peer, 7000), 0);
    const char v4msg[] = "over ipv4", v6msg[] = "over ipv6, and long enough to be more than a few bytes";
    // sizeof counts the terminating zero, which therefore crosses the wire and lets the receiver's
    // buffer be compared as a string.
    ASSERT_EQ(p.end0.copy.udp_send(p.end0.peer, 4000, IP4_1, 7000, v4msg, sizeof v4msg), 0);
    ASSERT_EQ(p.end0.copy.udp_send(p.end0.peer, 4001, IP6_1, 7000, v6msg, sizeof v6msg), 0);
    advance_ms(20);
    char buf[128], src[LWPEER_ADDRSTRLEN];
    unsigned sport = 0, dport = 0;
    ASSERT_EQ(p.end1.copy.udp_recvfrom(p.end1.peer, buf, sizeof buf, src, &sport, &dport), long(sizeof v4msg));
    EXPECT_STREQ(buf, v4msg);
    EXPECT_STREQ(src, IP4_0);
    EXPECT_EQ(sport, 4000u);
    EXPECT_EQ(dport, 7000u);
    // The IPv4-only call leaves an IPv6 sender's text empty.
    char src4[16] = "unset";
    ASSERT_EQ(p.end1.copy.udp_recv(p.end1.peer, buf, sizeof buf, src4, &sport, &dport), long(sizeof v6msg));
    EXPECT_STREQ(buf, v6msg);
    EXPECT_STREQ(src4, "");
    EXPECT_EQ(sport, 4001u);
    EXPECT_EQ(p.end1.copy.udp_recvfrom(p.end1.peer, buf, sizeof buf, src, &sport, &dport), -1);
    // And back, to the sender's IPv6 port.
    ASSERT_EQ(p.end0.copy.udp_open(p.end0.peer, 4001), 0);
    // These 4 bytes carry no terminating zero, so the buffer must not be compared as a string
    // afterwards.
    ASSERT_EQ(p.end1.copy.udp_send(p.end1.peer, 7000, IP6_0, 4001, "back", 4), 0);
    advance_ms(20);
    ASSERT_EQ(p.end0.copy.udp_recvfrom(p.end0.peer, buf, sizeof buf, src, &sport, &dport), 4);
    EXPECT_STREQ(src, IP6_1);
    wire_check_result r = wire_check(p.wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

TEST(Ip6, LargeDatagramsOfBothFamiliesAreCutAndPutTogetherAgain)
{
    lwip_pair p;
    ASSERT_TRUE(p.ip6_up());
    ASSERT_EQ(p.end1.copy.udp_open(p.end1.peer, 7001), 0);
    bytes big = pattern(6000, 3);
    struct lwpeer_counts before, after;
    p.end1.copy.counts(&before);
    // IPv4 first resolves the address (lwIP keeps one datagram while it
    // asks, and a fragmented one is several).
    ASSERT_EQ(p.end0.copy.udp_send(p.end0.peer, 4000, IP4_1, 7001, "x", 1), 0);
    advance_ms(20);
    for (const char* dst : {IP4_1, IP6_1})
        ASSERT_EQ(p.end0.copy.udp_send(p.end0.peer, 4000, dst, 7001, big.data(), big.size()), 0);
    advance_ms(20);
    uint8_t buf[8192];
    char src[LWPEER_ADDRSTRLEN];
    // The one-byte datagram that resolved the address is first in the queue and has to be taken
    // before the large ones.
    ASSERT_EQ(p.end1.copy.udp_recvfrom(p.end1.peer, buf, sizeof buf, src, nullptr, nullptr), 1);
    for (const char* from : {IP4_0, IP6_0}) {
        ASSERT_EQ(p.end1.copy.udp_recvfrom(p.end1.peer, buf, sizeof buf, src, nullptr, nullptr), long(big.size()));
        EXPECT_STREQ(src, from);
        EXPECT_EQ(std::memcmp(buf, big.data(), big.size()), 0);
    }
    p.end1.copy.counts(&after);
    // With a 1500-byte MTU, the 6008 bytes including the UDP header need five fragments in either
    // family: 4 x 1448 + 216 over IPv6, 4 x 1480 + 88 over IPv4.
    EXPECT_GE(after.frag6_recv - before.frag6_recv, 5u);
    EXPECT_GE(after.frag_recv - before.frag_recv, 5u);
    wire_check_result r = wire_check(p.wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

TEST(Ip6, JoiningAGroupSendsAnMldReport)
{
    lwip_pair p;
    ASSERT_TRUE(p.ip6_up());
    struct lwpeer_counts before, after;
    p.end0.copy.counts(&before);
    ASSERT_EQ(p.end0.copy.mld_join(p.end0.peer, "ff02::1:3"), 0);
    // fd00::1 is a unicast address, so there is no group to join.
    EXPECT_EQ(p.end0.copy.mld_join(p.end0.peer, "fd00::1"), -1);
    advance_ms(100);
    p.end0.copy.counts(&after);
    EXPECT_GT(after.mld6_xmit, before.mld6_xmit);
    // The report went to the group, on the group's multicast MAC address.
    p.wire.flush();
    bool seen = false;
    for (const captured_frame& f : read_capture(p.wire.capture_path())) {
        const auto& d = f.data;
        // An IPv6 multicast MAC address is 33:33 followed by the group's last 32 bits: ff02::1:3
        // ends in 0001:0003, which gives 00 01 00 03.
        static const uint8_t group_mac[6] = {0x33, 0x33, 0, 1, 0, 3};
        // 62 bytes are the Ethernet header (14), the IPv6 header (40) and the hop-by-hop header
        // MLD messages carry (8). The size is tested first, which keeps the reads of d within the
        // frame.
        if (d.size() > 62 && std::memcmp(d.data(), group_mac, 6) == 0 && d[12] == 0x86 && d[13] == 0xdd)
            seen = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(wire_check(p.wire).ok());
}

}  // namespace
}  // namespace wiretest
