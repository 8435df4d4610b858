// GPIO lines by their global numbers, for code that predates descriptors.
// A number belongs to the chip whose range [base, base + ngpio) holds it;
// dynamic chips take their ranges from 512 up.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct gpio_desc;

// The flags of gpio_request_one.
enum gpio_number_flags : u32 {
    NUM_DIR_IN = 0x1,     // make the line an input (else an output)
    NUM_INIT_HIGH = 0x2,  // an output starts at physical level 1
    NUM_ACTIVE_LOW = 0x4,
};

// One element of gpio_request_array.
struct gpio_request_entry {
    u32 gpio;
    u32 flags;  // gpio_number_flags
    const char* label;
};

inline bool gpio_is_valid(int number) { return number >= 0; }

ORVEK_C_BEGIN
// The line of a number, or null (a negative number logs "invalid GPIO").
gpio_desc* gpio_to_desc(int gpio);
int desc_to_gpio(const gpio_desc* desc);
// Requests the line of a number: 0, -EPROBE_DEFER while no chip covers a
// valid number, or the request's error. A negative number requests nothing
// and gives 0.
int gpio_request(int gpio, const char* label);
// The same, then the polarity and direction of flags; a failed direction
// frees the line again.
int gpio_request_one(int gpio, u32 flags, const char* label);
// Requests every entry in order; at the first failure frees those already
// requested (last first) and returns the error.
int gpio_request_array(const gpio_request_entry* array, unsigned num);
void gpio_free(int gpio);
void gpio_free_array(const gpio_request_entry* array, unsigned num);
// Managed forms: the line is freed when dev's driver unbinds.
int devm_gpio_request(device* dev, int gpio, const char* label);
int devm_gpio_request_one(device* dev, int gpio, u32 flags, const char* label);
ORVEK_C_END

}  // namespace orvek
