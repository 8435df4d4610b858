// The watchdog period of the e500 core's timer control register: its two
// high bits in TCR[WP] and the other four in TCR[WPEXT]. The board's
// decrementer set-up keeps the period as it is; the Book-E watchdog driver
// sets it.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr u32 TCR_WP_MASK = 0xc0000000;
constexpr u32 TCR_WPEXT_MASK = 0x001e0000;

}  // namespace orvek
