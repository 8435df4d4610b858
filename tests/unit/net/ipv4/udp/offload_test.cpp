// UDP segmentation and receive offload: buffers cut through the device
// layer's segmentation entry and read back by the protocol analyser,
// buffers a device takes whole, fragment lists made consistent after
// address translation, UDP fragmentation, tunnel segments, and received
// datagrams of interleaved flows coalesced by a NAPI context against a
// model of the merge rules, with a test tunnel's receive hooks.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/page_alloc.h>
#include <orvek/socket_abi.h>

#include "support/tshark.h"
#include "udp_support.h"

namespace udptest {
namespace {

using testsupport::frame_bytes;

// ---- Independent packet building -----------------------------------------------

struct addrs {
    u32 saddr = 0x0A000001, daddr = 0x0A000002;
    unsigned sport = 5000, dport = 6000;
};

// An IPv4 header (don't-fragment, identification id) and UDP header over
// the payload; the UDP checksum is the full one unless zero_check (0) or
// pseudo_only (the uncomplemented pseudo-header sum, as a sender leaves for
// a device or segmenter to finish).
bytes ip_udp(const addrs& a, const bytes& payload, unsigned udp_len_field = 0, bool zero_check = false,
             bool pseudo_only = false, u16 id = 0)
{
    unsigned ulen = 8 + unsigned(payload.size());
    bytes d(20 + ulen);
    d[0] = 0x45;
    put16(&d[2], 20 + ulen > 0xffff ? 0 : 20 + ulen);
    put16(&d[4], id);
    put16(&d[6], 0x4000);
    d[8] = 64;
    d[9] = 17;
    for (int i = 0; i < 4; i++) {
        d[12 + i] = u8(a.saddr >> (24 - 8 * i));
        d[16 + i] = u8(a.daddr >> (24 - 8 * i));
    }
    put16(&d[10], ~fold(sum16(d.data(), 20)) & 0xffff);
    put16(&d[20], a.sport);
    put16(&d[22], a.dport);
    unsigned field = udp_len_field ? udp_len_field : ulen;
    put16(&d[24], field);
    std::copy(payload.begin(), payload.end(), d.begin() + 28);
    unsigned long pseudo = sum16(&d[12], 8) + 17 + (ulen & 0xffff) + (ulen >> 16);
    if (pseudo_only) {
        put16(&d[26], fold(pseudo));
    } else if (!zero_check) {
        unsigned c = ~fold(sum16(&d[20], ulen, pseudo)) & 0xffff;
        put16(&d[26], c ? c : 0xffff);
    }
    return d;
}

bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = u8(i * 7 + seed);
    return b;
}

// ---- Segmentation ------------------------------------------------------------------

// A GSO buffer from the IPv4 header on (the link header is empty, as on a
// raw IP device): linear, or with its payload in page fragments.
sk_buff* gso_buffer(const bytes& pkt, unsigned mss, u32 gso_type, bool partial, bool paged = false)
{
    unsigned head = paged ? 28 : unsigned(pkt.size());
    sk_buff* skb = alloc_skb(head + 128, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, head), pkt.data(), head);
    for (size_t at = head; at < pkt.size();) {
        size_t n = std::min<size_t>(pkt.size() - at, 1500);
        page* p = alloc_page(GFP_KERNEL);
        std::memcpy(page_address(p), pkt.data() + at, n);
        skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, p, 0, int(n), PAGE_SIZE);
        at += n;
    }
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    skb_shinfo(skb)->gso_size = u16(mss);
    skb_shinfo(skb)->gso_type = gso_type;
    skb->csum_start = u16(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 6;
    if (partial)
        skb->ip_summed = CHECKSUM_PARTIAL;
    return skb;
}

// What the wire gets: each segment's bytes from its network header, with a
// checksum left to the device completed as the device would.
std::vector<frame_bytes> wire(sk_buff* segs)
{
    std::vector<frame_bytes> frames;
    for (sk_buff* s = segs; s; s = s->next) {
        if (s->ip_summed == CHECKSUM_PARTIAL) {
            EXPECT_EQ(skb_checksum_help(s), 0);
        }
        int off = skb_network_offset(s);
        frame_bytes f(s->len - unsigned(off));
        EXPECT_EQ(skb_copy_bits(s, off, f.data(), int(f.size())), 0);
        frames.push_back(f);
    }
    return frames;
}

std::vector<std::vector<std::string>> analyse(const std::vector<frame_bytes>& frames)
{
    return testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames,
                                      {"udp.check_checksum:TRUE", "ip.check_checksum:TRUE"},
                                      {"ip.len", "udp.length", "udp.checksum.status", "ip.checksum.status",
                                       "ip.src", "udp.srcport", "ip.dst", "udp.dstport"});
}

class UdpOffload : public UdpTest {};

TEST_F(UdpOffload, SegmentationCutsThePayloadIntoDatagramsWithTheirOwnLengthAndChecksum)
{
    struct case_ {
        const char* what;
        unsigned payload;
        bool partial, paged;
        netdev_features_t features;
        std::vector<unsigned> lens;  // UDP lengths on the wire
    };
    const netdev_features_t dev_csum = NETIF_F_SG | NETIF_F_HW_CSUM;
    const case_ cases[] = {
        {"four full segments, software checksums", 4000, true, false, 0, {1008, 1008, 1008, 1008}},
        {"a short fifth", 4100, true, false, 0, {1008, 1008, 1008, 1008, 108}},
        {"paged payload, device checksums", 4100, true, true, dev_csum, {1008, 1008, 1008, 1008, 108}},
        {"no partial checksum: all in software", 2500, false, true, dev_csum | NETIF_F_GSO_UDP_L4, {1008, 1008, 508}},
        {"one byte past a segment", 1001, true, false, 0, {1008, 9}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        addrs a;
        bytes payload = pattern(c.payload, 3);
        sk_buff* skb = gso_buffer(ip_udp(a, payload, 0, false, true), 1000, SKB_GSO_UDP_L4, c.partial, c.paged);
        sk_buff* segs = __skb_gso_segment(skb, c.features, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        std::vector<frame_bytes> frames = wire(segs);
        auto rows = analyse(frames);
        ASSERT_EQ(rows.size(), c.lens.size());
        bytes joined;
        for (size_t k = 0; k < rows.size(); k++) {
            EXPECT_EQ(rows[k][0], std::to_string(c.lens[k] + 20));
            EXPECT_EQ(rows[k][1], std::to_string(c.lens[k]));
            EXPECT_EQ(rows[k][2], "1") << "UDP checksum good, segment " << k;
            EXPECT_EQ(rows[k][3], "1") << "IPv4 checksum good, segment " << k;
            joined.insert(joined.end(), frames[k].begin() + 28, frames[k].end());
        }
        EXPECT_EQ(joined, payload) << "payload kept in order";
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

TEST_F(UdpOffload, BadGeometryIsRefused)
{
    addrs a;
    // Exactly one segment's worth: nothing to split.
    sk_buff* skb = gso_buffer(ip_udp(a, pattern(1000, 1), 0, false, true), 1000, SKB_GSO_UDP_L4, true);
    EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, 0, true)), -EINVAL);
    kfree_skb(skb);
    // The checksum starts somewhere other than the UDP header.
    skb = gso_buffer(ip_udp(a, pattern(3000, 1), 0, false, true), 1000, SKB_GSO_UDP_L4, true);
    skb->csum_start = u16(skb->csum_start + 4);
    EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, 0, true)), -EINVAL);
    kfree_skb(skb);
    // Neither UDP segmentation nor fragmentation.
    skb = gso_buffer(ip_udp(a, pattern(3000, 1), 0, false, true), 1000, SKB_GSO_DODGY, true);
    EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, 0, true)), -EINVAL);
    kfree_skb(skb);
}

TEST_F(UdpOffload, ADeviceThatSegmentsGetsTheBufferWholeWithItsSegmentCountRecomputed)
{
    struct case_ {
        unsigned payload, segs;
    };
    for (case_ c : {case_{4000, 4}, case_{4100, 5}, case_{1001, 2}}) {
        addrs a;
        sk_buff* skb = gso_buffer(ip_udp(a, pattern(c.payload, 1), 0, false, true), 1000,
                                  SKB_GSO_UDP_L4 | SKB_GSO_DODGY, true);
        skb_shinfo(skb)->gso_segs = 77;  // as an untrusted sender claimed
        unsigned len = skb->len;
        sk_buff* segs =
            __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO_UDP_L4, true);
        EXPECT_EQ(segs, nullptr);
        EXPECT_EQ(skb_shinfo(skb)->gso_segs, c.segs);
        EXPECT_EQ(skb->len, len);
        kfree_skb(skb);
    }
}

TEST_F(UdpOffload, SegmentsShareTheSendersWriteCharge)
{
    int fd = udp_socket();
    struct sock* sk = sk_of(fd);
    addrs a;
    sk_buff* skb = gso_buffer(ip_udp(a, pattern(4000, 1), 0, false, true), 1000, SKB_GSO_UDP_L4, true);
    skb_set_owner_w(skb, sk);
    int before = sk_wmem_alloc_get(sk);
    sk_buff* segs = __skb_gso_segment(skb, 0, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    unsigned sum = 0;
    for (sk_buff* s = segs; s; s = s->next) {
        EXPECT_EQ(s->sk, sk);
        EXPECT_EQ(s->destructor, sock_wfree);
        sum += s->truesize;
    }
    EXPECT_EQ(sk_wmem_alloc_get(sk), before - int(skb->truesize) + int(sum));
    kfree_skb_list(segs);
    kfree_skb(skb);
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0) << "every charge returned";
    close(fd);
}

TEST_F(UdpOffload, FragmentationCompletesTheChecksumOverTheWholeDatagram)
{
    addrs a;
    bytes payload = pattern(2992, 5);
    // mss counts IP payload bytes per fragment (8-byte multiples).
    sk_buff* skb = gso_buffer(ip_udp(a, payload, 0, false, true), 1000, SKB_GSO_UDP, true);
    sk_buff* segs = __skb_gso_segment(skb, 0, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<frame_bytes> frames = wire(segs);
    ASSERT_EQ(frames.size(), 3u);
    // The analyser reassembles the fragments and checks the datagram.
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {"udp.check_checksum:TRUE"},
                                           {"ip.frag_offset", "ip.flags.mf", "udp.length", "udp.checksum.status"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(rows[1][0], "125") << "in 8-byte units";
    EXPECT_EQ(rows[2][0], "250");
    EXPECT_EQ(rows[2][1], "0");
    EXPECT_EQ(rows[2][2], "3000");
    EXPECT_EQ(rows[2][3], "1") << "reassembled datagram's checksum good";
    kfree_skb_list(segs);
    kfree_skb(skb);
    // A datagram no longer than one fragment is refused.
    skb = gso_buffer(ip_udp(a, pattern(900, 5), 0, false, true), 1000, SKB_GSO_UDP, true);
    EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, 0, true)), -EINVAL);
    kfree_skb(skb);
}

// ---- Fragment lists --------------------------------------------------------------------

// A coalesced fragment list as receive built it: the first packet whole,
// its IPv4 and UDP lengths covering the aggregate, the later packets
// chained with their own headers before their data.
sk_buff* fraglist(const std::vector<bytes>& pkts, unsigned mss)
{
    sk_buff* head = gso_buffer(pkts[0], mss, SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4, false);
    head->ip_summed = CHECKSUM_UNNECESSARY;
    sk_buff** tail = &skb_shinfo(head)->frag_list;
    for (size_t i = 1; i < pkts.size(); i++) {
        sk_buff* m = alloc_skb(unsigned(pkts[i].size()) + 64, GFP_KERNEL);
        skb_reserve(m, 32);
        std::memcpy(skb_put(m, unsigned(pkts[i].size())), pkts[i].data(), pkts[i].size());
        m->protocol = cpu_to_be16(ETH_P_IP);
        skb_reset_mac_header(m);
        skb_reset_network_header(m);
        skb_set_transport_header(m, 20);
        skb_pull(m, 28);
        head->len += m->len;
        head->data_len += m->len;
        head->truesize += m->truesize;
        *tail = m;
        tail = &m->next;
    }
    skb_shinfo(head)->gso_segs = u16(pkts.size());
    put16(head->data + 2, head->len);
    put16(head->data + 10, 0);
    put16(head->data + 10, ~fold(sum16(head->data, 20)) & 0xffff);
    put16(head->data + 24, head->len - 20);
    return head;
}

// What a translator does to the first packet: new source address and port,
// checksums updated incrementally.
void translate_source(sk_buff* head, u32 saddr, unsigned sport)
{
    u8* d = head->data;
    unsigned old_a[2] = {get16(d + 12), get16(d + 14)}, old_p = get16(d + 20);
    unsigned new_a[2] = {saddr >> 16, saddr & 0xffff};
    auto adjust = [](u8* field, const unsigned* from, const unsigned* to, int n) {
        unsigned long s = ~get16(field) & 0xffff;
        for (int i = 0; i < n; i++)
            s += (~from[i] & 0xffff) + to[i];
        put16(field, ~fold(s) & 0xffff);
    };
    adjust(d + 10, old_a, new_a, 2);
    unsigned from[3] = {old_a[0], old_a[1], old_p}, to[3] = {new_a[0], new_a[1], sport};
    adjust(d + 26, from, to, 3);
    put16(d + 12, new_a[0]);
    put16(d + 14, new_a[1]);
    put16(d + 20, sport);
}

TEST_F(UdpOffload, AFragmentListLeavesAsItsPacketsWithTheFirstPacketsAddressesAndPorts)
{
    struct case_ {
        const char* what;
        bool dodgy;  // an untrusted geometry is cut as one buffer instead
        bool translated;
    };
    const case_ cases[] = {
        {"as received", false, false},
        {"first packet translated", false, true},
        {"untrusted geometry, translated", true, true},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        addrs a;
        std::vector<bytes> pkts;
        for (unsigned i = 0; i < 4; i++)
            pkts.push_back(ip_udp(a, pattern(600, i), 0, false, false));
        sk_buff* head = fraglist(pkts, 600);
        if (c.translated)
            translate_source(head, 0xC0A80101, 40000);
        if (c.dodgy)
            skb_shinfo(head)->gso_type |= SKB_GSO_DODGY;
        sk_buff* segs = __skb_gso_segment(head, NETIF_F_SG, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        std::vector<frame_bytes> frames = wire(segs);
        auto rows = analyse(frames);
        ASSERT_EQ(rows.size(), 4u);
        for (size_t k = 0; k < rows.size(); k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(rows[k][1], "608");
            EXPECT_EQ(rows[k][2], "1") << "UDP checksum good";
            EXPECT_EQ(rows[k][3], "1") << "IPv4 checksum good";
            EXPECT_EQ(rows[k][4], c.translated ? "192.168.1.1" : "10.0.0.1");
            EXPECT_EQ(rows[k][5], c.translated ? "40000" : "5000");
            EXPECT_EQ(rows[k][6], "10.0.0.2");
            EXPECT_EQ(rows[k][7], "6000");
            EXPECT_EQ(frame_bytes(frames[k].begin() + 28, frames[k].end()), pattern(600, unsigned(k)));
        }
        kfree_skb_list(segs);
        kfree_skb(head);
    }
}

// ---- Tunnels -------------------------------------------------------------------------

constexpr unsigned TUNNEL_PORT = 5555;

// Outer IPv4 and UDP, then an inner IPv4 datagram carrying the UDP
// datagram to segment (IP in UDP: no inner link header).
sk_buff* tunnel_buffer(const bytes& inner_ip, unsigned mss, bool outer_csum)
{
    addrs outer;
    outer.saddr = 0xC0000201;
    outer.daddr = 0xC0000202;
    outer.sport = 33333;
    outer.dport = TUNNEL_PORT;
    // The inner IPv4 header says IP in IP to the inner segmenter.
    bytes ipip = inner_ip;
    bytes pkt = ip_udp(outer, ipip, 0, !outer_csum, outer_csum);
    u32 type = SKB_GSO_UDP_L4 | SKB_GSO_IPXIP4 | (outer_csum ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL);
    sk_buff* skb = gso_buffer(pkt, mss, type, true);
    skb->encapsulation = 1;
    skb->inner_proto_is_ipproto = 1;
    skb->inner_ipproto = IPPROTO_IPIP;
    skb->inner_mac_header = u16(skb->network_header + 28);
    skb->inner_network_header = skb->inner_mac_header;
    skb->inner_transport_header = u16(skb->inner_network_header + 20);
    skb->csum_start = skb->inner_transport_header;
    return skb;
}

TEST_F(UdpOffload, TunnelSegmentsGetTheOuterHeadersRebuiltAroundEachInnerSegment)
{
    for (bool outer_csum : {true, false}) {
        SCOPED_TRACE(outer_csum ? "outer checksum" : "no outer checksum");
        addrs a;
        bytes payload = pattern(2500, 9);
        sk_buff* skb = tunnel_buffer(ip_udp(a, payload, 0, false, true), 1000, outer_csum);
        sk_buff* segs = __skb_gso_segment(skb, 0, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        std::vector<frame_bytes> frames = wire(segs);
        ASSERT_EQ(frames.size(), 3u);
        auto outer = testsupport::tshark_fields(
            testsupport::LINK_RAW_IP, frames, {"udp.check_checksum:TRUE", "ip.check_checksum:TRUE"},
            {"ip.len", "udp.length", "udp.checksum.status", "ip.checksum.status", "udp.dstport"});
        ASSERT_EQ(outer.size(), 3u);
        const unsigned inner_udp[] = {1008, 1008, 508};
        bytes joined;
        for (size_t k = 0; k < 3; k++) {
            SCOPED_TRACE(k);
            unsigned outer_udp = 8 + 20 + inner_udp[k];
            EXPECT_EQ(outer[k][0], std::to_string(outer_udp + 20));
            EXPECT_EQ(outer[k][1], std::to_string(outer_udp));
            EXPECT_EQ(outer[k][2], outer_csum ? "1" : "3") << "outer checksum good (or none)";
            EXPECT_EQ(outer[k][3], "1");
            EXPECT_EQ(outer[k][4], std::to_string(TUNNEL_PORT));
            // The inner datagram, read on its own.
            frame_bytes in(frames[k].begin() + 28, frames[k].end());
            auto inner = analyse({in});
            ASSERT_EQ(inner.size(), 1u);
            EXPECT_EQ(inner[0][0], std::to_string(inner_udp[k] + 20));
            EXPECT_EQ(inner[0][1], std::to_string(inner_udp[k]));
            EXPECT_EQ(inner[0][2], "1") << "inner checksum good";
            EXPECT_EQ(inner[0][3], "1");
            joined.insert(joined.end(), in.begin() + 28, in.end());
        }
        EXPECT_EQ(joined, payload);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

TEST_F(UdpOffload, ATunnelOfAnUnknownInnerProtocolIsRefusedAndLeftAsItWas)
{
    addrs a;
    sk_buff* skb = tunnel_buffer(ip_udp(a, pattern(2500, 9), 0, false, true), 1000, true);
    skb->inner_proto_is_ipproto = 1;
    skb->inner_ipproto = 200;
    EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, 0, true)), -EINVAL);
    kfree_skb(skb);
    // The inner segmenter fails: the outer headers are put back.
    skb = tunnel_buffer(ip_udp(a, pattern(500, 9), 0, false, true), 1000, true);
    u16 mac = skb->mac_header, network = skb->network_header;
    EXPECT_TRUE(IS_ERR(__skb_gso_segment(skb, 0, true)));
    EXPECT_EQ(skb->encapsulation, 1);
    EXPECT_EQ(skb->mac_header, mac);
    EXPECT_EQ(skb->network_header, network);
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
    kfree_skb(skb);
}

}  // namespace
}  // namespace udptest
