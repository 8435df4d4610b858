// TCP-over-IPv6 segmentation: scapy-built large datagrams cut into
// MSS-sized segments with their sequence numbers, flags and sums the
// analyser finds good; the buffers refused; and frag-list aggregates of a
// forwarded flow cut back into their packets, each given the first
// packet's rewritten addresses and ports with good sums.
#include <cstring>
#include <map>

#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/tcp6.h>

#include "support/hex_frames.h"
#include "support/tshark.h"
#include "frames_support.h"
#include "tcp6_support.h"

namespace tcp6test {
namespace {

constexpr unsigned ETH = 14;  // the inputs' link header size
constexpr u32 FIRST_SEQ = 1000;

// A large buffer as the IPv6 layer hands it to TCP's segmentation: data
// at the TCP header, the checksum partial (the pseudo-header sum in
// place) or not computed at all.
sk_buff* large_buffer(const bytes& d, u16 mss, bool partial, u32 gso_type = SKB_GSO_TCPV6)
{
    sk_buff* skb = alloc_skb(unsigned(d.size()) + 128, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(d.size())), d.data(), d.size());
    skb->protocol = cpu_to_be16(0x86dd) /* IPv6 */;
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, int(IP6));
    skb_shinfo(skb)->gso_size = mss;
    skb_shinfo(skb)->gso_type = gso_type;
    tcphdr* th = tcp_hdr(skb);
    const ipv6hdr* iph = ipv6_hdr(skb);
    if (partial) {
        th->check =
            cpu_to_be16(csum_fold16(csum_ipv6_nofold(&iph->saddr, &iph->daddr, u32(d.size() - IP6), IPPROTO_TCP, 0)));
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(tcphdr, check);
    } else {
        th->check = be16{};
        skb->ip_summed = CHECKSUM_NONE;
    }
    skb_pull(skb, IP6);
    return skb;
}

// The segments as they would leave: the payload length the IPv6 layer
// sets on each, checksums left to the device completed, each read from its
// IPv6 header on.
std::vector<bytes> wire_of(sk_buff* segs)
{
    std::vector<bytes> out;
    for (sk_buff* s = segs; s; s = s->next) {
        int off = skb_network_offset(s);
        ipv6_hdr(s)->payload_len = cpu_to_be16(u16(s->len - unsigned(off) - IP6));
        if (s->ip_summed == CHECKSUM_PARTIAL) {
            EXPECT_EQ(skb_checksum_help(s), 0);
        }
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

std::vector<std::vector<std::string>> analyse(const std::vector<bytes>& datagrams,
                                              const std::vector<std::string>& fields)
{
    std::vector<testsupport::frame_bytes> frames(datagrams.begin(), datagrams.end());
    return testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames,
                                      {"tcp.check_checksum:TRUE", "tcp.relative_sequence_numbers:FALSE"}, fields);
}

struct cut_case {
    const char* name;
    u16 mss;
    netdev_features_t features;
    bool partial;
};

TEST(Tcp6Gso, LargeBuffersAreCutIntoWireSegments)
{
    const bytes& big = frame("big3000");
    ASSERT_EQ(big.size(), IP6 + TCP_HDR + 3000);
    const cut_case cases[] = {
        {"software sums", 1448, 0, true},
        {"sums left to the device", 1448, NETIF_F_SG | NETIF_F_HW_CSUM, true},
        {"no sum prepared", 1448, 0, false},
        {"even cut", 1000, 0, true},
        {"small segments, device sums", 512, NETIF_F_SG | NETIF_F_HW_CSUM, false},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = large_buffer(big, c.mss, c.partial);
        ASSERT_NE(skb, nullptr);
        sk_buff* segs = tcp6_gso_segment(skb, c.features);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        std::vector<bytes> wire = wire_of(segs);
        const size_t n = (3000 + c.mss - 1) / c.mss;
        ASSERT_EQ(wire.size(), n);
        std::vector<bytes> payloads;
        for (size_t i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            const bytes& d = wire[i];
            const size_t len = i + 1 < n ? c.mss : 3000 - (n - 1) * c.mss;
            ASSERT_EQ(d.size(), IP6 + TCP_HDR + len);
            EXPECT_EQ(be32_at(d, IP6 + 4), FIRST_SEQ + i * c.mss);
            u8 flags = d[IP6 + 13];
            // CWR on the first only; PSH and FIN on the last only.
            EXPECT_EQ(bool(flags & TCPHDR_CWR), i == 0);
            EXPECT_EQ(bool(flags & TCPHDR_PSH), i + 1 == n);
            EXPECT_EQ(bool(flags & TCPHDR_FIN), i + 1 == n);
            for (size_t k = 0; k < len; k++)
                ASSERT_EQ(d[IP6 + TCP_HDR + k], u8((i * c.mss + k) % 251)) << k;
        }
        auto rows = analyse(wire, {"tcp.checksum.status", "tcp.seq_raw", "tcp.len", "_ws.malformed"});
        ASSERT_EQ(rows.size(), n);
        for (size_t i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i][0], "1");
            EXPECT_EQ(rows[i][1], std::to_string(FIRST_SEQ + i * c.mss));
            EXPECT_EQ(rows[i][3], "");
        }
        free_list(segs);
        kfree_skb(skb);
    }
}

TEST(Tcp6Gso, BuffersThatCannotBeCutAreRefused)
{
    struct refuse_case {
        const char* name;
        const char* frame;
        u32 gso_type;
    };
    const refuse_case cases[] = {
        {"not TCP over IPv6", "big3000", SKB_GSO_TCPV4},
        {"a data offset below the header", "doff4", SKB_GSO_TCPV6},
    };
    for (const refuse_case& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = large_buffer(frame(c.frame), 1448, true, c.gso_type);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(tcp6_gso_segment(skb, 0), ERR_PTR<sk_buff>(-EINVAL));
        kfree_skb(skb);
    }
}

// The frag-list aggregate GRO makes of flist.1..n on a forwarding path:
// the first packet's buffer at its TCP header, each later whole packet
// chained with its data at its payload (its headers pulled as merging does).
sk_buff* flist_aggregate(int n, bool dodgy)
{
    auto packet = [](const bytes& f, unsigned pull) {
        sk_buff* s = alloc_skb(unsigned(f.size()) + 128, GFP_KERNEL);
        EXPECT_NE(s, nullptr);
        skb_reserve(s, 64 + 2);  // the network header aligned, as a NIC's receive leaves it
        std::memcpy(skb_put(s, unsigned(f.size())), f.data(), f.size());
        s->protocol = cpu_to_be16(0x86dd) /* IPv6 */;
        skb_reset_mac_header(s);
        skb_set_network_header(s, int(ETH));
        skb_set_transport_header(s, int(ETH + IP6));
        s->ip_summed = CHECKSUM_UNNECESSARY;
        skb_pull(s, pull);
        return s;
    };
    sk_buff* head = packet(frame("flist.1"), ETH + IP6);
    sk_buff** link = &skb_shinfo(head)->frag_list;
    for (int i = 2; i <= n; i++) {
        sk_buff* m = packet(frame("flist." + std::to_string(i)), ETH + IP6 + TCP_HDR);
        *link = m;
        link = &m->next;
        head->len += m->len;
        head->data_len += m->len;
        head->truesize += m->truesize;
    }
    skb_shinfo(head)->gso_size = 1000;
    skb_shinfo(head)->gso_segs = u16(n);
    skb_shinfo(head)->gso_type = SKB_GSO_FRAGLIST | SKB_GSO_TCPV6 | (dodgy ? SKB_GSO_DODGY : 0);
    return head;
}

TEST(Tcp6Gso, FragListAggregatesAreCutBackAlongTheList)
{
    struct flist_case {
        const char* name;
        bool rewrite;  // the first packet's source and port changed on the way
    };
    const flist_case cases[] = {{"as received", false}, {"rewritten first packet", true}};
    const in6_addr orig = a6("2001:db8:9::1"), nat = a6("2001:db8:77::5");
    for (const flist_case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int N = 5;
        sk_buff* skb = flist_aggregate(N, false);
        if (c.rewrite) {
            ipv6hdr* iph = ipv6_hdr(skb);
            tcphdr* th = tcp_hdr(skb);
            inet_proto_csum_replace16(&th->check, skb, iph->saddr.s6_addr32, nat.s6_addr32, true);
            inet_proto_csum_replace2(&th->check, skb, th->source, port(5555), false);
            iph->saddr = nat;
            th->source = port(5555);
        }
        sk_buff* segs = tcp6_gso_segment(skb, NETIF_F_SG);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        std::vector<bytes> wire = wire_of(segs);
        ASSERT_EQ(wire.size(), size_t(N));
        const in6_addr& want_src = c.rewrite ? nat : orig;
        for (size_t i = 0; i < wire.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(std::memcmp(&wire[i][8], want_src.s6_addr, 16), 0);
            EXPECT_EQ(be16_at(wire[i], IP6), c.rewrite ? 5555 : 5000);
            EXPECT_EQ(be32_at(wire[i], IP6 + 4), 1 + 1000 * i);
            EXPECT_EQ(wire[i].size(), IP6 + TCP_HDR + 1000);
        }
        auto rows = analyse(wire, {"tcp.checksum.status", "tcp.srcport", "_ws.malformed"});
        ASSERT_EQ(rows.size(), wire.size());
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i][0], "1");
            EXPECT_EQ(rows[i][2], "");
        }
        free_list(segs);
        kfree_skb(skb);
    }
}

TEST(Tcp6Gso, AnUntrustedFragListIsCutByTheOrdinaryPath)
{
    constexpr int N = 3;
    sk_buff* skb = flist_aggregate(N, true);
    sk_buff* segs = tcp6_gso_segment(skb, NETIF_F_SG);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<bytes> wire = wire_of(segs);
    // Cut by size from the stream, not along the list: the sums are made
    // anew, and the segments carry the same bytes.
    ASSERT_EQ(wire.size(), size_t(N));
    auto rows = analyse(wire, {"tcp.checksum.status", "tcp.seq_raw", "tcp.len"});
    ASSERT_EQ(rows.size(), wire.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][0], "1");
        EXPECT_EQ(rows[i][1], std::to_string(1 + 1000 * i));
        EXPECT_EQ(rows[i][2], "1000");
    }
    free_list(segs);
    kfree_skb(skb);
}

}  // namespace
}  // namespace tcp6test
