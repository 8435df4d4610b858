// Model of an MC146818 clock on the board's I/O ports (index at port_base,
// data at port_base + 1), on the virtual timebase.
//
// The clock runs while register B's SET bit is clear and register A's
// divider is not 0x70 (all set); it counts whole seconds of monotonic time
// from the time last written, kept BCD in two-digit years (00..69 read as
// 2000..2069 by drivers). Register A's UIP bit is set for the last 244 us
// before each second (or always, when uip_stuck). While stopped the
// calendar registers hold what was written; the clock restarts at that time
// when it runs again. Register C gathers UF each second, AF when the second
// matches the seconds, minutes and hours alarms (a value of 0xc0 or more
// matches any), and PF is never raised; IRQF is set with any flag whose
// enable bit in register B is set, and then the interrupt callback runs.
// Reading register C clears it; register D reads VRT. The state is brought
// up to the current timebase at every access (and by host_mc146818_sync).
#pragma once

#include <orvek/types.h>

namespace orvek {

struct host_mc146818 {
    unsigned long port_base;
    u8 index;
    u8 regs[128];   // the registers; the calendar ones hold the time while stopped
    s64 base;       // the clock's seconds at monotonic time 0 while running
    bool running;
    s64 synced;     // the last second whose events were raised
    bool uip_stuck;
    bool no_answer;  // the ports fault
    unsigned interrupts;
    void (*irq)(host_mc146818* m);  // the interrupt line, or null
    void* data;
};

// A running clock at `secs` (1970..2069) with register B 24-hour BCD and
// A at 0x26; attached as the board's port space.
void host_mc146818_init(host_mc146818* m, s64 secs, unsigned long port_base = 0x70);
// Detaches the port space.
void host_mc146818_exit(host_mc146818* m);
// The clock's seconds now.
s64 host_mc146818_now(host_mc146818* m);
// Brings the events up to now.
void host_mc146818_sync(host_mc146818* m);

}  // namespace orvek
