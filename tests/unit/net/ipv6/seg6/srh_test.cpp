// Finding a packet's segment routing header: pulled into the linear part
// from page fragments, checked in its reduced form, and recorded for an
// ICMPv6 error about the packet (its offset from the quoted header, the
// control block's flag) with the network header left as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/seg6.h>
#include <orvek/skbuff.h>

#include "skb_layers.h"

using namespace orvek;

// The walk to a header of the target's number: the fixed header, then
// hop-by-hop, routing and destination options headers (the tests' chains
// hold no others). Counts its calls and the flags it was given.
namespace srhtest {
int walks = 0;
int last_flags = -1;
}  // namespace srhtest

extern "C" int __wrap__ZN5orvek13ipv6_find_hdrEPKNS_7sk_buffEPjiPtPi(const sk_buff* skb, unsigned int* offset,
                                                                     int target, unsigned short* fragoff,
                                                                     int* fragflg)
{
    srhtest::walks++;
    srhtest::last_flags = fragflg ? *fragflg : -1;
    unsigned start = unsigned(skb_network_offset(skb)) + 40;
    u8 nexthdr;
    if (skb_copy_bits(skb, skb_network_offset(skb) + 6, &nexthdr, 1) < 0)
        return -EBADMSG;
    while (nexthdr == 0 || nexthdr == 43 || nexthdr == 60) {
        if (nexthdr == target) {
            *offset = start;
            return target;
        }
        u8 h[2];
        if (skb_copy_bits(skb, int(start), h, 2) < 0)
            return -EBADMSG;
        nexthdr = h[0];
        start += (unsigned(h[1]) + 1) * 8;
    }
    return -ENOENT;
}

namespace {

using bytes = std::vector<u8>;

// An IPv6 header (next header nh) followed by the given headers and 8
// bytes of payload.
bytes packet(u8 nh, const bytes& headers)
{
    bytes p(40, 0);
    p[0] = 0x60;
    size_t plen = headers.size() + 8;
    p[4] = u8(plen >> 8);
    p[5] = u8(plen);
    p[6] = nh;
    p[7] = 64;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
    p.insert(p.end(), headers.begin(), headers.end());
    p.insert(p.end(), 8, 0xab);
    return p;
}

// A segment routing header of n segments (last entry n - 1) with
// segments_left left, next header nh.
bytes srh(u8 nh, unsigned n, u8 segments_left)
{
    bytes h(8 + 16 * n, 0);
    h[0] = nh;
    h[1] = u8(2 * n);
    h[2] = 4;
    h[3] = segments_left;
    h[4] = u8(n - 1);
    for (unsigned i = 0; i < n; i++)
        h[8 + 16 * i + 15] = u8(i + 1);
    return h;
}

const bytes DSTOPT = {43, 0, 1, 4, 0, 0, 0, 0};  // destination options, PadN

// The first head_len bytes linear (from 16 bytes of headroom), the rest in
// a page fragment.
sk_buff* skb_of(const bytes& p, size_t head_len, unsigned headroom = 16)
{
    sk_buff* skb = alloc_skb(unsigned(head_len) + headroom, GFP_KERNEL);
    skb_reserve(skb, int(headroom));
    std::memcpy(skb_put(skb, unsigned(head_len)), p.data(), head_len);
    if (head_len < p.size())
        socktest::add_frag(skb, std::string(p.begin() + long(head_len), p.end()), 200);
    skb_reset_network_header(skb);
    return skb;
}

TEST(Seg6GetSrh, PulledFromFragmentsAndChecked)
{
    bytes rh = srh(17, 3, 2);
    bytes hdrs = DSTOPT;
    hdrs.insert(hdrs.end(), rh.begin(), rh.end());
    bytes p = packet(60, hdrs);
    // Only the fixed header is linear.
    sk_buff* skb = skb_of(p, 40);
    srhtest::walks = 0;
    ipv6_sr_hdr* h = seg6_get_srh(skb, IP6_FH_F_SKIP_RH);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(srhtest::walks, 1);
    EXPECT_EQ(srhtest::last_flags, IP6_FH_F_SKIP_RH);
    EXPECT_EQ(reinterpret_cast<u8*>(h), skb->data + 48);
    EXPECT_GE(skb_headlen(skb), 48u + rh.size());
    EXPECT_EQ(h->segments_left, 2);
    EXPECT_EQ(h->first_segment, 2);
    EXPECT_EQ(bytes(reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + rh.size()), rh);
    kfree_skb(skb);
}

TEST(Seg6GetSrh, ReducedFormAcceptedMalformedRefused)
{
    // Segments left one past the last entry: a receiver's view.
    sk_buff* skb = skb_of(packet(43, srh(59, 1, 1)), 40);
    EXPECT_NE(seg6_get_srh(skb, 0), nullptr);
    kfree_skb(skb);
    // Not a segment routing header.
    bytes rh = srh(59, 1, 0);
    rh[2] = 3;
    skb = skb_of(packet(43, rh), 40);
    EXPECT_EQ(seg6_get_srh(skb, 0), nullptr);
    kfree_skb(skb);
    // A last entry the header has no room for.
    rh = srh(59, 2, 0);
    rh[4] = 2;
    skb = skb_of(packet(43, rh), 40);
    EXPECT_EQ(seg6_get_srh(skb, 0), nullptr);
    kfree_skb(skb);
    // No routing header.
    skb = skb_of(packet(60, {59, 0, 1, 4, 0, 0, 0, 0}), 40);
    EXPECT_EQ(seg6_get_srh(skb, 0), nullptr);
    kfree_skb(skb);
}

TEST(Seg6GetSrh, HeaderCutShortIsNotFound)
{
    bytes p = packet(43, srh(59, 2, 1));
    // The packet ends inside the segment list.
    p.resize(40 + 20);
    p[5] = 20;
    sk_buff* skb = skb_of(p, 40);
    EXPECT_EQ(seg6_get_srh(skb, 0), nullptr);
    kfree_skb(skb);
    // Inside the first 8 bytes.
    p.resize(44);
    skb = skb_of(p, 40);
    EXPECT_EQ(seg6_get_srh(skb, 0), nullptr);
    kfree_skb(skb);
}

TEST(Seg6IcmpSrh, RecordsTheQuotedPacketsHeader)
{
    // An ICMPv6 error's data: 8 bytes of ICMPv6 header before the quoted
    // packet, the data position at the quoted header.
    bytes hdrs = DSTOPT;
    bytes rh = srh(17, 2, 1);
    hdrs.insert(hdrs.end(), rh.begin(), rh.end());
    bytes quoted = packet(60, hdrs);
    bytes outer = packet(58, bytes(8, 0));
    outer.resize(40);
    bytes all = outer;
    all.insert(all.end(), 8, 0x01);
    all.insert(all.end(), quoted.begin(), quoted.end());
    sk_buff* skb = skb_of(all, 48 + 40);
    skb_pull(skb, 48);
    u16 network_header = skb->network_header;
    inet6_skb_parm opt{};
    opt.flags = IP6SKB_HOPBYHOP;
    seg6_icmp_srh(skb, &opt);
    EXPECT_EQ(opt.flags, IP6SKB_HOPBYHOP | IP6SKB_SEG6);
    EXPECT_EQ(opt.srhoff, 48);  // behind the quoted header and its options
    EXPECT_EQ(skb->network_header, network_header);
    kfree_skb(skb);

    // A quoted packet without one: nothing recorded.
    bytes plain = packet(17, {});
    all = outer;
    all.insert(all.end(), 8, 0x01);
    all.insert(all.end(), plain.begin(), plain.end());
    skb = skb_of(all, all.size());
    skb_pull(skb, 48);
    opt = {};
    seg6_icmp_srh(skb, &opt);
    EXPECT_EQ(opt.flags, 0);
    EXPECT_EQ(opt.srhoff, 0);
    kfree_skb(skb);
}

}  // namespace
