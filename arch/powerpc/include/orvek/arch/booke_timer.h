// The watchdog fields of the e500 core's timer registers, the timebase
// frequency and the processor version of the CPU chosen at boot, for the
// Book-E watchdog driver.
#pragma once

#include <orvek/arch/cputable.h>
#include <orvek/arch/timebase.h>
#include <orvek/types.h>

namespace orvek {

inline u32 booke_tcr_read()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, 340" : "=r"(v));
    return v;
}
inline void booke_tcr_write(u32 v) { __asm__ __volatile__("mtspr 340, %0; isync" : : "r"(v) : "memory"); }
// TSR bits are cleared by writing ones.
inline void booke_tsr_clear(u32 bits) { __asm__ __volatile__("mtspr 336, %0; isync" : : "r"(bits) : "memory"); }
inline unsigned long booke_timebase_freq() { return ppc_tb_freq; }
inline u32 booke_cpu_pvr_value() { return cur_cpu_spec ? cur_cpu_spec->pvr_match_value : 0; }

}  // namespace orvek
