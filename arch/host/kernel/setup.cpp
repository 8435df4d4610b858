// The architecture's steps of start-up on the simulated board, which has
// nothing to do in them: its interrupt controller is a device model that
// needs no set-up and no kernel text is patched (the timer's, time_init, is
// in time.cpp).
#include <orvek/irq_entry.h>
#include <orvek/start.h>
#include <orvek/traps.h>

namespace orvek {

void trap_init() {}
void init_IRQ() {}
void calibrate_delay() {}
void poking_init() {}
// Start-up code and data stay resident.
void free_initmem() {}
void arch_post_acpi_subsys_init() {}

}  // namespace orvek
