// Option parsing: the SYN-only and length rules of the full parser, the
// MSS-only parser, Fast Open cookies, the established short cuts with the
// timestamp offset, PAWS and the echoed-timestamp RTT.
#include <orvek/timekeeping.h>

#include "input_fixture.h"

namespace inputtest {
namespace {

// Runs hand-written option bytes through the parsers and checks what they leave in the receive
// options, the control block and the cookie record. Most tests are tables: a row's bytes go
// through make_seg, which pads them and builds the header, and then into the parser under test.
// Fields are often preset to values a parse must clear or leave alone, so an untouched field can
// be told from one set to zero. The PAWS and echo tests need no segment and fill in the option
// fields directly.
class OptionsTest : public InputTest {};

// What the full parser leaves in the options group and the cookie record.
struct parse_row {
    const char* name;
    u8 flags;
    int estab;
    std::vector<u8> opts;  // raw option bytes (the header is padded with NOPs)
    // 0 means no limit; otherwise the smaller of this and the received value is kept.
    u16 user_mss;
    u16 mss_clamp;  // expected (starts at 536)
    int wscale_ok, snd_wscale, sack_ok, saw_tstamp;
    u32 tsval, tsecr;
    int saw_unknown;
    u8 sacked;       // the SACK option's offset in the header
    s8 cookie_len;   // 99: record untouched
    // Set when the cookie came in the experimental option, kind 254, rather than in kind 34.
    bool cookie_exp;
};

constexpr u8 SYN = TCPHDR_SYN, ACK = TCPHDR_ACK;

// The values follow the order of parse_row. A known kind with a wrong length is stepped over by
// that length: in {2, 5, 0x05, 0xb4, 0, 3, 3, 7} the MSS is dropped, yet the window scale of 7
// behind it is found. A length below 2 or past the end stops the parse but keeps earlier results:
// {3, 3, 5, 2, 8, ...} still gives a scale of 5. Cookie length is the option length less 2, or
// less 4 in the experimental form, so 254 with length 10 carries 6 bytes. An even length outside 4
// to 16 gives -1, except that an empty cookie gives 0.
const parse_row parse_rows[] = {
    {"mss on syn", SYN, 0, {2, 4, 0x05, 0xb4}, 0, 1460, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"mss limited by user", SYN, 0, {2, 4, 0x05, 0xb4}, 1000, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"mss above user", SYN, 0, {2, 4, 0x05, 0xb4}, 2000, 1460, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"mss of zero ignored", SYN, 0, {2, 4, 0, 0}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"mss without syn ignored", ACK, 0, {2, 4, 0x05, 0xb4}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"mss when established ignored", SYN, 1, {2, 4, 0x05, 0xb4}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"mss of wrong length skipped", SYN, 0, {2, 5, 0x05, 0xb4, 0, 3, 3, 7}, 0, 536, 1, 7, 0, 0, 0, 0, 0, 0, 99, false},
    {"window scale", SYN, 0, {3, 3, 7}, 0, 536, 1, 7, 0, 0, 0, 0, 0, 0, 99, false},
    {"window scale 15 clamped", SYN, 0, {3, 3, 15}, 0, 536, 1, 14, 0, 0, 0, 0, 0, 0, 99, false},
    {"window scale without syn", ACK, 0, {3, 3, 7}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"sack permitted", SYN, 0, {4, 2}, 0, 536, 0, 0, 1, 0, 0, 0, 0, 0, 99, false},
    {"sack permitted established", SYN, 1, {4, 2}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"timestamp without syn", ACK, 0, {8, 10, 0, 0, 0, 5, 0, 0, 0, 9}, 0, 536, 0, 0, 0, 1, 5, 9, 0, 0, 99, false},
    {"timestamp of length 9", ACK, 0, {8, 9, 0, 0, 0, 5, 0, 0, 0}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"unknown kind", ACK, 0, {30, 4, 1, 2}, 0, 536, 0, 0, 0, 0, 0, 0, 1, 0, 99, false},
    {"lone trailing byte ends", SYN, 0, {1, 1, 1, 3}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"length past the end ends", SYN, 0, {3, 3, 5, 2, 8, 0x05, 0xb4, 1}, 0, 536, 1, 5, 0, 0, 0, 0, 0, 0, 99, false},
    {"length 1 ends", SYN, 0, {30, 1, 2, 4, 0x05, 0xb4, 0, 0}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"length 0 ends", SYN, 0, {30, 0, 2, 4, 0x05, 0xb4, 0, 0}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"eol ends", SYN, 0, {0, 2, 4, 0x05, 0xb4, 0, 0, 0}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"fast open cookie", SYN, 0, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 8, false},
    {"fast open empty cookie", SYN, 0, {34, 2}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
    {"fast open 2-byte cookie", SYN, 0, {34, 4, 1, 2}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, -1, false},
    {"fast open 18-byte cookie", SYN, 0, {34, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
     0, 536, 0, 0, 0, 0, 0, 0, 0, 0, -1, false},
    {"fast open odd cookie", SYN, 0, {34, 7, 1, 2, 3, 4, 5}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"fast open without syn", ACK, 0, {34, 6, 1, 2, 3, 4}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 99, false},
    {"experimental fast open", SYN, 0, {254, 10, 0xf9, 0x89, 1, 2, 3, 4, 5, 6}, 0, 536, 0, 0, 0, 0, 0, 0, 0, 0, 6,
     true},
    {"experimental fast open without syn", ACK, 0, {254, 10, 0xf9, 0x89, 1, 2, 3, 4, 5, 6}, 0, 536, 0, 0, 0, 0, 0, 0,
     0, 0, 99, false},
    {"experimental other id", SYN, 0, {254, 6, 0x12, 0x34, 1, 2}, 0, 536, 0, 0, 0, 0, 0, 0, 1, 0, 99, false},
    {"experimental too short", SYN, 0, {254, 3, 0xf9}, 0, 536, 0, 0, 0, 0, 0, 0, 1, 0, 99, false},
    {"all of a syn", SYN, 0, {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 1, 0, 0, 0, 0, 0, 1, 3, 3, 9}, 0, 1460, 1, 9, 1, 1,
     256, 0, 0, 0, 99, false},
};

TEST_F(OptionsTest, FullParserRules)
{
    for (const auto& r : parse_rows) {
        SCOPED_TRACE(r.name);
        seg s;
        s.flags = r.flags;
        s.opts = r.opts;
        sk_buff* skb = make_seg(s);
        tcp_options_received rx{};
        rx.user_mss = r.user_mss;
        rx.mss_clamp = 536;
        rx.saw_tstamp = 1;  // cleared by the parser
        rx.saw_unknown = 1;
        // An established connection takes timestamps by what was negotiated, not by the namespace
        // switch, so this follows estab.
        rx.tstamp_ok = r.estab;
        tcp_fastopen_cookie foc{};
        foc.len = 99;
        tcp_parse_options(ns, skb, &rx, r.estab, &foc);
        EXPECT_EQ(rx.mss_clamp, r.mss_clamp);
        EXPECT_EQ(rx.wscale_ok, r.wscale_ok);
        EXPECT_EQ(rx.snd_wscale, r.snd_wscale);
        EXPECT_EQ(rx.sack_ok, r.sack_ok);
        EXPECT_EQ(rx.saw_tstamp, r.saw_tstamp);
        if (r.saw_tstamp) {
            EXPECT_EQ(rx.rcv_tsval, r.tsval);
            EXPECT_EQ(rx.rcv_tsecr, r.tsecr);
        }
        EXPECT_EQ(rx.saw_unknown, r.saw_unknown);
        EXPECT_EQ(TCP_SKB_CB(skb)->sacked, r.sacked);
        EXPECT_EQ(foc.len, r.cookie_len);
        if (r.cookie_len != 99) {
            EXPECT_EQ(foc.exp, r.cookie_exp);
        }
        // Lengths 0 and -1 carry no bytes to compare, and 99 means that no cookie was written.
        if (r.cookie_len > 0 && r.cookie_len != 99) {
            // The value follows kind and length, plus the two-byte experiment id in the
            // experimental form.
            size_t at = r.cookie_exp ? 4 : 2;
            EXPECT_EQ(std::memcmp(foc.val, r.opts.data() + at, size_t(r.cookie_len)), 0);
        }
        kfree_skb(skb);
    }
}

TEST_F(OptionsTest, SwitchesOffIgnoreTheirOptions)
{
    ns->ipv4.sysctl_tcp_sack = 0;
    ns->ipv4.sysctl_tcp_window_scaling = 0;
    ns->ipv4.sysctl_tcp_timestamps = 0;
    seg s;
    s.flags = SYN;
    // SACK permitted, window scale 7 and a timestamp are all well formed on a SYN, so the cleared
    // switches are what keeps them out.
    s.opts = {4, 2, 3, 3, 7, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    sk_buff* skb = make_seg(s);
    tcp_options_received rx{};
    tcp_parse_options(ns, skb, &rx, 0, nullptr);
    EXPECT_EQ(rx.sack_ok, 0);
    EXPECT_EQ(rx.wscale_ok, 0);
    EXPECT_EQ(rx.saw_tstamp, 0);
    kfree_skb(skb);
}

// A SACK option is two bytes plus blocks of eight, so length 10 is accepted while 9 is too short
// and 12 leaves a remainder of 2. The recorded offset counts from the start of the TCP header to
// the kind byte: 20 + 2 NOPs = 22 in the first row, and 20 + 10 = 30 for the second option of the
// last row.
TEST_F(OptionsTest, SackOptionOffsetAndLengthRules)
{
    struct row {
        std::vector<u8> opts;
        int sack_ok;
        u8 sacked;
    } rows[] = {
        {{1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 1, 22},
        {{5, 9, 0, 0, 0, 1, 0, 0, 0}, 1, 0},
        {{5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, 1, 0},
        {{5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 0, 0},
        // A later SACK option wins.
        {{5, 10, 0, 0, 0, 1, 0, 0, 0, 2, 5, 10, 0, 0, 0, 3, 0, 0, 0, 4}, 1, 30},
    };
    for (const auto& r : rows) {
        seg s;
        s.opts = r.opts;
        sk_buff* skb = make_seg(s);
        tcp_options_received rx{};
        rx.sack_ok = u16(r.sack_ok);
        tcp_parse_options(ns, skb, &rx, 1, nullptr);
        EXPECT_EQ(TCP_SKB_CB(skb)->sacked, r.sacked);
        kfree_skb(skb);
    }
}

// The result is 0 when no usable MSS is found, and the user's limit applies to what is found: 1460
// with a limit of 1000 gives 1000, with 2000 it stays 1460.
TEST_F(OptionsTest, MssOnlyParser)
{
    struct row {
        std::vector<u8> opts;
        u16 user_mss;
        u16 mss;
    } rows[] = {
        {{2, 4, 0x05, 0xb4}, 0, 1460},
        {{2, 4, 0x05, 0xb4}, 1000, 1000},
        {{2, 4, 0x05, 0xb4}, 2000, 1460},
        {{2, 4, 0, 0}, 0, 0},
        {{2, 4, 0x05, 0xb4, 2, 4, 0x02, 0x00}, 0, 512},  // the last valid one wins
        {{2, 4, 0x05, 0xb4, 2, 4, 0, 0}, 0, 1460},       // a zero does not override
        {{1, 1, 1, 2}, 0, 0},                            // a lone final byte
        {{2, 8, 0x05, 0xb4}, 0, 0},                      // past the end
        {{0, 2, 4, 0x05, 0xb4}, 0, 0},                   // after EOL
        {{30, 1, 2, 4, 0x05, 0xb4}, 0, 0},               // a size below 2 stops
        {{3, 3, 7, 2, 4, 0x05, 0xb4}, 0, 1460},
    };
    for (const auto& r : rows) {
        seg s;
        s.flags = TCPHDR_ACK;  // no flag test is made
        s.opts = r.opts;
        sk_buff* skb = make_seg(s);
        EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(skb), r.user_mss), r.mss);
        kfree_skb(skb);
    }
}

TEST_F(OptionsTest, EstablishedShortCutsAndOffset)
{
    tp->rx_opt.tstamp_ok = 1;
    // Our timestamps go out with this offset added, so it is taken off the echo: 0x1388 is 5000
    // and becomes 4000. An echo of zero means there is none and stays zero; subtracting would wrap
    // it into a huge value.
    tp->tsoffset = 1000;
    struct row {
        const char* name;
        std::vector<u8> opts;
        bool has_opts;
        int saw;
        u32 tsval, tsecr;
    } rows[] = {
        {"no options", {}, false, 0, 0, 0},
        {"aligned", ts_opt(77, 5000), true, 1, 77, 4000},
        {"aligned zero echo", ts_opt(77, 0), true, 1, 77, 0},
        {"after another option", {3, 3, 1, 8, 10, 0, 0, 0, 77, 0, 0, 0x13, 0x88}, true, 1, 77, 4000},
        {"other order", {8, 10, 0, 0, 0, 77, 0, 0, 0x13, 0x88, 1, 1}, true, 1, 77, 4000},
        {"general zero echo", {8, 10, 0, 0, 0, 77, 0, 0, 0, 0, 1, 1}, true, 1, 77, 0},
        {"no timestamp", {1, 1, 1, 1}, true, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        seg s;
        s.opts = r.opts;
        sk_buff* skb = make_seg(s);
        // Set beforehand so that the rows without a timestamp show it being cleared, not just left
        // unset.
        tp->rx_opt.saw_tstamp = 1;
        EXPECT_EQ(tcp_fast_parse_options(ns, skb, tcp_hdr(skb), tp), r.has_opts);
        EXPECT_EQ(tp->rx_opt.saw_tstamp, r.saw);
        if (r.saw) {
            EXPECT_EQ(tp->rx_opt.rcv_tsval, r.tsval);
            EXPECT_EQ(tp->rx_opt.rcv_tsecr, r.tsecr);
        }
        kfree_skb(skb);
    }

    // The fast path's parse wants exactly NOP, NOP, timestamp.
    seg s;
    s.opts = ts_opt(5, 6);
    s.opts[0] = 3;
    sk_buff* skb = make_seg(s);
    EXPECT_FALSE(tcp_parse_aligned_timestamp(tp, tcp_hdr(skb)));
    kfree_skb(skb);
}

// A timestamp passes if ts_recent - tsval, taken as a signed 32-bit number, is at most the window.
// Across the wrap, 5 - 0xfffffff0 is 21 and fails, while the reverse is -21 and passes. Two
// exceptions let older values in: a stamp at least 24 days old, and a ts_recent of zero. The last
// row depends on the latter, since 0 - 0x90000000 is positive as a signed number and would
// otherwise be refused.
TEST_F(OptionsTest, PawsTest)
{
    s32 now = s32(ktime_get_seconds());
    struct row {
        const char* name;
        u32 ts_recent, tsval;
        s32 stamp_age;  // seconds
        int window;
        bool ok;
    } rows[] = {
        {"newer", 100, 101, 0, 0, true},
        {"equal", 100, 100, 0, 0, true},
        {"one older within window 1", 100, 99, 0, 1, true},
        {"one older, window 0", 100, 99, 0, 0, false},
        {"much older", 100, 50, 10, 1, false},
        {"older across wrap", 5, 0xfffffff0u, 10, 1, false},
        {"newer across wrap", 0xfffffff0u, 5, 10, 1, true},
        {"stamp 24 days old", 100, 50, TCP_PAWS_24DAYS, 1, true},
        {"stamp a second short of 24 days", 100, 50, TCP_PAWS_24DAYS - 1, 1, false},
        {"recent zero", 0, 0x90000000u, 10, 1, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tcp_options_received rx{};
        rx.ts_recent = r.ts_recent;
        rx.rcv_tsval = r.tsval;
        rx.ts_recent_stamp = now - r.stamp_age;
        EXPECT_EQ(tcp_paws_check(&rx, r.window), r.ok);
    }
    // A reset gets past once the recent timestamp is a minute old.
    tcp_options_received rx{};
    rx.ts_recent = 100;
    rx.rcv_tsval = 50;
    rx.ts_recent_stamp = now - 59;
    EXPECT_TRUE(tcp_paws_reject(&rx, 1));
    EXPECT_TRUE(tcp_paws_reject(&rx, 0));
    rx.ts_recent_stamp = now - 60;
    // At 60 seconds the exemption covers the reset alone; the same segment without RST is still
    // refused below.
    EXPECT_FALSE(tcp_paws_reject(&rx, 1));
    EXPECT_TRUE(tcp_paws_reject(&rx, 0));
}

TEST_F(OptionsTest, RecentTimestampAndEchoRtt)
{
    tp->rx_opt.saw_tstamp = 1;
    tp->rx_opt.ts_recent = 100;
    tp->rx_opt.rcv_tsval = 200;
    tp->rcv_wup = 5000;
    // Only a segment starting at or before rcv_wup may update ts_recent. One that starts later
    // could follow a hole, and echoing its timestamp would hide the delay from the sender's RTT
    // estimate.
    tcp_replace_ts_recent(tp, 5001);  // beyond the window's left edge
    EXPECT_EQ(tp->rx_opt.ts_recent, 100u);
    tcp_replace_ts_recent(tp, 5000);
    EXPECT_EQ(tp->rx_opt.ts_recent, 200u);
    EXPECT_EQ(tp->rx_opt.ts_recent_stamp, s32(ktime_get_seconds()));
    tp->rx_opt.rcv_tsval = 150;  // older: PAWS with window 0 refuses it
    // The sequence number qualifies this time, so the refusal comes from 150 being older than 200.
    tcp_replace_ts_recent(tp, 4000);
    EXPECT_EQ(tp->rx_opt.ts_recent, 200u);

    tp->tcp_mstamp = 10'000'000;  // 10000 ms
    struct row {
        u32 tsecr;
        long rtt_us;
    } rows[] = {{9900, 100000}, {10000, 1000}, {10000u - 2147482u, 2147482000L}, {10000u - 2147483u, -1},
                {10001, -1}};
    for (const auto& r : rows) {
        tp->rx_opt.rcv_tsecr = r.tsecr;
        EXPECT_EQ(tcp_rtt_tsopt_us(tp), r.rtt_us) << r.tsecr;
    }
}

}  // namespace
}  // namespace inputtest
