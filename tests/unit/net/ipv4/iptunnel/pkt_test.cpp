// The tunnel packet helpers: the outer header a transmitted packet gets
// (read back by the protocol analyser) and the device counters of each
// transmit result; a received tunnel header stripped with the inner
// protocol chosen; buffers prepared for encapsulated segmentation; the
// reply metadata route; the inner protocol of a packet; and the readers
// of tunnel link attributes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dst_metadata.h>
#include <orvek/errno.h>
#include <orvek/ip_tunnels.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>

#include "support/tshark.h"
#include "tunnel_support.h"

namespace tuntest {
namespace {

using testsupport::frame_bytes;

// All callbacks are left null: the packets here leave through the test route, and the device
// serves only for its counters.
const net_device_ops tun_dev_ops = {};
void tun_dev_setup(net_device* d)
{
    d->netdev_ops = &tun_dev_ops;
    d->mtu = 1500;
}

// A device the tunnel's packets are counted on, and a route out.
struct xmit_env {
    net_device* dev = nullptr;
    test_route* route = nullptr;
    xmit_env()
    {
        // The %d in the name lets the kernel choose a free number, so no fixed device name is
        // taken.
        dev = alloc_netdev_mqs(0, "tunx%d", NET_NAME_ENUM, tun_dev_setup, 1, 1);
        // EXPECT is used because ASSERT returns from the enclosing function with a value, which a
        // constructor does not allow.
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(register_netdev(dev), 0);
        route = new test_route(init_net.loopback_dev);
    }
};
xmit_env& env()
{
    // Built on the first call, not at program start, since registering a device and reading
    // init_net.loopback_dev need the network code to be up. Later calls share the same device and
    // route, so state that a test changes on them stays until something resets it.
    static xmit_env e;
    return e;
}

constexpr u32 OUTER_SRC = 0xC0000201, OUTER_DST = 0xC0000202;

// The inner packet as a tunnel hands it over: data and inner network
// header at the inner IPv4 header.
bytes inner_bytes(size_t payload)
{
    // The length is 20 bytes of IPv4 header, 8 of UDP and the payload, so a payload of 100 gives
    // 128. The content depends on the arguments alone, which lets a test rebuild the same bytes
    // and compare them with what was sent.
    return ip4(0x0A000001, 0x0A000002, 17, udp4(0x0A000001, 0x0A000002, pattern(payload, 1)));
}
sk_buff* inner_packet(size_t payload, net_device* dev)
{
    sk_buff* skb = buffer_of(inner_bytes(payload), 0, ETH_P_IP);
    // The byte counter is expected to show the length from this offset to the packet's end. With
    // the inner header at the start of the data that is the whole packet; one test moves the
    // offset to make the length negative.
    skb->inner_network_header = skb->network_header;
    skb->dev = dev;
    return skb;
}

void send(sk_buff* skb, u8 tos, u8 ttl, bool df)
{
    // The buffer is given away here: callers neither free it nor read it afterwards, and look at
    // test_route::sent or the device counters instead. Anything needed from the buffer, such as
    // its length, has to be read before the call.
    rtable* rt = dst_rtable(env().route->take());
    iptunnel_xmit(nullptr, rt, skb, cpu_to_be32(OUTER_SRC), cpu_to_be32(OUTER_DST), IPPROTO_IPIP, tos, ttl,
                  df ? cpu_to_be16(IP_DF) : be16(0), false);
}

class TunnelPkt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The route and the recorded packets are shared by all the tests. The header test ends
        // with the MTU lock set, so without clearing it a following test would ask for
        // don't-fragment and not get it.
        test_route::reset();
        (void)env();
        env().route->rt.rt_mtu_locked = 0;
    }
};

TEST_F(TunnelPkt, TransmitGivesThePacketAFreshOuterHeader)
{
    struct case_ {
        const char* what;
        bool locked;
        u8 tos, ttl;
        const char* df;
    };
    // Both cases ask for don't-fragment, so only the lock on the route can explain the different
    // bit. Type of service and TTL differ too, which shows that they come from the arguments and
    // are not constants.
    const case_ cases[] = {
        {"don't-fragment as asked", false, 0x10, 33, "1"},
        {"a locked MTU lets the packet be fragmented", true, 0x28, 7, "0"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        test_route::reset();
        env().route->rt.rt_mtu_locked = c.locked;
        sk_buff* skb = inner_packet(100, env().dev);
        // Taken before the send, because the buffer may no longer be read after it. For a payload
        // of 100 this is 128, and the packet sent must be 148 bytes long.
        unsigned inner_len = skb->len;
        send(skb, c.tos, c.ttl, true);
        ASSERT_EQ(test_route::sent.size(), 1u);
        const bytes& out = test_route::sent[0];
        ASSERT_EQ(out.size(), inner_len + 20);
        // The analyser does not verify IPv4 header checksums by default, so the preference turns
        // that on; otherwise the status field could not report a good one.
        auto rows = testsupport::tshark_fields(
            testsupport::LINK_RAW_IP, {frame_bytes(out.begin(), out.end())}, {"ip.check_checksum:TRUE"},
            {"ip.version", "ip.hdr_len", "ip.dsfield", "ip.len", "ip.flags.df", "ip.ttl", "ip.proto", "ip.src",
             "ip.dst", "ip.checksum.status"});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "4");
        EXPECT_EQ(rows[0][1], "20");
        // Base 0 accepts the value in hexadecimal with a 0x prefix as well as in decimal.
        EXPECT_EQ(std::stoul(rows[0][2], nullptr, 0), c.tos);
        EXPECT_EQ(rows[0][3], std::to_string(inner_len + 20));
        EXPECT_EQ(rows[0][4], c.df);
        EXPECT_EQ(rows[0][5], std::to_string(c.ttl));
        EXPECT_EQ(rows[0][6], "4") << "IP in IP";
        EXPECT_EQ(rows[0][7], "192.0.2.1");
        EXPECT_EQ(rows[0][8], "192.0.2.2");
        EXPECT_EQ(rows[0][9], "1") << "header checksum good";
        EXPECT_EQ(bytes(out.begin() + 20, out.end()), inner_bytes(100)) << "the inner packet follows unchanged";
    }
}

TEST_F(TunnelPkt, TransmitTakesOneIdentificationPerSegment)
{
    // The identification generator may jump when the clock ticks between
    // two packets: the run is taken again until it falls in one tick.
    for (int attempt = 0; attempt < 20; attempt++) {
        test_route::reset();
        // The tick is noted before the first identification is drawn and compared after the last.
        // If it is unchanged, all three packets were numbered within one tick and the differences
        // are exact.
        unsigned long start = jiffies;
        sk_buff* first = inner_packet(100, nullptr);
        // The 100 payload bytes in pieces of 20 make 5 segments. The two packets after it set
        // neither field, so they show what an ordinary packet takes.
        skb_shinfo(first)->gso_size = 20;
        skb_shinfo(first)->gso_segs = 5;
        send(first, 0, 64, false);
        send(inner_packet(100, nullptr), 0, 64, false);
        send(inner_packet(100, nullptr), 0, 64, false);
        if (jiffies != start)
            continue;
        ASSERT_EQ(test_route::sent.size(), 3u);
        // The identification is the 16-bit field at byte 4 of the IPv4 header, and the outer
        // header starts at byte 0 of what was sent.
        unsigned id0 = get16(&test_route::sent[0][4]), id1 = get16(&test_route::sent[1][4]),
                 id2 = get16(&test_route::sent[2][4]);
        // The mask keeps the difference right when the 16-bit counter wraps: from 0xfffe to 0x0003
        // it is still 5.
        EXPECT_EQ((id1 - id0) & 0xffff, 5u) << "five segments, five identifications";
        EXPECT_EQ((id2 - id1) & 0xffff, 1u) << "a packet that is not segmented takes one";
        // A packet that may not be fragmented needs none.
        test_route::reset();
        send(inner_packet(100, nullptr), 0, 64, true);
        ASSERT_EQ(test_route::sent.size(), 1u);
        EXPECT_EQ(get16(&test_route::sent[0][4]), 0u) << "don't-fragment: identification 0";
        // One undisturbed run is enough. The failure below the loop is reached only when all 20
        // attempts crossed a tick.
        return;
    }
    FAIL() << "no run fell within one clock tick";
}

TEST_F(TunnelPkt, TransmitCountsEachResultOnTheDevice)
{
    struct case_ {
        const char* what;
        int answer;
        bool negative_len;
        unsigned long packets, bytes, dropped, errors, aborted;
    };
    // The columns after the flag are the expected increases in packets, bytes, drops, errors and
    // aborted errors. Congestion counts as sent, with the full 128 bytes. A queue drop and a
    // negative errno both count as one drop, and only the bad inner header counts as an error.
    const case_ cases[] = {
        {"sent", NET_XMIT_SUCCESS, false, 1, 128, 0, 0, 0},
        {"congested, still sent", NET_XMIT_CN, false, 1, 128, 0, 0, 0},
        {"dropped by the queue", NET_XMIT_DROP, false, 0, 0, 1, 0, 0},
        {"refused by the output path", -ENOBUFS, false, 0, 0, 1, 0, 0},
        {"an inner header past the packet's end", NET_XMIT_SUCCESS, true, 0, 0, 0, 1, 1},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        test_route::reset();
        // The answer stands in for the result of the output path, so it must be set after the
        // reset and before the send.
        test_route::answer = c.answer;
        net_device* dev = env().dev;
        // A copy, not a reference: the device is shared and its counters keep growing over the
        // cases and the tests, so only differences can be compared.
        net_device_stats before = dev->stats;
        sk_buff* skb = inner_packet(100, dev);
        ASSERT_EQ(skb->len, 128u);
        // The inner header is placed 8 bytes past the end of the 128-byte packet, so the length
        // from it to the end is 128 - 136 = -8. The transmit must count that as an aborted error
        // and add nothing to the byte counter.
        if (c.negative_len)
            skb->inner_network_header = u16(skb->network_header + skb->len + 8);
        send(skb, 0, 64, true);
        EXPECT_EQ(dev->stats.tx_packets - before.tx_packets, c.packets);
        EXPECT_EQ(dev->stats.tx_bytes - before.tx_bytes, c.bytes);
        EXPECT_EQ(dev->stats.tx_dropped - before.tx_dropped, c.dropped);
        EXPECT_EQ(dev->stats.tx_errors - before.tx_errors, c.errors);
        EXPECT_EQ(dev->stats.tx_aborted_errors - before.tx_aborted_errors, c.aborted);
    }
    // A buffer without a device is sent and counted nowhere.
    test_route::reset();
    send(inner_packet(100, nullptr), 0, 64, true);
    EXPECT_EQ(test_route::sent.size(), 1u);
}

// ---- Receive-side pull ------------------------------------------------------------

constexpr unsigned TUN_HLEN = 8;

TEST_F(TunnelPkt, PullStripsTheHeaderAndChoosesTheInnerProtocol)
{
    struct case_ {
        const char* what;
        u16 inner_proto;
        u16 inner_eth_type;  // of the inner Ethernet header
        bool raw;
        u16 want;
    };
    // The Ethernet type field holds a length below 0x0600 and a protocol from there on, so 0x05FF
    // and 0x0600 test both sides of the limit. The raw case has the same inner bytes as the 802.2
    // case, and the last case has a valid inner type that must be ignored.
    const case_ cases[] = {
        {"bridged Ethernet: the inner type", ETH_P_TEB, 0x0800, false, 0x0800},
        {"bridged Ethernet with a length field: 802.2", ETH_P_TEB, 0x05DC, false, ETH_P_802_2},
        {"the last length value is still a length", ETH_P_TEB, 0x05FF, false, ETH_P_802_2},
        {"the first type value", ETH_P_TEB, 0x0600, false, 0x0600},
        {"raw: the protocol as given", ETH_P_TEB, 0x05DC, true, ETH_P_TEB},
        {"not bridged: the protocol as given", 0x86DD, 0x0800, false, 0x86DD},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        bytes inner = eth(c.inner_eth_type, pattern(60, 4));
        bytes pkt = cat(pattern(TUN_HLEN, 9), inner);
        sk_buff* skb = buffer_of(pkt, 0, ETH_P_IP);
        // A complete checksum over everything received.
        skb->ip_summed = CHECKSUM_COMPLETE;
        // The sum covers the 8 tunnel bytes as well as the 74 inner ones. Pulling the header must
        // take the 8 bytes out of it again, or the sum would no longer match the data.
        skb->csum = csum_partial(skb->data, int(skb->len), 0);
        // The last argument says the hash is not of layer 4. From here on the buffer gets values
        // that belong to the outer packet, each nonzero so that clearing it can be seen.
        skb_set_hash(skb, 0x1234, false);
        skb->vlan_all = 0x81000005;
        skb->queue_mapping = 3;
        skb->encapsulation = 1;
        skb_shinfo(skb)->gso_size = 1000;
        // SKB_GSO_UDP_L4 describes the inner packet and has to survive; the other three bits
        // describe the encapsulation that is being removed.
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4 | SKB_GSO_GRE | SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_IPXIP4;
        ASSERT_EQ(__iptunnel_pull_header(skb, TUN_HLEN, cpu_to_be16(c.inner_proto), c.raw, false), 0);
        EXPECT_EQ(be16_to_cpu(skb->protocol), c.want);
        // Exactly the 8 tunnel bytes are gone. In the bridged cases the inner Ethernet header is
        // read for its type but stays at the front of the data.
        EXPECT_EQ(data_of(skb), inner);
        // Both sums are folded to 16 bits before comparing, since two different 32-bit partial
        // sums can stand for the same checksum.
        EXPECT_EQ(csum_fold16(skb->csum), csum_fold16(csum_partial(skb->data, int(skb->len), 0)))
            << "the complete checksum follows the pull";
        EXPECT_EQ(skb->hash, 0u) << "a hash that is not of layer 4 is cleared";
        EXPECT_EQ(skb->vlan_all, 0u);
        EXPECT_EQ(skb->queue_mapping, 0);
        EXPECT_EQ(skb->encapsulation, 0);
        EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_UDP_L4) << "the encapsulation types are cleared";
        kfree_skb(skb);
    }
}

TEST_F(TunnelPkt, PullKeepsALayerFourHashAndRefusesAShortPacket)
{
    sk_buff* skb = buffer_of(cat(pattern(TUN_HLEN, 1), eth(0x0800, pattern(40, 2))), 0, ETH_P_IP);
    skb_set_hash(skb, 0x77, true);
    ASSERT_EQ(__iptunnel_pull_header(skb, TUN_HLEN, cpu_to_be16(ETH_P_TEB), false, false), 0);
    EXPECT_EQ(skb->hash, 0x77u);
    kfree_skb(skb);

    // Six bytes cannot hold the 8-byte tunnel header. The failed pull leaves the buffer with the
    // caller, which still has to free it.
    skb = buffer_of(pattern(6, 1), 0, ETH_P_IP);
    EXPECT_EQ(__iptunnel_pull_header(skb, TUN_HLEN, cpu_to_be16(0x0800), false, false), -ENOMEM);
    kfree_skb(skb);
    // The header fits but the inner Ethernet header does not.
    skb = buffer_of(pattern(TUN_HLEN + 10, 1), 0, ETH_P_IP);
    // Of 18 bytes, 10 are left after the tunnel header, while an Ethernet header needs 14. Only
    // the bridged protocol without raw has to read that header, so both arguments matter here.
    EXPECT_EQ(__iptunnel_pull_header(skb, TUN_HLEN, cpu_to_be16(ETH_P_TEB), false, false), -ENOMEM);
    kfree_skb(skb);
}

// ---- Offload preparation -------------------------------------------------------------

TEST_F(TunnelPkt, OffloadPreparationMarksTheInnerHeaders)
{
    bytes in = ip4(0x0A000001, 0x0A000002, 17, udp4(0x0A000001, 0x0A000002, pattern(3000, 1), true));
    // A GSO buffer shared with a clone: its header is made private and
    // gets the extra type.
    sk_buff* skb = buffer_of(in, 0, ETH_P_IP);
    skb_set_transport_header(skb, 20);
    skb_shinfo(skb)->gso_size = 1000;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
    // A clone shares the data area and, at its end, the shared info that holds gso_type. Adding a
    // type without first making a private copy would change the clone as well, which the check on
    // the clone's type would show.
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_TRUE(skb_header_cloned(skb));
    ASSERT_EQ(iptunnel_handle_offloads(skb, SKB_GSO_GRE_CSUM), 0);
    EXPECT_FALSE(skb_header_cloned(skb));
    EXPECT_EQ(skb->encapsulation, 1);
    EXPECT_EQ(skb->inner_network_header, skb->network_header);
    EXPECT_EQ(skb->inner_transport_header, skb->transport_header);
    EXPECT_EQ(skb->inner_mac_header, skb->mac_header);
    EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_UDP_L4 | SKB_GSO_GRE_CSUM);
    EXPECT_EQ(skb_shinfo(clone)->gso_type, SKB_GSO_UDP_L4) << "the clone keeps its own header";
    kfree_skb(clone);
    kfree_skb(skb);

    struct case_ {
        u8 ip_summed, want_summed;
        bool want_encap;
    };
    // These buffers have no gso_size, so the type passed in must not appear in gso_type. Only a
    // partial checksum still leaves work for the device, so only that case keeps its state and is
    // marked as encapsulated; the other two end as CHECKSUM_NONE.
    for (case_ c : {case_{CHECKSUM_PARTIAL, CHECKSUM_PARTIAL, true}, case_{CHECKSUM_COMPLETE, CHECKSUM_NONE, false},
                    case_{CHECKSUM_UNNECESSARY, CHECKSUM_NONE, false}}) {
        SCOPED_TRACE(int(c.ip_summed));
        skb = buffer_of(in, 0, ETH_P_IP);
        skb->ip_summed = c.ip_summed;
        ASSERT_EQ(iptunnel_handle_offloads(skb, SKB_GSO_GRE), 0);
        EXPECT_EQ(skb->ip_summed, c.want_summed);
        EXPECT_EQ(skb->encapsulation, c.want_encap);
        EXPECT_EQ(skb_shinfo(skb)->gso_type, 0u);
        kfree_skb(skb);
    }
}

// ---- Metadata reply -------------------------------------------------------------------

TEST_F(TunnelPkt, MetadataReplyAnswersTheSenderOfAReceivedPacket)
{
    const u8 opts[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        // The option length is given at allocation because the options are stored behind the
        // tunnel info; the copy below needs that room.
        metadata_dst* md = metadata_dst_alloc(sizeof opts, METADATA_IP_TUNNEL, GFP_KERNEL);
        ASSERT_NE(md, nullptr);
        ip_tunnel_info* info = &md->u.tun_info;
        info->key.tun_id = cpu_to_be64(0x1122334455667788ull);
        if (v6) {
            // The mode bit tells which member of the address union is in use, and the reply must
            // keep it beside the transmit bit.
            info->mode = IP_TUNNEL_INFO_IPV6;
            info->key.u.ipv6.src.s6_addr[15] = 0x42;
            info->key.u.ipv6.dst.s6_addr[15] = 0x43;
        } else {
            info->key.u.ipv4.src = cpu_to_be32(0x0A000001);
            info->key.u.ipv4.dst = cpu_to_be32(0x0A000002);
        }
        info->key.tun_flags = cpu_to_be16(0x0400);
        // Set to a nonzero value so that the zero expected in the reply proves that it was not
        // copied.
        info->key.ttl = 9;
        info->options_len = sizeof opts;
        std::memcpy(ip_tunnel_info_opts(info), opts, sizeof opts);

        metadata_dst* res = iptunnel_metadata_reply(md, GFP_KERNEL);
        ASSERT_NE(res, nullptr);
        const ip_tunnel_info* r = &res->u.tun_info;
        EXPECT_EQ(res->md_type, METADATA_IP_TUNNEL);
        EXPECT_EQ(r->key.tun_id, info->key.tun_id);
        if (v6) {
            EXPECT_EQ(r->key.u.ipv6.dst.s6_addr[15], 0x42) << "to the received source";
            EXPECT_EQ(r->mode, IP_TUNNEL_INFO_IPV6 | IP_TUNNEL_INFO_TX);
        } else {
            EXPECT_EQ(r->key.u.ipv4.dst, cpu_to_be32(0x0A000001)) << "to the received source";
            EXPECT_EQ(r->key.u.ipv4.src, be32(0)) << "the source is left to the route";
            EXPECT_EQ(r->mode, IP_TUNNEL_INFO_TX);
        }
        EXPECT_EQ(r->key.tun_flags, info->key.tun_flags);
        EXPECT_EQ(r->key.ttl, 0) << "only the identity of the tunnel is copied";
        ASSERT_EQ(r->options_len, sizeof opts);
        EXPECT_EQ(std::memcmp(ip_tunnel_info_opts(r), opts, sizeof opts), 0);
        metadata_dst_free(res);

        // A transmit entry is not a received packet's.
        info->mode |= IP_TUNNEL_INFO_TX;
        // The same entry was answered a moment ago, so the transmit bit alone causes the refusal.
        EXPECT_EQ(iptunnel_metadata_reply(md, GFP_KERNEL), nullptr);
        metadata_dst_free(md);
    }
    EXPECT_EQ(iptunnel_metadata_reply(nullptr, GFP_KERNEL), nullptr);
    metadata_dst* other = metadata_dst_alloc(0, METADATA_HW_PORT_MUX, GFP_KERNEL);
    EXPECT_EQ(iptunnel_metadata_reply(other, GFP_KERNEL), nullptr);
    metadata_dst_free(other);
}

// ---- Inner protocol -------------------------------------------------------------------

TEST_F(TunnelPkt, ParseProtocolReadsTheVersionOfTheNetworkHeader)
{
    const u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bytes v4 = ip4(0x0A000001, 0x0A000002, 17, pattern(8, 1));
    // Next header 59 means that nothing follows, so this packet is just the 40-byte IPv6 header.
    bytes v6 = ip6(a6, a6, 59, {});
    bytes v5 = v4;
    // The version is the high half of the first byte: 0x55 is version 5 with the header length of
    // 5 words unchanged.
    v5[0] = 0x55;
    struct case_ {
        const char* what;
        bytes pkt;
        u16 want;
    };
    // The short packets still carry a valid version, but 12 bytes are less than the 20 of an IPv4
    // header and 30 less than the 40 of an IPv6 header. The result must be 0 for them, not the
    // protocol that the first byte suggests.
    const case_ cases[] = {
        {"IPv4", v4, 0x0800},
        {"IPv6", v6, 0x86DD},
        {"another version", v5, 0},
        {"a header cut short", bytes(v4.begin(), v4.begin() + 12), 0},
        {"an IPv6 header cut short", bytes(v6.begin(), v6.begin() + 30), 0},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        // An Ethernet header comes first and the network header lies at offset 14, so reading the
        // version from the start of the data would give a wrong answer.
        sk_buff* skb = buffer_of(cat(eth(0x6558, {}), c.pkt), 14, ETH_P_TEB);
        EXPECT_EQ(ip_tunnel_parse_protocol(skb), u16(cpu_to_be16(c.want)));
        kfree_skb(skb);
    }
}

// ---- Link attributes ------------------------------------------------------------------

// Attributes laid out in a stream, indexed as a parsed table.
struct attr_table {
    // Sized once and never grown, because tb points into it and a reallocation would leave those
    // pointers dangling. Everything put into one table must fit in the 512 bytes; the largest here
    // takes eight attributes of 8 bytes each. For the same reason a table is not to be copied.
    std::vector<u8> buf = std::vector<u8>(512);
    size_t used = 0;
    nlattr* tb[IFLA_IPTUN_MAX + 1] = {};

    void put(int type, const void* data, size_t len)
    {
        auto* nla = reinterpret_cast<nlattr*>(&buf[used]);
        nla->nla_len = u16(4 + len);
        nla->nla_type = u16(type);
        std::memcpy(&buf[used + 4], data, len);
        // The next attribute starts on a 4-byte boundary, while nla_len keeps the unpadded length.
        // A one-byte value has nla_len 5 and advances used by 8.
        used += (4 + len + 3) & ~size_t(3);
        tb[type] = nla;
    }
    template <typename T>
    void put(int type, T v)
    {
        // The value is stored byte for byte, so the caller chooses the byte order and the exact
        // width; addresses, flags and ports are converted before they are passed in.
        put(type, &v, sizeof v);
    }
};

TEST_F(TunnelPkt, LinkAttributesFillTheParametersThatArePresent)
{
    attr_table a;
    a.put(IFLA_IPTUN_LINK, u32(7));
    a.put(IFLA_IPTUN_LOCAL, cpu_to_be32(0xC0000201));
    a.put(IFLA_IPTUN_REMOTE, cpu_to_be32(0xC0000202));
    a.put(IFLA_IPTUN_TTL, u8(17));
    a.put(IFLA_IPTUN_TOS, u8(0x20));
    a.put(IFLA_IPTUN_FLAGS, cpu_to_be16(0x2000));
    a.put(IFLA_IPTUN_PROTO, u8(IPPROTO_IPIP));
    a.put(IFLA_IPTUN_PMTUDISC, u8(1));
    ip_tunnel_parm p{};
    // Set beforehand, with no matching attribute in the table, to show that the reader leaves such
    // a field alone.
    p.o_key = cpu_to_be32(99);
    ip_tunnel_netlink_parms(a.tb, &p);
    EXPECT_EQ(p.link, 7);
    EXPECT_EQ(p.iph.saddr, cpu_to_be32(0xC0000201));
    EXPECT_EQ(p.iph.daddr, cpu_to_be32(0xC0000202));
    EXPECT_EQ(p.iph.ttl, 17);
    EXPECT_EQ(p.iph.tos, 0x20);
    EXPECT_EQ(p.i_flags, cpu_to_be16(0x2000));
    EXPECT_EQ(p.iph.protocol, IPPROTO_IPIP);
    // The attribute is only a switch; the reader turns a nonzero value into the don't-fragment bit
    // of the header template.
    EXPECT_EQ(p.iph.frag_off, cpu_to_be16(IP_DF));
    EXPECT_EQ(p.o_key, cpu_to_be32(99)) << "what no attribute names is kept";

    attr_table off;
    off.put(IFLA_IPTUN_PMTUDISC, u8(0));
    // The same parameters are read into again, so the link of 7 from the first table must survive
    // a table that does not name it.
    ip_tunnel_netlink_parms(off.tb, &p);
    EXPECT_EQ(p.iph.frag_off, be16(0)) << "path-MTU discovery turned off";
    EXPECT_EQ(p.link, 7);

    ip_tunnel_encap e;
    // Filled with a nonzero pattern so that the zeros checked below can only come from the reader,
    // which clears the structure even when it finds nothing and returns false.
    std::memset(&e, 0x5a, sizeof e);
    attr_table none;
    EXPECT_FALSE(ip_tunnel_netlink_encap_parms(none.tb, &e));
    EXPECT_EQ(e.type, 0);
    EXPECT_EQ(e.dport, be16(0));

    attr_table enc;
    enc.put(IFLA_IPTUN_ENCAP_TYPE, u16(2));
    enc.put(IFLA_IPTUN_ENCAP_FLAGS, u16(3));
    enc.put(IFLA_IPTUN_ENCAP_SPORT, cpu_to_be16(5555));
    enc.put(IFLA_IPTUN_ENCAP_DPORT, cpu_to_be16(6666));
    EXPECT_TRUE(ip_tunnel_netlink_encap_parms(enc.tb, &e));
    EXPECT_EQ(e.type, 2);
    EXPECT_EQ(e.flags, 3);
    EXPECT_EQ(e.sport, cpu_to_be16(5555));
    EXPECT_EQ(e.dport, cpu_to_be16(6666));

    attr_table one;
    one.put(IFLA_IPTUN_ENCAP_DPORT, cpu_to_be16(4789));
    // The structure still holds type 2 from the previous table, and a single attribute is enough
    // for a true result.
    EXPECT_TRUE(ip_tunnel_netlink_encap_parms(one.tb, &e));
    EXPECT_EQ(e.type, 0) << "cleared before reading";
    EXPECT_EQ(e.dport, cpu_to_be16(4789));
}

}  // namespace
}  // namespace tuntest
