// Header push and pop over frames built by scapy (make_frames.py): each row
// starts from one frame, runs one operation on a buffer split at random
// into linear part, fragments and frag list, and expects another frame's
// bytes from the mac header on, the protocol, mac_len, the offloaded tag,
// and a CHECKSUM_COMPLETE sum equal to the sum of the bytes from data.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

#include "../../lib/test_support.h"
#include "skb_support.h"

namespace {

using namespace orvek;
using bytes = std::vector<unsigned char>;

// The file is parsed once, on the first call, and the map is kept in a function-local static, so
// the references that frame() hands out stay good for the whole run. A frames file that can't be
// opened gives an empty map, and the lookups in frame() then fail by name.
const std::map<std::string, bytes>& frames()
{
    static const std::map<std::string, bytes> f = [] {
        std::map<std::string, bytes> r;
        std::ifstream in(ORVEK_SKB_FRAMES);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string kind, name, hex;
            ls >> kind >> name >> hex;
            if (kind != "frame2")
                continue;
            bytes b;
            // Two hex digits make one byte, so "0800" becomes 08 and 00; a lone last digit is
            // dropped.
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                b.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            r[name] = b;
        }
        return r;
    }();
    return f;
}

// EXPECT_NE records the failure but doesn't leave the function, so an unknown name still needs
// something to return: the static empty vector. The parameterized test then stops at its check
// that the input isn't empty.
const bytes& frame(const std::string& name)
{
    auto it = frames().find(name);
    EXPECT_NE(it, frames().end()) << name;
    static const bytes none;
    return it == frames().end() ? none : it->second;
}

enum class op { vlan_pop, vlan_push, vlan_untag, mpls_push, mpls_pop, mpls_dec_ttl, eth_push, eth_pop, inner_pop };

const u8 DST[6] = {2, 0, 0, 0, 0, 2}, SRC[6] = {2, 0, 0, 0, 0, 1};
// In numbers 0x64000 + 0x400 + 0x100 + 0x40, so the entry is 0x00064540, kept in host order until
// the call converts it.
constexpr u32 LSE100 = 100u << 12 | 2u << 9 | 1u << 8 | 64;  // label 100, class 2, bottom, TTL 64

// The network offset doubles as the input's mac_len, because the mac header sits at the frame's
// first byte. A tag of 0x88a80007 splits into protocol 0x88a8 and tci 7.
struct row {
    const char* what;
    const char* in;
    u16 protocol;      // of the input buffer
    int network;       // network header offset from the frame's start
    int pulled;        // bytes before data (data past the mac header)
    u32 tag;           // offloaded tag on input: proto << 16 | tci, or 0
    op o;
    u32 arg;           // tag, label entry or next protocol
    int result;
    const char* out;   // expected frame from the mac header; null: unchanged
    u16 out_protocol;
    u16 out_mac_len;
    u32 out_tag;
};

// A null frame with result 0 means that the call succeeds and the packet bytes stay: a first
// pushed tag lands in the offload fields alone. If a tag is already offloaded, the push writes
// that one into the packet, taking mac_len from 14 to 18, and offloads the new one. The tci 0x6005
// is priority 3 and VLAN 5.
const row rows[] = {
    {"in-packet tag", "q5_ip", 0x8100, 18, 0, 0, op::vlan_pop, 0, 0, "eth_ip", 0x0800, 14, 0},
    {"outer tag popped, inner offloaded", "ad7_q5_ip", 0x88a8, 22, 0, 0, op::vlan_pop, 0, 0, "eth_ip", 0x0800, 14,
     0x81006005},
    {"offloaded tag cleared, in-packet one offloaded", "q5_ip", 0x8100, 18, 0, 0x88a80007, op::vlan_pop, 0, 0, "eth_ip",
     0x0800, 14, 0x81006005},
    {"no tag at all", "eth_ip", 0x0800, 14, 0, 0, op::vlan_pop, 0, 0, nullptr, 0x0800, 14, 0},
    {"802.3 length with 0xffff: raw 802.3", "q5_raw8023", 0x8100, 18, 0, 0, op::vlan_pop, 0, 0, "eth_len_raw", 0x0001,
     14, 0},
    {"802.3 length with LLC", "q5_llc", 0x8100, 18, 0, 0, op::vlan_pop, 0, 0, "eth_len_llc", 0x0004, 14, 0},
    {"push over an offloaded 802.1ad tag", "eth_ip", 0x0800, 14, 0, 0x88a80007, op::vlan_push, 0x81006005, 0, "ad7_ip",
     0x88a8, 18, 0x81006005},
    {"push without a tag", "eth_ip", 0x0800, 14, 0, 0, op::vlan_push, 0x81006005, 0, nullptr, 0x0800, 14, 0x81006005},
    {"push with data past the mac header", "eth_ip", 0x0800, 14, 14, 0x88a80007, op::vlan_push, 0x81006005, -EINVAL,
     nullptr, 0x0800, 14, 0x88a80007},
    {"inner pop with data past the mac header", "q5_ip", 0x8100, 18, 14, 0, op::inner_pop, 0, -EINVAL, nullptr, 0x8100,
     18, 0},
    {"untag after the link header was pulled", "q5_ip", 0x8100, 18, 14, 0, op::vlan_untag, 0, 0, "eth_ip", 0x0800, 14,
     0x81006005},
    {"label pushed", "eth_ip", 0x0800, 14, 0, 0, op::mpls_push, LSE100, 0, "mpls100_ip", 0x8847, 14, 0},
    {"label push of a non-MPLS type", "eth_ip", 0x0800, 14, 0, 0, op::mpls_push, 0, -EINVAL, nullptr, 0x0800, 14, 0},
    {"outer label popped", "mpls200_mpls100_ip", 0x8847, 14, 0, 0, op::mpls_pop, 0x8847, 0, "mpls100_ip", 0x8847, 14,
     0},
    {"last label popped", "mpls100_ip", 0x8847, 14, 0, 0, op::mpls_pop, 0x0800, 0, "eth_ip", 0x0800, 14, 0},
    {"pop of a non-MPLS packet", "eth_ip", 0x0800, 14, 0, 0, op::mpls_pop, 0x0800, 0, nullptr, 0x0800, 14, 0},
    {"TTL 64 to 63", "mpls100_ip", 0x8847, 14, 0, 0, op::mpls_dec_ttl, 0, 0, "mpls100_ttl63_ip", 0x8847, 14, 0},
    {"TTL 1 is refused and kept", "mpls100_ttl1_ip", 0x8847, 14, 0, 0, op::mpls_dec_ttl, 0, -EINVAL, nullptr, 0x8847,
     14, 0},
    // The TTL byte alone counts down, wrapping from 0 to 255: label, class
    // and bottom bit stay.
    {"TTL 0 wraps in its byte", "mpls100_ttl0_ip", 0x8847, 14, 0, 0, op::mpls_dec_ttl, 0, 0, "mpls100_ttl255_ip",
     0x8847, 14, 0},
    {"TTL of a non-MPLS packet", "eth_ip", 0x0800, 14, 0, 0, op::mpls_dec_ttl, 0, -EINVAL, nullptr, 0x0800, 14, 0},
    {"Ethernet header pushed", "ip", 0x0800, 0, 0, 0, op::eth_push, 0, 0, "eth_ip", 0x0800, 14, 0},
    {"push with the network header past data", "eth_ip", 0x0800, 14, 0, 0, op::eth_push, 0, -EPROTO, nullptr, 0x0800,
     14, 0},
    {"push with a tag offloaded", "ip", 0x0800, 0, 0, 0x81000005, op::eth_push, 0, -EPROTO, nullptr, 0x0800, 0,
     0x81000005},
    {"Ethernet header popped", "eth_ip", 0x0800, 14, 0, 0, op::eth_pop, 0, 0, "ip", 0x0800, 0, 0},
    {"pop with the network header 10 bytes in", "eth_ip", 0x0800, 10, 0, 0, op::eth_pop, 0, -EPROTO, nullptr, 0x0800,
     10, 0},
    {"pop of a tagged packet", "q5_ip", 0x8100, 18, 0, 0, op::eth_pop, 0, -EPROTO, nullptr, 0x8100, 18, 0},
};

// These tests are registered as Table/PushPop, so the plain TEST of suite PushPop further down
// doesn't mix fixture classes with them.
class PushPop : public ::testing::TestWithParam<row> {};

TEST_P(PushPop, FramesAndFields)
{
    const row& r = GetParam();
    const bytes& in = frame(r.in);
    ASSERT_FALSE(in.empty());
    const bytes& want = r.out ? frame(r.out) : in;
    skbtest::ledger ledger;
    // The choices by seed % 2, % 3 and % 4 repeat after 12 seeds, so 24 rounds meet each
    // combination twice, with different splits. Clones come at seeds 1, 5, 9 and so on, which are
    // odd, so the clone check and the checksum check run in different rounds.
    for (unsigned seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // The link header is linear, as drivers deliver it; the rest is
        // split at random. Some rounds give the buffer no headroom, so that
        // pushes grow it, and some share the head with a clone.
        sk_buff* skb = skbtest::build_split(in, rng, unsigned(std::max(r.network, 14)), seed % 3 ? 64 : 0);
        // The clone is taken before any bytes are pulled, so it still starts at the frame's first
        // byte when it is compared with the input.
        sk_buff* clone = seed % 4 == 1 ? skb_clone(skb, GFP_KERNEL) : nullptr;
        skb->protocol = cpu_to_be16(r.protocol);
        // Both header positions are taken relative to data, so they must be set before the pull
        // below moves data forward.
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, r.network);
        skb->mac_len = u16(r.network);
        if (r.pulled) {
            ASSERT_NE(skb_pull(skb, unsigned(r.pulled)), nullptr);
        }
        if (r.tag) {
            skb->vlan_proto = cpu_to_be16(u16(r.tag >> 16));
            skb->vlan_tci = u16(r.tag);
        }
        const bool complete = seed % 2 == 0;
        if (complete) {
            skb->ip_summed = CHECKSUM_COMPLETE;
            // The sum has to start at data, so it is taken after the pull: with 14 bytes pulled,
            // the link header is not part of it.
            skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
        }
        int err = 0;
        u16 tci = 0;
        // The untag case reports failure by a null pointer, not a code, so err stays 0 there and
        // its row expects 0.
        switch (r.o) {
        case op::vlan_pop: err = skb_vlan_pop(skb); break;
        case op::vlan_push: err = skb_vlan_push(skb, cpu_to_be16(u16(r.arg >> 16)), u16(r.arg)); break;
        case op::inner_pop: err = __skb_vlan_pop(skb, &tci); break;
        case op::vlan_untag:
            // The result replaces skb, so that the checks and the final free act on the buffer the
            // call handed back.
            skb = skb_vlan_untag(skb);
            ASSERT_NE(skb, nullptr);
            break;
        // Argument 0 marks the row that pushes with type 0x0800, which is no MPLS type and must
        // give -EINVAL.
        case op::mpls_push: err = skb_mpls_push(skb, cpu_to_be32(r.arg), cpu_to_be16(r.arg ? 0x8847 : 0x0800), 14, true); break;
        case op::mpls_pop: err = skb_mpls_pop(skb, cpu_to_be16(u16(r.arg)), 14, true); break;
        case op::mpls_dec_ttl: err = skb_mpls_dec_ttl(skb); break;
        case op::eth_push: err = skb_eth_push(skb, DST, SRC); break;
        case op::eth_pop: err = skb_eth_pop(skb); break;
        }
        ASSERT_EQ(err, r.result);
        skbtest::expect_invariants(skb);
        // The frame from the mac header on (data included).
        const int from = int(skb_mac_header(skb) - skb->data);
        bytes got(size_t(int(skb->len) - from));
        ASSERT_EQ(skb_copy_bits(skb, from, got.data(), int(got.size())), 0);
        EXPECT_EQ(got, want);
        EXPECT_EQ(be16_to_cpu(skb->protocol), r.out_protocol);
        EXPECT_EQ(skb->mac_len, r.out_mac_len);
        EXPECT_EQ(skb->vlan_all ? u32(be16_to_cpu(skb->vlan_proto)) << 16 | skb->vlan_tci : 0u, r.out_tag);
        if (complete) {
            // Two 32-bit partial sums can differ and still stand for the same checksum, as
            // 0x00010000 and 0x00000001 do, so both are folded to 16 bits before they are
            // compared.
            EXPECT_EQ(csum_fold(skb->csum), csum_fold(skb_checksum(skb, 0, int(skb->len), 0)));
        }
        if (clone) {
            // An operation that wrote into the shared head without first making it private would
            // show up here.
            EXPECT_EQ(skbtest::flat(clone), in) << "the clone keeps its bytes";
            kfree_skb(clone);
        }
        kfree_skb(skb);
    }
}

// Test names may hold only letters, digits and underscores, so "TTL 64 to 63" becomes
// TTL_64_to_63. Two rows whose texts differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Table, PushPop, ::testing::ValuesIn(rows), [](const auto& info) {
    std::string n = info.param.what;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
});

TEST(PushPop, ModEthTypeKeepsTheSumRight)
{
    skbtest::ledger ledger;
    std::mt19937 rng(3);
    // The 14 asks for a linear link header, which lets the checks below read the type at data[12]
    // and data[13] directly.
    sk_buff* skb = skbtest::build_split(frame("eth_ip"), rng, 14);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
    // Changing 0x0800 to 0x86dd changes the sum of the bytes from data, so csum must be adjusted
    // along with the packet.
    ASSERT_EQ(skb_mod_eth_type(skb, skb->data, cpu_to_be16(0x86dd)), 0);
    EXPECT_EQ(skb->data[12], 0x86);
    EXPECT_EQ(skb->data[13], 0xdd);
    EXPECT_EQ(csum_fold(skb->csum), csum_fold(skb_checksum(skb, 0, int(skb->len), 0)));
    kfree_skb(skb);
}

}  // namespace
