// Tracked numbers: the bit-level knowledge of a value and its operations.
//
// TODO(interim): every operation answers the unknown number (no bit known),
// which holds for every value; the text form is "?".
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

tnum tnum_const(u64 value) { return {value, 0}; }
tnum tnum_range(u64, u64) { return tnum_unknown; }
tnum tnum_lshift(tnum, u8) { return tnum_unknown; }
tnum tnum_rshift(tnum, u8) { return tnum_unknown; }
tnum tnum_arshift(tnum, u8, u8) { return tnum_unknown; }
tnum tnum_add(tnum, tnum) { return tnum_unknown; }
tnum tnum_sub(tnum, tnum) { return tnum_unknown; }
tnum tnum_mul(tnum, tnum) { return tnum_unknown; }
tnum tnum_and(tnum, tnum) { return tnum_unknown; }
tnum tnum_or(tnum, tnum) { return tnum_unknown; }
tnum tnum_xor(tnum, tnum) { return tnum_unknown; }
tnum tnum_intersect(tnum, tnum) { return tnum_unknown; }
tnum tnum_cast(tnum, u8) { return tnum_unknown; }
bool tnum_is_aligned(tnum, u64 size) { return !size; }
bool tnum_in(tnum, tnum) { return false; }

int tnum_strn(char* str, size_t size, tnum)
{
    if (size)
        str[0] = size > 1 ? '?' : 0;
    if (size > 1)
        str[1] = 0;
    return 1;
}

tnum tnum_subreg(tnum) { return tnum_unknown; }
tnum tnum_clear_subreg(tnum) { return tnum_unknown; }
tnum tnum_const_subreg(tnum, u32) { return tnum_unknown; }

}  // namespace orvek
