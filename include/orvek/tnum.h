// Tracked numbers: what the verifier knows of a 64-bit value bit by bit.
// `value` holds the bits known to be 1, `mask` the bits not known; a bit
// set in neither is known to be 0, and no bit is set in both. Arithmetic is
// modulo 2^64; the subregister is the low 32 bits.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct tnum {
    u64 value;
    u64 mask;
};

ORVEK_C_BEGIN
tnum tnum_const(u64 value);
tnum tnum_range(u64 min, u64 max);
tnum tnum_lshift(tnum a, u8 shift);
tnum tnum_rshift(tnum a, u8 shift);
tnum tnum_arshift(tnum a, u8 min_shift, u8 insn_bitness);
tnum tnum_add(tnum a, tnum b);
tnum tnum_sub(tnum a, tnum b);
tnum tnum_mul(tnum a, tnum b);
tnum tnum_and(tnum a, tnum b);
tnum tnum_or(tnum a, tnum b);
tnum tnum_xor(tnum a, tnum b);
tnum tnum_intersect(tnum a, tnum b);
tnum tnum_cast(tnum a, u8 size);
bool tnum_is_aligned(tnum a, u64 size);
bool tnum_in(tnum a, tnum b);
int tnum_strn(char* str, size_t size, tnum a);
tnum tnum_subreg(tnum a);
tnum tnum_clear_subreg(tnum a);
tnum tnum_const_subreg(tnum a, u32 value);
ORVEK_C_END

constexpr tnum tnum_unknown = {0, ~u64(0)};
inline bool tnum_is_const(tnum a) { return !a.mask; }
inline bool tnum_equals_const(tnum a, u64 b) { return tnum_is_const(a) && a.value == b; }
inline bool tnum_is_unknown(tnum a) { return !~a.mask; }
inline bool tnum_subreg_is_const(tnum a) { return !u32(a.mask); }

}  // namespace orvek
