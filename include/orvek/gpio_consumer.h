// GPIO lines as drivers use them: an opaque descriptor per line, obtained
// through the device's firmware description and released with the device.
//
// TODO(interim): the least the serial core's RS-485 set-up needs until the
// GPIO library exists: no device has a GPIO yet, so every optional look-up
// finds none.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct device;
struct gpio_desc;

// Request flags: direction and initial value.
enum gpiod_flags : unsigned {
    GPIOD_IN = 1,
    GPIOD_OUT_LOW = 3,
    GPIOD_OUT_HIGH = 7,
};

ORVEK_C_BEGIN
// The device's GPIO of that function (the "<con_id>-gpios" property), none
// when it has no such GPIO, or an encoded error (-EPROBE_DEFER and others).
// Released when the driver unbinds.
gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, gpiod_flags flags);
// Drives an output; may sleep. A null descriptor is ignored.
void gpiod_set_value_cansleep(gpio_desc* desc, int value);
ORVEK_C_END

}  // namespace orvek
