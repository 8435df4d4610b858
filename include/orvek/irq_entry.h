// The external-interrupt path: dispatch on the hard-interrupt stack, soft
// interrupts on their own stack, and the per-CPU interrupt counters.
#pragma once

#include <orvek/compiler.h>
#include <orvek/hardirq.h>
#include <orvek/interrupt.h>
#include <orvek/irqdesc.h>
#include <orvek/ptrace.h>
#include <orvek/types.h>

namespace orvek {

struct irq_cpustat_t {
    unsigned int softirq_word;  // owned by the soft-interrupt code
    unsigned int timer_event_count;
    unsigned int broadcast_event_count;
    unsigned int timer_other_count;
    unsigned int pmu_count;
    unsigned int mce_count;
    unsigned int spurious_count;
    unsigned int sreset_count;
    unsigned int doorbell_count;
};

ORVEK_C_BEGIN
extern irq_cpustat_t irq_stat;

void do_IRQ(pt_regs* regs);
void __do_IRQ(pt_regs* regs);
void __do_irq(pt_regs* regs, unsigned long oldsp);
void do_softirq_own_stack();
void init_IRQ();
u64 arch_irq_stat_cpu(unsigned int cpu);

ORVEK_C_END

}  // namespace orvek
