// The option parser against the protocol analyser: scapy-built headers with
// random option strings, parsed here and decoded by tshark; the analyser's
// reading, with the SYN-only rules applied, is what the parser must find.
#include <fstream>
#include <sstream>

#include "input_fixture.h"
#include "support/tshark.h"

namespace inputtest {
namespace {

// Reads packets as lines of hex, hands the whole set to tshark in one run, then parses each TCP
// header with tcp_parse_options and compares the two readings field by field. Both result lists
// are matched by index, so their sizes must agree before the loop. The analyser reports what is on
// the wire; the test itself applies the parser's rules to that, such as ignoring the MSS outside a
// SYN or capping the window scale at 14.
class OptionsPeerTest : public InputTest {};

// An empty string gives an empty list, not one empty item, so the std::stoi calls below never see
// an absent field.
std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(item);
    return out;
}

TEST_F(OptionsPeerTest, AgreesWithTheAnalyser)
{
    std::ifstream in(ORVEK_TCP_OPTION_PACKETS);
    std::vector<testsupport::frame_bytes> packets;
    for (std::string line; std::getline(in, line);) {
        testsupport::frame_bytes p;
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            p.push_back(u8(std::stoul(line.substr(i, 2), nullptr, 16)));
        packets.push_back(p);
    }
    ASSERT_GE(packets.size(), 100u);
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_RAW_IP, packets, {"tcp.relative_sequence_numbers:FALSE"},
        {"tcp.flags.syn", "tcp.options.mss_val", "tcp.options.wscale.shift", "tcp.options.sack_perm",
         "tcp.options.timestamp.tsval", "tcp.options.timestamp.tsecr", "tcp.options.sack_le", "tcp.options.tfo.cookie",
         "tcp.option_kind", "_ws.malformed"},
        {}, true);
    ASSERT_EQ(rows.size(), packets.size());

    int checked_cookies = 0;
    for (size_t n = 0; n < packets.size(); ++n) {
        SCOPED_TRACE(n);
        const auto& r = rows[n];
        ASSERT_EQ(r[9], "");  // the analyser found it well formed
        const auto& p = packets[n];
        unsigned ihl = (p[0] & 0xf) * 4;
        seg s;
        sk_buff* skb = make_seg(s);
        // The header as received.
        unsigned tcplen = unsigned(p.size()) - ihl;
        skb_trim(skb, 0);
        // The packet's own header replaces the one make_seg built. That buffer asked for 148 bytes
        // and reserved 64, so 84 are certain to be free here, enough for the largest TCP header of
        // 60.
        std::memcpy(skb_put(skb, tcplen), p.data() + ihl, tcplen);
        skb_reset_transport_header(skb);
        TCP_SKB_CB(skb)->sacked = 0;

        bool syn = r[0] == "1";
        tcp_options_received rx{};
        rx.mss_clamp = 536;
        // The parser records a SACK option only where SACK was already agreed, so a segment
        // without SYN starts with it agreed and a SYN starts without.
        rx.sack_ok = syn ? 0 : 1;
        tcp_fastopen_cookie foc{};
        foc.len = 99;
        tcp_parse_options(ns, skb, &rx, 0, &foc);

        unsigned long mss = r[1].empty() ? 0 : std::stoul(r[1]);
        EXPECT_EQ(rx.mss_clamp, syn && mss ? mss : 536u);
        EXPECT_EQ(rx.wscale_ok, syn && !r[2].empty());
        if (syn && !r[2].empty()) {
            unsigned long shift = std::stoul(r[2]);
            EXPECT_EQ(rx.snd_wscale, shift > 14 ? 14u : shift);
        }
        if (syn) {
            EXPECT_EQ(rx.sack_ok, r[3].empty() ? 0 : 1);
        } else {
            EXPECT_EQ(TCP_SKB_CB(skb)->sacked != 0, !r[6].empty());
        }
        EXPECT_EQ(rx.saw_tstamp, !r[4].empty());
        if (!r[4].empty()) {
            EXPECT_EQ(rx.rcv_tsval, u32(std::stoul(r[4])));
            EXPECT_EQ(rx.rcv_tsecr, u32(std::stoul(r[5])));
        }
        // Fast Open cookies, on a SYN only, by their length.
        auto cookies = split(r[7]);
        if (!syn) {
            EXPECT_EQ(foc.len, 99);
        } else if (cookies.size() == 1) {
            // The analyser prints two hex digits for each cookie byte. An odd length leaves the
            // record at its starting 99, 4 to 16 bytes are stored, and other even lengths give -1.
            int len = int(cookies[0].size() / 2);
            if (len & 1) {
                EXPECT_EQ(foc.len, 99);
            } else if (len >= 4 && len <= 16) {
                EXPECT_EQ(foc.len, len);
                ++checked_cookies;
            } else {
                EXPECT_EQ(foc.len, -1);
            }
        }
        // Kinds the parser does not know are noticed.
        bool unknown = false;
        for (const auto& k : split(r[8])) {
            // Kind 254 counts as known, which holds only while the packets use Fast Open's
            // experiment id; another id makes the parser set saw_unknown.
            int kind = std::stoi(k);
            if (kind != 0 && kind != 1 && kind != 2 && kind != 3 && kind != 4 && kind != 5 && kind != 8 &&
                kind != 34 && kind != 254)
                unknown = true;
        }
        EXPECT_EQ(rx.saw_unknown, unknown);
        kfree_skb(skb);
    }
    EXPECT_GT(checked_cookies, 5);
}

}  // namespace
}  // namespace inputtest
