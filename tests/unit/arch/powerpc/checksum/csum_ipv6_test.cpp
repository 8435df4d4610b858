// The folded checksum of the IPv6 pseudo-header.
#include <gtest/gtest.h>

#include <orvek/arch/checksum.h>

#include <cstdint>

namespace {

// Checks csum_ipv6_magic against a value worked out by hand and against reference(), a slower
// model of the same sum. Each case builds its addresses with addr(), which leaves the bytes not
// listed at zero, and passes the same arguments to both sides.
orvek::in6_addr addr(std::initializer_list<std::uint8_t> bytes)
{
    orvek::in6_addr a{};
    int i = 0;
    for (std::uint8_t b : bytes)
        a.s6_addr[i++] = b;
    return a;
}

// The same sum taken in 16-bit halves, then folded and complemented.
std::uint16_t reference(const orvek::in6_addr& s, const orvek::in6_addr& d, std::uint32_t len, std::uint8_t proto,
                        std::uint32_t sum)
{
    // The total is 64 bits wide so that carries pile up above bit 15 and are folded in later; a
    // sum of 0xffffffff adds 0x1fffe here.
    std::uint64_t t = (sum >> 16) + (sum & 0xffff);
    for (int i = 0; i < 16; i += 2)
        t += (s.s6_addr[i] << 8 | s.s6_addr[i + 1]) + (d.s6_addr[i] << 8 | d.s6_addr[i + 1]);
    std::uint32_t lp = len + proto;
    t += (lp >> 16) + (lp & 0xffff);
    // One fold can carry again: 0x1ffff becomes 0x10000, and only the second pass gives 1.
    while (t >> 16)
        t = (t & 0xffff) + (t >> 16);
    return std::uint16_t(~t);
}

TEST(CsumIpv6Magic, LoopbackUdp)
{
    orvek::in6_addr one = addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // 1 + 1 + (8 + 17) = 27, complemented.
    EXPECT_EQ(0xffe4, orvek::csum_ipv6_magic(&one, &one, 8, 17, 0));
}

TEST(CsumIpv6Magic, CarriesWrapAround)
{
    struct {
        orvek::in6_addr s, d;
        std::uint32_t len;
        std::uint8_t proto;
        std::uint32_t sum;
    } cases[] = {
        {addr({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
         addr({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}), 0xffff, 6,
         0xffffffff},
        {addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}),
         addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}), 1280, 58, 0x8000ffff},
        {addr({}), addr({}), 0, 0, 0},
    };
    // The all-zero case folds to 0, so both sides must give 0xffff.
    for (const auto& c : cases)
        EXPECT_EQ(reference(c.s, c.d, c.len, c.proto, c.sum), orvek::csum_ipv6_magic(&c.s, &c.d, c.len, c.proto, c.sum));
}

}  // namespace
