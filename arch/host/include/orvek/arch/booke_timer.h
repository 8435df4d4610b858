// The watchdog fields of the e500 core's timer registers on the simulated
// board: a model that follows the virtual timebase (<orvek/host/booke_timer_model.h>).
#pragma once

#include <orvek/types.h>

namespace orvek {

u32 booke_tcr_read();
void booke_tcr_write(u32 v);
// TSR bits are cleared by writing ones.
void booke_tsr_clear(u32 bits);
unsigned long booke_timebase_freq();
u32 booke_cpu_pvr_value();

}  // namespace orvek
