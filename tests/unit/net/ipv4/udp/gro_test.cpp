// UDP receive coalescing through a NAPI context on a registered device:
// random interleaved flows against a model of the merge rules (zero and bad
// checksums never merged, at most 64 packets, a shorter packet closes its
// aggregate, a longer one starts the next), with payloads appended or
// packets chained, what a completed aggregate says of itself, and the
// receive hooks of a test tunnel's socket.
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/page_alloc.h>
#include <orvek/socket_abi.h>

#include "udp_support.h"

namespace udptest {
namespace {

constexpr unsigned DPORT = 2000;

enum class csum_kind { good, zero, bad };

// An Ethernet frame to another host holding an IPv4 UDP datagram
// (don't-fragment, identification 0) from the flow's source port.
bytes frame(unsigned sport, unsigned dport, const bytes& payload, csum_kind ck)
{
    bytes d = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
    unsigned ulen = 8 + unsigned(payload.size());
    size_t ip = d.size();
    d.resize(ip + 20 + ulen);
    u8* h = &d[ip];
    h[0] = 0x45;
    put16(h + 2, 20 + ulen);
    put16(h + 6, 0x4000);
    h[8] = 64;
    h[9] = 17;
    const u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(h + 12, src, 4);
    std::memcpy(h + 16, dst, 4);
    put16(h + 10, ~fold(sum16(h, 20)) & 0xffff);
    put16(h + 20, sport);
    put16(h + 22, dport);
    put16(h + 24, ulen);
    if (!payload.empty())
        std::memcpy(h + 28, payload.data(), payload.size());
    if (ck != csum_kind::zero) {
        unsigned long pseudo = sum16(h + 12, 8) + 17 + ulen;
        unsigned c = ~fold(sum16(h + 20, ulen, pseudo)) & 0xffff;
        c = c ? c : 0xffff;
        put16(h + 26, ck == csum_kind::bad ? c ^ 0x0101 : c);
    }
    return d;
}

// What the receive path delivered: bytes from the IPv4 header and the
// buffer's offload state.
struct delivered {
    bytes data;
    unsigned gso_size, gso_segs, gso_type;
    u8 ip_summed, csum_level;
    bool frag_list;
    unsigned csum_start_off;  // checksum start from the IPv4 header
};
std::vector<delivered> got;

int tap_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    delivered d{};
    d.data.resize(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, d.data.data(), int(skb->len)), 0);
    d.gso_size = skb_shinfo(skb)->gso_size;
    d.gso_segs = skb_shinfo(skb)->gso_segs;
    d.gso_type = skb_shinfo(skb)->gso_type;
    d.ip_summed = skb->ip_summed;
    d.csum_level = skb->csum_level;
    d.frag_list = skb_has_frag_list(skb);
    d.csum_start_off = unsigned(skb->head + skb->csum_start - skb->data);
    got.push_back(d);
    kfree_skb(skb);
    return 0;
}

const net_device_ops gro_dev_ops = {};
int gro_poll(napi_struct*, int) { return 0; }

void gro_dev_setup(net_device* d)
{
    d->netdev_ops = &gro_dev_ops;
    d->type = 1;
    d->addr_len = 6;
    d->hard_header_len = 14;
    d->mtu = 1500;
    d->features = NETIF_F_GRO | NETIF_F_SG;
}

struct gro_dev {
    net_device* dev = nullptr;
    napi_struct napi{};
    packet_type tap{};
    gro_dev()
    {
        dev = alloc_netdev_mqs(0, "ugro%d", NET_NAME_ENUM, gro_dev_setup, 1, 1);
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(register_netdev(dev), 0);
        netif_napi_add_weight(dev, &napi, gro_poll, 64);
        napi_enable(&napi);
        tap.type = cpu_to_be16(ETH_P_ALL);
        tap.dev = dev;
        tap.func = tap_rcv;
        dev_add_pack(&tap);
    }
};
gro_dev& the_dev()
{
    static gro_dev d;
    return d;
}

struct packet {
    unsigned flow;
    bytes payload;
    csum_kind ck = csum_kind::good;
    bool paged = false;
};

class UdpGro : public UdpTest {
protected:
    void SetUp() override
    {
        UdpTest::SetUp();
        got.clear();
        (void)the_dev();
    }
    static void give(gro_dev& g, const packet& p)
    {
        bytes f = frame(1000 + p.flow, DPORT, p.payload, p.ck);
        unsigned head = p.paged ? 14 : unsigned(f.size());
        sk_buff* skb = __napi_alloc_skb(&g.napi, head, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        std::memcpy(skb_put(skb, head), f.data(), head);
        if (p.paged) {
            page* pg = alloc_page(GFP_ATOMIC);
            std::memcpy(page_address(pg), f.data() + head, f.size() - head);
            skb_add_rx_frag(skb, 0, pg, 0, int(f.size() - head), PAGE_SIZE);
        }
        // Two flows share each GRO bucket.
        skb_set_hash(skb, p.flow / 2, true);
        skb->protocol = eth_type_trans(skb, g.dev);
        napi_gro_receive(&g.napi, skb);
    }
    static void run(netdev_features_t features, const std::vector<packet>& pkts)
    {
        gro_dev& g = the_dev();
        g.dev->features = NETIF_F_GRO | NETIF_F_SG | features;
        ASSERT_TRUE(napi_schedule_prep(&g.napi));
        local_bh_disable();
        for (const packet& p : pkts)
            give(g, p);
        napi_gro_flush(&g.napi, false);
        gro_normal_list(&g.napi);
        napi_complete_done(&g.napi, 1);
        local_bh_enable();
    }
};

// One delivered unit of a flow: how many packets and their payload.
struct unit {
    unsigned count;
    bytes payload;
    bool operator==(const unit&) const = default;
};
using per_flow = std::map<unsigned, std::vector<unit>>;

// The merge rules, packet by packet.
per_flow model(const std::vector<packet>& pkts)
{
    per_flow out;
    struct held {
        bool on = false;
        unit u;
        size_t seg = 0;
    };
    std::map<unsigned, held> h;
    auto emit = [&](unsigned flow) {
        out[flow].push_back(h[flow].u);
        h[flow] = held{};
    };
    for (const packet& p : pkts) {
        held& f = h[p.flow];
        if (p.ck != csum_kind::good || p.payload.empty()) {
            out[p.flow].push_back({1, p.payload});  // never merged, never held
            continue;
        }
        if (f.on && p.payload.size() > f.seg)
            emit(p.flow);
        if (!f.on) {
            f = held{true, {1, p.payload}, p.payload.size()};
            continue;
        }
        f.u.count++;
        f.u.payload.insert(f.u.payload.end(), p.payload.begin(), p.payload.end());
        if (p.payload.size() < f.seg || f.u.count == 64)
            emit(p.flow);
    }
    for (auto& [flow, f] : h)
        if (f.on)
            emit(flow);
    return out;
}

per_flow observed(bool fraglist)
{
    per_flow out;
    for (const delivered& d : got) {
        EXPECT_GE(d.data.size(), 28u);
        if (d.data.size() < 28)
            continue;
        unsigned flow = get16(&d.data[20]) - 1000;
        unsigned count = d.gso_segs ? d.gso_segs : 1;
        out[flow].push_back({count, bytes(d.data.begin() + 28, d.data.end())});
        // The aggregate's headers describe the whole of it.
        EXPECT_EQ(get16(&d.data[2]), d.data.size());
        EXPECT_EQ(fold(sum16(d.data.data(), 20)), 0xffffu) << "IPv4 header checksum";
        EXPECT_EQ(get16(&d.data[24]), d.data.size() - 20);
        if (count == 1 && !d.gso_segs)
            continue;
        EXPECT_TRUE(d.gso_type & SKB_GSO_UDP_L4);
        // Appended payloads may sit on a frag list too; only a chain of
        // whole packets is typed as one.
        EXPECT_EQ((d.gso_type & SKB_GSO_FRAGLIST) != 0, fraglist);
        if (fraglist) {
            EXPECT_TRUE(d.frag_list);
            EXPECT_EQ(d.ip_summed, CHECKSUM_UNNECESSARY);
        } else {
            // Left for the device (or segmenter) to finish: the pseudo-header
            // sum for the aggregate's length.
            EXPECT_EQ(d.ip_summed, CHECKSUM_PARTIAL);
            EXPECT_EQ(d.csum_start_off, 20u);
            unsigned ulen = unsigned(d.data.size() - 20);
            EXPECT_EQ(get16(&d.data[26]), fold(sum16(&d.data[12], 8) + 17 + ulen));
        }
    }
    return out;
}

// n packets over `flows` flows; full-size (1000-byte) packets make up
// full_pct percent, the rest are shorter, empty, or (one in twenty) carry a
// zero or bad checksum.
std::vector<packet> random_flows(unsigned seed, size_t n, unsigned flows, unsigned full_pct)
{
    std::mt19937 rng(seed);
    std::vector<packet> pkts;
    std::map<unsigned, unsigned> seq;
    for (size_t i = 0; i < n; i++) {
        packet p;
        p.flow = rng() % flows;
        unsigned r = rng() % 100;
        unsigned rest = 100 - full_pct;
        size_t len = r < full_pct ? 1000 : r < full_pct + rest / 2 ? 1 + rng() % 999 : r < full_pct + rest * 3 / 4 ? 0 : 1000;
        p.payload.resize(len);
        for (size_t k = 0; k < len; k++)
            p.payload[k] = u8(seq[p.flow] * 31 + k);
        seq[p.flow]++;
        if (rng() % 20 == 0)
            p.ck = rng() % 2 ? csum_kind::zero : csum_kind::bad;
        p.paged = rng() % 2;
        pkts.push_back(p);
    }
    return pkts;
}

TEST_F(UdpGro, InterleavedFlowsMergeAsTheModelSays)
{
    struct case_ {
        const char* what;
        netdev_features_t features;
        bool fraglist;
    };
    const case_ cases[] = {
        {"appending, forwarding", NETIF_F_GRO_UDP_FWD, false},
        {"chaining packets", NETIF_F_GRO_FRAGLIST, true},
    };
    for (const case_& c : cases) {
        struct profile {
            unsigned flows, full_pct;
        };
        // Many short runs; then long runs of full packets that reach the
        // aggregate limit.
        for (profile pr : {profile{6, 80}, profile{2, 99}})
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed) + ", flows " + std::to_string(pr.flows));
            got.clear();
            std::vector<packet> pkts = random_flows(seed, 600, pr.flows, pr.full_pct);
            run(c.features, pkts);
            per_flow want = model(pkts), have = observed(c.fraglist);
            ASSERT_EQ(have.size(), want.size());
            for (auto& [flow, units] : want) {
                SCOPED_TRACE("flow " + std::to_string(flow));
                ASSERT_EQ(have[flow].size(), units.size());
                for (size_t k = 0; k < units.size(); k++) {
                    EXPECT_EQ(have[flow][k].count, units[k].count) << "unit " << k;
                    EXPECT_TRUE(have[flow][k].payload == units[k].payload) << "unit " << k;
                }
            }
        }
    }
}

TEST_F(UdpGro, HundredFullPacketsOfOneFlowBecomeAggregatesOfAtMost64)
{
    std::vector<packet> pkts(100, packet{0, bytes(1000, 0x5a)});
    run(NETIF_F_GRO_UDP_FWD, pkts);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].gso_segs, 64u);
    EXPECT_EQ(got[0].gso_size, 1000u);
    EXPECT_EQ(got[1].gso_segs, 36u);
    EXPECT_EQ(got[0].data.size(), 20u + 8 + 64 * 1000);
}

TEST_F(UdpGro, WithoutForwardingOrAGroSocketNothingMerges)
{
    std::vector<packet> pkts(10, packet{0, bytes(1000, 1)});
    run(0, pkts);
    ASSERT_EQ(got.size(), 10u);
    for (const delivered& d : got)
        EXPECT_EQ(d.gso_size, 0u);
}

TEST_F(UdpGro, ASocketThatAsksForGroGetsItsDatagramsMerged)
{
    int fd = udp_socket();
    sockaddr_in any = sin(ip(0, 0, 0, 0), port(DPORT));
    put(NAME, any);
    ASSERT_EQ(call(sys_bind, {unsigned(fd), NAME, sizeof(sockaddr_in)}), 0);
    put<int>(OPT, 1);
    ASSERT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(SOL_UDP), unsigned(UDP_GRO), OPT, 4}), 0);
    std::vector<packet> pkts(5, packet{0, bytes(800, 2)});
    pkts.push_back(packet{0, bytes(300, 3)});
    // Even with fragment lists on, a socket with GRO gets payloads appended.
    run(NETIF_F_GRO_FRAGLIST, pkts);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].gso_segs, 6u);
    EXPECT_FALSE(got[0].gso_type & SKB_GSO_FRAGLIST);
    EXPECT_EQ(got[0].ip_summed, CHECKSUM_PARTIAL);
    close(fd);
}

// A chain's packets all had their sums checked: the chain is verified one
// level further than they were, or at level 0 when the device gave complete
// sums (those covered one packet each, not the chain).
TEST_F(UdpGro, AChainIsVerifiedWhateverTheDeviceSaid)
{
    struct case_ {
        const char* what;
        u8 ip_summed, level;  // as the device delivers the packets
        u8 want_level;
    };
    const case_ cases[] = {
        {"checked in software", CHECKSUM_NONE, 0, 1},
        {"verified by the device", CHECKSUM_UNNECESSARY, 0, 1},
        {"complete sums", CHECKSUM_COMPLETE, 0, 0},
    };
    gro_dev& g = the_dev();
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        got.clear();
        g.dev->features = NETIF_F_GRO | NETIF_F_SG | NETIF_F_GRO_FRAGLIST;
        ASSERT_TRUE(napi_schedule_prep(&g.napi));
        local_bh_disable();
        for (unsigned k = 0; k < 4; k++) {
            bytes f = frame(1000, DPORT, bytes(k == 3 ? 200 : 600, u8(k)), csum_kind::good);
            sk_buff* skb = __napi_alloc_skb(&g.napi, unsigned(f.size()), GFP_ATOMIC);
            std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
            skb_set_hash(skb, 0, true);
            skb->protocol = eth_type_trans(skb, g.dev);
            skb->ip_summed = c.ip_summed;
            skb->csum_level = c.level;
            if (c.ip_summed == CHECKSUM_COMPLETE)
                skb->csum = csum_partial(f.data() + 14, int(f.size() - 14), 0);
            napi_gro_receive(&g.napi, skb);
        }
        napi_gro_flush(&g.napi, false);
        gro_normal_list(&g.napi);
        napi_complete_done(&g.napi, 1);
        local_bh_enable();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].gso_segs, 4u);
        EXPECT_TRUE(got[0].gso_type & SKB_GSO_FRAGLIST);
        EXPECT_EQ(got[0].ip_summed, CHECKSUM_UNNECESSARY);
        EXPECT_EQ(got[0].csum_level, c.want_level);
    }
}

// The socket lookup of GRO uses the device the packet arrived on: a GRO
// socket bound to it is found (and its datagrams merged without the
// forwarding feature), one bound to another device is not.
TEST_F(UdpGro, ADeviceBoundGroSocketIsFoundOnItsDevice)
{
    struct case_ {
        const char* what;
        int ifindex;
        size_t units;
    };
    const case_ cases[] = {
        {"bound to the arrival device", the_dev().dev->ifindex, 1},
        {"bound to loopback", init_net.loopback_dev->ifindex, 6},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        got.clear();
        int fd = udp_socket();
        put<int>(OPT, c.ifindex);
        ASSERT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(SOL_SOCKET), unsigned(SO_BINDTOIFINDEX), OPT, 4}), 0);
        sockaddr_in any = sin(ip(0, 0, 0, 0), port(DPORT));
        put(NAME, any);
        ASSERT_EQ(call(sys_bind, {unsigned(fd), NAME, sizeof(sockaddr_in)}), 0);
        put<int>(OPT, 1);
        ASSERT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(SOL_UDP), unsigned(UDP_GRO), OPT, 4}), 0);
        std::vector<packet> pkts(5, packet{0, bytes(800, 2)});
        pkts.push_back(packet{0, bytes(300, 3)});
        run(0, pkts);
        ASSERT_EQ(got.size(), c.units);
        if (c.units == 1) {
            EXPECT_EQ(got[0].gso_segs, 6u);
        }
        close(fd);
    }
}

// ---- A test tunnel's hooks ------------------------------------------------------------

struct hook_log {
    int receives = 0, completes = 0;
    std::vector<unsigned> offsets;      // GRO offset seen by the receive hook
    std::vector<int> same_flow_held;    // held packets still marked same-flow
    std::vector<int> complete_offsets;  // offset given to the complete hook
    std::vector<unsigned> complete_types;
    std::vector<int> encapsulated;
} hooks;

sk_buff* tunnel_gro_receive(struct sock*, list_head* head, sk_buff* skb)
{
    hooks.receives++;
    hooks.offsets.push_back(skb_gro_offset(skb));
    int n = 0;
    for (sk_buff& p : list_entries<&sk_buff::list>(head))
        n += NAPI_GRO_CB(&p)->same_flow;
    hooks.same_flow_held.push_back(n);
    EXPECT_EQ(NAPI_GRO_CB(skb)->encap_mark, 1);
    // The tunnel's own merging: the inner bytes join the held packet.
    for (sk_buff& p : list_entries<&sk_buff::list>(head))
        if (NAPI_GRO_CB(&p)->same_flow) {
            EXPECT_EQ(skb_gro_receive(&p, skb), 0);
            break;
        }
    return nullptr;
}

int tunnel_gro_complete(struct sock*, sk_buff* skb, int nhoff)
{
    hooks.completes++;
    hooks.complete_offsets.push_back(nhoff);
    hooks.complete_types.push_back(skb_shinfo(skb)->gso_type);
    hooks.encapsulated.push_back(skb->encapsulation);
    return 0;
}

TEST_F(UdpGro, ATunnelSocketsHooksSeeThePacketPastItsUdpHeader)
{
    constexpr unsigned TUNNEL = 5555;
    int fd = udp_socket();
    sockaddr_in any = sin(ip(0, 0, 0, 0), port(TUNNEL));
    put(NAME, any);
    ASSERT_EQ(call(sys_bind, {unsigned(fd), NAME, sizeof(sockaddr_in)}), 0);
    struct sock* sk = sk_of(fd);
    udp_sk(sk)->gro_receive = tunnel_gro_receive;
    udp_sk(sk)->gro_complete = tunnel_gro_complete;
    udp_encap_enable();
    hooks = {};

    gro_dev& g = the_dev();
    g.dev->features = NETIF_F_GRO | NETIF_F_SG;
    ASSERT_TRUE(napi_schedule_prep(&g.napi));
    local_bh_disable();
    auto send = [&](unsigned sport, csum_kind ck) {
        bytes f = frame(sport, TUNNEL, bytes(100, 7), ck);
        sk_buff* skb = __napi_alloc_skb(&g.napi, unsigned(f.size()), GFP_ATOMIC);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb_set_hash(skb, 1, true);
        skb->protocol = eth_type_trans(skb, g.dev);
        napi_gro_receive(&g.napi, skb);
    };
    send(9000, csum_kind::good);
    send(9000, csum_kind::good);  // same ports and checksum presence: same flow
    send(9000, csum_kind::zero);  // no checksum: not the same flow as those held
    send(9000, csum_kind::zero);
    napi_gro_flush(&g.napi, false);
    gro_normal_list(&g.napi);
    napi_complete_done(&g.napi, 1);
    local_bh_enable();

    ASSERT_EQ(hooks.receives, 4);
    for (unsigned off : hooks.offsets)
        EXPECT_EQ(off, 28u) << "past the outer IPv4 and UDP headers";
    EXPECT_EQ(hooks.same_flow_held, (std::vector<int>{0, 1, 0, 1}));
    // Each two-packet aggregate completes through the hook, after the inner
    // header.
    ASSERT_EQ(hooks.completes, 2);
    for (size_t k = 0; k < 2; k++) {
        EXPECT_EQ(hooks.complete_offsets[k], 28);
        EXPECT_EQ(hooks.encapsulated[k], 1);
    }
    std::vector<unsigned> types = hooks.complete_types;
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<unsigned>{SKB_GSO_UDP_TUNNEL, SKB_GSO_UDP_TUNNEL_CSUM}));

    // A packet that already passed a tunnel's receive is not handed to it
    // again.
    bytes f = frame(9000, TUNNEL, bytes(100, 7), csum_kind::good);
    sk_buff* skb = alloc_skb(unsigned(f.size()), GFP_KERNEL);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data() + 14, f.size() - 14);
    skb->dev = g.dev;
    std::memset(skb->cb, 0, sizeof(skb->cb));
    NAPI_GRO_CB(skb)->encap_mark = 1;
    NAPI_GRO_CB(skb)->data_offset = 20;
    list_head none;
    INIT_LIST_HEAD(&none);
    EXPECT_EQ(udp_gro_receive(&none, skb, reinterpret_cast<udphdr*>(skb->data + 20), sk), nullptr);
    EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 1);
    EXPECT_EQ(hooks.receives, 4);
    kfree_skb(skb);

    udp_encap_disable();
    udp_sk(sk)->gro_receive = nullptr;
    udp_sk(sk)->gro_complete = nullptr;
    close(fd);
}

// Completion finds a datagram's socket from the IPv4 header the control
// block recorded: the outer one, and the inner one once the buffer is
// marked encapsulated.
TEST_F(UdpGro, TheCompletionLookupReadsTheRecordedHeaderOfTheBuffersLevel)
{
    constexpr unsigned TUNNEL = 5556;
    int fd = udp_socket();
    put<int>(OPT, 1);
    ASSERT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(IPPROTO_IP), unsigned(IP_FREEBIND), OPT, 4}), 0);
    put(NAME, sin(ip(10, 0, 0, 2), port(TUNNEL)));
    ASSERT_EQ(call(sys_bind, {unsigned(fd), NAME, sizeof(sockaddr_in)}), 0);

    // An outer datagram to 10.0.0.7 carrying an inner one to 10.0.0.2.
    bytes inner = frame(9000, TUNNEL, bytes(20, 1), csum_kind::good);
    inner.erase(inner.begin(), inner.begin() + 14);
    bytes outer = frame(9000, TUNNEL, inner, csum_kind::good);
    auto* h = &outer[14];
    h[19] = 7;
    sk_buff* skb = alloc_skb(unsigned(outer.size()), GFP_KERNEL);
    std::memcpy(skb_put(skb, unsigned(outer.size() - 14)), outer.data() + 14, outer.size() - 14);
    skb->dev = the_dev().dev;
    std::memset(skb->cb, 0, sizeof(skb->cb));
    NAPI_GRO_CB(skb)->network_offsets[0] = 0;
    NAPI_GRO_CB(skb)->network_offsets[1] = 28;
    {
        rcu_read_guard g;
        EXPECT_EQ(udp4_lib_lookup_skb(skb, port(9000), port(TUNNEL)), nullptr) << "the outer header";
        skb->encapsulation = 1;
        EXPECT_EQ(udp4_lib_lookup_skb(skb, port(9000), port(TUNNEL)), sk_of(fd)) << "the inner header";
    }
    kfree_skb(skb);
    close(fd);
}

}  // namespace
}  // namespace udptest
