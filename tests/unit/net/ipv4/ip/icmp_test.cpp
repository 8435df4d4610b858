// ICMP: the messages the host sends about packets it cannot deliver or
// forward (which packets cause one, its size, source and rate limits), the
// answers to Echo, Timestamp and Extended Echo requests, the drops of bad
// messages with their reasons, the delivery of received errors to the
// quoted protocol, and the RFC 4884 extension reader.
#include <orvek/bottom_half.h>
#include <orvek/icmp.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/xfrm.h>

#include "ip_support.h"
#include "support/lwip/lwip_peer.h"

namespace iptest {
namespace {

using testsupport::icmp_msg;

// What the test protocol's error handler saw.
struct seen_error {
    int type, code;
    u32 info;
};
std::vector<seen_error>& seen_errors()
{
    static std::vector<seen_error> v;
    return v;
}

int err_proto_rcv(sk_buff* skb)
{
    consume_skb(skb);
    return 0;
}

int err_proto_err(sk_buff* skb, u32 info)
{
    seen_errors().push_back({icmp_hdr(skb)->type, icmp_hdr(skb)->code, info});
    return 0;
}

const net_protocol err_proto = {err_proto_rcv, err_proto_err, NET_PROTO_POLICY_EXEMPT};

class IcmpTest : public IpTest {
protected:
    net saved{};
    void SetUp() override
    {
        IpTest::SetUp();
        // The namespace's ICMP settings as the start-up leaves them; the
        // fixture turned rate limiting off.
        saved.ipv4 = init_net.ipv4;
        icmp_sk_init(&init_net);
        init_net.ipv4.sysctl_icmp_ratemask = 0;
        ASSERT_EQ(inet_add_protocol(&err_proto, 252), 0);
        seen_errors().clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(inet_del_protocol(&err_proto, 252), 0);
        init_net.ipv4 = saved.ipv4;
        IpTest::TearDown();
    }
    // The message leaves the host through wire A towards 10.0.0.2.
    std::vector<icmp_msg> replies()
    {
        std::vector<icmp_msg> m = icmp();
        for (const auto& r : m) {
            EXPECT_EQ(r.daddr, 0x0a000002u);
        }
        return m;
    }
};

bytes tail(const bytes& b, size_t from) { return bytes(b.begin() + long(from), b.end()); }

TEST_F(IcmpTest, AnEchoRequestIsAnsweredWithItsOwnData)
{
    EXPECT_EQ(receive(frame("icmp_echo56"), a.dev), NET_RX_SUCCESS);
    EXPECT_EQ(analyse(a.sent()), std::vector<std::string>{"ok"});
    auto m = replies();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, ICMP_ECHOREPLY);
    EXPECT_EQ(m[0].code, 0);
    EXPECT_EQ(m[0].info_host, 0x12340007u) << "identifier and sequence kept";
    EXPECT_EQ(m[0].quoted, tail(frame("icmp_echo56"), 28));
    EXPECT_EQ(m[0].saddr, 0x0a000001u);
    EXPECT_TRUE(st().drops.empty());

    init_net.ipv4.sysctl_icmp_echo_ignore_all = 1;
    EXPECT_EQ(receive(frame("icmp_echo56"), a.dev), NET_RX_SUCCESS);
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(st().drops.empty()) << "ignored requests are consumed";
}

// Received messages that are dropped, by reason, and those consumed without
// an answer.
TEST_F(IcmpTest, BadAndUnwantedMessagesAreDroppedWithTheirReason)
{
    const struct {
        const char* frame;
        int reason;  // 0: consumed
    } cases[] = {
        {"icmp_echo_badcsum", SKB_DROP_REASON_ICMP_CSUM},
        {"icmp_short4", SKB_DROP_REASON_NOT_SPECIFIED},
        {"icmp_ts3", SKB_DROP_REASON_PKT_TOO_SMALL},
        {"icmp_type19", SKB_DROP_REASON_UNHANDLED_PROTO},
        {"icmp_echo_bcast", SKB_DROP_REASON_INVALID_PROTO},
        {"icmp_unreach_bcast", SKB_DROP_REASON_INVALID_PROTO},
        {"icmp_unreach_ihl4", SKB_DROP_REASON_IP_INHDR},
        {"icmp_unreach_short", SKB_DROP_REASON_NOT_SPECIFIED},
        {"icmp_probe_lo", 0},  // probing is off by default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        st().drops.clear();
        (void)receive(frame(c.frame), a.dev);
        if (c.reason)
            EXPECT_EQ(st().drops, std::vector<int>{c.reason});
        else
            EXPECT_TRUE(st().drops.empty());
        EXPECT_TRUE(icmp().empty());
        EXPECT_TRUE(seen_errors().empty());
    }
}

TEST_F(IcmpTest, BroadcastEchoIsAnsweredOnlyWhenAllowed)
{
    init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = 0;
    (void)receive(frame("icmp_echo_bcast"), a.dev);
    EXPECT_TRUE(st().drops.empty());
    auto m = replies();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, ICMP_ECHOREPLY);
    EXPECT_EQ(m[0].saddr, 0x0a000001u) << "from the receiving interface's address";
}

TEST_F(IcmpTest, ATimestampReplyCarriesTheOriginateTimeAndNoMore)
{
    (void)receive(frame("icmp_ts12"), a.dev);
    auto m = replies();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, ICMP_TIMESTAMPREPLY);
    EXPECT_EQ(m[0].info_host, 0x12340007u);
    ASSERT_EQ(m[0].quoted.size(), 12u) << "a 20-byte ICMP part";
    EXPECT_EQ(bytes(m[0].quoted.begin(), m[0].quoted.begin() + 4), (bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(bytes(m[0].quoted.begin() + 4, m[0].quoted.begin() + 8),
              bytes(m[0].quoted.begin() + 8, m[0].quoted.end()));
    u32 ms = u32(m[0].quoted[4]) << 24 | u32(m[0].quoted[5]) << 16 | u32(m[0].quoted[6]) << 8 | m[0].quoted[7];
    EXPECT_LT(ms, 86400000u) << "milliseconds since midnight";
}

TEST_F(IcmpTest, ExtendedEchoProbesAnswerForTheNamedInterface)
{
    init_net.ipv4.sysctl_icmp_echo_enable_probe = 1;
    net_device* lo = init_net.loopback_dev;
    ASSERT_NE(lo, nullptr);
    u32 lo_status = (lo->flags & IFF_UP ? 4u : 0u);
    {
        rcu_read_guard g;
        in_device* in_dev = __in_dev_get_rcu(lo);
        if (in_dev && rcu_dereference(in_dev->ifa_list))
            lo_status |= 2;
    }
    const struct {
        const char* frame;
        bool reply;
        int code;
        u32 status;
    } cases[] = {
        {"icmp_probe_lo", true, 0, lo_status},
        {"icmp_probe_nol", false, 0, 0},
        {"icmp_probe_none", true, ICMP_EXT_CODE_NO_IF, 0},
        {"icmp_probe_len4", true, ICMP_EXT_CODE_MAL_QUERY, 0},
        {"icmp_probe_len25", true, ICMP_EXT_CODE_MAL_QUERY, 0},
        {"icmp_probe_idx0", true, ICMP_EXT_CODE_NO_IF, 0},
        {"icmp_probe_v4addr", true, 0, 4 | 2},  // wire A, up with 10.0.0.1
        {"icmp_probe_v4len", true, ICMP_EXT_CODE_MAL_QUERY, 0},
        {"icmp_probe_ctype9", true, ICMP_EXT_CODE_MAL_QUERY, 0},
        {"icmp_probe_v6addr", true, ICMP_EXT_CODE_NO_IF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        (void)receive(frame(c.frame), a.dev);
        EXPECT_TRUE(st().drops.empty());
        auto m = replies();
        ASSERT_EQ(m.size(), c.reply ? 1u : 0u);
        if (!c.reply)
            continue;
        EXPECT_EQ(m[0].type, ICMP_EXT_ECHOREPLY);
        EXPECT_EQ(m[0].code, c.code);
        EXPECT_EQ(m[0].info_host, 0x42420100u | c.status) << "L bit and the rest of the low byte cleared";
        EXPECT_EQ(m[0].quoted, tail(frame(c.frame), 28)) << "the request's data unchanged";
    }
}

// Without an IPv6 layer to ask, a probe by IPv6 address gets no answer.
TEST_F(IcmpTest, AnExtendedEchoByIpv6AddressIsNotAnsweredWithoutIpv6)
{
    init_net.ipv4.sysctl_icmp_echo_enable_probe = 1;
    ipv6_stub_table no_ipv6 = *ipv6_stub;
    no_ipv6.ipv6_dev_find = [](struct net*, const in6_addr*, net_device*) {
        return ERR_PTR<net_device>(-EAFNOSUPPORT);
    };
    const ipv6_stub_table* published = ipv6_stub;
    ipv6_stub = &no_ipv6;
    (void)receive(frame("icmp_probe_v6addr"), a.dev);
    ipv6_stub = published;
    EXPECT_TRUE(st().drops.empty());
    EXPECT_TRUE(replies().empty());
}

// Received errors reach the quoted protocol's error handler with their info,
// or are ignored.
TEST_F(IcmpTest, ErrorsAreDeliveredToTheQuotedProtocol)
{
    const struct {
        const char* frame;
        int pmtu_disc;
        bool delivered;
        u32 info;
    } cases[] = {
        {"icmp_te0", 0, true, 0},
        {"icmp_te1", 0, false, 0},  // reassembly time exceeded
        {"icmp_unreach_port", 0, true, 0},
        {"icmp_unreach16", 0, false, 0},
        {"icmp_fragneeded", 0, true, 1280},
        {"icmp_fragneeded", 1, true, 0},
        {"icmp_fragneeded", 2, false, 0},
        {"icmp_fragneeded", 3, false, 0},  // the protocol does not validate tags
        {"icmp_paramprob", 0, true, 22},
        {"icmp_redirect", 0, true, u32(ip4(10, 0, 0, 9))},  // as received
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.frame) + " ip_no_pmtu_disc " + std::to_string(c.pmtu_disc));
        init_net.ipv4.sysctl_ip_no_pmtu_disc = u8(c.pmtu_disc);
        seen_errors().clear();
        (void)receive(frame(c.frame), a.dev);
        EXPECT_TRUE(st().drops.empty());
        ASSERT_EQ(seen_errors().size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(seen_errors()[0].info, c.info);
            EXPECT_EQ(seen_errors()[0].type, frame(c.frame)[20]);
        }
        EXPECT_TRUE(icmp().empty()) << "no error about an error";
    }
}

// Inbound packets need a policy; one exists only for replies to the
// datagrams of protocol 252. An error that arrives through an association
// marked for ICMP passes when the datagram it quotes would.
TEST_F(IcmpTest, AnErrorThroughAnIcmpAssociationIsCheckedByItsQuotedDatagram)
{
    u8 saved_default = init_net.xfrm.default_action[XFRM_POLICY_IN];
    init_net.xfrm.default_action[XFRM_POLICY_IN] = 1;  // block
    xfrm_policy* pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    ASSERT_NE(pol, nullptr);
    pol->family = AF_INET;
    pol->selector.family = AF_INET;
    pol->selector.proto = 252;
    pol->action = XFRM_POLICY_ALLOW;
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, pol, 0), 0);
    xfrm_state* x = xfrm_state_alloc(&init_net);
    ASSERT_NE(x, nullptr);
    x->id.proto = IPPROTO_ESP;
    x->props.family = AF_INET;
    x->props.mode = XFRM_MODE_TRANSPORT;
    auto deliver = [&](u8 state_flags) {
        x->props.flags = state_flags;
        sk_buff* skb = rx_skb(frame("icmp_unreach_port"), a.dev);
        auto* sp = static_cast<sec_path*>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
        std::memset(sp, 0, sizeof(*sp));
        xfrm_state_hold(x);
        sp->states[sp->depth++] = x;
        seen_errors().clear();
        st().drops.clear();
        local_bh_disable();
        rcu_read_lock();
        (void)ip_rcv(skb, a.dev, nullptr, a.dev);
        rcu_read_unlock();
        local_bh_enable();
    };
    deliver(0);
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_XFRM_POLICY});
    EXPECT_TRUE(seen_errors().empty());
    deliver(XFRM_STATE_ICMP);
    EXPECT_TRUE(st().drops.empty());
    EXPECT_EQ(seen_errors().size(), 1u);
    xfrm_state_put(x);
    EXPECT_EQ(xfrm_policy_delete(pol, XFRM_POLICY_IN), 0);
    xfrm_pol_put(pol);
    init_net.xfrm.default_action[XFRM_POLICY_IN] = saved_default;
}

// A packet whose decryption a device did (packet offload) is judged by that
// device's result first: a failed one is refused even on a device without
// policy checks; a successful one passes and loses its security path.
TEST_F(IcmpTest, AFailedPacketOffloadIsRefusedEvenWithoutPolicy)
{
    st().nopolicy = true;
    xfrm_state* x = xfrm_state_alloc(&init_net);
    ASSERT_NE(x, nullptr);
    x->id.proto = IPPROTO_ESP;
    x->props.family = AF_INET;
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->offload.bits = u8(XFRM_DEV_OFFLOAD_PACKET << 4);
    for (u32 status : {0u, XFRM_OFFLOAD_CRYPTO_SUCCESS}) {
        SCOPED_TRACE(status);
        sk_buff* skb = rx_skb(frame("icmp_echo56"), a.dev);
        auto* sp = static_cast<sec_path*>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
        std::memset(sp, 0, sizeof(*sp));
        xfrm_state_hold(x);
        sp->states[sp->depth++] = x;
        sp->offload_depth = 1;
        sp->offloads[0].flags = XFRM_OFFLOAD_CRYPTO_DONE;
        sp->offloads[0].status = status;
        st().drops.clear();
        local_bh_disable();
        rcu_read_lock();
        (void)ip_rcv(skb, a.dev, nullptr, a.dev);
        rcu_read_unlock();
        local_bh_enable();
        if (status) {
            EXPECT_TRUE(st().drops.empty());
            EXPECT_EQ(replies().size(), 1u);
        } else {
            EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_XFRM_POLICY});
            EXPECT_TRUE(replies().empty());
        }
    }
    xfrm_state_put(x);
    st().nopolicy = false;
}

TEST_F(IcmpTest, AnErrorQuotingProtocol255ReachesNobody)
{
    ASSERT_EQ(inet_add_protocol(&err_proto, 255), 0);
    (void)receive(frame("icmp_unreach_p255"), a.dev);
    EXPECT_EQ(inet_del_protocol(&err_proto, 255), 0);
    EXPECT_TRUE(seen_errors().empty());
    EXPECT_TRUE(st().drops.empty());
}

// Errors about forwarded packets: which packets cause one, and its form.
TEST_F(IcmpTest, TimeExceededQuotesAtMost576BytesAndNeverAnsweresAnError)
{
    const struct {
        const char* frame;
        u8 pkt_type;
        bool sent;
    } cases[] = {
        {"icmp_ttl1_udp1400", PACKET_HOST, true},
        {"icmp_ttl1_echo", PACKET_HOST, true},
        {"icmp_ttl1_unreach", PACKET_HOST, false},
        {"icmp_ttl1_type19", PACKET_HOST, false},
        {"icmp_ttl1_frag2", PACKET_HOST, false},
        {"fwd_ttl1", PACKET_BROADCAST, false},
        {"fwd_ttl1", PACKET_HOST, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        (void)receive(frame(c.frame), a.dev, c.pkt_type);
        auto m = icmp();
        ASSERT_EQ(m.size(), c.sent ? 1u : 0u);
        if (!c.sent)
            continue;
        const bytes& f = frame(c.frame);
        EXPECT_EQ(m[0].type, ICMP_TIME_EXCEEDED);
        EXPECT_EQ(m[0].code, 0);
        EXPECT_EQ(m[0].daddr, 0x0a000002u);
        EXPECT_EQ(m[0].tos, 0xc0u) << "internetwork control";
        EXPECT_LE(m[0].ip.size(), 576u);
        size_t want = std::min<size_t>(f.size(), 576 - 28);
        ASSERT_EQ(m[0].quoted.size(), want);
        // The quoted header is the one as received (its TTL not yet lowered).
        EXPECT_EQ(m[0].quoted, bytes(f.begin(), f.begin() + long(want)));
    }
}

// A route MTU of 68 leaves 68 - 20 - 8 = 40 bytes for the quoted datagram.
TEST_F(IcmpTest, TheRouteMtuBoundsTheQuote)
{
    rtnl_lock();
    ASSERT_EQ(dev_set_mtu(a.dev, 68), 0);
    rtnl_unlock();
    (void)receive(frame("icmp_ttl1_udp1400"), a.dev);
    auto m = icmp();
    rtnl_lock();
    EXPECT_EQ(dev_set_mtu(a.dev, 1500), 0);
    rtnl_unlock();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].ip.size(), 68u);
    EXPECT_EQ(m[0].quoted, bytes(frame("icmp_ttl1_udp1400").begin(), frame("icmp_ttl1_udp1400").begin() + 40));
}

TEST_F(IcmpTest, NoErrorAboutABroadcast)
{
    (void)receive(frame("icmp_noproto_bcast"), a.dev);
    EXPECT_TRUE(icmp().empty());
    (void)receive(frame("noproto"), a.dev);
    auto m = icmp();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(m[0].saddr, 0x0a000001u) << "from the address the packet was sent to";
}

// An outbound policy sees an error's ICMP type as the flow's source port and
// its code as the destination port, as it does for a decoded packet: a
// block on type 3 stops the unreachable, a block on type 0 does not.
TEST_F(IcmpTest, AnOutboundPolicySelectsAnErrorByItsType)
{
    for (u16 type : {u16(0), u16(ICMP_DEST_UNREACH)}) {
        SCOPED_TRACE(type);
        xfrm_policy* pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
        ASSERT_NE(pol, nullptr);
        pol->family = AF_INET;
        pol->selector.family = AF_INET;
        pol->selector.proto = IPPROTO_ICMP;
        pol->selector.src_port = cpu_to_be16(type);
        pol->selector.src_port_mask = cpu_to_be16(0xffff);
        pol->selector.dst_port = cpu_to_be16(2);  // protocol unreachable
        pol->selector.dst_port_mask = cpu_to_be16(0xffff);
        pol->action = XFRM_POLICY_BLOCK;
        ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0), 0);
        (void)receive(frame("noproto"), a.dev);
        auto m = icmp();
        EXPECT_EQ(xfrm_policy_delete(pol, XFRM_POLICY_OUT), 0);
        xfrm_pol_put(pol);
        EXPECT_EQ(m.size(), type == ICMP_DEST_UNREACH ? 0u : 1u);
    }
}

// With the default mask, 60 errors to one destination in a burst give the
// peer's burst of 6, then one a second.
TEST_F(IcmpTest, ErrorsToOneDestinationAreLimitedToABurstThenOneASecond)
{
    init_net.ipv4.sysctl_icmp_ratemask = 0x1818;
    jiffies_64 += 60 * HZ;  // the peer's tokens are full
    for (int i = 0; i < 60; i++)
        (void)receive(frame("fwd_ttl1"), a.dev);
    EXPECT_EQ(icmp().size(), 6u);
    jiffies_64 += HZ / 2;
    (void)receive(frame("fwd_ttl1"), a.dev);
    EXPECT_TRUE(icmp().empty()) << "half a second is not enough";
    jiffies_64 += HZ / 2;
    (void)receive(frame("fwd_ttl1"), a.dev);
    (void)receive(frame("fwd_ttl1"), a.dev);
    EXPECT_EQ(icmp().size(), 1u);

    // Echo Replies are not limited.
    for (int i = 0; i < 20; i++)
        (void)receive(frame("icmp_echo56"), a.dev);
    EXPECT_EQ(icmp().size(), 20u);

    // An empty namespace bucket refuses limited types but not fragmentation
    // needed or types outside the mask.
    init_net.ipv4.sysctl_icmp_msgs_per_sec = 0;
    atomic_set(&init_net.ipv4.icmp_global_credit, 0);
    jiffies_64 += 10 * HZ;
    (void)receive(frame("fwd_ttl1"), a.dev);
    EXPECT_TRUE(icmp().empty());
    init_net.ipv4.sysctl_icmp_ratemask = 0;
    (void)receive(frame("fwd_ttl1"), a.dev);
    EXPECT_EQ(icmp().size(), 1u);
}

// The namespace bucket against a model of it, over a virtual minute of
// requests at varying rates.
TEST_F(IcmpTest, TheNamespaceBucketFollowsItsModel)
{
    net* n = &init_net;
    n->ipv4.sysctl_icmp_msgs_per_sec = 1000;
    n->ipv4.sysctl_icmp_msgs_burst = 50;
    atomic_set(&n->ipv4.icmp_global_credit, 0);
    atomic_set(&n->ipv4.icmp_global_stamp, int(u32(jiffies)));
    jiffies_64 += 1;

    s64 credit = 0;
    u32 stamp = u32(atomic_read(&n->ipv4.icmp_global_stamp));
    unsigned allowed = 0, draws[3] = {};
    for (unsigned tick = 0; tick < 60 * HZ; tick++) {
        jiffies_64 += 1;
        unsigned tries = (tick / 100) % 4 == 0 ? 40 : tick % 7;  // bursts, then a trickle
        for (unsigned t = 0; t < tries; t++) {
            bool model = credit > 0;
            if (!model) {
                u32 delta = u32(jiffies) - stamp;
                if (delta >= 2) {
                    u64 incr = u64(1000) * std::min<u32>(delta, 100) / 100;
                    if (incr) {
                        stamp = u32(jiffies);
                        credit = std::min<s64>(credit + s64(incr), 50);
                        model = true;
                    }
                }
            }
            local_bh_disable();
            bool got = icmp_global_allow(n);
            local_bh_enable();
            ASSERT_EQ(got, model) << "tick " << tick;
            ASSERT_EQ(atomic_read(&n->ipv4.icmp_global_credit), credit);
            if (!got)
                continue;
            allowed++;
            icmp_global_consume(n);
            s64 spent = credit - atomic_read(&n->ipv4.icmp_global_credit);
            ASSERT_GE(spent, 0);
            ASSERT_LE(spent, 2);
            draws[spent]++;
            credit -= spent;
        }
    }
    // Each allowed message spends one credit on average.
    EXPECT_LE(allowed, 50u + 1000u * 60u * 2u);
    for (unsigned d : draws)
        EXPECT_NEAR(double(d) / allowed, 1.0 / 3, 0.05);
}

// The RFC 4884 extension behind 128 bytes of quoted datagram.
TEST_F(IcmpTest, Rfc4884ExtensionsAreFoundAndChecked)
{
    const struct {
        const char* name;
        int off;
        u16 obj_len;
        bool set;
        u16 len;
        bool invalid;
    } cases[] = {
        {"one 8-byte object", 128, 8, true, 108, false},
        {"an object length of 2", 128, 2, true, 108, true},
        {"an object running past the end", 128, 12, true, 108, true},
        {"a quoted datagram below 128 bytes", 124, 8, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 28 header bytes stripped in front of the data, of which the caller
        // removed an 8-byte transport header: 20 stripped before the payload.
        sk_buff* skb = alloc_skb(512, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 64);
        skb_reset_transport_header(skb);
        skb_put(skb, 28);
        skb_pull(skb, 28);
        u8* p = static_cast<u8*>(skb_put(skb, 108 + 4 + 8));
        std::memset(p, 0xab, 108);
        u8 ext[12] = {0x20, 0, 0, 0, u8(c.obj_len >> 8), u8(c.obj_len), 1, 1, 0, 0, 0, 0};
        std::memcpy(p + 108, ext, sizeof ext);
        sock_extended_err ee{};
        ip_icmp_error_rfc4884(skb, &ee, 8, c.off);
        sock_ee_data_rfc4884 r;
        std::memcpy(&r, &ee.ext_data, sizeof r);
        EXPECT_EQ(r.len, c.set ? c.len : 0);
        EXPECT_EQ(r.flags & SO_EE_RFC4884_FLAG_INVALID, c.invalid ? SO_EE_RFC4884_FLAG_INVALID : 0);
        kfree_skb(skb);
    }
}

void collect(void* ctx, const void* frame, size_t len)
{
    auto* frames = static_cast<std::vector<bytes>*>(ctx);
    const u8* p = static_cast<const u8*>(frame);
    frames->emplace_back(p, p + len);
}

// An independent stack at 10.0.0.2 pings the host, and takes the host's
// replies and errors as well-formed ICMP.
TEST_F(IcmpTest, AnLwipPeerPingsTheHostAndAcceptsItsMessages)
{
    std::vector<bytes> frames;
    const unsigned char peer_mac[6] = {0x02, 0, 0, 0, 0x99, 0x02};
    lwpeer* peer = lwpeer_new(peer_mac, "10.0.0.2", "255.255.255.0", nullptr, 1500, collect, &frames);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(lwpeer_arp_add("10.0.0.1", a.dev->dev_addr), 0);

    for (unsigned len : {0u, 1u, 56u, 1000u}) {
        SCOPED_TRACE(len);
        bytes echo(8 + len);
        echo[0] = ICMP_ECHO;
        echo[4] = 0x77;
        echo[7] = u8(len);
        for (unsigned i = 0; i < len; i++)
            echo[8 + i] = u8(i * 7);
        u16 c = testsupport::inet_csum(echo.data(), echo.size());
        echo[2] = u8(c >> 8);
        echo[3] = u8(c);
        frames.clear();
        ASSERT_EQ(lwpeer_ip_send(peer, "10.0.0.1", 1, echo.data(), echo.size()), 0);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(receive(bytes(frames[0].begin() + 14, frames[0].end()), a.dev), NET_RX_SUCCESS);

        std::vector<bytes> out = a.sent();
        struct lwpeer_counts before{}, after{};
        lwpeer_counts(&before);
        for (const auto& f : out)
            EXPECT_EQ(lwpeer_input(peer, f.data(), f.size()), 0);
        lwpeer_counts(&after);
        EXPECT_EQ(after.icmp_recv - before.icmp_recv, 1u);
        EXPECT_EQ(after.icmp_chkerr, before.icmp_chkerr);
        EXPECT_EQ(after.ip_chkerr, before.ip_chkerr);

        auto m = replies();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].type, ICMP_ECHOREPLY);
        EXPECT_EQ(m[0].info_host, 0x77000000u | (len & 0xff)) << "identifier and sequence kept";
        EXPECT_EQ(m[0].quoted, tail(echo, 8));
    }

    // A Time Exceeded about a packet from the peer.
    (void)receive(frame("fwd_ttl1"), a.dev);
    std::vector<bytes> out = a.sent();
    ASSERT_EQ(out.size(), 1u);
    struct lwpeer_counts before{}, after{};
    lwpeer_counts(&before);
    EXPECT_EQ(lwpeer_input(peer, out[0].data(), out[0].size()), 0);
    lwpeer_counts(&after);
    EXPECT_EQ(after.icmp_recv - before.icmp_recv, 1u);
    EXPECT_EQ(after.icmp_chkerr, before.icmp_chkerr);
    (void)icmp();
    lwpeer_free(peer);
}

TEST(IcmpTable, DestinationUnreachableCodesConvertToErrors)
{
    const int want[16][2] = {{101, 0}, {113, 0}, {92, 1},  {111, 1}, {90, 0},  {95, 0},  {101, 1}, {112, 1},
                             {64, 1},  {101, 1}, {113, 1}, {101, 0}, {113, 0}, {113, 1}, {113, 1}, {113, 1}};
    for (int code = 0; code < 16; code++) {
        EXPECT_EQ(icmp_err_convert[code].errno_, want[code][0]) << code;
        EXPECT_EQ(int(icmp_err_convert[code].fatal), want[code][1]) << code;
    }
}

}  // namespace
}  // namespace iptest
