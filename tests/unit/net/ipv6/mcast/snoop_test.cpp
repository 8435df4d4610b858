// MLD validation for the bridge's snooping, over scapy's packets.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/mld.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>

#include "support/hex_frames.h"

namespace {

using namespace orvek;
using bytes = std::vector<u8>;

const bytes& frame(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_MLD_FRAMES);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

// The packet with 14 bytes of link header in front of its network header;
// with linear_len below the packet's length the rest lies in a page.
sk_buff* make_skb(const bytes& b, unsigned linear_len = ~0u)
{
    unsigned lin = std::min<unsigned>(linear_len, unsigned(b.size()));
    sk_buff* skb = alloc_skb(lin + 64, GFP_KERNEL);
    skb_reserve(skb, 34);  // the network header 4-aligned, as drivers place it
    std::memset(skb_put(skb, 14), 0, 14);
    std::memcpy(skb_put(skb, lin), b.data(), lin);
    if (lin < b.size()) {
        page* p = alloc_page(GFP_KERNEL);
        std::memcpy(page_address(p), b.data() + lin, b.size() - lin);
        skb_add_rx_frag(skb, 0, p, 0, int(b.size() - lin), PAGE_SIZE);
    }
    skb_set_network_header(skb, 14);
    return skb;
}

struct check_case {
    const char* frame;
    int result;
    unsigned transport_offset;  // from the network header, when it passes
};

const check_case check_cases[] = {
    {"check_report1", 0, 48},
    {"check_done", 0, 48},
    {"check_report2", 0, 48},
    {"check_query1", 0, 48},
    {"check_query2", 0, 48},
    {"check_query25", -EINVAL, 0},
    {"check_query27", -EINVAL, 0},
    {"check_gq_unicast", -EINVAL, 0},
    {"check_gq_other_mc", -EINVAL, 0},
    {"check_sq_unicast", 0, 48},
    {"check_query_global", -EINVAL, 0},
    {"check_no_hbh", -ENOMSG, 0},
    {"check_hbh_udp", -ENOMSG, 0},
    {"check_hbh_cut", -EINVAL, 0},
    {"check_echo", -ENODATA, 0},
    {"check_bad_csum", -EINVAL, 0},
    {"check_trailing", 0, 48},
    {"check_v4", -EINVAL, 0},
    {"check_toolong", -EINVAL, 0},
    {"check_icmp4", -EINVAL, 0},
    {"check_icmp8", -ENODATA, 0},
};

TEST(MldCheck, ScapyPacketsAreClassified)
{
    for (const check_case& c : check_cases) {
        for (unsigned linear : {~0u, 44u}) {
            SCOPED_TRACE(std::string(c.frame) + (linear == 44u ? " paged" : " linear"));
            const bytes& b = frame(c.frame);
            sk_buff* skb = make_skb(b, linear);
            unsigned len = skb->len;
            EXPECT_EQ(ipv6_mc_check_mld(skb), c.result);
            // The length never changes and the packet stays the caller's.
            EXPECT_EQ(skb->len, len);
            if (c.result == 0) {
                EXPECT_EQ(unsigned(skb_transport_offset(skb) - skb_network_offset(skb)), c.transport_offset);
            }
            kfree_skb(skb);
        }
    }
}

// The device's word on the checksum is taken as the sum's, one verified
// level at a time; a complete sum is checked with the pseudo-header.
TEST(MldCheck, DeviceChecksumStates)
{
    struct state_case {
        const char* frame;
        u8 ip_summed;
        u8 level;
        bool complete_right;  // CHECKSUM_COMPLETE: the sum of the ICMPv6 bytes as a device gives it
        int result;
        u8 ip_summed_after, level_after;
        bool valid_after;  // the checksum-valid mark
    };
    const state_case cases[] = {
        {"check_bad_csum", CHECKSUM_UNNECESSARY, 0, false, 0, CHECKSUM_NONE, 0, true},
        {"check_bad_csum", CHECKSUM_UNNECESSARY, 1, false, 0, CHECKSUM_UNNECESSARY, 0, true},
        {"check_bad_csum", CHECKSUM_PARTIAL, 0, false, 0, CHECKSUM_PARTIAL, 0, true},
        {"check_report1", CHECKSUM_COMPLETE, 0, true, 0, CHECKSUM_COMPLETE, 0, true},
        {"check_bad_csum", CHECKSUM_COMPLETE, 0, true, -EINVAL, CHECKSUM_COMPLETE, 0, false},
        // A device's complete sum that is wrong: the data decides.
        {"check_report1", CHECKSUM_COMPLETE, 0, false, 0, CHECKSUM_COMPLETE, 0, true},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(std::string(c.frame) + " state " + std::to_string(c.ip_summed));
        sk_buff* skb = make_skb(frame(c.frame));
        if (c.ip_summed == CHECKSUM_PARTIAL) {
            ASSERT_TRUE(skb_partial_csum_set(skb, 14 + 48, 2));  // a locally made message
        }
        skb->ip_summed = c.ip_summed;
        skb->csum_level = c.level;
        skb->csum_valid = !c.valid_after;  // whatever it held is replaced
        if (c.ip_summed == CHECKSUM_COMPLETE)
            skb->csum = c.complete_right ? csum_partial(skb->data + 14, int(skb->len - 14), 0) : 0x1234;
        EXPECT_EQ(ipv6_mc_check_mld(skb), c.result);
        EXPECT_EQ(skb->ip_summed, c.ip_summed_after);
        EXPECT_EQ(skb->csum_level, c.level_after);
        EXPECT_EQ(bool(skb->csum_valid), c.valid_after);
        kfree_skb(skb);
    }
}

}  // namespace
