// GPIO look-ups for drivers before the GPIO library exists.
//
// TODO(interim): no GPIO controller is registered yet, so no device has a
// GPIO: every optional look-up (single or array) finds none and no
// descriptor is ever driven or read.
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>

namespace orvek {

gpio_desc* devm_gpiod_get_optional(device*, const char*, gpiod_flags) { return nullptr; }

gpio_desc* devm_gpiod_get_index_optional(device*, const char*, unsigned int, gpiod_flags) { return nullptr; }

gpio_descs* devm_gpiod_get_array_optional(device*, const char*, gpiod_flags) { return nullptr; }

void devm_gpiod_put(device*, gpio_desc*) {}

void gpiod_set_value_cansleep(gpio_desc*, int) {}

int gpiod_set_array_value(unsigned int, gpio_desc**, gpio_array*, unsigned long*) { return 0; }

int gpiod_get_value(const gpio_desc*) { return -EINVAL; }

int gpiod_to_irq(const gpio_desc*) { return -EINVAL; }

}  // namespace orvek
