// The tunnel path-MTU check: packets that fit, packets only the route
// learns about, every refusal to answer, and the ICMP fragmentation-needed
// and ICMPv6 packet-too-big answers, read back by the protocol analyser.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dst_metadata.h>
#include <orvek/errno.h>
#include <orvek/ip_tunnels.h>
#include <orvek/net_namespace.h>

#include "support/tshark.h"
#include "tunnel_support.h"

namespace tuntest {
namespace {

using testsupport::frame_bytes;

// The room the encapsulation takes from each packet: an outer route MTU of 1450 leaves 1400 for
// the packet itself, and that smaller value is what the packet's route is told.
constexpr int HEADROOM = 50;
constexpr u32 SENDER = 0x0A000001, RECEIVER = 0x0A000002;

struct routes {
    test_route encap{init_net.loopback_dev};  // the tunnel's way out
    test_route own{init_net.loopback_dev};    // the packet's own route
};
routes& the_routes()
{
    // Built on the first call because both routes need the loopback device, and kept for all the
    // tests.
    static routes r;
    return r;
}

// An Ethernet frame of an IPv4 datagram of ip_len bytes, with the given
// fragment field, addresses and protocol (UDP unless an ICMP type is given).
bytes v4_frame(unsigned ip_len, u16 frag = 0x4000, u32 src = SENDER, u32 dst = RECEIVER, int icmp_type = -1)
{
    bytes l4;
    if (icmp_type >= 0) {
        // The length counts the 20-byte IPv4 header, so the ICMP message gets the rest; for UDP a
        // further 8 bytes go to its header. A length below 28 would wrap around in the
        // subtraction.
        l4 = pattern(ip_len - 20, 3);
        l4[0] = u8(icmp_type);
        l4[1] = 0;
        // The checksum field must be zero while the sum over the message is taken; the complement
        // of the folded sum is then stored in it.
        put16(&l4[2], 0);
        put16(&l4[2], ~fold(sum16(l4.data(), l4.size())) & 0xffff);
        return eth(ETH_P_IP, ip4(src, dst, IPPROTO_ICMP, l4, frag, 41));
    }
    l4 = udp4(src, dst, pattern(ip_len - 28, 3));
    return eth(ETH_P_IP, ip4(src, dst, 17, l4, frag, 41));
}

// The caller owns skb and frees it, whether it still holds the packet or has become the answer.
// The updates are a copy, so the next check may reset the recorded ones.
struct check_result {
    int ret;
    std::vector<u32> updates;
    sk_buff* skb;
};

check_result check(const bytes& frame, u16 proto, unsigned encap_mtu, bool reply, bool gso = false,
                   bool metadata_route = false)
{
    routes& r = the_routes();
    // Drops the updates recorded by earlier checks, so that the result holds only those of this
    // call.
    test_route::reset();
    test_route::mtu_value = encap_mtu;
    sk_buff* skb = buffer_of(frame, 14, proto);
    if (gso) {
        // The segment size is worked out from the headers, so the transport header must be known:
        // 14 bytes of Ethernet and 20 of IPv4. One segment is then 20 + 8 + 1000 = 1028 bytes as
        // an IP packet.
        skb_set_transport_header(skb, 14 + 20);
        skb_shinfo(skb)->gso_size = 1000;
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
    }
    metadata_dst* md = nullptr;
    if (metadata_route) {
        md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
        skb_dst_set(skb, &md->dst);
    } else {
        skb_dst_set(skb, r.own.take());
    }
    // The result is 0 when the packet is left alone and the length of the answer when the buffer
    // has been turned into one.
    int ret = skb_tunnel_check_pmtu(skb, &r.encap.rt.dst, HEADROOM, reply);
    return {ret, test_route::pmtu_updates, skb};
}

class TunnelPmtu : public ::testing::Test {};

TEST_F(TunnelPmtu, CheckAnswersOnlyWhereItMay)
{
    (void)the_routes();
    struct case_ {
        const char* what;
        bytes frame;
        unsigned mtu;  // of the encapsulation route
        bool reply;
        bool learned;  // the packet's route told of the smaller MTU
        bool gso = false;
    };
    // Unless a case says otherwise, 1500 bytes meet a limit of 1450 - 50 = 1400. The GSO packet of
    // 3000 passes because its segments of 1028 fit into 1050. The MTU of 550 leaves 500, below the
    // smallest size that is answered. The ICMP types 3, 4, 5, 11 and 12 are error messages, and an
    // error must not be answered with another. In all of these the route still learns the smaller
    // MTU.
    const case_ cases[] = {
        {"fits", v4_frame(1400), 1450, true, false},
        {"a GSO packet whose segments fit", v4_frame(3000), 1100, true, false, true},
        {"too big, no answer asked for", v4_frame(1500), 1450, false, true},
        {"a path MTU below 576", v4_frame(1500), 550, true, true},
        {"no don't-fragment bit", v4_frame(1500, 0), 1450, true, true},
        {"more fragments too", v4_frame(1500, 0x6000), 1450, true, true},
        {"to the broadcast address", v4_frame(1500, 0x4000, SENDER, 0xFFFFFFFF), 1450, true, true},
        {"to a multicast group", v4_frame(1500, 0x4000, SENDER, 0xE0000005), 1450, true, true},
        {"from address 0", v4_frame(1500, 0x4000, 0, RECEIVER), 1450, true, true},
        {"from the broadcast address", v4_frame(1500, 0x4000, 0xFFFFFFFF, RECEIVER), 1450, true, true},
        {"from loopback", v4_frame(1500, 0x4000, 0x7F000001, RECEIVER), 1450, true, true},
        {"from a multicast group", v4_frame(1500, 0x4000, 0xE0000001, RECEIVER), 1450, true, true},
        {"an ICMP unreachable", v4_frame(1500, 0x4000, SENDER, RECEIVER, 3), 1450, true, true},
        {"an ICMP source quench", v4_frame(1500, 0x4000, SENDER, RECEIVER, 4), 1450, true, true},
        {"an ICMP redirect", v4_frame(1500, 0x4000, SENDER, RECEIVER, 5), 1450, true, true},
        {"an ICMP time exceeded", v4_frame(1500, 0x4000, SENDER, RECEIVER, 11), 1450, true, true},
        {"an ICMP parameter problem", v4_frame(1500, 0x4000, SENDER, RECEIVER, 12), 1450, true, true},
        {"neither IPv4 nor IPv6", eth(0x0806, pattern(1500, 1)), 1450, true, true},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        // Bytes 12 and 13 of the frame are the Ethernet type, so the buffer's protocol agrees with
        // the frame in the ARP case too.
        u16 proto = get16(&c.frame[12]);
        check_result r = check(c.frame, proto, c.mtu, c.reply, c.gso);
        EXPECT_EQ(r.ret, 0);
        if (c.learned) {
            ASSERT_EQ(r.updates.size(), 1u);
            EXPECT_EQ(r.updates[0], c.mtu - HEADROOM);
        } else {
            EXPECT_TRUE(r.updates.empty());
        }
        EXPECT_EQ(data_of(r.skb), c.frame) << "the packet is left as it was";
        kfree_skb(r.skb);
    }
}

// The answer's fields as the analyser reads them.
std::vector<std::string> read_v4_answer(const bytes& b)
{
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_ETHERNET, {frame_bytes(b.begin(), b.end())}, {"ip.check_checksum:TRUE"},
        {"eth.dst", "eth.src", "ip.len", "ip.flags.df", "ip.ttl", "ip.proto", "ip.src", "ip.dst",
         "ip.checksum.status", "icmp.type", "icmp.code", "icmp.mtu", "icmp.checksum.status", "ip.id", "ip.dsfield"});
    // EXPECT is used because the function returns a value, where ASSERT does not compile. The
    // fallback of 15 empty strings, one for each field asked for, keeps the caller's indexes
    // valid.
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::vector<std::string>(15) : rows[0];
}

TEST_F(TunnelPmtu, AnswerIsAFragmentationNeededToTheSender)
{
    (void)the_routes();
    // 1401 is one byte over the limit of 1400, the smallest packet that must be refused; both
    // lengths give an answer of the same size.
    for (unsigned ip_len : {1500u, 1401u}) {
        SCOPED_TRACE(ip_len);
        bytes frame = v4_frame(ip_len);
        check_result r = check(frame, ETH_P_IP, 1400 + HEADROOM, true);
        unsigned mtu = 1400;
        ASSERT_EQ(r.updates.size(), 1u);
        EXPECT_EQ(r.updates[0], mtu);
        ASSERT_GT(r.ret, 0);
        EXPECT_EQ(unsigned(r.ret), r.skb->len);
        EXPECT_EQ(skb_dst(r.skb), nullptr) << "the answer does not follow the packet's route";
        bytes out = data_of(r.skb);
        // The answer is cut to 576 bytes: 20 of IPv4 header, 8 of ICMP and 548 of the quoted
        // packet.
        unsigned want_ip = 576;
        EXPECT_EQ(out.size(), 14 + want_ip);
        auto f = read_v4_answer(out);
        // The two Ethernet addresses are swapped, so the frame goes back out the way the packet
        // came.
        EXPECT_EQ(f[0], "02:00:00:00:00:0a") << "back to the sender's address";
        EXPECT_EQ(f[1], "02:00:00:00:00:0b");
        EXPECT_EQ(f[2], std::to_string(want_ip));
        EXPECT_LE(std::stoul(f[2]), 576u);
        EXPECT_EQ(f[3], "1");
        EXPECT_EQ(f[4], "41") << "the received packet's TTL";
        EXPECT_EQ(f[5], "1");
        EXPECT_EQ(f[6], "10.0.0.2");
        EXPECT_EQ(f[7], "10.0.0.1");
        EXPECT_EQ(f[8], "1") << "IPv4 checksum good";
        // Type 3 with code 4 is destination unreachable, fragmentation needed; the next-hop MTU it
        // carries already has the headroom taken off.
        EXPECT_EQ(f[9], "3");
        EXPECT_EQ(f[10], "4");
        EXPECT_EQ(f[11], std::to_string(mtu));
        EXPECT_EQ(f[12], "1") << "ICMP checksum good";
        EXPECT_EQ(std::stoul(f[13], nullptr, 0), 0u) << "identification 0";
        EXPECT_EQ(std::stoul(f[14], nullptr, 0), 0u);
        // The quoted packet starts with the original IPv4 header.
        EXPECT_TRUE(std::equal(frame.begin() + 14, frame.begin() + 34, out.begin() + 14 + 28));
        // The checksums are complete in the data, as the analyser confirmed, so nothing is left
        // for a device to fill in.
        EXPECT_EQ(r.skb->ip_summed, CHECKSUM_NONE);
        kfree_skb(r.skb);
    }
    // A metadata route stays with the answer.
    check_result r = check(v4_frame(1500), ETH_P_IP, 1450, true, false, true);
    ASSERT_GT(r.ret, 0);
    // An ordinary route is dropped from the answer, but a metadata route carries the tunnel
    // information that the answer needs to find its way back.
    ASSERT_NE(skb_dst(r.skb), nullptr);
    EXPECT_TRUE(skb_dst(r.skb)->dst_flags & DST_FLAG_METADATA);
    kfree_skb(r.skb);
}

// ---- IPv6 ---------------------------------------------------------------------------------

const u8 A6_SENDER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 A6_RECEIVER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 A6_MCAST[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 A6_LOOP[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 A6_ANY[16] = {};

// An Ethernet frame of an IPv6 packet of about len bytes: UDP, an ICMPv6
// message of a type, or a fragment header of the given offset word.
bytes v6_frame(unsigned len, const u8 (&src)[16] = A6_SENDER, int icmp_type = -1, int frag_word = -1)
{
    // The length counts the 40-byte IPv6 header, and the payload is plain pattern bytes except for
    // the ICMPv6 type written into its first byte.
    bytes payload = pattern(len - 40, 5);
    u8 nexthdr = 17;
    if (icmp_type >= 0) {
        nexthdr = 58;
        payload[0] = u8(icmp_type);
    }
    if (frag_word >= 0) {
        // The fragment header takes 8 bytes, and as many are cut from the payload's end, so the
        // frame keeps its length. The former next header moves into byte 0 of the fragment header,
        // and 44 in the IPv6 header announces the fragment header.
        bytes fh(8, 0);
        fh[0] = nexthdr;
        put16(&fh[2], unsigned(frag_word));
        payload = cat(fh, bytes(payload.begin(), payload.end() - 8));
        nexthdr = 44;
    }
    return eth(0x86DD, ip6(src, A6_RECEIVER, nexthdr, payload, 33));
}

TEST_F(TunnelPmtu, CheckForIpv6)
{
    (void)the_routes();
    struct case_ {
        const char* what;
        bytes frame;
        unsigned mtu;
        bool answered;
    };
    // The offset counts units of 8 bytes above the three low bits of the word: 0x0001 is offset 0
    // with more to follow, 0x0009 is offset 8 bytes. Only the first fragment holds the upper
    // header. An MTU of 1300 leaves 1250, under the IPv6 minimum of 1280, while 1350 leaves 1300.
    // Echo requests may be answered; errors and redirects may not.
    const case_ cases[] = {
        {"too big", v6_frame(1500), 1350, true},
        {"a first fragment", v6_frame(1500, A6_SENDER, -1, 0x0001), 1350, true},
        {"an ICMPv6 echo request", v6_frame(1500, A6_SENDER, 128), 1350, true},
        {"a path MTU below 1280", v6_frame(1500), 1300, false},
        {"from the unspecified address", v6_frame(1500, A6_ANY), 1350, false},
        {"from a multicast group", v6_frame(1500, A6_MCAST), 1350, false},
        {"from loopback", v6_frame(1500, A6_LOOP), 1350, false},
        {"a later fragment", v6_frame(1500, A6_SENDER, -1, 0x0009), 1350, false},
        {"an ICMPv6 unreachable", v6_frame(1500, A6_SENDER, 1), 1350, false},
        {"an ICMPv6 packet too big", v6_frame(1500, A6_SENDER, 2), 1350, false},
        {"an ICMPv6 parameter problem", v6_frame(1500, A6_SENDER, 4), 1350, false},
        {"a redirect", v6_frame(1500, A6_SENDER, 137), 1350, false},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        check_result r = check(c.frame, 0x86DD, c.mtu, true);
        unsigned mtu = c.mtu - HEADROOM;
        // The route learns the smaller MTU in each case, also where no answer is sent.
        ASSERT_EQ(r.updates.size(), 1u);
        EXPECT_EQ(r.updates[0], mtu);
        if (!c.answered) {
            EXPECT_EQ(r.ret, 0);
            EXPECT_EQ(data_of(r.skb), c.frame);
            kfree_skb(r.skb);
            continue;
        }
        ASSERT_GT(r.ret, 0);
        bytes out = data_of(r.skb);
        // The 1280 bytes are 40 of IPv6 header, 8 of ICMPv6 and 1232 of the quoted packet; the
        // payload length field leaves out the IPv6 header and so reads 1240.
        EXPECT_EQ(out.size(), 14u + 1280u) << "the answer fills the IPv6 minimum MTU";
        auto rows = testsupport::tshark_fields(
            testsupport::LINK_ETHERNET, {frame_bytes(out.begin(), out.end())}, {},
            {"eth.dst", "ipv6.plen", "ipv6.nxt", "ipv6.hlim", "ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.code",
             "icmpv6.mtu", "icmpv6.checksum.status"});
        ASSERT_EQ(rows.size(), 1u);
        const auto& f = rows[0];
        EXPECT_EQ(f[0], "02:00:00:00:00:0a");
        EXPECT_EQ(f[1], "1240");
        EXPECT_EQ(f[2], "58");
        // The hop limit is that of the received frame, which v6_frame sets to 33.
        EXPECT_EQ(f[3], "33");
        EXPECT_EQ(f[4], "2001:db8::2");
        EXPECT_EQ(f[5], "2001:db8::1");
        EXPECT_EQ(f[6], "2");
        EXPECT_EQ(f[7], "0");
        EXPECT_EQ(f[8], std::to_string(mtu));
        EXPECT_EQ(f[9], "1") << "ICMPv6 checksum good";
        // The quote begins 48 bytes after the Ethernet header, behind the new IPv6 and ICMPv6
        // headers, and is compared with the 40-byte header at offset 14 of the frame.
        EXPECT_TRUE(std::equal(c.frame.begin() + 14, c.frame.begin() + 54, out.begin() + 14 + 48))
            << "the quoted packet starts with the original header";
        kfree_skb(r.skb);
    }
}

}  // namespace
}  // namespace tuntest
