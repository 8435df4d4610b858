// Extension headers on receive: hop-by-hop and destination options (pad
// runs, limits, router alert, jumbo payload, CALIPSO, IOAM, unknown
// options by their action bits) and routing headers (type 0, segment
// routing with local and remote next segments and decapsulation, RPL with
// recompression). Forwarded packets are read back by the protocol analyser.
#include <orvek/icmpv6.h>
#include <orvek/ioam6.h>
#include <orvek/rpl.h>
#include <orvek/seg6.h>

#include "exthdr_support.h"

namespace exttest {
namespace {

// Feeds packets from the fixture to the receive handlers and checks the return value, the control
// block and what the wrapped calls recorded in st(). Hop-by-hop tests call ipv6_parse_hopopts with
// data still at the fixed header; the other headers go through walk_one, which first moves data to
// the header under test. A return of 1 leaves the packet with the test, which frees it with
// consume_skb; after -1 the handler has taken it and it must not be read again. Records add up
// within a test, so exact comparisons need them cleared or must count the earlier entries.
constexpr int NONE = -1;
// The reasons are cast to int because st().drops holds plain ints.
constexpr int R_INHDR = int(SKB_DROP_REASON_IP_INHDR);
constexpr int R_UNHANDLED = int(SKB_DROP_REASON_UNHANDLED_PROTO);
constexpr int R_TOO_SMALL = int(SKB_DROP_REASON_PKT_TOO_SMALL);
constexpr int R_NOT_SPEC = int(SKB_DROP_REASON_NOT_SPECIFIED);

// One row per fixture frame. The wanted values follow from the bytes of the frame and from the
// limits in force, so a new row needs a frame of the same name in the fixture.
struct option_case {
    const char* frame;
    int result;        // 1 accepted, -1 consumed
    int drop;          // the drop reason, NONE when accepted
    // ICMPv6 code 0 is a real code (ICMPV6_HDR_FIELD), so "none" has to be a value outside the
    // valid range and cannot be 0.
    int icmp_type;     // NONE: no error
    int icmp_code;
    // Offset of the faulty byte from the start of the IPv6 header. 42 is 40 bytes of fixed header
    // plus 2 bytes of options header, so the type byte of the first option; 44 is the first data
    // byte of that option.
    u32 pointer;
    // IP6SKB_HOPBYHOP is left out here, as the test adds it for every accepted packet.
    u16 flags;         // control-block flags wanted on acceptance
};

// Being a fixture as well as a parameter holder, it gives each row its own SetUp and TearDown, so
// rows do not see one another's packets.
class HopByHop : public ExtHdrTest, public ::testing::WithParamInterface<option_case> {};

TEST_P(HopByHop, options_are_accepted_or_consumed_as_their_type_says)
{
    const option_case& c = GetParam();
    sk_buff* skb = rx_skb(frame(c.frame), dev);
    int r = ipv6_parse_hopopts(skb);
    EXPECT_EQ(r, c.result);
    if (c.drop == NONE) {
        EXPECT_TRUE(st().drops.empty());
    } else {
        // Comparing the whole list also catches a packet that is dropped twice or with a second
        // reason.
        EXPECT_EQ(st().drops, std::vector<int>{c.drop});
    }
    if (c.icmp_type == NONE) {
        EXPECT_TRUE(st().icmp.empty());
    } else {
        // Must be an ASSERT: the lines below index element 0, which does not exist if no error was
        // sent.
        ASSERT_EQ(st().icmp.size(), 1u);
        EXPECT_EQ(st().icmp[0].type, c.icmp_type);
        EXPECT_EQ(st().icmp[0].code, c.icmp_code);
        EXPECT_EQ(st().icmp[0].info, c.pointer);
    }
    if (r == 1) {
        const u8* hbh = skb_network_header(skb) + sizeof(ipv6hdr);
        // nhoff moves from the fixed header's nexthdr field, where rx_skb put it, to the first
        // byte of the hop-by-hop header, since that byte now names what follows.
        EXPECT_EQ(IP6CB(skb)->nhoff, 40);
        // The length byte counts 8-byte units after the first. The 40-byte header of hbh_ra8 has 4
        // there, so the transport header lands at 40 + (4 + 1) * 8 = 80.
        EXPECT_EQ(skb_transport_header(skb), hbh + (hbh[1] + 1) * 8);
        // Equality, not a mask test: a flag set for an option the frame does not carry fails too.
        // rx_skb cleared the control block beforehand.
        EXPECT_EQ(IP6CB(skb)->flags, u16(IP6SKB_HOPBYHOP | c.flags));
        consume_skb(skb);
    }
}

// The unknown types 0x3e, 0x7e, 0xbe and 0xfe differ in their top two bits alone: 00 skips the
// option, 01 drops silently, 10 drops and reports, 11 drops and reports unless the destination is
// multicast. That is why hbh_unk_be_mc expects an error and hbh_unk_fe_mc does not.
const option_case hbh_cases[] = {
    {"hbh_pad_ok", 1, NONE, NONE, 0, 0, 0},
    {"hbh_pad_run9", -1, R_INHDR, NONE, 0, 0, 0},
    {"hbh_padn_nonzero", -1, R_INHDR, NONE, 0, 0, 0},
    {"hbh_ra", 1, NONE, NONE, 0, 0, IP6SKB_ROUTERALERT},
    {"hbh_ra8", 1, NONE, NONE, 0, 0, IP6SKB_ROUTERALERT},
    {"hbh_ra9", -1, R_INHDR, NONE, 0, 0, 0},
    {"hbh_unk_3e", 1, NONE, NONE, 0, 0, 0},
    {"hbh_unk_3e_mc", 1, NONE, NONE, 0, 0, 0},
    {"hbh_unk_7e", -1, R_UNHANDLED, NONE, 0, 0, 0},
    {"hbh_unk_7e_mc", -1, R_UNHANDLED, NONE, 0, 0, 0},
    {"hbh_unk_be", -1, R_UNHANDLED, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42, 0},
    {"hbh_unk_be_mc", -1, R_UNHANDLED, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42, 0},
    {"hbh_unk_fe", -1, R_UNHANDLED, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42, 0},
    {"hbh_unk_fe_mc", -1, R_UNHANDLED, NONE, 0, 0, 0},
    {"hbh_jumbo_plen1000", -1, R_INHDR, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, 42, 0},
    {"hbh_jumbo_small", -1, R_INHDR, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, 44, 0},
    {"hbh_jumbo_beyond", -1, R_TOO_SMALL, NONE, 0, 0, 0},
    {"hbh_jumbo_misaligned", -1, R_INHDR, NONE, 0, 0, 0},
    {"hbh_calipso_ok", 1, NONE, NONE, 0, 0, 0},
    {"hbh_calipso_short", -1, R_INHDR, NONE, 0, 0, 0},
    {"hbh_calipso_cmpt", -1, R_INHDR, NONE, 0, 0, 0},
    {"hbh_ioam", 1, NONE, NONE, 0, 0, 0},
    {"hbh_ioam_ns_unknown", 1, NONE, NONE, 0, 0, 0},
    {"hbh_ioam_misaligned", -1, R_INHDR, NONE, 0, 0, 0},
    {"hbh_ioam_nodelen", -1, R_INHDR, NONE, 0, 0, 0},
    {"hbh_ioam_remlen", -1, R_INHDR, NONE, 0, 0, 0},
    {"hbh_ioam_other", 1, NONE, NONE, 0, 0, 0},
};
// The frame name becomes the test name, so it may hold only letters, digits and underscores, and a
// frame can be listed just once.
INSTANTIATE_TEST_SUITE_P(Table, HopByHop, ::testing::ValuesIn(hbh_cases),
                         [](const auto& info) { return std::string(info.param.frame); });

TEST_F(ExtHdrTest, a_router_alert_value_is_kept)
{
    sk_buff* skb = rx_skb(frame("hbh_ra"), dev);
    ASSERT_EQ(ipv6_parse_hopopts(skb), 1);
    // The control block keeps the value in network byte order, hence the conversion.
    EXPECT_EQ(be16_to_cpu(IP6CB(skb)->ra), 2);
    consume_skb(skb);
}

TEST_F(ExtHdrTest, a_jumbogram_is_trimmed_to_its_jumbo_length)
{
    bytes b = frame("hbh_jumbo_big");
    // 65544 bytes behind the fixed header: the 8 hop-by-hop bytes and the rest.
    b.resize(40 + 65544 + 100, 0x5a);
    sk_buff* skb = rx_skb(b, dev);
    ASSERT_EQ(ipv6_parse_hopopts(skb), 1);
    // The 100 extra bytes are cut off. 65544 does not fit a 16-bit payload length, so the length
    // can only have come from the jumbo option.
    EXPECT_EQ(skb->len, 40u + 65544u);
    EXPECT_EQ(IP6CB(skb)->flags, IP6SKB_HOPBYHOP | IP6SKB_JUMBOGRAM);
    consume_skb(skb);
}

TEST_F(ExtHdrTest, the_option_count_and_length_limits_apply)
{
    // One below the number of counted options in hbh_ra8, which the table accepts under the
    // fixture's limits.
    init_net.ipv6.sysctl_max_hbh_opts_cnt = 7;
    EXPECT_EQ(ipv6_parse_hopopts(rx_skb(frame("hbh_ra8"), dev)), -1);
    EXPECT_EQ(st().drops, std::vector<int>{R_INHDR});
    init_net.ipv6.sysctl_max_hbh_opts_cnt = 8;
    // The header is 40 bytes long, so 32 refuses it. The count limit goes back to 8 first, leaving
    // length as the sole cause, and the different drop reason shows which check fired.
    init_net.ipv6.sysctl_max_hbh_opts_len = 32;
    st().drops.clear();
    EXPECT_EQ(ipv6_parse_hopopts(rx_skb(frame("hbh_ra8"), dev)), -1);
    EXPECT_EQ(st().drops, std::vector<int>{R_NOT_SPEC});
    // A negative count limit also refuses unknown options, silently.
    init_net.ipv6.sysctl_max_hbh_opts_len = 0x7fffffff;
    // The sign refuses unknown options while the magnitude still limits the count: hbh_unk_3e,
    // accepted in the table, is dropped, and hbh_ra8 with its 8 known options passes below.
    init_net.ipv6.sysctl_max_hbh_opts_cnt = -8;
    st().drops.clear();
    EXPECT_EQ(ipv6_parse_hopopts(rx_skb(frame("hbh_unk_3e"), dev)), -1);
    EXPECT_EQ(st().drops, std::vector<int>{R_UNHANDLED});
    EXPECT_TRUE(st().icmp.empty());
    sk_buff* skb = rx_skb(frame("hbh_ra8"), dev);
    EXPECT_EQ(ipv6_parse_hopopts(skb), 1);
    consume_skb(skb);
}

TEST_F(ExtHdrTest, a_truncated_hop_by_hop_header_is_dropped)
{
    bytes b = frame("hbh_ra8");
    b.resize(40 + 16);  // the header says 40 bytes
    EXPECT_EQ(ipv6_parse_hopopts(rx_skb(b, dev)), -1);
    // A header running past the packet gives the unspecified reason, unlike a jumbo length beyond
    // the packet, which gives R_TOO_SMALL in the table.
    EXPECT_EQ(st().drops, std::vector<int>{R_NOT_SPEC});
}

TEST_F(ExtHdrTest, an_ioam_trace_is_filled_in_a_private_copy)
{
    sk_buff* skb = rx_skb(frame("hbh_ioam"), dev);
    // The clone shares the data buffer, so the handler has to unshare it before writing the trace.
    // The clone must be made before the parse for this to be tested.
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_EQ(ipv6_parse_hopopts(skb), 1);
    EXPECT_EQ(st().ioam_filled, std::vector<int>{0x1234});
    EXPECT_NE(skb_dst(skb), nullptr) << "the input route is looked up first";
    // The trace data area starts at 40 + 4 + 4 + 8; one node of 8 bytes was
    // written at its end and the remaining length dropped to 0.
    const u8* nh = skb_network_header(skb);
    // The remaining length is the low 7 bits of byte 51. nh is fetched after the parse because
    // unsharing can move the headers to a new buffer.
    EXPECT_EQ(nh[40 + 4 + 4 + 3] & 0x7f, 0);
    EXPECT_EQ(nh[40 + 4 + 4 + 8], 0xab);
    EXPECT_EQ(skb_network_header(clone)[40 + 4 + 4 + 8], 0) << "the clone's bytes stay as received";
    consume_skb(skb);
    consume_skb(clone);

    // Off on the device: the option is skipped.
    st().ioam_filled.clear();
    // The frame is the same as above, so the empty list can only come from this switch.
    idev->conf.ioam6_enabled = 0;
    skb = rx_skb(frame("hbh_ioam"), dev);
    ASSERT_EQ(ipv6_parse_hopopts(skb), 1);
    EXPECT_TRUE(st().ioam_filled.empty());
    consume_skb(skb);

    // Without IPv6 device state the packet is dropped.
    WRITE_ONCE(dev->ip6_ptr, nullptr);
    EXPECT_EQ(ipv6_parse_hopopts(rx_skb(frame("hbh_ioam"), dev)), -1);
    // drops was not cleared in this test, so the single entry also shows that the two accepted
    // packets recorded none.
    EXPECT_EQ(st().drops, std::vector<int>{int(SKB_DROP_REASON_IPV6DISABLED)});
    // Put back so that the device has its IPv6 state again when TearDown runs.
    WRITE_ONCE(dev->ip6_ptr, idev);
}

// ---- Destination options ----

TEST_F(ExtHdrTest, destination_options_know_no_option)
{
    // No column for the ICMP type, since parameter problem is the one type expected. Options with
    // a meaning in hop-by-hop headers are handled here by their action bits: router alert is
    // skipped without setting its flag, and jumbo is reported as unknown at offset 42.
    struct dcase {
        const char* frame;
        int result, drop, icmp_code;
        u32 pointer;
    } cases[] = {
        {"dst_unk_3e", 1, NONE, NONE, 0},
        {"dst_ra", 1, NONE, NONE, 0},
        {"dst_jumbo", -1, R_UNHANDLED, ICMPV6_UNK_OPTION, 42},
        {"dst_nine", -1, R_INHDR, NONE, 0},
    };
    for (const dcase& c : cases) {
        SCOPED_TRACE(c.frame);
        st().drops.clear();
        st().icmp.clear();
        sk_buff* skb = rx_skb(frame(c.frame), dev);
        // The handler expects data at its own header, so the packet goes through walk_one and not
        // straight to ipv6_destopt_rcv.
        int r = walk_one(skb, ipv6_destopt_rcv);
        EXPECT_EQ(r, c.result);
        if (c.drop == NONE)
            EXPECT_TRUE(st().drops.empty());
        else
            EXPECT_EQ(st().drops, std::vector<int>{c.drop});
        if (c.icmp_code == NONE) {
            EXPECT_TRUE(st().icmp.empty());
        } else {
            ASSERT_EQ(st().icmp.size(), 1u);
            EXPECT_EQ(st().icmp[0].type, ICMPV6_PARAMPROB);
            EXPECT_EQ(st().icmp[0].code, c.icmp_code);
            EXPECT_EQ(st().icmp[0].info, c.pointer);
        }
        if (r == 1) {
            EXPECT_EQ(IP6CB(skb)->dst1, 40);
            EXPECT_EQ(IP6CB(skb)->lastopt, 40);
            EXPECT_EQ(IP6CB(skb)->nhoff, 40);
            // 40 bytes of fixed header plus the 8-byte options header of the accepted frames.
            EXPECT_EQ(skb_transport_header(skb), skb_network_header(skb) + 48);
            EXPECT_EQ(IP6CB(skb)->flags & IP6SKB_ROUTERALERT, 0);
            consume_skb(skb);
        }
    }
    // dst_nine was refused above with R_INHDR for its options; now the single reason is
    // R_NOT_SPEC, so the length limit is applied before the options are looked at.
    init_net.ipv6.sysctl_max_dst_opts_len = 8;
    st().drops.clear();
    EXPECT_EQ(walk_one(rx_skb(frame("dst_nine"), dev), ipv6_destopt_rcv), -1);
    EXPECT_EQ(st().drops, std::vector<int>{R_NOT_SPEC});
}

// ---- Routing headers ----

TEST_F(ExtHdrTest, a_type_0_header_is_accepted_only_with_no_segments_left)
{
    sk_buff* skb = rx_skb(frame("rt0_sl0"), dev);
    IP6CB(skb)->dst1 = 8;  // as if destination options came first
    ASSERT_EQ(walk_one(skb, ipv6_rthdr_rcv), 1);
    EXPECT_EQ(IP6CB(skb)->srcrt, 40);
    EXPECT_EQ(IP6CB(skb)->lastopt, 40);
    // The offset from dst1 moves to dst0 and dst1 is cleared, which frees dst1 for destination
    // options behind the routing header.
    EXPECT_EQ(IP6CB(skb)->dst0, 8);
    EXPECT_EQ(IP6CB(skb)->dst1, 0);
    EXPECT_EQ(IP6CB(skb)->nhoff, 40);
    // A type 0 header with one address: 8 bytes of header and 16 of address.
    EXPECT_EQ(skb_transport_header(skb), skb_network_header(skb) + 40 + 24);
    consume_skb(skb);

    // Behind a hop-by-hop header the offsets move with it.
    skb = rx_skb(frame("hbh_rt0_sl0"), dev);
    // rx_skb places the transport header at 40. The hop-by-hop handler is not run here, so the
    // test steps over its 8 bytes itself.
    skb_set_transport_header(skb, 48);
    ASSERT_EQ(walk_one(skb, ipv6_rthdr_rcv), 1);
    EXPECT_EQ(IP6CB(skb)->srcrt, 48);
    EXPECT_EQ(IP6CB(skb)->nhoff, 48);
    consume_skb(skb);

    EXPECT_EQ(walk_one(rx_skb(frame("rt0_sl1"), dev), ipv6_rthdr_rcv), -1);
    ASSERT_EQ(st().icmp.size(), 1u);
    EXPECT_EQ(st().icmp[0].type, ICMPV6_PARAMPROB);
    EXPECT_EQ(st().icmp[0].code, ICMPV6_HDR_FIELD);
    // 40 + 2, the type byte of the routing header: the type is what is refused, not the segment
    // count.
    EXPECT_EQ(st().icmp[0].info, 42u);

    st().icmp.clear();
    st().drops.clear();
    EXPECT_EQ(walk_one(rx_skb(frame("rt0_mc"), dev), ipv6_rthdr_rcv), -1);
    EXPECT_EQ(st().drops, std::vector<int>{R_NOT_SPEC});
    EXPECT_TRUE(st().icmp.empty());
    // Not for this host at the link layer.
    sk_buff* other = rx_skb(frame("rt0_sl0"), dev);
    other->pkt_type = PACKET_OTHERHOST;
    EXPECT_EQ(walk_one(other, ipv6_rthdr_rcv), -1);
}

// The fields the analyser reads from forwarded packets.
std::vector<std::vector<std::string>> read_forwarded(const std::vector<std::string>& fields)
{
    std::vector<testsupport::frame_bytes> f(st().forwarded.begin(), st().forwarded.end());
    // Forwarded packets were recorded from the network header, so they are read as raw IP with no
    // Ethernet header. Rows come back in the order of forwarding. A missing row only fails an
    // EXPECT here, so callers assert the size before indexing.
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, f, {}, fields, {}, true);
    EXPECT_EQ(rows.size(), f.size());
    return rows;
}

// Each half turns one of the two switches off with the other on, so neither can stand in for the
// other.
TEST_F(ExtHdrTest, segment_routing_needs_it_enabled_on_the_device_and_for_all)
{
    idev->conf.seg6_enabled = 0;
    EXPECT_EQ(walk_one(rx_skb(frame("srh_fwd"), dev), ipv6_rthdr_rcv), -1);
    idev->conf.seg6_enabled = 1;
    init_net.ipv6.devconf_all->seg6_enabled = 0;
    EXPECT_EQ(walk_one(rx_skb(frame("srh_fwd"), dev), ipv6_rthdr_rcv), -1);
    EXPECT_EQ(st().drops, (std::vector<int>{R_NOT_SPEC, R_NOT_SPEC}));
    EXPECT_TRUE(st().forwarded.empty());
}

TEST_F(ExtHdrTest, segment_routing_sends_the_packet_to_the_next_segment)
{
    // -1 here means handed on, not dropped: the forwarding route took the packet and drops stays
    // empty.
    ASSERT_EQ(walk_one(rx_skb(frame("srh_fwd"), dev, 64, true), ipv6_rthdr_rcv), -1);
    ASSERT_EQ(walk_one(rx_skb(frame("srh_local"), dev), ipv6_rthdr_rcv), -1);
    ASSERT_EQ(st().forwarded.size(), 2u);
    EXPECT_TRUE(st().drops.empty());
    auto rows = read_forwarded({"ipv6.dst", "ipv6.routing.segleft", "ipv6.routing.srh.addr", "ipv6.hlim",
                                "ipv6.plen", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "2001:db8:5::5");
    EXPECT_EQ(rows[0][1], "1");
    // The list is indexed by segments left: entry 1 is 2001:db8:5::5, the destination expected
    // above.
    EXPECT_EQ(rows[0][2], "2001:db8:6::6,2001:db8:5::5,2001:db8::1");
    // Handing the packet to a route costs no hop here; the handler lowers the limit for a local
    // pass alone.
    EXPECT_EQ(rows[0][3], "64");
    // The local next segment was processed here again: hop limit one less.
    EXPECT_EQ(rows[1][0], "2001:db8:6::6");
    EXPECT_EQ(rows[1][1], "0");
    EXPECT_EQ(rows[1][3], "63");
    for (const auto& r : rows)
        EXPECT_EQ(r[5], "");
}

TEST_F(ExtHdrTest, a_segment_list_that_ends_here_is_accepted_with_a_right_checksum)
{
    sk_buff* skb = rx_skb(frame("srh_end"), dev, 64, true);
    ASSERT_EQ(walk_one(skb, ipv6_rthdr_rcv), 1);
    EXPECT_EQ(ipv6_hdr(skb)->hop_limit, 63);
    const in6_addr other = addr6("2001:db8::3");
    EXPECT_TRUE(ipv6_addr_equal(&ipv6_hdr(skb)->daddr, &other));
    EXPECT_EQ(skb->data[3], 0) << "segments left";
    EXPECT_EQ(IP6CB(skb)->srcrt, 40);
    EXPECT_EQ(IP6CB(skb)->nhoff, 40);
    EXPECT_EQ(skb->data, skb_network_header(skb) + 40) << "back at the routing header";
    // Segments left, destination and hop limit were all rewritten, so the complete checksum must
    // have been adjusted for each change or it no longer fits the bytes.
    EXPECT_TRUE(csum_matches(skb));
    consume_skb(skb);

    // Hop limit 1: the local pass would exceed it.
    EXPECT_EQ(walk_one(rx_skb(frame("srh_end_hl1"), dev), ipv6_rthdr_rcv), -1);
    ASSERT_EQ(st().icmp.size(), 1u);
    EXPECT_EQ(st().icmp[0].type, ICMPV6_TIME_EXCEED);
    EXPECT_EQ(st().icmp[0].code, ICMPV6_EXC_HOPLIMIT);
}

TEST_F(ExtHdrTest, segment_routing_errors)
{
    EXPECT_EQ(walk_one(rx_skb(frame("srh_bad_sl"), dev), ipv6_rthdr_rcv), -1);
    ASSERT_EQ(st().icmp.size(), 1u);
    EXPECT_EQ(st().icmp[0].type, ICMPV6_PARAMPROB);
    EXPECT_EQ(st().icmp[0].code, ICMPV6_HDR_FIELD);
    // 40 + 3, the segments-left byte.
    EXPECT_EQ(st().icmp[0].info, 43u);
    // An error route's input takes the packet.
    EXPECT_EQ(walk_one(rx_skb(frame("srh_error"), dev), ipv6_rthdr_rcv), -1);
    EXPECT_EQ(st().error_inputs, 1);
    EXPECT_TRUE(st().forwarded.empty());
}

TEST_F(ExtHdrTest, a_packet_inside_the_last_segment_is_received_anew)
{
    const bytes& six = frame("srh_decap6");
    const bytes& four = frame("srh_decap4");
    sk_buff* skb = rx_skb(six, dev, 64, true);
    EXPECT_EQ(walk_one(skb, ipv6_rthdr_rcv), -1);
    EXPECT_EQ(walk_one(rx_skb(four, dev), ipv6_rthdr_rcv), -1);
    ASSERT_EQ(st().rx.size(), 2u);
    // Fixed header and a one-segment SRH (24 bytes) are gone.
    EXPECT_EQ(st().rx[0].data, bytes(six.begin() + 64, six.end()));
    // The protocol must follow the inner packet, as netif_rx gets it without any outer header; the
    // IPv4 case below shows that it is really rewritten.
    EXPECT_EQ(be16_to_cpu(st().rx[0].protocol), 0x86DD);
    EXPECT_EQ(st().rx[1].data, bytes(four.begin() + 64, four.end()));
    EXPECT_EQ(be16_to_cpu(st().rx[1].protocol), 0x0800);
    EXPECT_TRUE(st().drops.empty());
}

// ---- RPL ----

TEST_F(ExtHdrTest, rpl_swaps_the_next_address_in_and_compresses_again)
{
    // -1 again stands for a packet taken by the forwarding route; the results are read from
    // st().forwarded.
    ASSERT_EQ(walk_one(rx_skb(frame("rpl_fwd"), dev, 64, true), ipv6_rthdr_rcv), -1);
    // No spare head room, and the new header is 8 bytes longer.
    ASSERT_EQ(walk_one(rx_skb(frame("rpl_grow"), dev, 0), ipv6_rthdr_rcv), -1);
    ASSERT_EQ(st().forwarded.size(), 2u);
    EXPECT_TRUE(st().drops.empty());
    EXPECT_EQ(st().loop_checks, 2);
    auto rows = read_forwarded({"ipv6.dst", "ipv6.routing.segleft", "ipv6.routing.rpl.full_address",
                                "ipv6.routing.rpl.cmprI", "ipv6.routing.rpl.cmprE", "ipv6.plen", "ipv6.routing.len",
                                "_ws.malformed", "_ws.expert"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "2001:db8:5::5");
    EXPECT_EQ(rows[0][1], "1");
    // The old destination 2001:db8::1 takes the place of the address that was swapped out.
    EXPECT_EQ(rows[0][2], "2001:db8::1,2001:db8:5::6");
    // Bytes shared with the new destination 2001:db8:5::5 and left out of the header: 2001:db8::1
    // agrees in the first 5 bytes, and the last address 2001:db8:5::6 in 15.
    EXPECT_EQ(rows[0][3], "5");
    EXPECT_EQ(rows[0][4], "15");
    EXPECT_EQ(rows[1][0], "2001:db8:5::5");
    EXPECT_EQ(rows[1][2], "2001:db8::1,2001:db8::77");
    EXPECT_EQ(rows[1][4], "5");
    // The last address 2001:db8::77 now shares just 5 bytes with the destination, so both
    // addresses take 11 bytes each: 22, padded to 24, or 3 units.
    EXPECT_EQ(rows[1][6], "3") << "the header grew from 2 to 3 units";
    const bytes& in = frame("rpl_grow");
    EXPECT_EQ(st().forwarded[1].size(), in.size() + 8);
    // The payload length has to grow with the header; it excludes the 40-byte fixed header.
    EXPECT_EQ(rows[1][5], std::to_string(in.size() + 8 - 40));
    // The payload behind the header is unchanged.
    EXPECT_EQ(bytes(st().forwarded[1].end() - 16, st().forwarded[1].end()), bytes(in.end() - 16, in.end()));
    for (const auto& r : rows)
        EXPECT_EQ(r[7], "");
}

TEST_F(ExtHdrTest, rpl_errors)
{
    // The pointer is compared only in rows that expect an ICMP error.
    struct rcase {
        const char* frame;
        int drop;
        int icmp_code;  // parameter problem code, NONE for none
        u32 pointer;
    } cases[] = {
        {"rpl_loop", R_NOT_SPEC, ICMPV6_HDR_FIELD, 0},
        {"rpl_mc", R_NOT_SPEC, NONE, 0},
        {"rpl_bad_sl", R_NOT_SPEC, ICMPV6_HDR_FIELD, 43},
        {"rpl_remainder", R_NOT_SPEC, NONE, 0},
        {"rpl_too_long", R_NOT_SPEC, NONE, 0},
    };
    for (const rcase& c : cases) {
        SCOPED_TRACE(c.frame);
        st().drops.clear();
        st().icmp.clear();
        EXPECT_EQ(walk_one(rx_skb(frame(c.frame), dev), ipv6_rthdr_rcv), -1);
        EXPECT_EQ(st().drops, std::vector<int>{c.drop});
        if (c.icmp_code == NONE) {
            EXPECT_TRUE(st().icmp.empty());
        } else {
            ASSERT_EQ(st().icmp.size(), 1u);
            EXPECT_EQ(st().icmp[0].type, ICMPV6_PARAMPROB);
            EXPECT_EQ(st().icmp[0].code, c.icmp_code);
            EXPECT_EQ(st().icmp[0].info, c.pointer);
        }
    }
    // forwarded is not cleared in the loop, so this covers all the cases at once.
    EXPECT_TRUE(st().forwarded.empty());

    // Off for all devices.
    init_net.ipv6.devconf_all->rpl_seg_enabled = 0;
    st().drops.clear();
    EXPECT_EQ(walk_one(rx_skb(frame("rpl_fwd"), dev), ipv6_rthdr_rcv), -1);
    EXPECT_EQ(st().drops, std::vector<int>{R_NOT_SPEC});
}

TEST_F(ExtHdrTest, an_rpl_header_with_no_segments_left_ends_here)
{
    sk_buff* skb = rx_skb(frame("rpl_sl0"), dev);
    ASSERT_EQ(walk_one(skb, ipv6_rthdr_rcv), 1);
    EXPECT_EQ(IP6CB(skb)->srcrt, 40);
    EXPECT_EQ(IP6CB(skb)->nhoff, 40);
    consume_skb(skb);
    const bytes& in = frame("rpl_decap");
    EXPECT_EQ(walk_one(rx_skb(in, dev), ipv6_rthdr_rcv), -1);
    ASSERT_EQ(st().rx.size(), 1u);
    // Taken from the header's own length byte, at 40 + 1, because compression makes RPL headers
    // vary in size; a 2 there would give 40 + 24 = 64.
    unsigned outer = 40 + (in[41] + 1) * 8;
    EXPECT_EQ(st().rx[0].data, bytes(in.begin() + outer, in.end()));
}

}  // namespace
}  // namespace exttest
