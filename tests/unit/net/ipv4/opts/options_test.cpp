// IPv4 options: the parse of user and received option bytes with the
// offset of every error, random bytes, the privilege rules, undo, the
// reply options against scapy's, fragment reduction and receive-side
// source routing.
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/capability_abi.h>
#include <orvek/dst.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/ip_options.h>
#include <orvek/net_namespace.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "support/as_caller.h"
#include "support/icmp_send_recorder.h"

// Calls the option parser, builder, echo, fragment and source-route functions directly on
// hand-made bytes and compares results, rewritten bytes and record fields. Bytes travel one of two
// ways: through a standalone record parsed without a packet, which stands for user data, or
// through an sk_buff whose header holds the options and whose control block holds the record. A
// packet has to be parsed before echo, fragmenting or source routing is tried on it, because those
// steps work from the parsed offsets. ICMP errors land in a recorder shared by all the tests, so
// the fixture drains it before each one.
ORVEK_RECORD_ICMP_SEND()

namespace optstest {
namespace {

using namespace orvek;
using bytes = std::vector<u8>;
using testsupport::icmp_record;
using testsupport::icmp_record_take;
using testsupport::ICMP_RECORD_SLOTS;
using test_support::as_caller;
using test_support::CAP;

// Turns two digits at a time into one byte, so "0a05" gives {10, 5}. An odd last digit is dropped
// by the division, and a pair that does not start with a hex digit makes stoi throw.
bytes hex(const std::string& h)
{
    bytes b(h.size() / 2);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = u8(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return b;
}

// A standalone record holding bytes (padded as ip_options_get pads).
struct Standalone {
    ip_opts_buf buf{};
    // There is no bounds check here. Callers keep to 40 bytes, the most an IPv4 header can carry
    // after its fixed 20.
    explicit Standalone(const bytes& b)
    {
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // a size of 0.
        if (!b.empty())
            std::memcpy(buf.data, b.data(), b.size());
        size_t n = b.size();
        // The header length counts 4-byte words, so 5 bytes become 8. The filler value 0 is itself
        // the end-of-list option.
        while (n & 3)
            buf.data[n++] = 0;
        buf.opt.opt_len = u8(n);
    }
};

// On an error the top 8 bits of info hold the offset of the bad byte; info stays at its initial 0
// if the parser does not write it.
struct Compiled {
    int result;
    u32 info;
};

// The null skb is what makes the parser apply its rules for user data. The whole record is copied
// to out, on failure too, so a test can see how the parser rewrote the option bytes after the
// local record is gone.
Compiled compile_user(const bytes& b, ip_opts_buf* out = nullptr)
{
    Standalone s(b);
    u32 info = 0;
    int r = __ip_options_compile(&init_net, &s.buf.opt, nullptr, &info);
    if (out)
        *out = s.buf;
    return {r, info};
}

sk_buff* packet_with_options(const bytes& opts, const bytes& payload = bytes(8, 0x55))
{
    size_t olen = (opts.size() + 3) & ~size_t(3);
    size_t len = 20 + olen + payload.size();
    sk_buff* skb = alloc_skb(unsigned(len) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, unsigned(len)));
    // Zeroing everything first also supplies the padding after the options and the header fields
    // not set below.
    std::memset(p, 0, len);
    iphdr* iph = reinterpret_cast<iphdr*>(p);
    // Version 4 goes in the high half and the header length in words in the low half. Seven option
    // bytes round up to 8, giving 28 / 4 = 7 and a byte of 0x47.
    iph->version_ihl = u8(0x40 | ((20 + olen) / 4));
    iph->tot_len = cpu_to_be16(u16(len));
    iph->ttl = 64;
    iph->protocol = 17;
    iph->saddr = cpu_to_be32(0x0a000002);
    iph->daddr = cpu_to_be32(0x0a000001);
    std::memcpy(p + 20, opts.data(), opts.size());
    std::memcpy(p + 20 + olen, payload.data(), payload.size());
    // The header checksum covers the options too, so it is computed after they are in place.
    ip_send_check(iph);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x0800);
    skb->dev = init_net.loopback_dev;
    // The control block is scratch space, so stale offsets and flags are cleared. After that the
    // length is the only thing the parser is told; it finds the options themselves in the header.
    std::memset(IPCB(skb), 0, sizeof(ip4_skb_cb));
    IPCB(skb)->opt.opt_len = u8(olen);
    return skb;
}

// Takes records one at a time until the recorder hands back none.
void clear_icmp()
{
    icmp_record none[1];
    while (icmp_record_take(none, 1)) {
    }
}

// Makes room for every slot, then shrinks to the number taken. Taking empties the recorder, so
// each call sees only the errors sent since the last one.
std::vector<icmp_record> icmp_errors()
{
    std::vector<icmp_record> v(ICMP_RECORD_SLOTS);
    v.resize(icmp_record_take(v.data(), ICMP_RECORD_SLOTS));
    return v;
}

class Options : public ::testing::Test {
protected:
    // An error left over from an earlier test would otherwise be counted in this one.
    void SetUp() override { clear_icmp(); }
};

// Each case: option bytes, parsed from user data (privileged) or from a
// packet; the result and, on error, the offset of the bad byte from the
// header start.
TEST_F(Options, ErrorOffsets)
{
    struct Case {
        const char* name;
        bytes opts;
        bool packet;
        int result;
        // Option byte i sits at 20 + i, so in {1, 1, 1, 7} the lone type byte at index 3 is
        // reported as 23.
        int offset;
    };
    // Pointers count from 1 at the option's type byte, so pointer 9 in an 8-byte timestamp means
    // full. With flag 1 a timestamp slot takes 8 bytes: from pointer 5 it would end at 12, beyond
    // length 8, and the pointer at 22 is blamed. A second option of a kind is blamed at its type
    // byte, 20 + 7 = 27 after a 7-byte one. User source routes face stricter rules than received
    // ones, so pointer 8 fails at 21 from a user but parses in a packet.
    const Case cases[] = {
        {"record route without room", {7, 3, 4}, false, 0, 0},
        {"end of list then junk", {0, 5, 6, 7}, false, 0, 0},
        {"one byte left", {1, 1, 1, 7}, false, -EINVAL, 23},
        {"length below 2", {130, 1, 0, 0}, false, -EINVAL, 20},
        {"length beyond the rest", {1, 130, 9, 0}, false, -EINVAL, 21},
        {"source route length below 3", {131, 2, 0, 0}, true, -EINVAL, 21},
        {"source route pointer below 4", {131, 7, 3, 0, 0, 0, 0}, true, -EINVAL, 22},
        {"two source routes", {131, 7, 8, 1, 2, 3, 4, 137, 7, 8, 1, 2, 3, 4}, true, -EINVAL, 27},
        {"user source route pointer not 4", {131, 7, 8, 1, 2, 3, 4}, false, -EINVAL, 21},
        {"user source route of 8 bytes", {131, 8, 4, 1, 2, 3, 4, 5}, false, -EINVAL, 21},
        {"user source route of 3 bytes", {131, 3, 4}, false, -EINVAL, 21},
        {"record route length below 3", {7, 2, 0, 0}, false, -EINVAL, 21},
        {"record route pointer below 4", {7, 7, 3, 0, 0, 0, 0}, false, -EINVAL, 22},
        {"record route slot cut short", {7, 5, 4, 0, 0}, false, -EINVAL, 22},
        {"two record routes", {7, 7, 8, 0, 0, 0, 0, 7, 7, 8, 0, 0, 0, 0}, false, -EINVAL, 27},
        {"timestamp length below 4", {68, 3, 5, 0}, false, -EINVAL, 21},
        {"timestamp pointer below 5", {68, 8, 4, 0, 0, 0, 0, 0}, false, -EINVAL, 22},
        {"timestamp slot cut short", {68, 6, 5, 0, 0, 0}, false, -EINVAL, 22},
        {"timestamp with address cut short", {68, 8, 5, 1, 0, 0, 0, 0}, false, -EINVAL, 22},
        {"pre-specified timestamp cut short", {68, 8, 5, 3, 0, 0, 0, 0}, false, -EINVAL, 22},
        {"timestamp overflow at 15", {68, 8, 9, 0xf0, 0, 0, 0, 0}, true, -EINVAL, 23},
        {"two timestamps", {68, 8, 9, 0, 0, 0, 0, 0, 68, 8, 9, 0, 0, 0, 0, 0}, false, -EINVAL, 28},
        {"router alert length below 4", {148, 3, 0, 0}, false, -EINVAL, 21},
        {"cipso length below 8", {134, 6, 0, 0, 0, 1}, false, -EINVAL, 21},
        {"cipso domain 0", {134, 8, 0, 0, 0, 0, 1, 2}, false, -EINVAL, 22},
        {"cipso tag at the last byte", {134, 9, 0, 0, 0, 1, 1, 2, 7}, false, -EINVAL, 28},
        {"cipso tag length 0", {134, 8, 0, 0, 0, 1, 1, 0}, false, -EINVAL, 27},
        {"cipso tag beyond the option", {134, 8, 0, 0, 0, 1, 1, 5}, false, -EINVAL, 27},
        {"cipso well formed", {134, 8, 0, 0, 0, 1, 1, 2}, false, 0, 0},
        {"two cipso options", {134, 8, 0, 0, 0, 1, 1, 2, 134, 8, 0, 0, 0, 1, 1, 2}, false, -EINVAL, 28},
        {"security option", {130, 4, 0, 0}, false, 0, 0},
        {"unknown option", {25, 4, 0, 0}, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 info = 0;
        int r;
        if (c.packet) {
            sk_buff* skb = packet_with_options(c.opts);
            r = __ip_options_compile(&init_net, &IPCB(skb)->opt, skb, &info);
            kfree_skb(skb);
        } else {
            Standalone s(c.opts);
            r = __ip_options_compile(&init_net, &s.buf.opt, nullptr, &info);
        }
        EXPECT_EQ(r, c.result);
        // The offset has a meaning only when the parse failed, so it is not compared on success.
        if (r) {
            // The value is in host order here, for example 23 << 24; the ICMP records checked
            // further down hold it in network order.
            EXPECT_EQ(info, u32(c.offset) << 24);
        }
    }
}

TEST_F(Options, ParsedRecord)
{
    ip_opts_buf out;
    // End of list: the bytes after it are zeroed and the record changed.
    ASSERT_EQ(compile_user({0, 5, 6, 7}, &out).result, 0);
    // The parser clears everything behind the end-of-list byte, so 5, 6 and 7 are not passed on.
    EXPECT_EQ(bytes(out.data, out.data + 4), (bytes{0, 0, 0, 0}));
    EXPECT_TRUE(out.opt.opt_flags & IPOPT_F_CHANGED);
    // A record route without room stays as given, nothing wanted.
    ASSERT_EQ(compile_user({7, 3, 4}, &out).result, 0);
    // Pointer 4 is past length 3, so the option is full. Its offset is still recorded, but no
    // address is requested and the pointer does not move.
    EXPECT_EQ(out.opt.rr_off, 20);
    EXPECT_EQ(out.data[2], 4);
    EXPECT_FALSE(out.opt.opt_flags & IPOPT_F_RR_NEED_ADDR);
    // A user loose source route of one address: the address becomes the
    // first hop and an option of 7 bytes with no address is left.
    ASSERT_EQ(compile_user({131, 7, 4, 10, 0, 0, 9}, &out).result, 0);
    EXPECT_EQ(out.opt.first_hop, cpu_to_be32(0x0a000009));
    EXPECT_EQ(out.opt.srr_off, 20);
    // The length stays 7 although its one address was taken out. The free slot is where the final
    // destination goes when the header is built.
    EXPECT_EQ(out.data[1], 7);
    EXPECT_FALSE(out.opt.opt_flags & IPOPT_F_STRICT_ROUTE);
    ASSERT_EQ(compile_user({137, 11, 4, 10, 0, 0, 9, 10, 0, 0, 8}, &out).result, 0);
    EXPECT_TRUE(out.opt.opt_flags & IPOPT_F_STRICT_ROUTE);
    EXPECT_EQ(bytes(out.data + 3, out.data + 7), (bytes{10, 0, 0, 8}));
    // Router alert with value 0.
    ASSERT_EQ(compile_user({1, 148, 4, 0, 0}, &out).result, 0);
    // The no-operation byte takes offset 20, which puts the alert at 21.
    EXPECT_EQ(out.opt.ra_off, 21);
    ASSERT_EQ(compile_user({148, 4, 0, 1}, &out).result, 0);
    // A router alert with a value other than 0 is accepted but leaves no offset in the record.
    EXPECT_EQ(out.opt.ra_off, 0);
}

TEST_F(Options, ReceivedTimestampOverflowAndRecordRoute)
{
    // A full timestamp option counts the hop in its overflow counter.
    sk_buff* skb = packet_with_options({68, 8, 9, 0x20, 0, 0, 0, 0});
    ASSERT_EQ(ip_options_compile(&init_net, &IPCB(skb)->opt, skb), 0);
    // The overflow counter is the high half of the option's fourth byte, at 20 + 3. It goes from 2
    // to 3 and the flag half stays 0.
    EXPECT_EQ(skb_network_header(skb)[23], 0x30);
    EXPECT_TRUE(IPCB(skb)->opt.opt_flags & IPOPT_F_CHANGED);
    EXPECT_EQ(IPCB(skb)->opt.ts_off, 20);
    EXPECT_TRUE(icmp_errors().empty());
    kfree_skb(skb);
    // At 15 the packet is refused with a parameter problem at the flags.
    skb = packet_with_options({68, 8, 9, 0xf0, 0, 0, 0, 0});
    // A counter of 15 fills its four bits and cannot count another hop.
    EXPECT_EQ(ip_options_compile(&init_net, &IPCB(skb)->opt, skb), -EINVAL);
    std::vector<icmp_record> errs = icmp_errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].type, 12);
    EXPECT_EQ(errs[0].code, 0);
    // The parameter problem carries its pointer in the first byte on the wire, hence the shift and
    // the byte swap.
    EXPECT_EQ(errs[0].info, cpu_to_be32(23u << 24));
    kfree_skb(skb);
    // Two record routes: the problem points at the second.
    skb = packet_with_options({7, 7, 4, 0, 0, 0, 0, 7, 7, 4, 0, 0, 0, 0});
    EXPECT_EQ(ip_options_compile(&init_net, &IPCB(skb)->opt, skb), -EINVAL);
    errs = icmp_errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].info, cpu_to_be32(27u << 24));
    kfree_skb(skb);
}

TEST_F(Options, RandomBytesFailInsideThemOrCompile)
{
    // The fixed seed repeats the same inputs on every run, so the index printed with a failure is
    // enough to find its case.
    std::mt19937 rng(7);
    const u8 types[] = {0, 1, 7, 68, 130, 131, 134, 136, 137, 148, 25};
    for (int i = 0; i < 3000; i++) {
        // Lengths run from 0 to 40, the full range an IPv4 header allows.
        bytes b(rng() % 41);
        for (size_t j = 0; j < b.size(); j++) {
            // The low two bits choose the kind of byte: a quarter are listed types, a quarter are
            // values from 4 to 15, and half are arbitrary. The remaining bits supply the value.
            u32 r = rng();
            // Mostly plausible structure: known types and small lengths.
            b[j] = (r & 3) == 0 ? types[(r >> 2) % sizeof(types)] : (r & 3) == 1 ? u8(4 + (r >> 2) % 12) : u8(r >> 8);
        }
        ip_opts_buf out;
        Compiled c = compile_user(b, &out);
        size_t padded = (b.size() + 3) & ~size_t(3);
        if (c.result) {
            u32 off = c.info >> 24;
            // The blamed byte may lie in the padding but not in the fixed header or behind the
            // options.
            EXPECT_GE(off, 20u) << i;
            EXPECT_LT(off, 20u + padded) << i;
            continue;
        }
        // A parsed record's offsets lie inside the option bytes.
        for (u8 o : {out.opt.srr_off, out.opt.rr_off, out.opt.ts_off, out.opt.ra_off, out.opt.cipso_off})
            if (o) {
                // Offset 0 means the option is absent, so only nonzero offsets are held to the
                // bound.
                EXPECT_LT(o, 20 + padded) << i;
            }
        EXPECT_EQ(out.opt.opt_len, padded);
    }
}

TEST_F(Options, GetPadsChecksPrivilegeAndUndoGivesTheBytesBack)
{
    struct Case {
        const char* name;
        bytes user;
        u64 caps;
        int result;
    };
    // A source route without the capability gives -EPERM, while the other refused options give
    // -EINVAL. The same bytes appear with and without CAP_NET_RAW to show that the capability
    // alone decides.
    const Case cases[] = {
        {"no-operation padded", {1, 1, 1}, 0, 0},
        {"record route, unprivileged", {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"loose source route, unprivileged", {131, 11, 4, 10, 0, 0, 5, 10, 0, 0, 6}, 0, -EPERM},
        {"loose source route, privileged", {131, 11, 4, 10, 0, 0, 5, 10, 0, 0, 6}, CAP(CAP_NET_RAW), 0},
        {"strict source route of one hop", {137, 7, 4, 10, 0, 0, 5}, CAP(CAP_NET_RAW), 0},
        {"timestamps only", {68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"timestamps and addresses", {68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"pre-specified, not ours", {68, 12, 5, 3, 10, 9, 9, 9, 0, 0, 0, 0}, 0, 0},
        {"security, unprivileged", {130, 4, 0, 0}, 0, -EINVAL},
        {"security, privileged", {130, 4, 0, 0}, CAP(CAP_NET_RAW), 0},
        {"timestamp flag 2, unprivileged", {68, 8, 5, 2, 0, 0, 0, 0}, 0, -EINVAL},
        {"empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ip_opts_rcu* opt = nullptr;
        int r;
        {
            // The assumed identity lasts only for this block, so the checks and the kfree below
            // run as the test's own caller.
            as_caller who(1000, 1000, c.caps);
            bytes copy = c.user;
            r = ip_options_get(&init_net, &opt, KERNEL_SOCKPTR(copy.data()), int(copy.size()));
        }
        EXPECT_EQ(r, c.result);
        if (r) {
            // A failed call must leave the slot null, so there is nothing to free.
            EXPECT_EQ(opt, nullptr);
            continue;
        }
        ASSERT_NE(opt, nullptr);
        bytes want = c.user;
        while (want.size() & 3)
            want.push_back(0);
        // This stops the case on a wrong length before that length is used as the range to read
        // below.
        ASSERT_EQ(opt->opt.opt_len, want.size());
        ip_options_undo(&opt->opt);
        bytes got(ip_opts_data(&opt->opt), ip_opts_data(&opt->opt) + opt->opt.opt_len);
        EXPECT_EQ(got, want);
        kfree(opt);
    }
}

TEST_F(Options, BuildThenCompileGivesTheSameRecord)
{
    const std::vector<bytes> cases = {
        {1, 1, 1},
        {131, 11, 4, 10, 0, 0, 5, 10, 0, 0, 6},
        {137, 7, 4, 10, 0, 0, 5},
        {148, 4, 0, 0},
        {68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 148, 4, 0, 0, 131, 11, 4, 10, 0, 0, 5, 10, 0, 0, 6},
    };
    for (const bytes& user : cases) {
        SCOPED_TRACE(testing::PrintToString(user));
        ip_opts_rcu* opt = nullptr;
        bytes copy = user;
        // No caller is set up here, so the source route cases need the test process itself to hold
        // the privilege.
        ASSERT_EQ(ip_options_get(&init_net, &opt, KERNEL_SOCKPTR(copy.data()), int(copy.size())), 0);
        // A header with room for the options, written as output does.
        sk_buff* skb = packet_with_options(bytes(opt->opt.opt_len, 0));
        be32 daddr = cpu_to_be32(0x0a000063);
        ip_options_build(skb, &opt->opt, daddr, nullptr);
        const u8* o = skb_network_header(skb) + 20;
        if (opt->opt.srr_off) {
            // The final destination goes into the last slot.
            unsigned at = opt->opt.srr_off - 20 + o[opt->opt.srr_off - 20 + 1] - 4;
            // For the last case the source route starts at offset 25 with length 11, so the slot
            // begins at 5 + 11 - 4 = 12 within the options.
            EXPECT_EQ(std::memcmp(o + at, &daddr, 4), 0);
        }
        // Only the length is carried over, so every offset compared below must have been found
        // again in the header bytes.
        ip_opts received{};
        received.opt_len = opt->opt.opt_len;
        IPCB(skb)->opt = received;
        ASSERT_EQ(__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, nullptr), 0);
        const ip_opts& a = opt->opt;
        const ip_opts& b = IPCB(skb)->opt;
        EXPECT_EQ(b.opt_len, a.opt_len);
        EXPECT_EQ(b.srr_off, a.srr_off);
        EXPECT_EQ(b.rr_off, a.rr_off);
        EXPECT_EQ(b.ts_off, a.ts_off);
        EXPECT_EQ(b.ra_off, a.ra_off);
        // Of the flags only the strict bit is compared; the others are left out of the comparison.
        EXPECT_EQ(b.opt_flags & IPOPT_F_STRICT_ROUTE, a.opt_flags & IPOPT_F_STRICT_ROUTE);
        kfree_skb(skb);
        kfree(opt);
    }
}

TEST_F(Options, GetReplacesTheSlotOnlyOnSuccess)
{
    ip_opts_rcu* slot = nullptr;
    bytes rr = {7, 7, 4, 0, 0, 0, 0};
    ASSERT_EQ(ip_options_get(&init_net, &slot, KERNEL_SOCKPTR(rr.data()), int(rr.size())), 0);
    ip_opts_rcu* first = slot;
    ASSERT_NE(first, nullptr);
    bytes bad = {7, 2, 0, 0};
    // The length of 2 fails the parse, and the record already in the slot has to survive that.
    EXPECT_EQ(ip_options_get(&init_net, &slot, KERNEL_SOCKPTR(bad.data()), int(bad.size())), -EINVAL);
    EXPECT_EQ(slot, first);
    // Empty input counts as a success: the slot receives a record of length 0, not null.
    EXPECT_EQ(ip_options_get(&init_net, &slot, KERNEL_SOCKPTR(nullptr), 0), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->opt.opt_len, 0);
    kfree(slot);
}

TEST_F(Options, EchoMatchesScapysReply)
{
    std::ifstream in(ORVEK_IPOPTS_ECHO);
    std::string name, pkt_hex, reply_hex, first_hop;
    int n = 0;
    // Each line has four fields: name, packet, expected reply options and first hop, where "-"
    // stands for none. A file that cannot be opened simply yields no lines, which the count after
    // the loop catches.
    while (in >> name >> pkt_hex >> reply_hex >> first_hop) {
        SCOPED_TRACE(name);
        n++;
        bytes pkt = hex(pkt_hex);
        // The low half of the first byte is the header length in words, so 0x47 gives 28 bytes, 8
        // of them options.
        unsigned ihl = (pkt[0] & 0xf) * 4;
        // Only the options and payload are taken from the file; the helper writes its own fixed
        // header, addresses included.
        sk_buff* skb = packet_with_options(bytes(pkt.begin() + 20, pkt.begin() + ihl), bytes(pkt.begin() + ihl, pkt.end()));
        // As received: parsed from the header (no route: nothing recorded).
        ASSERT_EQ(__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, nullptr), 0);
        ip_opts_buf reply{};
        ASSERT_EQ(__ip_options_echo(&init_net, &reply.opt, skb, &IPCB(skb)->opt), 0);
        bytes want = reply_hex == "-" ? bytes{} : hex(reply_hex);
        EXPECT_EQ(bytes(reply.data, reply.data + reply.opt.opt_len), want);
        if (first_hop == "-") {
            EXPECT_EQ(reply.opt.srr_off, 0);
        } else {
            unsigned a, b, c, d;
            ASSERT_EQ(std::sscanf(first_hop.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
            EXPECT_EQ(reply.opt.first_hop, cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d));
            EXPECT_NE(reply.opt.srr_off, 0);
            // The strict flag is expected for the line named exactly "ssrr" and for no other
            // source route.
            EXPECT_EQ(bool(reply.opt.opt_flags & IPOPT_F_STRICT_ROUTE), name == "ssrr");
        }
        kfree_skb(skb);
    }
    EXPECT_EQ(n, 6);
}

TEST_F(Options, EchoOfATimestampWantsTheNextSlots)
{
    // Timestamps with addresses, one pair used: the reply wants an address
    // and a time after the pair this host filled on receipt.
    sk_buff* skb = packet_with_options({68, 28, 13, 1, 10, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, nullptr), 0);
    // An address and a time take 8 bytes, so receipt moves the pointer from 13 to 21.
    EXPECT_EQ(skb_network_header(skb)[22], 21);
    ip_opts_buf reply;
    ASSERT_EQ(__ip_options_echo(&init_net, &reply.opt, skb, &IPCB(skb)->opt), 0);
    EXPECT_EQ(reply.opt.ts_off, 20);
    // The reply reserves one more pair, 21 + 8 = 29, which is one past the length of 28 and leaves
    // the option full.
    EXPECT_EQ(reply.data[2], 29);
    EXPECT_TRUE(reply.opt.opt_flags & IPOPT_F_TS_NEED_ADDR);
    EXPECT_TRUE(reply.opt.opt_flags & IPOPT_F_TS_NEED_TIME);
    // With part of a slot left the reply is refused.
    kfree_skb(skb);
    skb = packet_with_options({68, 22, 13, 1, 10, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, nullptr), 0);
    // Receipt again moves the pointer to 21, but length 22 leaves just 2 bytes where a pair needs
    // 8.
    EXPECT_EQ(__ip_options_echo(&init_net, &reply.opt, skb, &IPCB(skb)->opt), -EINVAL);
    kfree_skb(skb);
}

// The top bit of the type says whether an option is copied into every fragment. It is clear in 7,
// so the record route is blanked, and set in 131 (0x83), so the source route stays.
TEST_F(Options, FragmentKeepsOnlyCopiedOptions)
{
    // A record route of 39 bytes and a loose source route.
    bytes rr(39, 0);
    rr[0] = 7;
    // 39 is the largest record route that fits: 3 bytes plus nine addresses, with one byte of
    // padding to reach 40.
    rr[1] = 39;
    rr[2] = 4;
    sk_buff* skb = packet_with_options(rr);
    ASSERT_EQ(__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, nullptr), 0);
    ip_options_fragment(skb);
    const u8* o = skb_network_header(skb) + 20;
    for (int i = 0; i < 39; i++)
        EXPECT_EQ(o[i], IPOPT_NOOP) << i;
    // The offset and flag must go along with the bytes, or later code could still write an address
    // into the blanked area.
    EXPECT_EQ(IPCB(skb)->opt.rr_off, 0);
    EXPECT_FALSE(IPCB(skb)->opt.opt_flags & IPOPT_F_RR_NEED_ADDR);
    kfree_skb(skb);
    bytes srr = {131, 7, 8, 10, 0, 0, 5, 0};
    skb = packet_with_options(srr);
    ASSERT_EQ(__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, nullptr), 0);
    ip_options_fragment(skb);
    EXPECT_EQ(bytes(skb_network_header(skb) + 20, skb_network_header(skb) + 28), srr);
    kfree_skb(skb);
}

TEST_F(Options, StrictRouteThroughAGatewayIsAParameterProblem)
{
    // One route serves all the cases and is attached without a reference, so it has to outlive
    // each skb; static storage ensures that.
    static rtable rt{};
    struct Case {
        u16 type;
        bool strict;
        int result;
        bool icmp;
    };
    // A unicast route means the current destination is not this host. A loose route allows that
    // and a strict one does not, so it is reported. Broadcast is refused without an ICMP error.
    const Case cases[] = {
        {RTN_UNICAST, true, -EINVAL, true},
        {RTN_UNICAST, false, 0, false},
        {RTN_BROADCAST, false, -EINVAL, false},
    };
    for (const Case& c : cases) {
        sk_buff* skb = packet_with_options({u8(c.strict ? 137 : 131), 7, 4, 10, 0, 0, 5, 0});
        ASSERT_EQ(__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, nullptr), 0);
        rt.rt_type = c.type;
        // The route is attached after the parse, so the parse itself ran without one and recorded
        // no addresses.
        skb_dst_set_noref(skb, &rt.dst);
        skb->pkt_type = PACKET_HOST;
        EXPECT_EQ(ip_options_rcv_srr(skb, skb->dev), c.result);
        std::vector<icmp_record> errs = icmp_errors();
        ASSERT_EQ(errs.size(), c.icmp ? 1u : 0u);
        if (c.icmp) {
            EXPECT_EQ(errs[0].type, 12);
            // The problem points at byte 16 of the header, where the destination address starts,
            // and not at the option.
            EXPECT_EQ(errs[0].info, cpu_to_be32(16u << 24));
        }
        // Detaches the static route before the free, so that kfree_skb does not try to release it.
        skb->dst_ref = 0;
        kfree_skb(skb);
    }
    // A packet not addressed to this host is refused.
    sk_buff* skb = packet_with_options({131, 7, 4, 10, 0, 0, 5, 0});
    ASSERT_EQ(__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, nullptr), 0);
    rt.rt_type = RTN_LOCAL;
    skb_dst_set_noref(skb, &rt.dst);
    // The packet type alone is meant to cause this refusal, so the route is local and the source
    // route is loose.
    skb->pkt_type = PACKET_OTHERHOST;
    EXPECT_EQ(ip_options_rcv_srr(skb, skb->dev), -EINVAL);
    skb->dst_ref = 0;
    kfree_skb(skb);
}

}  // namespace
}  // namespace optstest
