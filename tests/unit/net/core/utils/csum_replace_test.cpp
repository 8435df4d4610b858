// Incremental checksum updates: random TCP and UDP segments over IPv4 and
// IPv6 whose addresses and ports are rewritten, in the checksum states
// none, complete and partial, against a full recomputation.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/inet.h>
#include <orvek/skbuff.h>

using namespace orvek;

namespace {

// The one's-complement sum of a byte string (16-bit big-endian words).
u32 sum_bytes(const std::vector<u8>& b, u32 acc = 0)
{
    // The sum is kept in 64 bits so that carries out of the 16-bit words stay in the upper part
    // until the fold below adds them back.
    u64 s = acc;
    // An odd last byte counts as the high half of a word whose low half is zero, so 12 34 56 sums
    // as 0x1234 + 0x5600 = 0x6834. Random segments often have odd lengths, which makes this case
    // matter.
    for (size_t i = 0; i < b.size(); i += 2)
        s += u32(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    // End-around carry: 0x1fffe becomes 0xfffe + 1 = 0xffff. The loop repeats because one addition
    // can carry again. With an empty byte string the function is just this fold applied to acc.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u32(s);
}

// A segment with its pseudo-header inputs.
struct segment {
    bool v6;
    u8 proto;  // 6 TCP, 17 UDP
    std::vector<u8> src, dst;
    std::vector<u8> l4;
    // The checksum field lies at byte 16 of a TCP header and at byte 6 of a UDP header; both the
    // model and the packet buffer are addressed through this offset.
    size_t csum_off() const { return proto == 6 ? 16 : 6; }

    // Lays out the pseudo-header as bytes and sums it without the final complement. IPv6 uses a
    // 32-bit length, three zero bytes and the protocol; IPv4 uses a zero byte, the protocol and a
    // 16-bit length. The result follows src and dst, so replacing those members changes what the
    // segment is expected to carry.
    u32 pseudo_sum() const
    {
        std::vector<u8> p = src;
        p.insert(p.end(), dst.begin(), dst.end());
        u32 len = u32(l4.size());
        if (v6)
            p.insert(p.end(), {u8(len >> 24), u8(len >> 16), u8(len >> 8), u8(len), 0, 0, 0, proto});
        else
            p.insert(p.end(), {0, proto, u8(len >> 8), u8(len)});
        return sum_bytes(p);
    }
    // The checksum the segment should carry, computed from scratch.
    u16 full_checksum() const
    {
        // The field is cleared in a copy, since a checksum is computed over a zero field and the
        // segment itself must keep the value under test.
        std::vector<u8> z = l4;
        z[csum_off()] = z[csum_off() + 1] = 0;
        return u16(~sum_bytes(z, pseudo_sum()));
    }
};

// Builds a segment from random bytes and fixes just the header bytes that describe its size. The
// checksum field is left random, and the caller has to fill it in before use.
segment random_segment(std::mt19937& rng)
{
    segment s;
    s.v6 = rng() % 2;
    s.proto = rng() % 2 ? 6 : 17;
    size_t alen = s.v6 ? 16 : 4;
    for (size_t i = 0; i < alen; i++) {
        s.src.push_back(u8(rng()));
        s.dst.push_back(u8(rng()));
    }
    size_t hdr = s.proto == 6 ? 20 : 8;
    size_t len = hdr + rng() % 64;
    for (size_t i = 0; i < len; i++)
        s.l4.push_back(u8(rng()));
    // 0x50 is a data offset of five 32-bit words, the 20-byte TCP header without options. UDP
    // instead gets its own length field, high byte first.
    if (s.proto == 6)
        s.l4[12] = 0x50;
    else
        s.l4[4] = u8(len >> 8), s.l4[5] = u8(len);
    return s;
}

TEST(inet_proto_csum_replace, rewritten_addresses_and_ports_match_a_recomputation)
{
    std::mt19937 rng(4242);
    const u8 states[] = {CHECKSUM_NONE, CHECKSUM_COMPLETE, CHECKSUM_PARTIAL};
    int checked = 0;
    for (int round = 0; round < 300; round++) {
        segment seg = random_segment(rng);
        u8 state = states[round % 3];
        SCOPED_TRACE("round " + std::to_string(round) + (seg.v6 ? " IPv6" : " IPv4") +
                     (seg.proto == 6 ? " TCP" : " UDP") + " state " + std::to_string(state));
        // A partial checksum's field holds the folded pseudo-header sum.
        u16 field = state == CHECKSUM_PARTIAL ? u16(sum_bytes({}, seg.pseudo_sum())) : seg.full_checksum();
        seg.l4[seg.csum_off()] = u8(field >> 8);
        seg.l4[seg.csum_off() + 1] = u8(field);

        sk_buff* skb = alloc_skb(256, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        std::memcpy(skb_put(skb, unsigned(seg.l4.size())), seg.l4.data(), seg.l4.size());
        skb->ip_summed = state;
        // In the complete state skb->csum covers the segment's bytes, checksum field included, but
        // not the pseudo-header.
        if (state == CHECKSUM_COMPLETE)
            skb->csum = csum_partial(skb->data, int(skb->len), 0);
        auto* sum = reinterpret_cast<be16*>(skb->data + seg.csum_off());

        // New addresses (pseudo-header values).
        std::vector<u8> nsrc(seg.src.size()), ndst(seg.dst.size());
        for (auto& b : nsrc)
            b = u8(rng());
        for (auto& b : ndst)
            b = u8(rng());
        if (seg.v6) {
            be32 from[4], to[4];
            std::memcpy(from, seg.src.data(), 16);
            std::memcpy(to, nsrc.data(), 16);
            inet_proto_csum_replace16(sum, skb, from, to, true);
            // The destination through a precomputed difference.
            u32 diff = 0;
            // The difference is gathered word by word in host order: each old word is subtracted
            // and the new one added, so one 32-bit value stands for the change of all 16 address
            // bytes.
            for (int i = 0; i < 4; i++) {
                be32 f, t;
                std::memcpy(&f, seg.dst.data() + 4 * i, 4);
                std::memcpy(&t, ndst.data() + 4 * i, 4);
                diff = csum_add(csum_sub(diff, be32_to_cpu(f)), be32_to_cpu(t));
            }
            inet_proto_csum_replace_by_diff(sum, skb, diff, true, true);
        } else {
            be32 f, t;
            std::memcpy(&f, seg.src.data(), 4);
            std::memcpy(&t, nsrc.data(), 4);
            inet_proto_csum_replace4(sum, skb, f, t, true);
            std::memcpy(&f, seg.dst.data(), 4);
            std::memcpy(&t, ndst.data(), 4);
            // Adding the complement is one's-complement subtraction. For an old word 1 and a new
            // word 2, 0xfffffffe + 2 wraps to 0 and the carry brought round gives 1, the
            // difference.
            u32 diff = csum_add(~be32_to_cpu(f), be32_to_cpu(t));
            inet_proto_csum_replace_by_diff(sum, skb, diff, true, false);
        }
        // The model takes the new addresses too, so that the recomputation below uses the
        // pseudo-header which the updated checksum should match.
        seg.src = nsrc;
        seg.dst = ndst;
        // New ports: both in one 32-bit word of the segment itself.
        be32 oldports, newports;
        std::memcpy(&oldports, skb->data, 4);
        newports = be32(u32(rng()));
        std::memcpy(skb->data, &newports, 4);
        // Ports are not part of the pseudo-header, hence the false. In the partial state the field
        // must therefore stay as it is, while in the other two states it has to follow the change.
        inet_proto_csum_replace4(sum, skb, oldports, newports, false);

        seg.l4.assign(skb->data, skb->data + skb->len);
        u16 got = u16(seg.l4[seg.csum_off()] << 8 | seg.l4[seg.csum_off() + 1]);
        if (state == CHECKSUM_PARTIAL) {
            EXPECT_EQ(sum_bytes({}, got), sum_bytes({}, seg.pseudo_sum()));
        } else {
            // 0 and 0xffff are the same one's-complement value.
            EXPECT_EQ(sum_bytes({}, got), sum_bytes({}, seg.full_checksum()));
            // The receiver's view: summing the segment with its checksum in place gives 0xffff,
            // whose complement is 0.
            std::vector<u8> verify = seg.l4;
            EXPECT_EQ(u16(~sum_bytes(verify, seg.pseudo_sum())) & 0xffff, 0u);
        }
        // IPv6 is left out because its address updates do not touch skb->csum, while they do
        // change the checksum field that this sum covers.
        if (state == CHECKSUM_COMPLETE && !seg.v6) {
            // The full sum still covers the data, checksum field included.
            EXPECT_EQ(csum_fold16(skb->csum), csum_fold16(csum_partial(skb->data, int(skb->len), 0)));
        }
        checked++;
        kfree_skb(skb);
    }
    EXPECT_EQ(checked, 300);
}

TEST(inet_proto_csum_replace, partial_state_leaves_the_field_for_values_outside_the_pseudo_header)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    u8* d = static_cast<u8*>(skb_put(skb, 20));
    std::memset(d, 0, 20);
    // A recognisable value in the TCP checksum position; each of the three update functions below
    // must leave it alone when told that the change lies outside the pseudo-header.
    d[16] = 0x12, d[17] = 0x34;
    skb->ip_summed = CHECKSUM_PARTIAL;
    auto* sum = reinterpret_cast<be16*>(d + 16);
    inet_proto_csum_replace4(sum, skb, cpu_to_be32(0x01020304), cpu_to_be32(0x0a0b0c0d), false);
    EXPECT_EQ(be16_to_cpu(*sum), 0x1234);
    be32 a[4] = {}, b[4] = {cpu_to_be32(1), cpu_to_be32(2), cpu_to_be32(3), cpu_to_be32(4)};
    inet_proto_csum_replace16(sum, skb, a, b, false);
    EXPECT_EQ(be16_to_cpu(*sum), 0x1234);
    inet_proto_csum_replace_by_diff(sum, skb, 0x5555, false, false);
    EXPECT_EQ(be16_to_cpu(*sum), 0x1234);
    // In the complete state an IPv6 address change leaves the full sum.
    skb->ip_summed = CHECKSUM_COMPLETE;
    // Another marker value, this time for the full sum. Both IPv6 calls pass true for the
    // pseudo-header, so they reach the update path and still must not alter it.
    skb->csum = 0xabcd;
    inet_proto_csum_replace16(sum, skb, a, b, true);
    EXPECT_EQ(skb->csum, 0xabcdu);
    inet_proto_csum_replace_by_diff(sum, skb, 0x5555, true, true);
    EXPECT_EQ(skb->csum, 0xabcdu);
    kfree_skb(skb);
}

}  // namespace
