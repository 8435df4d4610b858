// Stops the machine for good: interrupts off, the core waits for ever.
#pragma once

namespace orvek {

[[noreturn]] __attribute__((always_inline)) inline void arch_halt()
{
    __asm__ __volatile__("wrteei 0" ::: "memory");
    for (;;)
        __asm__ __volatile__("" ::: "memory");
}

}  // namespace orvek
