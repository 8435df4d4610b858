// The packet data helpers against a flat model of the packet: loads and
// stores over linear, paged, frag-list and cloned buffers, the cached
// bounds after every change, the checksum helpers checked by recomputing
// the sums over the bytes, and the small state helpers (checksum level,
// packet type, hash, delivery time, relative loads, pulls). A traffic-
// control program built by hand runs the load, store and checksum helpers
// through the verifier and the interpreter.
#include <gtest/gtest.h>

#include <random>

#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/pkt_sched.h>
#include <orvek/skbuff.h>

#include "pkt_support.h"
#include "skb_support.h"
#include "support/tshark.h"

namespace pkt_helpers_test {
namespace {

using namespace pkt_test;
using bytes = std::vector<unsigned char>;

// ---- Reference sums, computed over the bytes ----------------------------------------------------

// A checksum field is right when the covered words sum to 0xffff.
bool ip_header_ok(const unsigned char* ip) { return ref_fold(ref_sum(ip, 20)) == 0xffff; }
u32 pseudo_sum(const unsigned char* ip, unsigned l4_len)
{
    u32 s = ref_sum(ip + 12, 8);
    return s + ip[9] + l4_len;
}
bool udp_ok(const unsigned char* ip, unsigned udp_len)
{
    return ref_fold(ref_sum(ip + 20, udp_len, pseudo_sum(ip, udp_len))) == 0xffff;
}

// Ethernet, IPv4 (10.0.0.1 -> 10.0.0.2, TTL 64) and UDP with an odd-length
// payload, both checksums right (the UDP one 0 when udp_csum is false).
bytes udp_frame(unsigned payload = 21, bool udp_csum = true)
{
    bytes f(14 + 20 + 8 + payload);
    const unsigned char eth[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    std::memcpy(f.data(), eth, 14);
    unsigned char* ip = f.data() + 14;
    unsigned tot = 20 + 8 + payload;
    const unsigned char iph[20] = {0x45, 0, u8(tot >> 8), u8(tot), 0x12, 0x34, 0x40, 0, 64, 17, 0, 0,
                                   10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(ip, iph, 20);
    u16 c = u16(~ref_fold(ref_sum(ip, 20)));
    ip[10] = u8(c >> 8);
    ip[11] = u8(c);
    unsigned char* udp = ip + 20;
    unsigned ulen = 8 + payload;
    const unsigned char udph[8] = {0x30, 0x39, 0x13, 0x88, u8(ulen >> 8), u8(ulen), 0, 0};
    std::memcpy(udp, udph, 8);
    for (unsigned i = 0; i < payload; i++)
        udp[8 + i] = u8(i * 7 + 3);
    if (udp_csum) {
        u16 uc = u16(~ref_fold(ref_sum(udp, ulen, pseudo_sum(ip, ulen))));
        if (!uc)
            uc = 0xffff;
        udp[6] = u8(uc >> 8);
        udp[7] = u8(uc);
    }
    return f;
}

// A linear buffer holding the bytes, device-less, with the MAC header at
// data and the network header after it.
sk_buff* linear_skb(const bytes& b, unsigned headroom = 64)
{
    sk_buff* skb = alloc_skb(headroom + unsigned(b.size()), GFP_KERNEL);
    skb_reserve(skb, int(headroom));
    std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb->protocol = cpu_to_be16(0x0800);
    return skb;
}

void expect_bounds(const sk_buff* skb)
{
    const auto* cb = reinterpret_cast<const bpf_skb_data_end*>(skb->cb);
    EXPECT_EQ(cb->data_end, skb->data + skb_headlen(skb));
    EXPECT_EQ(cb->data_meta, skb->data - skb_shinfo(skb)->meta_len);
}

u64 ctx(sk_buff* skb) { return ptr_arg(skb); }

// ---- Loads and stores over every buffer shape ---------------------------------------------------------

TEST(PacketData, LoadsAndStoresFollowTheFlatModelOverEveryShape)
{
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        bytes model(1 + rng() % 9000);
        for (auto& c : model)
            c = u8(rng());
        sk_buff* skb = skbtest::build_split(model, rng, 0, 64, round % 3 == 0);
        ASSERT_NE(skb, nullptr);
        // A third of the buffers share their data with a clone, which must
        // keep seeing the old bytes.
        sk_buff* clone = round % 3 == 1 ? skb_clone(skb, GFP_KERNEL) : nullptr;
        bytes before = model;
        for (int op = 0; op < 6; op++) {
            u32 off = u32(rng() % (model.size() + 40));
            u32 len = 1 + u32(rng() % 64);
            if (rng() % 2) {
                unsigned char to[64];
                std::memset(to, 0xa5, sizeof to);
                s64 r = call(TC, BPF_FUNC_skb_load_bytes, ctx(skb), off, ptr_arg(to), len);
                if (u64(off) + len <= model.size()) {
                    ASSERT_EQ(r, 0);
                    ASSERT_EQ(std::memcmp(to, model.data() + off, len), 0);
                } else {
                    ASSERT_EQ(r, -EFAULT);
                    ASSERT_EQ(std::count(to, to + len, 0), long(len)) << "the destination is zeroed";
                }
            } else {
                unsigned char from[64];
                for (auto& c : from)
                    c = u8(rng());
                s64 r = call(TC, BPF_FUNC_skb_store_bytes, ctx(skb), off, ptr_arg(from), len, rng() % 4);
                if (u64(off) + len <= model.size()) {
                    ASSERT_EQ(r, 0);
                    std::memcpy(model.data() + off, from, len);
                    // The stored range is now in the writable linear part.
                    ASSERT_GE(skb_headlen(skb), off + len);
                    ASSERT_FALSE(skb_header_cloned(skb));
                } else {
                    ASSERT_EQ(r, -EFAULT);
                }
                expect_bounds(skb);
            }
        }
        EXPECT_EQ(skbtest::flat(skb), model);
        if (clone) {
            EXPECT_EQ(skbtest::flat(clone), before) << "the clone's bytes are not touched";
            kfree_skb(clone);
        }
        kfree_skb(skb);
    }
}

TEST(PacketData, StoreAndLoadRefusals)
{
    bytes f = udp_frame();
    sk_buff* skb = linear_skb(f);
    unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(call(TC, BPF_FUNC_skb_store_bytes, ctx(skb), 0, ptr_arg(buf), 4, 0x4), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_store_bytes, ctx(skb), 0x80000000u, ptr_arg(buf), 4, 0), -EFAULT);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_load_bytes, ctx(skb), 0x80000000u, ptr_arg(buf), 4), -EFAULT);
    EXPECT_EQ(std::count(buf, buf + 4, 0), 4);
    EXPECT_EQ(skbtest::flat(skb), f) << "nothing was written";
    // The hash flag clears the flow hash.
    skb->hash = 0x1234;
    skb->sw_hash = skb->l4_hash = 1;
    EXPECT_EQ(call(TC, BPF_FUNC_skb_store_bytes, ctx(skb), 0, ptr_arg(buf), 2, 0x2), 0);
    EXPECT_EQ(skb->hash, 0u);
    EXPECT_EQ(skb->sw_hash | skb->l4_hash, 0);
    kfree_skb(skb);
}

TEST(PacketData, TheRecomputeFlagKeepsACompleteChecksumEqualToTheBytes)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        bytes model(40 + rng() % 3000);
        for (auto& c : model)
            c = u8(rng());
        sk_buff* skb = skbtest::build_split(model, rng);
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
        u32 off = u32(rng() % (model.size() - 20));
        unsigned char from[20];
        for (auto& c : from)
            c = u8(rng());
        u32 len = 1 + u32(rng() % 20);
        ASSERT_EQ(call(TC, BPF_FUNC_skb_store_bytes, ctx(skb), off, ptr_arg(from), len, 0x1), 0);
        std::memcpy(model.data() + off, from, len);
        EXPECT_EQ(ref_fold(skb->csum), ref_fold(ref_sum(model.data(), model.size()))) << "offset " << off;
        kfree_skb(skb);
    }
    // A partial checksum whose start lies before the data is given up.
    sk_buff* skb = linear_skb(udp_frame());
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = u16(skb_headroom(skb) - 4);
    unsigned char two[2] = {9, 9};
    EXPECT_EQ(call(TC, BPF_FUNC_skb_store_bytes, ctx(skb), 40, ptr_arg(two), 2, 0x1), 0);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    kfree_skb(skb);
}

// ---- Layer-3 and layer-4 checksums --------------------------------------------------------------

constexpr u32 IP_CHECK = 14 + 10;
constexpr u32 UDP_CHECK = 14 + 20 + 6;

u32 word_at(const sk_buff* skb, u32 off)
{
    u32 w;
    std::memcpy(&w, skb->data + off, 4);
    return w;
}
u16 half_at(const sk_buff* skb, u32 off)
{
    u16 h;
    std::memcpy(&h, skb->data + off, 2);
    return h;
}

TEST(Checksums, Layer3ReplacementsOfEverySizeKeepTheHeaderRight)
{
    sk_buff* skb = linear_skb(udp_frame());
    unsigned char* ip = skb->data + 14;
    // Size 2: the TTL and protocol word.
    u16 old16 = half_at(skb, 14 + 8);
    ip[8] = 63;
    u16 new16 = half_at(skb, 14 + 8);
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), IP_CHECK, old16, new16, 2), 0);
    EXPECT_TRUE(ip_header_ok(ip));
    // Size 4: the source address.
    u32 old32 = word_at(skb, 14 + 12);
    const unsigned char src[4] = {192, 168, 7, 9};
    std::memcpy(ip + 12, src, 4);
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), IP_CHECK, old32, word_at(skb, 14 + 12), 4), 0);
    EXPECT_TRUE(ip_header_ok(ip));
    // Size 0: a difference from bpf_csum_diff.
    u32 before = word_at(skb, 14 + 16);
    const unsigned char dst[4] = {172, 16, 0, 33};
    std::memcpy(ip + 16, dst, 4);
    u32 after = word_at(skb, 14 + 16);
    s64 diff = call(TC, BPF_FUNC_csum_diff, ptr_arg(&before), 4, ptr_arg(&after), 4, 0);
    ASSERT_GE(diff, 0);
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), IP_CHECK, 0, u64(diff), 0), 0);
    EXPECT_TRUE(ip_header_ok(ip));
    expect_bounds(skb);
    // Refusals: only size bits, an even offset below 64 KiB, zero from at size 0.
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), IP_CHECK, 0, 0, 0x10), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), IP_CHECK + 1, 0, 0, 2), -EFAULT);
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), 0x10000, 0, 0, 2), -EFAULT);
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), IP_CHECK, 1, 0, 0), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), IP_CHECK, 0, 0, 3), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), skb->len, 0, 0, 2), -EFAULT);
    EXPECT_TRUE(ip_header_ok(ip));
    kfree_skb(skb);
}

TEST(Checksums, Layer4PseudoHeaderChangesKeepTheDatagramRight)
{
    sk_buff* skb = linear_skb(udp_frame(33));
    unsigned char* ip = skb->data + 14;
    unsigned ulen = 8 + 33;
    // A NAT of the destination: the address (with the header checksum) and
    // then the UDP checksum as a pseudo-header change.
    u32 old = word_at(skb, 14 + 16);
    const unsigned char dst[4] = {10, 9, 8, 7};
    std::memcpy(ip + 16, dst, 4);
    u32 now = word_at(skb, 14 + 16);
    EXPECT_EQ(call(TC, BPF_FUNC_l3_csum_replace, ctx(skb), IP_CHECK, old, now, 4), 0);
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, old, now, 0x10 | 4), 0);
    EXPECT_TRUE(ip_header_ok(ip));
    EXPECT_TRUE(udp_ok(ip, ulen));
    // A port change (size 2, not in the pseudo-header).
    u16 oldp = half_at(skb, 14 + 20 + 2);
    ip[20 + 2] = 0x1f;
    ip[20 + 3] = 0x90;
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, oldp, half_at(skb, 14 + 22), 2), 0);
    EXPECT_TRUE(udp_ok(ip, ulen));
    // A difference at size 0 with the pseudo flag.
    u32 before = word_at(skb, 14 + 12);
    const unsigned char src[4] = {10, 1, 1, 1};
    std::memcpy(ip + 12, src, 4);
    u32 after = word_at(skb, 14 + 12);
    s64 diff = call(TC, BPF_FUNC_csum_diff, ptr_arg(&before), 4, ptr_arg(&after), 4, 0);
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, 0, u64(diff), 0x10), 0);
    EXPECT_TRUE(udp_ok(ip, ulen));
    // Refusals.
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK + 1, 0, 0, 2), -EFAULT);
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, 0, 0, 0x100), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, 1, 0, 0), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, 0, 0, 8), -EINVAL);
    kfree_skb(skb);
}

TEST(Checksums, MangledZeroFlagsOnADatagramWithoutChecksum)
{
    sk_buff* skb = linear_skb(udp_frame(21, false));
    unsigned char* ip = skb->data + 14;
    u32 old = word_at(skb, 14 + 16);
    const unsigned char dst[4] = {10, 0, 0, 77};
    std::memcpy(ip + 16, dst, 4);
    u32 now = word_at(skb, 14 + 16);
    // 0x20: a zero field means no checksum, and stays so.
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, old, now, 0x20 | 0x10 | 4), 0);
    EXPECT_EQ(half_at(skb, UDP_CHECK), 0);
    // 0x60: the update is made even on the zero field, and a result of zero
    // is stored as 0xffff.
    for (u32 word = 0; word < 0x20000; word += 0x101) {
        sk_buff* s = linear_skb(udp_frame(21, false));
        u32 from = 0, to = u32(cpu_to_be32(word));
        ASSERT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(s), UDP_CHECK, from, to, 0x60 | 4), 0);
        u16 field = be16_to_cpu(be16(half_at(s, UDP_CHECK)));
        EXPECT_NE(field, 0) << word;
        u16 expect = u16(~ref_fold(0xffff + ref_fold(word)));
        EXPECT_EQ(field, expect ? expect : 0xffff) << word;
        kfree_skb(s);
    }
    kfree_skb(skb);
}

TEST(Checksums, CompleteAndPartialStatesFollowTheField)
{
    // Complete: the buffer's sum moves with the field a pseudo-header
    // change rewrote.
    sk_buff* skb = linear_skb(udp_frame(40));
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
    u32 from = word_at(skb, 14 + 16);
    u32 to = u32(cpu_to_be32(0x0a0b0c0d));
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, from, to, 0x10 | 4), 0);
    bytes now = skbtest::flat(skb);
    EXPECT_EQ(ref_fold(skb->csum), ref_fold(ref_sum(now.data(), now.size())));
    kfree_skb(skb);
    // Partial: the field holds the pseudo-header sum, which follows the
    // new address; a change outside the pseudo-header leaves it.
    skb = linear_skb(udp_frame(40));
    unsigned char* ip = skb->data + 14;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = u16(skb_headroom(skb) + 34);
    skb->csum_offset = 6;
    u16 ps = ref_fold(pseudo_sum(ip, 48));
    ip[26] = u8(ps >> 8);
    ip[27] = u8(ps);
    from = word_at(skb, 14 + 16);
    const unsigned char dst[4] = {10, 20, 30, 40};
    std::memcpy(ip + 16, dst, 4);
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, from, word_at(skb, 14 + 16), 0x10 | 4), 0);
    u16 want = ref_fold(pseudo_sum(ip, 48));
    EXPECT_EQ(be16_to_cpu(be16(half_at(skb, UDP_CHECK))), want);
    EXPECT_EQ(call(TC, BPF_FUNC_l4_csum_replace, ctx(skb), UDP_CHECK, 1, 2, 2), 0);
    EXPECT_EQ(be16_to_cpu(be16(half_at(skb, UDP_CHECK))), want);
    kfree_skb(skb);
}

TEST(Checksums, DifferenceUpdateAndLevel)
{
    unsigned char a[512], b[512];
    for (int i = 0; i < 512; i++) {
        a[i] = u8(i * 13);
        b[i] = u8(i * 31 + 5);
    }
    EXPECT_EQ(call(TC, BPF_FUNC_csum_diff, ptr_arg(a), 4, ptr_arg(b), 2, 0), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_csum_diff, ptr_arg(a), 256, ptr_arg(b), 260, 0), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_csum_diff, 0, 0, 0, 0, 0x1234), 0x1234);
    // The result is the sum of the new words minus the old ones.
    s64 d = call(TC, BPF_FUNC_csum_diff, ptr_arg(a), 12, ptr_arg(b), 500, 7);
    ASSERT_GE(d, 0);
    unsigned char na[12];
    for (int i = 0; i < 12; i++)
        na[i] = u8(~a[i]);
    EXPECT_EQ(ref_fold(u32(d)), ref_fold(ref_sum(b, 500, ref_sum(na, 12, 7))));
    EXPECT_EQ(call(TC, BPF_FUNC_csum_diff, 0, 0, ptr_arg(b), 512, 0) >= 0, true);

    sk_buff* skb = linear_skb(udp_frame());
    EXPECT_EQ(call(TC, BPF_FUNC_csum_update, ctx(skb), 5), -ENOTSUPP);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = 0xfffffffe;
    EXPECT_EQ(call(TC, BPF_FUNC_csum_update, ctx(skb), 3), 2);  // end-around carry
    EXPECT_EQ(skb->csum, 2u);

    struct step {
        u8 state, level;
        u64 op;
        s64 ret;
        u8 state_after, level_after;
    };
    const step steps[] = {
        {CHECKSUM_NONE, 0, 0, -EACCES, CHECKSUM_NONE, 0},
        {CHECKSUM_UNNECESSARY, 2, 0, 2, CHECKSUM_UNNECESSARY, 2},
        {CHECKSUM_NONE, 0, 1, 0, CHECKSUM_UNNECESSARY, 0},
        {CHECKSUM_UNNECESSARY, 1, 1, 0, CHECKSUM_UNNECESSARY, 2},
        {CHECKSUM_UNNECESSARY, 3, 1, 0, CHECKSUM_UNNECESSARY, 3},
        {CHECKSUM_COMPLETE, 0, 1, 0, CHECKSUM_COMPLETE, 0},
        {CHECKSUM_UNNECESSARY, 2, 2, 0, CHECKSUM_UNNECESSARY, 1},
        {CHECKSUM_UNNECESSARY, 0, 2, 0, CHECKSUM_NONE, 0},
        {CHECKSUM_UNNECESSARY, 3, 3, 0, CHECKSUM_NONE, 0},
        {CHECKSUM_UNNECESSARY, 1, 4, -EINVAL, CHECKSUM_UNNECESSARY, 1},
        {CHECKSUM_UNNECESSARY, 1, 1ull << 32, -EINVAL, CHECKSUM_UNNECESSARY, 1},
    };
    for (const step& s : steps) {
        skb->ip_summed = s.state;
        skb->csum_level = s.level;
        EXPECT_EQ(call(TC, BPF_FUNC_csum_level, ctx(skb), s.op), s.ret) << int(s.state) << "/" << s.op;
        EXPECT_EQ(skb->ip_summed, s.state_after) << int(s.state) << "/" << s.op;
        EXPECT_EQ(skb->csum_level, s.level_after) << int(s.state) << "/" << s.op;
    }
    kfree_skb(skb);
}

// ---- The small state helpers ------------------------------------------------------------------

TEST(PacketState, TypeHashTimeStampAndRelativeLoads)
{
    sk_buff* skb = linear_skb(udp_frame());
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_type, ctx(skb), 3), 0);
    EXPECT_EQ(skb->pkt_type, 3);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_type, ctx(skb), 4), -EINVAL);
    skb->pkt_type = 5;
    EXPECT_EQ(call(TC, BPF_FUNC_skb_change_type, ctx(skb), 0), -EINVAL);
    skb->pkt_type = 0;

    EXPECT_EQ(call(TC, BPF_FUNC_set_hash, ctx(skb), 0xabcd), 0);
    EXPECT_EQ(skb->hash, 0xabcdu);
    EXPECT_TRUE(skb->sw_hash && skb->l4_hash);
    EXPECT_EQ(call(TC, BPF_FUNC_get_hash_recalc, ctx(skb)), 0xabcd) << "a set hash is not recomputed";
    EXPECT_EQ(call(TC, BPF_FUNC_set_hash_invalid, ctx(skb)), 0);
    EXPECT_EQ(skb->hash, 0u);
    EXPECT_FALSE(skb->sw_hash || skb->l4_hash);

    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tstamp, ctx(skb), 0, 1), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tstamp, ctx(skb), 5000, 1), 0);
    EXPECT_EQ(skb->tstamp, 5000);
    EXPECT_EQ(skb->mono_tstamp, 1);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tstamp, ctx(skb), 1, 0), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tstamp, ctx(skb), 0, 2), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tstamp, ctx(skb), 0, 0), 0);
    EXPECT_EQ(skb->tstamp, 0);
    EXPECT_EQ(skb->mono_tstamp, 0);
    skb->protocol = cpu_to_be16(0x0806);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tstamp, ctx(skb), 5, 1), -EOPNOTSUPP);
    skb->protocol = cpu_to_be16(0x0800);

    // The realms of the packet's route (source in the high half,
    // destination in the low), 0 without a route or without realms.
    EXPECT_EQ(call(TC, BPF_FUNC_get_route_realm, ctx(skb)), 0);
    for (u32 realms : {0x00050007u, 0u, 0xffff0001u}) {
        dst_entry route{};
        route.class_id = realms;
        skb_dst_set_noref(skb, &route);
        EXPECT_EQ(call(TC, BPF_FUNC_get_route_realm, ctx(skb)), s64(realms));
        skb_dst_drop(skb);
    }
    EXPECT_EQ(call(TC, BPF_FUNC_get_cgroup_classid, ctx(skb)), 0);

    // Relative loads: from the MAC header (which must be set) or the
    // network header, within the linear data only.
    unsigned char out[8];
    EXPECT_EQ(call(TC, BPF_FUNC_skb_load_bytes_relative, ctx(skb), 12, ptr_arg(out), 2, 0), 0);
    EXPECT_EQ(out[0], 0x08);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_load_bytes_relative, ctx(skb), 16, ptr_arg(out), 4, 1), 0);
    EXPECT_EQ(out[3], 2);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_load_bytes_relative, ctx(skb), skb->len - 14 - 3, ptr_arg(out), 4, 1), -EFAULT);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_load_bytes_relative, ctx(skb), 0x10000, ptr_arg(out), 4, 1), -EFAULT);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_load_bytes_relative, ctx(skb), 0, ptr_arg(out), 4, 2), -EFAULT);
    skb->mac_header = 0xffff;
    std::memset(out, 0xee, sizeof out);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_load_bytes_relative, ctx(skb), 0, ptr_arg(out), 4, 0), -EFAULT);
    EXPECT_EQ(std::count(out, out + 4, 0), 4);
    kfree_skb(skb);
}

TEST(PacketState, PullMakesDataLinearAndWritable)
{
    std::mt19937 rng(99);
    skbtest::geometry g;
    g.linear = 40;
    g.frags = {{100, 1000}, {7, 1960}};
    bytes drawn;
    sk_buff* skb = skbtest::build(g, drawn, rng);
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_pull_data, ctx(skb), 1500), 0);
    EXPECT_GE(skb_headlen(skb), 1500u);
    EXPECT_FALSE(skb_header_cloned(skb));
    expect_bounds(skb);
    EXPECT_EQ(skbtest::flat(skb), drawn);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_pull_data, ctx(skb), 5000), -ENOMEM);
    expect_bounds(skb);
    // Length 0: the linear part as it is.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_pull_data, ctx(skb), 0), 0);
    EXPECT_EQ(skbtest::flat(clone), drawn);
    kfree_skb(clone);
    kfree_skb(skb);
}

TEST(PacketState, TheOtherTypesVariants)
{
    bytes f = udp_frame();
    sk_buff* skb = linear_skb(f);
    // sk_skb's pull leaves the control block alone: that context computes
    // its end at each access.
    auto* cb = reinterpret_cast<bpf_skb_data_end*>(skb->cb);
    cb->data_end = cb->data_meta = nullptr;
    EXPECT_EQ(call(BPF_PROG_TYPE_SK_SKB, BPF_FUNC_skb_pull_data, ctx(skb), 20), 0);
    EXPECT_EQ(cb->data_end, nullptr);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_pull_data, ctx(skb), 20), 0);
    expect_bounds(skb);
    // The flow dissector reads its record's packet, which may be absent.
    bpf_flow_dissector fd{};
    unsigned char out[4];
    std::memset(out, 0xee, sizeof out);
    EXPECT_EQ(call(BPF_PROG_TYPE_FLOW_DISSECTOR, BPF_FUNC_skb_load_bytes, ptr_arg(&fd), 0, ptr_arg(out), 4), -EFAULT);
    EXPECT_EQ(std::count(out, out + 4, 0), 4);
    fd.skb = skb;
    EXPECT_EQ(call(BPF_PROG_TYPE_FLOW_DISSECTOR, BPF_FUNC_skb_load_bytes, ptr_arg(&fd), 30, ptr_arg(out), 4), 0);
    EXPECT_EQ(out[3], 2);
    EXPECT_EQ(call(BPF_PROG_TYPE_FLOW_DISSECTOR, BPF_FUNC_skb_load_bytes, ptr_arg(&fd), 0x10000, ptr_arg(out), 4),
              -EFAULT);
    // Reuseport selectors read the packet of their run's record.
    sk_reuseport_kern rk{};
    rk.skb = skb;
    EXPECT_EQ(call(BPF_PROG_TYPE_SK_REUSEPORT, BPF_FUNC_skb_load_bytes, ptr_arg(&rk), 12, ptr_arg(out), 2), 0);
    EXPECT_EQ(out[0], 0x08);
    EXPECT_EQ(call(BPF_PROG_TYPE_SK_REUSEPORT, BPF_FUNC_skb_load_bytes_relative, ptr_arg(&rk), 9, ptr_arg(out), 1, 1),
              0);
    EXPECT_EQ(out[0], 17);
    // A packet without a socket is in no group; the push of the tunnel
    // types builds no encapsulation.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_under_cgroup, ctx(skb), 0, 0), -ENOENT);
    EXPECT_EQ(call(BPF_PROG_TYPE_LWT_IN, BPF_FUNC_lwt_push_encap, ctx(skb), 0, ptr_arg(out), 4), -EINVAL);
    EXPECT_EQ(call(BPF_PROG_TYPE_LWT_XMIT, BPF_FUNC_lwt_push_encap, ctx(skb), 0, ptr_arg(out), 4), -EINVAL);
    kfree_skb(skb);
}

// ---- Through the verifier and the interpreter ---------------------------------------------------

TEST(PacketPrograms, ATrafficControlProgramRewritesAnAddressWithItsChecksums)
{
    // r6 = ctx; *(u32 *)(fp - 8) = new address (big-endian 10.0.0.99);
    // load the old address to fp - 4; store the new one; fix the header and
    // UDP checksums; return the old address's last byte.
    u32 new_addr = u32(cpu_to_be32(0x0a000063));
    std::vector<bpf_insn> p = {
        mov64_reg(6, 1),
        // bpf_skb_load_bytes(ctx, 30, fp - 4, 4)
        mov64_reg(1, 6), mov64(2, 30), mov64_reg(3, 10), add64(3, -4), mov64(4, 4),
        call_helper(BPF_FUNC_skb_load_bytes),
        stw(10, -8, int(new_addr)),
        // bpf_skb_store_bytes(ctx, 30, fp - 8, 4, 0)
        mov64_reg(1, 6), mov64(2, 30), mov64_reg(3, 10), add64(3, -8), mov64(4, 4), mov64(5, 0),
        call_helper(BPF_FUNC_skb_store_bytes),
        // bpf_l3_csum_replace(ctx, 24, old, new, 4)
        mov64_reg(1, 6), mov64(2, int(IP_CHECK)), ldxw(3, 10, -4), ldxw(4, 10, -8), mov64(5, 4),
        call_helper(BPF_FUNC_l3_csum_replace),
        // bpf_l4_csum_replace(ctx, 40, old, new, 0x14)
        mov64_reg(1, 6), mov64(2, int(UDP_CHECK)), ldxw(3, 10, -4), ldxw(4, 10, -8), mov64(5, 0x14),
        call_helper(BPF_FUNC_l4_csum_replace),
        insn(BPF_LDX | BPF_MEM | BPF_B, 0, 10, -1),
        exit_insn(),
    };
    int saved_jit = bpf_jit_enable;
    bpf_jit_enable = 0;
    long err = 0;
    bpf_prog* prog = load_prog(TC, p, &err);
    bpf_jit_enable = saved_jit;
    ASSERT_NE(prog, nullptr) << err;
    bytes f = udp_frame(17);
    std::mt19937 rng(5);
    sk_buff* skb = skbtest::build_split(f, rng, 14);
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    bpf_compute_data_pointers(skb);
    EXPECT_EQ(bpf_prog_run(prog, skb), 2u);
    bytes now = skbtest::flat(skb);
    EXPECT_EQ(now[33], 99);
    EXPECT_TRUE(ip_header_ok(now.data() + 14));
    EXPECT_TRUE(udp_ok(now.data() + 14, 8 + 17));
    EXPECT_EQ(skbtest::flat(clone), f);
    // The analyser agrees that both checksums are right.
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, {now},
                                           {"ip.check_checksum:TRUE", "udp.check_checksum:TRUE"},
                                           {"ip.dst", "ip.checksum.status", "udp.checksum.status"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"10.0.0.99", "1", "1"}));
    kfree_skb(clone);
    kfree_skb(skb);
    bpf_prog_put(prog);
}

}  // namespace
}  // namespace pkt_helpers_test
