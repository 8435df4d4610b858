// The performance-monitor interrupt's handler and its reservation.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct pt_regs;

using perf_irq_t = void (*)(pt_regs*);

// Called by the performance-monitor interrupt with the register frame.
extern perf_irq_t perf_irq;

// The default handler: turns the interrupt off (PMGC0's PMIE), so that a
// stray one does not repeat.
void dummy_perf(pt_regs* regs);
ORVEK_C_BEGIN
// Makes handler (null: the default) the interrupt's handler; -EBUSY while
// another caller holds the hardware.
int reserve_pmc_hardware(perf_irq_t handler);
void release_pmc_hardware();

// Turns the performance monitor on for this CPU through the board's hook,
// once: later calls do nothing.
void ppc_enable_pmcs();
ORVEK_C_END

}  // namespace orvek
