// Stops the machine for good: interrupts off, the core waits for ever.
#pragma once

#include <orvek/arch/irqflags.h>

namespace orvek {

[[noreturn]] __attribute__((always_inline)) inline void arch_halt()
{
    __asm__ __volatile__("wrteei 0" ::: "memory");
    for (;;)
        __asm__ __volatile__("" ::: "memory");
}

// The end of a panic that does not restart: with interrupts enabled, step
// (one 100 ms step of the panic's blinking) runs for ever.
[[noreturn]] inline void arch_panic_wait(void (*step)())
{
    arch_local_irq_enable();
    for (;;)
        step();
}

}  // namespace orvek
