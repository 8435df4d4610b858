// UDPv6 receive coalescing through a NAPI context on a registered device:
// random interleaved flows against a model of the merge rules, with
// payloads appended (forwarding, or a socket that asked for GRO) or whole
// packets chained. The model covers zero and bad checksums and padded
// packets (never merged), the 64-packet and 64 KiB limits, a shorter
// packet closing its aggregate and a longer one starting the next, the
// IPv6 header fields that separate flows (flow label, extension headers)
// or end an aggregate (traffic class, hop limit), and what the device said
// of the checksums, which a chain of packets only takes when its packets
// agree. What a completed aggregate says of itself (lengths, offload type,
// checksum state) is checked on every one; coalesced buffers handed on to
// the UDPv6 receive entry show what a socket gets.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/page_alloc.h>

#include "udp6_fixture.h"

namespace udp6test {
namespace gro_test {
namespace {

constexpr unsigned DPORT = 2000;
constexpr unsigned SPORT_BASE = 1000;
constexpr u32 LABEL = 0x12345;

enum class csum_kind {
    good,
    zero,
    bad
};

// Extension headers in front of UDP: none, destination options with one of
// two option values, or hop-by-hop padding. Each is 8 bytes.
enum class ext {
    none,
    dst_a,
    dst_b,
    hop
};
constexpr unsigned ext_len(ext e) { return e == ext::none ? 0 : 8; }

// What the device says of a packet's checksum: nothing; verified (two
// levels: GRO uses one for UDP and leaves the packet at level 1, where a
// software-verified one is at 0); or the complete sum of its bytes.
enum class devck {
    none,
    verified,
    complete
};

struct packet {
    unsigned flow = 0;  // source port SPORT_BASE + flow
    bytes payload;
    csum_kind ck = csum_kind::good;
    bool paged = false;
    devck dev = devck::none;
    unsigned pad = 0;  // link-layer padding behind the datagram
    u32 label = 0;
    u8 tclass = 0, hlim = 64;
    ext eh = ext::none;
    u32 bucket = 0;  // receive hash: which packets share a GRO bucket
};

// An Ethernet frame to another host holding an IPv6 UDP datagram from
// 2001:db8::1 to 2001:db8::2.
bytes frame(const packet& p, unsigned dport = DPORT)
{
    bytes d = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x86, 0xDD};
    unsigned ulen = 8 + unsigned(p.payload.size());
    unsigned elen = ext_len(p.eh);
    size_t ip = d.size();
    d.resize(ip + 40 + elen + ulen);
    u8* h = &d[ip];
    u32 w = 6u << 28 | u32(p.tclass) << 20 | (p.label & 0xFFFFF);
    h[0] = u8(w >> 24);
    h[1] = u8(w >> 16);
    h[2] = u8(w >> 8);
    h[3] = u8(w);
    put16(h + 4, elen + ulen);
    h[6] = p.eh == ext::none ? 17 : p.eh == ext::hop ? 0 : 60;
    h[7] = p.hlim;
    in6_addr s = a6("2001:db8::1"), t = a6("2001:db8::2");
    std::memcpy(h + 8, &s, 16);
    std::memcpy(h + 24, &t, 16);
    u8* e = h + 40;
    if (p.eh == ext::hop) {
        const u8 pad[8] = {17, 0, 1, 4, 0, 0, 0, 0};  // PadN
        std::memcpy(e, pad, 8);
    } else if (p.eh != ext::none) {
        // An option receivers skip when unknown (type 0x1E), its value
        // telling the two kinds apart.
        u8 v = p.eh == ext::dst_a ? 1 : 5;
        const u8 opt[8] = {17, 0, 0x1E, 4, v, u8(v + 1), u8(v + 2), u8(v + 3)};
        std::memcpy(e, opt, 8);
    }
    u8* u = e + elen;
    put16(u, SPORT_BASE + p.flow);
    put16(u + 2, dport);
    put16(u + 4, ulen);
    if (!p.payload.empty())
        std::memcpy(u + 8, p.payload.data(), p.payload.size());
    if (p.ck != csum_kind::zero) {
        unsigned long pseudo = sum16(h + 8, 32) + 17 + ulen;
        unsigned c = ~fold(sum16(u, ulen, pseudo)) & 0xffff;
        c = c ? c : 0xffff;
        put16(u + 6, p.ck == csum_kind::bad ? c ^ 0x0101 : c);
    }
    d.resize(d.size() + p.pad, 0);
    return d;
}

// What the receive path delivered: bytes from the IPv6 header and the
// buffer's offload state.
struct delivered {
    bytes data;
    unsigned gso_size, gso_segs, gso_type;
    u8 ip_summed, csum_level;
    bool frag_list;
    unsigned csum_start_off;  // checksum start from the IPv6 header
};
std::vector<delivered> got;
// When set, the tap also keeps a clone of every buffer for the UDPv6
// receive entry.
bool keeping = false;
std::vector<sk_buff*> kept;

// Hands the kept buffers (no extension headers) to the UDPv6 receive entry
// as the IPv6 input would: past the header, its control block filled in,
// addressed to this host.
void deliver_kept()
{
    for (sk_buff* skb : kept) {
        ASSERT_NE(skb, nullptr);
        skb_reset_network_header(skb);
        skb_pull(skb, 40);
        skb_reset_transport_header(skb);
        skb->pkt_type = PACKET_HOST;
        std::memset(skb->cb, 0, sizeof(skb->cb));
        IP6CB(skb)->iif = skb->dev->ifindex;
        IP6CB(skb)->nhoff = 6;
        udpv6_rcv(skb);
    }
    kept.clear();
}

int tap_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    if (keeping)
        kept.push_back(skb_clone(skb, GFP_ATOMIC));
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
        dev = alloc_netdev_mqs(0, "u6gro%d", NET_NAME_ENUM, gro_dev_setup, 1, 1);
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

class Udp6Gro : public Udp6Test {
protected:
    void SetUp() override
    {
        Udp6Test::SetUp();
        got.clear();
        (void)the_dev();
    }
    static void give(gro_dev& g, const packet& p)
    {
        bytes f = frame(p);
        unsigned head = p.paged ? 14 : unsigned(f.size());
        sk_buff* skb = __napi_alloc_skb(&g.napi, head, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        std::memcpy(skb_put(skb, head), f.data(), head);
        if (p.paged) {
            page* pg = alloc_page(GFP_ATOMIC);
            std::memcpy(page_address(pg), f.data() + head, f.size() - head);
            skb_add_rx_frag(skb, 0, pg, 0, int(f.size() - head), PAGE_SIZE);
        }
        skb_set_hash(skb, p.bucket, true);
        skb->protocol = eth_type_trans(skb, g.dev);
        if (p.dev == devck::verified) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            skb->csum_level = 1;
        } else if (p.dev == devck::complete) {
            // The sum of everything behind the link-layer header.
            skb->ip_summed = CHECKSUM_COMPLETE;
            skb->csum = csum_partial(f.data() + 14, int(f.size() - 14), 0);
        }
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

// Packets that may share an aggregate: same ports, flow label and
// extension headers.
using flow_key = std::tuple<unsigned, u32, ext>;
flow_key key_of(const packet& p) { return {p.flow, p.label, p.eh}; }

// One delivered unit of a flow: its packet count, payload, the header
// fields it carries, its checksum state (mode, and the verified level when
// the mode is "unnecessary") and the segment size of an aggregate (its
// first payload; 0 for a single packet).
struct unit {
    unsigned count;
    bytes payload;
    u8 tclass, hlim;
    u8 summed, level;
    size_t seg;
};
using per_flow = std::map<flow_key, std::vector<unit>>;

// The checksum state a packet leaves GRO with: a device's complete sum is
// kept; otherwise a good checksum leaves verified, a zero one too (nothing
// to check there; the receive path looks at the field itself), a bad one
// not.
std::pair<u8, u8> single_state(const packet& p)
{
    if (p.dev == devck::complete)
        return {CHECKSUM_COMPLETE, 0};
    // An IPv6 length that does not fit the packet: it is not looked into.
    if (p.pad)
        return {u8(p.dev == devck::verified ? CHECKSUM_UNNECESSARY : CHECKSUM_NONE), u8(p.dev == devck::verified)};
    if (p.ck == csum_kind::bad)
        return {CHECKSUM_NONE, 0};
    return {CHECKSUM_UNNECESSARY, p.dev == devck::verified ? 1 : 0};
}

enum class mode {
    append,
    chain,
    none
};

// The merge rules, packet by packet.
per_flow model(const std::vector<packet>& pkts, mode m)
{
    per_flow out;
    struct held {
        bool on = false;
        unit u{};
        size_t seg = 0, total = 0;
        devck dev = devck::none;
    };
    std::map<flow_key, held> h;
    auto single = [&](const packet& p) {
        auto [summed, level] = single_state(p);
        out[key_of(p)].push_back({1, p.payload, p.tclass, p.hlim, summed, level, 0});
    };
    auto emit = [&](const flow_key& k) {
        held& f = h[k];
        if (f.u.count > 1) {
            f.u.seg = f.seg;
            if (m == mode::append) {
                // Left for the device or segmenter to complete.
                f.u.summed = CHECKSUM_PARTIAL;
                f.u.level = 0;
            } else if (f.u.summed == CHECKSUM_UNNECESSARY) {
                f.u.level = u8(f.u.level + 1);  // the chain is one level more
            } else {
                f.u.summed = CHECKSUM_UNNECESSARY;  // its packets' sums were checked
                f.u.level = 0;
            }
        }
        out[k].push_back(f.u);
        f = held{};
    };
    auto start = [&](const packet& p) {
        auto [summed, level] = single_state(p);
        h[key_of(p)] =
            held{true, {1, p.payload, p.tclass, p.hlim, summed, level, 0}, p.payload.size(), p.payload.size(), p.dev};
    };
    for (const packet& p : pkts) {
        flow_key k = key_of(p);
        held& f = h[k];
        size_t n = p.payload.size();
        if (m == mode::none || p.ck != csum_kind::good || n == 0 || p.pad) {
            single(p);  // never merged, never held
            continue;
        }
        // A longer datagram, or one whose traffic class or hop limit
        // differ, ends the held aggregate and starts the next.
        if (f.on && (n > f.seg || p.tclass != f.u.tclass || p.hlim != f.u.hlim))
            emit(k);
        if (!f.on) {
            start(p);
            continue;
        }
        // A chain takes only packets of the same checksum state.
        if (m == mode::chain && p.dev != f.dev) {
            single(p);
            continue;
        }
        // The aggregate stays below 64 KiB from the IPv6 header on (a chained
        // packet brings its headers along).
        size_t hdrs = 40 + ext_len(p.eh) + 8;
        if (hdrs + f.total + (m == mode::chain ? hdrs : 0) + n >= 65536) {
            emit(k);
            start(p);
            continue;
        }
        f.u.count++;
        f.total += n;
        f.u.payload.insert(f.u.payload.end(), p.payload.begin(), p.payload.end());
        if (n < f.seg || f.u.count == 64)
            emit(k);
    }
    for (auto& [k, f] : h)
        if (f.on)
            emit(k);
    return out;
}

u32 word0(const bytes& d) { return u32(d[0]) << 24 | u32(d[1]) << 16 | u32(d[2]) << 8 | d[3]; }

per_flow observed(mode m)
{
    per_flow out;
    for (const delivered& d : got) {
        EXPECT_GE(d.data.size(), 48u);
        if (d.data.size() < 48)
            continue;
        u8 nh = d.data[6];
        ext eh = nh == 0 ? ext::hop : nh == 60 ? (d.data[44] == 1 ? ext::dst_a : ext::dst_b) : ext::none;
        unsigned u = 40 + ext_len(eh);
        unsigned flow = get16(&d.data[u]) - SPORT_BASE;
        u32 w = word0(d.data);
        unsigned count = d.gso_segs ? d.gso_segs : 1;
        bool chained = count > 1 && (d.gso_type & SKB_GSO_FRAGLIST);
        u8 level = d.ip_summed == CHECKSUM_UNNECESSARY ? d.csum_level : 0;
        // The payload as the UDP header gives it (a single packet may carry
        // link-layer padding behind it).
        unsigned ulen = get16(&d.data[u + 4]);
        EXPECT_LE(u + ulen, d.data.size()) << "UDP length";
        if (u + ulen > d.data.size() || ulen < 8)
            continue;
        out[{flow, w & 0xFFFFF, eh}].push_back({count, bytes(d.data.begin() + u + 8, d.data.begin() + u + ulen),
                                                u8(w >> 20), d.data[7], d.ip_summed, level,
                                                count > 1 ? d.gso_size : 0});
        // A single packet is delivered as it came; the receive path checks
        // its lengths and sum.
        if (count == 1 && !d.gso_segs)
            continue;
        // The headers of an aggregate describe the whole of it.
        EXPECT_EQ(get16(&d.data[4]), d.data.size() - 40) << "payload length";
        EXPECT_EQ(ulen, d.data.size() - u) << "UDP length";
        unsigned long pseudo = sum16(&d.data[8], 32) + 17 + ulen;
        EXPECT_TRUE(d.gso_type & SKB_GSO_UDP_L4);
        // Appended payloads may sit on a frag list too; only a chain of
        // whole packets is typed as one.
        EXPECT_EQ(chained, m == mode::chain);
        if (chained) {
            EXPECT_TRUE(d.frag_list);
            EXPECT_EQ(d.ip_summed, CHECKSUM_UNNECESSARY);
        } else {
            // Left for the device (or segmenter) to finish: the pseudo-header
            // sum for the aggregate's length.
            EXPECT_EQ(d.ip_summed, CHECKSUM_PARTIAL);
            EXPECT_EQ(d.csum_start_off, u);
            EXPECT_EQ(get16(&d.data[u + 6]), fold(pseudo));
        }
    }
    return out;
}

void expect_same(const per_flow& want, per_flow have)
{
    ASSERT_EQ(have.size(), want.size());
    for (auto& [k, units] : want) {
        SCOPED_TRACE("flow " + std::to_string(std::get<0>(k)) + " label " + std::to_string(std::get<1>(k)) + " ext " +
                     std::to_string(int(std::get<2>(k))));
        const std::vector<unit>& h = have[k];
        ASSERT_EQ(h.size(), units.size());
        for (size_t i = 0; i < units.size(); i++) {
            EXPECT_EQ(h[i].count, units[i].count) << "unit " << i;
            EXPECT_TRUE(h[i].payload == units[i].payload) << "unit " << i;
            EXPECT_EQ(h[i].tclass, units[i].tclass) << "unit " << i;
            EXPECT_EQ(h[i].hlim, units[i].hlim) << "unit " << i;
            EXPECT_EQ(h[i].summed, units[i].summed) << "unit " << i;
            EXPECT_EQ(h[i].level, units[i].level) << "unit " << i;
            EXPECT_EQ(h[i].seg, units[i].seg) << "unit " << i;
        }
    }
}

// A traffic profile: `flows` source ports; full-size packets make up
// full_pct percent, the rest are shorter, empty, or (one in twenty) carry a
// zero or bad checksum, and one in thirty has link-layer padding behind
// it; a quarter arrive verified by the device and a quarter with the
// device's complete sum. With `headers`, each port also
// carries streams of other flow labels and extension headers, and a few
// packets have another traffic class or hop limit.
struct profile {
    unsigned flows, full_pct;
    size_t full;
    bool headers;
};

std::vector<packet> random_flows(unsigned seed, size_t n, const profile& pr)
{
    std::mt19937 rng(seed);
    std::vector<packet> pkts;
    std::map<unsigned, unsigned> seq;
    struct variant {
        u32 label;
        ext eh;
    };
    const variant variants[] = {{0, ext::none},  {LABEL, ext::none}, {0, ext::dst_a},
                                {0, ext::dst_b}, {0, ext::hop},      {LABEL, ext::dst_a}};
    for (size_t i = 0; i < n; i++) {
        packet p;
        p.flow = rng() % pr.flows;
        unsigned r = rng() % 100;
        unsigned rest = 100 - pr.full_pct;
        size_t len = r < pr.full_pct                  ? pr.full
                     : r < pr.full_pct + rest / 2     ? 1 + rng() % (pr.full - 1)
                     : r < pr.full_pct + rest * 3 / 4 ? 0
                                                      : pr.full;
        p.payload.resize(len);
        for (size_t k = 0; k < len; k++)
            p.payload[k] = u8(seq[p.flow] * 31 + k);
        seq[p.flow]++;
        if (rng() % 20 == 0)
            p.ck = rng() % 2 ? csum_kind::zero : csum_kind::bad;
        // A device verifies only what is good.
        unsigned d = rng() % 4;
        p.dev = d == 0 && p.ck == csum_kind::good ? devck::verified : d == 1 ? devck::complete : devck::none;
        p.paged = rng() % 2;
        if (rng() % 30 == 0)
            p.pad = 1 + rng() % 4;
        if (pr.headers) {
            const variant& v = variants[rng() % 6];
            p.label = v.label;
            p.eh = v.eh;
            if (rng() % 16 == 0)
                p.tclass = 0x20;
            if (rng() % 16 == 0)
                p.hlim = 63;
            p.bucket = p.flow;  // at most six held packets per bucket
        } else {
            p.bucket = p.flow / 2;  // two flows share each bucket
        }
        pkts.push_back(p);
    }
    return pkts;
}

const profile profiles[] = {
    {6, 80, 1000, false},  // many short runs
    {2, 99, 1000, false},  // long runs reaching 64 packets
    {2, 99, 1400, false},  // long runs reaching 64 KiB
    {3, 90, 1200, true},   // header differences
};

TEST_F(Udp6Gro, InterleavedFlowsMergeAsTheModelSays)
{
    struct case_ {
        const char* what;
        netdev_features_t features;
        mode m;
    };
    const case_ cases[] = {
        {"appending, forwarding", NETIF_F_GRO_UDP_FWD, mode::append},
        {"chaining packets", NETIF_F_GRO_FRAGLIST, mode::chain},
        {"neither", 0, mode::none},
    };
    for (const case_& c : cases)
        for (const profile& pr : profiles)
            for (unsigned seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed) + ", flows " +
                             std::to_string(pr.flows) + ", size " + std::to_string(pr.full) +
                             (pr.headers ? ", headers" : ""));
                got.clear();
                std::vector<packet> pkts = random_flows(seed, 600, pr);
                run(c.features, pkts);
                expect_same(model(pkts, c.m), observed(c.m));
            }
}

TEST_F(Udp6Gro, AggregatesStopAt64PacketsOr64KiB)
{
    struct case_ {
        size_t size;
        netdev_features_t features;
        std::vector<unsigned> counts;
    };
    // 48 header bytes + 46 * 1400 = 64448: a 47th would pass 64 KiB.
    const case_ cases[] = {
        {1000, NETIF_F_GRO_UDP_FWD, {64, 36}},
        {1000, NETIF_F_GRO_FRAGLIST, {64, 36}},
        {1400, NETIF_F_GRO_UDP_FWD, {46, 46, 8}},
        {1400, NETIF_F_GRO_FRAGLIST, {46, 46, 8}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.features == NETIF_F_GRO_FRAGLIST ? " chained" : " appended"));
        got.clear();
        packet p;
        p.payload.assign(c.size, 0x5a);
        run(c.features, std::vector<packet>(100, p));
        ASSERT_EQ(got.size(), c.counts.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].gso_segs, c.counts[i]);
            EXPECT_EQ(got[i].gso_size, c.size);
            EXPECT_EQ(got[i].data.size(), 48 + c.counts[i] * c.size);
        }
    }
}

// Two streams of one port pair that differ in one IPv6 header field,
// interleaved A B A B: separate flows merge each on their own; a field
// that must match ends each aggregate at once.
TEST_F(Udp6Gro, HeaderFieldsThatSeparateOrEndFlows)
{
    struct case_ {
        const char* what;
        ext a_eh;
        void (*change)(packet&);
        std::vector<unsigned> counts;  // delivered aggregates, sorted
    };
    const case_ cases[] = {
        {"flow label", ext::none, [](packet& p) { p.label = LABEL; }, {2, 2}},
        {"traffic class", ext::none, [](packet& p) { p.tclass = 0x88; }, {1, 1, 1, 1}},
        {"hop limit", ext::none, [](packet& p) { p.hlim = 1; }, {1, 1, 1, 1}},
        {"same destination options", ext::dst_a, [](packet&) {}, {4}},
        {"other destination options", ext::dst_a, [](packet& p) { p.eh = ext::dst_b; }, {2, 2}},
        {"options against none", ext::dst_a, [](packet& p) { p.eh = ext::none; }, {2, 2}},
        {"hop-by-hop against options", ext::dst_a, [](packet& p) { p.eh = ext::hop; }, {2, 2}},
    };
    for (const case_& c : cases)
        for (netdev_features_t f : {NETIF_F_GRO_UDP_FWD, NETIF_F_GRO_FRAGLIST}) {
            SCOPED_TRACE(std::string(c.what) + (f == NETIF_F_GRO_FRAGLIST ? ", chained" : ", appended"));
            got.clear();
            packet a;
            a.payload.assign(500, 0x11);
            a.eh = c.a_eh;
            packet b = a;
            c.change(b);
            run(f, {a, b, a, b});
            std::vector<unsigned> counts;
            for (const delivered& d : got)
                counts.push_back(d.gso_segs ? d.gso_segs : 1);
            std::sort(counts.begin(), counts.end());
            EXPECT_EQ(counts, c.counts);
        }
}

TEST_F(Udp6Gro, ZeroChecksumsAreNeverMerged)
{
    packet p;
    p.payload.assign(1000, 3);
    p.ck = csum_kind::zero;
    for (netdev_features_t f : {NETIF_F_GRO_UDP_FWD, NETIF_F_GRO_FRAGLIST}) {
        got.clear();
        run(f, std::vector<packet>(5, p));
        ASSERT_EQ(got.size(), 5u);
        for (const delivered& d : got) {
            EXPECT_EQ(d.gso_segs, 0u);
            EXPECT_EQ(get16(&d.data[46]), 0u) << "delivered with its zero checksum";
        }
    }
}

TEST_F(Udp6Gro, ASocketThatAsksForGroGetsItsDatagramsAppended)
{
    socket* s = udp6_socket();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(bind6(s, "::", DPORT), 0);
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_GRO, 1), 0);
    // Even with chaining on, a socket with GRO gets payloads appended; the
    // whole model holds for its datagrams.
    for (const profile& pr : {profiles[0], profiles[3]}) {
        SCOPED_TRACE(pr.headers ? "headers" : "short runs");
        got.clear();
        std::vector<packet> pkts = random_flows(7, 400, pr);
        run(NETIF_F_GRO_FRAGLIST, pkts);
        expect_same(model(pkts, mode::append), observed(mode::append));
    }
}

TEST_F(Udp6Gro, ASocketWithoutGroIsNotForwardedButMayGetChains)
{
    // Another socket's GRO option turns the socket lookup on.
    socket* gro = udp6_socket();
    ASSERT_NE(gro, nullptr);
    ASSERT_EQ(bind6(gro, "::", DPORT + 1), 0);
    ASSERT_EQ(setopt(gro, SOL_UDP, UDP_GRO, 1), 0);
    socket* s = udp6_socket();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(bind6(s, "::", DPORT), 0);
    std::vector<packet> pkts = random_flows(9, 300, profiles[0]);
    struct case_ {
        netdev_features_t features;
        mode m;
    };
    for (case_ c : {case_{NETIF_F_GRO_UDP_FWD, mode::none}, case_{NETIF_F_GRO_FRAGLIST, mode::chain}}) {
        got.clear();
        run(c.features, pkts);
        expect_same(model(pkts, c.m), observed(c.m));
    }
}

// The socket lookup of GRO uses the device the packet arrived on: a GRO
// socket bound to it is found (and its datagrams merged without the
// forwarding feature), one bound to another device is not.
TEST_F(Udp6Gro, ADeviceBoundGroSocketIsFoundOnItsDevice)
{
    struct case_ {
        const char* what;
        int ifindex;
        unsigned units;
    };
    const case_ cases[] = {
        {"bound to the arrival device", the_dev().dev->ifindex, 1},
        {"bound to loopback", init_net.loopback_dev->ifindex, 6},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        socket* s = udp6_socket();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(setopt(s, SOL_SOCKET, SO_BINDTOIFINDEX, c.ifindex), 0);
        ASSERT_EQ(bind6(s, "::", DPORT), 0);
        ASSERT_EQ(setopt(s, SOL_UDP, UDP_GRO, 1), 0);
        packet p;
        p.payload.assign(800, 2);
        std::vector<packet> pkts(5, p);
        p.payload.assign(300, 3);
        pkts.push_back(p);
        got.clear();
        run(0, pkts);
        ASSERT_EQ(got.size(), c.units);
        if (c.units == 1) {
            EXPECT_EQ(got[0].gso_segs, 6u);
            EXPECT_EQ(got[0].gso_size, 800u);
        }
        sock_release(s);
        socks.pop_back();
    }
}

// After coalescing, the UDPv6 receive path decides about zero checksums
// (RFC 6936): a socket that did not enable zero-checksum reception drops
// them, one that did gets each as its own datagram; the merged datagrams
// reach the GRO socket as one, with their segment size.
TEST_F(Udp6Gro, ZeroChecksumsAreLeftToTheSocket)
{
    for (bool take_zero : {false, true}) {
        SCOPED_TRACE(take_zero ? "zero checksums allowed" : "zero checksums refused");
        socket* s = udp6_socket();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(bind6(s, "::", DPORT), 0);
        ASSERT_EQ(setopt(s, SOL_UDP, UDP_GRO, 1), 0);
        if (take_zero) {
            ASSERT_EQ(setopt(s, SOL_UDP, UDP_NO_CHECK6_RX, 1), 0);
        }
        packet good, zero;
        good.payload.assign(800, 0x21);
        zero.payload.assign(800, 0x42);
        zero.ck = csum_kind::zero;
        packet last = good;
        last.payload.assign(300, 0x63);
        got.clear();
        keeping = true;
        run(0, {good, zero, good, zero, good, last});
        keeping = false;
        ASSERT_EQ(got.size(), 3u);
        deliver_kept();
        // The packets that were never held come first.
        for (int k = 0; k < (take_zero ? 2 : 0); k++) {
            received z = recv(s);
            ASSERT_EQ(z.result, 800);
            EXPECT_EQ(z.data[0], 0x42);
        }
        received r = recv(s, 4096, MSG_DONTWAIT, 64);
        ASSERT_EQ(r.result, 2700);
        EXPECT_EQ(r.data[0], 0x21);
        EXPECT_EQ(r.data[2400], 0x63);
        // The segment size as control message (SOL_UDP, UDP_GRO).
        ASSERT_GE(r.control.size(), 16u);
        int level, type, value;
        std::memcpy(&level, &r.control[4], 4);
        std::memcpy(&type, &r.control[8], 4);
        std::memcpy(&value, &r.control[12], 4);
        EXPECT_EQ(level, SOL_UDP);
        EXPECT_EQ(type, UDP_GRO);
        EXPECT_EQ(value, 800);
        EXPECT_EQ(recv(s).result, -EAGAIN);
        sock_release(s);
        socks.pop_back();
    }
}

// A chain of packets for a socket without GRO reaches it as the
// datagrams it was made of, whatever the device said of their checksums.
TEST_F(Udp6Gro, AChainReachesASocketWithoutGroAsItsDatagrams)
{
    socket* gro = udp6_socket();  // turns the socket lookup of GRO on
    ASSERT_NE(gro, nullptr);
    ASSERT_EQ(bind6(gro, "::", DPORT + 1), 0);
    ASSERT_EQ(setopt(gro, SOL_UDP, UDP_GRO, 1), 0);
    socket* s = udp6_socket();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(bind6(s, "::", DPORT), 0);
    for (devck dev : {devck::none, devck::verified, devck::complete}) {
        SCOPED_TRACE(int(dev));
        std::vector<packet> pkts(4);
        for (size_t k = 0; k < pkts.size(); k++) {
            pkts[k].payload.assign(k == 3 ? 200 : 600, u8(0x30 + k));
            pkts[k].dev = dev;
        }
        got.clear();
        keeping = true;
        run(NETIF_F_GRO_FRAGLIST, pkts);
        keeping = false;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].gso_segs, 4u);
        EXPECT_EQ(got[0].ip_summed, CHECKSUM_UNNECESSARY);
        deliver_kept();
        for (size_t k = 0; k < pkts.size(); k++) {
            received r = recv(s);
            ASSERT_EQ(r.result, int(pkts[k].payload.size())) << "datagram " << k;
            EXPECT_TRUE(r.data == pkts[k].payload) << "datagram " << k;
        }
        EXPECT_EQ(recv(s).result, -EAGAIN);
    }
}

// ---- A test tunnel's hooks ------------------------------------------------------------

struct hook_log {
    int receives = 0, completes = 0;
    std::vector<int> complete_offsets;
    std::vector<unsigned> complete_counts;
} hooks;

sk_buff* tunnel_gro_receive(struct sock*, list_head* head, sk_buff* skb)
{
    hooks.receives++;
    EXPECT_EQ(skb_gro_offset(skb), 48u) << "past the outer IPv6 and UDP headers";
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
    hooks.complete_counts.push_back(NAPI_GRO_CB(skb)->count);
    EXPECT_EQ(skb_shinfo(skb)->gso_type, unsigned(SKB_GSO_UDP_TUNNEL_CSUM));
    EXPECT_EQ(skb->encapsulation, 1);
    return 0;
}

// What the tunnel merged on receive is completed by the tunnel too, for
// aggregates of any size (the completion's lookup must find the same
// socket as the receive's).
TEST_F(Udp6Gro, ATunnelSocketCompletesWhatItMerged)
{
    constexpr unsigned TUNNEL = 5555;
    socket* s = udp6_socket();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(bind6(s, "::", TUNNEL), 0);
    // The option turns the socket lookup of GRO on (and off at close).
    ASSERT_EQ(setopt(s, SOL_UDP, UDP_GRO, 1), 0);
    struct sock* sk = s->sk;
    udp_sk(sk)->gro_receive = tunnel_gro_receive;
    udp_sk(sk)->gro_complete = tunnel_gro_complete;
    for (unsigned n : {2u, 63u, 64u, 100u}) {
        SCOPED_TRACE(std::to_string(n) + " packets");
        hooks = {};
        got.clear();
        packet p;
        p.payload.assign(100, 7);
        gro_dev& g = the_dev();
        g.dev->features = NETIF_F_GRO | NETIF_F_SG;
        ASSERT_TRUE(napi_schedule_prep(&g.napi));
        local_bh_disable();
        for (unsigned k = 0; k < n; k++) {
            bytes f = frame(p, TUNNEL);
            sk_buff* skb = __napi_alloc_skb(&g.napi, unsigned(f.size()), GFP_ATOMIC);
            std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
            skb_set_hash(skb, 1, true);
            skb->protocol = eth_type_trans(skb, g.dev);
            napi_gro_receive(&g.napi, skb);
        }
        napi_gro_flush(&g.napi, false);
        gro_normal_list(&g.napi);
        napi_complete_done(&g.napi, 1);
        local_bh_enable();
        EXPECT_EQ(hooks.receives, int(n));
        ASSERT_EQ(hooks.completes, 1);
        EXPECT_EQ(hooks.complete_offsets[0], 48);
        EXPECT_EQ(hooks.complete_counts[0], n);
        ASSERT_EQ(got.size(), 1u);
    }
    udp_sk(sk)->gro_receive = nullptr;
    udp_sk(sk)->gro_complete = nullptr;
}

}  // namespace
}  // namespace gro_test
}  // namespace udp6test
