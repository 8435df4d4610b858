// Model of the watchdog half of the e500 core's timer registers (TCR, TSR)
// on the virtual timebase.
//
// The period p (TCR WP | WPEXT << 2, 0..63) selects timebase bit 63 - p
// (counting from the least significant); each change of that bit from 0 to
// 1 is an expiry. An expiry sets TSR ENW when it is clear, else sets WIS
// when it is clear (a watchdog interrupt when TCR WIE is set), else takes
// the reset TCR WRC selects: a non-zero WRC is recorded as a reset, which
// clears TCR and TSR as the chip's reset would; with WRC 0 nothing happens.
// Writing ones to TSR clears those bits. The state is brought up to the
// current timebase at every access.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr u32 BOOKE_TSR_ENW = 0x80000000;
constexpr u32 BOOKE_TSR_WIS = 0x40000000;
constexpr u32 BOOKE_TCR_WP = 0xc0000000;
constexpr u32 BOOKE_TCR_WRC = 0x30000000;
constexpr u32 BOOKE_TCR_WIE = 0x08000000;
constexpr u32 BOOKE_TCR_WPEXT = 0x001e0000;

struct host_booke_timer {
    u32 tcr;
    u32 tsr;
    u64 synced_tb;         // the timebase the state was brought up to
    unsigned expiries;     // watched-bit expiries seen
    unsigned interrupts;   // watchdog interrupts raised
    unsigned resets;       // resets taken
    u32 reset_wrc;         // the WRC value of the last reset
    u64 reset_tb;          // and its timebase
};

// The model, brought up to the current timebase.
host_booke_timer* host_booke_timer_state();
// Starts the model afresh (registers zero, nothing recorded) at the current
// timebase.
void host_booke_timer_reset();
// The period a TCR value selects.
inline unsigned booke_tcr_period(u32 tcr) { return ((tcr & BOOKE_TCR_WP) >> 30) | ((tcr & BOOKE_TCR_WPEXT) >> 15); }

}  // namespace orvek
