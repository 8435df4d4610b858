// CPU hot-plug states: callbacks run when a CPU comes up or goes down.
//
// TODO(interim): served by kernel/cpu_interim.cpp on the one-CPU build until
// the CPU hot-plug core exists.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

// The state reserved for the radix tree's preload teardown.
constexpr int CPUHP_RADIX_DEAD = 32;

using cpuhp_callback_t = int (*)(unsigned cpu);

ORVEK_C_BEGIN
// Registers the start-up and tear-down callbacks of `state`; with `invoke`
// the start-up runs at once for the online CPU. Returns 0 (a dynamic state's
// number for dynamic states) or a negative error.
int __cpuhp_setup_state(int state, const char* name, bool invoke, cpuhp_callback_t startup,
                        cpuhp_callback_t teardown, bool multi_instance);
ORVEK_C_END

inline int cpuhp_setup_state_nocalls(int state, const char* name, cpuhp_callback_t startup,
                                     cpuhp_callback_t teardown)
{
    return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

}  // namespace orvek
