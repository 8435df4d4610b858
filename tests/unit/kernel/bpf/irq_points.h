// One interrupt at a chosen interrupt-enable point of a command: the
// simulated board's enable-point probe counts the points a command passes
// and asserts the external interrupt at the chosen one; its handler
// schedules a tasklet, which runs softirq_action as a soft interrupt on
// the way out of the interrupt (or at the next bottom-half enable when the
// command has them disabled there).
#pragma once

#include <orvek/host/platform.h>
#include <orvek/interrupt.h>

namespace irq_points {

inline int points;                  // enable points passed while armed
inline int target = -1;             // the point that raises the interrupt, -1 none
inline void (*softirq_action)();    // what the tasklet does
inline bool softirq_ran;
inline orvek::tasklet softirq_tasklet;
inline bool tasklet_ready;

inline void probe()
{
    if (points++ == target)
        orvek::host_set_external_interrupt(true);
}

inline unsigned test_get_irq() { return 1; }

inline void test_handle_irq(unsigned)
{
    orvek::host_set_external_interrupt(false);
    orvek::tasklet_schedule(&softirq_tasklet);
}

inline void run_softirq(orvek::tasklet*)
{
    softirq_ran = true;
    if (softirq_action)
        softirq_action();
}

// Runs op with the interrupt raised at enable point at (-1: none) and
// returns the number of enable points op passed.
template <class F> int with_interrupt_at(int at, F op)
{
    if (!tasklet_ready) {
        orvek::tasklet_setup(&softirq_tasklet, run_softirq);
        tasklet_ready = true;
    }
    orvek::host_irq_hooks saved = orvek::host_irq;
    orvek::host_irq.get_irq = test_get_irq;
    orvek::host_irq.handle_irq = test_handle_irq;
    points = 0;
    target = at;
    softirq_ran = false;
    orvek::host_set_irq_enable_probe(probe);
    op();
    orvek::host_set_irq_enable_probe(nullptr);
    orvek::host_irq = saved;
    target = -1;
    return points;
}

}  // namespace irq_points
