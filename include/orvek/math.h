// Integer helpers: greatest common divisor, least common multiple, powers,
// square roots and fixed-point logarithms, and division by reciprocals.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Division by a run-time constant d as q = (t + ((a - t) >> sh1)) >> sh2
// with t the high word of a * m.
struct reciprocal_pair {
    u32 m;
    u8 sh1, sh2;
};

struct reciprocal_pair_adv {
    u32 m;
    u8 sh, exp;
    bool is_wide_m;  // the true multiplier needs 33 bits
};

ORVEK_C_BEGIN
unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
// log2(value) and log10(value) with 24 fraction bits; 0 (and a warning) for 0.
unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);
u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
u32 int_sqrt64(u64 x);
reciprocal_pair reciprocal_value(u32 d);
reciprocal_pair_adv reciprocal_value_adv(u32 d, u8 prec);
ORVEK_C_END

inline u32 reciprocal_divide(u32 a, reciprocal_pair r)
{
    u32 t = u32((u64(a) * r.m) >> 32);
    return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

}  // namespace orvek
