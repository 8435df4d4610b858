// Requesting lines by their global numbers. A valid number that no chip
// covers yet gives -EPROBE_DEFER, since its chip may register later; a
// negative number names no line and requests nothing.
#include "gpiolib.h"

#include <orvek/errno.h>
#include <orvek/gpio.h>

namespace orvek {

int gpio_request(int gpio, const char* label)
{
    gpio_desc* desc = gpio_to_desc(gpio);
    if (!desc && gpio_is_valid(gpio))
        return -EPROBE_DEFER;
    return gpiod_request(desc, label);
}

int gpio_request_one(int gpio, u32 flags, const char* label)
{
    gpio_desc* desc = gpio_to_desc(gpio);
    if (!desc && gpio_is_valid(gpio))
        return -EPROBE_DEFER;
    int err = gpiod_request(desc, label);
    if (err)
        return err;
    if (!desc)
        return 0;
    if (flags & NUM_ACTIVE_LOW)
        desc_set(desc, DESC_ACTIVE_LOW);
    if (flags & NUM_DIR_IN)
        err = gpiod_direction_input(desc);
    else
        err = gpiod_direction_output_raw(desc, (flags & NUM_INIT_HIGH) ? 1 : 0);
    if (err)
        gpio_free(gpio);
    return err;
}

int gpio_request_array(const gpio_request_entry* array, unsigned num)
{
    for (unsigned i = 0; i < num; i++) {
        int err = gpio_request_one(int(array[i].gpio), array[i].flags, array[i].label);
        if (err) {
            while (i--)
                gpio_free(int(array[i].gpio));
            return err;
        }
    }
    return 0;
}

void gpio_free(int gpio) { gpiod_free(gpio_to_desc(gpio)); }

void gpio_free_array(const gpio_request_entry* array, unsigned num)
{
    for (unsigned i = 0; i < num; i++)
        gpio_free(int(array[i].gpio));
}

}  // namespace orvek
