// The benchmarks that run the simulated board in virtual time from its live
// device tree (the eTSEC forwarding and router benchmarks): the board's
// periodic tick at HZ and the start that arms it.
#pragma once

#include <orvek/arch/time.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/of_fdt.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>

namespace benchclock {

// The board's periodic tick at HZ: jiffies, the timekeeper's accumulation
// (without which every clock read would walk the seconds since the last
// one: a long run's virtual hours) and the timers (the PHY state machine,
// link watch, coalescing and neighbour timers run on it).
inline void tick()
{
    orvek::jiffies = orvek::jiffies + 1;
    orvek::update_wall_time();
    orvek::update_process_times(0);
    orvek::decrementer_set_next_event(orvek::HOST_TB_FREQ / orvek::HZ);
}

// Arms the tick and unflattens the live tree, which the simulated board's
// start-up leaves out.
inline void start()
{
    orvek::decrementer_event_handler = tick;
    orvek::decrementer_set_next_event(orvek::HOST_TB_FREQ / orvek::HZ);
    if (orvek::early_init_dt_verify(const_cast<void*>(orvek::host_dtb()), 0))
        orvek::unflatten_device_tree();
}

}  // namespace benchclock
