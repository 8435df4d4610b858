// TCP-over-IPv6 receive aggregation through a test NIC's receive path:
// runs of scapy-built segments of one flow go in, and a packet tap records
// what the device core hands up. The IPv6 layer's own merge step is the
// test's: a minimal one for a bare 40-byte header carrying TCP (a flow is
// its addresses; another hop limit ends it), which hands the segment to
// the TCP record as the layer does. A flow with a local established socket
// merges (through the L3 master of a slave device too); a forwarded one
// aggregates as a list, which segmentation cuts back.
#include <algorithm>
#include <cstring>

#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/tcp6.h>

#include "../../testnic/test_nic.h"
#include "support/hex_frames.h"
#include "support/tshark.h"
#include "frames_support.h"
#include "tcp6_support.h"

namespace tcp6test {
namespace {

// ---- The IPv6 merge step the test stands in for ----

sk_buff* test_ipv6_gro_receive(list_head* head, sk_buff* skb)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    auto* iph = static_cast<ipv6hdr*>(skb_gro_header(skb, off + IP6, off));
    if (!iph || (iph->version_prio >> 4) != 6 || iph->nexthdr != IPPROTO_TCP) {
        cb->flush |= 1;
        return nullptr;
    }
    cb->proto = IPPROTO_TCP;
    int flush = be16_to_cpu(iph->payload_len) != skb_gro_len(skb) - IP6;
    for (list_head* l = head->next; l != head; l = l->next) {
        sk_buff* p = list_entry(l, sk_buff, list);
        napi_gro_cb* pcb = NAPI_GRO_CB(p);
        if (!pcb->same_flow)
            continue;
        auto* iph2 = reinterpret_cast<ipv6hdr*>(p->data + off);
        if (!ipv6_addr_equal(&iph->saddr, &iph2->saddr) || !ipv6_addr_equal(&iph->daddr, &iph2->daddr)) {
            pcb->same_flow = 0;
            continue;
        }
        pcb->flush |= u16((iph->hop_limit ^ iph2->hop_limit) | flush);
    }
    skb->network_header = u16(skb->data + off - skb->head);
    skb_gro_pull(skb, IP6);
    skb->transport_header = u16(skb->data + skb_gro_offset(skb) - skb->head);
    sk_buff* pp = tcp6_gro_receive(head, skb);
    cb->flush |= u16(flush);
    return pp;
}

int test_ipv6_gro_complete(sk_buff* skb, int nhoff)
{
    auto* iph = reinterpret_cast<ipv6hdr*>(skb->data + nhoff);
    iph->payload_len = cpu_to_be16(u16(skb->len - unsigned(nhoff) - IP6));
    skb->network_header = u16(skb->data + nhoff - skb->head);
    return tcp6_gro_complete(skb, nhoff + int(IP6));
}

packet_offload test_ipv6_offload = {
    .type = cpu_to_be16(0x86dd),  // IPv6
    .priority = 0,
    .callbacks = {.gso_segment = nullptr, .gro_receive = test_ipv6_gro_receive, .gro_complete = test_ipv6_gro_complete},
    .list = {},
};

// What the core handed up: the packet from its IPv6 header on and its
// offload state.
struct delivered {
    bytes data;
    u16 gso_size = 0, gso_segs = 0;
    u32 gso_type = 0;
    u8 ip_summed = 0;
    unsigned list_len = 0;    // packets on its frag list
    sk_buff* kept = nullptr;  // a reference, when asked for
    u32 seq() const { return be32_at(data, IP6 + 4); }
    u8 flags() const { return data[IP6 + 13]; }
    size_t payload() const { return data.size() - IP6 - TCP_HDR; }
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
    for (sk_buff* l = skb_shinfo(skb)->frag_list; l; l = l->next)
        d.list_len++;
    if (keep_buffers)
        d.kept = skb;
    else
        kfree_skb(skb);
    taken().push_back(d);
    return 0;
}

class Tcp6Gro : public Tcp6Test {
protected:
    net_device* dev = nullptr;
    packet_type pt{};

    void SetUp() override
    {
        Tcp6Test::SetUp();
        dev_add_offload(&test_ipv6_offload);
        test_nic::options o;
        o.data = true;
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
        dev_remove_offload(&test_ipv6_offload);
        synchronize_net();
        Tcp6Test::TearDown();
    }
    void arrive(const std::string& name, int n)
    {
        local_bh_disable();
        for (int i = 1; i <= n; i++)
            EXPECT_TRUE(test_nic::receive(dev, 0, frame(name + "." + std::to_string(i))));
        local_bh_enable();
        test_nic::run_pending();
    }
    std::vector<delivered> sorted()
    {
        std::vector<delivered> got = taken();
        std::sort(got.begin(), got.end(), [](const delivered& a, const delivered& b) { return a.seq() < b.seq(); });
        return got;
    }
};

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

TEST_F(Tcp6Gro, RunsOfSegmentsMergeUntilSomethingDiffers)
{
    dev->features &= ~NETIF_F_GRO_FRAGLIST;
    const run_case cases[] = {
        {"full", 3, {{1, 3, 3000, 0}}},
        {"psh", 4, {{1, 3, 3000, TCPHDR_PSH}, {3001, 1, 1000, 0}}},
        // A bad sum is never merged and goes up as it came.
        {"badsum", 3, {{1, 1, 1000, 0}, {1001, 1, 1000, 0}, {2001, 1, 1000, 0}}},
        {"hlim", 2, {{1, 1, 1000, 0}, {1001, 1, 1000, 0}}},
        // Another timestamp value: the option words differ.
        {"tsval", 2, {{1, 1, 1000, 0}, {1001, 1, 1000, 0}}},
        // A shorter segment joins and ends the flow; a longer one does not.
        {"short", 3, {{1, 2, 1400, 0}, {1401, 1, 1000, 0}}},
        {"long", 2, {{1, 1, 1000, 0}, {1001, 1, 1200, 0}}},
        {"gap", 2, {{1, 1, 1000, 0}, {1002, 1, 1000, 0}}},
        {"ack", 2, {{1, 1, 1000, 0}, {1001, 1, 1000, 0}}},
        {"cwr", 2, {{1, 1, 1000, 0}, {1001, 1, 1000, TCPHDR_CWR}}},
        // FIN joins and ends the flow.
        {"fin", 2, {{1, 2, 2000, TCPHDR_FIN}}},
        {"win", 2, {{1, 1, 1000, 0}, {1001, 1, 1000, 0}}},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        taken().clear();
        arrive(c.name, c.frames);
        std::vector<delivered> got = sorted();
        ASSERT_EQ(got.size(), c.out.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            const delivered& d = got[i];
            const out_packet& w = c.out[i];
            EXPECT_EQ(d.seq(), w.seq);
            EXPECT_EQ(d.payload(), w.payload);
            EXPECT_EQ(be16_at(d.data, 4), d.data.size() - IP6);
            EXPECT_EQ(d.flags() & (TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR), w.flags);
            if (w.segs > 1) {
                EXPECT_EQ(d.gso_size, 1000);
                EXPECT_EQ(d.gso_segs, w.segs);
                EXPECT_EQ(d.gso_type, SKB_GSO_TCPV6);
                EXPECT_EQ(d.ip_summed, CHECKSUM_PARTIAL);
                // The pseudo-header sum of the whole in the checksum field.
                u32 sum = IPPROTO_TCP + u32(d.data.size() - IP6);
                for (size_t k = 8; k < 40; k += 2)
                    sum += be16_at(d.data, k);
                while (sum >> 16)
                    sum = (sum & 0xffff) + (sum >> 16);
                EXPECT_EQ(be16_at(d.data, IP6 + 16), sum);
            } else {
                EXPECT_EQ(d.gso_size, 0);
                bool bad = std::string(c.name) == "badsum" && w.seq == 1001;
                EXPECT_EQ(d.ip_summed, bad ? CHECKSUM_NONE : CHECKSUM_UNNECESSARY);
            }
        }
        for (const delivered& d : got)
            for (size_t k = 0; k < d.payload(); k++)
                ASSERT_EQ(d.data[IP6 + TCP_HDR + k], u8((d.seq() + k) % 251)) << k;
    }
}

TEST_F(Tcp6Gro, ALocalFlowMergesAndAForwardedOneIsListedAndCutBack)
{
    ASSERT_TRUE(dev->features & NETIF_F_GRO_FRAGLIST);
    // With a local established socket of the flow, the segments merge.
    struct sock* sk = bare_sock6(a6("2001:db8:9::2"), 6000, a6("2001:db8:9::1"), 5000, TCP_ESTABLISHED);
    local_bh_disable();
    ASSERT_TRUE(inet_ehash_insert(sk, nullptr, nullptr));
    local_bh_enable();
    arrive("full", 3);
    {
        std::vector<delivered> got = sorted();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].gso_type, SKB_GSO_TCPV6);
        EXPECT_EQ(got[0].list_len, 0u);
        EXPECT_EQ(got[0].gso_segs, 3);
    }
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);  // the lookup's reference is given back
    local_bh_disable();
    hlist_nulls_del_init_rcu(&sk->sk_node);
    local_bh_enable();
    free_bare_sock6(sk);

    // On a device that is an L3 slave the flow is looked up through its
    // master: a socket bound to the master is local to the flow.
    net_device* master = test_nic::alloc();
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(register_netdev(master), 0);
    master->priv_flags |= IFF_L3MDEV_MASTER;
    rtnl_lock();
    ASSERT_EQ(netdev_master_upper_dev_link(dev, master, nullptr, nullptr, nullptr), 0);
    rtnl_unlock();
    dev->priv_flags |= IFF_L3MDEV_SLAVE;
    sk = bare_sock6(a6("2001:db8:9::2"), 6000, a6("2001:db8:9::1"), 5000, TCP_ESTABLISHED, master->ifindex);
    local_bh_disable();
    ASSERT_TRUE(inet_ehash_insert(sk, nullptr, nullptr));
    local_bh_enable();
    taken().clear();
    arrive("full", 3);
    {
        std::vector<delivered> got = sorted();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].gso_type, SKB_GSO_TCPV6) << "merged for the socket on the master";
        EXPECT_EQ(got[0].list_len, 0u);
        EXPECT_EQ(got[0].gso_segs, 3);
    }
    local_bh_disable();
    hlist_nulls_del_init_rcu(&sk->sk_node);
    local_bh_enable();
    free_bare_sock6(sk);
    dev->priv_flags &= ~IFF_L3MDEV_SLAVE;
    rtnl_lock();
    netdev_upper_dev_unlink(dev, master);
    rtnl_unlock();
    master->priv_flags &= ~IFF_L3MDEV_MASTER;
    unregister_netdev(master);
    free_netdev(master);

    // Without one the flow is being forwarded: the packets are chained.
    taken().clear();
    keep_buffers = true;
    arrive("flist", 5);
    std::vector<delivered>& got = taken();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].gso_segs, 5);
    EXPECT_EQ(got[0].list_len, 4u);
    EXPECT_EQ(got[0].gso_type, SKB_GSO_FRAGLIST | SKB_GSO_TCPV6);
    EXPECT_EQ(got[0].ip_summed, CHECKSUM_UNNECESSARY);

    sk_buff* skb = got[0].kept;
    got[0].kept = nullptr;
    ASSERT_NE(skb, nullptr);
    skb_reset_mac_header(skb);
    skb_pull(skb, unsigned(skb_transport_offset(skb)));
    sk_buff* segs = tcp6_gso_segment(skb, NETIF_F_SG);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<testsupport::frame_bytes> wire;
    size_t n = 0;
    for (sk_buff* s = segs; s; s = s->next, n++) {
        int off = skb_network_offset(s);
        // The payload length the IPv6 layer sets on each segment.
        ipv6_hdr(s)->payload_len = cpu_to_be16(u16(s->len - unsigned(off) - IP6));
        bytes b(s->len - unsigned(off));
        EXPECT_EQ(skb_copy_bits(s, off, b.data(), int(b.size())), 0);
        // Exactly the packets as they came.
        EXPECT_EQ(b, bytes(frame("flist." + std::to_string(n + 1)).begin() + 14,
                           frame("flist." + std::to_string(n + 1)).end()));
        wire.push_back(b);
    }
    EXPECT_EQ(n, 5u);
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, wire, {"tcp.check_checksum:TRUE"},
                                           {"tcp.checksum.status", "_ws.malformed"});
    ASSERT_EQ(rows.size(), n);
    for (auto& r : rows) {
        EXPECT_EQ(r[0], "1");
        EXPECT_EQ(r[1], "");
    }
    while (segs) {
        sk_buff* next = segs->next;
        segs->next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
    kfree_skb(skb);
}

}  // namespace
}  // namespace tcp6test
