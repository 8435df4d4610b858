// The simulated board's decrementer as the kernel's one-shot clock event
// "decrementer", registered at start-up as the board registers its own: the
// tick core takes it, and every tick runs as on the board (jiffies and the
// timekeeper advanced together, then the per-tick work). The clocksource
// stays "jiffies": the timebase is virtual, and the tick is its only reader
// that the time core needs.
#include <orvek/arch/decrementer.h>
#include <orvek/arch/time.h>
#include <orvek/clockchips.h>
#include <orvek/cpumask.h>
#include <orvek/start.h>

namespace orvek {

clockevent_device decrementers;

namespace {

bool decrementer_registered;

}  // namespace

// Registered once in a process: a test that runs no start-up sequence calls
// it where the boot would, and a second call changes nothing.
void time_init()
{
    if (decrementer_registered)
        return;
    decrementer_registered = true;
    decrementers = decrementer_clockevent_template;
    decrementers.cpumask = cpu_possible_mask;
    decrementers.bound_on = 0;
    clockevents_config_and_register(&decrementers, HOST_TB_FREQ, 2, DECREMENTER_MAX);
}

}  // namespace orvek
