// Narrow machine words for the bounds tests: an N-bit integer that wraps
// like the kernel's u64/s64 and u32/s32 do, so the word-generic verifier
// arithmetic of scalar_bounds.h can be instantiated with an 8-bit word and
// a 4-bit subregister and checked against every concrete value.
#pragma once

#include <cstdint>
#include <ostream>

#include "scalar_bounds.h"

namespace bounds_test {

// Holds an N-bit pattern in the low bits of a uint64_t and treats it as signed only where that
// matters. Arithmetic runs on the raw pattern and the integral constructor cuts the result back to
// N bits; ordering, right shift, conversion and printing go through val(). The 8-bit and 4-bit
// aliases fill reg8, and the traits specialization hands the same types and widths to word-generic
// code.
template <int N, bool Signed>
struct wint {
    // N == 64 is split off because shifting a 64-bit value by 64 is undefined; N = 4 gives 0xf.
    static constexpr uint64_t mask = N == 64 ? ~uint64_t(0) : (uint64_t(1) << N) - 1;
    uint64_t raw = 0;

    constexpr wint() = default;
    template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
    constexpr wint(I x) : raw(uint64_t(x) & mask) {}
    // Going through val() sign-extends a signed source: s4w 0xf is -1 and becomes u8w 0xff, while
    // u4w 0xf becomes 0x0f.
    template <int M, bool S2>
    constexpr explicit wint(wint<M, S2> o) : raw(uint64_t(o.val()) & mask) {}

    // The value as a mathematical integer.
    constexpr int64_t val() const
    {
        // The bits above N are filled in for a negative value: s8w 0x80 becomes
        // 0xffffffffffffff80, which is -128.
        if (Signed && (raw >> (N - 1)) & 1)
            return int64_t(raw | ~mask);
        return int64_t(raw);
    }
    constexpr explicit operator bool() const { return raw != 0; }
    constexpr explicit operator int() const { return int(val()); }

    friend constexpr wint operator+(wint a, wint b) { return wint(a.raw + b.raw); }
    friend constexpr wint operator-(wint a, wint b) { return wint(a.raw - b.raw); }
    friend constexpr wint operator*(wint a, wint b) { return wint(a.raw * b.raw); }
    friend constexpr wint operator&(wint a, wint b) { return wint(a.raw & b.raw); }
    friend constexpr wint operator|(wint a, wint b) { return wint(a.raw | b.raw); }
    friend constexpr wint operator^(wint a, wint b) { return wint(a.raw ^ b.raw); }
    constexpr wint operator~() const { return wint(~raw); }
    constexpr wint operator-() const { return wint(-raw); }
    friend constexpr wint operator<<(wint a, int n) { return wint(a.raw << n); }
    // A signed shift copies the sign: 0x80 >> 1 is 0xc0 as s8w but 0x40 as u8w. The count must
    // stay below 64, the width of the carrier.
    friend constexpr wint operator>>(wint a, int n) { return Signed ? wint(a.val() >> n) : wint(a.raw >> n); }
    friend constexpr bool operator==(wint a, wint b) { return a.raw == b.raw; }
    friend constexpr bool operator!=(wint a, wint b) { return a.raw != b.raw; }
    friend constexpr bool operator<(wint a, wint b) { return a.val() < b.val(); }
    friend constexpr bool operator>(wint a, wint b) { return a.val() > b.val(); }
    friend constexpr bool operator<=(wint a, wint b) { return a.val() <= b.val(); }
    friend constexpr bool operator>=(wint a, wint b) { return a.val() >= b.val(); }
    wint& operator+=(wint b) { return *this = *this + b; }
    wint& operator-=(wint b) { return *this = *this - b; }
    wint& operator*=(wint b) { return *this = *this * b; }
    wint& operator<<=(int n) { return *this = *this << n; }
    wint& operator>>=(int n) { return *this = *this >> n; }
    friend std::ostream& operator<<(std::ostream& os, wint a) { return os << a.val(); }
};

using u8w = wint<8, false>;
using s8w = wint<8, true>;
using u4w = wint<4, false>;
using s4w = wint<4, true>;

struct tnum8 {
    u8w value;
    u8w mask;
};

// A register of the 8-bit machine: the scalar fields the bounds code uses.
struct reg8 {
    tnum8 var_off;
    s8w smin_value, smax_value;
    u8w umin_value, umax_value;
    s4w s32_min_value, s32_max_value;
    u4w u32_min_value, u32_max_value;
};

}  // namespace bounds_test

template <>
struct orvek::bpf_word_traits<bounds_test::u8w> {
    using U = bounds_test::u8w;
    using S = bounds_test::s8w;
    using U32 = bounds_test::u4w;
    using S32 = bounds_test::s4w;
    static constexpr int bits = 8;
    static constexpr int subbits = 4;
    // Counts bits up to the highest set one, starting from 1: 0x10 gives 5, and zero gives 0.
    static int fls(U x)
    {
        int n = 0;
        for (uint64_t r = x.raw; r; r >>= 1)
            n++;
        return n;
    }
};
