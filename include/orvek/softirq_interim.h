// Soft interrupts.
//
// TODO(interim): the least of the soft-interrupt layer that RCU needs, until
// the interrupt subsystem provides it (with ksoftirqd and the run on
// interrupt exit). A soft interrupt raised from task context with interrupts
// enabled runs at once; one raised elsewhere waits for do_softirq.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

constexpr unsigned RCU_SOFTIRQ = 9;
constexpr unsigned NR_SOFTIRQS = 10;

struct softirq_action {
    void (*action)();
};

ORVEK_C_BEGIN
void open_softirq(int nr, void (*action)());
void raise_softirq(unsigned nr);
void raise_softirq_irqoff(unsigned nr);
// Runs the pending soft interrupts unless called in interrupt context.
void do_softirq();
ORVEK_C_END

}  // namespace orvek
