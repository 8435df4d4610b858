// System wake-up: whether a device is allowed to wake the system from
// suspend, so that its driver arms its interrupt for wake-up instead of
// suspending it.
//
// TODO(interim): no device is enabled for wake-up until the wake-up sources
// of power management exist (drivers/base/power/wakeup_interim.cpp).
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct device;

ORVEK_C_BEGIN
// True when the device may wake the system and wake-up is enabled for it.
bool device_may_wakeup(const device* dev);
// Marks whether the device can wake the system; nothing records it until
// wake-up sources exist.
void device_set_wakeup_capable(device* dev, bool capable);
ORVEK_C_END

}  // namespace orvek
