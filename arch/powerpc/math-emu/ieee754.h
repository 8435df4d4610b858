// IEEE 754 binary32 and binary64 arithmetic in software, for the SPE
// emulation: unpack to a sign, an exponent and a 63-bit significand with its
// leading one at bit 62; operate exactly enough (every bit below the
// rounding point is kept or folded into a sticky bit); round by one of the
// four modes; pack. The five exceptions are returned as flags. Tininess is
// detected after rounding.
#pragma once

#include <orvek/types.h>

namespace orvek::ieee754 {

enum : unsigned {
    FLAG_INEXACT = 1,
    FLAG_INVALID = 2,
    FLAG_DIVZERO = 4,
    FLAG_UNDERFLOW = 8,
    FLAG_OVERFLOW = 16,
};

enum rounding : unsigned { ROUND_NEAREST = 0, ROUND_ZERO = 1, ROUND_UP = 2, ROUND_DOWN = 3 };

// A format: precision p (significand bits with the hidden one), exponent
// width, and the raw word type.
struct binary32 {
    using word = u32;
    static constexpr int precision = 24;
    static constexpr int exp_bits = 8;
    static constexpr word default_nan = 0x7fc00000u;
};
struct binary64 {
    using word = u64;
    static constexpr int precision = 53;
    static constexpr int exp_bits = 11;
    static constexpr word default_nan = 0x7ff8000000000000ull;
};

enum class kind { zero, finite, inf, nan };

struct unpacked {
    kind k;
    bool sign;
    bool signalling;  // of a NaN
    int exp;          // the value is sig * 2^(exp - 62)
    u64 sig;          // leading one at bit 62 (finite values)
};

template <class F>
struct fmt {
    using word = typename F::word;
    static constexpr int p = F::precision;
    static constexpr int frac_bits = p - 1;
    static constexpr int bias = (1 << (F::exp_bits - 1)) - 1;
    static constexpr int exp_max = (1 << F::exp_bits) - 1;
    static constexpr word sign_bit = word(1) << (sizeof(word) * 8 - 1);
    static constexpr word frac_mask = (word(1) << frac_bits) - 1;
    static constexpr word quiet_bit = word(1) << (frac_bits - 1);

    static unpacked unpack(word w)
    {
        unpacked u{};
        u.sign = w & sign_bit;
        int e = int((w >> frac_bits) & word(exp_max));
        word f = w & frac_mask;
        if (e == exp_max) {
            u.k = f ? kind::nan : kind::inf;
            u.signalling = f && !(f & quiet_bit);
            return u;
        }
        if (e == 0 && f == 0) {
            u.k = kind::zero;
            return u;
        }
        u.k = kind::finite;
        u64 sig = u64(f);
        if (e == 0) {
            e = 1;  // subnormal: no hidden one
        } else {
            sig |= u64(1) << frac_bits;
        }
        // Place the leading one at bit 62.
        int lead = 63 - __builtin_clzll(sig);
        sig <<= 62 - lead;
        u.sig = sig;
        u.exp = e - bias - (frac_bits - lead);
        return u;
    }

    // An invalid operation's result: the default NaN.
    static word invalid(unsigned* flags)
    {
        *flags |= FLAG_INVALID;
        return F::default_nan;
    }
    static word make_inf(bool sign) { return (sign ? sign_bit : 0) | (word(exp_max) << frac_bits); }
    static word make_zero(bool sign) { return sign ? sign_bit : 0; }
    static word max_finite(bool sign) { return (sign ? sign_bit : 0) | ((word(exp_max - 1) << frac_bits) | frac_mask); }
    static bool is_nan(word w) { return ((w >> frac_bits) & word(exp_max)) == word(exp_max) && (w & frac_mask); }
    static word quiet(word w) { return w | quiet_bit; }

    // Whether rounding of the dropped part (its top bit half, the rest the
    // sticky part) increments the kept part.
    static bool round_up(bool sign, bool odd, bool half, bool rest, unsigned mode)
    {
        switch (mode) {
        case ROUND_NEAREST:
            return half && (rest || odd);
        case ROUND_ZERO:
            return false;
        case ROUND_UP:
            return !sign && (half || rest);
        default:
            return sign && (half || rest);
        }
    }

    // The result of an overflow: infinity, or the largest finite value
    // where the mode rounds toward zero.
    static word overflow(bool sign, unsigned mode, unsigned* flags)
    {
        *flags |= FLAG_OVERFLOW | FLAG_INEXACT;
        bool to_inf = mode == ROUND_NEAREST || (mode == ROUND_UP && !sign) || (mode == ROUND_DOWN && sign);
        return to_inf ? make_inf(sign) : max_finite(sign);
    }

    // Rounds sig * 2^(exp - 62) (sig normalised, or 0; sticky says bits
    // below sig were lost) to the format.
    static word round_pack(bool sign, int exp, u64 sig, bool sticky, unsigned mode, unsigned* flags)
    {
        if (!sig) {
            if (sticky)
                sig = 1, exp = -1000000;  // a value far below the smallest subnormal
            else
                return make_zero(sign);
        }
        int biased = exp + bias;  // of the leading bit
        if (biased > exp_max)
            return overflow(sign, mode, flags);
        // Tininess after rounding: rounded to p bits with an unbounded
        // exponent, the value stays below the smallest normal.
        bool tiny = false;
        if (biased < 1) {
            int shift = 63 - p;
            u64 kept = sig >> shift;
            u64 dropped = sig & ((u64(1) << shift) - 1);
            bool half = dropped >> (shift - 1) & 1;
            bool rest = (dropped & ((u64(1) << (shift - 1)) - 1)) || sticky;
            if (round_up(sign, kept & 1, half, rest, mode))
                kept++;
            int b = biased + (kept >> p ? 1 : 0);
            tiny = b < 1;
        }
        int shift = 63 - p;
        int pack_exp;
        if (biased >= 1) {
            pack_exp = biased - 1;
        } else {
            shift += 1 - biased;
            pack_exp = 0;
        }
        u64 kept, dropped_half, dropped_rest;
        if (shift >= 64) {
            kept = 0;
            dropped_half = shift == 64 ? sig >> 63 : 0;
            dropped_rest = (shift == 64 ? (sig & ~(u64(1) << 63)) : sig) || sticky;
        } else {
            kept = sig >> shift;
            u64 dropped = sig & ((u64(1) << shift) - 1);
            dropped_half = dropped >> (shift - 1) & 1;
            dropped_rest = (dropped & ((u64(1) << (shift - 1)) - 1)) || sticky;
        }
        bool inexact = dropped_half || dropped_rest;
        if (round_up(sign, kept & 1, dropped_half, dropped_rest, mode))
            kept++;
        // The hidden one (or a carry out of a subnormal) adds into the
        // exponent field.
        u64 bits = (u64(pack_exp) << frac_bits) + kept;
        if ((bits >> frac_bits) >= u64(exp_max))
            return overflow(sign, mode, flags);
        if (inexact) {
            *flags |= FLAG_INEXACT;
            if (tiny)
                *flags |= FLAG_UNDERFLOW;
        }
        return (sign ? sign_bit : 0) | word(bits);
    }

    // A NaN result from NaN operands: the first NaN, quieted; invalid when
    // either is signalling.
    static word propagate(word a, word b, bool b_used, unsigned* flags)
    {
        unpacked ua = unpack(a), ub = unpack(b);
        if ((ua.k == kind::nan && ua.signalling) || (b_used && ub.k == kind::nan && ub.signalling))
            *flags |= FLAG_INVALID;
        return quiet(ua.k == kind::nan ? a : b);
    }
};

// Adds two significands lined up to their larger exponent.
template <class F>
typename F::word add(typename F::word a, typename F::word b, bool subtract, unsigned mode, unsigned* flags)
{
    using T = fmt<F>;
    if (T::is_nan(a) || T::is_nan(b))
        return T::propagate(a, b, true, flags);
    unpacked x = T::unpack(a), y = T::unpack(b);
    if (subtract)
        y.sign = !y.sign;
    if (x.k == kind::inf || y.k == kind::inf) {
        if (x.k == kind::inf && y.k == kind::inf && x.sign != y.sign) {
            return T::invalid(flags);
        }
        return T::make_inf(x.k == kind::inf ? x.sign : y.sign);
    }
    if (x.k == kind::zero && y.k == kind::zero)
        return T::make_zero(x.sign == y.sign ? x.sign : mode == ROUND_DOWN);
    if (x.k == kind::zero)
        return T::round_pack(y.sign, y.exp, y.sig, false, mode, flags);
    if (y.k == kind::zero)
        return T::round_pack(x.sign, x.exp, x.sig, false, mode, flags);
    if (x.exp < y.exp || (x.exp == y.exp && x.sig < y.sig)) {
        unpacked t = x;
        x = y;
        y = t;
    }
    // x has the larger magnitude; y is shifted right with its lost bits
    // jammed into bit 0 (well below the rounding point of either format).
    int d = x.exp - y.exp;
    u64 ys;
    if (d >= 63)
        ys = 1;
    else
        ys = (y.sig >> d) | ((y.sig & ((u64(1) << d) - 1)) ? 1 : 0);
    int exp = x.exp;
    u64 sig;
    if (x.sign == y.sign) {
        sig = x.sig + ys;  // below 2^64: both below 2^63
        if (sig >> 63) {
            sig = (sig >> 1) | (sig & 1);
            exp++;
        }
    } else {
        sig = x.sig - ys;
        if (!sig)
            return T::make_zero(mode == ROUND_DOWN);
        int lead = 63 - __builtin_clzll(sig);
        sig <<= 62 - lead;
        exp -= 62 - lead;
    }
    return T::round_pack(x.sign, exp, sig, false, mode, flags);
}

// 64 x 64 -> 128-bit product as two words.
inline void mul64(u64 a, u64 b, u64* hi, u64* lo)
{
    u64 al = u32(a), ah = a >> 32, bl = u32(b), bh = b >> 32;
    u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    u64 mid = (ll >> 32) + u32(lh) + u32(hl);
    *lo = (mid << 32) | u32(ll);
    *hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

template <class F>
typename F::word mul(typename F::word a, typename F::word b, unsigned mode, unsigned* flags)
{
    using T = fmt<F>;
    if (T::is_nan(a) || T::is_nan(b))
        return T::propagate(a, b, true, flags);
    unpacked x = T::unpack(a), y = T::unpack(b);
    bool sign = x.sign != y.sign;
    if (x.k == kind::inf || y.k == kind::inf) {
        if (x.k == kind::zero || y.k == kind::zero) {
            return T::invalid(flags);
        }
        return T::make_inf(sign);
    }
    if (x.k == kind::zero || y.k == kind::zero)
        return T::make_zero(sign);
    // Both in [2^62, 2^63): the product lies in [2^124, 2^126).
    u64 hi, lo;
    mul64(x.sig, y.sig, &hi, &lo);
    int exp = x.exp + y.exp;
    u64 sig = (hi << 2) | (lo >> 62);
    bool sticky = lo & ((u64(1) << 62) - 1);
    if (hi >> 61) {  // at or above 2^125
        sig = (sig >> 1) | (sig & 1);
        exp++;
    }
    return T::round_pack(sign, exp, sig, sticky, mode, flags);
}

template <class F>
typename F::word div(typename F::word a, typename F::word b, unsigned mode, unsigned* flags)
{
    using T = fmt<F>;
    if (T::is_nan(a) || T::is_nan(b))
        return T::propagate(a, b, true, flags);
    unpacked x = T::unpack(a), y = T::unpack(b);
    bool sign = x.sign != y.sign;
    if (x.k == kind::inf) {
        if (y.k == kind::inf) {
            return T::invalid(flags);
        }
        return T::make_inf(sign);
    }
    if (y.k == kind::inf)
        return T::make_zero(sign);
    if (y.k == kind::zero) {
        if (x.k == kind::zero) {
            return T::invalid(flags);
        }
        *flags |= FLAG_DIVZERO;
        return T::make_inf(sign);
    }
    if (x.k == kind::zero)
        return T::make_zero(sign);
    // Long division of x.sig by y.sig, 63 quotient bits with the leading
    // one at bit 62.
    u64 r = x.sig, d = y.sig;
    int exp = x.exp - y.exp;
    if (r < d) {
        r <<= 1;  // below 2^64: r < 2^63
        exp--;
    }
    u64 q = 0;
    for (int i = 0; i < 63; ++i) {
        q <<= 1;
        if (r >= d) {
            r -= d;
            q |= 1;
        }
        r <<= 1;
    }
    return T::round_pack(sign, exp, q, r != 0, mode, flags);
}

// Compare: 1 when a > b (lt false), a < b, or a == b; unordered is false; a
// signalling NaN raises invalid.
enum class cmp { gt, lt, eq };
template <class F>
bool compare(typename F::word a, typename F::word b, cmp op, unsigned* flags)
{
    using T = fmt<F>;
    unpacked x = T::unpack(a), y = T::unpack(b);
    if (x.k == kind::nan || y.k == kind::nan) {
        if ((x.k == kind::nan && x.signalling) || (y.k == kind::nan && y.signalling))
            *flags |= FLAG_INVALID;
        return false;
    }
    // Order the words: zeros of both signs are equal; otherwise
    // sign-magnitude order.
    auto key = [](typename F::word w) -> long long {
        using W = typename F::word;
        W mag = w & ~T::sign_bit;
        if (!mag)
            return 0;
        return (w & T::sign_bit) ? -(long long)mag : (long long)mag;
    };
    long long ka = key(a), kb = key(b);
    switch (op) {
    case cmp::gt:
        return ka > kb;
    case cmp::lt:
        return ka < kb;
    default:
        return ka == kb;
    }
}

// Conversion of a value to an integer of `bits` bits (signed or not),
// scaled by 2^scale first, rounded by mode (ROUND_ZERO for the truncating
// forms). NaN gives 0 and invalid; values out of range saturate and raise
// invalid.
template <class F>
u64 to_int(typename F::word a, int bits, bool is_signed, int scale, unsigned mode, unsigned* flags)
{
    using T = fmt<F>;
    unpacked x = T::unpack(a);
    u64 max = is_signed ? (u64(1) << (bits - 1)) - 1 : (bits == 64 ? ~u64(0) : (u64(1) << bits) - 1);
    u64 min_mag = is_signed ? u64(1) << (bits - 1) : 0;  // magnitude of the lowest value
    auto saturate = [&](bool negative) -> u64 {
        *flags |= FLAG_INVALID;
        if (!negative)
            return max;
        return is_signed ? u64(0) - min_mag : 0;
    };
    if (x.k == kind::nan) {
        *flags |= FLAG_INVALID;
        return 0;
    }
    if (x.k == kind::inf)
        return saturate(x.sign);
    if (x.k == kind::zero)
        return 0;
    int e = x.exp + scale;  // value = sig * 2^(e - 62)
    u64 mag;
    bool half, rest;
    if (e > 63) {
        return saturate(x.sign);
    } else if (e >= 62) {
        mag = x.sig << (e - 62);
        half = rest = false;
    } else if (e >= -1) {
        int shift = 62 - e;  // 1..63
        mag = x.sig >> shift;
        u64 dropped = x.sig & ((u64(1) << shift) - 1);
        half = dropped >> (shift - 1) & 1;
        rest = dropped & ((u64(1) << (shift - 1)) - 1);
    } else {
        mag = 0;
        half = false;
        rest = true;
    }
    bool inexact = half || rest;
    if (fmt<F>::round_up(x.sign, mag & 1, half, rest, mode)) {
        if (mag == ~u64(0))
            return saturate(x.sign);
        mag++;
    }
    if (x.sign) {
        if (mag > min_mag)
            return saturate(true);
    } else if (mag > max) {
        return saturate(false);
    }
    if (inexact)
        *flags |= FLAG_INEXACT;
    return x.sign ? u64(0) - mag : mag;
}

// Conversion between the two formats.
template <class From, class To>
typename To::word convert(typename From::word a, unsigned mode, unsigned* flags)
{
    using S = fmt<From>;
    using D = fmt<To>;
    unpacked x = S::unpack(a);
    switch (x.k) {
    case kind::nan: {
        if (x.signalling)
            *flags |= FLAG_INVALID;
        // The payload's top bits carry over, quieted.
        constexpr int from_frac = S::frac_bits, to_frac = D::frac_bits;
        u64 payload = u64(a & S::frac_mask);
        payload = from_frac > to_frac ? payload >> (from_frac - to_frac) : payload << (to_frac - from_frac);
        typename To::word w = (x.sign ? D::sign_bit : 0) | (typename To::word(D::exp_max) << to_frac) |
                              typename To::word(payload);
        return D::quiet(w);
    }
    case kind::inf:
        return D::make_inf(x.sign);
    case kind::zero:
        return D::make_zero(x.sign);
    default:
        return D::round_pack(x.sign, x.exp, x.sig, false, mode, flags);
    }
}

}  // namespace orvek::ieee754
