// ICMPv6 errors: which offending packets get one (group and other-host
// destinations, errors about errors, unspecified and group sources, the
// option-type exception), the source and interface chosen, the anycast
// refusal, the 1280-byte cap, the two rate limiters against a bucket
// model, and the tunnel unreachable. Every message sent is read back by
// the protocol analyser.
#include <orvek/bottom_half.h>
#include <orvek/jiffies.h>

#include "icmp6_support.h"
#include "support/tshark.h"

namespace icmp6test {
namespace {

// The analyser's reading of each packet sent.
struct reading {
    std::string src, dst, hlim, type, code, csum, len, mtu;
};

std::vector<reading> analyse(const std::vector<bytes>& pkts)
{
    std::vector<testsupport::frame_bytes> frames(pkts.begin(), pkts.end());
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {},
                                           {"ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type", "icmpv6.code",
                                            "icmpv6.checksum.status", "frame.len", "icmpv6.mtu"});
    std::vector<reading> out;
    for (auto& r : rows)
        out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]});
    EXPECT_EQ(out.size(), pkts.size()) << "the analyser read every packet";
    return out;
}

using Icmp6SendTest = Icmp6Test;

// Which offending packets are answered, by error type.
TEST_F(Icmp6SendTest, OnlyEligiblePacketsGetAnError)
{
    struct row {
        const char* pkt;
        u8 type, code;
        u32 info;
        u8 pkt_type;
        bool sent;
        const char* why;
    } rows[] = {
        {"udp", 1, 4, 0, PACKET_HOST, true, "a closed port"},
        {"udp_mc", 1, 4, 0, PACKET_HOST, false, "no port unreachable about a group packet"},
        {"udp_mc", 2, 0, 1280, PACKET_HOST, true, "packet too big even about a group packet"},
        {"udp", 1, 4, 0, PACKET_OTHERHOST, false, "not sent to us at the link layer"},
        {"udp", 2, 0, 1280, PACKET_OTHERHOST, true, "packet too big whatever the link address"},
        {"udp_any", 1, 4, 0, PACKET_HOST, false, "never to ::"},
        {"udp_src_mc", 1, 4, 0, PACKET_HOST, false, "never to a group"},
        {"icmp_err", 1, 4, 0, PACKET_HOST, false, "never about an error"},
        {"icmp_echo", 1, 4, 0, PACKET_HOST, true, "an informational message may be answered"},
        {"dstopt_mc_1e", 4, 2, 42, PACKET_HOST, false, "option type 00xxxxxx"},
        {"dstopt_mc_5e", 4, 2, 42, PACKET_HOST, false, "option type 01xxxxxx"},
        {"dstopt_mc_9e", 4, 2, 42, PACKET_HOST, true, "option type 10xxxxxx asks for the error"},
        {"dstopt_mc_de", 4, 2, 42, PACKET_HOST, false, "option type 11xxxxxx"},
        {"dstopt_mc_1e", 4, 2, 5000, PACKET_HOST, true, "an unreadable option byte counts as 10"},
        {"dstopt_mc_9e", 4, 0, 42, PACKET_HOST, false, "only code 2 has the exception"},
    };
    for (const row& r : rows) {
        st().sent.clear();
        send_error(frame(r.pkt), r.type, r.code, r.info, r.pkt_type);
        EXPECT_EQ(st().sent.size(), r.sent ? 1u : 0u) << r.pkt << ": " << r.why;
        if (r.sent && st().sent.size() == 1) {
            auto m = analyse(st().sent);
            EXPECT_EQ(m[0].type, std::to_string(r.type)) << r.pkt;
            EXPECT_EQ(m[0].code, std::to_string(r.code)) << r.pkt;
            EXPECT_EQ(m[0].csum, "1") << r.pkt << ": checksum good";
        }
    }
}

// The error comes from the address the packet was sent to when it is ours;
// about a packet for someone else the source is chosen on the arrival
// device; a group destination is never the source.
TEST_F(Icmp6SendTest, TheSourceIsOurDestinationOrChosenOnTheArrivalDevice)
{
    send_error(frame("udp"), 1, 4, 0);
    send_error(frame("udp_fwd"), 1, 0, 0);
    send_error(frame("udp_mc"), 2, 0, 1280);
    st().anycast_src.push_back(addr6("2001:db8:5::5"));
    send_error(frame("udp_fwd"), 3, 0, 0);
    auto m = analyse(st().sent);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].src, "2001:db8::1");
    EXPECT_EQ(m[1].src, "2001:db8::99") << "source selection on the arrival device";
    EXPECT_EQ(m[2].src, "2001:db8::99") << "a group is never the source";
    EXPECT_EQ(m[3].src, "2001:db8:5::5") << "an anycast address usable as source";
    ASSERT_EQ(st().saddr_devs.size(), 2u);
    EXPECT_EQ(st().saddr_devs[0], dev->ifindex);
    for (auto& r : m) {
        EXPECT_EQ(r.dst, "2001:db8::2");
        EXPECT_EQ(r.hlim, "64") << "the route's hop limit";
    }
}

// A link-local offending source binds the error to the arrival device.
TEST_F(Icmp6SendTest, ALinkLocalSourceNamesTheArrivalInterface)
{
    send_error(frame("udp_ll"), 1, 4, 0);
    // The error's flow, then the offending packet's reverse flow.
    ASSERT_EQ(st().routed.size(), 2u);
    EXPECT_EQ(st().routed[0].flowi6_oif, dev->ifindex);
    EXPECT_EQ(st().routed[0].flowi6_proto, 58);
    EXPECT_EQ(st().routed[0].fl6_icmp_type, 1);
    EXPECT_EQ(st().routed[0].fl6_icmp_code, 4);
    st().routed.clear();
    send_error(frame("udp"), 1, 4, 0);
    ASSERT_EQ(st().routed.size(), 2u);
    EXPECT_EQ(st().routed[0].flowi6_oif, 0) << "a global source needs no interface";
    EXPECT_EQ(st().sent.size(), 2u);
}

// A destination that routing makes an anycast address gets no error unless
// the setting says to treat it as unicast.
TEST_F(Icmp6SendTest, NoErrorToAnAnycastDestination)
{
    struct row {
        int plen;
        u32 flags;
        const char* prefix;
        bool sent;
    } rows[] = {
        {64, RTF_ANYCAST, "2001:db8::", false},
        {126, 0, "2001:db8::2", false},   // the subnet-router address of a direct route
        {127, 0, "2001:db8::2", true},    // too long for one
        {126, RTF_GATEWAY, "2001:db8::2", true},
        {64, 0, "2001:db8::", true},
    };
    for (const row& r : rows) {
        set_route(r.plen, r.flags, r.prefix);
        st().sent.clear();
        init_net.ipv6.sysctl_icmpv6_error_anycast_as_unicast = 0;
        send_error(frame("udp"), 1, 4, 0);
        EXPECT_EQ(st().sent.size(), r.sent ? 1u : 0u) << r.plen << " " << r.prefix;
        init_net.ipv6.sysctl_icmpv6_error_anycast_as_unicast = 1;
        jiffies_64 += 10 * HZ;
        send_error(frame("udp"), 1, 4, 0);
        EXPECT_EQ(st().sent.size(), r.sent ? 2u : 1u) << "as unicast";
    }
}

// The quote ends where the error would pass the IPv6 minimum MTU.
TEST_F(Icmp6SendTest, AnErrorNeverExceeds1280Bytes)
{
    send_error(frame("big2000"), 1, 4, 0);
    send_error(frame("udp"), 2, 0, 1400);
    auto m = analyse(st().sent);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].len, "1280");
    EXPECT_EQ(m[0].csum, "1");
    EXPECT_EQ(bytes(st().sent[0].begin() + 48, st().sent[0].end()),
              bytes(frame("big2000").begin(), frame("big2000").begin() + 1232));
    EXPECT_EQ(m[1].len, std::to_string(48 + frame("udp").size())) << "a short packet is quoted whole";
    EXPECT_EQ(m[1].mtu, "1400");
    EXPECT_TRUE(st().drops.empty());
}

// Over a virtual minute of errors at varying rates, each route width
// gives the per-peer bucket its cost (100 ticks for /128, 25 for /64, 6
// for the default route; at most six messages' worth stored) and Packet
// Too Big is never limited.
TEST_F(Icmp6SendTest, PerPeerLimitsFollowTheBucketModel)
{
    struct row {
        int plen;
        u8 type;
        int cost;  // 0: not limited
    } rows[] = {{128, 1, 100}, {64, 1, 25}, {0, 3, 6}, {128, 2, 0}, {20, 4, 12}};
    for (const row& r : rows) {
        set_route(r.plen, RTF_GATEWAY, "2001:db8::");
        inetpeer_invalidate_tree(&peers);
        jiffies_64 += 100 * HZ;
        long tokens = 6L * r.cost;  // a new peer starts full
        u64 last = jiffies_64;
        unsigned expected = 0, tries = 0;
        st().sent.clear();
        for (unsigned tick = 0; tick < 60 * HZ; tick += 1 + (tick % 5)) {
            jiffies_64 += 1 + (tick % 5);
            unsigned n = (tick / 200) % 3 == 0 ? 3 : 1;
            for (unsigned i = 0; i < n; i++) {
                tries++;
                bool model = true;
                if (r.cost) {
                    tokens = std::min<long>(tokens + long(jiffies_64 - last), 6L * r.cost);
                    last = jiffies_64;
                    model = tokens >= r.cost;
                    if (model)
                        tokens -= r.cost;
                }
                size_t before = st().sent.size();
                send_error(frame("udp"), r.type, 0, r.type == 2 ? 1280 : 0);
                ASSERT_EQ(st().sent.size() - before, model ? 1u : 0u) << "/" << r.plen << " tick " << tick;
                expected += model;
            }
        }
        EXPECT_EQ(st().sent.size(), expected);
        if (r.cost)
            EXPECT_LT(expected, tries) << "/" << r.plen << " limited";
        else
            EXPECT_EQ(expected, tries);
    }
}

// Both limiters together over a virtual minute: the namespace bucket (2
// credits a tick, burst 8; each message that passes the peer's bucket
// spends one) and the peer's (6 ticks a message through the default
// route, six stored), against a model of the two.
TEST_F(Icmp6SendTest, BothLimitersFollowTheirModel)
{
    st().random_u8 = 100;  // (3 * 100) >> 8: one credit a message
    set_route(0, RTF_GATEWAY, "::");
    init_net.ipv4.sysctl_icmp_msgs_per_sec = 200;
    init_net.ipv4.sysctl_icmp_msgs_burst = 8;
    jiffies_64 += 100 * HZ;
    atomic_set(&init_net.ipv4.icmp_global_credit, 0);
    atomic_set(&init_net.ipv4.icmp_global_stamp, int(u32(jiffies)));
    long credit = 0, tokens = 36;
    u32 stamp = u32(jiffies);
    u64 last = jiffies_64 - 60 * HZ;
    unsigned sent_model = 0, by_global = 0, by_peer = 0;
    for (unsigned tick = 0; tick < 60 * HZ; tick++) {
        jiffies_64 += 1;
        unsigned n = (tick / 50) % 4 == 0 ? 5 : (tick % 3 == 0);
        for (unsigned i = 0; i < n; i++) {
            bool global = credit > 0;
            if (!global) {
                u32 delta = u32(jiffies) - stamp;
                if (delta >= 2) {
                    long incr = 200L * std::min<u32>(delta, HZ) / HZ;
                    if (incr) {
                        stamp = u32(jiffies);
                        credit = std::min<long>(credit + incr, 8);
                        global = true;
                    }
                }
            }
            bool model = false;
            if (global) {
                tokens = std::min<long>(tokens + long(jiffies_64 - last), 36);
                last = jiffies_64;
                if (tokens >= 6) {
                    tokens -= 6;
                    credit -= 1;
                    model = true;
                } else {
                    by_peer++;
                }
            } else {
                by_global++;
            }
            size_t before = st().sent.size();
            send_error(frame("udp"), 1, 4, 0);
            ASSERT_EQ(st().sent.size() - before, model ? 1u : 0u) << "tick " << tick;
            sent_model += model;
        }
        if (st().sent.size() > 64)
            st().sent.clear();
    }
    EXPECT_GT(by_global, 0u) << "the namespace bucket refused some";
    EXPECT_GT(by_peer, 0u) << "the peer's bucket refused some";
    EXPECT_GT(sent_model, 0u);
}

// The namespace bucket refuses the types of the mask once it is empty;
// Packet Too Big and types outside the mask pass.
TEST_F(Icmp6SendTest, AnEmptyNamespaceBucketStopsMaskedTypesOnly)
{
    init_net.ipv4.sysctl_icmp_msgs_per_sec = 0;
    atomic_set(&init_net.ipv4.icmp_global_credit, 0);
    jiffies_64 += 10 * HZ;
    send_error(frame("udp"), 1, 4, 0);
    EXPECT_TRUE(st().sent.empty());
    send_error(frame("udp"), 2, 0, 1280);
    EXPECT_EQ(st().sent.size(), 1u);
    // Clear type 1 from the mask.
    init_net.ipv6.icmpv6_ratemask[0] &= ~2ul;
    send_error(frame("udp"), 1, 4, 0);
    EXPECT_EQ(st().sent.size(), 2u);
}

// An error about a packet on the loopback device skips the namespace
// bucket, and so spends none of its credit.
TEST_F(Icmp6SendTest, LoopbackErrorsSpendNoNamespaceCredit)
{
    st().random_u8 = 100;  // one credit a message, where one is spent
    atomic_set(&init_net.ipv4.icmp_global_credit, 5);
    dev->flags |= IFF_LOOPBACK;
    for (int i = 0; i < 3; i++)
        send_error(frame("udp"), 1, 4, 0);
    dev->flags &= ~IFF_LOOPBACK;
    EXPECT_EQ(st().sent.size(), 3u);
    EXPECT_EQ(atomic_read(&init_net.ipv4.icmp_global_credit), 5);
}

// The parameter-problem helper sends the error with its pointer and frees
// the packet with the reason given; the drivers' variant chooses no
// source by an arrival device.
TEST_F(Icmp6SendTest, ParameterProblemsAndTheDriversVariant)
{
    sk_buff* skb = rx_skb(frame("udp"), dev);
    rcu_read_lock();
    icmpv6_param_prob_reason(skb, ICMPV6_UNK_NEXTHDR, 6, SKB_DROP_REASON_IPV6_BAD_EXTHDR);
    rcu_read_unlock();
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_IPV6_BAD_EXTHDR});
    ASSERT_EQ(st().sent.size(), 1u);
    const bytes& p = st().sent[0];
    EXPECT_EQ(p[40], ICMPV6_PARAMPROB);
    EXPECT_EQ(p[41], ICMPV6_UNK_NEXTHDR);
    EXPECT_EQ(u32(p[44]) << 24 | u32(p[45]) << 16 | u32(p[46]) << 8 | p[47], 6u) << "the pointer";

    st().route_src = addr6("2001:db8::42");
    skb = rx_skb(frame("udp_fwd"), dev);
    rcu_read_lock();
    icmpv6_ndo_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, be32{});
    rcu_read_unlock();
    consume_skb(skb);
    auto m = analyse(st().sent);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].src, "2001:db8::42") << "routing's choice";
    EXPECT_TRUE(st().saddr_devs.empty()) << "no arrival device named";
}

// No route, no error; nothing is left queued on the socket.
TEST_F(Icmp6SendTest, WithoutARouteNothingIsSent)
{
    st().no_route = true;
    send_error(frame("udp"), 1, 4, 0);
    EXPECT_TRUE(st().sent.empty());
    st().no_route = false;
    send_error(frame("udp"), 1, 4, 0);
    auto m = analyse(st().sent);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].len, std::to_string(48 + frame("udp").size()));
}

// An IPv6-in-IPv4 packet that could not be delivered: the unreachable is
// sent from the mapped outer source, with the RFC 4884 length when a
// length is given.
TEST_F(Icmp6SendTest, TunnelUnreachablesComeFromTheMappedOuterSource)
{
    const bytes& inner = frame("big2000");
    bytes outer(20 + inner.size());
    outer[0] = 0x45;
    outer[9] = 41;
    outer[12] = 192, outer[13] = 0, outer[14] = 2, outer[15] = 7;  // outer source
    std::copy(inner.begin(), inner.end(), outer.begin() + 20);
    struct row {
        int type;
        unsigned data_len;
        u8 want_type, want_code;
        u32 want_info;
    } rows[] = {
        {11, 0, 3, 0, 0},
        {3, 0, 1, 3, 0},
        {3, 100, 1, 3, 0},         // below 128: no length
        {3, 130, 1, 3, 0},         // not whole words: none
        {3, 136, 1, 3, 17u << 24},
    };
    for (const row& r : rows) {
        st().sent.clear();
        sk_buff* skb = rx_skb(outer, dev);
        rcu_read_lock();
        EXPECT_EQ(ip6_err_gen_icmpv6_unreach(skb, 20, r.type, r.data_len), 0);
        rcu_read_unlock();
        kfree_skb(skb);
        ASSERT_EQ(st().sent.size(), 1u) << r.type << " " << r.data_len;
        const bytes& p = st().sent[0];
        auto m = analyse(st().sent);
        EXPECT_EQ(m[0].src, "::ffff:192.0.2.7");
        EXPECT_EQ(p[40], r.want_type);
        EXPECT_EQ(p[41], r.want_code);
        EXPECT_EQ(u32(p[44]) << 24 | u32(p[45]) << 16 | u32(p[46]) << 8 | p[47], r.want_info);
        EXPECT_EQ(m[0].csum, "1");
        EXPECT_EQ(bytes(p.begin() + 48, p.begin() + 88), bytes(inner.begin(), inner.begin() + 40))
            << "the inner packet is quoted from its header";
    }
    sk_buff* skb = rx_skb(bytes(outer.begin(), outer.begin() + 60), dev);
    EXPECT_EQ(ip6_err_gen_icmpv6_unreach(skb, 20, 3, 0), 1) << "too short for the inner header and 8 bytes";
    kfree_skb(skb);
}

}  // namespace
}  // namespace icmp6test
