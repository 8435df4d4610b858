// GPIO lines as drivers use them. A driver asks for its lines by function
// name ("reset", "cs") and index, never by number, and holds an opaque
// descriptor per line; the lines are found in the device's firmware node (the
// device tree or a software node), its secondary node, then in the boards'
// lookup tables (<orvek/gpio_machine.h>).
//
// Values are logical (the physical level inverted for an active-low line)
// unless the name says raw. Names ending in _cansleep may sleep and accept
// chips whose operations sleep; the others may run in atomic context and
// record a warning when the chip can sleep, then proceed.
//
// Every call accepts a null descriptor (an absent optional line) and does
// nothing for it: int results are then 0. An error pointer gives its error
// back; a descriptor without a device gives -EINVAL; a descriptor whose
// provider was removed warns "backing chip is gone" and does nothing.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct fwnode_handle;
struct gpio_array_info;
struct gpio_chip;
struct gpio_desc;

// The lines of one function, from gpiod_get_array. `info` describes the
// fast path (one get_multiple or set_multiple for the whole array), or is
// null when the array has none. Freed with gpiod_put_array.
struct gpio_desc_list {
    gpio_array_info* info;
    u32 ndescs;
    gpio_desc* desc[];
};

// The consumer's request flags: whether and how to set the direction at
// request time, and whether a line already requested may be shared.
enum gpiod_request_flags : int {
    REQ_DIR_SET = 0x1,       // set a direction at request time
    REQ_DIR_OUT = 0x2,       // that direction is output
    REQ_DIR_HIGH = 0x4,      // initial logical output value 1
    REQ_OPEN_DRAIN = 0x8,    // force open drain
    REQ_NONEXCLUSIVE = 0x10, // a line already requested is returned without error
    // The usual words.
    GPIOD_ASIS = 0,
    GPIOD_IN = REQ_DIR_SET,
    GPIOD_OUT_LOW = REQ_DIR_SET | REQ_DIR_OUT,
    GPIOD_OUT_HIGH = REQ_DIR_SET | REQ_DIR_OUT | REQ_DIR_HIGH,
    GPIOD_OUT_LOW_OPEN_DRAIN = GPIOD_OUT_LOW | REQ_OPEN_DRAIN,
    GPIOD_OUT_HIGH_OPEN_DRAIN = GPIOD_OUT_HIGH | REQ_OPEN_DRAIN,
};

inline gpiod_request_flags operator|(gpiod_request_flags a, gpiod_request_flags b)
{
    return gpiod_request_flags(int(a) | int(b));
}

// Packed pin configurations for gpiod_set_config: the parameter in the low
// 8 bits, the argument above.
enum pin_config_param : unsigned {
    PIN_BIAS_DISABLE = 1,
    PIN_BIAS_PULL_DOWN = 3,
    PIN_BIAS_PULL_UP = 5,
    PIN_DRIVE_OPEN_DRAIN = 6,
    PIN_DRIVE_OPEN_SOURCE = 7,
    PIN_DRIVE_PUSH_PULL = 8,
    PIN_INPUT_DEBOUNCE = 11,  // argument: the period in microseconds
    PIN_PERSIST_STATE = 20,   // argument 1: keep the state over sleep and reset
};
inline constexpr unsigned long pin_config_pack(pin_config_param param, u32 argument)
{
    return (unsigned long)param | ((unsigned long)argument << 8);
}
inline constexpr pin_config_param pin_config_param_of(unsigned long config) { return pin_config_param(config & 0xff); }
inline constexpr u32 pin_config_argument_of(unsigned long config) { return u32(config >> 8); }

ORVEK_C_BEGIN
// ---- Look-up and release ----
//
// Each finds the line and requests it under the function name (or the
// device's name), configures it from the firmware's flags and the request
// flags, and returns its descriptor or an error pointer: -ENOENT when the
// device has no such line, -EPROBE_DEFER when its controller is not
// registered yet, -EBUSY when it is taken (unless REQ_NONEXCLUSIVE), -EINVAL
// for a bad offset or conflicting flags. Released with gpiod_put.
gpio_desc* gpiod_get(device* dev, const char* con_id, gpiod_request_flags flags);
gpio_desc* gpiod_get_index(device* dev, const char* con_id, unsigned int idx, gpiod_request_flags flags);
// The same, with -ENOENT turned into null.
gpio_desc* gpiod_get_optional(device* dev, const char* con_id, gpiod_request_flags flags);
gpio_desc* gpiod_get_index_optional(device* dev, const char* con_id, unsigned int idx, gpiod_request_flags flags);
// The idx-th line of function con_id of a firmware node (and its secondary
// node), without a device and without lookup tables, requested under label.
gpio_desc* fwnode_gpiod_get_index(fwnode_handle* fwnode, const char* con_id, int index, gpiod_request_flags flags,
                                  const char* label);
// Every line of the function: the list or an error pointer (the optional
// form: null for -ENOENT). Released with gpiod_put_array.
gpio_desc_list* gpiod_get_array(device* dev, const char* con_id, gpiod_request_flags flags);
gpio_desc_list* gpiod_get_array_optional(device* dev, const char* con_id, gpiod_request_flags flags);
// The number of lines of the function (>= 1), or -ENOENT.
int gpiod_count(device* dev, const char* con_id);
// Gives a line (or every line of a list) back.
void gpiod_put(gpio_desc* desc);
void gpiod_put_array(gpio_desc_list* descs);

// ---- Managed forms: released when the driver unbinds ----
gpio_desc* devm_gpiod_get(device* dev, const char* con_id, gpiod_request_flags flags);
gpio_desc* devm_gpiod_get_index(device* dev, const char* con_id, unsigned int idx, gpiod_request_flags flags);
gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, gpiod_request_flags flags);
gpio_desc* devm_gpiod_get_index_optional(device* dev, const char* con_id, unsigned int idx,
                                         gpiod_request_flags flags);
gpio_desc* devm_fwnode_gpiod_get_index(device* dev, fwnode_handle* fwnode, const char* con_id, int index,
                                       gpiod_request_flags flags, const char* label);
gpio_desc_list* devm_gpiod_get_array(device* dev, const char* con_id, gpiod_request_flags flags);
gpio_desc_list* devm_gpiod_get_array_optional(device* dev, const char* con_id, gpiod_request_flags flags);
// Releases a managed line (list) now; a line the device does not manage
// raises a warning record.
void devm_gpiod_put(device* dev, gpio_desc* desc);
void devm_gpiod_put_array(device* dev, gpio_desc_list* descs);
// Hands a managed line over to the caller, who releases it from now on.
void devm_gpiod_unhinge(device* dev, gpio_desc* desc);

// ---- Request and free (the lookup calls these) ----
// Requests the line under label: 0, -EBUSY (taken), -EPROBE_DEFER (the
// provider's module is going away), -EINVAL or the chip's refusal.
int gpiod_request(gpio_desc* desc, const char* label);
void gpiod_free(gpio_desc* desc);

// ---- Direction ----
// 1 input, 0 output, or a negative error (-EOPNOTSUPP when the chip cannot
// tell).
int gpiod_get_direction(gpio_desc* desc);
int gpiod_direction_input(gpio_desc* desc);
// Makes the line an output driving the logical value (the open-drain and
// open-source forms emulated through the input direction where the chip
// cannot drive them); -EIO for a line whose interrupt is enabled.
int gpiod_direction_output(gpio_desc* desc, int value);
int gpiod_direction_output_raw(gpio_desc* desc, int value);

// ---- Values ----
int gpiod_get_value(const gpio_desc* desc);
int gpiod_get_raw_value(const gpio_desc* desc);
int gpiod_get_value_cansleep(const gpio_desc* desc);
int gpiod_get_raw_value_cansleep(const gpio_desc* desc);
void gpiod_set_value(gpio_desc* desc, int value);
void gpiod_set_raw_value(gpio_desc* desc, int value);
void gpiod_set_value_cansleep(gpio_desc* desc, int value);
void gpiod_set_raw_value_cansleep(gpio_desc* desc, int value);

// Many lines at once: bit i of value_bitmap belongs to desc_array[i].
// array_info (from the list the array came from) selects the fast path; a
// logical write through it inverts the caller's bits of active-low lines in
// place. 0, -EINVAL for a null array, -ENOMEM, or a chip's read error.
int gpiod_get_array_value(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                          unsigned long* value_bitmap);
int gpiod_get_raw_array_value(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                              unsigned long* value_bitmap);
int gpiod_get_array_value_cansleep(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                                   unsigned long* value_bitmap);
int gpiod_get_raw_array_value_cansleep(unsigned int array_size, gpio_desc** desc_array,
                                       gpio_array_info* array_info, unsigned long* value_bitmap);
int gpiod_set_array_value(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                          unsigned long* value_bitmap);
int gpiod_set_raw_array_value(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                              unsigned long* value_bitmap);
int gpiod_set_array_value_cansleep(unsigned int array_size, gpio_desc** desc_array, gpio_array_info* array_info,
                                   unsigned long* value_bitmap);
int gpiod_set_raw_array_value_cansleep(unsigned int array_size, gpio_desc** desc_array,
                                       gpio_array_info* array_info, unsigned long* value_bitmap);

// ---- Configuration and queries ----
// Applies a packed pin configuration: 0, -ENOTSUPP, or the chip's error.
int gpiod_set_config(gpio_desc* desc, unsigned long config);
int gpiod_set_debounce(gpio_desc* desc, unsigned int debounce_us);
// Whether the line's value may be lost over sleep or reset.
int gpiod_set_transitory(gpio_desc* desc, bool transitory);
int gpiod_is_active_low(const gpio_desc* desc);
void gpiod_toggle_active_low(gpio_desc* desc);
int gpiod_cansleep(const gpio_desc* desc);
// Renames the line's user (the name is copied).
int gpiod_set_consumer_name(gpio_desc* desc, const char* name);
// The line's interrupt: its number, -ENXIO (none), -EPROBE_DEFER (the
// chip's interrupt part is not ready yet) or -EINVAL.
int gpiod_to_irq(const gpio_desc* desc);
int gpiod_enable_hw_timestamp_ns(gpio_desc* desc, unsigned long flags);
int gpiod_disable_hw_timestamp_ns(gpio_desc* desc, unsigned long flags);
// The chip the line belongs to; null for a null descriptor or a removed
// provider.
gpio_chip* gpiod_to_chip(const gpio_desc* desc);

// ---- The sysfs view of a line its owner exports (/sys/class/gpio) ----
// Exports a requested line under its line name or "gpio<number>" (or the
// given name); direction_may_change offers the "direction" file. 0,
// -ENOENT before the class exists, -EINVAL, -ENODEV (no chip view), -EPERM
// (not requested or exported already) or -ENOMEM.
int gpiod_export(gpio_desc* desc, bool direction_may_change);
int gpio_export_with_name(gpio_desc* desc, bool direction_may_change, const char* name);
void gpiod_unexport(gpio_desc* desc);
// A link named name in dev's directory to the exported line.
int gpiod_export_link(device* dev, const char* name, gpio_desc* desc);
ORVEK_C_END

}  // namespace orvek
