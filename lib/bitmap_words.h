// The word size the bitmap walkers of lib/ count in (the bitmap operations,
// the find-bit family and the pool allocator's chunk maps): BITS_PER_LONG
// as an unsigned number, so that dividing a bit number by it stays
// unsigned arithmetic.
#pragma once

#include <orvek/kernel.h>

namespace orvek {

constexpr unsigned BITS = BITS_PER_LONG;

}  // namespace orvek
