// Local interrupt state on e500: MSR[EE] is set and cleared directly; there is
// no soft interrupt mask.
#pragma once

#include <orvek/arch/ptrace.h>  // MSR_EE

namespace orvek {

__attribute__((always_inline)) inline unsigned long arch_local_save_flags()
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    return msr;
}
__attribute__((always_inline)) inline void arch_local_irq_disable()
{
    __asm__ __volatile__("wrteei 0" ::: "memory");
}
__attribute__((always_inline)) inline void arch_local_irq_enable()
{
    __asm__ __volatile__("wrteei 1" ::: "memory");
}
__attribute__((always_inline)) inline unsigned long arch_local_irq_save()
{
    unsigned long flags = arch_local_save_flags();
    arch_local_irq_disable();
    return flags;
}
__attribute__((always_inline)) inline void arch_local_irq_restore(unsigned long flags)
{
    __asm__ __volatile__("wrtee %0" ::"r"(flags) : "memory");
}
__attribute__((always_inline)) inline bool arch_irqs_disabled_flags(unsigned long flags)
{
    return (flags & MSR_EE) == 0;
}
__attribute__((always_inline)) inline bool arch_irqs_disabled()
{
    return arch_irqs_disabled_flags(arch_local_save_flags());
}

}  // namespace orvek
