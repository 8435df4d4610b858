// TCP segmentation through the IPv4 segmentation path: scapy-built large
// datagrams cut into MSS-sized segments with their sequence numbers, FIN,
// PSH and CWR where they belong, and sums the analyser finds good; the
// buffers refused; a device that segments itself; the small-queue charge
// moved to the segments; and a timestamp request on the segment holding
// its byte.
#include <cstdio>
#include <cstring>

#include <orvek/err.h>
#include <orvek/errqueue.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>

#include "net/ipv4/tcp_bare_sock.h"
#include "offload_support.h"

namespace offtest {
namespace {

constexpr unsigned IP_HDR = 20, TCP_HDR = 32;  // the inputs' header sizes
constexpr u32 FIRST_SEQ = 1000;

// A large buffer as TCP hands it to the IPv4 layer: the datagram d, the
// header set for segments of mss, its checksum partial (the pseudo-header
// sum in place) or not computed at all.
sk_buff* large_buffer(const bytes& d, u16 mss, bool partial)
{
    sk_buff* skb = alloc_skb(unsigned(d.size()) + 128, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(d.size())), d.data(), d.size());
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, int(IP_HDR));
    skb_shinfo(skb)->gso_size = mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    tcphdr* th = tcp_hdr(skb);
    if (partial) {
        const iphdr* iph = ip_hdr(skb);
        th->check = cpu_to_be16(
            csum_fold16(csum_tcpudp_nofold(iph->saddr, iph->daddr, u32(d.size() - IP_HDR), IPPROTO_TCP, 0)));
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(tcphdr, check);
    } else {
        th->check = be16{};
        skb->ip_summed = CHECKSUM_NONE;
    }
    return skb;
}

// The segments as they would leave: checksums left to the device are
// completed, and each is read from its IPv4 header on.
std::vector<bytes> wire_of(sk_buff* segs)
{
    std::vector<bytes> out;
    for (sk_buff* s = segs; s; s = s->next) {
        if (s->ip_summed == CHECKSUM_PARTIAL) {
            EXPECT_EQ(skb_checksum_help(s), 0);
        }
        int off = skb_network_offset(s);
        bytes b(s->len - unsigned(off));
        EXPECT_EQ(skb_copy_bits(s, off, b.data(), int(b.size())), 0);
        out.push_back(std::move(b));
    }
    return out;
}

void free_list(sk_buff* segs)
{
    while (segs) {
        sk_buff* next = segs->next;
        segs->next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
}

struct cut_case {
    const char* name;
    u16 mss;
    netdev_features_t features;
    bool partial;
};

TEST(TcpGso, LargeBuffersAreCutIntoWireSegments)
{
    const bytes& big = frame("big3000");
    ASSERT_EQ(big.size(), IP_HDR + TCP_HDR + 3000);
    const cut_case cases[] = {
        {"software sums", 1448, 0, true},
        {"sums left to the device", 1448, NETIF_F_SG | NETIF_F_HW_CSUM, true},
        {"no sum prepared", 1448, 0, false},
        {"even cut", 1000, 0, true},
        {"small segments", 512, NETIF_F_SG | NETIF_F_HW_CSUM, true},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = large_buffer(big, c.mss, c.partial);
        ASSERT_NE(skb, nullptr);
        sk_buff* segs = __skb_gso_segment(skb, c.features, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        std::vector<bytes> wire = wire_of(segs);
        const size_t n = (3000 + c.mss - 1) / c.mss;
        ASSERT_EQ(wire.size(), n);
        bytes payload;
        std::vector<testsupport::frame_bytes> frames;
        for (size_t i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            const bytes& d = wire[i];
            const size_t len = i + 1 < n ? c.mss : 3000 - (n - 1) * c.mss;
            ASSERT_EQ(d.size(), IP_HDR + TCP_HDR + len);
            EXPECT_EQ(be16_at(d, 2), d.size());
            EXPECT_EQ(be16_at(d, 4), 100 + i);  // identification steps
            EXPECT_EQ(be32_at(d, IP_HDR + 4), FIRST_SEQ + i * c.mss);
            EXPECT_EQ(be32_at(d, IP_HDR + 8), 7000u);
            const u8 flags = d[IP_HDR + 13];
            const bool last = i + 1 == n;
            EXPECT_EQ(flags & TCPHDR_ACK, TCPHDR_ACK);
            EXPECT_EQ(!!(flags & TCPHDR_FIN), last);
            EXPECT_EQ(!!(flags & TCPHDR_PSH), last);
            EXPECT_EQ(!!(flags & TCPHDR_CWR), i == 0);
            // The options go with every segment.
            EXPECT_EQ(std::memcmp(&d[IP_HDR + 20], &big[IP_HDR + 20], TCP_HDR - 20), 0);
            EXPECT_TRUE(ip_sum_ok(d));
            EXPECT_TRUE(tcp_sum_ok(d));
            payload.insert(payload.end(), d.begin() + IP_HDR + TCP_HDR, d.end());
        }
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), big.begin() + IP_HDR + TCP_HDR));
        // The analyser's reading: every sum good, nothing malformed.
        auto rows = analyse(wire, {"tcp.seq_raw", "tcp.len", "tcp.flags", "ip.checksum.status",
                                   "tcp.checksum.status", "_ws.malformed"});
        ASSERT_EQ(rows.size(), n);
        for (size_t i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i][0], std::to_string(FIRST_SEQ + i * c.mss));
            EXPECT_EQ(rows[i][1], std::to_string(wire[i].size() - IP_HDR - TCP_HDR));
            char flags[8];
            std::snprintf(flags, sizeof flags, "0x%04x", wire[i][IP_HDR + 13]);
            EXPECT_EQ(rows[i][2], flags);
            EXPECT_EQ(rows[i][3], "1");
            EXPECT_EQ(rows[i][4], "1");
            EXPECT_EQ(rows[i][5], "");
        }
        free_list(segs);
        kfree_skb(skb);
    }
}

TEST(TcpGso, BuffersThatCannotBeCutAreRefused)
{
    struct {
        const char* name;
        const char* input;
        u16 mss;
        u32 gso_type;
        bool move_csum_start;
    } cases[] = {
        {"payload of one segment", "big1448", 1448, SKB_GSO_TCPV4, false},
        {"data offset 4", "doff4", 1448, SKB_GSO_TCPV4, false},
        {"not TCP over IPv4", "big3000", 1448, SKB_GSO_UDP_L4, false},
        {"checksum starting elsewhere", "big3000", 1448, SKB_GSO_TCPV4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = large_buffer(frame(c.input), c.mss, true);
        ASSERT_NE(skb, nullptr);
        skb_shinfo(skb)->gso_type = c.gso_type;
        if (c.move_csum_start)
            skb->csum_start = u16(skb->csum_start + 4);
        sk_buff* segs = __skb_gso_segment(skb, 0, true);
        EXPECT_EQ(segs, ERR_PTR<sk_buff>(-EINVAL));
        kfree_skb(skb);
    }
}

// A frag-list aggregate whose list ends at its head (a single segment):
// cut along the list, it is that segment, unchanged.
TEST(TcpGso, AFragListOfOneSegmentIsThatSegment)
{
    const bytes& d = frame("big1448");
    sk_buff* skb = large_buffer(d, 1448, false);
    ASSERT_NE(skb, nullptr);
    // As received and aggregated: the segment's own sum, verified.
    std::memcpy(&tcp_hdr(skb)->check, &d[IP_HDR + 16], 2);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_FRAGLIST;
    ASSERT_EQ(skb_shinfo(skb)->frag_list, nullptr);
    sk_buff* segs = __skb_gso_segment(skb, NETIF_F_SG, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    EXPECT_EQ(segs->next, nullptr);
    std::vector<bytes> wire = wire_of(segs);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], d);
    if (segs != skb)
        kfree_skb(skb);
    free_list(segs);
}

TEST(TcpGso, ADeviceThatSegmentsGetsTheBufferWhole)
{
    sk_buff* skb = large_buffer(frame("big3000"), 1448, true);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(__skb_gso_segment(skb, NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM, true), nullptr);
    EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3);
    EXPECT_EQ(skb->next, nullptr);
    kfree_skb(skb);
}

TEST(TcpGso, TheSmallQueueChargeMovesToTheSegments)
{
    struct sock* sk = tcp_bare::new_sock();
    ASSERT_NE(sk, nullptr);
    const unsigned base = refcount_read(&sk->sk_wmem_alloc);
    sk_buff* skb = large_buffer(frame("big3000"), 1448, true);
    ASSERT_NE(skb, nullptr);
    skb->sk = sk;
    skb->destructor = tcp_wfree;
    refcount_add(int(skb->truesize), &sk->sk_wmem_alloc);
    // The timestamp request is for a byte of the second segment.
    skb_shinfo(skb)->tx_flags = SKBTX_SW_TSTAMP;
    skb_shinfo(skb)->ts_key = FIRST_SEQ + 1448 + 10;

    sk_buff* segs = __skb_gso_segment(skb, 0, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    unsigned sum = 0;
    int i = 0;
    for (sk_buff* s = segs; s; s = s->next, i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s->sk, sk);
        EXPECT_EQ(s->destructor, tcp_wfree);
        sum += s->truesize;
        EXPECT_EQ(skb_shinfo(s)->tx_flags & SKBTX_ANY_TSTAMP, i == 1 ? SKBTX_SW_TSTAMP : 0);
        if (i == 1) {
            EXPECT_EQ(skb_shinfo(s)->ts_key, FIRST_SEQ + 1448 + 10);
        }
    }
    EXPECT_EQ(i, 3);
    // The socket is charged for the segments alone; the large buffer no
    // longer returns anything when freed.
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), base + sum);
    EXPECT_NE(skb->destructor, tcp_wfree);
    kfree_skb(skb);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), base + sum);
    free_list(segs);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), base);
    tcp_bare::free_sock(sk);
}

}  // namespace
}  // namespace offtest
