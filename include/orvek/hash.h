// The multiplicative hash of 32-bit values: (x * GOLDEN_RATIO_32) >>
// (32 - bits) spreads x over 2^bits buckets, its top bits mixing all of x's.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

}  // namespace orvek
