// The CMOS clock driver's probe and removal on a device and its ports, and
// its interrupt handler, as the platform driver and the tests call them.
#pragma once

#include <orvek/interrupt.h>

namespace orvek {

struct device;
struct platform_device;
struct resource;

// Probes the clock behind `ports` with interrupt `rtc_irq` (negative: none):
// 0, -ENODEV without ports, -EBUSY when a clock is bound already or the
// ports are taken, -ENXIO for a clock that does not work or is not in
// 24-hour mode with an interrupt, or the registration's error.
int cmos_do_probe(device* dev, resource* ports, int rtc_irq);
void cmos_do_remove(device* dev);
irqreturn_t cmos_interrupt(int irq, void* p);
void cmos_platform_shutdown(platform_device* pdev);

}  // namespace orvek
