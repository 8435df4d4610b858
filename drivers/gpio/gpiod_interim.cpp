// GPIO look-ups for drivers before the GPIO library exists.
//
// TODO(interim): no GPIO controller is registered yet, so no device has a
// GPIO: every optional look-up finds none and no descriptor is ever driven.
#include <orvek/gpio_consumer.h>

namespace orvek {

gpio_desc* devm_gpiod_get_optional(device*, const char*, gpiod_flags) { return nullptr; }

void gpiod_set_value_cansleep(gpio_desc*, int) {}

}  // namespace orvek
