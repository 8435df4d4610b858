// GPIO lines as drivers use them: an opaque descriptor per line, obtained
// through the device's firmware description and released with the device.
//
// TODO(interim): the least the serial core's RS-485 set-up, the
// modem-control GPIO helpers and the flash windows' address-line look-up
// need until the GPIO library exists: no device has a GPIO yet, so every
// optional look-up finds none.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct device;
struct gpio_array;
struct gpio_desc;

// The GPIOs of one function as an array.
struct gpio_descs {
    gpio_array* info;
    unsigned int ndescs;
    gpio_desc* desc[];
};

// Request flags: direction and initial value. Bit 0x2 marks an output.
enum gpiod_flags : unsigned {
    GPIOD_IN = 1,
    GPIOD_OUT_LOW = 3,
    GPIOD_OUT_HIGH = 7,
};
constexpr unsigned GPIOD_FLAGS_BIT_DIR_OUT = 0x2;

ORVEK_C_BEGIN
// The device's GPIO of that function (the "<con_id>-gpios" property), none
// when it has no such GPIO, or an encoded error (-EPROBE_DEFER and others).
// Released when the driver unbinds.
gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, gpiod_flags flags);
// The same for the idx-th GPIO of the property.
gpio_desc* devm_gpiod_get_index_optional(device* dev, const char* con_id, unsigned int idx, gpiod_flags flags);
// Every GPIO of that function, none when it has none, or an encoded error.
gpio_descs* devm_gpiod_get_array_optional(device* dev, const char* con_id, gpiod_flags flags);
// Gives a managed GPIO back before the driver unbinds.
void devm_gpiod_put(device* dev, gpio_desc* desc);
// Drives an output; may sleep. A null descriptor is ignored.
void gpiod_set_value_cansleep(gpio_desc* desc, int value);
// Drives count outputs at once from the bits of value_bitmap, without
// sleeping: 0 or an error.
int gpiod_set_array_value(unsigned int count, gpio_desc** desc_array, gpio_array* array_info,
                          unsigned long* value_bitmap);
// The line's logical value: 0, 1 or an error.
int gpiod_get_value(const gpio_desc* desc);
// The interrupt of the line, or a negative error.
int gpiod_to_irq(const gpio_desc* desc);
ORVEK_C_END

}  // namespace orvek
