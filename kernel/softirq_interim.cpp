// TODO(interim): pending soft interrupts run from task context, until the
// interrupt subsystem runs them on interrupt exit and in ksoftirqd. See
// <orvek/softirq_interim.h>.
#include <orvek/irqflags.h>
#include <orvek/preempt.h>
#include <orvek/softirq_interim.h>

namespace orvek {

namespace {

constinit softirq_action softirq_vec[NR_SOFTIRQS] = {};
constinit unsigned long softirq_pending = 0;

}  // namespace

void open_softirq(int nr, void (*action)()) { softirq_vec[nr].action = action; }

void raise_softirq_irqoff(unsigned nr) { softirq_pending |= 1ul << nr; }

void raise_softirq(unsigned nr)
{
    unsigned long flags = local_irq_save();
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
    // Stands in for waking the soft-interrupt thread.
    if (!arch_irqs_disabled_flags(flags) && !in_interrupt())
        do_softirq();
}

void do_softirq()
{
    if (in_interrupt())
        return;
    unsigned long flags = local_irq_save();
    while (softirq_pending) {
        unsigned long pending = softirq_pending;
        softirq_pending = 0;
        preempt_count_add(SOFTIRQ_OFFSET);
        local_irq_enable();
        for (unsigned nr = 0; nr < NR_SOFTIRQS; ++nr) {
            if ((pending & (1ul << nr)) && softirq_vec[nr].action)
                softirq_vec[nr].action();
        }
        local_irq_disable();
        preempt_count_sub(SOFTIRQ_OFFSET);
    }
    local_irq_restore(flags);
}

}  // namespace orvek
