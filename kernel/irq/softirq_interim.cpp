// TODO(interim): soft-interrupt vectors until the interrupt core provides
// them. Raising marks a vector pending; __do_softirq runs the pending
// handlers in vector order, with interrupts enabled around them, until none
// is left. Nothing wakes a thread for them yet: the interrupt exit path of
// the interrupt core runs them once it exists. Also the per-tick irq_work
// hook, which has nothing to run yet.
#include <orvek/irqflags.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/softirq_interim.h>

namespace orvek {

namespace {
softirq softirq_vec[NR_SOFTIRQS];
unsigned int softirq_pending;
}  // namespace

void open_softirq(unsigned int nr, void (*action)(softirq*)) { softirq_vec[nr].action = action; }

void __raise_softirq_irqoff(unsigned int nr) { softirq_pending |= 1u << nr; }

void raise_softirq_irqoff(unsigned int nr) { __raise_softirq_irqoff(nr); }

void raise_softirq(unsigned int nr)
{
    unsigned long flags = local_irq_save();
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

// Called with interrupts disabled.
void __do_softirq()
{
    preempt_count_add(SOFTIRQ_OFFSET);
    while (unsigned int pending = softirq_pending) {
        softirq_pending = 0;
        local_irq_enable();
        for (unsigned int nr = 0; nr < NR_SOFTIRQS; ++nr)
            if ((pending & (1u << nr)) && softirq_vec[nr].action)
                softirq_vec[nr].action(&softirq_vec[nr]);
        local_irq_disable();
    }
    preempt_count_sub(SOFTIRQ_OFFSET);
}

[[gnu::weak]] void irq_work_tick() {}

}  // namespace orvek
