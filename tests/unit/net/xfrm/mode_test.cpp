// The mode steps on their own: what a received packet looks like after the
// transport, tunnel and BEET decapsulation (ECN and DSCP, rebuilt headers,
// the option-length limit of a rebuilt BEET header), and the gap or header
// an outbound level builds, with BEET packets taken out and back in.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "xfrm_packets.h"
#include "xfrm_support.h"

#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/ip.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

constexpr u32 OUTER_SRC = 0x0a000001, OUTER_DST = 0x0a000002;
constexpr u32 INNER_SRC = 0xc0a80001, INNER_DST = 0xc0a80002;

// A state record used by the mode steps only (never in a database).
struct mode_state {
    xfrm_state x{};
    // The selector holds the inner address pair, props and id the outer one. A BEET packet on the
    // wire has no inner addresses, so decapsulation can take them only from the selector, while
    // encapsulation writes props.saddr and id.daddr into the new header.
    mode_state(u8 mode, u16 family = AF_INET, u16 sel_family = AF_INET)
    {
        x.props.mode = mode;
        x.props.family = family;
        x.selector.family = sel_family;
        x.selector.src_addr = addr4(INNER_SRC);
        x.selector.dst_addr = addr4(INNER_DST);
        x.props.saddr = addr4(OUTER_SRC);
        x.id.daddr = addr4(OUTER_DST);
        // Has to agree with props: the same mode and family, the family narrowed to a byte, and a
        // last field that is 1 for tunnel and BEET and 0 for the other modes.
        x.outer_mode = {mode, u8(family), u8(mode == XFRM_MODE_TUNNEL || mode == XFRM_MODE_BEET ? 1 : 0)};
    }
};

// A received packet after its transform: the network header at the outer
// header, the transport header `th` bytes and the data `data_at` bytes
// into the frame.
sk_buff* after_transform(const bytes& frame, unsigned th, unsigned data_at, u8 protocol)
{
    // The frame ends up with 128 spare bytes in front and 128 behind. BEET needs the front room,
    // because a rebuilt header can be longer than the pseudo-header it replaces: 60 bytes for 48
    // when there are 40 option bytes.
    sk_buff* skb = alloc_skb(unsigned(frame.size()) + 256, GFP_KERNEL);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    // Records the current data position, so it has to come before the pull below. Afterwards data
    // has moved on, but the network header still marks the start of the frame.
    skb_reset_network_header(skb);
    skb->transport_header = u16(skb->network_header + th);
    skb_pull(skb, data_at);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // The mode step learns what is inside from this control block field, not from skb->protocol,
    // which names the outer IPv4 here and is checked later for having followed the inner packet.
    XFRM_MODE_SKB_CB(skb)->protocol = protocol;
    return skb;
}

// The distance from transport header to data gives the length of the header to move. With th = 8
// and data at 36 it is 28 bytes, so the header slides forward by 8 over the ESP gap and ends right
// before the payload.
TEST(XfrmModeInput, TransportMovesTheHeaderWithItsOptions)
{
    mode_state s(XFRM_MODE_TRANSPORT);
    // Seven no-ops and an end marker make the header 28 bytes long. A step that moved a fixed 20
    // bytes would fail the comparison at the end.
    const bytes opts = {1, 1, 1, 1, 1, 1, 1, 0};
    const bytes payload(20, 0x5a);
    bytes frame = ip4(IPPROTO_ESP, OUTER_SRC, OUTER_DST, {}, 0, 0x4000, opts);
    const bytes header = frame;
    frame.insert(frame.end(), 8, 0xee);  // the removed ESP header
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The transform left the transport header 28 bytes before the payload.
    sk_buff* skb = after_transform(frame, 8, 36, IPPROTO_UDP);
    unsigned char* start = skb->head + skb->network_header;
    ASSERT_EQ(xfrm_inner_mode_input(&s.x, skb), 0);
    EXPECT_EQ(skb_network_header(skb), start + 8);
    EXPECT_EQ(skb_network_header(skb) + 28, skb->data);
    EXPECT_EQ(skb_transport_header(skb), skb->data);
    bytes moved(skb_network_header(skb), skb_network_header(skb) + 28);
    // The total length is counted again from the moved header: 28 bytes of header and 20 of
    // payload, without the 8 removed ones.
    EXPECT_EQ(get_unaligned_be16(&moved[2]), 20 + 28);
    EXPECT_EQ(get_unaligned_be16(&moved[10]), get_unaligned_be16(&header[10])) << "checksum left for the finish";
    // With the old length put back, the whole header must equal the one sent, which shows that the
    // length is the only field changed.
    moved[2] = header[2];
    moved[3] = header[3];
    EXPECT_EQ(moved, header);
    kfree_skb(skb);
}

// ECN is the low two bits of the TOS byte and DSCP the upper six. A congestion mark (3) outside
// reaches an inner packet that is ECN-capable unless NOECN is set, and the outer DSCP replaces the
// inner one only with DECAP_DSCP. For example, outer 46 << 2 | 3 over inner 2 gives DSCP 46 with
// CE.
TEST(XfrmModeInput, TunnelCarriesEcnAndDscpInward)
{
    struct {
        u8 outer, inner, flags, want;
    } cases[] = {
        {3, 2, 0, 3},                                   // CE over ECT(0)
        {3, 1, 0, 3},                                   // CE over ECT(1)
        {3, 2, XFRM_STATE_NOECN, 2},
        {3, 0, 0, 0},                                   // Not-ECT stays
        {0, 3, 0, 3},
        {u8(46 << 2), 1, XFRM_STATE_DECAP_DSCP, u8(46 << 2 | 1)},
        {u8(46 << 2 | 3), 2, XFRM_STATE_DECAP_DSCP, u8(46 << 2 | 3)},
        {u8(46 << 2), u8(10 << 2), 0, u8(10 << 2)},     // DSCP kept without the flag
    };
    for (const auto& c : cases) {
        mode_state s(XFRM_MODE_TUNNEL);
        s.x.props.flags = c.flags;
        const bytes inner = ip4(IPPROTO_UDP, INNER_SRC, INNER_DST, bytes(12, 1), c.inner);
        bytes frame = ip4(IPPROTO_ESP, OUTER_SRC, OUTER_DST, {}, c.outer);
        frame.insert(frame.end(), inner.begin(), inner.end());
        sk_buff* skb = after_transform(frame, 20, 20, IPPROTO_IPIP);
        ASSERT_EQ(xfrm_inner_mode_input(&s.x, skb), 0);
        const u8* h = skb_network_header(skb);
        EXPECT_EQ(h, skb->data);
        EXPECT_EQ(h[1], c.want) << int(c.outer) << " " << int(c.inner);
        // Summing a header together with its own checksum gives 0 when they agree. Turning TOS 2
        // into 3 raises the first 16-bit word from 0x4502 to 0x4503, so the checksum field has to
        // drop by one.
        EXPECT_EQ(csum16(h, 20), 0) << "the inner checksum follows the change";
        EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
        kfree_skb(skb);
    }
}

// The control block names neither IPv4 nor IPv6 as the inner protocol, so there is no inner header
// to expose. The buffer stays with the caller on failure, which is why the test frees it.
TEST(XfrmModeInput, TunnelOfAnotherProtocolFails)
{
    mode_state s(XFRM_MODE_TUNNEL);
    bytes frame = ip4(IPPROTO_ESP, OUTER_SRC, OUTER_DST, {});
    frame.insert(frame.end(), 40, 0);
    sk_buff* skb = after_transform(frame, 20, 20, 47);
    EXPECT_LT(xfrm_inner_mode_input(&s.x, skb), 0);
    kfree_skb(skb);
}

TEST(XfrmModeInput, TunnelWithIpv6Inside)
{
    mode_state s(XFRM_MODE_TUNNEL);
    bytes inner(40 + 8, 0);
    // An IPv6 traffic class straddles two bytes: its upper half is the low nibble of byte 0, its
    // lower half the high nibble of byte 1. Class 2 therefore gives 0x60, 0x20.
    inner[0] = 0x60 | (2 >> 4);  // traffic class ECT(0)
    inner[1] = u8(2 << 4);
    inner[6] = IPPROTO_UDP;
    bytes frame = ip4(IPPROTO_ESP, OUTER_SRC, OUTER_DST, {}, 3);
    frame.insert(frame.end(), inner.begin(), inner.end());
    sk_buff* skb = after_transform(frame, 20, 20, IPPROTO_IPV6);
    ASSERT_EQ(xfrm_inner_mode_input(&s.x, skb), 0);
    const u8* h = skb_network_header(skb);
    // Puts the two nibbles together again: after CE is carried inward the bytes are 0x60, 0x30,
    // which give class 3. IPv6 has no header checksum to follow the change.
    EXPECT_EQ(u8((h[0] & 0xf) << 4 | h[1] >> 4) & 3, 3) << "CE";
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x86dd));
    kfree_skb(skb);
}

// A BEET packet after its transform: the outer header, then the payload
// that starts with the pseudo-header when there is one.
TEST(XfrmModeInput, BeetRebuildsTheHeaderWithinItsOptionLimit)
{
    struct {
        // hl counts 8-byte units after the first 8, and pad is the filling before the options. The
        // option length is o = (hl + 1) * 8 - (4 + pad), and ihl = 5 + o / 4: for {1, 4} that is
        // 16 - 8 = 8 and ihl 7. An accepted o is a multiple of 4 from 0 to 40. With o = 64, ihl
        // would be 21, whose low four bits are 5.
        u8 hl, pad;
        bool ok;
        unsigned ihl;
    } cases[] = {
        {1, 4, true, 7},     // o = 8
        {0, 0, true, 6},     // o = 4
        {5, 4, true, 15},    // o = 40, the most a header can carry
        {5, 0, false, 0},    // o = 44 would wrap the length field
        {8, 4, false, 0},    // o = 64 would read as no options at all
        {31, 0, false, 0},   // o = 252
        {1, 6, false, 0},    // o = 6
        {0, 8, false, 0},    // o = -4
    };
    for (const auto& c : cases) {
        mode_state s(XFRM_MODE_BEET);
        const int o = (c.hl + 1) * 8 - (4 + c.pad);
        bytes inner = {IPPROTO_UDP, c.hl, c.pad, 0};
        inner.insert(inner.end(), c.pad, 1);
        // The option bytes are really present even in the oversized cases, so a refusal comes from
        // the length rule and not from a packet that is too short. A negative o adds none.
        for (int i = 0; i < (o > 0 ? o : 0); i++)
            inner.push_back(i % 4 == 3 ? 0 : 1);
        const bytes payload(16, 0x77);
        inner.insert(inner.end(), payload.begin(), payload.end());
        // The pseudo-header has no TOS field, so the rebuilt header can get 0x28 only from this
        // outer header.
        bytes frame = ip4(IPPROTO_ESP, OUTER_SRC, OUTER_DST, {}, 0x28);
        frame.insert(frame.end(), inner.begin(), inner.end());
        sk_buff* skb = after_transform(frame, 20, 20, IPPROTO_BEETPH);
        const int r = xfrm_inner_mode_input(&s.x, skb);
        EXPECT_EQ(r == 0, c.ok) << "o = " << o;
        if (!r) {
            const u8* h = skb_network_header(skb);
            EXPECT_EQ(h, skb->data);
            EXPECT_EQ(h[0], 0x40 | c.ihl);
            EXPECT_EQ(h[1], 0x28);
            EXPECT_EQ(h[9], IPPROTO_UDP);
            EXPECT_EQ(get_unaligned_be16(h + 2), skb->len);
            // The packet grows by the rebuilt header: for o = 8 it is 28 + 16 = 44 bytes. The
            // option bytes themselves are compared in the round trip further down.
            EXPECT_EQ(skb->len, c.ihl * 4 + payload.size());
            EXPECT_EQ(get_unaligned_be32(h + 12), INNER_SRC);
            EXPECT_EQ(get_unaligned_be32(h + 16), INNER_DST);
            EXPECT_EQ(csum16(h, c.ihl * 4), 0);
            EXPECT_EQ(bytes(h + c.ihl * 4, h + c.ihl * 4 + payload.size()), payload);
        }
        kfree_skb(skb);
    }
}

// IPv4 has no route optimisation step, so the mode is refused although the packet itself is well
// formed.
TEST(XfrmModeInput, RouteOptimisationIsRefused)
{
    mode_state s(XFRM_MODE_ROUTEOPTIMIZATION);
    bytes frame = ip4(IPPROTO_ESP, OUTER_SRC, OUTER_DST, bytes(20, 0));
    sk_buff* skb = after_transform(frame, 20, 20, IPPROTO_UDP);
    EXPECT_LT(xfrm_inner_mode_input(&s.x, skb), 0);
    kfree_skb(skb);
}

// ---- output ----

unsigned big_mtu(const dst_entry*) { return 1500; }
// Just the family and the MTU callback are set, the other operations stay null. It has static
// storage because the entries in the BEET tests keep a pointer to it.
dst_ops mode_ops = [] {
    dst_ops o{};
    o.family = AF_INET;
    o.mtu = big_mtu;
    return o;
}();

// The counterpart of after_transform for sending: data stays at the IP header, and the transport
// header follows from the header length nibble, so 0x47 puts it at 28. The dst is attached without
// taking a reference, so the caller has to keep it alive as long as the buffer.
sk_buff* outbound(const bytes& packet, dst_entry* dst)
{
    sk_buff* skb = alloc_skb(unsigned(packet.size()) + 256, GFP_KERNEL);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(packet.size())), packet.data(), packet.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, (packet[0] & 0xf) * 4);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_dst_set_noref(skb, dst);
    return skb;
}

// The 20-byte header moves up by header_len, 16, and leaves the gap between itself and the
// payload. Counted from the old header, it now starts at -16, the gap runs from 4 to 20 and data
// points at 20.
TEST(XfrmModeOutput, TransportOpensAGapAfterTheHeader)
{
    mode_state s(XFRM_MODE_TRANSPORT);
    s.x.props.header_len = 16;
    const bytes packet = ip4(IPPROTO_UDP, INNER_SRC, INNER_DST, bytes(10, 3));
    sk_buff* skb = outbound(packet, nullptr);
    unsigned char* old_nh = skb_network_header(skb);
    ASSERT_EQ(xfrm_outer_mode_output(&s.x, skb), 0);
    EXPECT_EQ(skb_network_header(skb), old_nh - 16);
    // The MAC header is used here as a pointer to the protocol byte, offset 9 of the IPv4 header,
    // and not to a link-layer header.
    EXPECT_EQ(skb_mac_header(skb), skb_network_header(skb) + 9);
    EXPECT_EQ(*skb_mac_header(skb), IPPROTO_UDP);
    EXPECT_EQ(skb_transport_header(skb), skb_network_header(skb) + 20);
    EXPECT_EQ(skb->data, old_nh + 20);
    EXPECT_EQ(bytes(skb_network_header(skb), skb_network_header(skb) + 20),
              bytes(packet.begin(), packet.begin() + 20));
    EXPECT_EQ(bytes(skb->data, skb->data + 10), bytes(10, 3));
    kfree_skb(skb);
}

// Three ways to have no output step: a mode number without one, route optimisation over IPv4, and
// tunnel mode with a family that is neither IPv4 nor IPv6.
TEST(XfrmModeOutput, UnknownModesAndFamilies)
{
    mode_state odd(3);
    mode_state ro4(XFRM_MODE_ROUTEOPTIMIZATION);
    mode_state fam(XFRM_MODE_TUNNEL, 7);
    for (xfrm_state* x : {&odd.x, &ro4.x, &fam.x}) {
        sk_buff* skb = outbound(ip4(IPPROTO_UDP, INNER_SRC, INNER_DST, bytes(4, 0)), nullptr);
        EXPECT_EQ(xfrm_outer_mode_output(x, skb), -EOPNOTSUPP);
        kfree_skb(skb);
    }
}

// BEET out, then the transform's gap skipped as the peer's transform
// would, then BEET in: the inner header comes back with its options.
TEST(XfrmModeOutput, BeetTakesOptionsOutAndBack)
{
    dst_entry dst{};
    dst.family_ops = &mode_ops;
    dst.device = init_net.loopback_dev;
    // The word combines a pointer to the shared default metrics with a flag in its low bits that
    // marks them as read-only.
    dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
    // The entry lives on the stack, so the count starts far above zero and no stray put can bring
    // it to its release.
    rcuref_init(&dst.refs, 1000);
    const unsigned esp_hlen = 8;
    // A pseudo-header fills whole 8-byte units, so 4 + olen has to be padded up: 8 and 40 need 4
    // bytes of padding, 4 and 12 need none. With 0 there is no pseudo-header at all.
    for (unsigned olen : {0u, 4u, 8u, 12u, 40u}) {
        mode_state s(XFRM_MODE_BEET);
        // header_len covers the transform's own 8 bytes and 8 more for BEET. The gap left in front
        // of data must still be exactly the transform's 8, as checked below.
        s.x.props.header_len = int(esp_hlen + 8);
        bytes opts;
        for (unsigned i = 0; i < olen; i++)
            opts.push_back(i + 1 == olen ? 0 : 1);
        const bytes payload(24, 0x42);
        const bytes packet = ip4(IPPROTO_UDP, INNER_SRC, INNER_DST, payload, 0x10, 0x4000, opts);
        // Entered before the dst is attached, since the buffer holds no reference to it, and left
        // once the mode step has finished with it.
        rcu_read_lock();
        sk_buff* skb = outbound(packet, &dst);
        ASSERT_EQ(xfrm_outer_mode_output(&s.x, skb), 0) << olen;
        rcu_read_unlock();
        const u8* h = skb_network_header(skb);
        EXPECT_EQ(h[0], 0x45);
        EXPECT_EQ(h[9], olen ? IPPROTO_BEETPH : IPPROTO_UDP);
        EXPECT_EQ(get_unaligned_be32(h + 12), OUTER_SRC);
        EXPECT_EQ(get_unaligned_be32(h + 16), OUTER_DST);
        EXPECT_EQ(skb_transport_header(skb), h + 20);
        EXPECT_EQ(skb->data - (h + 20), long(esp_hlen)) << "room for the transform's header";
        // The peer: outer header, then what followed the transform's header.
        bytes frame(h, h + 20);
        // Leaves out the 8 bytes reserved for the transform, so the pseudo-header, or the payload
        // when there are no options, directly follows the outer header. The total length is then
        // set to match the joined frame.
        frame.insert(frame.end(), skb->data, skb->data + skb->len);
        put_unaligned_be16(u16(frame.size()), &frame[2]);
        kfree_skb(skb);
        sk_buff* in = after_transform(frame, 20, 20, frame[9]);
        XFRM_MODE_SKB_CB(in)->protocol = frame[9];
        ASSERT_EQ(xfrm_inner_mode_input(&s.x, in), 0) << olen;
        const u8* r = skb_network_header(in);
        // Version and header length are back as sent, 0x48 for 12 option bytes, although the outer
        // header was a plain 0x45. The TOS made the trip in the outer header.
        EXPECT_EQ(r[0], packet[0]) << olen;
        EXPECT_EQ(r[1], packet[1]);
        EXPECT_EQ(r[9], IPPROTO_UDP);
        EXPECT_EQ(bytes(r + 20, r + 20 + olen), opts);
        EXPECT_EQ(bytes(r + 20 + olen, r + in->len), payload);
        EXPECT_EQ(csum16(r, 20 + olen), 0);
        kfree_skb(in);
    }
}

// The four fixed bytes of the pseudo-header have no place for fragment fields, so the peer could
// not rebuild them. The error differs from the -EOPNOTSUPP of an unknown mode.
TEST(XfrmModeOutput, BeetRefusesInnerFragments)
{
    dst_entry dst{};
    dst.family_ops = &mode_ops;
    dst.device = init_net.loopback_dev;
    dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
    rcuref_init(&dst.refs, 1000);
    mode_state s(XFRM_MODE_BEET);
    s.x.props.header_len = 16;
    rcu_read_lock();
    // 0x2000 is the more-fragments bit with offset 0, so a first fragment is already refused.
    sk_buff* skb = outbound(ip4(IPPROTO_UDP, INNER_SRC, INNER_DST, bytes(8, 0), 0, 0x2000), &dst);
    EXPECT_EQ(xfrm_outer_mode_output(&s.x, skb), -EAFNOSUPPORT);
    rcu_read_unlock();
    kfree_skb(skb);
}

}  // namespace
