// The random kernel-stack offset of the system-call entry: while the switch
// is on, each call runs its handler lower on the stack by an amount taken
// from a per-task seed, and the seed is stirred with the timebase afterwards
// so that the next offset cannot be read off the previous one.
#pragma once

#include <orvek/jump_label.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Set by the boot option "randomize_kstack_offset"; off by default. The
// system-call entry code tests it.
extern static_key randomize_kstack_offset;
ORVEK_C_END

// Bytes the stack pointer moves down by for a seed: 16 to 1040, a multiple
// of 16 so the stack stays aligned.
constexpr unsigned long kstack_offset_bytes(u32 seed) { return ((seed & 0x3ff) + 23) & 0x7f0; }

// The seed after a call: rotated right by five bits, mixed with the low
// word of the timebase.
constexpr u32 kstack_next_seed(u32 seed, u32 timebase_low) { return ((seed >> 5) | (seed << 27)) ^ timebase_low; }

}  // namespace orvek
