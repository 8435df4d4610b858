// RPL source routing header compression: the header lengths, elided byte
// counts and padding of the documented cases; random address lists and
// destinations compressed and expanded again; and the compressed headers,
// put into frames, expanded by the protocol analyser to the same addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <orvek/rpl.h>

#include "support/tshark.h"

using namespace orvek;
using bytes = std::vector<u8>;

namespace {

in6_addr addr_of(std::initializer_list<int> b)
{
    in6_addr a{};
    u8* p = reinterpret_cast<u8*>(&a);
    int i = 0;
    for (int v : b)
        p[i++] = u8(v);
    return a;
}

// The recommended text form (RFC 5952): the first longest run of two or
// more zero groups becomes "::".
std::string text(const in6_addr& a)
{
    const u8* p = reinterpret_cast<const u8*>(&a);
    unsigned g[8];
    for (int i = 0; i < 8; i++)
        g[i] = unsigned(p[2 * i]) << 8 | p[2 * i + 1];
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && !g[j])
            j++;
        if (j - i > best_len)
            best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string s;
    char buf[8];
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            s += "::";
            i += best_len - 1;
            continue;
        }
        if (!s.empty() && s.back() != ':')
            s += ':';
        std::snprintf(buf, sizeof(buf), "%x", g[i]);
        s += buf;
    }
    return s;
}

// A full-form header of the addresses (n = size - 1), in a buffer with
// room to spare.
bytes full_header(const std::vector<in6_addr>& addrs, u8 segments_left = 1)
{
    bytes b(8 + 16 * addrs.size() + 16, 0);
    auto* h = reinterpret_cast<ipv6_rpl_sr_hdr*>(b.data());
    h->nexthdr = 59;
    h->hdrlen = u8(addrs.size() * 2);
    h->type = 3;
    h->segments_left = segments_left;
    for (size_t i = 0; i < addrs.size(); i++)
        std::memcpy(h->addrs + 16 * i, &addrs[i], 16);
    return b;
}

struct compressed {
    bytes hdr;  // exactly (hdrlen + 1) * 8 bytes
    unsigned cmpri, cmpre, pad;
};

compressed compress(const std::vector<in6_addr>& addrs, const in6_addr& daddr, u8 reserved_nibble = 0)
{
    bytes in = full_header(addrs);
    bytes out(8 + 16 * addrs.size() + 16, 0);
    out[5] = reserved_nibble;
    unsigned char n = u8(addrs.size() - 1);
    ipv6_rpl_srh_compress(reinterpret_cast<ipv6_rpl_sr_hdr*>(out.data()),
                          reinterpret_cast<const ipv6_rpl_sr_hdr*>(in.data()), &daddr, n);
    auto* h = reinterpret_cast<ipv6_rpl_sr_hdr*>(out.data());
    compressed c;
    c.cmpri = rpl_cmpri(h);
    c.cmpre = rpl_cmpre(h);
    c.pad = rpl_pad(h);
    out.resize((size_t(h->hdrlen) + 1) * 8);
    c.hdr = out;
    return c;
}

std::vector<in6_addr> expand(const bytes& hdr, const in6_addr& daddr, size_t count)
{
    bytes out(8 + 16 * count, 0xee);
    auto* o = reinterpret_cast<ipv6_rpl_sr_hdr*>(out.data());
    ipv6_rpl_srh_decompress(o, reinterpret_cast<const ipv6_rpl_sr_hdr*>(hdr.data()), &daddr, u8(count - 1));
    EXPECT_EQ(o->hdrlen, count * 2);
    EXPECT_EQ(rpl_cmpri(o), 0u);
    EXPECT_EQ(rpl_cmpre(o), 0u);
    EXPECT_EQ(rpl_pad(o), 0u);
    EXPECT_EQ(o->type, 3);
    EXPECT_EQ(o->nexthdr, 59);
    std::vector<in6_addr> v(count);
    for (size_t i = 0; i < count; i++)
        std::memcpy(&v[i], o->addrs + 16 * i, 16);
    return v;
}

// An IPv6 packet to daddr carrying the routing header.
testsupport::frame_bytes frame(const bytes& rh, const in6_addr& daddr)
{
    testsupport::frame_bytes f(40, 0);
    f[0] = 0x60;
    f[4] = u8(rh.size() >> 8);
    f[5] = u8(rh.size());
    f[6] = 43;
    f[7] = 64;
    f[8] = 0x20, f[9] = 0x01, f[10] = 0x0d, f[11] = 0xb8, f[23] = 1;
    std::memcpy(&f[24], &daddr, 16);
    f.insert(f.end(), rh.begin(), rh.end());
    return f;
}

std::string joined(const std::vector<in6_addr>& v)
{
    std::string s;
    for (const auto& a : v)
        s += (s.empty() ? "" : ",") + text(a);
    return s;
}

TEST(RplCompress, SingleAddressEqualToTheDestination)
{
    in6_addr d = addr_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    compressed c = compress({d}, d);
    EXPECT_EQ(c.cmpri, 15u);
    EXPECT_EQ(c.cmpre, 15u);
    EXPECT_EQ(c.hdr[1], 1);  // one byte of addresses, padded to 8
    EXPECT_EQ(c.pad, 7u);
    EXPECT_EQ(c.hdr[8], 9);
    EXPECT_EQ(text(expand(c.hdr, d, 1)[0]), text(d));
}

TEST(RplCompress, PrefixesOfEightAndFourteenBytes)
{
    in6_addr d = addr_of({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    std::vector<in6_addr> a = {
        addr_of({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 0xa5, 6, 7, 8, 9, 10, 11, 12}),
        addr_of({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xa1}),
        addr_of({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 0xa7, 8, 9, 10, 11, 12}),
        addr_of({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xb0, 0xb1}),
    };
    // The reserved low nibble of byte 5 is the output buffer's own.
    compressed c = compress(a, d, 0x05);
    EXPECT_EQ(c.cmpri, 8u);
    EXPECT_EQ(c.cmpre, 14u);
    EXPECT_EQ(c.hdr[1], 4);  // 3 * 8 + 2 = 26 bytes
    EXPECT_EQ(c.pad, 6u);
    EXPECT_EQ(c.hdr[5] & 0x0f, 0x05);
    EXPECT_EQ(c.hdr[0], 59);
    EXPECT_EQ(c.hdr[2], 3);
    EXPECT_EQ(c.hdr[3], 1);
    // Address 1 kept from byte 8, the last from byte 14.
    EXPECT_EQ(c.hdr[8 + 8 + 7], 0xa1);
    EXPECT_EQ(c.hdr[8 + 24], 0xb0);
    EXPECT_EQ(c.hdr[8 + 25], 0xb1);
    EXPECT_EQ(joined(expand(c.hdr, d, 4)), joined(a));
}

TEST(RplCompress, AddressHelpers)
{
    in6_addr d = addr_of({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1});
    in6_addr a = addr_of({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2});
    u8 tail[16] = {};
    ipv6_rpl_addr_compress(tail, &a, 8);
    EXPECT_EQ(bytes(tail, tail + 8), bytes(8, 2));
    EXPECT_EQ(tail[8], 0);
    in6_addr back{};
    ipv6_rpl_addr_decompress(&back, &d, tail, 8);
    EXPECT_EQ(text(back), text(a));
    // No byte elided: the address is stored whole.
    ipv6_rpl_addr_decompress(&back, &d, &a, 0);
    EXPECT_EQ(text(back), text(a));
}

// Random lists whose addresses share random prefixes with the destination.
TEST(RplCompress, RandomListsExpandToTheInputAndTheAnalyserAgrees)
{
    std::mt19937 rng(0x5eed);
    std::vector<testsupport::frame_bytes> frames;
    std::vector<std::string> want;
    for (int round = 0; round < 300; round++) {
        in6_addr d;
        u8* dp = reinterpret_cast<u8*>(&d);
        for (int i = 0; i < 16; i++)
            dp[i] = u8(rng());
        size_t count = 1 + rng() % 12;
        std::vector<in6_addr> a(count);
        for (auto& x : a) {
            x = d;
            u8* p = reinterpret_cast<u8*>(&x);
            unsigned shared = rng() % 17;  // 16: equal to the destination
            for (unsigned i = shared; i < 16; i++)
                p[i] = u8(rng());
        }
        compressed c = compress(a, d);
        ASSERT_EQ(c.hdr.size(), 8 + ipv6_rpl_srh_size(u8(count - 1), u8(c.cmpri), u8(c.cmpre)) + c.pad);
        ASSERT_LT(c.pad, 8u);
        ASSERT_EQ(joined(expand(c.hdr, d, count)), joined(a)) << "round " << round;
        frames.push_back(frame(c.hdr, d));
        want.push_back(joined(a));
    }
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {},
                                           {"ipv6.routing.rpl.full_address"}, {}, true);
    ASSERT_EQ(rows.size(), frames.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(rows[i][0], want[i]) << "frame " << i;
}

}  // namespace
