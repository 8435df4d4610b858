// Inline access to the core's special-purpose registers and the MSR from
// the board layer's C++ sources (the register numbers are reg_booke.h's).
#pragma once

#include <orvek/types.h>

namespace orvek {

template <int spr>
[[gnu::always_inline]] inline u32 mfspr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(spr));
    return v;
}

template <int spr>
[[gnu::always_inline]] inline void mtspr(u32 v)
{
    __asm__ __volatile__("mtspr %0, %1" ::"i"(spr), "r"(v) : "memory");
}

[[gnu::always_inline]] inline unsigned long mfmsr()
{
    unsigned long v;
    __asm__ __volatile__("mfmsr %0" : "=r"(v));
    return v;
}

// Writes the MSR and waits for the change to take effect.
[[gnu::always_inline]] inline void mtmsr_isync(unsigned long v)
{
    __asm__ __volatile__("mtmsr %0; isync" ::"r"(v) : "memory");
}

}  // namespace orvek
