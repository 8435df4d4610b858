// TODO(interim): the soft-interrupt vectors and raise/open calls that the
// timer code needs until the interrupt core provides them.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

enum : unsigned {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ = 1,
    NET_TX_SOFTIRQ = 2,
    NET_RX_SOFTIRQ = 3,
    BLOCK_SOFTIRQ = 4,
    IRQ_POLL_SOFTIRQ = 5,
    TASKLET_SOFTIRQ = 6,
    SCHED_SOFTIRQ = 7,
    HRTIMER_SOFTIRQ = 8,
    RCU_SOFTIRQ = 9,
    NR_SOFTIRQS = 10,
};

// A handler slot; the handler receives its own slot.
struct softirq {
    void (*action)(softirq*);
};

ORVEK_C_BEGIN
void open_softirq(unsigned int nr, void (*action)(softirq*));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
// Runs the pending handlers; called with interrupts disabled.
void __do_softirq();
// The per-tick irq_work hook.
void irq_work_tick();
ORVEK_C_END

}  // namespace orvek
