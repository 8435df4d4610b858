// The benchmarks that run the simulated board in virtual time from its live
// device tree (the eTSEC forwarding and router benchmarks): the start they
// share. The board's periodic tick runs from boot through the clock-event
// core, as on the board.
#pragma once

#include <orvek/host/platform.h>
#include <orvek/of_fdt.h>

namespace benchclock {

// Unflattens the live tree, which the simulated board's start-up leaves out.
inline void start()
{
    if (orvek::early_init_dt_verify(const_cast<void*>(orvek::host_dtb()), 0))
        orvek::unflatten_device_tree();
}

}  // namespace benchclock
