// IPv6 receive: the header checks in their order with their drop reasons,
// the other-host counter, trimming and the hop-by-hop exception to the
// length check, list receive sharing route lookups, and the protocol walk:
// extension headers, resubmission, raw copies, the multicast membership
// rule with its MLD exception, parameter problems at the right pointer and
// the checksum of the pulled headers.
#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/netdevice.h>

#include "ip6_support.h"

namespace ip6test {
namespace {

// Final handler behind most of the tests. By the time it runs the walk has pulled the headers, so
// the recorded bytes start at the transport's data. Everything is copied before consume_skb, after
// which skb must not be used.
int record_handler(sk_buff* skb)
{
    Ip6Test* t = current_test();
    t->delivered.push_back(skb_bytes(skb));
    t->delivered_iif.push_back(IP6CB(skb)->iif);
    // Compares the sum the packet carries with a fresh one over the bytes that remain. Both are
    // folded to 16 bits because equal checksums can have different 32-bit partial sums.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        t->delivered_csum_ok.push_back(csum_fold16(skb->csum) ==
                                       csum_fold16(csum_partial(skb->data, int(skb->len), 0)));
    consume_skb(skb);
    return 0;
}

// From a final protocol, a positive result is the number of the protocol to continue with, and the
// packet stays with the walk. 253 leads to record_handler; 60 names an extension header, which the
// walk refuses at that point.
int resubmit_253(sk_buff*) { return 253; }
int resubmit_60(sk_buff*) { return 60; }

// A destination-options handler as the walk expects of extension headers:
// steps over the header and names its next-header byte.
int dstopt_handler(sk_buff* skb)
{
    const u8* h = skb_transport_header(skb);
    // The second byte counts 8-byte units beyond the first 8, so 0 means 8 bytes and 1 means 16.
    unsigned len = (unsigned(h[1]) + 1) * 8;
    // Must be taken before transport_header moves on: it has to point at the first byte of this
    // header, where the next protocol's number is. For a header straight after the fixed one that
    // is 40.
    IP6CB(skb)->nhoff = u16(skb->transport_header - skb->network_header);
    skb->transport_header = u16(skb->transport_header + len);
    // Without the final flag, a positive result tells the walk to read the next protocol from
    // nhoff; the 1 is not itself a protocol number.
    return 1;
}

// Marks a protocol that ends the header walk. dstopt_proto lacks the final part, which is why its
// handler's result is treated differently.
constexpr unsigned FINAL_NOPOLICY = INET6_PROTO_FINAL | INET6_PROTO_NOPOLICY;
const inet6_protocol test_proto = {record_handler, nullptr, FINAL_NOPOLICY};
const inet6_protocol resubmit_proto = {resubmit_253, nullptr, FINAL_NOPOLICY};
const inet6_protocol resubmit_ext_proto = {resubmit_60, nullptr, FINAL_NOPOLICY};
const inet6_protocol icmp_proto = {record_handler, nullptr, FINAL_NOPOLICY};
const inet6_protocol dstopt_proto = {dstopt_handler, nullptr, INET6_PROTO_NOPOLICY};

// The statistics pointer may still be null, which counts as zero drops.
u32 otherhost_count(net_device* dev)
{
    auto* core = static_cast<netdev_core_stats*>(READ_ONCE(dev->core_stats));
    return core ? core->rx_otherhost_dropped : 0;
}

class Ip6RxTest : public Ip6Test {
protected:
    const inet6_protocol* saved58 = nullptr;
    const inet6_protocol* saved60 = nullptr;

    void SetUp() override
    {
        Ip6Test::SetUp();
        // The loopback row for ff01::1 needs the group joined to be delivered.
        st().joined.push_back(addr6("ff01::1"));
        ASSERT_EQ(inet6_add_protocol(&test_proto, 253), 0);
        ASSERT_EQ(inet6_add_protocol(&resubmit_proto, 252), 0);
        ASSERT_EQ(inet6_add_protocol(&resubmit_ext_proto, 251), 0);
        // ICMPv6 and destination options are the tests' own here; whatever
        // held the slots gets them back afterwards.
        saved58 = inet6_protos[58];
        saved60 = inet6_protos[60];
        // Stored straight into the table and not through inet6_add_protocol, because these two
        // slots may already have an owner whose pointer must come back in TearDown.
        WRITE_ONCE(inet6_protos[58], &icmp_proto);
        WRITE_ONCE(inet6_protos[60], &dstopt_proto);
    }
    void TearDown() override
    {
        WRITE_ONCE(inet6_protos[58], saved58);
        WRITE_ONCE(inet6_protos[60], saved60);
        // Removal names the same object that was registered, and a result of 0 confirms that the
        // slot still held it.
        EXPECT_EQ(inet6_del_protocol(&test_proto, 253), 0);
        EXPECT_EQ(inet6_del_protocol(&resubmit_proto, 252), 0);
        EXPECT_EQ(inet6_del_protocol(&resubmit_ext_proto, 251), 0);
        Ip6Test::TearDown();
    }
    // Any letter other than a or b selects the loopback device.
    net_device* device(char which) { return which == 'a' ? a.dev : which == 'b' ? b.dev : init_net.loopback_dev; }
};

TEST_F(Ip6RxTest, EachPacketMeetsItsOutcome)
{
    constexpr int NONE = -1;
    // The ret column separates two stages: a packet refused before the protocol walk gives 1,
    // while one that got as far as the walk gives 0 even when it is dropped there. For parameter
    // problems, 6 is the next-header byte of the fixed header and 40 that of the destination
    // options right behind it.
    struct {
        const char* name;
        const char* frame;
        char dev;  // 'a' (IPv6 state), 'b' (none), 'l' (loopback)
        u8 pkt_type;
        bool disable_ipv6;
        bool drop_l2;
        int raw_protocol;
        std::vector<int> drops;
        int delivered_len;  // NONE: nothing delivered
        int ret;
        int icmp_info;  // parameter-problem pointer, NONE: no error sent
    } cases[] = {
        {"a whole packet is delivered", "ok", 'a', PACKET_HOST, false, false, NONE, {}, 40, 0, NONE},
        {"another host's frame", "ok", 'a', PACKET_OTHERHOST, false, false, NONE, {SKB_DROP_REASON_OTHERHOST}, NONE,
         1, NONE},
        {"a device without IPv6 state", "ok", 'b', PACKET_HOST, false, false, NONE, {SKB_DROP_REASON_NOT_SPECIFIED},
         NONE, 1, NONE},
        {"IPv6 disabled on the device", "ok", 'a', PACKET_HOST, true, false, NONE, {SKB_DROP_REASON_IPV6DISABLED},
         NONE, 1, NONE},
        {"39 bytes", "short39", 'a', PACKET_HOST, false, false, NONE, {SKB_DROP_REASON_IP_INHDR}, NONE, 1, NONE},
        {"version 4", "v4", 'a', PACKET_HOST, false, false, NONE, {SKB_DROP_REASON_UNHANDLED_PROTO}, NONE, 1, NONE},
        {"from ::1 on a wire", "src_lo", 'a', PACKET_HOST, false, false, NONE, {SKB_DROP_REASON_IP_INHDR}, NONE, 1,
         NONE},
        {"to ::1 on a wire", "dst_lo", 'a', PACKET_HOST, false, false, NONE, {SKB_DROP_REASON_IP_INHDR}, NONE, 1,
         NONE},
        {"to ::1 on loopback", "dst_lo", 'l', PACKET_HOST, false, false, NONE, {}, 40, 0, NONE},
        {"ff01::1 on a wire", "ff01", 'a', PACKET_MULTICAST, false, false, NONE, {SKB_DROP_REASON_IP_INHDR}, NONE, 1,
         NONE},
        {"ff01::1 on loopback", "ff01", 'l', PACKET_MULTICAST, false, false, NONE, {}, 40, 0, NONE},
        {"unicast in an L2 multicast frame, refused", "ok", 'a', PACKET_MULTICAST, false, true, NONE,
         {SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST}, NONE, 1, NONE},
        {"unicast in an L2 broadcast frame, refused", "ok", 'a', PACKET_BROADCAST, false, true, NONE,
         {SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST}, NONE, 1, NONE},
        {"unicast in an L2 multicast frame, allowed", "ok", 'a', PACKET_MULTICAST, false, false, NONE, {}, 40, 0,
         NONE},
        {"multicast scope 0", "ff00", 'a', PACKET_MULTICAST, false, false, NONE, {SKB_DROP_REASON_IP_INHDR}, NONE, 1,
         NONE},
        {"a multicast source", "src_mc", 'a', PACKET_HOST, false, false, NONE, {SKB_DROP_REASON_IP_INHDR}, NONE, 1,
         NONE},
        {"payload longer than the packet", "toolong", 'a', PACKET_HOST, false, false, NONE,
         {SKB_DROP_REASON_PKT_TOO_SMALL}, NONE, 1, NONE},
        {"link padding is trimmed", "padded", 'a', PACKET_HOST, false, false, NONE, {}, 40, 0, NONE},
        {"hop-by-hop with length 0 keeps its length", "hbh_jumbo0", 'a', PACKET_HOST, false, false, NONE, {}, 46, 0,
         NONE},
        {"unknown header behind destination options", "dstopt_unknown", 'a', PACKET_HOST, false, false, NONE,
         {SKB_DROP_REASON_IP_NOPROTO}, NONE, 0, 40},
        {"a known header behind destination options", "dstopt_ok", 'a', PACKET_HOST, false, false, NONE, {}, 40, 0,
         NONE},
        {"unknown header behind the fixed header", "unknown", 'a', PACKET_HOST, false, false, NONE,
         {SKB_DROP_REASON_IP_NOPROTO}, NONE, 0, 6},
        {"unknown header a raw socket took", "unknown", 'a', PACKET_HOST, false, false, 200,
         {SKB_DROP_REASON_NOT_SPECIFIED}, NONE, 0, NONE},
        {"a final protocol resubmits to another", "resubmit", 'a', PACKET_HOST, false, false, NONE, {}, 40, 0, NONE},
        {"a final protocol resubmits to an extension header", "resubmit_ext", 'a', PACKET_HOST, false, false, NONE,
         {SKB_DROP_REASON_NOT_SPECIFIED}, NONE, 0, NONE},
        {"MLD report to an unjoined group", "mld_unjoined", 'a', PACKET_MULTICAST, false, false, NONE, {}, 8, 0,
         NONE},
        {"echo request to an unjoined group", "echo_unjoined", 'a', PACKET_MULTICAST, false, false, NONE,
         {SKB_DROP_REASON_IP_INADDRERRORS}, NONE, 0, NONE},
        {"to a joined group", "to_joined", 'a', PACKET_MULTICAST, false, false, NONE, {}, 40, 0, NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().drops.clear();
        st().icmp.clear();
        // NONE is -1, which matches no protocol number, so no raw socket takes the packet. With
        // 200 the unknown header is accepted by a raw socket, and no ICMP error goes out.
        st().raw_protocol = c.raw_protocol;
        delivered.clear();
        // Both device settings are rewritten for every row, so one row's setting does not carry
        // over to the next.
        a.idev->conf.disable_ipv6 = c.disable_ipv6;
        a.idev->conf.drop_unicast_in_l2_multicast = c.drop_l2;
        EXPECT_EQ(receive(frame(c.frame), device(c.dev), c.pkt_type), c.ret);
        EXPECT_EQ(st().drops, c.drops);
        if (c.delivered_len == NONE) {
            EXPECT_TRUE(delivered.empty());
        } else {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(int(delivered[0].size()), c.delivered_len);
        }
        if (c.icmp_info == NONE) {
            EXPECT_TRUE(st().icmp.empty());
        } else {
            ASSERT_EQ(st().icmp.size(), 1u);
            // A row with a pointer expects exactly one error, and its code has to name the next
            // header, not some other field.
            EXPECT_EQ(st().icmp[0].type, ICMPV6_PARAMPROB);
            EXPECT_EQ(st().icmp[0].code, ICMPV6_UNK_NEXTHDR);
            EXPECT_EQ(int(st().icmp[0].info), c.icmp_info);
        }
    }
    a.idev->conf.disable_ipv6 = 0;
    a.idev->conf.drop_unicast_in_l2_multicast = 0;
}

TEST_F(Ip6RxTest, OtherHostFramesAreCountedOnTheirDevice)
{
    // The counter belongs to the device and may already hold earlier drops, so the check is on the
    // difference.
    u32 before = otherhost_count(a.dev);
    receive(frame("ok"), a.dev, PACKET_OTHERHOST);
    receive(frame("ok"), a.dev, PACKET_OTHERHOST);
    receive(frame("short39"), a.dev);
    // The short frame is dropped for another reason and must not be counted here.
    EXPECT_EQ(otherhost_count(a.dev), before + 2);
    // None of the three frames may get as far as a route lookup.
    EXPECT_EQ(st().lookups, 0);
}

TEST_F(Ip6RxTest, DeliveredBytesFollowTheHeaders)
{
    receive(frame("padded"), a.dev);
    receive(frame("hbh_jumbo0"), a.dev);
    ASSERT_EQ(delivered.size(), 2u);
    const bytes& ok = frame("ok");
    // The padded frame yields the same 40 bytes as the plain one, so the trimming removed the
    // padding and nothing else.
    EXPECT_EQ(delivered[0], bytes(ok.begin() + 40, ok.end()));
    // The hop-by-hop parser saw the whole, untrimmed packet.
    ASSERT_EQ(st().hopopts_len.size(), 1u);
    EXPECT_EQ(st().hopopts_len[0], frame("hbh_jumbo0").size());
    const bytes& hbh = frame("hbh_jumbo0");
    // Delivery starts after the 40-byte fixed header and the 8-byte hop-by-hop header, and runs to
    // the end of the frame because nothing was trimmed.
    EXPECT_EQ(delivered[1], bytes(hbh.begin() + 48, hbh.end()));
}

TEST_F(Ip6RxTest, RawSocketsAreOfferedEachHeaderOfTheWalk)
{
    receive(frame("dstopt_unknown"), a.dev);
    // The extension header is offered first and then the unknown protocol behind it, in the order
    // of the walk.
    EXPECT_EQ(st().raw_seen, (std::vector<int>{60, 200}));
    st().raw_seen.clear();
    receive(frame("resubmit"), a.dev);
    // A resubmitted packet is offered again under its new number.
    EXPECT_EQ(st().raw_seen, (std::vector<int>{252, 253}));
}

TEST_F(Ip6RxTest, CompleteChecksumLosesThePulledHeaders)
{
    receive(frame("ok"), a.dev, PACKET_HOST, true);
    // Here the extension header has to leave the sum as well. dstopt_handler just moves an offset,
    // so taking those bytes out of the sum is left to the walk.
    receive(frame("dstopt_ok"), a.dev, PACKET_HOST, true);
    receive(frame("resubmit"), a.dev, PACKET_HOST, true);
    // Three entries also prove that the packets arrived still marked CHECKSUM_COMPLETE, since
    // record_handler adds nothing for other marks.
    EXPECT_EQ(delivered_csum_ok, (std::vector<bool>{true, true, true}));
}

TEST_F(Ip6RxTest, ListPacketsToOneDestinationShareALookup)
{
    // Neighbouring packets to the same destination cost one lookup. A bad packet between them is
    // dropped without ending the sharing, while a new destination costs a second lookup.
    struct {
        const char* name;
        std::vector<const char*> frames;
        int lookups;
        size_t delivered;
        std::vector<int> drops;
    } cases[] = {
        {"two to the host", {"ok", "ok2"}, 1, 2, {}},
        {"a bad one between them", {"ok", "short39", "ok2"}, 1, 2, {SKB_DROP_REASON_IP_INHDR}},
        {"another destination in the run", {"ok", "ok2", "to_joined"}, 2, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().lookups = 0;
        st().drops.clear();
        delivered.clear();
        // The packets are chained through their own list members onto this local head.
        // ipv6_list_rcv takes them over, and the test does not use the list again.
        list_head head;
        INIT_LIST_HEAD(&head);
        for (const char* f : c.frames)
            list_add_tail(&rx_skb(frame(f), a.dev)->list, &head);
        local_bh_disable();
        rcu_read_lock();
        ipv6_list_rcv(&head, nullptr, a.dev);
        rcu_read_unlock();
        local_bh_enable();
        EXPECT_EQ(st().lookups, c.lookups);
        EXPECT_EQ(delivered.size(), c.delivered);
        EXPECT_EQ(st().drops, c.drops);
    }
    // In their order.
    ASSERT_GE(delivered.size(), 2u);
    // Reads what the last row delivered, as delivered is cleared at the start of each turn: ok,
    // ok2 and then the multicast packet.
    EXPECT_EQ(delivered[1], bytes(frame("ok2").begin() + 40, frame("ok2").end()));
}

TEST_F(Ip6RxTest, ArrivalInterfaceIsTheRoutesWhenThePacketHasOne)
{
    net_device* lo = init_net.loopback_dev;
    receive(frame("dst_lo"), lo);
    sk_buff* skb = rx_skb(frame("dst_lo"), lo);
    // This route belongs to another device than the loopback the packet arrives on, which makes
    // the two possible sources of the arrival index distinguishable.
    skb_dst_set_noref(skb, &rts().local.dst);
    local_bh_disable();
    rcu_read_lock();
    EXPECT_EQ(ipv6_rcv(skb, lo, nullptr, lo), 0);
    rcu_read_unlock();
    local_bh_enable();
    EXPECT_EQ(st().lookups, 1);  // the second kept its route
    // Without a route the index is the receiving device's; with one attached beforehand it is that
    // of the route's device.
    EXPECT_EQ(delivered_iif, (std::vector<int>{lo->ifindex, a.dev->ifindex}));
}

int destructor_runs;
void test_destructor(sk_buff*) { destructor_runs++; }

TEST_F(Ip6RxTest, AReceivedPacketLeavesItsOwner)
{
    test_sock s;
    destructor_runs = 0;
    sk_buff* skb = rx_skb(frame("ok"), a.dev);
    // The packet borrows the local socket, and the counting destructor stands for the release of
    // that ownership.
    skb->sk = s.sk();
    skb->destructor = test_destructor;
    local_bh_disable();
    rcu_read_lock();
    EXPECT_EQ(ipv6_rcv(skb, a.dev, nullptr, a.dev), 0);
    rcu_read_unlock();
    local_bh_enable();
    // One run means receive let go of the owner and that consume_skb in record_handler did not run
    // the destructor again.
    EXPECT_EQ(destructor_runs, 1);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(Ip6RxTest, APacketNoRouteWasAttachedToIsDropped)
{
    // The lookup now leaves the packet without a route; both the single and the list entry points
    // have to cope with that.
    st().no_route = true;
    EXPECT_EQ(receive(frame("ok"), a.dev), 1);
    EXPECT_EQ(st().drops, (std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED}));
    list_head head;
    INIT_LIST_HEAD(&head);
    list_add_tail(&rx_skb(frame("ok"), a.dev)->list, &head);
    list_add_tail(&rx_skb(frame("ok2"), a.dev)->list, &head);
    local_bh_disable();
    rcu_read_lock();
    ipv6_list_rcv(&head, nullptr, a.dev);
    rcu_read_unlock();
    local_bh_enable();
    // The record is not cleared in between: one drop from the single packet plus two from the
    // list.
    EXPECT_EQ(st().drops.size(), 3u);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(Ip6RxTest, MulticastInputOnAMissingSlaveDevice)
{
    sk_buff* skb = rx_skb(frame("to_joined"), a.dev, PACKET_MULTICAST);
    // ip6_mc_input is called directly, so the test prepares what the earlier receive steps would
    // have: the transport header behind the 40 fixed bytes and a clean control block.
    skb_set_transport_header(skb, 40);
    std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->flags = IP6SKB_L3SLAVE;
    // The slave flag makes the input path look up the arrival device by this index. No device has
    // it, so the packet is dropped with -ENODEV and not delivered.
    IP6CB(skb)->iif = 0x7fff0000;
    local_bh_disable();
    rcu_read_lock();
    EXPECT_EQ(ip6_mc_input(skb), -ENODEV);
    rcu_read_unlock();
    local_bh_enable();
    EXPECT_EQ(st().drops, (std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED}));
    EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace ip6test

namespace ip6test {
namespace {

// Start-up registered the layer for EtherType 0x86DD: a frame the driver
// hands to the device core reaches IPv6 receive and the transport.
TEST_F(Ip6RxTest, TheDeviceCoreHandsIpv6FramesToTheLayer)
{
    local_bh_disable();
    netif_receive_skb(rx_skb(frame("ok"), a.dev));
    local_bh_enable();
    // One lookup and one delivery show that the frame went through the layer exactly once.
    EXPECT_EQ(st().lookups, 1);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(st().drops.empty());
}

}  // namespace
}  // namespace ip6test
