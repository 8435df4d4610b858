// TCP receive aggregation through a test NIC's receive path: runs of
// scapy-built segments of one flow go in, and a packet tap records what
// the device core hands up: which segments were merged, what the merged
// header says (PSH and FIN carried over, the pseudo-header sum of a
// partial checksum), and which differences end a flow. Forwarded flows
// aggregate as lists of up to 64 packets, which segmentation cuts back
// into the original packets, rewritten to the first one's addresses when
// the aggregate was.
#include <algorithm>
#include <cstring>

#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/inet.h>
#include <orvek/interrupt.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "../../testnic/test_nic.h"
#include "support/kernel_log.h"
#include "offload_support.h"
#include "tcp_internal.h"

namespace offtest {
namespace {

// What the core handed up: the packet from its IPv4 header on and its
// offload state.
struct delivered {
    bytes data;
    u16 gso_size = 0, gso_segs = 0;
    u32 gso_type = 0;
    u8 ip_summed = 0;
    unsigned csum_start_off = 0;  // from the IPv4 header
    unsigned list_len = 0;        // packets on its frag list
    sk_buff* kept = nullptr;      // a reference, when asked for
    u32 seq() const { return be32_at(data, 24); }
    u8 flags() const { return data[33]; }
    size_t payload() const { return data.size() - 52; }
};

std::vector<delivered>& taken()
{
    static std::vector<delivered> v;
    return v;
}
bool keep_buffers = false;

int tap(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    delivered d;
    d.data.resize(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, d.data.data(), int(skb->len)), 0);
    d.gso_size = skb_shinfo(skb)->gso_size;
    d.gso_segs = skb_shinfo(skb)->gso_segs;
    d.gso_type = skb_shinfo(skb)->gso_type;
    d.ip_summed = skb->ip_summed;
    d.csum_start_off = unsigned(skb->csum_start - skb->network_header);
    for (sk_buff* l = skb_shinfo(skb)->frag_list; l; l = l->next)
        d.list_len++;
    if (keep_buffers)
        d.kept = skb;
    else
        kfree_skb(skb);
    taken().push_back(d);
    return 0;
}

class TcpGro : public ::testing::Test {
protected:
    net_device* dev = nullptr;
    packet_type pt{};

    void SetUp() override
    {
        test_nic::options o;
        o.data = true;
        // One poll takes every frame of a run: flows end by their own
        // rules, not by the end of a poll.
        o.data_opts.weight = 128;
        dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        dev->header_ops = &eth_header_ops;
        std::memcpy(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6);
        const u8 mac[6] = {0x02, 0, 0, 0, 2, 2};
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
        pt.type = cpu_to_be16(ETH_P_ALL);
        pt.dev = dev;
        pt.func = tap;
        dev_add_pack(&pt);
        taken().clear();
        keep_buffers = false;
    }
    void TearDown() override
    {
        dev_remove_pack(&pt);
        for (delivered& d : taken())
            if (d.kept)
                kfree_skb(d.kept);
        taken().clear();
        unregister_netdev(dev);
        free_netdev(dev);
    }
    // Frames name.1 .. name.n arrive in one burst: the receive softirq
    // polls them together. With layout frag0 each frame's IPv4 and TCP
    // headers lie in a page fragment, not in the buffer's head.
    void arrive(const std::string& name, int n, test_nic::layout how = test_nic::layout::linear)
    {
        local_bh_disable();
        for (int i = 1; i <= n; i++)
            EXPECT_TRUE(test_nic::receive(dev, 0, frame(name + "." + std::to_string(i)), how));
        local_bh_enable();
        test_nic::run_pending();
    }
};

// One packet handed up: the first segment's sequence number (from 1), the
// segments merged into it and the flags of its header of note.
struct out_packet {
    u32 seq;
    u16 segs;
    size_t payload;
    u8 flags;  // PSH, FIN, CWR
};

struct run_case {
    const char* name;
    int frames;
    std::vector<out_packet> out;  // in sequence order
};

// The suspect-merging warning is printed once, for a segment at or past its
// device's MTU; one below it is the peer's doing and uses nothing up.
TEST_F(TcpGro, TheSuspectMergeWarningWaitsForASegmentPastTheMtu)
{
    const std::string text = std::string("TCP: ") + dev->name + ": Driver has suspect GRO implementation";
    auto count = [&] {
        std::string log = test_support::kernel_log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    };
    struct sock sk {};
    sk.sk_net = dev_net(dev);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb->iif = dev->ifindex;
    size_t before = count();
    tcp_gro_dev_warn(&sk, skb, dev->mtu - 1);
    EXPECT_EQ(count(), before);
    tcp_gro_dev_warn(&sk, skb, dev->mtu);
    EXPECT_EQ(count(), before + 1);
    tcp_gro_dev_warn(&sk, skb, dev->mtu + 100);
    EXPECT_EQ(count(), before + 1) << "once per boot";
    kfree_skb(skb);
}

TEST_F(TcpGro, RunsOfSegmentsMergeUntilSomethingDiffers)
{
    // No local socket takes the flow: without list aggregation (on by
    // default) the segments merge into one buffer.
    dev->features &= ~NETIF_F_GRO_FRAGLIST;
    const u8 A = 0;
    const run_case cases[] = {
        {"full", 3, {{1, 3, 3000, A}}},
        // PSH joins, then ends the flow.
        {"psh", 4, {{1, 3, 3000, TCPHDR_PSH}, {3001, 1, 1000, A}}},
        // Another timestamp value: the option words differ.
        {"tsval", 2, {{1, 1, 1000, A}, {1001, 1, 1000, A}}},
        // A shorter segment joins and ends the flow; a longer one does not.
        {"short", 3, {{1, 2, 1400, A}, {1401, 1, 1000, A}}},
        {"long", 2, {{1, 1, 1000, A}, {1001, 1, 1200, A}}},
        {"gap", 2, {{1, 1, 1000, A}, {1002, 1, 1000, A}}},
        {"ack", 2, {{1, 1, 1000, A}, {1001, 1, 1000, A}}},
        {"cwr", 2, {{1, 1, 1000, A}, {1001, 1, 1000, TCPHDR_CWR}}},
        {"fin", 2, {{1, 2, 2000, TCPHDR_FIN}}},
        {"win", 2, {{1, 1, 1000, A}, {1001, 1, 1000, A}}},
        {"badsum", 3, {{1, 1, 1000, A}, {1001, 1, 1000, A}, {2001, 1, 1000, A}}},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        taken().clear();
        arrive(c.name, c.frames);
        std::vector<delivered> got = taken();
        std::sort(got.begin(), got.end(), [](const delivered& a, const delivered& b) { return a.seq() < b.seq(); });
        ASSERT_EQ(got.size(), c.out.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            const delivered& d = got[i];
            const out_packet& w = c.out[i];
            EXPECT_EQ(d.seq(), w.seq);
            EXPECT_EQ(d.payload(), w.payload);
            EXPECT_EQ(be16_at(d.data, 2), d.data.size());  // the IPv4 length covers the whole
            EXPECT_TRUE(ip_sum_ok(d.data));
            EXPECT_EQ(d.flags() & (TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR), w.flags);
            EXPECT_EQ(d.flags() & TCPHDR_ACK, TCPHDR_ACK);
            if (w.segs > 1) {
                // Completed as a segmentation-offload buffer: segment size
                // and count, the checksum left partial with the pseudo-
                // header sum in place.
                EXPECT_EQ(d.gso_size, 1000);
                EXPECT_EQ(d.gso_segs, w.segs);
                EXPECT_EQ(d.gso_type, SKB_GSO_TCPV4);
                EXPECT_EQ(d.ip_summed, CHECKSUM_PARTIAL);
                EXPECT_EQ(d.csum_start_off, 20u);
                bytes pseudo = {d.data[12], d.data[13], d.data[14], d.data[15], d.data[16], d.data[17],
                                d.data[18], d.data[19], 0, IPPROTO_TCP, u8((d.data.size() - 20) >> 8),
                                u8(d.data.size() - 20)};
                EXPECT_EQ(be16_at(d.data, 36), ones_sum(pseudo, 0, pseudo.size()));
            } else {
                EXPECT_EQ(d.gso_size, 0);
                // Good sums were checked on the way; the bad one was not
                // taken as good.
                bool bad = std::string(c.name) == "badsum" && w.seq == 1001;
                EXPECT_EQ(tcp_sum_ok(d.data), !bad);
                EXPECT_EQ(d.ip_summed, bad ? CHECKSUM_NONE : CHECKSUM_UNNECESSARY);
            }
        }
        // The merged payload is the segments' bytes in order.
        for (const delivered& d : got)
            for (size_t k = 0; k < d.payload(); k++)
                ASSERT_EQ(d.data[52 + k], u8((d.seq() + k) % 251)) << k;
    }
}

// A segment with a checksum state of its own, offered to the IPv4 TCP
// receive step as the IPv4 level leaves it: data at the IPv4 header, the
// aggregation offset at the TCP header, nothing held.
struct csum_case {
    const char* frame;
    u8 ip_summed;
    int csum_start;  // from the TCP header, for a partial checksum
    bool flush;      // the segment's checksum was checked and failed
    u8 ip_summed_after;
};

TEST_F(TcpGro, OnlyAPartialChecksumFromTheTcpHeaderOnSkipsValidation)
{
    dev->features &= ~NETIF_F_GRO_FRAGLIST;
    const csum_case cases[] = {
        {"full.1", CHECKSUM_NONE, 0, false, CHECKSUM_UNNECESSARY},
        {"badsum.2", CHECKSUM_NONE, 0, true, CHECKSUM_NONE},
        // Partial from an earlier header: this header's sum is complete
        // and is checked.
        {"full.1", CHECKSUM_PARTIAL, -20, false, CHECKSUM_PARTIAL},
        {"badsum.2", CHECKSUM_PARTIAL, -20, true, CHECKSUM_PARTIAL},
        // Partial at the TCP header or behind it: the sum is still to be
        // filled in, so it is not checked.
        {"badsum.2", CHECKSUM_PARTIAL, 0, false, CHECKSUM_PARTIAL},
        {"badsum.2", CHECKSUM_PARTIAL, 20, false, CHECKSUM_PARTIAL},
    };
    for (const csum_case& c : cases) {
        SCOPED_TRACE(std::string(c.frame) + " " + std::to_string(c.ip_summed) + " " + std::to_string(c.csum_start));
        const bytes& f = frame(c.frame);
        ASSERT_GT(f.size(), 14u + 52);
        sk_buff* skb = alloc_skb(unsigned(f.size()), GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        std::memcpy(skb_put(skb, unsigned(f.size() - 14)), f.data() + 14, f.size() - 14);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 20);
        skb->ip_summed = c.ip_summed;
        if (c.ip_summed == CHECKSUM_PARTIAL) {
            skb->csum_start = u16(skb_headroom(skb) + unsigned(20 + c.csum_start));
            skb->csum_offset = 16;
        }
        std::memset(skb->cb, 0, sizeof(skb->cb));
        NAPI_GRO_CB(skb)->data_offset = 20;
        NAPI_GRO_CB(skb)->count = 1;
        LIST_HEAD(held);
        EXPECT_EQ(tcp4_gro_receive(&held, skb), nullptr);
        EXPECT_EQ(NAPI_GRO_CB(skb)->flush != 0, c.flush);
        EXPECT_EQ(skb->ip_summed, c.ip_summed_after);
        kfree_skb(skb);
    }
}

class TcpGroList : public TcpGro, public ::testing::WithParamInterface<test_nic::layout> {};

// Whether the headers arrive in the buffer's head or in a page fragment,
// every packet of the list carries its own headers where segmentation
// reads them back.
TEST_P(TcpGroList, ForwardedFlowsAggregateAsListsOf64AndCutBack)
{
    ASSERT_TRUE(dev->features & NETIF_F_GRO_FRAGLIST);
    keep_buffers = true;
    arrive("flist", 66, GetParam());
    std::vector<delivered>& got = taken();
    ASSERT_EQ(got.size(), 2u);
    std::sort(got.begin(), got.end(), [](const delivered& a, const delivered& b) { return a.seq() < b.seq(); });
    EXPECT_EQ(got[0].gso_segs, 64);
    EXPECT_EQ(got[0].list_len, 63u);
    EXPECT_EQ(got[0].gso_type, SKB_GSO_FRAGLIST | SKB_GSO_TCPV4);
    EXPECT_EQ(got[0].ip_summed, CHECKSUM_UNNECESSARY);
    EXPECT_EQ(got[1].seq(), 64u * 1000 + 1);
    EXPECT_EQ(got[1].gso_segs, 2);
    EXPECT_EQ(got[1].list_len, 1u);

    // The aggregate's first packet is rewritten (as address translation
    // would, sums kept right); cutting it back gives every packet the new
    // source with good sums.
    sk_buff* skb = got[0].kept;
    got[0].kept = nullptr;
    ASSERT_NE(skb, nullptr);
    ASSERT_FALSE(skb_shared(skb));
    iphdr* iph = ip_hdr(skb);
    tcphdr* th = tcp_hdr(skb);
    const be32 nat = cpu_to_be32(0x0A090909);  // 10.9.9.9
    inet_proto_csum_replace4(&th->check, skb, iph->saddr, nat, true);
    csum_replace4(&iph->check, iph->saddr, nat);
    iph->saddr = nat;
    skb_reset_mac_header(skb);
    sk_buff* segs = __skb_gso_segment(skb, NETIF_F_SG, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<bytes> wire;
    for (sk_buff* s = segs; s; s = s->next) {
        int off = skb_network_offset(s);
        bytes b(s->len - unsigned(off));
        EXPECT_EQ(skb_copy_bits(s, off, b.data(), int(b.size())), 0);
        wire.push_back(std::move(b));
    }
    ASSERT_EQ(wire.size(), 64u);
    for (size_t i = 0; i < wire.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(be32_at(wire[i], 12), 0x0A090909u);
        EXPECT_EQ(be32_at(wire[i], 24), 1 + 1000 * i);
        EXPECT_EQ(wire[i].size(), 52u + 1000);
    }
    auto rows = analyse(wire, {"ip.checksum.status", "tcp.checksum.status", "tcp.seq_raw", "_ws.malformed"});
    ASSERT_EQ(rows.size(), wire.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][0], "1");
        EXPECT_EQ(rows[i][1], "1");
        EXPECT_EQ(rows[i][2], std::to_string(1 + 1000 * i));
        EXPECT_EQ(rows[i][3], "");
    }
    while (segs) {
        sk_buff* next = segs->next;
        segs->next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
    kfree_skb(skb);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TcpGroList, ::testing::Values(test_nic::layout::linear, test_nic::layout::frag0));

}  // namespace
}  // namespace offtest
