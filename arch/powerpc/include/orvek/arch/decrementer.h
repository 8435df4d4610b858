// The decrementer's clock-event device as the board registers it, one-shot
// and stopping in deep idle, its operations those of <orvek/arch/time.h>. The
// simulated board registers the same device (its header includes this one).
#pragma once

#include <orvek/arch/time.h>
#include <orvek/clockchips.h>

namespace orvek {

// The template copied into the CPU's device at registration.
inline constexpr clockevent_device decrementer_clockevent_template = {
    .set_next_event = decrementer_set_next_event,
    .features = CE_FEAT_ONESHOT | CE_FEAT_STOPS_IN_IDLE,
    .set_state_oneshot = decrementer_shutdown,
    .set_state_oneshot_stopped = decrementer_shutdown,
    .set_state_shutdown = decrementer_shutdown,
    .name = "decrementer",
    .rating = 200,
};

}  // namespace orvek
