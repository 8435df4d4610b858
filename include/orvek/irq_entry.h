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

struct seq_file;
struct cpumask;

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
// The sum of the CPU layer's counters (all but the soft-interrupt word).
u64 arch_irq_stat_cpu(unsigned int cpu);
// The CPU layer's rows of the interrupt statistics file, names padded to
// prec columns; returns 0.
int arch_show_interrupts(seq_file* p, int prec);
// The CPU that an interrupt with this affinity is sent to: the boot CPU.
int irq_choose_cpu(const cpumask* mask);
// The controller's number of a mapped interrupt; an unknown number warns and
// gives 0.
unsigned long virq_to_hw(unsigned int virq);
extern int boot_cpuid_phys;

ORVEK_C_END

}  // namespace orvek
