// Extension header walking on linear and paged packets and on chains cut
// short at every byte: the upper-layer header, a given header, an option.
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

#include "exthdr_support.h"

namespace exttest {
namespace {

// The packet with its first head_len bytes in the head and the rest in a
// page fragment (everything in the head when head_len covers it).
sk_buff* paged_skb(const bytes& b, unsigned head_len)
{
    if (head_len > b.size())
        head_len = unsigned(b.size());
    sk_buff* skb = alloc_skb(head_len + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, head_len), b.data(), head_len);
    skb_reset_network_header(skb);
    unsigned rest = unsigned(b.size()) - head_len;
    if (rest) {
        page* p = alloc_page(GFP_KERNEL);
        std::memcpy(static_cast<u8*>(page_address(p)), b.data() + head_len, rest);
        skb_add_rx_frag(skb, 0, p, 0, int(rest), 4096);
    }
    return skb;
}

struct skip_case {
    const char* frame;
    int offset;   // -1 for none
    int nexthdr;  // the value left behind
    u16 frag_off;
};

TEST(ExtHdrWalk, skip_finds_the_upper_layer_header)
{
    const skip_case cases[] = {
        {"walk_tcp_rt", 64, 6, 0},
        {"walk_chain", 40 + 8 + 8 + 24 + 8, 6, 0},
        {"walk_ah", 64, 6, 0},  // length byte 4: 24 bytes
        {"walk_frag_first", 48, 17, 0x0001},
        {"walk_frag_later", 40, 44, 100 << 3},  // stops at the fragment header
    };
    for (const skip_case& c : cases) {
        const bytes& b = frame(c.frame);
        for (unsigned head : {unsigned(b.size()), 44u, 41u}) {
            SCOPED_TRACE(std::string(c.frame) + " head " + std::to_string(head));
            sk_buff* skb = paged_skb(b, head);
            u8 nh = b[6];
            be16 frag_off = cpu_to_be16(0xffff);
            EXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nh, &frag_off), c.offset);
            EXPECT_EQ(nh, c.nexthdr);
            EXPECT_EQ(be16_to_cpu(frag_off), c.frag_off);
            kfree_skb(skb);
        }
    }
}

TEST(ExtHdrWalk, find_hdr_finds_the_header_asked_for)
{
    struct find_case {
        const char* frame;
        int target;
        int flags_in;
        int result;
        unsigned offset;
        int flags_out;
        unsigned short fragoff;
    } cases[] = {
        {"walk_tcp_rt", 6, 0, 6, 64, 0, 0},
        {"walk_tcp_rt", -1, 0, 6, 64, 0, 0},
        {"walk_tcp_rt", 43, 0, 43, 40, 0, 0},
        {"walk_tcp_rt", 43, IP6_FH_F_SKIP_RH, 43, 40, IP6_FH_F_SKIP_RH, 0},
        {"walk_rt_sl0_tcp", 43, IP6_FH_F_SKIP_RH, -ENOENT, 0, IP6_FH_F_SKIP_RH, 0},
        {"walk_rt_sl0_tcp", 43, 0, 43, 40, 0, 0},
        {"walk_chain", 60, 0, 60, 48, 0, 0},
        {"walk_chain", 17, 0, -ENOENT, 0, 0, 0},
        {"walk_ah", -1, IP6_FH_F_AUTH, 51, 40, IP6_FH_F_AUTH, 0},
        {"walk_ah", -1, 0, 6, 64, 0, 0},
        {"walk_frag_first", -1, 0, 17, 48, IP6_FH_F_FRAG, 0},
        {"walk_frag_later", -1, 0, 17, 0, IP6_FH_F_FRAG, 800},  // the offset is not moved
        {"walk_frag_later", 44, 0, 44, 40, IP6_FH_F_FRAG, 800},
        {"walk_frag_later", 6, 0, -ENOENT, 0, IP6_FH_F_FRAG, 0},
    };
    for (const find_case& c : cases) {
        const bytes& b = frame(c.frame);
        for (unsigned head : {unsigned(b.size()), 41u}) {
            SCOPED_TRACE(std::string(c.frame) + " target " + std::to_string(c.target) + " head " +
                         std::to_string(head));
            sk_buff* skb = paged_skb(b, std::max(head, 40u));
            unsigned offset = 0;
            int flags = c.flags_in;
            unsigned short fragoff = 0xffff;
            EXPECT_EQ(ipv6_find_hdr(skb, &offset, c.target, &fragoff, &flags), c.result);
            if (c.result >= 0) {
                EXPECT_EQ(offset, c.offset);
                EXPECT_EQ(fragoff, c.fragoff);
            }
            EXPECT_EQ(flags, c.flags_out);
            kfree_skb(skb);
        }
    }
}

TEST(ExtHdrWalk, find_hdr_behind_an_inner_header)
{
    // An IPv6 packet quoted behind 8 bytes (as in an ICMPv6 error).
    bytes outer(48, 0);
    const bytes& inner = frame("walk_tcp_rt");
    outer.insert(outer.end(), inner.begin(), inner.end());
    sk_buff* skb = paged_skb(outer, unsigned(outer.size()));
    unsigned offset = 48;
    EXPECT_EQ(ipv6_find_hdr(skb, &offset, 6, nullptr, nullptr), 6);
    EXPECT_EQ(offset, 48u + 64);
    // Not version 6 there.
    offset = 8;
    EXPECT_EQ(ipv6_find_hdr(skb, &offset, 6, nullptr, nullptr), -EBADMSG);
    // Nothing complete there.
    offset = unsigned(outer.size()) - 20;
    EXPECT_EQ(ipv6_find_hdr(skb, &offset, 6, nullptr, nullptr), -EBADMSG);
    kfree_skb(skb);
}

// Every walker on every prefix of every chain: no read past the packet
// (the sanitiser watches), and an error rather than a header that is not
// there.
TEST(ExtHdrWalk, truncated_chains_give_errors)
{
    for (const char* name : {"walk_chain", "walk_tcp_rt", "walk_ah", "walk_frag_first", "walk_frag_later"}) {
        const bytes& full = frame(name);
        u8 nh0 = full[6];
        u8 want_nh = nh0;
        be16 fo;
        sk_buff* whole = paged_skb(full, unsigned(full.size()));
        int want = ipv6_skip_exthdr(whole, 40, &want_nh, &fo);
        unsigned whole_off = 0;
        int want_find = ipv6_find_hdr(whole, &whole_off, -1, nullptr, nullptr);
        kfree_skb(whole);
        for (size_t len = 40; len < full.size(); len++) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(len));
            bytes b(full.begin(), full.begin() + long(len));
            // The fixed header in the head, the rest paged, to read across.
            sk_buff* skb = paged_skb(b, 40);
            u8 nh = nh0;
            int off = ipv6_skip_exthdr(skb, 40, &nh, &fo);
            // Either the walk could not read a header, or it stopped at the
            // same upper-layer header as on the whole packet (whose bytes
            // need not be there).
            if (off >= 0) {
                EXPECT_EQ(off, want);
                EXPECT_EQ(nh, want_nh);
            }
            unsigned offset = 0;
            int r = ipv6_find_hdr(skb, &offset, -1, nullptr, nullptr);
            EXPECT_TRUE(r == -EBADMSG || r == want_find) << r;
            kfree_skb(skb);
        }
    }
}

TEST(ExtHdrWalk, find_tlv_finds_an_option_inside_the_header)
{
    const bytes& b = frame("walk_opts");
    sk_buff* skb = paged_skb(b, unsigned(b.size()));
    // Pad1 at 42, PadN (3 bytes) at 43, 0x3E at 46, 0x1E at 50.
    EXPECT_EQ(ipv6_find_tlv(skb, 40, 0x3E), 46);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, 0x1E), 50);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_PAD1), 42);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_PADN), 43);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_JUMBO), -1);
    // An options header past the packet's end.
    EXPECT_EQ(ipv6_find_tlv(skb, int(b.size()) - 1, 0x3E), -1);
    kfree_skb(skb);
    // Cut inside the header: nothing found.
    for (size_t len = 41; len < 40 + 16; len++) {
        bytes cut(b.begin(), b.begin() + long(len));
        skb = paged_skb(cut, unsigned(cut.size()));
        EXPECT_EQ(ipv6_find_tlv(skb, 40, 0x1E), -1) << len;
        kfree_skb(skb);
    }
    // An option whose length runs past the header's end.
    bytes bad = b;
    bad[50 + 1] = 40;
    skb = paged_skb(bad, unsigned(bad.size()));
    EXPECT_EQ(ipv6_find_tlv(skb, 40, 0x55), -1);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, 0x1E), 50) << "found before its length is read";
    kfree_skb(skb);
}

}  // namespace
}  // namespace exttest
