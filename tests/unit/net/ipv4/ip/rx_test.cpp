// IPv4 receive: header validation in its order, the input route and its
// errors, the L2-multicast rule, the source-route policy, local delivery
// through the protocol table with resubmission and protocol unreachable,
// list receive in runs of equal device, and router-alert registration.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/net.h>
#include <orvek/netfilter.h>

#include "ip_support.h"

namespace iptest {
namespace {

// Returning -4 without touching skb asks the caller to run the same packet again as protocol 4.
// The packet must stay intact here, because the handler of protocol 4 is given it next.
int encap_handler(sk_buff* skb)
{
    (void)skb;
    return -4;  // resubmit as IP-in-IP
}

// A protocol handler gets nothing but the skb, so the running fixture is found through
// current_test(). The result 0 is not negative and so ends delivery without a resubmission.
int record_handler(sk_buff* skb)
{
    current_test()->delivered_push(skb);
    return 0;
}

// Three separate objects, although two have equal contents: the protocol table tells handlers
// apart by address, and removal must name the very object that was added.
const net_protocol test_proto = {record_handler, nullptr, NET_PROTO_POLICY_EXEMPT};
const net_protocol encap_proto = {encap_handler, nullptr, NET_PROTO_POLICY_EXEMPT};
const net_protocol ipip_proto = {record_handler, nullptr, NET_PROTO_POLICY_EXEMPT};

// Fills slots 254, 200 and 4 of the protocol table around each test. Slot 253 is left without a
// handler, which the protocol-unreachable test depends on.
class IpRxTest : public IpTest {
protected:
    void SetUp() override
    {
        IpTest::SetUp();
        // An add succeeds only on an empty slot, so a handler left behind by an earlier test fails
        // here and not in some later check.
        ASSERT_EQ(inet_add_protocol(&test_proto, 254), 0);
        ASSERT_EQ(inet_add_protocol(&encap_proto, 200), 0);
        ASSERT_EQ(inet_add_protocol(&ipip_proto, 4), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(inet_del_protocol(&test_proto, 254), 0);
        EXPECT_EQ(inet_del_protocol(&encap_proto, 200), 0);
        EXPECT_EQ(inet_del_protocol(&ipip_proto, 4), 0);
        IpTest::TearDown();
    }
    // Sets both places the receive path consults: the value of wire A's device and the one for all
    // devices of init_net. Either one being nonzero turns the rule on, so tests pass both to say
    // which is responsible.
    void set_conf(int index, int dev_value, int all_value)
    {
        in_device* in_dev = __in_dev_get_rtnl(a.dev);
        ASSERT_NE(in_dev, nullptr);
        ipv4_devconf_set(&in_dev->cnf, index, dev_value);
        ipv4_devconf_set(init_net.ipv4.devconf_all, index, all_value);
    }
};

u32 otherhost_count(net_device* dev)
{
    // The statistics block may not exist yet on a device that has counted nothing; that reads as
    // zero, so a count can be taken before the first drop.
    auto* core = static_cast<netdev_core_stats*>(READ_ONCE(dev->core_stats));
    return core ? core->rx_otherhost_dropped : 0;
}

TEST_F(IpRxTest, EachPacketMeetsItsOutcome)
{
    struct {
        const char* name;
        const char* frame;
        u8 pkt_type;
        // Nonzero makes the route lookup fail with this error: -EXDEV must come out as the
        // reverse-path reason, any other error tried here as the unspecified one.
        int route_err;
        bool drop_unicast_in_l2;
        // The exact list of drop reasons, in order; empty means that no drop may be recorded at
        // all.
        std::vector<int> drops;
        size_t delivered_len;  // 0: nothing delivered
        int ret;
    } cases[] = {
        {"a whole packet is delivered", "ok", PACKET_HOST, 0, false, {}, 40, NET_RX_SUCCESS},
        {"19 bytes are a header error", "short19", PACKET_HOST, 0, false, {SKB_DROP_REASON_IP_INHDR}, 0,
         NET_RX_DROP},
        {"IHL 4 is a header error", "ihl4", PACKET_HOST, 0, false, {SKB_DROP_REASON_IP_INHDR}, 0, NET_RX_DROP},
        {"version 6 is a header error", "v6", PACKET_HOST, 0, false, {SKB_DROP_REASON_IP_INHDR}, 0, NET_RX_DROP},
        {"the checksum is checked before the length", "badcsum", PACKET_HOST, 0, false,
         {SKB_DROP_REASON_IP_CSUM}, 0, NET_RX_DROP},
        {"60 in 64 bytes is trimmed and delivered", "pad60in64", PACKET_HOST, 0, false, {}, 40, NET_RX_SUCCESS},
        {"70 in 64 bytes is too small", "len70in64", PACKET_HOST, 0, false, {SKB_DROP_REASON_PKT_TOO_SMALL}, 0,
         NET_RX_DROP},
        {"a frame for another host is dropped", "ok", PACKET_OTHERHOST, 0, false, {SKB_DROP_REASON_OTHERHOST}, 0,
         NET_RX_DROP},
        {"unicast in an L2 broadcast with the setting on", "ok", PACKET_BROADCAST, 0, true,
         {SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST}, 0, NET_RX_DROP},
        {"unicast in an L2 broadcast with the setting off", "ok", PACKET_BROADCAST, 0, false, {}, 40,
         NET_RX_SUCCESS},
        {"the subnet broadcast in an L2 broadcast is accepted", "bcast", PACKET_BROADCAST, 0, true, {}, 40,
         NET_RX_SUCCESS},
        {"a loose source route is refused by default", "lsrr", PACKET_HOST, 0, false,
         {SKB_DROP_REASON_NOT_SPECIFIED}, 0, NET_RX_DROP},
        {"a reverse-path failure", "ok", PACKET_HOST, -EXDEV, false, {SKB_DROP_REASON_IP_RPFILTER}, 0,
         NET_RX_DROP},
        {"another route error", "ok", PACKET_HOST, -EHOSTUNREACH, false, {SKB_DROP_REASON_NOT_SPECIFIED}, 0,
         NET_RX_DROP},
    };
    // All cases share one fixture, so the setting, the route error and both record lists are set
    // anew each time; otherwise a case would be judged by its predecessor's results.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_conf(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, c.drop_unicast_in_l2, 0);
        st().drops.clear();
        st().route_err = c.route_err;
        delivered.clear();
        // The counter only grows over the cases, so each is compared with its own starting value.
        u32 before = otherhost_count(a.dev);
        EXPECT_EQ(receive(frame(c.frame), a.dev, c.pkt_type), c.ret);
        EXPECT_EQ(st().drops, c.drops);
        if (c.delivered_len) {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0].size(), c.delivered_len);
            // Whatever frame was sent, the payload must equal that of "ok": 60 bytes less the
            // 20-byte header gives 40. For the padded frame this also shows that the 4 bytes after
            // the total length of 60 are gone.
            EXPECT_EQ(delivered[0], bytes(frame("ok").begin() + 20, frame("ok").end()));
        } else {
            EXPECT_TRUE(delivered.empty());
        }
        EXPECT_EQ(otherhost_count(a.dev), before + (c.pkt_type == PACKET_OTHERHOST ? 1 : 0));
        // None of these outcomes, the route errors included, may make the host send an ICMP error.
        EXPECT_TRUE(icmp().empty());
    }
    // The value for all devices lives in init_net and outlasts this loop, so it is put back to
    // zero.
    set_conf(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0, 0);
}

TEST_F(IpRxTest, ARouteWithRealmsCountsThePacketOutOfAndIntoThem)
{
    const ip_rt_acct_record out_before = ip_rt_acct[3], in_before = ip_rt_acct[5];
    // The low 16 bits name the realm whose output counters grow, the high 16 bits the one whose
    // input counters grow: 0x00050003 counts out of 3 and into 5.
    rts().local.dst.class_id = (5u << 16) | 3u;
    EXPECT_EQ(receive(frame("ok"), a.dev), NET_RX_SUCCESS);
    // The route entry is shared by later packets; clearing the realms also sets up the second
    // receive below, which must count nothing.
    rts().local.dst.class_id = 0;
    // Bytes are counted over the whole IP packet, header included, not over the payload delivered.
    const u32 len = u32(frame("ok").size());
    EXPECT_EQ(ip_rt_acct[3].o_packets, out_before.o_packets + 1);
    EXPECT_EQ(ip_rt_acct[3].o_bytes, out_before.o_bytes + len);
    EXPECT_EQ(ip_rt_acct[5].i_packets, in_before.i_packets + 1);
    EXPECT_EQ(ip_rt_acct[5].i_bytes, in_before.i_bytes + len);
    // A route without realms counts nothing.
    EXPECT_EQ(receive(frame("ok"), a.dev), NET_RX_SUCCESS);
    EXPECT_EQ(ip_rt_acct[3].o_packets, out_before.o_packets + 1);
}

TEST_F(IpRxTest, TheSettingForAllDevicesAlsoDropsUnicastInL2Multicast)
{
    // The device's own value stays 0, so only the value for all devices can cause the drop. The
    // multicast packet type shows that the rule is not limited to L2 broadcasts.
    set_conf(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0, 1);
    EXPECT_EQ(receive(frame("ok"), a.dev, PACKET_MULTICAST), NET_RX_DROP);
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST});
    set_conf(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0, 0);
}

TEST_F(IpRxTest, AProtocolWithoutHandlerIsUnreachableUnlessARawSocketTookIt)
{
    // Success is returned although the packet is dropped: once a packet reaches local delivery, a
    // missing handler shows in the drop reason and the ICMP error, not in the result.
    EXPECT_EQ(receive(frame("noproto"), a.dev), NET_RX_SUCCESS);
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_IP_NOPROTO});
    auto sent = icmp();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(sent[0].code, ICMP_PROT_UNREACH);
    // The error quotes the offending header as received.
    ASSERT_GE(sent[0].quoted.size(), 20u);
    EXPECT_EQ(bytes(sent[0].quoted.begin(), sent[0].quoted.begin() + 20), bytes(frame("noproto").begin(), frame("noproto").begin() + 20));

    st().drops.clear();
    // Now a raw socket counts as having taken protocol 253. The packet still has no handler, but
    // it was wanted by someone, so no ICMP error goes out and the reason is no longer IP_NOPROTO.
    st().raw_protocol = 253;
    EXPECT_EQ(receive(frame("noproto"), a.dev), NET_RX_SUCCESS);
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED});
    EXPECT_TRUE(icmp().empty());
}

TEST_F(IpRxTest, ANegativeHandlerResultResubmitsAsThatProtocol)
{
    EXPECT_EQ(receive(frame("encap"), a.dev), NET_RX_SUCCESS);
    // Raw sockets are offered the packet as each protocol in turn.
    EXPECT_EQ(st().raw_seen, (std::vector<int>{200, 4}));
    ASSERT_EQ(delivered.size(), 1u);
    // Only the outer 20 bytes are missing: encap_handler pulls nothing, so the second handler sees
    // the packet from the same offset as the first.
    EXPECT_EQ(delivered[0], bytes(frame("encap").begin() + 20, frame("encap").end()));
    EXPECT_TRUE(st().drops.empty());
}

// The PRE_ROUTING hook and the route lookup record into one sequence: a
// run of packets of one device passes the hook as a whole before any of
// them is routed.
std::vector<std::string>* events;

// Notes the receiving device in the shared sequence and accepts, so that every packet goes on to
// routing.
unsigned int prerouting_hook(void*, sk_buff* skb, const nf_hook_state* state)
{
    events->push_back(std::string("hook ") + state->in->name);
    return NF_ACCEPT;
}

TEST_F(IpRxTest, ListReceivePassesPreRoutingOncePerRunOfOneDevice)
{
    std::vector<std::string> seen;
    // The hook and the route lookup must write to the same vector, or their relative order would
    // be lost.
    events = &seen;
    st().events = &seen;
    nf_hook_ops ops{};
    ops.hook = prerouting_hook;
    ops.pf = NFPROTO_IPV4;
    ops.hooknum = NF_INET_PRE_ROUTING;
    ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);

    list_head head;
    INIT_LIST_HEAD(&head);
    // Three runs of 2, 2 and 1 packets. Device A comes back at the end to show that only
    // neighbours in the list are grouped: its last packet must not join the first run.
    net_device* order[] = {a.dev, a.dev, b.dev, b.dev, a.dev};
    for (net_device* dev : order) {
        sk_buff* skb = rx_skb(frame("ok"), dev);
        list_add_tail(&skb->list, &head);
    }
    int lookups_before = st().lookups;
    // List receive expects the context of the softirq receive path, so bottom halves are off and
    // an RCU read section is open around the call.
    local_bh_disable();
    rcu_read_lock();
    ip_list_rcv(&head, nullptr, nullptr);
    rcu_read_unlock();
    local_bh_enable();
    // Both writers are detached before the local vector they point to goes out of scope.
    nf_unregister_net_hook(&init_net, &ops);
    st().events = nullptr;

    // Each run of one device passes the hook as a whole, then is routed:
    // the first packet of a run by a lookup, the next one of the same
    // destination by its predecessor's route.
    std::string an = a.dev->name, bn = b.dev->name;
    EXPECT_EQ(seen, (std::vector<std::string>{"hook " + an, "hook " + an, "route", "hint", "hook " + bn, "hook " + bn,
                                              "route", "hint", "hook " + an, "route"}));
    // One lookup per run; the other two of the five packets reuse a route.
    EXPECT_EQ(st().lookups - lookups_before, 3);
    EXPECT_EQ(delivered.size(), 5u);
    EXPECT_TRUE(st().drops.empty());
}

TEST_F(IpRxTest, ListReceiveDropsBadPacketsAndKeepsTheRest)
{
    list_head head;
    INIT_LIST_HEAD(&head);
    // Bad packets sit between good ones, so dropping one must leave the rest of the list linked
    // and in order.
    for (const char* name : {"ok", "badcsum", "ok", "short19", "ok"}) {
        sk_buff* skb = rx_skb(frame(name), a.dev);
        list_add_tail(&skb->list, &head);
    }
    local_bh_disable();
    rcu_read_lock();
    ip_list_rcv(&head, nullptr, nullptr);
    rcu_read_unlock();
    local_bh_enable();
    EXPECT_EQ(delivered.size(), 3u);
    EXPECT_EQ(st().drops, (std::vector<int>{SKB_DROP_REASON_IP_CSUM, SKB_DROP_REASON_IP_INHDR}));
}

TEST_F(IpRxTest, RouterAlertRegistration)
{
    socket* raw = nullptr;
    socket* raw255 = nullptr;
    socket* dgram = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 253, &raw), 0);
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 255, &raw255), 0);
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 17, &dgram), 0);
    struct sock* sk = raw->sk;
    // The baseline for the reference that registration takes and removal must give back.
    int refs = refcount_read(&sk->sk_refcnt);

    // Only a raw socket may register, and not one of protocol 255; both are refused before
    // anything is stored.
    EXPECT_EQ(ip_ra_control(dgram->sk, 1, nullptr), -EINVAL);
    EXPECT_EQ(ip_ra_control(raw255->sk, 1, nullptr), -EINVAL);
    // Removing a socket that is not registered fails, here before the first registration and again
    // below after the removal.
    EXPECT_EQ(ip_ra_control(sk, 0, nullptr), -ENOBUFS);
    EXPECT_EQ(ip_ra_control(sk, 1, nullptr), 0);
    EXPECT_EQ(int(refcount_read(&sk->sk_refcnt)), refs + 1);
    EXPECT_EQ(ip_ra_control(sk, 1, nullptr), -EADDRINUSE);
    EXPECT_EQ(ip_ra_control(sk, 0, nullptr), 0);
    EXPECT_EQ(ip_ra_control(sk, 0, nullptr), -ENOBUFS);
    // The socket reference is dropped in an RCU callback after removal; without this wait the
    // count could still be one too high.
    rcu_barrier();
    EXPECT_EQ(int(refcount_read(&sk->sk_refcnt)), refs);
    EXPECT_EQ(init_net.ipv4.ra_chain, nullptr);

    sock_release(dgram);
    sock_release(raw255);
    sock_release(raw);
}

TEST(IpProtocolTable, AddAndDeleteByCompareAndExchange)
{
    // Equal contents at two addresses: only a comparison of pointers can tell them apart, which is
    // what the failing calls below rely on.
    const net_protocol first = {record_handler, nullptr, 0};
    const net_protocol second = {record_handler, nullptr, 0};
    ASSERT_EQ(inet_add_protocol(&first, 255), 0);
    EXPECT_EQ(inet_add_protocol(&second, 255), -1);
    EXPECT_EQ(inet_protos[255], &first);
    EXPECT_EQ(inet_del_protocol(&second, 255), -1);
    EXPECT_EQ(inet_protos[255], &first);
    EXPECT_EQ(inet_del_protocol(&first, 255), 0);
    EXPECT_EQ(inet_protos[255], nullptr);
    // Deleting from an empty slot fails as well, as the slot no longer holds the given pointer.
    EXPECT_EQ(inet_del_protocol(&first, 255), -1);

    const net_offload off1 = {}, off2 = {};
    ASSERT_EQ(inet_add_offload(&off1, 254), 0);
    EXPECT_EQ(inet_add_offload(&off2, 254), -1);
    EXPECT_EQ(inet_del_offload(&off2, 254), -1);
    EXPECT_EQ(inet_offloads[254], &off1);
    EXPECT_EQ(inet_del_offload(&off1, 254), 0);
}


// The header sum against a byte-wise reference for every header length,
// with and without options, at a header start that is only 16-bit aligned
// (as behind a 14-byte Ethernet header); and a header given its sum by
// ip_send_check sums to zero.
TEST(IpFastCsum, AgreesWithAByteWiseSumForEveryLength)
{
    // Room for the longest header, 15 words of 4 bytes, behind 2 bytes that move its start off the
    // 4-byte boundary.
    alignas(4) unsigned char buf[2 + 60];
    unsigned char* h = buf + 2;
    u32 seed = 12345;
    for (int round = 0; round < 200; round++) {
        for (unsigned char& b : buf) {
            // A fixed seed makes each failure repeatable. The byte is taken from bit 16 up because
            // the low bits of such a generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            b = static_cast<unsigned char>(seed >> 16);
        }
        // All ones give the largest carries: at ihl 15, 30 words of 0xffff add up to 0x1dffe2,
        // which folds to 0xffe2 + 0x1d = 0xffff, so the expected checksum is 0.
        if (round == 0)
            __builtin_memset(buf, 0xff, sizeof buf);
        // Lengths below the legal minimum of 5 are compared too; at 0 nothing is summed and the
        // result is 0xffff.
        for (unsigned int ihl = 0; ihl <= 15; ihl++) {
            u32 sum = 0;
            for (unsigned int i = 0; i < ihl * 4; i += 2) {
                // Words are read in host byte order, as a ones' complement sum comes out in the
                // same order as its input; the copy also avoids a misaligned or aliased read.
                u16 w;
                __builtin_memcpy(&w, h + i, 2);
                sum += w;
            }
            while (sum >> 16)
                sum = (sum & 0xffff) + (sum >> 16);
            ASSERT_EQ(ip_fast_csum(h, ihl), u16(~sum)) << "ihl " << ihl << " round " << round;
        }
        // The header is copied to a 4-byte boundary before it is accessed as an iphdr.
        alignas(4) unsigned char aligned[60];
        __builtin_memcpy(aligned, h, sizeof aligned);
        auto* iph = reinterpret_cast<iphdr*>(aligned);
        // The length runs through 5 to 15 and starts over: round 10 gives 0x4f, round 11 gives
        // 0x45. The checksum field still holds leftover bytes, so ip_send_check must not let them
        // into its sum.
        iph->version_ihl = u8(0x40 | (5 + round % 11));
        ip_send_check(iph);
        ASSERT_EQ(ip_fast_csum(aligned, iph_ihl(iph)), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace iptest
