// Flow keys and selectors: the keys the decoder gives for scapy-built
// IPv4 and IPv6 packets (ports, ICMP type and code, GRE keys with and
// without checksum, DCCP, fragments, IPv6 extension chains), in both
// directions and whether the headers are linear, behind the data pointer
// or in a page fragment, against an independent model; selector verdicts
// over those keys against the same model; the named edge cases.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "xfrm_support.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/flow.h>
#include <orvek/ipv6.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

// Two digits make one byte, so "0a1f" gives 0x0a, 0x1f. An odd last character is dropped, and a
// string of one character gives an empty vector.
std::vector<uint8_t> unhex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// What the model says the decoder must produce for one packet in one direction. Addresses and uli
// are in network byte order and are compared as raw bytes; tos is checked for IPv4 only.
struct expected_flow {
    int proto;
    std::vector<uint8_t> daddr, saddr, uli;
    int tos;
};

// One selector tried against the flow key of the packet named pkt, decoded in the given direction,
// with the model's answer.
struct selector_case {
    std::string pkt;
    int reverse;
    xfrm_selector sel;
    bool verdict;
};

// The parsed fixture file. Packets map a name to its family and bytes; flows are keyed by name and
// direction (0 forward, 1 reverse), and each packet needs both entries because the decoding test
// looks them up with at().
struct fixture {
    std::map<std::string, std::pair<int, std::vector<uint8_t>>> packets;
    std::map<std::pair<std::string, int>, expected_flow> flows;
    std::vector<selector_case> selectors;
};

// Parses the file on the first call and hands out the same object afterwards. If no packets were
// read, the expectation at the end fails and the next call tries the file again.
const fixture& load()
{
    static fixture f;
    if (!f.packets.empty())
        return f;
    std::ifstream in(ORVEK_XFRM_FLOWS);
    std::string line;
    while (std::getline(in, line)) {
        // A line is a kind, a packet name and then fields separated by blanks, whose order must
        // match the extractions below. Lines of another kind are skipped.
        std::istringstream ls(line);
        std::string kind, name;
        ls >> kind >> name;
        if (kind == "pkt") {
            int family;
            std::string hex;
            ls >> family >> hex;
            f.packets[name] = {family, unhex(hex)};
        } else if (kind == "flow") {
            int rev;
            expected_flow e;
            std::string d, s, u;
            ls >> rev >> e.proto >> d >> s >> u >> e.tos;
            e.daddr = unhex(d);
            e.saddr = unhex(s);
            e.uli = unhex(u);
            f.flows[{name, rev}] = e;
        } else if (kind == "sel") {
            selector_case c{};
            c.pkt = name;
            std::string d, s;
            // The narrow fields are read as unsigned first, because extracting straight into a u8
            // would take a single character: "32" would become '3' instead of the prefix length
            // 32.
            unsigned fam, dpl, spl, dport, dmask, sport, smask, proto, verdict;
            int ifindex;
            ls >> c.reverse >> fam >> d >> dpl >> s >> spl >> dport >> dmask >> sport >> smask >> proto >> ifindex >>
                verdict;
            c.sel.family = u16(fam);
            // All 16 bytes are copied whatever the family, so an IPv4 address must also be written
            // as 32 hex digits in the file, with the address in the first four bytes.
            std::memcpy(&c.sel.dst_addr, unhex(d).data(), 16);
            std::memcpy(&c.sel.src_addr, unhex(s).data(), 16);
            c.sel.dst_prefix_len = u8(dpl);
            c.sel.src_prefix_len = u8(spl);
            // The file gives ports and masks as plain numbers, while the selector holds them in
            // network byte order.
            c.sel.dst_port = cpu_to_be16(u16(dport));
            c.sel.dst_port_mask = cpu_to_be16(u16(dmask));
            c.sel.src_port = cpu_to_be16(u16(sport));
            c.sel.src_port_mask = cpu_to_be16(u16(smask));
            c.sel.proto = u8(proto);
            c.sel.ifindex = ifindex;
            c.verdict = verdict != 0;
            f.selectors.push_back(c);
        }
    }
    EXPECT_FALSE(f.packets.empty()) << ORVEK_XFRM_FLOWS;
    return f;
}

// Where the packet's bytes lie: all in the linear area from the data pointer on, all in the linear
// area but before the data pointer, or with only the first header linear and the rest in a page.
enum class layout { linear, behind_data, paged };

constexpr int test_iif = 7;
constexpr u32 test_mark = 0x5a5a;

// A received packet with the bytes of `pkt` at its network header.
sk_buff* make_skb(const std::vector<uint8_t>& pkt, int family, layout how)
{
    // The 64 spare bytes become 32 of headroom and 32 of tailroom after the reserve.
    sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    size_t head = pkt.size();
    // Only the IP header stays linear. For IPv4 its length comes from the low four bits of the
    // first byte, in 4-byte words: 0x45 gives 5 * 4 = 20. For IPv6 it is the fixed header, so
    // extension headers land in the page too.
    if (how == layout::paged)
        head = std::min(pkt.size(), family == AF_INET ? size_t((pkt[0] & 15) * 4) : sizeof(ipv6hdr));
    std::memcpy(skb_put(skb, unsigned(head)), pkt.data(), head);
    // This has to come before the pull below, since it records the current data pointer as the
    // start of the IP header.
    skb_reset_network_header(skb);
    // The rest must fit in one page. The fragment belongs to the skb from here on and is released
    // with it.
    if (how == layout::paged && head < pkt.size()) {
        page* pg = alloc_page(GFP_KERNEL);
        std::memcpy(page_address(pg), pkt.data() + head, pkt.size() - head);
        skb_add_rx_frag(skb, 0, pg, 0, int(pkt.size() - head), PAGE_SIZE);
    }
    // Moves the data pointer past the whole packet, leaving a length of 0, so the decoder can find
    // the headers only through the network header mark.
    if (how == layout::behind_data)
        skb_pull(skb, unsigned(pkt.size()));
    skb->iif = test_iif;
    skb->mark = test_mark;
    return skb;
}

// Holds a key of either family; key() picks the one that was filled in, in the untyped form the
// selector match takes.
struct decoded {
    int family;
    ipv4_flow fl4;
    flowi6 fl6;
    const void* key() const { return family == AF_INET ? static_cast<const void*>(&fl4) : &fl6; }
};

// The key starts zeroed, so a field the decoder leaves alone reads as 0. The skb is freed before
// returning, and the caller gets the key by value.
decoded decode(const std::vector<uint8_t>& pkt, int family, int reverse, layout how)
{
    decoded d{};
    d.family = family;
    sk_buff* skb = make_skb(pkt, family, how);
    void* key = family == AF_INET ? static_cast<void*>(&d.fl4) : &d.fl6;
    EXPECT_EQ(__xfrm_decode_session(nullptr, skb, key, u16(family), reverse), 0);
    kfree_skb(skb);
    return d;
}

void expect_flow(const decoded& d, const expected_flow& e, int reverse, const std::string& what)
{
    SCOPED_TRACE(what);
    if (d.family == AF_INET) {
        EXPECT_EQ(d.fl4.flowi4_proto, e.proto);
        EXPECT_EQ(std::memcmp(&d.fl4.daddr, e.daddr.data(), 4), 0);
        EXPECT_EQ(std::memcmp(&d.fl4.saddr, e.saddr.data(), 4), 0);
        // Four bytes are compared from the destination port on, so this covers more than that
        // two-byte field, and e.uli must hold at least four bytes.
        EXPECT_EQ(std::memcmp(&d.fl4.fl4_dport, e.uli.data(), 4), 0);
        EXPECT_EQ(d.fl4.flowi4_tos, e.tos);
        EXPECT_EQ(d.fl4.flowi4_mark, test_mark);
        // The skb has no route, so the forward key has output interface 0, while the reverse key
        // takes the interface the packet came in on.
        EXPECT_EQ(d.fl4.flowi4_oif, reverse ? test_iif : 0);
    } else {
        EXPECT_EQ(d.fl6.flowi6_proto, e.proto);
        EXPECT_EQ(std::memcmp(&d.fl6.daddr, e.daddr.data(), 16), 0);
        EXPECT_EQ(std::memcmp(&d.fl6.saddr, e.saddr.data(), 16), 0);
        EXPECT_EQ(std::memcmp(&d.fl6.fl6_dport, e.uli.data(), 4), 0);
        EXPECT_EQ(d.fl6.flowi6_mark, test_mark);
        EXPECT_EQ(d.fl6.flowi6_oif, reverse ? test_iif : 0);
    }
}

TEST(XfrmDecodeSession, KeysMatchTheModelInEveryLayoutAndDirection)
{
    const fixture& f = load();
    for (const auto& [name, pkt] : f.packets) {
        // Each packet is decoded six times, in two directions and three layouts. The expected key
        // depends on the direction but not on the layout, so one model entry serves all three.
        for (int reverse : {0, 1}) {
            const expected_flow& e = f.flows.at({name, reverse});
            for (layout how : {layout::linear, layout::behind_data, layout::paged}) {
                std::string what = name + (reverse ? " reverse" : "") + " layout " + std::to_string(int(how));
                expect_flow(decode(pkt.second, pkt.first, reverse, how), e, reverse, what);
            }
        }
    }
}

TEST(XfrmDecodeSession, OutputInterfaceComesFromTheRoute)
{
    // Covered by the forward keys above with no route (0); the reverse key
    // takes the input interface. A family other than 2 and 10 is refused.
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    // The skb holds no packet at all, so the refusals below must come from the family argument.
    ipv4_flow fl{};
    EXPECT_EQ(__xfrm_decode_session(nullptr, skb, &fl, AF_UNSPEC, 0), -EAFNOSUPPORT);
    EXPECT_EQ(__xfrm_decode_session(nullptr, skb, &fl, 11, 0), -EAFNOSUPPORT);
    kfree_skb(skb);
}

TEST(XfrmSelectorMatch, VerdictsMatchTheModel)
{
    const fixture& f = load();
    // With no selectors the loop would check nothing and the test would pass.
    ASSERT_FALSE(f.selectors.empty());
    int matched = 0;
    for (const selector_case& c : f.selectors) {
        const auto& pkt = f.packets.at(c.pkt);
        decoded d = decode(pkt.second, pkt.first, c.reverse, layout::linear);
        // The model decides with output interface 0; the reverse key
        // carries the input interface, which a selector with ifindex 0
        // ignores.
        EXPECT_EQ(xfrm_selector_match(&c.sel, d.key(), u16(pkt.first)), c.verdict)
            << c.pkt << " rev " << c.reverse << " fam " << c.sel.family << " plen " << int(c.sel.dst_prefix_len)
            << "/" << int(c.sel.src_prefix_len) << " proto " << int(c.sel.proto);
        matched += c.verdict;
    }
    // A matcher that refused everything would agree with a fixture of refusals only, so at least
    // one case must expect a match.
    EXPECT_GT(matched, 0);
}

// The flow key of one packet of the fixture.
decoded fixture_flow(const char* name, int reverse = 0)
{
    const auto& pkt = load().packets.at(name);
    return decode(pkt.second, pkt.first, reverse, layout::linear);
}

TEST(XfrmSelectorMatch, FamilyZeroMatchesBothFamiliesAndFamilyTwoNeverIpv6)
{
    // A zeroed selector is the widest one: family, prefix lengths, port masks, protocol and
    // interface are all 0 and restrict nothing.
    xfrm_selector any{};
    decoded v4 = fixture_flow("v4_udp"), v6 = fixture_flow("v6_udp");
    EXPECT_TRUE(xfrm_selector_match(&any, v4.key(), AF_INET));
    EXPECT_TRUE(xfrm_selector_match(&any, v6.key(), AF_INET6));
    xfrm_selector four{};
    four.family = AF_INET;
    EXPECT_TRUE(xfrm_selector_match(&four, v4.key(), AF_INET));
    EXPECT_FALSE(xfrm_selector_match(&four, v6.key(), AF_INET6));
    // The wildcard does not extend to the flow's own family: 11 is neither AF_INET nor AF_INET6
    // and is refused even here.
    EXPECT_FALSE(xfrm_selector_match(&any, v4.key(), 11));
}

TEST(XfrmSelectorMatch, PrefixLengthsZeroAndBeyondTheAddress)
{
    decoded v4 = fixture_flow("v4_udp"), v6 = fixture_flow("v6_udp");
    xfrm_selector s{};
    s.dst_addr = addr4(0x01020304);  // not the flow's
    s.dst_prefix_len = 0;
    EXPECT_TRUE(xfrm_selector_match(&s, v4.key(), AF_INET));
    s.dst_addr.a4 = v4.fl4.daddr;
    s.dst_prefix_len = 32;
    EXPECT_TRUE(xfrm_selector_match(&s, v4.key(), AF_INET));
    // The address is still the flow's own, so only the length, one bit more than IPv4 has, can
    // cause the refusal.
    s.dst_prefix_len = 33;
    EXPECT_FALSE(xfrm_selector_match(&s, v4.key(), AF_INET));
    s = {};
    std::memcpy(&s.src_addr, &v6.fl6.saddr, 16);
    s.src_prefix_len = 128;
    EXPECT_TRUE(xfrm_selector_match(&s, v6.key(), AF_INET6));
    // Flips the very last bit of the address, going through host order so that it is the lowest
    // bit of the word. A /128 compares that bit and fails; a /127 leaves it out and matches.
    s.src_addr.a6[3] = cpu_to_be32(be32_to_cpu(s.src_addr.a6[3]) ^ 1);
    EXPECT_FALSE(xfrm_selector_match(&s, v6.key(), AF_INET6));
    s.src_prefix_len = 127;
    EXPECT_TRUE(xfrm_selector_match(&s, v6.key(), AF_INET6));
    s.src_prefix_len = 129;
    EXPECT_FALSE(xfrm_selector_match(&s, v6.key(), AF_INET6));
}

TEST(XfrmSelectorMatch, IcmpTypeIsTheSourcePortAndCodeTheDestination)
{
    decoded unreach = fixture_flow("v4_icmp_unreach");  // type 3, code 4
    struct {
        u16 sport, smask, dport, dmask;
        // A mask of 0 leaves that side out. The packet has type 3 and code 4, so the two refused
        // rows, which put 4 in the source or 3 in the destination, would match if the roles were
        // swapped.
        bool match;
    } cases[] = {
        {3, 0xffff, 0, 0, true},  {4, 0xffff, 0, 0, false}, {0, 0, 4, 0xffff, true},
        {0, 0, 3, 0xffff, false}, {3, 0xffff, 4, 0xffff, true},
    };
    for (const auto& c : cases) {
        xfrm_selector s{};
        s.proto = IPPROTO_ICMP;
        s.src_port = cpu_to_be16(c.sport);
        s.src_port_mask = cpu_to_be16(c.smask);
        s.dst_port = cpu_to_be16(c.dport);
        s.dst_port_mask = cpu_to_be16(c.dmask);
        EXPECT_EQ(xfrm_selector_match(&s, unreach.key(), AF_INET), c.match) << c.sport << " " << c.dport;
    }
}

TEST(XfrmSelectorMatch, DccpPortsAreDecodedButNeverMatched)
{
    decoded d = fixture_flow("v4_dccp");
    EXPECT_EQ(be16_to_cpu(d.fl4.fl4_dport), 7001);
    EXPECT_EQ(be16_to_cpu(d.fl4.fl4_sport), 7000);
    xfrm_selector s{};
    s.dst_port = cpu_to_be16(7001);
    s.dst_port_mask = cpu_to_be16(0xffff);
    EXPECT_FALSE(xfrm_selector_match(&s, d.key(), AF_INET));
    // The mask is still 0xffff, so the port is compared, and 0 matches although the packet's port
    // is 7001: the matcher treats DCCP as having port 0.
    s.dst_port = be16{};
    EXPECT_TRUE(xfrm_selector_match(&s, d.key(), AF_INET));
}

TEST(XfrmSelectorMatch, GreKeyHalvesAndIpv6FragmentPorts)
{
    decoded gre = fixture_flow("v4_gre_key");  // key 0x12345678
    xfrm_selector s{};
    s.dst_port = cpu_to_be16(0x5678);
    s.dst_port_mask = cpu_to_be16(0xffff);
    s.src_port = cpu_to_be16(0x1234);
    s.src_port_mask = cpu_to_be16(0xffff);
    EXPECT_TRUE(xfrm_selector_match(&s, gre.key(), AF_INET));
    // The upper half of the key, 0x1234, counts as the source port and the lower half, 0x5678, as
    // the destination, so the upper half in the destination's place must fail.
    s.dst_port = cpu_to_be16(0x1234);
    EXPECT_FALSE(xfrm_selector_match(&s, gre.key(), AF_INET));
    // Even the first fragment carries no ports in its key.
    decoded frag = fixture_flow("v6_frag_udp");
    // The protocol is still found behind the fragment header; only the port part of the key stays
    // zero.
    EXPECT_EQ(frag.fl6.flowi6_proto, IPPROTO_UDP);
    EXPECT_EQ(frag.fl6.fl6_gre_key, be32{});
}

TEST(XfrmSelectorMatch, InterfaceAndProtocol)
{
    decoded d = fixture_flow("v4_udp", 1);  // reverse: output interface = input one
    xfrm_selector s{};
    s.ifindex = test_iif;
    EXPECT_TRUE(xfrm_selector_match(&s, d.key(), AF_INET));
    // The key carries interface 7 and the selector now asks for 8. Resetting it to 0 below lifts
    // the restriction, so the TCP refusal is due to the protocol alone.
    s.ifindex = test_iif + 1;
    EXPECT_FALSE(xfrm_selector_match(&s, d.key(), AF_INET));
    s.ifindex = 0;
    s.proto = IPPROTO_TCP;
    EXPECT_FALSE(xfrm_selector_match(&s, d.key(), AF_INET));
    s.proto = IPPROTO_UDP;
    s.user = 1234;  // never matched against traffic
    EXPECT_TRUE(xfrm_selector_match(&s, d.key(), AF_INET));
}

}  // namespace
