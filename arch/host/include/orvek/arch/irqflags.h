// Local interrupt state of the simulated board: one flag, as MSR[EE] is on
// the board. Enabling interrupts is a delivery point for pending interrupts.
#pragma once

namespace orvek {

// True while the simulated CPU accepts interrupts.
extern bool host_irqs_on;
// Whether any interrupt source is pending; kept by the interrupt sources.
extern bool host_irq_pending;
// Delivers interrupts that became pending while they were disabled.
void host_irq_enable_point();
void host_deliver_interrupts();

inline unsigned long arch_local_save_flags() { return host_irqs_on ? 1ul : 0ul; }
inline void arch_local_irq_disable()
{
    __asm__ __volatile__("" ::: "memory");
    host_irqs_on = false;
}
inline void arch_local_irq_enable()
{
    host_irqs_on = true;
    __asm__ __volatile__("" ::: "memory");
    // The enable point: the test is inline so that the common case (nothing
    // pending) costs no call.
    if (__builtin_expect(host_irq_pending, 0))
        host_deliver_interrupts();
}
inline unsigned long arch_local_irq_save()
{
    unsigned long f = arch_local_save_flags();
    arch_local_irq_disable();
    return f;
}
inline void arch_local_irq_restore(unsigned long flags)
{
    if (flags)
        arch_local_irq_enable();
    else
        arch_local_irq_disable();
}
inline bool arch_irqs_disabled_flags(unsigned long flags) { return flags == 0; }
inline bool arch_irqs_disabled() { return !host_irqs_on; }

}  // namespace orvek
