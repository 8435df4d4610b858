// The scapy-built frames of the offload tests and byte readers for them.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/hex_frames.h"
#include "tcp6_support.h"

namespace tcp6test {

constexpr unsigned IP6 = 40, TCP_HDR = 32;  // the inputs' header sizes

// A frame of the build-time set by name (empty, and a failure, when absent).
inline const bytes& frame(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_TCP6_FRAMES);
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

}  // namespace tcp6test
