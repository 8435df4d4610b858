// The option writer's byte forms, read back by the protocol analyser: a
// SYN's MSS, SACK-permitted, timestamp and window-scale options in 20 bytes,
// SACK blocks beside timestamps (at most three), a D-SACK block first and
// only once.
#include <cstring>

#include "out_fixture.h"

#include <orvek/delay.h>
#include "support/tshark.h"

namespace outtest {
namespace {

using testsupport::frame_bytes;

// An IPv4 datagram holding the header th of hlen bytes (options included).
frame_bytes datagram(const tcphdr* th, unsigned hlen)
{
    frame_bytes f(20 + hlen, 0);
    f[0] = 0x45;
    f[2] = u8((20 + hlen) >> 8);
    f[3] = u8(20 + hlen);
    f[8] = 64;
    f[9] = 6;
    const u8 src[4] = {192, 0, 2, 1}, dst[4] = {192, 0, 2, 2};
    std::memcpy(&f[12], src, 4);
    std::memcpy(&f[16], dst, 4);
    std::memcpy(&f[20], th, hlen);
    return f;
}

// A header with room for size option bytes, the options written.
struct segment {
    alignas(4) u8 bytes[60] = {};
    tcphdr* th() { return reinterpret_cast<tcphdr*>(bytes); }
    unsigned hlen = 0;
    segment(tcp_sock* tp, tcp_out_options* opts, unsigned size, u8 flags, u32 seq, u32 ack)
    {
        hlen = sizeof(tcphdr) + size;
        th()->source = cpu_to_be16(40000);
        th()->dest = cpu_to_be16(80);
        th()->seq = cpu_to_be32(seq);
        th()->ack_seq = cpu_to_be32(ack);
        th()->doff_res = u8((hlen / 4) << 4);
        th()->flags = flags;
        th()->window = cpu_to_be16(65535);
        tcp_options_write(th(), tp, opts);
    }
};

const std::vector<std::string> no_relative = {"tcp.relative_sequence_numbers:FALSE", "tcp.analyze_sequence_numbers:FALSE"};

TEST_F(OutTest, ASynsOptionsFillTwentyBytesInTheirAlignedForms)
{
    tcp_out_options opts = {};
    opts.options = OPTION_TS | OPTION_SACK_ADVERTISE | OPTION_WSCALE;
    opts.mss = 1460;
    opts.ws = 7;
    opts.tsval = 0x01020304;
    opts.tsecr = 0;
    segment s(tp, &opts, 20, TCPHDR_SYN, 5000, 0);
    // MSS; SACK-permitted sharing a word with the timestamp's kind; the
    // window scale behind a NOP.
    const u8 want[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 7};
    EXPECT_EQ(std::memcmp(s.bytes + 20, want, 20), 0);
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_RAW_IP, {datagram(s.th(), s.hlen)}, no_relative,
        {"tcp.hdr_len", "tcp.options.mss_val", "tcp.options.sack_perm", "tcp.options.timestamp.tsval",
         "tcp.options.wscale.shift", "tcp.flags.syn"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "40");
    EXPECT_EQ(rows[0][1], "1460");
    EXPECT_FALSE(rows[0][2].empty());
    EXPECT_EQ(rows[0][3], std::to_string(0x01020304));
    EXPECT_EQ(rows[0][4], "7");
    EXPECT_EQ(rows[0][5], "1");
}

TEST_F(OutTest, SackBlocksFitBesideTimestampsAndADsackLeadsOnce)
{
    tp->rx_opt.tstamp_ok = 1;
    tp->rx_opt.sack_ok = 1;
    tp->rx_opt.ts_recent = 77;
    tp->rcv_nxt = 10000;
    const tcp_sack_block blocks[4] = {{20000, 21000}, {18000, 19000}, {16000, 17000}, {14000, 15000}};
    std::memcpy(tp->selective_acks, blocks, sizeof(blocks));
    tp->rx_opt.num_sacks = 4;
    tp->duplicate_sack[0] = {9000, 9500};
    tp->rx_opt.dsack = 1;
    std::vector<frame_bytes> frames;
    std::vector<unsigned> sizes;
    for (int i = 0; i < 2; i++) {
        tcp_out_options opts = {};
        unsigned size = tcp_established_options(sk, nullptr, &opts);
        sizes.push_back(size);
        segment s(tp, &opts, size, TCPHDR_ACK, 5000, tp->rcv_nxt);
        frames.push_back(datagram(s.th(), s.hlen));
    }
    // 12 bytes of timestamps, then room for three blocks of the five.
    EXPECT_EQ(sizes, (std::vector<unsigned>{40, 40}));
    EXPECT_EQ(tp->rx_opt.dsack, 0);
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, no_relative,
                                           {"tcp.hdr_len", "tcp.options.sack.count", "tcp.options.sack_le",
                                            "tcp.options.sack.dsack_le", "tcp.options.timestamp.tsecr"});
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r[0], "60");
        EXPECT_EQ(r[1], "3");
        EXPECT_EQ(r[4], "77");
    }
    // The D-SACK block first in the first segment only.
    EXPECT_EQ(rows[0][2], "9000");
    EXPECT_EQ(rows[0][3], "9000");
    EXPECT_EQ(rows[1][2], "20000");
    EXPECT_EQ(rows[1][3], "");
}

TEST_F(OutTest, ARequestsSynAckCarriesItsAgreedOptionsAndAnUnscaledWindow)
{
    tcp_request_sock treq = {};
    treq.sk_num = 80;
    treq.sk_dport = cpu_to_be16(40000);
    treq.rsk_rcv_wnd = 1u << 20;
    treq.snt_isn = 0x10000000;
    treq.rcv_nxt = 0x20000001;
    treq.ts_recent = 4242;
    treq.wscale_ok = 1;
    treq.rcv_wscale = 7;
    treq.tstamp_ok = 1;
    treq.sack_ok = 1;
    treq.ecn_ok = 1;
    treq.txhash = 0x1234;
    tp->advmss = 1460;
    // A clock past 0, so that the first SYN-ACK's time is recorded.
    udelay(20000);
    // Owned by the listener, as a Fast Open SYN-ACK is.
    sk_buff* skb = tcp_make_synack(sk, nullptr, &treq, nullptr, TCP_SYNACK_FASTOPEN, nullptr);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 40u);
    EXPECT_NE(treq.snt_synack, 0u);
    const auto* th = reinterpret_cast<const tcphdr*>(skb->data);
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_RAW_IP, {datagram(th, skb->len)}, no_relative,
        {"tcp.hdr_len", "tcp.flags.syn", "tcp.flags.ack", "tcp.flags.ece", "tcp.seq", "tcp.ack", "tcp.window_size_value",
         "tcp.options.mss_val", "tcp.options.wscale.shift", "tcp.options.sack_perm", "tcp.options.timestamp.tsecr",
         "tcp.srcport", "tcp.dstport"});
    ASSERT_EQ(rows.size(), 1u);
    const std::vector<std::string> want = {"40", "1", "1", "1", std::to_string(0x10000000), std::to_string(0x20000001),
                                           "65535", "1460", "7", rows[0][9], "4242", "80", "40000"};
    EXPECT_EQ(rows[0], want);
    EXPECT_FALSE(rows[0][9].empty());
    kfree_skb(skb);
}

}  // namespace
}  // namespace outtest
