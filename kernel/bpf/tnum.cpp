// Tracked numbers: the bit-level knowledge of a value and its operations,
// the 64-bit instances of the word-generic forms in scalar_bounds.h.
#include <orvek/bpf_verifier.h>
#include <orvek/sprintf.h>

#include "scalar_bounds.h"

namespace orvek {

// Gives the verifier plain functions over the 64-bit tnum, each of which passes its operands on to
// a word-generic template in the bounds namespace. Operands and results travel by value, so no
// state is shared and the calls need no order. Apart from the unit conversion in tnum_cast and the
// printing in tnum_strn, no logic lives here.
tnum tnum_const(u64 value) { return bounds::tnum_const_w<tnum>(value); }
tnum tnum_range(u64 min, u64 max) { return bounds::tnum_range_w<tnum>(min, max); }
tnum tnum_lshift(tnum a, u8 shift) { return bounds::tnum_lshift_w(a, shift); }
tnum tnum_rshift(tnum a, u8 shift) { return bounds::tnum_rshift_w(a, shift); }
tnum tnum_arshift(tnum a, u8 min_shift, u8 insn_bitness) { return bounds::tnum_arshift_w(a, min_shift, insn_bitness); }
tnum tnum_add(tnum a, tnum b) { return bounds::tnum_add_w(a, b); }
tnum tnum_sub(tnum a, tnum b) { return bounds::tnum_sub_w(a, b); }
tnum tnum_mul(tnum a, tnum b) { return bounds::tnum_mul_w(a, b); }
tnum tnum_and(tnum a, tnum b) { return bounds::tnum_and_w(a, b); }
tnum tnum_or(tnum a, tnum b) { return bounds::tnum_or_w(a, b); }
tnum tnum_xor(tnum a, tnum b) { return bounds::tnum_xor_w(a, b); }
tnum tnum_intersect(tnum a, tnum b) { return bounds::tnum_intersect_w(a, b); }
// The size is in bytes while the template counts bits, so a size of 4 becomes 32.
tnum tnum_cast(tnum a, u8 size) { return bounds::tnum_cast_bits_w(a, size * 8); }
bool tnum_is_aligned(tnum a, u64 size) { return bounds::tnum_is_aligned_w(a, size); }
bool tnum_in(tnum a, tnum b) { return bounds::tnum_in_w(a, b); }

// Prints the value before the mask, both in hex, so value 0x10 with mask 0xf reads (0x10; 0xf).
// The result is that of snprintf, which can exceed size when the text was cut.
int tnum_strn(char* str, size_t size, tnum a)
{
    return snprintf(str, size, "(%#llx; %#llx)", (unsigned long long)a.value, (unsigned long long)a.mask);
}

tnum tnum_subreg(tnum a) { return bounds::tnum_subreg_w(a); }
tnum tnum_clear_subreg(tnum a) { return bounds::tnum_clear_subreg_w(a); }
tnum tnum_const_subreg(tnum a, u32 value) { return bounds::tnum_const_subreg_w(a, value); }

}  // namespace orvek
