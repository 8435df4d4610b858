// IPv6 segmentation and receive offload with a test transport offload in
// place of TCP's: the merge decisions against held packets (first word,
// addresses, hop limit, identical extension headers), paged packets read
// through the fast-access area, truncated header chains, the tunnel marks,
// the jumbo header of merged packets above 65535 bytes and its removal
// before segmenting again, and the fixed header of each segment.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gro.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>

using namespace orvek;
using bytes = std::vector<u8>;

namespace {

constexpr u8 TEST_PROTO = 253;
constexpr unsigned MAC_LEN = 14;

// ---- The test transport ----

struct transport_calls {
    int gro_receive = 0, gro_complete = 0, gso_segment = 0;
    int complete_offset = -1;
    unsigned receive_transport_offset = 0;  // transport header from the network header at receive
    u8 segment_nexthdr = 0;                 // the fixed header's next header seen by segmentation
    unsigned segment_transport_offset = 0;
    unsigned segment_data_offset = 0;       // data from the network header
    bool encap_mark = false;
    // What segmentation hands back: this many segments of seg_payload
    // bytes (0: none).
    int segments = 0;
    unsigned seg_payload = 100;
};
transport_calls calls;

sk_buff* test_gro_receive(list_head*, sk_buff* skb)
{
    calls.gro_receive++;
    calls.receive_transport_offset = unsigned(skb->transport_header - skb->network_header);
    calls.encap_mark = NAPI_GRO_CB(skb)->encap_mark;
    return nullptr;
}

int test_gro_complete(sk_buff*, int thoff)
{
    calls.gro_complete++;
    calls.complete_offset = thoff;
    return 0;
}

// Segments of the packet's link and fixed headers (as the packet has them
// now) followed by seg_payload bytes each, data at the link header.
sk_buff* test_gso_segment(sk_buff* skb, netdev_features_t)
{
    calls.gso_segment++;
    calls.segment_nexthdr = ipv6_hdr(skb)->nexthdr;
    calls.segment_transport_offset = unsigned(skb->transport_header - skb->network_header);
    calls.segment_data_offset = unsigned(skb->data - skb_network_header(skb));
    if (!calls.segments)
        return nullptr;
    unsigned hdrs = unsigned(skb_network_header(skb) - skb_mac_header(skb)) + sizeof(ipv6hdr);
    sk_buff* first = nullptr;
    sk_buff** tail = &first;
    for (int i = 0; i < calls.segments; i++) {
        sk_buff* s = alloc_skb(66 + hdrs + calls.seg_payload, GFP_KERNEL);
        skb_reserve(s, 66);  // the IPv6 header behind the link header 4-byte aligned
        u8* p = static_cast<u8*>(skb_put(s, hdrs + calls.seg_payload));
        std::memcpy(p, skb_mac_header(skb), hdrs);
        std::memset(p + hdrs, i, calls.seg_payload);
        skb_reset_mac_header(s);
        *tail = s;
        tail = &s->next;
    }
    return first;
}

const net_offload test_offload = {
    .callbacks = {.gso_segment = test_gso_segment, .gro_receive = test_gro_receive,
                  .gro_complete = test_gro_complete},
    .flags = 0,
};

// ---- Packets ----

// An IPv6 header to 2001:db8::1 from 2001:db8::2, then the extension and
// transport bytes given.
bytes ipv6_packet(u8 nexthdr, const bytes& rest, u8 tclass = 0, u32 flowlabel = 0x12345, u8 hlim = 64)
{
    bytes b(40);
    u32 w = (6u << 28) | (u32(tclass) << 20) | flowlabel;
    b[0] = u8(w >> 24);
    b[1] = u8(w >> 16);
    b[2] = u8(w >> 8);
    b[3] = u8(w);
    b[4] = u8(rest.size() >> 8);
    b[5] = u8(rest.size());
    b[6] = nexthdr;
    b[7] = hlim;
    b[8] = 0x20, b[9] = 0x01, b[10] = 0x0d, b[11] = 0xb8, b[23] = 2;
    b[24] = 0x20, b[25] = 0x01, b[26] = 0x0d, b[27] = 0xb8, b[39] = 1;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

bytes payload(unsigned n, u8 seed = 1)
{
    bytes b(n);
    for (unsigned i = 0; i < n; i++)
        b[i] = u8(seed + i * 3);
    return b;
}

// A destination-options header of 8 bytes before next, with a PadN of 4
// whose content is fill.
bytes dstopts(u8 next, u8 fill = 0)
{
    return {next, 0, 1, 4, fill, fill, fill, fill};
}

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A received frame as GRO sees it after the link layer: data at the IPv6
// header, a link header in front. Paged: every byte in a page fragment and
// the fast-access area over it.
sk_buff* gro_skb(const bytes& b, bool paged, unsigned headroom = 64)
{
    sk_buff* skb = alloc_skb(128 + (paged ? 0 : unsigned(b.size())), GFP_KERNEL);
    skb_reserve(skb, int(headroom));
    std::memset(skb_push(skb, MAC_LEN), 0xaa, MAC_LEN);
    skb_reset_mac_header(skb);
    skb_pull(skb, MAC_LEN);
    if (paged) {
        page* p = alloc_page(GFP_KERNEL);
        std::memcpy(page_address(p), b.data(), b.size());
        skb_add_rx_frag(skb, 0, p, 0, int(b.size()), PAGE_SIZE);
    } else {
        std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    }
    skb->protocol = cpu_to_be16(0x86DD);
    std::memset(skb->cb, 0, sizeof(skb->cb));
    NAPI_GRO_CB(skb)->count = 1;
    NAPI_GRO_CB(skb)->is_atomic = 1;
    if (paged) {
        NAPI_GRO_CB(skb)->frag0 = page_address(skb_frag_page(&skb_shinfo(skb)->frags[0]));
        NAPI_GRO_CB(skb)->frag0_len = unsigned(b.size());
    }
    skb_reset_network_header(skb);
    return skb;
}

class Offload : public ::testing::Test {
protected:
    const net_offload* saved_tcp = nullptr;
    list_head held;
    std::vector<sk_buff*> owned;

    void SetUp() override
    {
        calls = {};
        ASSERT_EQ(inet6_add_offload(&test_offload, TEST_PROTO), 0);
        INIT_LIST_HEAD(&held);
    }
    void TearDown() override
    {
        inet6_del_offload(&test_offload, TEST_PROTO);
        if (saved_tcp)
            WRITE_ONCE(inet6_offloads[IPPROTO_TCP], saved_tcp);
        for (sk_buff* s : owned)
            kfree_skb(s);
    }
    // Puts the test transport in TCP's slot for the jumbo tests.
    void take_tcp_slot()
    {
        saved_tcp = inet6_offloads[IPPROTO_TCP];
        WRITE_ONCE(inet6_offloads[IPPROTO_TCP], &test_offload);
    }
    // A packet held for merging, as its own receive left it.
    sk_buff* hold(const bytes& b)
    {
        sk_buff* p = gro_skb(b, false);
        owned.push_back(p);
        NAPI_GRO_CB(p)->same_flow = 1;
        list_add_tail(&p->list, &held);
        return p;
    }
    sk_buff* receive(const bytes& b, bool paged, sk_buff* (*fn)(list_head*, sk_buff*) = ipv6_gro_receive)
    {
        sk_buff* skb = gro_skb(b, paged);
        owned.push_back(skb);
        rcu_read_guard g;
        EXPECT_EQ(fn(&held, skb), nullptr);
        return skb;
    }
};

TEST_F(Offload, MergeDecisionsAgainstAHeldPacket)
{
    const bytes base = ipv6_packet(TEST_PROTO, payload(64));
    struct Case {
        const char* name;
        bytes other;
        bool same_flow;
        bool held_flush;
    };
    bytes other_src = base;
    other_src[23] = 3;
    bytes other_dst = base;
    other_dst[39] = 9;
    const Case cases[] = {
        {"identical headers", base, true, false},
        {"another traffic class", ipv6_packet(TEST_PROTO, payload(64), 0x20), true, true},
        {"another hop limit", ipv6_packet(TEST_PROTO, payload(64), 0, 0x12345, 63), true, true},
        {"another flow label", ipv6_packet(TEST_PROTO, payload(64), 0, 0x54321), false, false},
        {"another source", other_src, false, false},
        {"another destination", other_dst, false, false},
    };
    for (bool paged : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (paged ? ", paged" : ", linear"));
            calls = {};
            sk_buff* p = hold(base);
            sk_buff* skb = receive(c.other, paged);
            EXPECT_EQ(NAPI_GRO_CB(p)->same_flow, c.same_flow);
            EXPECT_EQ(NAPI_GRO_CB(p)->flush != 0, c.held_flush);
            if (c.other[6] == TEST_PROTO) {
                EXPECT_EQ(calls.gro_receive, 1);
                EXPECT_EQ(calls.receive_transport_offset, 40u);
                EXPECT_EQ(NAPI_GRO_CB(skb)->proto, TEST_PROTO);
                EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 0);
                EXPECT_EQ(skb_gro_offset(skb), 40u);
            }
            list_del(&p->list);
        }
    }
}

TEST_F(Offload, AWrongPayloadLengthFlushes)
{
    bytes b = ipv6_packet(TEST_PROTO, payload(64));
    b[5] = 63;
    sk_buff* p = hold(ipv6_packet(TEST_PROTO, payload(64)));
    sk_buff* skb = receive(b, true);
    EXPECT_EQ(calls.gro_receive, 1);
    EXPECT_NE(NAPI_GRO_CB(skb)->flush, 0);
    EXPECT_NE(NAPI_GRO_CB(p)->flush, 0);
    list_del(&p->list);
}

TEST_F(Offload, AnAtomicPacketClearsTheHeldFlushId)
{
    sk_buff* p = hold(ipv6_packet(TEST_PROTO, payload(64)));
    NAPI_GRO_CB(p)->flush_id = 5;
    sk_buff* skb = receive(ipv6_packet(TEST_PROTO, payload(64)), false);
    EXPECT_EQ(NAPI_GRO_CB(p)->flush_id, 0);
    EXPECT_EQ(NAPI_GRO_CB(skb)->is_atomic, 1);
    list_del(&p->list);
}

// Only packets with byte-identical destination options are one flow; the
// transport is found behind them.
TEST_F(Offload, ExtensionHeadersMustBeIdentical)
{
    const bytes with_opts = ipv6_packet(60, cat(dstopts(TEST_PROTO), payload(64)));
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "linear");
        for (u8 fill : {0, 1}) {
            calls = {};
            sk_buff* p = hold(with_opts);
            sk_buff* skb = receive(ipv6_packet(60, cat(dstopts(TEST_PROTO, fill), payload(64))), paged);
            EXPECT_EQ(calls.gro_receive, 1);
            EXPECT_EQ(calls.receive_transport_offset, 48u);
            EXPECT_EQ(NAPI_GRO_CB(skb)->proto, TEST_PROTO);
            EXPECT_EQ(skb_gro_offset(skb), 48u);
            EXPECT_EQ(NAPI_GRO_CB(p)->same_flow, fill == 0);
            // The packet's data is back at its IPv6 header.
            EXPECT_EQ(skb->data, skb_network_header(skb));
            list_del(&p->list);
        }
        // Without the options header, not the same flow either.
        calls = {};
        sk_buff* p = hold(with_opts);
        receive(ipv6_packet(TEST_PROTO, payload(72)), paged);
        EXPECT_FALSE(NAPI_GRO_CB(p)->same_flow);
        list_del(&p->list);
    }
}

// Chains that end early or claim more than the packet holds are flushed
// without reading past the packet.
TEST_F(Offload, TruncatedChainsAreFlushed)
{
    struct Case {
        const char* name;
        bytes packet;
    };
    const bytes bare = ipv6_packet(TEST_PROTO, {});
    bytes long_opts = dstopts(TEST_PROTO);
    long_opts[1] = 3;  // 32 bytes claimed, 8 present
    const Case cases[] = {
        {"fixed header cut", bytes(bare.begin(), bare.begin() + 30)},
        {"options header cut", cat(ipv6_packet(60, {}), {TEST_PROTO, 0, 1})},
        {"options longer than the packet", ipv6_packet(60, long_opts)},
        {"no transport offload", ipv6_packet(254, payload(8))},
        {"options before a transport without offload", ipv6_packet(60, cat(dstopts(254), payload(8)))},
    };
    for (bool paged : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (paged ? ", paged" : ", linear"));
            calls = {};
            sk_buff* skb = receive(c.packet, paged);
            EXPECT_EQ(calls.gro_receive, 0);
            EXPECT_NE(NAPI_GRO_CB(skb)->flush, 0);
        }
    }
}

// IPv6 in IPv6 reaches the inner transport once; a second tunnel header
// inside is not merged.
TEST_F(Offload, TunnelInsideATunnelIsNotMerged)
{
    const bytes inner = ipv6_packet(TEST_PROTO, payload(32));
    sk_buff* skb = receive(ipv6_packet(41, inner), true);
    EXPECT_EQ(calls.gro_receive, 1);
    EXPECT_TRUE(calls.encap_mark);
    EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 0);
    calls = {};
    skb = receive(ipv6_packet(41, ipv6_packet(41, inner)), true);
    EXPECT_EQ(calls.gro_receive, 0);
    EXPECT_NE(NAPI_GRO_CB(skb)->flush, 0);
    // A packet already marked is flushed by the tunnel callbacks themselves.
    for (auto fn : {sit_ip6ip6_gro_receive, ip4ip6_gro_receive}) {
        sk_buff* m = gro_skb(inner, false);
        owned.push_back(m);
        NAPI_GRO_CB(m)->encap_mark = 1;
        rcu_read_guard g;
        EXPECT_EQ(fn(&held, m), nullptr);
        EXPECT_EQ(NAPI_GRO_CB(m)->flush, 1);
    }
    EXPECT_EQ(calls.gro_receive, 0);
}

TEST_F(Offload, CompletionWritesThePayloadLength)
{
    const bytes b = ipv6_packet(60, cat(dstopts(TEST_PROTO), payload(500)));
    sk_buff* skb = gro_skb(b, false);
    owned.push_back(skb);
    skb_set_transport_header(skb, 48);
    ipv6_hdr(skb)->payload_len = be16(0);
    {
        rcu_read_guard g;
        EXPECT_EQ(ipv6_gro_complete(skb, 0), 0);
    }
    EXPECT_EQ(be16_to_cpu(ipv6_hdr(skb)->payload_len), 508);
    EXPECT_EQ(calls.complete_offset, 48);
    // The tunnel variants mark the packet as encapsulated.
    EXPECT_EQ(ip6ip6_gro_complete(skb, 0), 0);
    EXPECT_TRUE(skb->encapsulation);
    EXPECT_TRUE(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6);
    EXPECT_EQ(skb->inner_protocol, cpu_to_be16(0x86DD));
    EXPECT_EQ(sit_gro_complete(skb, 0), 0);
    EXPECT_TRUE(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4);
    // No transport record: an error.
    sk_buff* none = gro_skb(ipv6_packet(254, payload(8)), false);
    owned.push_back(none);
    rcu_read_guard g;
    EXPECT_EQ(ipv6_gro_complete(none, 0), -ENOSYS);
}

// A merged packet of 90000 bytes leaves with a jumbo hop-by-hop header and
// payload length 0; segmenting it again takes that header out first.
TEST_F(Offload, JumboHeaderOfAMergedPacketAndItsRemoval)
{
    take_tcp_slot();
    constexpr unsigned total = 90000;
    const bytes b = ipv6_packet(IPPROTO_TCP, payload(total - 40));
    sk_buff* skb = gro_skb(b, false);
    skb_set_transport_header(skb, 40);  // where receive left it
    {
        rcu_read_guard g;
        ASSERT_EQ(ipv6_gro_complete(skb, 0), 0);
    }
    ASSERT_EQ(skb->len, total + 8);
    const u8* nh = skb_network_header(skb);
    EXPECT_EQ(skb->data, nh);
    EXPECT_EQ(skb_network_header(skb) - skb_mac_header(skb), int(MAC_LEN));
    EXPECT_EQ(nh[6], NEXTHDR_HOP);
    EXPECT_EQ(nh[4], 0);
    EXPECT_EQ(nh[5], 0);
    const bytes jumbo = {IPPROTO_TCP, 0, 0xC2, 4};
    EXPECT_EQ(bytes(nh + 40, nh + 44), jumbo);
    EXPECT_EQ(get_unaligned_be32(nh + 44), total - 40 + 8);
    EXPECT_EQ(std::memcmp(nh + 48, b.data() + 40, total - 40), 0);
    EXPECT_EQ(bytes(skb_mac_header(skb), skb_mac_header(skb) + MAC_LEN), bytes(MAC_LEN, 0xaa));
    EXPECT_EQ(calls.complete_offset, 48);

    // Segmenting again: the transport sees the fixed header right before it.
    calls.segments = 3;
    skb->mac_len = MAC_LEN;
    skb_shinfo(skb)->gso_size = 1000;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
    sk_buff* segs;
    {
        rcu_read_guard g;
        segs = ipv6_gso_segment(skb, 0);
    }
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    EXPECT_EQ(calls.segment_nexthdr, IPPROTO_TCP);
    EXPECT_EQ(calls.segment_transport_offset, 40u);
    EXPECT_EQ(calls.segment_data_offset, 40u);
    EXPECT_EQ(bytes(skb_mac_header(skb), skb_mac_header(skb) + MAC_LEN), bytes(MAC_LEN, 0xaa));
    int n = 0;
    for (sk_buff* s = segs; s; s = s->next, n++) {
        const ipv6hdr* h = ipv6_hdr(s);
        EXPECT_EQ(skb_network_header(s) - skb_mac_header(s), int(MAC_LEN));
        EXPECT_EQ(be16_to_cpu(h->payload_len), calls.seg_payload);
        EXPECT_EQ(s->mac_len, MAC_LEN);
    }
    EXPECT_EQ(n, 3);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

// A merged packet whose link header lies 2 bytes into the buffer (the IPv6
// header aligned) has its head grown for the jumbo header rather than
// written in front of it.
TEST_F(Offload, JumboHeaderWithoutHeadroomGrowsTheHead)
{
    take_tcp_slot();
    constexpr unsigned total = 70000;
    const bytes b = ipv6_packet(IPPROTO_TCP, payload(total - 40));
    sk_buff* skb = gro_skb(b, false, MAC_LEN + 2);
    ASSERT_EQ(skb_mac_header(skb), skb->head + 2);
    skb_set_transport_header(skb, 40);
    {
        rcu_read_guard g;
        ASSERT_EQ(ipv6_gro_complete(skb, 0), 0);
    }
    ASSERT_EQ(skb->len, total + 8);
    EXPECT_GE(skb_mac_header(skb), skb->head);
    EXPECT_EQ(skb_network_header(skb) - skb_mac_header(skb), int(MAC_LEN));
    EXPECT_EQ(bytes(skb_mac_header(skb), skb_mac_header(skb) + MAC_LEN), bytes(MAC_LEN, 0xaa));
    const u8* nh = skb_network_header(skb);
    EXPECT_EQ(nh[6], NEXTHDR_HOP);
    EXPECT_EQ(get_unaligned_be32(nh + 44), total - 40 + 8);
    EXPECT_EQ(std::memcmp(nh + 48, b.data() + 40, total - 40), 0);
    kfree_skb(skb);
}

// The jumbo header goes in right behind the fixed header: extension headers
// between it and the transport stay whole, and segmenting the packet again
// takes the jumbo header out in front of them.
TEST_F(Offload, JumboHeaderInFrontOfExtensionHeaders)
{
    take_tcp_slot();
    constexpr unsigned total = 90000;
    const bytes ext = cat(dstopts(NEXTHDR_DEST, 0x11), dstopts(IPPROTO_TCP, 0x22));
    const bytes b = ipv6_packet(NEXTHDR_DEST, cat(ext, payload(total - 40 - 16)));
    sk_buff* skb = gro_skb(b, false);
    skb_set_transport_header(skb, 56);  // where receive left it
    {
        rcu_read_guard g;
        ASSERT_EQ(ipv6_gro_complete(skb, 0), 0);
    }
    ASSERT_EQ(skb->len, total + 8);
    const u8* nh = skb_network_header(skb);
    EXPECT_EQ(nh[6], NEXTHDR_HOP);
    const bytes jumbo = {NEXTHDR_DEST, 0, 0xC2, 4};
    EXPECT_EQ(bytes(nh + 40, nh + 44), jumbo);
    EXPECT_EQ(get_unaligned_be32(nh + 44), total - 40 + 8);
    EXPECT_EQ(bytes(nh + 48, nh + 64), ext);
    EXPECT_EQ(std::memcmp(nh + 64, b.data() + 56, total - 56), 0);
    EXPECT_EQ(bytes(skb_mac_header(skb), skb_mac_header(skb) + MAC_LEN), bytes(MAC_LEN, 0xaa));
    EXPECT_EQ(calls.complete_offset, 64);

    skb->mac_len = MAC_LEN;
    skb_shinfo(skb)->gso_size = 1000;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
    sk_buff* segs;
    {
        rcu_read_guard g;
        segs = ipv6_gso_segment(skb, 0);
    }
    EXPECT_EQ(segs, nullptr);
    EXPECT_EQ(calls.segment_nexthdr, NEXTHDR_DEST);
    EXPECT_EQ(calls.segment_transport_offset, 56u);
    nh = skb_network_header(skb);
    EXPECT_EQ(bytes(nh + 40, nh + 56), ext);
    EXPECT_EQ(bytes(skb_mac_header(skb), skb_mac_header(skb) + MAC_LEN), bytes(MAC_LEN, 0xaa));
    kfree_skb(skb);
}

TEST_F(Offload, SegmentationRefusals)
{
    rcu_read_guard g;
    struct Case {
        const char* name;
        bytes packet;
        u32 gso_type;
        sk_buff* (*fn)(sk_buff*, netdev_features_t);
        int err;
    };
    const bytes ok = ipv6_packet(TEST_PROTO, payload(64));
    const Case cases[] = {
        {"fixed header cut", bytes(ok.begin(), ok.begin() + 30), SKB_GSO_TCPV6, ipv6_gso_segment, -EINVAL},
        {"no transport offload", ipv6_packet(254, payload(8)), SKB_GSO_TCPV6, ipv6_gso_segment, -EPROTONOSUPPORT},
        {"sit without its type", ok, SKB_GSO_TCPV6, sit_gso_segment, -EINVAL},
        {"ip6ip6 without its type", ok, SKB_GSO_IPXIP4, ip6ip6_gso_segment, -EINVAL},
        {"ip4ip6 without its type", ok, SKB_GSO_IPXIP4, ip4ip6_gso_segment, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = gro_skb(c.packet, true);
        owned.push_back(skb);
        skb_shinfo(skb)->gso_size = 100;
        skb_shinfo(skb)->gso_type = c.gso_type;
        sk_buff* segs = c.fn(skb, 0);
        ASSERT_TRUE(IS_ERR(segs));
        EXPECT_EQ(PTR_ERR(segs), c.err);
    }
    // The transport cuts nothing: the network header is where it was.
    calls = {};
    sk_buff* skb = gro_skb(ipv6_packet(60, cat(dstopts(TEST_PROTO), payload(64))), true);
    owned.push_back(skb);
    skb_shinfo(skb)->gso_type = SKB_GSO_IPXIP6;
    EXPECT_EQ(ip6ip6_gso_segment(skb, 0), nullptr);
    EXPECT_EQ(calls.gso_segment, 1);
    EXPECT_EQ(calls.segment_transport_offset, 48u);
    EXPECT_EQ(skb_network_header(skb) - skb_mac_header(skb), int(MAC_LEN));
}

TEST_F(Offload, BootRegistersTheRecords)
{
    rcu_read_guard g;
    ASSERT_NE(inet6_offloads[41], nullptr);
    EXPECT_EQ(inet6_offloads[41]->callbacks.gro_receive, sit_ip6ip6_gro_receive);
    EXPECT_EQ(inet6_offloads[41]->callbacks.gro_complete, ip6ip6_gro_complete);
    ASSERT_NE(inet6_offloads[4], nullptr);
    EXPECT_EQ(inet6_offloads[4]->callbacks.gso_segment, ip4ip6_gso_segment);
    ASSERT_NE(inet_offloads[41], nullptr);
    EXPECT_EQ(inet_offloads[41]->callbacks.gso_segment, sit_gso_segment);
    for (unsigned slot : {43u, 60u}) {
        ASSERT_NE(inet6_offloads[slot], nullptr) << slot;
        EXPECT_EQ(inet6_offloads[slot]->flags, INET6_PROTO_GSO_EXTHDR);
    }
    EXPECT_NE(inet6_offloads[IPPROTO_TCP], nullptr);
}

}  // namespace
