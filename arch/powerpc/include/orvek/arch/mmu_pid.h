// The PID register written in place, for the paths that switch the user
// context on every access (the user-access window); mmu_write_pid's effect
// without the call.
#pragma once

#include <orvek/arch/reg_booke.h>

namespace orvek {

[[gnu::always_inline]] inline void arch_write_pid(unsigned int pid)
{
    __asm__ __volatile__("mtspr %0,%1; isync" ::"i"(SPRN_PID0), "r"(pid) : "memory");
}

}  // namespace orvek
