// HMAC-SHA-256 (FIPS 180-4, RFC 2104) for the test ESP transform: the
// kernel carries no SHA-256, and the check values must be those another
// ESP implementation verifies.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace xfrm_test {

// Computes SHA-256 and, built on it, HMAC-SHA-256, each over one buffer held in memory. sha256
// copies the input, pads the copy to whole 64-byte blocks and folds each block into eight 32-bit
// words. hmac_sha256 runs it twice, first over the masked key and the data, then over the
// differently masked key and the first digest. Nothing is kept between calls, and the caller
// provides the 32 bytes for the result.
inline void sha256(const uint8_t* data, size_t len, uint8_t out[32])
{
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::vector<uint8_t> m(data, data + len);
    m.push_back(0x80);
    // The padding stops 8 bytes short of a block so that the length fits. 55 input bytes become 56
    // with the 0x80 and fill one block; 56 become 57 and need a second block.
    while (m.size() % 64 != 56)
        m.push_back(0);
    const uint64_t bits = uint64_t(len) * 8;
    for (int i = 7; i >= 0; i--)
        m.push_back(uint8_t(bits >> (i * 8)));
    // The count must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined.
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = uint32_t(m[off + 4 * i]) << 24 | uint32_t(m[off + 4 * i + 1]) << 16 |
                   uint32_t(m[off + 4 * i + 2]) << 8 | m[off + 4 * i + 3];
        for (int i = 16; i < 64; i++) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
}

// HMAC-SHA-256 with a key of at most 64 bytes.
inline void hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t out[32])
{
    // A key shorter than 64 bytes is extended with zeros, as HMAC requires, so both masks below
    // cover a full block.
    uint8_t pad[64] = {};
    std::memcpy(pad, key, key_len);
    std::vector<uint8_t> inner(64 + len);
    for (int i = 0; i < 64; i++)
        inner[i] = pad[i] ^ 0x36;
    std::memcpy(inner.data() + 64, data, len);
    uint8_t ih[32];
    sha256(inner.data(), inner.size(), ih);
    // The second hash always covers 96 bytes, the 64-byte masked key and the 32-byte inner digest,
    // whatever the length of the data.
    uint8_t outer[64 + 32];
    for (int i = 0; i < 64; i++)
        outer[i] = pad[i] ^ 0x5c;
    std::memcpy(outer + 64, ih, 32);
    sha256(outer, sizeof(outer), out);
}

}  // namespace xfrm_test
