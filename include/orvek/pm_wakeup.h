// System wake-up: whether a device can wake the system from suspend and
// whether it is allowed to, so that its driver arms its interrupt for
// wake-up instead of suspending it. The marks live in the device record.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct device;

ORVEK_C_BEGIN
// True when the device can wake the system and wake-up is enabled for it.
bool device_may_wakeup(const device* dev);
// Whether the device can wake the system.
bool device_can_wakeup(const device* dev);
// Marks whether the device can wake the system; a device that cannot is
// no longer enabled for it either.
void device_set_wakeup_capable(device* dev, bool capable);
// Enables or disables wake-up for a capable device: 0, or -EINVAL for a
// device that cannot wake the system.
int device_set_wakeup_enable(device* dev, bool enable);
// Both at once: capable and enabled, or neither.
int device_init_wakeup(device* dev, bool enable);
ORVEK_C_END

}  // namespace orvek
