// Array indexes that stay inside their array even on a mispredicted bounds
// check.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// index when index < size, else 0, computed without a branch: after a bounds
// check that the processor runs ahead of, the clamped index still names an
// element of the array. Call it after the real check, on the checked index.
[[gnu::always_inline]] inline unsigned long array_index_nospec(unsigned long index, unsigned long size)
{
    // All ones exactly when index < size: then neither index nor
    // size - 1 - index has the top bit set.
    unsigned long mask = static_cast<unsigned long>(~static_cast<long>(index | (size - 1 - index)) >>
                                                    (8 * sizeof(long) - 1));
    // Keeps the compiler from turning the mask back into a branch.
    __asm__("" : "+r"(mask));
    return index & mask;
}

}  // namespace orvek
