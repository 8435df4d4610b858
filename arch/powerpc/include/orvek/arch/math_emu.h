// The SPE floating-point emulation called by the SPE data and round
// exception handlers.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct pt_regs;

ORVEK_C_BEGIN
// Finishes the instruction at NIP in software: 0 done (or to be re-issued,
// NIP moved back), 1 done with a floating-point signal due, -EFAULT the
// instruction cannot be read, -EINVAL not an SPE instruction, -ENOSYS not
// emulated.
int do_spe_mathemu(pt_regs* regs);
// Corrects the rounding of the result of the instruction at NIP under a
// directed rounding mode: 0 or 1 as above, -EFAULT, -EINVAL (not an SPE
// instruction or an unknown family), -ENOSYS for a compare.
int speround_handler(pt_regs* regs);
int spe_mathemu_init();
ORVEK_C_END

// Set at boot for core revisions that re-issue the SPE instructions they do
// not support.
extern bool e500_a005_erratum;

}  // namespace orvek
