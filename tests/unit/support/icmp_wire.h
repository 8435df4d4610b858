// The ICMP messages among Ethernet frames a test NIC sent: each IPv4
// protocol-1 frame read as type, code, rest-of-header word and the bytes
// behind the 8-byte header (for an error, the quoted datagram). The IPv4
// header and ICMP checksums of every such frame are checked on the way.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

struct icmp_msg {
    int type = -1;
    int code = -1;
    uint32_t info_host = 0;            // the rest-of-header word, host order
    std::vector<uint8_t> quoted;       // what follows the ICMP header
    std::vector<uint8_t> ip;           // the whole IPv4 packet
    uint32_t saddr = 0, daddr = 0;     // host order
    unsigned tos = 0, ttl = 0;
};

inline uint16_t inet_csum(const uint8_t* p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += uint32_t(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(~s);
}

// One IPv4 packet (no link header) as an ICMP message; type -1 when it is
// not ICMP.
inline icmp_msg icmp_from_ip(const std::vector<uint8_t>& p)
{
    icmp_msg m;
    if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 1)
        return m;
    size_t hl = size_t(p[0] & 0xf) * 4;
    size_t tot = size_t(p[2] << 8 | p[3]);
    EXPECT_EQ(tot, p.size()) << "IPv4 total length";
    EXPECT_EQ(inet_csum(p.data(), hl), 0) << "IPv4 header checksum";
    if (tot > p.size() || tot < hl + 8)
        return m;
    EXPECT_EQ(inet_csum(p.data() + hl, tot - hl), 0) << "ICMP checksum";
    m.type = p[hl];
    m.code = p[hl + 1];
    m.info_host = uint32_t(p[hl + 4]) << 24 | uint32_t(p[hl + 5]) << 16 | uint32_t(p[hl + 6]) << 8 | p[hl + 7];
    m.quoted.assign(p.begin() + long(hl + 8), p.begin() + long(tot));
    m.ip = p;
    m.saddr = uint32_t(p[12]) << 24 | uint32_t(p[13]) << 16 | uint32_t(p[14]) << 8 | p[15];
    m.daddr = uint32_t(p[16]) << 24 | uint32_t(p[17]) << 16 | uint32_t(p[18]) << 8 | p[19];
    m.tos = p[1];
    m.ttl = p[8];
    return m;
}

// The ICMP messages among Ethernet frames, in order.
inline std::vector<icmp_msg> icmp_from_frames(const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<icmp_msg> out;
    for (const auto& f : frames) {
        if (f.size() < 14 + 20 || f[12] != 0x08 || f[13] != 0x00)
            continue;
        icmp_msg m = icmp_from_ip(std::vector<uint8_t>(f.begin() + 14, f.end()));
        if (m.type >= 0)
            out.push_back(m);
    }
    return out;
}

// Takes the ICMP frames out of a wire's frame list, leaving the others.
inline std::vector<icmp_msg> take_icmp(std::vector<std::vector<uint8_t>>& wire)
{
    std::vector<std::vector<uint8_t>> icmp_frames, rest;
    for (auto& f : wire) {
        bool is_icmp = f.size() >= 14 + 20 && f[12] == 0x08 && f[13] == 0x00 && f[14 + 9] == 1;
        (is_icmp ? icmp_frames : rest).push_back(f);
    }
    wire = rest;
    return icmp_from_frames(icmp_frames);
}

}  // namespace testsupport
