// The TCP offload tests' frames (scapy-built, by name), checks of an IPv4
// TCP datagram's sums, and the protocol analyser's reading of datagrams.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/tcp.h>

#include "support/hex_frames.h"
#include "support/tshark.h"

namespace offtest {

using namespace orvek;
using bytes = std::vector<u8>;

inline const bytes& frame(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_TCP_OFFLOAD_FRAMES);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

inline u16 be16_at(const bytes& d, size_t off) { return u16(d[off] << 8 | d[off + 1]); }
inline u32 be32_at(const bytes& d, size_t off)
{
    return u32(d[off]) << 24 | u32(d[off + 1]) << 16 | u32(d[off + 2]) << 8 | d[off + 3];
}

// The one's-complement sum of d[from, to) added to sum, folded.
inline u16 ones_sum(const bytes& d, size_t from, size_t to, u32 sum = 0)
{
    for (size_t i = from; i < to; i += 2)
        sum += u32(d[i] << 8 | (i + 1 < to ? d[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}
// Whether an IPv4 datagram's header and TCP checksums are right.
inline bool ip_sum_ok(const bytes& d) { return ones_sum(d, 0, size_t(d[0] & 0x0f) * 4) == 0xffff; }
inline bool tcp_sum_ok(const bytes& d)
{
    size_t ihl = size_t(d[0] & 0x0f) * 4;
    u32 pseudo = u32(be16_at(d, 12)) + be16_at(d, 14) + be16_at(d, 16) + be16_at(d, 18) + IPPROTO_TCP +
                 u32(d.size() - ihl);
    return ones_sum(d, ihl, d.size(), pseudo) == 0xffff;
}

// The analyser's fields of each IPv4 datagram, checksums verified.
inline std::vector<std::vector<std::string>> analyse(const std::vector<bytes>& datagrams,
                                                     const std::vector<std::string>& fields)
{
    std::vector<testsupport::frame_bytes> frames(datagrams.begin(), datagrams.end());
    return testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames,
                                      {"ip.check_checksum:TRUE", "tcp.check_checksum:TRUE",
                                       "tcp.relative_sequence_numbers:FALSE"},
                                      fields);
}

}  // namespace offtest
