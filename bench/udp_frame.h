// The UDP/IPv4 Ethernet frames the network benchmarks feed to the kernel and
// to lwIP: a 14-byte Ethernet header, an IPv4 header (TTL 64, its checksum
// right) and a UDP datagram filling the frame to len bytes, payload byte i
// of the frame being i. The UDP checksum is computed only when asked for;
// forwarding and the receive paths measured without it never look at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench_net {

struct udp_frame_fields {
    const uint8_t* dst_mac;
    const uint8_t* src_mac;
    uint32_t saddr, daddr;  // host order
    unsigned sport, dport;
    bool udp_checksum = false;
};

inline uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += uint32_t(p[n - 1]) << 8;
    return sum;
}

inline uint16_t folded_complement(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

inline void put16(uint8_t* p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void put32(uint8_t* p, uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

// A frame of len bytes (at least 42).
inline std::vector<uint8_t> udp_frame(const udp_frame_fields& at, size_t len)
{
    std::vector<uint8_t> f(len, 0);
    std::memcpy(&f[0], at.dst_mac, 6);
    std::memcpy(&f[6], at.src_mac, 6);
    put16(&f[12], 0x0800);
    for (size_t i = 42; i < len; i++)
        f[i] = uint8_t(i);
    unsigned ip_len = unsigned(len - 14), udp_len = ip_len - 20;
    uint8_t* ip = &f[14];
    ip[0] = 0x45;
    put16(ip + 2, ip_len);
    put16(ip + 4, 1);  // identification
    ip[8] = 64;
    ip[9] = 17;
    put32(ip + 12, at.saddr);
    put32(ip + 16, at.daddr);
    put16(ip + 10, folded_complement(sum16(ip, 20)));
    uint8_t* udp = ip + 20;
    put16(udp, at.sport);
    put16(udp + 2, at.dport);
    put16(udp + 4, udp_len);
    if (at.udp_checksum) {
        uint16_t c = folded_complement(sum16(udp, udp_len, sum16(ip + 12, 8) + 17 + udp_len));
        put16(udp + 6, c ? c : 0xffff);
    }
    return f;
}

}  // namespace bench_net
