// Shared pieces of the bounds tests: a seeded generator weighted to the
// edges of a word, the member sets of tracked numbers, and the iteration
// count (ORVEK_BPF_BOUNDS_ITER scales the random cases for long runs).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "narrow_word.h"

namespace bounds_test {

// Random cases per test: short by default, longer when asked.
inline uint64_t bounds_iters(uint64_t base)
{
    const char* s = std::getenv("ORVEK_BPF_BOUNDS_ITER");
    uint64_t scale = s ? std::strtoull(s, nullptr, 0) : 1;
    return base * (scale ? scale : 1);
}

struct edge_rng {
    std::mt19937_64 g;
    explicit edge_rng(uint64_t seed) : g(seed) {}
    uint64_t any() { return g(); }
    uint64_t below(uint64_t n) { return n ? g() % n : 0; }
    // A word of `bits` bits, often near 0, the sign boundaries of the word
    // and of its low half, or all ones.
    uint64_t edge(int bits)
    {
        uint64_t m = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
        uint64_t anchors[] = {0, uint64_t(1) << (bits / 2 - 1), uint64_t(1) << (bits / 2),
                              uint64_t(1) << (bits - 1), m};
        switch (below(4)) {
        case 0:
            return any() & m;
        default: {
            uint64_t a = anchors[below(5)];
            int64_t d = int64_t(below(9)) - 4;
            return (a + uint64_t(d)) & m;
        }
        }
    }
    // A mask with few set bits (at most `maxbits`), placed anywhere.
    uint64_t sparse_mask(int bits, int maxbits)
    {
        uint64_t m = 0;
        int n = int(below(maxbits + 1));
        for (int i = 0; i < n; i++)
            m |= uint64_t(1) << below(bits);
        return m;
    }
};

// Every value a tracked number over the 8-bit word allows.
inline std::vector<unsigned> members8(tnum8 t)
{
    std::vector<unsigned> out;
    for (unsigned x = 0; x < 256; x++)
        if ((x & ~unsigned(t.mask.raw)) == t.value.raw)
            out.push_back(x);
    return out;
}

inline bool tnum8_holds(tnum8 t, unsigned x) { return ((x & ~unsigned(t.mask.raw)) & 0xff) == t.value.raw; }
inline bool tnum8_valid(tnum8 t) { return (t.value.raw & t.mask.raw) == 0; }

// Every value a 64-bit tracked number with few unknown bits allows.
inline std::vector<uint64_t> members64(orvek::tnum t)
{
    std::vector<uint64_t> bitsv;
    for (int i = 0; i < 64; i++)
        if ((t.mask >> i) & 1)
            bitsv.push_back(uint64_t(1) << i);
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < (uint64_t(1) << bitsv.size()); k++) {
        uint64_t x = t.value;
        for (size_t i = 0; i < bitsv.size(); i++)
            if ((k >> i) & 1)
                x |= bitsv[i];
        out.push_back(x);
    }
    return out;
}

inline bool tnum64_holds(orvek::tnum t, uint64_t x) { return (x & ~t.mask) == t.value; }

// Every tracked number of the 8-bit word.
inline std::vector<tnum8> all_tnum8()
{
    std::vector<tnum8> out;
    for (unsigned m = 0; m < 256; m++)
        for (unsigned v = 0; v < 256; v++)
            if (!(v & m))
                out.push_back(tnum8{u8w(v), u8w(m)});
    return out;
}

}  // namespace bounds_test
