// The FIPS 197 appendix C examples: plaintext 00112233...ff under the keys
// 000102... of 128, 192 and 256 bits.
#pragma once

namespace crypto_test {

struct fips197_case {
    const char* key;
    const char* cipher;
};

inline constexpr const char* fips197_plain = "00112233445566778899aabbccddeeff";

inline constexpr fips197_case fips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

}  // namespace crypto_test
