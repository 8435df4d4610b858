// IPv6 local output, taken at the neighbour hand-off: the header ip6_xmit
// builds (traffic class, label, payload length, hop limit, addresses, mark
// and priority) as the protocol analyser reads it, automatic flow labels in
// every mode, the jumbo header, too-big packets, the MTU of probing
// sockets, fragmentation hand-off, IPv6 disabled on the route's device,
// multicast loop-back and the next hop of each route kind.
#include <cstdio>
#include <cstdlib>

#include <orvek/bottom_half.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/route_abi.h>

#include "ip6_support.h"
#include "support/tshark.h"

namespace ip6test {
namespace {

// Space kept free in front of every payload, from which the headers are pushed later: 40 bytes for
// IPv6, 8 more for the jumbo option, and a link header when the frame goes out on the wire.
constexpr unsigned HEADROOM = 256;

// Position-dependent bytes, so that a shifted or truncated copy fails a comparison: b[0] is 3,
// b[1] is 10, b[36] is 255 and b[37] wraps from 262 to 6. The sequence repeats after 256 bytes.
bytes pattern(unsigned n)
{
    bytes b(n);
    for (unsigned i = 0; i < n; i++)
        b[i] = u8(i * 7 + 3);
    return b;
}

// A transport's packet on the tests' output route.
sk_buff* out_skb(const bytes& payload, rt6_info& rt)
{
    // The reserve has to come before skb_put, while the buffer is still empty, because it moves
    // the point where the payload will start.
    sk_buff* skb = alloc_skb(unsigned(payload.size()) + HEADROOM, GFP_KERNEL);
    skb_reserve(skb, int(HEADROOM));
    u8* to = static_cast<u8*>(skb_put(skb, unsigned(payload.size())));
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes. The zero-length packet in the settled-neighbour test takes this path.
    if (!payload.empty())
        std::memcpy(to, payload.data(), payload.size());
    // No reference is taken on the route, so rt must outlive the packet. Callers pass the
    // fixture's route, not a local copy.
    skb_dst_set_noref(skb, &rt.dst);
    return skb;
}

// The label is given in host order and stored in network order. Left at 0 it means the flow names
// no label, which leaves the choice to the automatic label rules.
flowi6 flow(const char* daddr, u32 label = 0)
{
    flowi6 fl{};
    fl.daddr = addr6(daddr);
    fl.saddr = addr6("2001:db8::1");
    fl.flowi6_proto = 253;  // experimental: the analyser reads the payload as data
    fl.flowlabel = cpu_to_be32(label);
    fl.fl6_sport = cpu_to_be16(4000);
    fl.fl6_dport = cpu_to_be16(5000);
    return fl;
}

// Calls ip6_xmit with bottom halves off and inside an RCU read section. The packet is given away
// by the call: no test touches skb afterwards, whatever the result. Mind the argument order, since
// ip6_xmit takes the mark before the traffic class while this helper takes it after.
int xmit(test_sock& s, sk_buff* skb, flowi6& fl, int tclass = 0, u32 mark = 0, u32 priority = 0)
{
    local_bh_disable();
    rcu_read_lock();
    int r = ip6_xmit(s.sk(), skb, &fl, mark, nullptr, tclass, priority);
    rcu_read_unlock();
    local_bh_enable();
    return r;
}

// First header word in host order: 4 bits of version, 8 of traffic class, 20 of label. Both
// readers index without a length check, so the packet must hold at least 4 and 6 bytes
// respectively.
u32 word0(const bytes& p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
// The payload length field, which leaves out the fixed 40-byte header: a 140-byte packet reads
// 100.
unsigned plen(const bytes& p) { return unsigned(p[4] << 8 | p[5]); }

// Switches automatic labels and label state ranges off for the start of every test, so a label
// seen on a packet comes from its flow unless the test turns them on. Both settings live in
// init_net, which outlasts the fixture, hence the saved copies.
class Ip6OutTest : public Ip6Test {
protected:
    u8 saved_auto = 0, saved_ranges = 0;
    void SetUp() override
    {
        Ip6Test::SetUp();
        saved_auto = init_net.ipv6.sysctl_auto_flowlabels;
        saved_ranges = init_net.ipv6.sysctl_flowlabel_state_ranges;
        init_net.ipv6.sysctl_auto_flowlabels = 0;
        init_net.ipv6.sysctl_flowlabel_state_ranges = 0;
    }
    void TearDown() override
    {
        init_net.ipv6.sysctl_auto_flowlabels = saved_auto;
        init_net.ipv6.sysctl_flowlabel_state_ranges = saved_ranges;
        // Cleared here so that the setting does not survive the test that disables the device, and
        // ahead of the base teardown because it still goes through a.idev.
        a.idev->conf.disable_ipv6 = 0;
        Ip6Test::TearDown();
    }
};

TEST_F(Ip6OutTest, XmitBuildsTheHeaderTheAnalyserReads)
{
    test_sock s;
    // Neither the socket nor the route sets a hop limit in this test, so the device's 55 has to
    // appear in byte 7.
    a.idev->conf.hop_limit = 55;
    bytes payload = pattern(100);
    flowi6 fl = flow("2001:db8::99", 0x12345);
    // Class 0x28, mark 7 and priority 3 are all different, so two swapped arguments would show in
    // the checks below.
    ASSERT_EQ(xmit(s, out_skb(payload, rts().out), fl, 0x28, 7, 3), 0);
    ASSERT_EQ(st().sent.size(), 1u);
    const sent_packet& p = st().sent[0];
    // 0x60000000 for version 6, 0x02800000 for the class and 0x12345 for the label combine to
    // 0x62812345.
    EXPECT_EQ(word0(p.data), 0x60000000u | 0x28u << 20 | 0x12345u);
    EXPECT_EQ(plen(p.data), 100u);
    EXPECT_EQ(p.data[6], 253);
    EXPECT_EQ(p.data[7], 55);
    EXPECT_EQ(0, std::memcmp(&p.data[8], &fl.saddr, 16));
    EXPECT_EQ(0, std::memcmp(&p.data[24], &fl.daddr, 16));
    EXPECT_EQ(bytes(p.data.begin() + 40, p.data.end()), payload);
    EXPECT_EQ(p.mark, 7u);
    EXPECT_EQ(p.priority, 3u);
    EXPECT_EQ(p.dev, a.dev);
    // The route has no gateway, so the neighbour asked for is the destination itself.
    EXPECT_TRUE(ipv6_addr_equal(&p.nexthop, &fl.daddr));

    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, {p.data}, {},
                                           {"ipv6.version", "ipv6.tclass", "ipv6.flow", "ipv6.plen", "ipv6.nxt",
                                            "ipv6.hlim", "ipv6.src", "ipv6.dst", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 9u);
    EXPECT_EQ(rows[0][0], "6");
    // Class and label are compared as numbers, because strtoul in base 16 accepts the 0x prefix
    // and any zero padding the analyser prints.
    EXPECT_EQ(std::strtoul(rows[0][1].c_str(), nullptr, 16), 0x28ul);
    EXPECT_EQ(std::strtoul(rows[0][2].c_str(), nullptr, 16), 0x12345ul);
    // The six remaining fields are compared together. The empty last one means the analyser found
    // nothing malformed.
    EXPECT_EQ((std::vector<std::string>(rows[0].begin() + 3, rows[0].end())),
              (std::vector<std::string>{"100", "253", "55", "2001:db8::1", "2001:db8::99", ""}));
}

TEST_F(Ip6OutTest, ASettledNeighbourPutsTheFrameOnTheWire)
{
    st().neigh_settled = true;
    (void)a.sent();
    // Frames already on the device would upset the count of four below.
    a.sent().clear();
    std::vector<testsupport::frame_bytes> frames;
    // The empty payload still makes a whole 40-byte packet, and 1452 bytes make one of 1492.
    for (unsigned len : {0u, 1u, 100u, 1452u}) {
        test_sock s;
        flowi6 fl = flow("2001:db8::99");
        ASSERT_EQ(xmit(s, out_skb(pattern(len), rts().out), fl), 0);
    }
    // Reset ahead of the checks, so that a failing assertion below cannot leave the neighbour
    // settled.
    st().neigh_settled = false;
    EXPECT_TRUE(st().sent.empty());  // none went through the resolving output
    std::vector<bytes>& wire = a.sent();
    ASSERT_EQ(wire.size(), 4u);
    for (auto& f : wire)
        frames.push_back(f);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames, {},
                                           {"eth.dst", "eth.type", "ipv6.plen", "ipv6.dst", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 4u);
    const char* lens[] = {"0", "1", "100", "1452"};
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        // The length field counts the payload alone, so it equals the requested size although the
        // frame also carries the Ethernet and IPv6 headers.
        EXPECT_EQ(rows[i], (std::vector<std::string>{"02:00:00:00:99:01", "0x86dd", lens[i], "2001:db8::99", ""}));
    }
}

TEST_F(Ip6OutTest, HopLimitFromSocketRouteOrDevice)
{
    // The rows go from the weakest source to the strongest: the device's value applies when the
    // metric is 0 and uc_hops is -1, a non-zero metric overrides it, and the socket's own value
    // overrides both.
    struct {
        const char* name;
        u32 metric;
        int uc_hops;
        int expect;
    } cases[] = {
        {"the device's setting", 0, -1, 55},
        {"the route's metric", 33, -1, 33},
        {"the socket's own", 33, 7, 7},
    };
    a.idev->conf.hop_limit = 55;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().sent.clear();
        // Metric numbers start at 1 while the array starts at 0, hence the subtraction. The array
        // belongs to the shared route, so every row writes its own value, 0 included.
        rts().out_metrics.metrics[RTAX_HOPLIMIT - 1] = c.metric;
        test_sock s;
        s.np.uc_hops = s16(c.uc_hops);
        flowi6 fl = flow("2001:db8::99");
        ASSERT_EQ(xmit(s, out_skb(pattern(8), rts().out), fl), 0);
        ASSERT_EQ(st().sent.size(), 1u);
        EXPECT_EQ(st().sent[0].data[7], c.expect);
        // This helper looks at the route and device but not the socket: in the last row it gives
        // 33 while the packet carries 7.
        EXPECT_EQ(ip6_dst_hoplimit(&rts().out.dst), c.metric ? int(c.metric) : 55);
    }
    rts().out_metrics.metrics[RTAX_HOPLIMIT - 1] = 0;
}

TEST_F(Ip6OutTest, AutomaticFlowLabelsInEachMode)
{
    // NONE is a socket that made no choice, which is different from one that chose OFF: in mode 1
    // the first gets a label and the second does not.
    enum choice { NONE, OFF, ON };
    // The rows spell out the modes: 0 gives no label even to a socket that asks, 1 labels unless
    // the socket declines, 2 labels when the socket asks, and 3 labels even when it declines.
    struct {
        u8 mode;
        choice sock;
        bool ranges;
        bool hashed;
    } cases[] = {
        {0, NONE, false, false}, {0, ON, false, false},  {1, NONE, false, true}, {1, OFF, false, false},
        {1, ON, false, true},    {2, NONE, false, false}, {2, OFF, false, false}, {2, ON, false, true},
        {3, NONE, false, true},  {3, OFF, false, true},   {3, ON, true, true},    {1, NONE, true, true},
    };
    // Packets are collected over the loop so that the analyser can read them in a single run at
    // the end.
    std::vector<testsupport::frame_bytes> frames;
    std::vector<std::string> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " choice " << int(c.sock));
        init_net.ipv6.sysctl_auto_flowlabels = c.mode;
        init_net.ipv6.sysctl_flowlabel_state_ranges = c.ranges;
        test_sock s;
        // Two bits hold the choice: one says that the socket has chosen, the other what it chose.
        // For NONE the first stays clear, so the cleared second bit is not taken as a refusal.
        if (c.sock != NONE)
            ipv6_opt_assign(&s.np, IPV6_OPT_AUTO_LABEL_CHOSEN, true);
        ipv6_opt_assign(&s.np, IPV6_OPT_AUTO_LABEL, c.sock == ON);
        // The helper reports the socket's choice or, without one, the mode's default; it does not
        // apply the modes that override a socket. So mode 0 with ON gives true though the packet
        // goes unlabelled, and mode 3 with OFF gives false though it is labelled.
        EXPECT_EQ(ip6_autoflowlabel(&init_net, &s.np), c.sock == NONE ? (c.mode == 1 || c.mode == 3) : c.sock == ON);
        st().sent.clear();
        flowi6 fl = flow("2001:db8::99");
        ASSERT_EQ(xmit(s, out_skb(pattern(20), rts().out), fl), 0);
        ASSERT_EQ(st().sent.size(), 1u);
        const sent_packet& p = st().sent[0];
        u32 label = word0(p.data) & 0xfffff;
        if (c.hashed) {
            u32 h = p.hash;
            // The label is the packet's hash rotated by 16 bits and cut to 20. A hash of
            // 0x12345678 turns into 0x56781234 and leaves 0x81234.
            u32 expect = ((h << 16) | (h >> 16)) & 0xfffff;
            // With state ranges on, the top bit of the 20-bit label is set, so 0x01234 would
            // become 0x81234.
            if (c.ranges)
                expect |= 0x80000;
            EXPECT_EQ(label, expect);
            // A label of 0 on the wire means no label, so a hashed one must not come out as 0.
            EXPECT_NE(label, 0u);
        } else {
            EXPECT_EQ(label, 0u);
        }
        frames.push_back(p.data);
        char text[16];
        std::snprintf(text, sizeof(text), "0x%05x", label);
        want.push_back(text);
    }
    // A label the flow names is kept in every mode.
    init_net.ipv6.sysctl_auto_flowlabels = 3;
    test_sock s;
    st().sent.clear();
    // State ranges are still on from the last row, yet 0x00abc has the range bit clear and must
    // arrive unchanged. This packet is not added to frames, so the row count below still matches
    // the table.
    flowi6 fl = flow("2001:db8::99", 0x00abc);
    ASSERT_EQ(xmit(s, out_skb(pattern(20), rts().out), fl), 0);
    ASSERT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(word0(st().sent[0].data) & 0xfffff, 0xabcu);

    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {}, {"ipv6.flow", "_ws.malformed"});
    ASSERT_EQ(rows.size(), frames.size());
    for (size_t i = 0; i < rows.size(); i++) {
        // Both sides are parsed back into numbers, so the width in which the analyser prints a
        // label does not matter.
        unsigned got = 0;
        std::sscanf(rows[i][0].c_str(), "%x", &got);
        unsigned w = 0;
        std::sscanf(want[i].c_str(), "%x", &w);
        EXPECT_EQ(got, w) << i;
        EXPECT_EQ(rows[i][1], "") << i;
    }
}

TEST_F(Ip6OutTest, JumboHeaderOnAGsoPayloadOver65535)
{
    test_sock s;
    bytes payload = pattern(70000);
    sk_buff* skb = out_skb(payload, rts().out);
    // A non-zero gso_size marks the packet as one to be segmented later. That lets 70000 bytes
    // pass the route's MTU without being fragmented or refused.
    skb_shinfo(skb)->gso_size = 1400;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
    flowi6 fl = flow("2001:db8::99");
    ASSERT_EQ(xmit(s, skb, fl), 0);
    ASSERT_EQ(st().sent.size(), 1u);
    const sent_packet& p = st().sent[0];
    // The 8 extra bytes are a hop-by-hop header inserted between the fixed header and the payload.
    ASSERT_EQ(p.data.size(), 40u + 8u + 70000u);
    // 70008 does not fit in 16 bits, so the field is 0 and the real length moves into the option.
    EXPECT_EQ(plen(p.data), 0u);
    EXPECT_EQ(p.data[6], 0);  // hop-by-hop
    // The transport's protocol number moves here from byte 6. The 0 after it is the header's
    // length in 8-byte units beyond the first 8, and the option then carries 4 bytes.
    EXPECT_EQ(p.data[40], 253);
    EXPECT_EQ(p.data[41], 0);
    EXPECT_EQ(p.data[42], 0xC2);
    EXPECT_EQ(p.data[43], 4);
    // The 32-bit length counts the 8-byte hop-by-hop header as well as the payload, but not the
    // fixed header: 8 + 70000.
    EXPECT_EQ(u32(p.data[44]) << 24 | u32(p.data[45]) << 16 | u32(p.data[46]) << 8 | p.data[47], 70008u);
    EXPECT_TRUE(p.cb_flags & IP6SKB_FAKEJUMBO);
    EXPECT_TRUE(st().fragmented.empty());
}

TEST_F(Ip6OutTest, TooBigForTheRoute)
{
    // With the 40-byte header, 1240 bytes of payload give 1280 and 1241 give 1281, one on each
    // side of the limit.
    rts().route_mtu = 1280;
    test_sock s;
    flowi6 fl = flow("2001:db8::99");
    // 1240 bytes fill the MTU exactly; one more is refused to the sender.
    ASSERT_EQ(xmit(s, out_skb(pattern(1240), rts().out), fl), 0);
    EXPECT_EQ(st().sent.size(), 1u);
    EXPECT_EQ(xmit(s, out_skb(pattern(1241), rts().out), fl), -EMSGSIZE);
    EXPECT_EQ(st().sent.size(), 1u);
    // The refusal reaches the sender twice, as the return value and as a local error that carries
    // the MTU to use. A single entry also shows that the packet that fitted raised none.
    EXPECT_EQ(st().local_errors, (std::vector<std::pair<int, u32>>{{EMSGSIZE, 1280u}}));
    EXPECT_TRUE(st().fragmented.empty());
    // A packet that may be fragmented locally goes to fragmentation.
    sk_buff* skb = out_skb(pattern(1241), rts().out);
    // Set before the packet is handed over; the same 1241 bytes that were refused above are now
    // accepted.
    skb->ignore_df = 1;
    EXPECT_EQ(xmit(s, skb, fl), 0);
    ASSERT_EQ(st().fragmented.size(), 1u);
    // Fragmentation receives the packet whole, 40 + 1241 bytes, with the header already built.
    EXPECT_EQ(st().fragmented[0].size(), 1281u);
    EXPECT_EQ(st().sent.size(), 1u);
}

TEST_F(Ip6OutTest, ProbingSocketsSendUpToTheDeviceMtu)
{
    struct {
        const char* name;
        unsigned mode;  // path-MTU discovery mode
        size_t sent, fragmented;
    } cases[] = {
        {"the route's MTU", 0, 0, 1},
        {"probe: the device's MTU", 3, 1, 0},
    };
    rts().route_mtu = 1280;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().sent.clear();
        st().fragmented.clear();
        test_sock s;
        // Replaces just the mode bits and keeps the socket's other flags. The cast is needed
        // because the bit operations widen the value beyond 16 bits.
        s.np.opt_flags = u16((s.np.opt_flags & ~IPV6_OPT_PMTU_MODE_MASK) | (c.mode << IPV6_OPT_PMTU_MODE_SHIFT));
        // The finished packet is 1400 bytes, above the route's MTU of 1280 but within the
        // device's, so the mode alone decides which way it goes.
        sk_buff* skb = out_skb(pattern(1400 - 40), rts().out);
        // ip6_local_out expects a header to be there already, so one is built by hand. Its length
        // field stays 0, which lets the last check show that local output fills it in.
        skb_push(skb, 40);
        skb_reset_network_header(skb);
        std::memset(skb->data, 0, 40);
        skb->data[0] = 0x60;
        skb->data[6] = 17;
        skb->data[7] = 64;
        // A locally made packet belongs to its socket: the MTU rule reads
        // the socket from the packet.
        skb->sk = s.sk();
        local_bh_disable();
        rcu_read_lock();
        EXPECT_EQ(ip6_local_out(&init_net, s.sk(), skb), 0);
        rcu_read_unlock();
        local_bh_enable();
        EXPECT_EQ(st().sent.size(), c.sent);
        EXPECT_EQ(st().fragmented.size(), c.fragmented);
        // A packet ends up in one of the two records, so the one to read depends on the row.
        const bytes& p = c.sent ? st().sent[0].data : st().fragmented[0];
        EXPECT_EQ(plen(p), 1360u);  // written by local output
    }
}

// A transport's packet with its IPv6 header, as datagram building leaves it.
sk_buff* built_skb(unsigned total, rt6_info& rt)
{
    // total includes the header and must be at least 40, since the unsigned subtraction would wrap
    // below that. A total of 600 leaves 560 bytes of payload. The length field is left 0 for local
    // output to write.
    sk_buff* skb = out_skb(pattern(total - 40), rt);
    skb_push(skb, 40);
    skb_reset_network_header(skb);
    std::memset(skb->data, 0, 40);
    skb->data[0] = 0x60;
    skb->data[6] = 253;
    skb->data[7] = 64;
    in6_addr src = addr6("2001:db8::1"), dst = addr6("2001:db8::99");
    std::memcpy(skb->data + 8, &src, 16);
    std::memcpy(skb->data + 24, &dst, 16);
    return skb;
}

TEST_F(Ip6OutTest, SendWholeFragmentOrSegment)
{
    // Any one of three conditions sends a packet to fragmentation: it exceeds the MTU, the route
    // has the all-fragment feature, or it exceeds a non-zero frag_max_size. A GSO packet is judged
    // by the size of its segments, not its own.
    struct {
        const char* name;
        unsigned len, route_mtu;
        u16 frag_max_size;
        bool allfrag;
        u16 gso_size;
        size_t sent, fragmented;
        int ret;
    } cases[] = {
        {"within the MTU", 1500, 1500, 0, false, 0, 1, 0, 0},
        {"one byte over", 1281, 1280, 0, false, 0, 0, 1, 0},
        {"the all-fragment feature", 600, 1500, 0, true, 0, 0, 1, 0},
        {"larger than the largest fragment received", 600, 1500, 500, false, 0, 0, 1, 0},
        {"as large as the largest fragment received", 600, 1500, 600, false, 0, 1, 0, 0},
        {"GSO whose segments fit", 4000, 1500, 0, false, 1400, 1, 0, 0},
        {"GSO whose segments do not fit, without an IPv6 segmenter", 4000, 1280, 0, false, 1400, 0, 0, -ENOMEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().sent.clear();
        st().fragmented.clear();
        rts().route_mtu = c.route_mtu;
        rts().out_metrics.metrics[RTAX_FEATURES - 1] = c.allfrag ? RTAX_FEATURE_ALLFRAG : 0;
        sk_buff* skb = built_skb(c.len, rts().out);
        // The control block is cleared before the one field is set, so leftover bytes cannot act
        // as flags or as a fragment size.
        std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
        IP6CB(skb)->frag_max_size = c.frag_max_size;
        if (c.gso_size) {
            skb_shinfo(skb)->gso_size = c.gso_size;
            skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
            // Segment count, rounded up. The 48 bytes are the IPv6 and UDP headers: 3952 bytes of
            // data at 1400 apiece make 3 segments.
            skb_shinfo(skb)->gso_segs = u16((c.len - 48 + c.gso_size - 1) / c.gso_size);
            // The transport header's place is needed to work out a segment's size: 40 + 8 + 1400 =
            // 1448, which fits 1500 but not 1280.
            skb->transport_header = u16(skb->network_header + 40);
        }
        local_bh_disable();
        rcu_read_lock();
        EXPECT_EQ(ip6_local_out(&init_net, nullptr, skb), c.ret);
        rcu_read_unlock();
        local_bh_enable();
        EXPECT_EQ(st().sent.size(), c.sent);
        EXPECT_EQ(st().fragmented.size(), c.fragmented);
    }
    rts().out_metrics.metrics[RTAX_FEATURES - 1] = 0;
}

TEST_F(Ip6OutTest, LocalOutputLengthFieldAboveTheMaximum)
{
    sk_buff* skb = out_skb(pattern(70000), rts().out);
    skb_push(skb, 40);
    skb_reset_network_header(skb);
    // A length planted in advance, so that reading 0 afterwards proves the field was written and
    // not merely left alone.
    skb->data[4] = 0x12;
    skb->data[5] = 0x34;
    // A result of 1 means the packet may go on and was not consumed. The test therefore still owns
    // it, can inspect it, and has to free it at the end.
    EXPECT_EQ(__ip6_local_out(&init_net, nullptr, skb), 1);
    EXPECT_EQ(plen(skb_bytes(skb)), 0u);
    // Offset of the next-header byte within the fixed header.
    EXPECT_EQ(IP6CB(skb)->nhoff, 6);
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x86DD));
    kfree_skb(skb);
}

TEST_F(Ip6OutTest, DisabledDeviceDropsTheRoutedPacket)
{
    a.idev->conf.disable_ipv6 = 1;
    test_sock s;
    flowi6 fl = flow("2001:db8::99");
    // The sender sees success although nothing is sent; the drop shows up in the recorded reason
    // alone.
    EXPECT_EQ(xmit(s, out_skb(pattern(10), rts().out), fl), 0);
    EXPECT_TRUE(st().sent.empty());
    EXPECT_EQ(st().drops, (std::vector<int>{SKB_DROP_REASON_IPV6DISABLED}));
}

TEST_F(Ip6OutTest, MulticastIsLoopedBackAndSentByScope)
{
    // Two independent decisions are tested. A local copy needs a joined group and the socket's
    // loop flag; sending needs a scope wider than the interface and a hop limit above 0. The last
    // row shows that a packet kept off the wire is still looped back.
    struct {
        const char* name;
        const char* daddr;
        bool loop;
        int uc_hops;
        size_t looped, sent;
    } cases[] = {
        {"a joined link-local group", "ff02::1", true, -1, 1, 1},
        {"loop-back turned off", "ff02::1", false, -1, 0, 1},
        {"a joined interface-local group", "ff01::1", true, -1, 1, 0},
        {"a group not joined", "ff02::99", true, -1, 0, 1},
        {"hop limit 0", "ff02::1", true, 0, 1, 0},
    };
    st().joined.push_back(addr6("ff01::1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().sent.clear();
        st().looped.clear();
        test_sock s;
        inet_assign_bit(INET_FLAGS_MC6_LOOP, s.sk(), c.loop);
        // The unicast hop limit applies although the destination is multicast, because ip6_xmit
        // takes its value from this field.
        s.np.uc_hops = s16(c.uc_hops);
        flowi6 fl = flow(c.daddr);
        ASSERT_EQ(xmit(s, out_skb(pattern(30), rts().out), fl), 0);
        EXPECT_EQ(st().looped.size(), c.looped);
        EXPECT_EQ(st().sent.size(), c.sent);
        if (!st().looped.empty()) {
            // The looped copy still starts at its IPv6 header, so the destination is at offset 24.
            EXPECT_EQ(0, std::memcmp(&st().looped[0][24], &fl.daddr, 16));
        }
    }
}

TEST_F(Ip6OutTest, NextHopOfEachRouteKind)
{
    struct {
        const char* name;
        u32 flags;
        const char* expect;
        bool fail;
        int ret;
    } cases[] = {
        {"a direct route: the destination", 0, "2001:db8::99", false, 0},
        {"a gateway route: the gateway", RTF_GATEWAY, "fe80::1", false, 0},
        {"a cached route: its destination key", RTF_CACHE, "2001:db8::77", false, 0},
        {"no entry can be made", 0, "2001:db8::99", true, -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st().sent.clear();
        st().neigh_keys.clear();
        st().drops.clear();
        st().neigh_fail = c.fail;
        // Gateway and cached key are filled in for every row while the flags vary, so the direct
        // route has to ignore both addresses.
        rts().out.flags = c.flags;
        rts().out.gateway = addr6("fe80::1");
        rts().out.dst_key.addr = addr6("2001:db8::77");
        test_sock s;
        flowi6 fl = flow("2001:db8::99");
        EXPECT_EQ(xmit(s, out_skb(pattern(30), rts().out), fl), c.ret);
        // The lookup key is recorded even in the row where no entry can be made, so the choice of
        // address is checked there too.
        ASSERT_EQ(st().neigh_keys.size(), 1u);
        in6_addr want = addr6(c.expect);
        EXPECT_TRUE(ipv6_addr_equal(&st().neigh_keys[0], &want));
        EXPECT_EQ(st().sent.size(), c.fail ? 0u : 1u);
        EXPECT_EQ(st().drops, c.fail ? std::vector<int>{SKB_DROP_REASON_NEIGH_CREATEFAIL} : std::vector<int>{});
    }
    st().neigh_fail = false;
    rts().out.flags = 0;
}

}  // namespace
}  // namespace ip6test
