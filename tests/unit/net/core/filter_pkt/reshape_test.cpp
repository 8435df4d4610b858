// The reshaping helpers against a flat model of the packet: tail, head and
// room changes and protocol translation over linear, paged and cloned
// buffers, with the segmentation metadata, the header offsets and the
// encapsulation state checked after each; the refusals of each helper;
// VLAN tags and ECN marks, with the resulting frames read by the protocol
// analyser.
#include <gtest/gtest.h>

#include <random>

#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/dst_metadata.h>
#include <orvek/if_vlan.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "pkt_support.h"
#include "skb_support.h"
#include "support/tshark.h"

namespace reshape_test {
namespace {

using namespace pkt_test;
using bytes = std::vector<unsigned char>;

constexpr u32 SK_SKB = BPF_PROG_TYPE_SK_SKB;

// The helpers are called with plain integer arguments, so the buffer that serves as program
// context is passed as its pointer in a u64.
u64 ctx(sk_buff* skb) { return ptr_arg(skb); }

// Protocol arguments go to the helpers in network byte order but as an ordinary integer. On a
// little-endian host 0x86dd becomes 0xdd86.
u16 net16(u16 v) { return u16(cpu_to_be16(v)); }

// Ethernet, IPv4 10.0.0.1 -> 10.0.0.2 (TOS tos) and UDP with a payload.
bytes ipv4_frame(unsigned payload = 40, u8 tos = 0)
{
    bytes f(14 + 20 + 8 + payload);
    const unsigned char eth[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    std::memcpy(f.data(), eth, 14);
    unsigned char* ip = f.data() + 14;
    unsigned tot = 20 + 8 + payload;
    // The total length counts the IP header, UDP header and payload but not the 14 Ethernet bytes:
    // a 40-byte payload gives 68, stored as 0x00 0x44. The checksum bytes 10 and 11 must be zero
    // here because the sum below runs over the whole header.
    const unsigned char iph[20] = {0x45, tos, u8(tot >> 8), u8(tot), 0x12, 0x34, 0x40, 0, 64, 17, 0, 0,
                                   10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(ip, iph, 20);
    // The complement of the folded sum is stored high byte first, so the header verifies. The ECN
    // test relies on this: its analyser check can report a good checksum only if the frame started
    // with one.
    u16 c = u16(~ref_fold(ref_sum(ip, 20)));
    ip[10] = u8(c >> 8);
    ip[11] = u8(c);
    unsigned char* udp = ip + 20;
    // The ports are 12345 and 5000 and the length includes the 8 header bytes. A zero UDP checksum
    // over IPv4 means that none was computed, so it doesn't have to follow the payload.
    const unsigned char udph[8] = {0x30, 0x39, 0x13, 0x88, u8((8 + payload) >> 8), u8(8 + payload), 0, 0};
    std::memcpy(udp, udph, 8);
    // Neighbouring payload bytes differ, so bytes that end up a few positions off show in the
    // comparison with the model.
    for (unsigned i = 0; i < payload; i++)
        udp[8 + i] = u8(i * 7 + 3);
    return f;
}

// Ethernet and IPv6 with traffic class tc.
bytes ipv6_frame(unsigned payload = 40, u8 tclass = 0)
{
    bytes f(14 + 40 + payload);
    const unsigned char eth[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x86, 0xdd};
    std::memcpy(f.data(), eth, 14);
    unsigned char* ip = f.data() + 14;
    // The traffic class straddles two bytes: its high half goes in the low half of byte 0, its low
    // half in the high half of byte 1. Class 0x01 gives 0x60 0x10, which puts the two ECN bits at
    // bits 4 and 5 of byte 1.
    ip[0] = u8(0x60 | tclass >> 4);
    ip[1] = u8(tclass << 4);
    // Unlike the IPv4 total length, this length leaves out the 40-byte header itself.
    ip[4] = u8(payload >> 8);
    ip[5] = u8(payload);
    ip[6] = 59;  // no next header
    ip[7] = 64;
    ip[8] = 0xfd;
    ip[23] = 1;
    ip[24] = 0xfd;
    ip[39] = 2;
    for (unsigned i = 0; i < payload; i++)
        ip[40 + i] = u8(i * 5 + 1);
    return f;
}

// The frame split at random (at least min_linear linear bytes), with the
// MAC header at data, the network header after it and the transport
// header after the IP header.
sk_buff* shaped(const bytes& f, std::mt19937& rng, unsigned min_linear, u16 proto, unsigned l3 = 20)
{
    // The seeded generator picks the split, so a failing round can be reproduced. A min_linear
    // equal to the frame size puts the whole frame in the linear part, and 0 lets even the headers
    // lie in pages.
    sk_buff* skb = skbtest::build_split(f, rng, min_linear, 64, rng() % 2);
    skb_reset_mac_header(skb);
    // Both offsets count from the data start: transport is at 34 behind IPv4 and at 54 when l3 is
    // 40. The MAC length is the distance from the MAC to the network header, so it can be reset
    // only once those two are set, and comes out as 14.
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, int(14 + l3));
    skb_reset_mac_len(skb);
    skb->protocol = cpu_to_be16(proto);
    return skb;
}

// Checks the end pointer kept in the control block, against which a program's direct packet access
// is bounded. A helper that reallocates, linearises or resizes the buffer must recompute it, or it
// would still describe the old linear part.
void expect_bounds(const sk_buff* skb)
{
    const auto* cb = reinterpret_cast<const bpf_skb_data_end*>(skb->cb);
    EXPECT_EQ(cb->data_end, skb->data + skb_headlen(skb));
}

// Sets the metadata alone; the packet isn't made to match the size or segment count. Passing zeros
// for all three turns the buffer back into an ordinary packet.
void make_gso(sk_buff* skb, u32 type, u16 size = 1000, u16 segs = 3)
{
    skb_shinfo(skb)->gso_type = type;
    skb_shinfo(skb)->gso_size = size;
    skb_shinfo(skb)->gso_segs = segs;
}

// ---- Tail ----------------------------------------------------------------------------------------

TEST(Reshape, ChangeTailFollowsTheFlatModelOverEveryShape)
{
    std::mt19937 rng(45115);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        // Frames run from 42 to 3041 bytes and the new length below from 34 to 5033, so the rounds
        // mix growing and trimming. 34 is the transport header offset, the smallest length the
        // helper takes for this packet.
        bytes model = ipv4_frame(rng() % 3000);
        sk_buff* skb = shaped(model, rng, 0, 0x0800);
        // Every third round a clone shares the data. The helper must take a private copy before it
        // writes, which the comparison of the clone with the untouched bytes confirms at the end.
        sk_buff* clone = round % 3 == 0 ? skb_clone(skb, GFP_KERNEL) : nullptr;
        bool gso = round % 4 == 1;
        if (gso)
            make_gso(skb, SKB_GSO_TCPV4);
        bytes before = model;
        u32 new_len = 34 + u32(rng() % 5000);
        ASSERT_EQ(call(TC, BPF_FUNC_skb_change_tail, ctx(skb), new_len, 0), 0);
        // One resize models both directions: it cuts the end off or appends zeros.
        model.resize(new_len, 0);
        ASSERT_EQ(skbtest::flat(skb), model) << "grown bytes are zero, trimmed ones gone";
        // Whatever the shape going in, the helper leaves one linear, unshared buffer.
        EXPECT_FALSE(skb_is_nonlinear(skb));
        EXPECT_FALSE(skb_cloned(skb));
        skbtest::expect_invariants(skb);
        expect_bounds(skb);
        // A changed tail no longer matches the old segmentation data, so size, count and type must
        // all be cleared. The three are ORed so that one comparison covers them.
        if (gso) {
            EXPECT_EQ(skb_shinfo(skb)->gso_size | skb_shinfo(skb)->gso_segs | skb_shinfo(skb)->gso_type, 0u);
        }
        if (clone) {
            EXPECT_EQ(skbtest::flat(clone), before);
            kfree_skb(clone);
        }
        kfree_skb(skb);
    }
}

TEST(Reshape, ChangeTailRefusalsAndChecksumStates)
{
    bytes f = ipv4_frame();
    sk_buff* skb = nullptr;
    std::mt19937 rng(1);
    skb = shaped(f, rng, unsigned(f.size()), 0x0800);
    // The largest length accepted for this packet is 16128: one more is refused here, and exactly
    // that many bytes are accepted below. The next call is refused for its nonzero flags alone.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_tail, ctx(skb), 16129, 0), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_tail, ctx(skb), 100, 1), -EINVAL);
    // Not below the transport header.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_tail, ctx(skb), 33, 0), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_tail, ctx(skb), 16128, 0), 0);
    EXPECT_EQ(skb->len, 16128u);
    // The mark by itself makes the helper refuse, with a length that would otherwise do. It is
    // cleared again because the checksum steps below need calls that succeed.
    skb->encapsulation = 1;
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_tail, ctx(skb), 100, 0), -ENOTSUPP);
    skb->encapsulation = 0;
    // A partial checksum whose field would be cut goes; one still inside
    // stays.
    skb->ip_summed = CHECKSUM_PARTIAL;
    // The start counts from the buffer head, hence the added headroom. The two-byte field sits at
    // 34 + 6 = 40 in the packet and ends at 42, so a length of 42 keeps it whole and 41 cuts its
    // second byte.
    skb->csum_start = u16(skb_headroom(skb) + 34);
    skb->csum_offset = 6;
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_tail, ctx(skb), 42, 0), 0);
    EXPECT_EQ(int(skb->ip_summed), CHECKSUM_PARTIAL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_tail, ctx(skb), 41, 0), 0);
    EXPECT_EQ(int(skb->ip_summed), CHECKSUM_NONE);
    // This call grows the packet from the 41 bytes left by the previous step to 60, so the state
    // is dropped on growth too.
    skb->ip_summed = CHECKSUM_COMPLETE;
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_tail, ctx(skb), 60, 0), 0);
    EXPECT_EQ(int(skb->ip_summed), CHECKSUM_NONE);
    kfree_skb(skb);
}

// ---- Head ----------------------------------------------------------------------------------------

TEST(Reshape, ChangeHeadFollowsTheFlatModelOverEveryShape)
{
    std::mt19937 rng(43);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        bytes model = ipv4_frame(rng() % 2000);
        sk_buff* skb = shaped(model, rng, 0, 0x0800);
        sk_buff* clone = round % 3 == 0 ? skb_clone(skb, GFP_KERNEL) : nullptr;
        bytes before = model;
        u32 room = u32(rng() % 300);
        // Both program types have their own entry to this helper and must give the same packet, so
        // the rounds alternate between them. The bounds are checked in the TC rounds.
        u32 type = round % 2 ? TC : SK_SKB;
        ASSERT_EQ(call(type, BPF_FUNC_skb_change_head, ctx(skb), room, 0), 0);
        model.insert(model.begin(), room, 0);
        ASSERT_EQ(skbtest::flat(skb), model);
        EXPECT_EQ(skb_mac_header(skb), skb->data) << "the MAC header starts at the new front";
        // The MAC header moves to the new front while the network header stays on its bytes, so
        // the MAC length takes in the new room: 100 bytes of room give 114.
        EXPECT_EQ(skb->mac_len, u16(skb->network_header - skb->mac_header));
        EXPECT_EQ(skb_network_header(skb) - skb->data, 14 + int(room)) << "the network header stays on its bytes";
        EXPECT_FALSE(skb_cloned(skb));
        skbtest::expect_invariants(skb);
        if (type == TC)
            expect_bounds(skb);
        if (clone) {
            EXPECT_EQ(skbtest::flat(clone), before);
            kfree_skb(clone);
        }
        kfree_skb(skb);
    }
}

TEST(Reshape, ChangeHeadRefusalsAndZeroRoom)
{
    std::mt19937 rng(2);
    bytes f = ipv4_frame();
    sk_buff* skb = shaped(f, rng, unsigned(f.size()), 0x0800);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_head, ctx(skb), 14, 1), -EINVAL);
    // This room would bring the packet to 16129 bytes, one over the limit.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_head, ctx(skb), 16129 - skb->len, 0), -EINVAL);
    // In 32 bits the length of 82 plus this room wraps round to 81, which would pass a plain limit
    // check, so the helper has to catch the overflow.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_head, ctx(skb), 0xffffffffu, 0), -EINVAL);
    // Head room 0 still moves the MAC header to the data start.
    skb_pull(skb, 14);
    // After the pull the MAC header lies 14 bytes before the data, and this shifts it to 12
    // before. It can then reach the data start only if the helper sets it. The network header is
    // already there, so the MAC length becomes 0.
    skb->mac_header = u16(skb->mac_header + 2);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_head, ctx(skb), 0, 0), 0);
    EXPECT_EQ(skb_mac_header(skb), skb->data);
    EXPECT_EQ(skb->mac_len, 0);
    // A segmentation-offload packet may grow beyond the plain limit.
    make_gso(skb, SKB_GSO_TCPV4);
    // The result is 16200 bytes, above the 16128 that bind a packet without offload.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_head, ctx(skb), 16200 - skb->len, 0), 0);
    kfree_skb(skb);
}

// ---- Protocol translation -------------------------------------------------------------------------

TEST(Reshape, ChangeProtoTranslatesBothWays)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        bytes model = ipv4_frame(rng() % 1500);
        // Even rounds ask for at least 60 linear bytes, odd ones for none, so the helper also
        // meets headers that lie in pages.
        sk_buff* skb = shaped(model, rng, round % 2 ? 0 : 60, 0x0800);
        sk_buff* clone = round % 3 == 0 ? skb_clone(skb, GFP_KERNEL) : nullptr;
        make_gso(skb, SKB_GSO_TCPV4);
        skb->hash = 7;
        skb->l4_hash = 1;
        int trans = skb_transport_offset(skb);
        ASSERT_EQ(call(TC, BPF_FUNC_skb_change_proto, ctx(skb), net16(0x86dd), 0), 0);
        // The helper only makes room for the longer header: 20 zero bytes open right behind the
        // Ethernet header and the old IPv4 header follows them unchanged. Writing the new header
        // is left to the program.
        model.insert(model.begin() + 14, 20, 0);
        ASSERT_EQ(skbtest::flat(skb), model);
        EXPECT_EQ(skb->protocol, cpu_to_be16(0x86dd));
        EXPECT_EQ(skb_network_offset(skb), 14);
        // The network header stays at 14, at the start of the new room, so the transport offset
        // moves by the 20 bytes between the two header sizes, from 34 to 54.
        EXPECT_EQ(skb_transport_offset(skb), trans + 20);
        // The type must follow the address family, or the segments would be cut as IPv4. The DODGY
        // bit marks the metadata as needing a check before use, and it stays set after the way
        // back.
        EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_TCPV6 | SKB_GSO_DODGY);
        // The flow hash was taken from the old headers, so both the value and its L4 mark must go.
        EXPECT_EQ(skb->hash, 0u);
        EXPECT_EQ(int(skb->l4_hash), 0);
        expect_bounds(skb);
        ASSERT_EQ(call(TC, BPF_FUNC_skb_change_proto, ctx(skb), net16(0x0800), 0), 0);
        // Going back removes the same 20 bytes at offset 14. They were the inserted zeros, so the
        // original frame must return exactly.
        model.erase(model.begin() + 14, model.begin() + 34);
        ASSERT_EQ(skbtest::flat(skb), model);
        EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_DODGY);
        EXPECT_EQ(skb_transport_offset(skb), trans);
        skbtest::expect_invariants(skb);
        if (clone)
            kfree_skb(clone);
        kfree_skb(skb);
    }
    std::mt19937 r2(3);
    bytes f = ipv6_frame();
    sk_buff* skb = shaped(f, r2, 60, 0x86dd, 40);
    // Refused in turn are nonzero flags, a change to the protocol the packet already has, and a
    // target other than IPv4 or IPv6. The frame is compared only after all three, as none may
    // alter it.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_proto, ctx(skb), net16(0x0800), 1), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_proto, ctx(skb), net16(0x86dd), 0), -ENOTSUPP);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_proto, ctx(skb), net16(0x0806), 0), -ENOTSUPP);
    EXPECT_EQ(skbtest::flat(skb), f);
    kfree_skb(skb);
}

// ---- Room between headers ----------------------------------------------------------------------

TEST(Reshape, AdjustRoomFollowsTheFlatModelWithOffloads)
{
    std::mt19937 rng(50);
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        bool v6 = round % 2;
        bytes model = v6 ? ipv6_frame(200 + rng() % 1500) : ipv4_frame(200 + rng() % 1500);
        unsigned l3 = v6 ? 40 : 20;
        sk_buff* skb = shaped(model, rng, rng() % 3 ? 14 + l3 : 0, v6 ? 0x86dd : 0x0800, l3);
        sk_buff* clone = round % 3 == 0 ? skb_clone(skb, GFP_KERNEL) : nullptr;
        bytes before = model;
        // Halving the round first keeps this choice apart from the IP version, which follows the
        // round's parity. Rounds 0 and 1 have no offload, rounds 2 to 5 do, and so on for both
        // versions.
        u32 gso_type = (round / 2) % 3 == 0 ? 0 : (v6 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4);
        if (gso_type)
            make_gso(skb, gso_type, 1200);
        u32 mode = rng() % 2;
        bool fixed = rng() % 2;
        s32 diff = s32(rng() % 120) - 60;
        // At the MAC layer a shrink removes the IP header (an outer one);
        // after the IP header it removes payload bytes.
        if (mode == 1 && diff < 0)
            diff = -s32(l3);
        // Mode 0 works behind the IP header, at 34 or 54; mode 1 works right behind the Ethernet
        // header, at 14.
        u32 off = 14 + (mode == 0 ? l3 : 0);
        int net = skb_network_offset(skb);
        int trans = skb_transport_offset(skb);
        u64 flags = fixed ? 0x1 : 0;
        // The signed difference travels in the low 32 bits without sign extension: -20 arrives as
        // 0xffffffec, and the helper must read it back as a signed 32-bit value.
        s64 r = call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), u64(u32(diff)), mode, flags);
        {
            ASSERT_EQ(r, 0);
            if (diff >= 0)
                model.insert(model.begin() + off, u32(diff), 0);
            else
                model.erase(model.begin() + off, model.begin() + off + u32(-diff));
            ASSERT_EQ(skbtest::flat(skb), model);
            EXPECT_EQ(skb_network_offset(skb), net) << "the network header stays after the MAC header";
            // In both modes the change lies before the transport header, so its offset moves by
            // the full difference, while the network header keeps its offset even when the room
            // opens at 14.
            EXPECT_EQ(skb_transport_offset(skb), trans + diff);
            if (gso_type) {
                // Headers that grow take their bytes from each segment's payload so that the
                // segments keep their size on the wire: 30 more bytes turn 1200 into 1170, and 20
                // fewer into 1220. Flag 0x1 keeps 1200. The segment count no longer holds either
                // way and goes to 0.
                EXPECT_EQ(skb_shinfo(skb)->gso_size, fixed ? 1200 : u16(1200 - diff));
                EXPECT_EQ(skb_shinfo(skb)->gso_type, gso_type | SKB_GSO_DODGY);
                EXPECT_EQ(skb_shinfo(skb)->gso_segs, 0);
            }
        }
        skbtest::expect_invariants(skb);
        expect_bounds(skb);
        if (clone) {
            EXPECT_EQ(skbtest::flat(clone), before);
            kfree_skb(clone);
        }
        kfree_skb(skb);
    }
}

// One call and the value it must return. A zero want marks a call that must succeed, for which the
// frame isn't compared.
struct room_case {
    s32 diff;
    u32 mode;
    u64 flags;
    long want;
};

TEST(Reshape, AdjustRoomRefusals)
{
    // The top byte of the flags carries the length of the inner MAC header. With 0x40 it must be
    // at least 14 and must fit in the room: 14 in 14 passes, 14 in 13 fails, and 13 fails even
    // with 20 bytes of room.
    const u64 L2(14ull << 56), L2_13(13ull << 56);
    // The other rows cover an unknown mode, a difference of 4096 or more either way, two outer IP
    // versions at once, two tunnel types at once, decapsulation flags on growth or both together,
    // and an encapsulation flag on a shrink.
    const room_case cases[] = {
        {8, 2, 0, -ENOTSUPP},
        {4096, 0, 0, -EFAULT},
        {-4096, 0, 0, -EFAULT},
        {24, 1, 0x2 | 0x4, -EINVAL},
        {24, 1, 0x2 | 0x8 | 0x10, -EINVAL},
        {14, 1, 0x42 | L2, 0},
        {13, 1, 0x42 | L2, -EINVAL},
        {20, 1, 0x42 | L2_13, -EINVAL},
        {8, 1, 0x80, -EINVAL},
        {-8, 1, 0x80 | 0x100, -EINVAL},
        {-8, 0, 0x2, -EINVAL},
        {8, 0, 0x200, -EINVAL},
        {16200, 0, 0, -EFAULT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.diff << " " << c.mode << " " << std::hex << c.flags);
        std::mt19937 rng(9);
        bytes f = ipv4_frame(100);
        // Each case gets a fresh buffer, so no earlier call can influence its result, and after a
        // refusal the frame must still equal the input.
        sk_buff* skb = shaped(f, rng, unsigned(f.size()), 0x0800);
        EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), u64(u32(c.diff)), c.mode, c.flags), c.want);
        if (c.want) {
            EXPECT_EQ(skbtest::flat(skb), f);
        }
        kfree_skb(skb);
    }
    std::mt19937 rng(10);
    bytes f = ipv4_frame(100);
    sk_buff* skb = shaped(f, rng, unsigned(f.size()), 0x0800);
    skb->protocol = cpu_to_be16(0x0806);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 8, 0, 0), -ENOTSUPP);
    skb->protocol = cpu_to_be16(0x0800);
    // An encapsulated packet is not encapsulated again.
    skb->encapsulation = 1;
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 20, 1, 0x2), -EALREADY);
    skb->encapsulation = 0;
    // Segmentation other than TCP needs UDP segmentation and a fixed size.
    make_gso(skb, SKB_GSO_UDP_L4);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 8, 0, 0), -ENOTSUPP);
    // The same call as before passes once 0x1 fixes the segment size. For the GRE type below the
    // flag makes no difference.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 8, 0, 0x1), 0);
    make_gso(skb, SKB_GSO_GRE);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 8, 0, 0x1), -ENOTSUPP);
    // Not beyond the plain length limit without offload.
    make_gso(skb, 0, 0, 0);
    // The packet is 150 bytes long by now, 142 plus the 8 added above. Three calls bring it to
    // 12150; a fourth would give 16150, over 16128. The cleared offload matters, since the limit
    // is for packets without it.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 4000, 0, 0), 0);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 4000, 0, 0), 0);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 4000, 0, 0), 0);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 4000, 0, 0), -ENOTSUPP);
    kfree_skb(skb);
}

struct encap_case {
    u64 flags;
    // The tunnel type expected in the segmentation type beside the TCP and DODGY bits.
    u32 gso_add;
    u16 proto_after;
    // The protocol recorded for the inner packet. It is 0x6558, Ethernet carried as payload, when
    // the flags announce an inner MAC header, and the old IPv4 otherwise.
    u16 inner_proto;
    int trans_after_net;  // -1: the transport header is not moved
};

TEST(Reshape, AdjustRoomEncapsulationFlags)
{
    const u64 L2(14ull << 56);
    const encap_case cases[] = {
        {0x2, SKB_GSO_IPXIP4, 0x0800, 0x0800, -1},
        {0x4, SKB_GSO_IPXIP6, 0x86dd, 0x0800, -1},
        {0x2 | 0x8, SKB_GSO_GRE, 0x0800, 0x0800, 20},
        {0x4 | 0x10, SKB_GSO_UDP_TUNNEL, 0x86dd, 0x0800, 40},
        {0x2 | 0x10 | 0x40 | L2, SKB_GSO_UDP_TUNNEL, 0x0800, 0x6558, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        std::mt19937 rng(11);
        bytes model = ipv4_frame(300);
        sk_buff* skb = shaped(model, rng, 34, 0x0800);
        make_gso(skb, SKB_GSO_TCPV4, 1400);
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb->csum_level = 1;
        // The room is the sum of the headers the flags name: 20 or 40 for the outer IP, 4 for GRE,
        // 8 for UDP and 14 for an inner Ethernet header. The last case needs 20 + 8 + 14 = 42.
        u32 n = (c.flags & 0x4 ? 40 : 20) + (c.flags & 0x8 ? 4 : 0) + (c.flags & 0x10 ? 8 : 0) +
                (c.flags & 0x40 ? 14 : 0);
        int old_net = skb_network_offset(skb), old_trans = skb_transport_offset(skb);
        ASSERT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), n, 1, c.flags), 0);
        model.insert(model.begin() + 14, n, 0);
        ASSERT_EQ(skbtest::flat(skb), model);
        EXPECT_EQ(int(skb->encapsulation), 1);
        EXPECT_EQ(skb_network_offset(skb), 14);
        // Inner offsets are stored from the buffer head, so the headroom is taken off to compare
        // them with offsets from the data. The old headers become the inner ones, moved by the
        // room: with 42 bytes the network header goes from 14 to 56 and the transport header from
        // 34 to 76.
        EXPECT_EQ(int(skb->inner_network_header) - int(skb_headroom(skb)), old_net + int(n));
        EXPECT_EQ(int(skb->inner_transport_header) - int(skb_headroom(skb)), old_trans + int(n));
        // An inner Ethernet header takes the last 14 bytes of the room, just before the inner IP
        // header. Without one, both offsets are the same.
        EXPECT_EQ(int(skb->inner_mac_header), int(skb->inner_network_header) - (c.flags & 0x40 ? 14 : 0));
        EXPECT_EQ(skb->inner_protocol, cpu_to_be16(c.inner_proto));
        EXPECT_EQ(skb->protocol, cpu_to_be16(c.proto_after));
        if (c.trans_after_net >= 0) {
            EXPECT_EQ(skb_transport_offset(skb), 14 + c.trans_after_net);
        }
        EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_DODGY | c.gso_add);
        EXPECT_EQ(skb_shinfo(skb)->gso_size, 1400 - n);
        EXPECT_EQ(int(skb->ip_summed), CHECKSUM_NONE) << "an unnecessary state is reset";
        EXPECT_EQ(int(skb->csum_level), 0);
        kfree_skb(skb);
    }
    // 0x20 keeps the checksum state.
    std::mt19937 rng(12);
    bytes f = ipv4_frame(100);
    sk_buff* skb = shaped(f, rng, 34, 0x0800);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    EXPECT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), 20, 1, 0x2 | 0x20), 0);
    EXPECT_EQ(int(skb->ip_summed), CHECKSUM_UNNECESSARY);
    kfree_skb(skb);
}

// The room each encapsulation opens, filled with outer headers the way a
// program writes them: the analyser must find the inner packet behind
// them, which it only does when the room sits at the right place.
TEST(Reshape, EncapsulatedFramesAsTheAnalyserReadsThem)
{
    struct encap_frame {
        u64 flags;
        bytes outer;  // written at the network header
        const char* outer_field;
        const char* want;  // the outer and inner sources, as listed
    };
    // The outer header checksum stays zero; the test reads addresses from the analyser and doesn't
    // ask it to verify checksums.
    auto ipv4_outer = [](u8 proto, unsigned tot) {
        return bytes{0x45, 0, u8(tot >> 8), u8(tot), 0, 0, 0x40, 0, 64, proto, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    };
    bytes inner = ipv4_frame(30);
    const unsigned in_len = unsigned(inner.size()) - 14;  // the inner IP packet
    // The inner IP packet is 58 bytes, so the UDP length is 8 + 8 + 14 + 58 = 88 and the IP total
    // 108. The outer headers proper take 50 bytes, which becomes the room to open.
    bytes vxlan = ipv4_outer(17, 20 + 8 + 8 + 14 + in_len);
    // The destination port 0x12b5 is 4789, the VXLAN port that the analyser call below names. The
    // VXLAN header after it carries network identifier 42.
    const bytes udp{0x30, 0x39, 0x12, 0xb5, u8((8 + 8 + 14 + in_len) >> 8), u8(8 + 8 + 14 + in_len), 0, 0};
    const bytes vx{0x08, 0, 0, 0, 0, 0, 0x2a, 0};
    vxlan.insert(vxlan.end(), udp.begin(), udp.end());
    vxlan.insert(vxlan.end(), vx.begin(), vx.end());
    // The frame's own Ethernet header stays in front of the room and serves the outer packet, so
    // the inner frame needs a copy of it at the end of the room.
    vxlan.insert(vxlan.end(), inner.begin(), inner.begin() + 14);
    bytes gre = ipv4_outer(47, 20 + 4 + in_len);
    const bytes greh{0, 0, 0x08, 0x00};
    gre.insert(gre.end(), greh.begin(), greh.end());
    bytes ip6{0x60, 0, 0, 0, u8(in_len >> 8), u8(in_len), 4, 64};
    for (int a = 0; a < 2; a++) {
        bytes addr(16, 0);
        addr[0] = 0xfd;
        addr[15] = u8(1 + a);
        ip6.insert(ip6.end(), addr.begin(), addr.end());
    }
    const encap_frame cases[] = {
        {0x2, ipv4_outer(4, 20 + in_len), "ip.src", "192.0.2.1,10.0.0.1"},
        {0x2 | 0x8, gre, "ip.src", "192.0.2.1,10.0.0.1"},
        {0x2 | 0x10 | 0x40 | (14ull << 56), vxlan, "ip.src", "192.0.2.1,10.0.0.1"},
        {0x4, ip6, "ipv6.src", "fd00::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        std::mt19937 rng(17);
        sk_buff* skb = shaped(inner, rng, 34, 0x0800);
        u32 n = u32(c.outer.size());
        ASSERT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), n, 1, c.flags), 0);
        // After the room is opened the network header marks its first byte, so the outer headers
        // are written there and fill it exactly.
        ASSERT_EQ(call(TC, BPF_FUNC_skb_store_bytes, ctx(skb), u32(skb_network_offset(skb)), ptr_arg(c.outer.data()),
                       n, 0),
                  0);
        bytes now = skbtest::flat(skb);
        // The helper changes the protocol field of the buffer but not the type in the Ethernet
        // header. The copy is patched to 0x86dd, or the analyser would read the outer IPv6 header
        // as IPv4.
        if (c.flags & 0x4) {
            now[12] = 0x86;
            now[13] = 0xdd;
        }
        std::vector<std::string> fields{c.outer_field};
        // With an outer IPv4 header one field lists both sources. An outer IPv6 source has a field
        // of its own, so the inner one is asked for separately.
        if (c.flags & 0x4)
            fields.push_back("ip.src");
        auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, {now}, {}, fields,
                                               {"udp.port==4789,vxlan"}, true);
        ASSERT_EQ(rows.size(), 1u);
        if (c.flags & 0x4) {
            EXPECT_EQ(rows[0][0], c.want);
            EXPECT_EQ(rows[0][1], "10.0.0.1");
        } else {
            EXPECT_EQ(rows[0][0], c.want);
        }
        kfree_skb(skb);
    }
}

// A plain route of the tests' own: released through its cache.
dst_ops plain_ops()
{
    dst_ops o{};
    o.family = 2;
    o.cow_metrics = dst_cow_metrics_generic;
    o.cache = kmem_cache_create("reshape_dst", sizeof(dst_entry), 0, 0, nullptr);
    return o;
}

TEST(Reshape, DecapsulationChangesTheProtocolAndDropsOnlyAPlainRoute)
{
    // A route refers to its operations for as long as it lives, so they are static and aren't tied
    // to this test body. The cache behind them is created once.
    static dst_ops ops = plain_ops();
    std::mt19937 rng(13);
    // Outer IPv4 (20 bytes) around an IPv6 packet: pop the outer header
    // and say that IPv6 remains.
    bytes inner = ipv6_frame(64);
    bytes model = inner;
    // Twenty bytes of 0x45 stand for the outer header. They don't form a real one, so the new
    // protocol must come from flag 0x100 and not from the bytes.
    model.insert(model.begin() + 14, 20, 0x45);
    sk_buff* skb = shaped(model, rng, 74, 0x0800);
    auto* route = static_cast<dst_entry*>(dst_alloc(&ops, nullptr, 1, 0, 0));
    ASSERT_NE(route, nullptr);
    // The buffer takes over the reference to the route, so the test doesn't release it itself.
    skb_dst_set(skb, route);
    ASSERT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), u64(u32(-20)), 1, 0x100), 0);
    EXPECT_EQ(skbtest::flat(skb), inner);
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x86dd));
    EXPECT_EQ(skb_dst(skb), nullptr) << "the route of the outer header goes";
    // A tunnel-metadata entry stays.
    skb->protocol = cpu_to_be16(0x0800);
    metadata_dst* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
    skb_dst_set(skb, &md->dst);
    // This takes a further 20 bytes, now out of the IPv6 packet itself, so the frame isn't
    // compared again; only the protocol and the kept entry matter.
    ASSERT_EQ(call(TC, BPF_FUNC_skb_adjust_room, ctx(skb), u64(u32(-20)), 1, 0x100), 0);
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x86dd));
    EXPECT_EQ(skb_dst(skb), &md->dst);
    kfree_skb(skb);
}

TEST(Reshape, SkSkbAdjustRoomWorksAtTheFront)
{
    std::mt19937 rng(14);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        // For this program type the room is at the data start and no header plays a part, so
        // random bytes without any header offsets will do.
        bytes model(1 + rng() % 2000);
        for (auto& c : model)
            c = u8(rng());
        sk_buff* skb = skbtest::build_split(model, rng, 0, 16, rng() % 2);
        sk_buff* clone = round % 3 == 0 ? skb_clone(skb, GFP_KERNEL) : nullptr;
        bytes before = model;
        s32 diff = s32(rng() % 200) - 100;
        // A shrink may take at most the whole packet; asking for 41 of 40 bytes fails with -ENOMEM
        // below.
        if (diff < 0 && u32(-diff) > model.size())
            diff = -s32(model.size());
        ASSERT_EQ(call(SK_SKB, BPF_FUNC_skb_adjust_room, ctx(skb), u64(u32(diff)), 0, 0), 0);
        if (diff >= 0)
            model.insert(model.begin(), u32(diff), 0);
        else
            model.erase(model.begin(), model.begin() + u32(-diff));
        ASSERT_EQ(skbtest::flat(skb), model);
        if (clone) {
            EXPECT_EQ(skbtest::flat(clone), before);
            kfree_skb(clone);
        }
        kfree_skb(skb);
    }
    bytes f(40, 1);
    sk_buff* skb = skbtest::build_split(f, rng, 40);
    // Refused in turn are a nonzero mode, nonzero flags, a difference of 4096 and a shrink beyond
    // the packet. None of them may change the bytes.
    EXPECT_EQ(call(SK_SKB, BPF_FUNC_skb_adjust_room, ctx(skb), 4, 1, 0), -EINVAL);
    EXPECT_EQ(call(SK_SKB, BPF_FUNC_skb_adjust_room, ctx(skb), 4, 0, 1), -EINVAL);
    EXPECT_EQ(call(SK_SKB, BPF_FUNC_skb_adjust_room, ctx(skb), 4096, 0, 0), -EFAULT);
    EXPECT_EQ(call(SK_SKB, BPF_FUNC_skb_adjust_room, ctx(skb), u64(u32(-41)), 0, 0), -ENOMEM);
    EXPECT_EQ(skbtest::flat(skb), f);
    kfree_skb(skb);
}

// ---- VLAN tags and ECN --------------------------------------------------------------------------

TEST(Reshape, VlanPushAndPopAsTheAnalyserReadsThem)
{
    std::mt19937 rng(15);
    bytes f = ipv4_frame(30);
    sk_buff* skb = shaped(f, rng, unsigned(f.size()), 0x0800);
    // An unknown protocol pushes an 802.1Q tag.
    ASSERT_EQ(call(TC, BPF_FUNC_skb_vlan_push, ctx(skb), net16(0x1234), 100), 0);
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(ETH_P_8021Q));
    EXPECT_EQ(skb->vlan_tci & 0xfff, 100);
    // The second push moves the first tag into the frame.
    ASSERT_EQ(call(TC, BPF_FUNC_skb_vlan_push, ctx(skb), net16(0x88a8), 200), 0);
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(ETH_P_8021AD));
    expect_bounds(skb);
    // The newest tag, 200, is held in the buffer's fields and isn't part of the frame bytes, so
    // the analyser sees 100 alone, with the IP header behind it.
    bytes now = skbtest::flat(skb);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, {now}, {}, {"vlan.id", "ip.dst"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"100", "10.0.0.2"}));
    // Popping the accelerated tag brings the inner one out of the frame.
    ASSERT_EQ(call(TC, BPF_FUNC_skb_vlan_pop, ctx(skb)), 0);
    EXPECT_EQ(skb->vlan_tci & 0xfff, 100);
    EXPECT_EQ(skbtest::flat(skb), f);
    // The last tag is in the buffer's fields alone, so this pop leaves the frame bytes as they
    // were.
    ASSERT_EQ(call(TC, BPF_FUNC_skb_vlan_pop, ctx(skb)), 0);
    EXPECT_EQ(skbtest::flat(skb), f);
    kfree_skb(skb);
}

TEST(Reshape, EcnMarksCongestionWhereItMay)
{
    std::mt19937 rng(16);
    {
        // With ECN bits 00 the sender doesn't support ECN, so the packet must not be marked: the
        // helper returns 0 and leaves the frame alone.
        bytes f = ipv4_frame(20, 0x00);
        sk_buff* skb = shaped(f, rng, unsigned(f.size()), 0x0800);
        EXPECT_EQ(call(TC, BPF_FUNC_skb_ecn_set_ce, ctx(skb)), 0);
        EXPECT_EQ(skbtest::flat(skb), f);
        kfree_skb(skb);
    }
    // Values 1 and 2 announce ECN support and must become 3. A packet already at 3 also returns 1.
    // The six upper bits must survive, so each case ends as 0xb8 | 3 = 0xbb.
    for (u8 ecn : {u8(1), u8(2), u8(3)}) {
        bytes f = ipv4_frame(20, u8(0xb8 | ecn));
        sk_buff* skb = shaped(f, rng, unsigned(f.size()), 0x0800);
        EXPECT_EQ(call(TC, BPF_FUNC_skb_ecn_set_ce, ctx(skb)), 1);
        bytes now = skbtest::flat(skb);
        EXPECT_EQ(now[15], 0xbb);
        // Changing the TOS byte makes the old header checksum wrong unless the helper adjusts it.
        // With verification switched on, the analyser reports status 1 for a good sum.
        auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, {now}, {"ip.check_checksum:TRUE"},
                                               {"ip.dsfield.ecn", "ip.checksum.status"});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{"3", "1"}));
        kfree_skb(skb);
    }
    {
        // Behind two VLAN tags in the frame.
        bytes f = ipv4_frame(20, 0x02);
        // The type at 12 becomes 0x88a8. The inserted bytes are then tag 10, type 0x8100, tag 11
        // and type 0x0800, which moves the IP header from 14 to 22.
        const unsigned char tags[8] = {0x00, 0x0a, 0x81, 0x00, 0x00, 0x0b, 0x08, 0x00};
        f[12] = 0x88;
        f[13] = 0xa8;
        f.insert(f.begin() + 14, tags, tags + 8);
        sk_buff* skb = shaped(f, rng, unsigned(f.size()), 0x88a8);
        // shaped() put the network header at 14, where the first tag now lies. It is moved to the
        // IP header while the MAC length stays 14, so the helper must step over both tags to learn
        // that the packet is IPv4.
        skb_set_network_header(skb, 22);
        skb->mac_len = 14;
        EXPECT_EQ(call(TC, BPF_FUNC_skb_ecn_set_ce, ctx(skb)), 1);
        bytes now = skbtest::flat(skb);
        auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, {now}, {"ip.check_checksum:TRUE"},
                                               {"ip.dsfield.ecn", "ip.checksum.status"});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{"3", "1"}));
        kfree_skb(skb);
    }
    {
        bytes f = ipv6_frame(20, 0x01);
        sk_buff* skb = shaped(f, rng, unsigned(f.size()), 0x86dd, 40);
        EXPECT_EQ(call(TC, BPF_FUNC_skb_ecn_set_ce, ctx(skb)), 1);
        bytes now = skbtest::flat(skb);
        // The ECN bits of an IPv6 packet are bits 4 and 5 of the second header byte, frame byte
        // 15: 0x10 must become 0x30. The IPv6 header has no checksum to verify.
        EXPECT_EQ(now[15] >> 4 & 3, 3);
        kfree_skb(skb);
        bytes g = ipv6_frame(20, 0x00);
        skb = shaped(g, rng, unsigned(g.size()), 0x86dd, 40);
        EXPECT_EQ(call(TC, BPF_FUNC_skb_ecn_set_ce, ctx(skb)), 0);
        kfree_skb(skb);
    }
    {
        // A clone sharing the header is not written.
        bytes f = ipv4_frame(20, 0x02);
        sk_buff* skb = shaped(f, rng, unsigned(f.size()), 0x0800);
        sk_buff* clone = skb_clone(skb, GFP_KERNEL);
        // The tail and head helpers take a private copy when the data is shared. This one returns
        // 0 instead and leaves the packet unmarked, although its ECN bits would allow the mark.
        EXPECT_EQ(call(TC, BPF_FUNC_skb_ecn_set_ce, ctx(skb)), 0);
        EXPECT_EQ(skbtest::flat(clone), f);
        kfree_skb(clone);
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace reshape_test
